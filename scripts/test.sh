#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (-Wall -Wextra -Werror),
#   2. the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the unit tests built for i386 (-m32), the servers' architecture,
#   4. every libFuzzer target for FUZZ_SECONDS (default 60), in parallel,
#   5. clang-tidy, cppcheck and clang-format over the project's own code.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

scripts/install-deps.sh

step() { printf '\n=== %s\n' "$*"; }

step "build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

step "build and test under ASan + UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTIX_SANITIZE=ON -DVANTIX_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

step "unit tests for i386"
cmake -S . -B build-i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DVANTIX_BENCH=OFF >/dev/null
cmake --build build-i386 -j"$jobs"
ctest --test-dir build-i386 --output-on-failure -j"$jobs" -L unit

step "fuzz for ${fuzz_seconds}s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTIX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
pids=() names=()
for f in build-fuzz/fuzzers/*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work="build-fuzz/run/$name"
  rm -rf "$work"; mkdir -p "$work/corpus"
  for seed in fuzz/*/corpus/"$name"; do [ -d "$seed" ] && cp -r "$seed"/. "$work/corpus/"; done
  ( cd "$work" && "$top/$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 corpus >log 2>&1 ) &
  pids+=($!) names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then echo "fuzz ${names[$i]}: ok"
  else echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "build-fuzz/run/${names[$i]}/log"; failed=1; fi
done
[ "$failed" = 0 ]

step "static analysis"
scripts/lint.sh build
echo "all test stages passed"
