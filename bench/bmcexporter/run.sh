#!/usr/bin/env bash
# bmcexporter against ipmi_exporter in a private sandbox with its own
# ipmi_sim, bmccache and both exporters; prints each ratio beside its target
# and exits 1 if one is missed.
#   bench/bmcexporter/run.sh [BUILD_DIR]
#   ROUNDS (default 30), SCRAPES_FOR_MEMORY (default 10000)
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" -- "$build/bench/bmcexporter/exporter_bench" "${ROUNDS:-30}" \
  "${SCRAPES_FOR_MEMORY:-10000}"
