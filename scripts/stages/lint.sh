#!/usr/bin/env bash
# Test stage lint: scripts/lint.sh (clang-tidy, cppcheck, clang-format) on
# the host build in build/, whose compile database names the sources and
# their flags.
#
#   scripts/stages/lint.sh
#
# The test command runs it after host-build, so the tree is built already and
# the build step here only confirms it; run alone, it configures and builds
# build/ as host-build does. Ends with the line "counts: run=1 passed=N
# failed=N"; exit status that of scripts/lint.sh (or of the build).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/stages/configure-build.sh build

rc=0
scripts/lint.sh build || rc=$?
if [ "$rc" = 0 ]; then echo "counts: run=1 passed=1 failed=0"; else echo "counts: run=1 passed=0 failed=1"; fi
exit "$rc"
