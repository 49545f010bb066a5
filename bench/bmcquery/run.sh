#!/usr/bin/env bash
# bmcquery against FreeIPMI's tools on the same simulated BMC, each as a
# whole process, start-up and session set-up included, timed by
# farm-bench in turn, pair by pair:
#   - bmcquery sel --last 10 against ipmi-sel --tail 10 (the 500-entry
#     event log fixture);
#   - bmcquery fru against ipmi-fru --bridge-fru (the FRU fixture: four
#     devices, one on the satellite, two with bad data);
#   - on the classic fixture, bmcquery reading of a threshold sensor (CPU
#     Temp, by package and index: its reading, its record and both its
#     states) against ipmitool sensor get, bmcquery sensors against
#     ipmitool sensor, bmcquery info against ipmitool mc info; and
#     bmcquery reading against bmcquery info, the floor of a question to
#     the service: a reading asks the BMC once more and judges the sensor
#     by FreeIPMI's rules, and should cost little more (target: at most
#     1.3x).
# The benchmark starts its own ipmi_sim and daemon (in the foreground, as
# its child) in a private sandbox for each fixture and stops both; the
# tools' SDR cache is made before the timing, as an operator's would be.
#   bench/bmcquery/run.sh [BUILD_DIR]
#   RUNS (default 20), FLOOR_RUNS (default 60: the floor's ratio is a small
#   one, which a busy machine moves more)
source "$(dirname "$0")/../support/common.sh"

if [ -z "${BMCQUERY_BENCH_INSIDE:-}" ]; then
  BMCQUERY_BENCH_INSIDE=1 "$sandbox" --root "$(bench_root)" --private-net -- "$top/bench/bmcquery/run.sh" "$build"
  exit
fi

bmcquery=$build/bmcquery/bmcquery
bmccache=$build/apis/bmccache/bmccache
ipmisim=$top/tests/support/ipmisim/ipmisim
for f in "$bmcquery" "$bmccache"; do [ -x "$f" ] || { echo "$0: no $f: build it first" >&2; exit 2; }; done

sim=
daemon=
stop_peer() {
  [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
  daemon=
  [ -z "$sim" ] || [ ! -f "$sim/pid" ] || "$ipmisim" stop "$sim" || true
}
stop_all() {
  stop_peer
  bench_cleanup
}
trap stop_all EXIT

# A sim of fixture $1 and the daemon against it; sets sim and port.
start_peer() {
  sim=$scratch/sim-${1%.emu}
  port=$(IPMISIM_EMU=$1 "$ipmisim" start "$sim")
  cp "$sim/sysmgmt.conf" /usr/dozadive/etc/sysmgmt.conf
  "$bmccache" -f 2>"$scratch/bmccache.err" &
  daemon=$!
  for _ in $(seq 1 300); do
    "$bmcquery" info >/dev/null 2>&1 && break
    kill -0 "$daemon" 2>/dev/null || { echo "$0: bmccache ended:" >&2; cat "$scratch/bmccache.err" >&2; exit 1; }
    sleep 0.1
  done
  "$bmcquery" info >/dev/null || { echo "$0: bmccache never answered" >&2; exit 1; }
  mkdir -p "$sim/sdrcache"
}

# Times "$ours" against the baseline $1 (one string, split as a shell
# splits words; $2 names the report; $3 runs, else RUNS) and sets wall and
# cpu to the ratios A/B of the pairwise medians, 0 where farm-bench gave
# none.
timed() {
  local report=$scratch/farm-bench-$2.txt
  farm-bench -n "${3:-${RUNS:-20}}" --warmup 2 --vs "$1" -- $ours | tee "$report"
  echo
  wall=$(awk '$1 == "A/B" && $2 == "wall" { print $4 }' "$report")
  cpu=$(awk '$1 == "A/B" && $2 == "cpu" { print $4 }' "$report")
  wall=${wall:-0} cpu=${cpu:-0}
}

# "$ours" (words of $1) against a peer's "$theirs" (words of $2): how many
# times faster.
compare() {
  timed "$theirs" "$3"
  awk -v w="$wall" -v c="$cpu" -v a="$1" -v b="$2" 'BEGIN {
    if (w > 0) printf "%s: %.1fx faster than %s in wall time, %.1fx in CPU time (medians of pairs); target: at least 10x faster\n", a, 1 / w, b, (c > 0 ? 1 / c : 0)
    else print "no ratio from farm-bench; target: at least 10x faster"
  }'
  echo
}

# "$ours" (words of $1) against bmcquery's own floor "$floor" (words of
# $2): how many times the floor's time it takes.
against_floor() {
  timed "$floor" "$3" "${FLOOR_RUNS:-60}"
  awk -v w="$wall" -v c="$cpu" -v a="$1" -v b="$2" 'BEGIN {
    if (w > 0) printf "%s: %.2fx the time of %s in wall time, %.2fx in CPU time (medians of pairs); target: at most 1.3x\n", a, w, b, c
    else print "no ratio from farm-bench; target: at most 1.3x"
  }'
  echo
}

start_peer vantix.emu
ipmitool="ipmitool -I lanplus -H 127.0.0.1 -p $port -U $(cat "$sim/user") -f $sim/password -C 3"
$ipmitool sdr dump "$sim/ipmitool.sdr" >/dev/null
echo "bmcquery reading 0 0:"
"$bmcquery" reading 0 0 | grep -E '^(name|state|freeipmi state|reading):'
echo "ipmitool sensor get 'CPU Temp':"
$ipmitool -S "$sim/ipmitool.sdr" sensor get 'CPU Temp' | grep -E 'Sensor (ID|Reading)|Status'
echo
ours="$bmcquery reading 0 0"
# The baseline is split as a shell splits words: the name stays one.
theirs="$ipmitool -S $sim/ipmitool.sdr sensor get 'CPU Temp'"
compare "bmcquery reading 0 0" "ipmitool sensor get" reading
ours="$bmcquery sensors"
theirs="$ipmitool -S $sim/ipmitool.sdr sensor"
compare "bmcquery sensors" "ipmitool sensor" sensors
ours="$bmcquery info"
theirs="$ipmitool mc info"
compare "bmcquery info" "ipmitool mc info" info
ours="$bmcquery reading 0 0"
floor="$bmcquery info"
against_floor "bmcquery reading 0 0" "bmcquery info" floor
stop_peer

start_peer sel.emu
theirs="ipmi-sel -h 127.0.0.1:$port --config-file=$sim/freeipmi.conf --sdr-cache-directory=$sim/sdrcache --tail 10"
$theirs >/dev/null 2>&1 || true  # makes the SDR cache
ours="$bmcquery sel --last 10"
# The same ten entries, seen once before the timing.
echo "bmcquery sel --last 10:"
$ours | tail -n 2
echo "ipmi-sel --tail 10:"
$theirs 2>/dev/null | tail -n 2
echo
compare "bmcquery sel --last 10" "ipmi-sel --tail 10" sel
stop_peer

start_peer fru.emu
theirs="ipmi-fru -h 127.0.0.1:$port --config-file=$sim/freeipmi.conf --sdr-cache-directory=$sim/sdrcache --bridge-fru"
$theirs >/dev/null 2>&1 || true
# bmcquery exits 1 for the fixture's bad devices, as it should; farm-bench
# times it all the same.
ours="$bmcquery fru"
echo "bmcquery fru:"
$ours 2>/dev/null | grep -c "^FRU Inventory Device" || true
echo "ipmi-fru --bridge-fru:"
$theirs 2>/dev/null | grep -c "^FRU Inventory Device" || true
echo
compare "bmcquery fru" "ipmi-fru --bridge-fru" fru
