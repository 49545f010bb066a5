#!/usr/bin/env bash
# Runs ctest on BUILD_DIR (with CTEST_ARGS, such as -L threads) and ends
# with the line "counts: run=N passed=N failed=N skipped=N" from its junit
# report, which the test command's summary reads.
#
#   scripts/stages/run-ctest.sh BUILD_DIR [CTEST_ARGS...]
#
# Used by build.sh and threads.sh. VANTIX_JOBS (default: the number of
# processors). Exit status 0 only if every test passed and there was one
# (skipped tests are counted apart and fail nothing).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/stages/run-ctest.sh BUILD_DIR [CTEST_ARGS...]" >&2; exit 2; }
dir=$1
shift
jobs=${VANTIX_JOBS:-$(nproc)}
report="$(cd "$dir" && pwd -P)/ctest.xml"
rm -f -- "$report"
rc=0
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$report" "$@" || rc=$?

# The report's first element carries the totals.
head=$(tr '\n\t' '  ' <"$report" 2>/dev/null | grep -o '<testsuite [^>]*>' | head -n 1 || true)
attribute() { sed -n "s/.* $1=\"\\([0-9]*\\)\".*/\\1/p" <<<"$head"; }
run=$(attribute tests) failed=$(attribute failures) skipped=$(attribute skipped)
if [ -z "$run" ] || [ -z "$failed" ]; then
    echo "ctest: no report in $report"
    exit 1
fi
skipped=${skipped:-0}
echo "counts: run=$run passed=$((run - failed - skipped)) failed=$failed skipped=$skipped"
[ "$skipped" = 0 ] || echo "ctest: $skipped test(s) skipped"
[ "$run" -gt 0 ] || { echo "ctest: no tests found in $dir"; exit 1; }
exit "$rc"
