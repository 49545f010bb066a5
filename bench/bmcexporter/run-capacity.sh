#!/usr/bin/env bash
# Remote capacity: bmcexporter and ipmi_exporter under thousands of simulated
# BMCs at Prometheus's pace (5 ms a command through a relay), silent BMCs
# among healthy ones, memory per warm target and where it goes, and the cost
# of an open with many sessions held; in a private sandbox with its own
# ipmi_sims. Prints each figure beside its target and exits 1 if one is
# missed. About 25 minutes with the defaults; ipmi_exporter at 1,500 targets
# takes some 8 cores for a few minutes.
#   bench/bmcexporter/run-capacity.sh [BUILD_DIR]
#   PHASES (default all): any of open memory ours theirs silent
#   OURS (default "1000 3000"), THEIRS ("1000 1500"): targets of each run
#   ROUNDS (4): intervals measured after two of warming
#   INTERVAL_S (15), TIMEOUT_S (10): Prometheus's scrape interval and timeout
#   SILENT ("0 4 8 14"): silent BMCs among SILENT_OF (20)
#   HELD (10000): sessions held while an open is timed
source "$(dirname "$0")/../support/common.sh"
# shellcheck disable=SC2086
"$sandbox" --root "$(bench_root)" --private-net -- env OURS="${OURS:-}" THEIRS="${THEIRS:-}" ROUNDS="${ROUNDS:-}" \
    INTERVAL_S="${INTERVAL_S:-}" TIMEOUT_S="${TIMEOUT_S:-}" SILENT="${SILENT:-}" SILENT_OF="${SILENT_OF:-}" \
    HELD="${HELD:-}" \
    "$build/bench/bmcexporter/capacity_bench" ${PHASES:-}
