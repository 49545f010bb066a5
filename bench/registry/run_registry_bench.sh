#!/usr/bin/env bash
# Runs the registry store's benchmark in the sandbox: usage
#   run_registry_bench.sh BENCH_BINARY [benchmark options...]
# The registry file and the floors' files live in the sandbox's scratch
# /var/dozadive, which is on the file system of the scratch root ($TMPDIR or
# /tmp), so both sides of every ratio are measured on the same one. Without
# options each benchmark is repeated five times and the medians are compared.
set -euo pipefail
here=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")
bench=$(realpath -- "$1"); shift
[ $# -gt 0 ] || set -- --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
exec "$here/../../tests/support/sandbox" -- "$bench" "$@"
