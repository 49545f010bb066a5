#!/usr/bin/env bash
# Runs sysprobe's benchmarks and prints medians and ratios:
#   1. whole commands in the sandbox, each beside dmidecode reading the same
#      table and true (the floor), on three machines:
#      a. a sample image at /dev/mem (the family's BIOS machines); target:
#         sysprobe -i no slower than dmidecode;
#      b. no /dev/mem, a server's table in the kernel's copy under
#         /sys/firmware (lockdown); targets: sysprobe -i no slower than
#         dmidecode and at most 1.15 times true;
#      c. /dev/mem without any anchor and the same copy (UEFI firmware):
#         the same targets;
#   2. in process: the anchor search over a 2.x window against one memchr
#      pass over the same 128 KiB; target: at most 4 times the pass.
#   bench/sysprobe/run.sh [BUILD_DIR]
#   ROUNDS (default 500)
source "$(dirname "$0")/../support/common.sh"
rounds=${ROUNDS:-500}
dmidecode=$(command -v dmidecode || echo /usr/sbin/dmidecode)
work=$scratch
make=$build/tests/sysprobe/make_firmware_image
"$make" "$work/vantix.img" smbios:0xF0400:0xF1000:75
"$make" "$work/empty.img"
mkdir "$work/copy"
"$make" --sysfs "$work/copy" server3:75
bench=$build/bench/sysprobe/sysprobe_command_bench
sysprobe=$build/sysprobe/sysprobe
copy=(--smbios-entry "$work/copy/smbios_entry_point" --smbios-table "$work/copy/DMI")

echo "== whole commands, $rounds rounds each: /dev/mem holds an SMBIOS 2.x table"
# The image is passed to dmidecode at its host path, which the sandbox keeps.
SANDBOX_KEEP="$work" "$sandbox" --mem "$work/vantix.img" -- \
  "$bench" "$rounds" - "$sysprobe" -- "$dmidecode" --dev-mem "$work/vantix.img"

echo
echo "== whole commands, $rounds rounds each: no /dev/mem, the kernel's copy holds an SMBIOS 3.0 server table"
"$sandbox" "${copy[@]}" -- "$bench" "$rounds" 1.15 "$sysprobe" -- "$dmidecode"

echo
echo "== whole commands, $rounds rounds each: /dev/mem without an anchor, then the same copy"
"$sandbox" --mem "$work/empty.img" "${copy[@]}" -- \
  "$bench" "$rounds" 1.15 "$sysprobe" -- "$dmidecode"

echo
echo "== in process"
"$build/bench/sysprobe/sysid_search_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$work/search.csv"
awk -F, '/_median"/ { gsub(/"/, "", $1); t[$1] = $3; printf "%-28s %10.2f us\n", $1, $3 / 1000 }
  END { r = t["BM_AnchorSearch_median"] / t["BM_MemchrPass_median"];
        printf "anchor search / memchr pass: %.2f (target <= 4 %s)\n", r, r <= 4 ? "ok" : "MISS";
        printf "whole search / memchr pass:  %.2f (no target: for scale)\n", t["BM_WholeSearch_median"] / t["BM_MemchrPass_median"] }' "$work/search.csv"
