#!/usr/bin/env bash
# Runs the library's benchmarks against a private ipmi_sim and prints the
# library's overhead over plain libfreeipmi (a sensor reading; a chassis
# status and an event log entry against FreeIPMI's ipmi_cmd_* calls), then
# times one whole ipmitool "sensor reading" for comparison.
#   bench/sysmgmt/run.sh [BUILD_DIR]
source "$(dirname "$0")/../support/common.sh"
bench=$build/bench/sysmgmt/sysmgmt_reading_bench
work=$scratch
sim="$work/sim"
trap '"$top/tests/support/ipmisim/ipmisim" stop "$sim" >/dev/null 2>&1 || true; bench_cleanup' EXIT

# The event log fixture: the sensors of the reading benchmarks, and entries.
port=$(IPMISIM_EMU=sel.emu "$top/tests/support/ipmisim/ipmisim" start "$sim")
mkdir -p "$work/root/etc" "$work/root/tmp"
install -m 0600 "$sim/sysmgmt.conf" "$work/root/etc/sysmgmt.conf"

"$sandbox" --root "$work/root" -- "$bench" \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_out=/tmp/out.json --benchmark_out_format=json >/dev/null
python3 - "$work/root/tmp/out.json" <<'PY'
import json, sys
# Medians of interleaved repetitions for the absolute figures; the ratio
# comes from the paired run, where both ways alternate call by call and so
# see the same load on a busy machine.
data = json.load(open(sys.argv[1]))["benchmarks"]
runs = {b["run_name"]: b for b in data if b.get("aggregate_name") == "median"}
for kind in ("bmc", "bridged"):
    raw = runs[f"FreeipmiReading/{kind}/min_time:0.500"]["real_time"]
    lib = runs[f"LibraryReading/{kind}/min_time:0.500"]["real_time"]
    p = runs[f"Paired/{kind}/min_time:3.000"]
    print(f"{kind:8} libfreeipmi {raw/1000:7.1f} us  library {lib/1000:7.1f} us  |  paired medians "
          f"{p['freeipmi_us']:6.1f} us vs {p['library_us']:6.1f} us: ratio {p['ratio']:5.3f} "
          f"(overhead {100*(p['ratio']-1):+5.1f} %, target <= +10 %)")
for kind in ("chassis", "sel_entry"):
    p = runs[f"PairedQuestion/{kind}/min_time:1.000/real_time"]
    print(f"{kind:9} ipmi_cmd_* {p['freeipmi_us']:6.1f} us vs library {p['library_us']:6.1f} us: ratio {p['ratio']:5.3f} "
          f"(overhead {100*(p['ratio']-1):+5.1f} %, target <= +10 %)")
PY

n=20
start=$(date +%s%N)
for _ in $(seq $n); do
    ipmitool -I lanplus -H 127.0.0.1 -p "$port" -U "$(cat "$sim/user")" -f "$sim/password" -C 3 \
        sensor reading 'CPU Temp' >/dev/null
done
end=$(date +%s%N)
echo "one whole 'ipmitool -I lanplus ... sensor reading' $(( (end - start) / n / 1000 )) us (mean of $n)"
