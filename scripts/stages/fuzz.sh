#!/usr/bin/env bash
# Test stage host-fuzz: builds every libFuzzer target with clang into
# build-fuzz and runs them all at once, each for FUZZ_SECONDS (default 60)
# from its seed corpus (fuzz/*/corpus/TARGET), in build-fuzz/run/TARGET.
#
#   scripts/stages/fuzz.sh
#
# A target fails when it finds a crash, a leak, a sanitizer finding or an
# input that takes over 10 s; its log's end is shown. Ends with the line
# "counts: run=N passed=N failed=N" (targets); exit status 0 only if none
# failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd -P)
seconds=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ scripts/stages/configure-build.sh build-fuzz -DVANTIX_FUZZ=ON

pids=() names=()
for target in build-fuzz/fuzzers/*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work="build-fuzz/run/$name"
    rm -rf -- "$work"
    mkdir -p "$work/corpus"
    for seed in fuzz/*/corpus/"$name"; do
        if [ -d "$seed" ]; then cp -r "$seed"/. "$work/corpus/"; fi
    done
    (cd "$work" && exec "$top/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 corpus >log 2>&1) &
    pids+=($!) names+=("$name")
done
[ ${#pids[@]} -gt 0 ] || { echo "fuzz: no targets in build-fuzz/fuzzers"; exit 1; }

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz ${names[$i]}: ok"
    else
        echo "fuzz ${names[$i]}: FAILED"
        tail -n 40 "build-fuzz/run/${names[$i]}/log"
        failed=$((failed + 1))
    fi
done
echo "counts: run=${#pids[@]} passed=$((${#pids[@]} - failed)) failed=$failed"
[ "$failed" = 0 ]
