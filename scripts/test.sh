#!/usr/bin/env bash
# The project's test command (as root): installs what is missing, then runs
# the test stages of the table below, each as soon as the stage it waits for
# has passed, the others in parallel. Each stage is a script of
# scripts/stages/ whose exit status is its result; the table is the one list
# of them, from which the order, the summary and the command's status all
# come.
#
# Each stage's output goes to build-logs/STAGE.log. A stage ends with a line
# giving its result and time; one that did not pass shows its failed
# assertions and the end of its log. The command ends with a table of all
# stages, their tests and times. A stage that fails, dies, times out or never
# starts (because the one it waits for failed) is listed as such and makes
# the command exit 1. The packages stages need scripts/package-test.sh; a
# tree without it lists them as "absent".
#
# Environment: VANTIX_JOBS (default: the number of processors) for each
# build and ctest; FUZZ_SECONDS; VANTIX_STAGE_TIMEOUT, the seconds after which
# a stage is ended with all it started (default 1200); VANTIX_STAGES, a
# space-separated subset of the stages to run (for development; the others
# are listed as "not-run", count as done for the stages that wait for them,
# and the command fails).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
[ $# = 0 ] || { echo "usage: scripts/test.sh" >&2; exit 2; }
logs=$(pwd -P)/build-logs
export VANTIX_JOBS=${VANTIX_JOBS:-$(nproc)}
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
stage_timeout=${VANTIX_STAGE_TIMEOUT:-1200}

# The stages: NAME, the stage it waits for (- for none), its command. "Waits
# for" only orders two stages: lint reads host-build's tree; a package stage,
# which builds the whole tree again, waits for its build stage; the i386
# stages need the root, and run their scripts inside it
# (scripts/i386-root.sh).
stages=scripts/stages
in_root=scripts/i386-root.sh
stage_table=(
  "host-build   -          $stages/build.sh build"                          # the whole suite, warnings as errors
  "lint         host-build $stages/lint.sh"                                 # clang-tidy, cppcheck, clang-format
  "host-package host-build $stages/package.sh"                              # the Debian packages (package-test.sh)
  "host-asan    -          $stages/sanitize.sh build-asan"                  # the suite under ASan + UBSan
  "host-tsan    -          $stages/threads.sh build-tsan"                   # the threaded tests under TSan
  "host-fuzz    -          $stages/fuzz.sh"                                 # every libFuzzer target
  "i386-root    -          $stages/i386-root.sh"                            # makes or reuses the i386 root
  "i386-build   i386-root  $in_root $stages/build.sh build-i386"            # the suite on i386
  "i386-asan    i386-root  $in_root $stages/sanitize.sh build-i386-asan"    # and under the sanitizers
  "i386-package i386-build $in_root $stages/package.sh"                     # the packages on i386
)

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

# ---- the stages, each started once the one it waits for has passed
declare -A state=() after=() command=() job=()
order=()
for row in "${stage_table[@]}"; do
  read -r name dep cmd <<<"$row"
  order+=("$name") after[$name]=$dep command[$name]=$cmd state[$name]=waiting
done
running=0
while :; do
  for name in "${order[@]}"; do
    [ "${state[$name]}" = waiting ] || continue
    dep=${after[$name]}
    if [ "$dep" = - ] || [ "${state[$dep]}" = passed ]; then
      # shellcheck disable=SC2086 # a stage's command is words
      run "$name" ${command[$name]} &
      job[$!]=$name state[$name]=running running=$((running + 1))
    elif [ "${state[$dep]}" = failed ]; then
      state[$name]=failed
    fi
  done
  [ "$running" -gt 0 ] || break
  wait -n -p pid
  rc=$?
  name=${job[$pid]}
  running=$((running - 1))
  if [ "$rc" = 0 ]; then state[$name]=passed; else state[$name]=failed; fi
done

# ---- summary
failed=0
printf '\n%-13s %-8s %6s %7s %7s %8s %8s\n' stage result tests passed failed skipped seconds
for name in "${order[@]}"; do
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
