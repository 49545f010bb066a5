#!/usr/bin/env bash
# Runs the bmcexporter benchmark in a private sandbox with its own ipmi_sim,
# bmccache, bmcexporter and field exporter; prints each ratio beside its
# target and exits 1 if one is missed.
#   bench/exporter/run.sh [BENCH_BINARY] [ROUNDS] [SCRAPES_FOR_MEMORY]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/bench/exporter/exporter_bench}
root=$(mktemp -d "${TMPDIR:-/tmp}/exporter-bench.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root/var" "$root/etc" "$root/tmp"
"$top/tests/support/sandbox" --root "$root" -- "$bin" "${2:-30}" "${3:-10000}"
