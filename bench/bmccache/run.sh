#!/usr/bin/env bash
# Runs the bmccache benchmark in a private sandbox; the benchmark starts its
# own ipmi_sim and daemon (in the foreground, as its child) and stops both.
#   bench/bmccache/run.sh [BENCH_BINARY] [SECONDS_PER_ROUND]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/bench/bmccache/bmccache_bench}
root=$(mktemp -d "${TMPDIR:-/tmp}/bmccache-bench.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root/var" "$root/etc" "$root/tmp"
"$top/tests/support/sandbox" --root "$root" -- "$bin" "${2:-4}"
