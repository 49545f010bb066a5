#!/usr/bin/env bash
# Test stage: the tests whose code runs on several threads at once (labelled
# "threads": the remote sessions and their pool, the scrapes, the HTTP
# server's helpers), built and run under ThreadSanitizer. ThreadSanitizer
# exists for 64-bit machines alone, so this stage runs on the host only.
#
#   scripts/stages/threads.sh BUILD_DIR
#
# Builds only what those tests need. Every report is an error, unless
# TSAN_OPTIONS says otherwise. Ends with the line "counts: run=N passed=N
# failed=N skipped=N".
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# = 1 ] || { echo "usage: scripts/stages/threads.sh BUILD_DIR" >&2; exit 2; }
dir=$1
jobs=${VANTIX_JOBS:-$(nproc)}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cmake -S . -B "$dir" -DVANTIX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DVANTIX_SANITIZE_THREADS=ON -DVANTIX_BENCH=OFF
cmake --build "$dir" -j"$jobs" --target exporter_session_tests exporter_unit_tests exporter_web_tests

exec scripts/stages/run-ctest.sh "$dir" -L threads
