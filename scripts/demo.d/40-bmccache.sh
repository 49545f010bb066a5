# bmccache: a fresh ipmi_sim (the project's sample configuration, a model of
# this family), the daemon in the sandbox with the management library
# pointed at it, then bmcquery info and bmcquery sensors in the same
# namespace. Sourced by scripts/demo.sh; the subshell's trap stops the
# daemon and the sim also when a step fails.
(
  set -euo pipefail
  ipmisim="$PWD/tests/support/ipmisim/ipmisim"
  sim=$(mktemp -d "${TMPDIR:-/tmp}/vantix-demo-sim.XXXXXX")
  trap '"$ipmisim" stop "$sim" >/dev/null 2>&1 || true; rm -rf -- "$sim"' EXIT

  printf '\n$ tests/support/ipmisim/ipmisim start SIMDIR\n'
  port=$("$ipmisim" start "$sim")
  echo "ipmi_sim answering on 127.0.0.1:$port"
  cp -- "$sim/sysmgmt.conf" "$DEMO_ROOT/etc/sysmgmt.conf"

  "$SANDBOX" --root "$DEMO_ROOT" -- bash -c '
    set -euo pipefail
    bin=$1
    # The daemon detaches and writes no PID file: end the one holding this
    # demo'"'"'s request pipe, by its PID.
    stop_daemon() {
      local ino fd pid
      ino=$(stat -c %i /var/dozadive/pipe.in 2>/dev/null) || return 0
      for fd in /proc/[0-9]*/fd/*; do
        [ "$(stat -L -c %i "$fd" 2>/dev/null)" = "$ino" ] || continue
        pid=${fd#/proc/}; pid=${pid%%/*}
        [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$bin/bmccache")" ] || continue
        kill -9 "$pid" 2>/dev/null || true
      done
    }
    trap stop_daemon EXIT
    printf "\n\$ bmccache\n"
    "$bin/bmccache"
    for _ in $(seq 1 100); do
      "$bin/bmcquery" --timeout 500 info >/dev/null 2>&1 && break
      sleep 0.2
    done
    printf "\n\$ bmcquery info\n"
    "$bin/bmcquery" info
    printf "\n\$ bmcquery sensors\n"
    "$bin/bmcquery" sensors
  ' demo "$BUILD/apis/bmccache"
)
