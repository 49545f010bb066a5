#!/usr/bin/env bash
# What TLS and basic auth cost a bmcexporter scrape, in a private sandbox
# with its own ipmi_sim and bmccache; prints the ratio and the difference
# beside the target and exits 1 if it is missed.
#   bench/bmcexporter/run-tls.sh [BUILD_DIR]
#   SCRAPES (default 300)
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" --private-net -- "$build/bench/bmcexporter/tls_bench" "${SCRAPES:-300}"
