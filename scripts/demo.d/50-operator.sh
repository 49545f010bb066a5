# shellcheck shell=bash
# What a fleet operator gets from one server: a fresh ipmi_sim with a small
# event log (events.emu) and, where the test tree built it, the module that
# answers chassis faults and DCMI power; bmccache and bmcexporter in the
# sandbox, one scrape of the exporter (a few series picked by name, so the
# step shows whichever of them this build's collectors serve), then
# bmcquery chassis and bmcquery sel --last 5. Sourced by scripts/demo.sh;
# the traps stop what it started, by PID, also when a step fails.
heading "one server for the fleet: a Prometheus scrape, the chassis and the last events"
(
  set -euo pipefail
  ipmisim=tests/support/ipmisim/ipmisim
  sim=$(mktemp -d "${TMPDIR:-/tmp}/vantix-demo-sim.XXXXXX")
  trap '"$ipmisim" stop "$sim" >/dev/null 2>&1 || true; rm -rf -- "$sim"' EXIT
  export IPMISIM_EMU=events.emu
  if [ -f "$BUILD/tests/simext.so" ]; then
    export IPMISIM_MODULE="$BUILD/tests/simext.so"
    # Shown as the reader would type it at the top of the tree.
    show env IPMISIM_EMU=events.emu IPMISIM_MODULE="${IPMISIM_MODULE#"$PWD"/}" "$ipmisim" start "$sim"
  else
    show env IPMISIM_EMU=events.emu "$ipmisim" start "$sim"
  fi
  port=$("$ipmisim" start "$sim")
  echo "ipmi_sim answering on 127.0.0.1:$port with eight events in its log"
  cp -- "$sim/sysmgmt.conf" "$DEMO_ROOT/etc/sysmgmt.conf"

  # A free port for the exporter: the demo shares the machine's loopback.
  web=
  for _ in $(seq 1 50); do
    candidate=$(( 20000 + RANDOM % 20000 ))
    if ! ss -Hltn "sport = :$candidate" 2>/dev/null | grep -q .; then web=$candidate; break; fi
  done
  [ -n "$web" ] || { echo "no free port for bmcexporter"; exit 1; }

  # The commands run in the sandbox, where this file is /tmp/operator.sh.
  cat >"$DEMO_ROOT/tmp/operator.sh" <<'INNER'
set -euo pipefail
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
printf '\n$ %s\n' "bmccache -f &"
bmccache -f &
pids+=($!)
for _ in $(seq 1 100); do
  bmcquery --timeout 500 info >/dev/null 2>&1 && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "bmccache ended; see the system log"; exit 1; }
  sleep 0.2
done
printf '\n$ %s\n' "bmcexporter --web.listen-address=127.0.0.1:$WEB &"
bmcexporter "--web.listen-address=127.0.0.1:$WEB" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$WEB/metrics" && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "bmcexporter ended"; exit 1; }
  sleep 0.2
done
# The first series of each of a few metrics, those this build serves: a
# temperature, a fan, the chassis power, DCMI power, the event log's count.
scrape="curl -s http://127.0.0.1:$WEB/metrics | grep -E '^ipmi_(temperature_celsius|fan_speed_rpm|chassis_power_state|dcmi_power_consumption_watts|sel_logs_count)[{ ]' | awk -F'[{ ]' '!seen[\$1]++'"
printf '\n$ %s\n' "$scrape"
eval "$scrape"
show bmcquery chassis
bmcquery chassis
show bmcquery sel --last 5
bmcquery sel --last 5
INNER
  "$SANDBOX" --root "$DEMO_ROOT" -- env PATH="$BUILD/bmcexporter:$DEMO_PATH" WEB="$web" bash /tmp/operator.sh
)
