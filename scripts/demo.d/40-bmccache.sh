# shellcheck shell=bash
# bmccache: a fresh ipmi_sim (the project's sample configuration, a model of
# this family), the daemon in the sandbox with the management library
# pointed at it, then bmcquery info and bmcquery sensors in the same
# namespace. Sourced by scripts/demo.sh; the subshell's trap stops the
# daemon and the sim also when a step fails.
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
    # The daemon detaches and writes no PID file: end the one holding this
    # demo'"'"'s request pipe, by its PID.
    stop_daemon() {
      local ino fd pid exe
      exe=$(readlink -f "$(command -v bmccache)")
      ino=$(stat -c %i /var/dozadive/pipe.in 2>/dev/null) || return 0
      for fd in /proc/[0-9]*/fd/*; do
        [ "$(stat -L -c %i "$fd" 2>/dev/null)" = "$ino" ] || continue
        pid=${fd#/proc/}; pid=${pid%%/*}
        [ "$(readlink "/proc/$pid/exe")" = "$exe" ] || continue
        kill -9 "$pid" 2>/dev/null || true
      done
    }
    trap stop_daemon EXIT
    show bmccache
    bmccache
    echo "(waiting until it has taken the inventory)"
    for _ in $(seq 1 100); do
      bmcquery --timeout 500 info >/dev/null 2>&1 && break
      sleep 0.2
    done
    show bmcquery info
    bmcquery info
    show bmcquery sensors
    bmcquery sensors
  '
)
