#!/usr/bin/env bash
# The project's test command (as root): installs what is missing, then runs
# these stages, in parallel where they do not wait for one another:
#
#   host-build    the whole suite on the host (amd64), warnings as errors
#   host-asan     the whole suite again under AddressSanitizer + UBSan
#   host-fuzz     every libFuzzer target for FUZZ_SECONDS (default 60)
#   lint          clang-tidy, cppcheck and clang-format (after host-build
#                 has compiled, whose compile database it reads)
#   host-package  scripts/package-test.sh, after host-build
#   i386-root     makes or reuses the i386 root (scripts/i386-root.sh)
#   i386-build    the whole suite built and run in the i386 root
#   i386-asan     the same under AddressSanitizer + UBSan in the root
#   i386-package  scripts/package-test.sh in the root, after i386-build
#
# Each stage's output goes to build-logs/STAGE.log; a stage that fails shows
# the tail of its log. Every stage ends with a line giving its result and
# time, and the command ends with a table of all stages. A stage that fails,
# dies, times out or never starts (because one it waits for failed) is
# listed as such and makes the command exit 1. The packages stages need
# scripts/package-test.sh; a tree without it lists them as "absent".
#
# Environment: VANTIX_JOBS (default: the number of processors) for each
# build and ctest; FUZZ_SECONDS; VANTIX_STAGES, a space-separated subset
# of the stages above to run (for development; the others are listed as
# "not run" and the command fails).
#
#   scripts/test.sh --stage NAME     runs one stage's body in the foreground
#                                    (used inside the i386 root)
set -uo pipefail
cd "$(dirname "$0")/.."
top=$(pwd -P)
logs=$top/build-logs
jobs=${VANTIX_JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
stage_timeout=${VANTIX_STAGE_TIMEOUT:-1200}
all_stages=(host-build host-asan host-fuzz lint host-package i386-root i386-build i386-asan i386-package)

# ---- stage bodies: each runs with set -e, its output in its log; a body
# may leave "RUN PASSED FAILED [SKIPPED]" in $counts.

# Configure, build and run every test of one build directory. The junit
# report gives the counts, skipped tests apart.
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVANTIX_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  [ -z "${compiled:-}" ] || touch "$compiled"
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$top/$dir/ctest.xml" || rc=$?
  local head run failed skipped
  head=$(tr '\n\t' '  ' <"$dir/ctest.xml" 2>/dev/null | grep -o '<testsuite [^>]*>' | head -n 1 || true)
  run=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$head")
  failed=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$head")
  skipped=$(sed -n 's/.* skipped="\([0-9]*\)".*/\1/p' <<<"$head")
  if [ -n "$run" ] && [ -n "$failed" ]; then
    echo "$run $((run - failed - ${skipped:-0})) $failed ${skipped:-0}" >"$counts"
    [ "${skipped:-0}" = 0 ] || echo "ctest: $skipped test(s) skipped"
    [ "$run" -gt 0 ] || { echo "ctest: no tests found in $dir"; return 1; }
  else
    echo "ctest: no report in $dir/ctest.xml"
    return 1
  fi
  return "$rc"
}

body_build() { build_and_test "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
body_asan() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  build_and_test "$1" -DCMAKE_BUILD_TYPE=Debug -DVANTIX_SANITIZE=ON -DVANTIX_BENCH=OFF
}

body_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTIX_FUZZ=ON -DVANTIX_WERROR=ON
  cmake --build build-fuzz -j"$jobs"
  local pids=() names=() f name work seed i failed=0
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
  [ ${#pids[@]} -gt 0 ] || { echo "fuzz: no targets in build-fuzz/fuzzers"; return 1; }
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then echo "fuzz ${names[$i]}: ok"
    else echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "build-fuzz/run/${names[$i]}/log"; failed=$((failed + 1)); fi
  done
  echo "${#pids[@]} $((${#pids[@]} - failed)) $failed" >"$counts"
  [ "$failed" = 0 ]
}

body_lint() {
  # The compile database and anything generated come from host-build.
  if wanted host-build; then
    while [ ! -e "$logs/host-build.compiled" ] && [ ! -e "$logs/host-build.result" ]; do sleep 2; done
  else
    cmake -S . -B build -DVANTIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$jobs"
  fi
  local rc=0
  scripts/lint.sh build || rc=$?
  if [ "$rc" = 0 ]; then echo "1 1 0" >"$counts"; else echo "1 0 1" >"$counts"; fi
  return "$rc"
}

body_package() {
  local rc=0 line
  scripts/package-test.sh || rc=$?
  line=$(grep -Eo 'package: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    set -- $line
    echo "$(($2 + $4)) $2 $4" >"$counts"
  fi
  return "$rc"
}

body_root() { scripts/i386-root.sh true; }

# ---- one stage inside the i386 root: the same bodies, run there.
if [ "${1:-}" = --stage ]; then
  [ $# = 2 ] || { echo "usage: scripts/test.sh --stage NAME" >&2; exit 2; }
  counts=${VANTIX_COUNTS:?} log=${VANTIX_LOG:?} compiled=${VANTIX_COMPILED:-}
  set -e
  case "$2" in
  i386-build) body_build build-i386 ;;
  i386-asan) body_asan build-i386-asan ;;
  i386-package) body_package ;;
  *) echo "test.sh: no such stage inside the root: $2" >&2; exit 2 ;;
  esac
  exit 0
fi
[ $# = 0 ] || { echo "usage: scripts/test.sh [--stage NAME]" >&2; exit 2; }

in_root() {
  scripts/i386-root.sh env VANTIX_COUNTS="$counts" VANTIX_LOG="$log" VANTIX_COMPILED="${compiled:-}" \
    VANTIX_JOBS="$jobs" FUZZ_SECONDS="$fuzz_seconds" scripts/test.sh --stage "$1"
}

# Both packages stages build from clean copies of the same tree: one at a
# time, in case they share a scratch directory inside it. The lock stays
# with this shell, not with the programs the stage runs.
package_locked() {
  exec 8>>"$logs/package.lock"
  flock 8
  "$@" 8>&-
}

stage_body() {
  case "$1" in
  host-build) compiled=$logs/host-build.compiled body_build build ;;
  host-asan) body_asan build-asan ;;
  host-fuzz) body_fuzz ;;
  lint) body_lint ;;
  host-package) package_locked body_package ;;
  i386-root) body_root ;;
  i386-build) in_root i386-build ;;
  i386-asan) in_root i386-asan ;;
  i386-package) package_locked in_root i386-package ;;
  *) echo "test.sh: no such stage: $1" >&2; return 2 ;;
  esac
}

# Runs one stage in the foreground (call it in a background subshell for
# parallel stages) and leaves NAME.result: "STATUS SECONDS RUN PASSED FAILED
# SKIPPED". A stage ends after VANTIX_STAGE_TIMEOUT seconds (default 1200)
# with all it started.
run_stage() {
  local name=$1 start rc=0 status secs
  log=$logs/$name.log counts=$logs/$name.counts
  if ! wanted "$name"; then return 1; fi
  if [[ $name == *-package ]] && [ ! -x scripts/package-test.sh ]; then
    echo "absent 0 - - - -" >"$logs/$name.result"
    echo "=== $name: absent (no scripts/package-test.sh)"
    return 0
  fi
  echo "=== $name: started"
  start=$(date +%s)
  # A bash of its own, so that timeout can end the stage and all it started.
  timeout --kill-after=30 "$stage_timeout" \
    bash -c "$(declare -f); $(declare -p top logs jobs fuzz_seconds log counts); set -euo pipefail; stage_body $name" \
    >"$log" 2>&1 </dev/null || rc=$?
  secs=$(($(date +%s) - start))
  case "$rc" in
  0) status=passed ;;
  124 | 137) status=timeout ;;
  *) status=failed ;;
  esac
  local run=- passed=- nfailed=- skipped=-
  if [ -s "$counts" ]; then read -r run passed nfailed skipped <"$counts" || true; fi
  echo "$status $secs $run $passed $nfailed ${skipped:--}" >"$logs/$name.result"
  echo "=== $name: $status in ${secs}s (tests run $run, passed $passed, failed $nfailed, skipped ${skipped:--})"
  if [ "$status" != passed ]; then
    # The summary at a log's end names what failed; the assertions that
    # failed say why, and CI shows only what is printed here.
    if grep -q ': Failure$' "$log"; then
      echo "--- failed assertions in $log:"
      grep -B1 -A10 ': Failure$' "$log" | head -n 120 | sed 's/^/    /'
    fi
    echo "--- last 60 lines of $log:"
    tail -n 60 "$log" | sed 's/^/    /'
    echo "---"
  fi
  [ "$status" = passed ]
}

wanted() {
  [ -z "${VANTIX_STAGES:-}" ] && return 0
  case " $VANTIX_STAGES " in *" $1 "*) return 0 ;; esac
  return 1
}

rm -rf "$logs"
mkdir -p "$logs"
begin=$(date +%s)

echo "=== installing what is missing (scripts/install-deps.sh)"
scripts/install-deps.sh >"$logs/install-deps.log" 2>&1 || {
  tail -n 40 "$logs/install-deps.log"
  echo "test.sh: scripts/install-deps.sh failed; no stage was run"
  exit 1
}

{ run_stage host-build; run_stage host-package; } &
run_stage host-asan &
run_stage host-fuzz &
run_stage lint &
{
  if run_stage i386-root || ! wanted i386-root; then
    { run_stage i386-build; run_stage i386-package; } &
    run_stage i386-asan &
    wait
  fi
} &
wait

# ---- summary
failed=0
printf '\n%-13s %-8s %6s %7s %7s %8s %8s\n' stage result tests passed failed skipped seconds
for name in "${all_stages[@]}"; do
  if [ -s "$logs/$name.result" ]; then
    read -r status secs run passed nfailed skipped <"$logs/$name.result"
  else
    status="not-run" secs=- run=- passed=- nfailed=- skipped=-
  fi
  printf '%-13s %-8s %6s %7s %7s %8s %8s\n' "$name" "$status" "$run" "$passed" "$nfailed" "$skipped" "$secs"
  case "$status" in passed | absent) ;; *) failed=1 ;; esac
done
printf '%-13s %-8s %6s %7s %7s %8s %8s\n' total "" "" "" "" "" "$(($(date +%s) - begin))"
if [ "$failed" = 0 ]; then
  echo "all test stages passed"
  exit 0
fi
echo "test.sh: some stages failed or did not run; logs in $logs"
exit 1
