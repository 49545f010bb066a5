#!/usr/bin/env bash
# Runs sysprobe's benchmarks and prints medians and ratios:
#   1. whole commands in the sandbox on a sample image: sysprobe -i,
#      dmidecode on the same image, and true (the floor); target: sysprobe -i
#      no slower than dmidecode;
#   2. in process: the anchor search over a 2.x window against one memchr
#      pass over the same 128 KiB; target: at most 4 times the pass.
# usage: bench/sysprobe/run.sh [BUILD_DIR] [ROUNDS]   (default: build, 500)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-500}
dmidecode=$(command -v dmidecode || echo /usr/sbin/dmidecode)

work=$(mktemp -d "${TMPDIR:-/tmp}/sysprobe-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
"$build/tests/sysprobe/make_firmware_image" "$work/vantix.img" smbios:0xF0400:0xF1000:75

echo "== whole commands, $rounds rounds each"
# The image is passed to dmidecode at its host path, which the sandbox keeps.
SANDBOX_KEEP="$work" "$top/tests/support/sandbox" --mem "$work/vantix.img" -- \
  "$build/bench/sysprobe/sysprobe_command_bench" "$rounds" "$build/sysprobe/sysprobe" "$dmidecode" "$work/vantix.img"

echo
echo "== in process"
"$build/bench/sysprobe/sysid_search_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$work/search.csv"
awk -F, '/_median"/ { gsub(/"/, "", $1); t[$1] = $3; printf "%-28s %10.2f us\n", $1, $3 / 1000 }
  END { r = t["BM_AnchorSearch_median"] / t["BM_MemchrPass_median"];
        printf "anchor search / memchr pass: %.2f (target <= 4 %s)\n", r, r <= 4 ? "ok" : "MISS";
        printf "whole search / memchr pass:  %.2f (no target: for scale)\n", t["BM_WholeSearch_median"] / t["BM_MemchrPass_median"] }' "$work/search.csv"
