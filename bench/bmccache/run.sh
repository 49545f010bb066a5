#!/usr/bin/env bash
# Runs the bmccache benchmark in a private sandbox, with its own ipmi_sim
# and daemon, and stops the daemon afterwards.
#   bench/bmccache/run.sh [BENCH_BINARY] [SECONDS_PER_ROUND]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/bench/bmccache/bmccache_bench}
root=$(mktemp -d "${TMPDIR:-/tmp}/bmccache-bench.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root/var" "$root/etc" "$root/tmp"
# The daemon stays in the namespace after the benchmark returns: end it by
# the PID of the process holding this run's request pipe.
"$top/tests/support/sandbox" --root "$root" -- bash -c '
  "$1" "${2:-4}"; rc=$?
  ino=$(stat -c %i /var/dozadive/pipe.in 2>/dev/null || true)
  for fd in /proc/[0-9]*/fd/*; do
    [ -n "$ino" ] && [ "$(stat -L -c %i "$fd" 2>/dev/null)" = "$ino" ] || continue
    pid=${fd#/proc/}; pid=${pid%%/*}
    [ "$(readlink /proc/$pid/exe)" = "$(readlink -f "$3")" ] && kill -9 "$pid" 2>/dev/null
  done
  exit $rc' bench "$bin" "${2:-4}" "$(dirname "$bin")/../../apis/bmccache/bmccache"
