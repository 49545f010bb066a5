#!/usr/bin/env bash
# bmccache against a floor server, ipmitool and ipmi-sensors, in a private
# sandbox; the benchmark starts its own ipmi_sim and daemon (in the
# foreground, as its child) and stops both.
#   bench/bmccache/run.sh [BUILD_DIR]
#   SECONDS_PER_ROUND (default 4)
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" -- "$build/bench/bmccache/bmccache_bench" "${SECONDS_PER_ROUND:-4}"
