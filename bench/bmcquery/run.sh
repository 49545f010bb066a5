#!/usr/bin/env bash
# bmcquery sel --last 10 against ipmi-sel --tail 10 on the same simulated
# BMC (the 500-entry event log fixture), each as a whole process, start-up
# and session set-up included, timed by farm-bench in turn, pair by pair.
# The benchmark starts its own ipmi_sim and daemon (in the foreground, as
# its child) in a private sandbox and stops both; ipmi-sel's SDR cache is
# made before the timing, as an operator's would be.
#   bench/bmcquery/run.sh [BUILD_DIR]
#   RUNS (default 20)
source "$(dirname "$0")/../support/common.sh"

if [ -z "${BMCQUERY_BENCH_INSIDE:-}" ]; then
  BMCQUERY_BENCH_INSIDE=1 "$sandbox" --root "$(bench_root)" --private-net -- "$top/bench/bmcquery/run.sh" "$build"
  exit
fi

bmcquery=$build/bmcquery/bmcquery
bmccache=$build/apis/bmccache/bmccache
ipmisim=$top/tests/support/ipmisim/ipmisim
for f in "$bmcquery" "$bmccache"; do [ -x "$f" ] || { echo "$0: no $f: build it first" >&2; exit 2; }; done

sim=$scratch/sim
daemon=
stop_all() {
  [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
  [ ! -f "$sim/pid" ] || "$ipmisim" stop "$sim" || true
  bench_cleanup
}
trap stop_all EXIT

port=$(IPMISIM_EMU=sel.emu "$ipmisim" start "$sim")
cp "$sim/sysmgmt.conf" /usr/dozadive/etc/sysmgmt.conf
"$bmccache" -f 2>"$scratch/bmccache.err" &
daemon=$!
for _ in $(seq 1 300); do
  "$bmcquery" info >/dev/null 2>&1 && break
  kill -0 "$daemon" 2>/dev/null || { echo "$0: bmccache ended:" >&2; cat "$scratch/bmccache.err" >&2; exit 1; }
  sleep 0.1
done
"$bmcquery" info >/dev/null || { echo "$0: bmccache never answered" >&2; exit 1; }

ipmisel="ipmi-sel -h 127.0.0.1:$port --config-file=$sim/freeipmi.conf --sdr-cache-directory=$sim/sdrcache --tail 10"
mkdir -p "$sim/sdrcache"
$ipmisel >/dev/null 2>&1 || true  # makes the SDR cache

# The same ten entries, seen once before the timing.
echo "bmcquery sel --last 10:"
"$bmcquery" sel --last 10 | tail -n 2
echo "ipmi-sel --tail 10:"
$ipmisel 2>/dev/null | tail -n 2
echo

report=$scratch/farm-bench.txt
farm-bench -n "${RUNS:-20}" --warmup 2 --vs "$ipmisel" -- "$bmcquery" sel --last 10 | tee "$report"
echo
# The pairwise medians of A/B (bmcquery over ipmi-sel), as farm-bench gives them.
wall=$(awk '$1 == "A/B" && $2 == "wall" { print $4 }' "$report")
cpu=$(awk '$1 == "A/B" && $2 == "cpu" { print $4 }' "$report")
awk -v w="${wall:-0}" -v c="${cpu:-0}" 'BEGIN {
  if (w > 0) printf "bmcquery sel --last 10: %.1fx faster than ipmi-sel --tail 10 in wall time, %.1fx in CPU time (medians of pairs); target: at least 10x faster\n", 1 / w, (c > 0 ? 1 / c : 0)
  else print "no ratio from farm-bench; target: at least 10x faster"
}'
