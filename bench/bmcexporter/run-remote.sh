#!/usr/bin/env bash
# bmcexporter's remote targets on warm sessions against ipmi_exporter's
# remote mode, in a private sandbox with their own ipmi_sim; prints each
# figure beside its target and exits 1 if one is missed.
#   bench/bmcexporter/run-remote.sh [BUILD_DIR]
#   SCRAPES (default 200): ours for the CPU figure; ipmi_exporter does a tenth
#   TARGETS (default 100): simulated BMCs kept warm at once
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" --private-net -- "$build/bench/bmcexporter/remote_bench" "${SCRAPES:-200}" "${TARGETS:-100}"
