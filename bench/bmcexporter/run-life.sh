#!/usr/bin/env bash
# The life of remote sessions under a fleet's faults, through the real
# program against ipmi_sim and beside ipmi_exporter, in a private sandbox:
# whole scrapes and how far each ends past its deadline at 1%, 5% and 20%
# loss and over a silent wire; sessions opened per target per hour at
# intervals of 5 to 120 s and module timeouts of 1 to 20 s, in real time.
# Prints each figure beside its target and exits 1 if one is missed.
#   bench/bmcexporter/run-life.sh [BUILD_DIR]
#   MINUTES (default 6): how long the opens are counted, in real time
#   SCRAPES (default 150): warm scrapes at each loss
#   COLD (default 25): a target's first scrapes at each loss
#   PARTS (default loss,opens): which of the two to run; with ours-only, the
#   loss part leaves ipmi_exporter out
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" --private-net -- "$build/bench/bmcexporter/life_bench" \
    "${MINUTES:-6}" "${SCRAPES:-150}" "${COLD:-25}" "${PARTS:-loss,opens}"
