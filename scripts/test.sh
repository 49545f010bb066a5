#!/usr/bin/env bash
# The project's test command (as root): installs what is missing, then runs
# the test stages. Each stage is a script of scripts/stages/ whose exit status
# is its result; the stages run in parallel where one does not wait for
# another:
#
#   host-build    build.sh build: the whole suite on the host (amd64),
#                 warnings as errors
#   lint          lint.sh: clang-tidy, cppcheck and clang-format, after
#                 host-build, whose compile database it reads
#   host-package  package.sh: the Debian packages (scripts/package-test.sh),
#                 after host-build
#   host-asan     sanitize.sh build-asan: the whole suite again under
#                 AddressSanitizer + UBSan
#   host-fuzz     fuzz.sh: every libFuzzer target for FUZZ_SECONDS (default
#                 60)
#   i386-root     i386-root.sh: makes or reuses the i386 root
#                 (scripts/i386-root.sh)
#   i386-build    build.sh build-i386, in the root, once i386-root passed
#   i386-asan     sanitize.sh build-i386-asan, in the root, once i386-root
#                 passed
#   i386-package  package.sh, in the root, after i386-build
#
# The i386 stages run the same scripts inside the root. "After" only orders
# two stages (lint reads host-build's tree; a package stage, which builds the
# whole tree again, waits for its build stage); the i386 stages need a root.
#
# Each stage's output goes to build-logs/STAGE.log. A stage ends with a line
# giving its result and time; one that did not pass shows its failed
# assertions and the end of its log. The command ends with a table of all
# stages, their tests and times. A stage that fails, dies, times out or never
# starts (because the one it needs failed) is listed as such and makes the
# command exit 1. The packages stages need scripts/package-test.sh; a tree
# without it lists them as "absent".
#
# Environment: VANTIX_JOBS (default: the number of processors) for each
# build and ctest; FUZZ_SECONDS; VANTIX_STAGE_TIMEOUT, the seconds after which
# a stage is ended with all it started (default 1200); VANTIX_STAGES, a
# space-separated subset of the stages to run (for development; the others
# are listed as "not-run" and the command fails).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
[ $# = 0 ] || { echo "usage: scripts/test.sh" >&2; exit 2; }
logs=$(pwd -P)/build-logs
export VANTIX_JOBS=${VANTIX_JOBS:-$(nproc)}
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
stage_timeout=${VANTIX_STAGE_TIMEOUT:-1200}
all_stages=(host-build host-asan host-fuzz lint host-package i386-root i386-build i386-asan i386-package)

wanted() {
  [ -z "${VANTIX_STAGES:-}" ] && return 0
  case " $VANTIX_STAGES " in *" $1 "*) return 0 ;; esac
  return 1
}

# run NAME COMMAND [ARGS...]: runs one stage's command in the foreground
# (in a background job for stages in parallel), its output in
# build-logs/NAME.log, and leaves build-logs/NAME.result: "STATUS SECONDS RUN
# PASSED FAILED SKIPPED", the counts from the last "counts:" line that the
# stage printed. Returns 0 if the stage passed, is absent or was not asked
# for.
run() {
  local name=$1 log=$logs/$1.log start rc=0 status secs
  shift
  wanted "$name" || return 0
  if [[ $name == *-package ]] && [ ! -x scripts/package-test.sh ]; then
    echo "absent 0 - - - -" >"$logs/$name.result"
    echo "=== $name: absent (no scripts/package-test.sh)"
    return 0
  fi
  echo "=== $name: started"
  start=$(date +%s)
  # timeout puts the stage in a process group of its own and ends the whole
  # group.
  timeout --kill-after=30 "$stage_timeout" "$@" >"$log" 2>&1 </dev/null || rc=$?
  secs=$(($(date +%s) - start))
  case "$rc" in
  0) status=passed ;;
  124 | 137) status=timeout ;;
  *) status=failed ;;
  esac

  local counts run=- passed=- nfailed=- skipped=-
  counts=$(grep '^counts: ' "$log" | tail -n 1)
  if [ -n "$counts" ]; then
    count() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $counts"; }
    run=$(count run) passed=$(count passed) nfailed=$(count failed) skipped=$(count skipped)
  fi
  echo "$status $secs ${run:--} ${passed:--} ${nfailed:--} ${skipped:--}" >"$logs/$name.result"
  echo "=== $name: $status in ${secs}s (tests run ${run:--}, passed ${passed:--}, failed ${nfailed:--}, skipped ${skipped:--})"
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

rm -rf "$logs"
mkdir -p "$logs"
begin=$(date +%s)

echo "=== installing what is missing (scripts/install-deps.sh)"
scripts/install-deps.sh >"$logs/install-deps.log" 2>&1 || {
  tail -n 40 "$logs/install-deps.log"
  echo "test.sh: scripts/install-deps.sh failed; no stage was run"
  exit 1
}

stages=scripts/stages
in_root=scripts/i386-root.sh
{
  run host-build $stages/build.sh build
  run lint $stages/lint.sh &
  run host-package $stages/package.sh &
  wait
} &
run host-asan $stages/sanitize.sh build-asan &
run host-fuzz $stages/fuzz.sh &
{
  if run i386-root $stages/i386-root.sh; then
    {
      run i386-build $in_root $stages/build.sh build-i386
      run i386-package $in_root $stages/package.sh
    } &
    run i386-asan $in_root $stages/sanitize.sh build-i386-asan &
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
