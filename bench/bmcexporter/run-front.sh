#!/usr/bin/env bash
# bmcexporter's HTTP front under 2,000 held connections, its memory over
# many scrapes, and its own cost with TLS and basic auth, in a private
# sandbox with its own ipmi_sim and bmccache; prints each ratio beside its
# target and exits 1 if one is missed.
#   bench/bmcexporter/run-front.sh [BUILD_DIR]
#   ROUNDS (default 500), SCRAPES_FOR_MEMORY (default 100000)
source "$(dirname "$0")/../support/common.sh"
"$sandbox" --root "$(bench_root)" --private-net -- env ROUNDS="${ROUNDS:-500}" \
  SCRAPES_FOR_MEMORY="${SCRAPES_FOR_MEMORY:-100000}" "$build/bench/bmcexporter/front_bench"
