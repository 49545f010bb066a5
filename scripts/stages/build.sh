#!/usr/bin/env bash
# Test stage: configures and builds BUILD_DIR as every stage does
# (configure-build.sh) and runs its whole suite with ctest.
#
#   scripts/stages/build.sh BUILD_DIR [CMAKE_ARGS...]
#
# The stages host-build (build) and, inside the i386 root, i386-build
# (build-i386); sanitize.sh runs it with the sanitizers' arguments. BUILD_DIR
# is relative to the tree; CMAKE_ARGS come after the defaults and override
# them. VANTIX_JOBS (default: the number of processors) for the build and for
# ctest.
#
# Ends with the line "counts: run=N passed=N failed=N skipped=N" from ctest's
# junit report. Exit status 0 only if the tree built and every test passed
# (skipped tests are counted apart and fail nothing).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: scripts/stages/build.sh BUILD_DIR [CMAKE_ARGS...]" >&2; exit 2; }
dir=$1
shift
scripts/stages/configure-build.sh "$dir" "$@"

exec scripts/stages/run-ctest.sh "$dir"
