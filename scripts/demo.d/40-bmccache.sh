# shellcheck shell=bash
# bmccache: a fresh ipmi_sim (the project's sample configuration, a model of
# this family), the daemon in the sandbox with the management library
# pointed at it, then bmcquery info, bmcquery sensors and one discrete
# sensor's reading by its record ID (the exporter's id label) in the same
# namespace. Sourced by scripts/demo.sh; the traps stop the daemon and the
# sim also when a step fails.
heading "bmccache: the service answers bmcquery with a simulated controller's data and sensors"
(
  set -euo pipefail
  ipmisim=tests/support/ipmisim/ipmisim
  sim=$(mktemp -d "${TMPDIR:-/tmp}/vantix-demo-sim.XXXXXX")
  trap '"$ipmisim" stop "$sim" >/dev/null 2>&1 || true; rm -rf -- "$sim"' EXIT

  show "$ipmisim" start "$sim"
  port=$("$ipmisim" start "$sim")
  echo "ipmi_sim answering on 127.0.0.1:$port; its settings go to /usr/dozadive/etc/sysmgmt.conf"
  cp -- "$sim/sysmgmt.conf" "$DEMO_ROOT/etc/sysmgmt.conf"

  "$SANDBOX" --root "$DEMO_ROOT" -- env PATH="$DEMO_PATH" bash -c '
    set -euo pipefail
    # In the foreground (-f) the service stays this shell'"'"'s child, so the
    # demo ends it by the PID it holds.
    printf "\n%s\n" "\$ bmccache -f &"
    bmccache -f &
    daemon=$!
    trap '"'"'kill -9 "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true'"'"' EXIT
    echo "(waiting until it has taken the inventory)"
    for _ in $(seq 1 100); do
      bmcquery --timeout 500 info >/dev/null 2>&1 && break
      kill -0 "$daemon" 2>/dev/null || { echo "bmccache ended; see the system log"; exit 1; }
      sleep 0.2
    done
    show bmcquery info
    bmcquery info
    show bmcquery sensors
    bmcquery sensors
    show bmcquery reading --id 5
    bmcquery reading --id 5
  '
)
