#!/usr/bin/env bash
# Test stage: the whole suite built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer, as build.sh does it otherwise.
#
#   scripts/stages/sanitize.sh BUILD_DIR
#
# The stages host-asan (build-asan) and, inside the i386 root, i386-asan
# (build-i386-asan). Leaks are errors and every finding stops the program,
# unless ASAN_OPTIONS or UBSAN_OPTIONS say otherwise. The benchmarks are left
# out: their figures mean nothing under the sanitizers.
set -euo pipefail
[ $# = 1 ] || { echo "usage: scripts/stages/sanitize.sh BUILD_DIR" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$(dirname "$0")/build.sh" "$1" -DCMAKE_BUILD_TYPE=Debug -DVANTIX_SANITIZE=ON -DVANTIX_BENCH=OFF
