#!/usr/bin/env bash
# How far past its deadline bmcexporter's remote scrape of a dead BMC ends,
# for each way the deadline is set, in a private sandbox with its own
# ipmi_sim; prints the p99 and the maximum beside the target and exits 1 if
# it is missed.
#   bench/bmcexporter/run-deadline.sh [BUILD_DIR]
#   SCRAPES (default 100): for each case
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" --private-net -- "$build/bench/bmcexporter/deadline_bench" "${SCRAPES:-100}"
