#!/usr/bin/env bash
# Test stage lint: scripts/lint.sh (clang-tidy, cppcheck, clang-format) on
# the host build in build/, whose compile database names the sources and
# their flags; and mandoc's lint on every manual page, so that a roff fault
# (a paragraph macro that breaks a section's scope, an empty one) fails it.
#
#   scripts/stages/lint.sh
#
# The test command runs it after host-build, so the tree is built already and
# the build step here only confirms it; run alone, it configures and builds
# build/ as host-build does. Ends with the line "counts: run=2 passed=N
# failed=N"; exit status 1 when either check failed (or that of the build).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/stages/configure-build.sh build

passed=0 failed=0
rc=0
if scripts/lint.sh build; then passed=$((passed + 1)); else rc=$?; failed=$((failed + 1)); fi

# Every warning counts: mandoc prints one line a fault and exits non-zero.
command -v mandoc >/dev/null || { echo "lint: mandoc is not installed (scripts/install-deps.sh)" >&2; exit 2; }
if mandoc -T lint -W warning docs/man/*.[0-9]; then
    passed=$((passed + 1))
else
    echo "lint: the manual pages above have roff faults" >&2
    [ "$rc" != 0 ] || rc=1
    failed=$((failed + 1))
fi
echo "counts: run=2 passed=$passed failed=$failed"
exit "$rc"
