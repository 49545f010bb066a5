#!/usr/bin/env bash
# Runs the TLS and basic auth benchmark of bmcexporter in a private sandbox
# with its own ipmi_sim and bmccache; prints the ratio and the difference
# beside the target and exits 1 if it is missed.
#   bench/exporter/run-tls.sh [BENCH_BINARY] [SCRAPES]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/bench/exporter/tls_bench}
root=$(mktemp -d "${TMPDIR:-/tmp}/exporter-tls-bench.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root/var" "$root/etc" "$root/tmp"
"$top/tests/support/sandbox" --root "$root" --private-net -- "$bin" "${2:-300}"
