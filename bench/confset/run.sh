#!/usr/bin/env bash
# Times confset -g/-s against git config --file and crudini on 10, 1,000 and
# 10,000 sections, once on a tmpfs (fsync costs nothing there, so the work
# itself is compared) and once on the disk (what durability costs: confset
# syncs the new file and its directory, git does not). Prints each median in
# milliseconds and the peers' times as multiples of confset's.
#
# usage: run.sh CONFSET_BENCH CONFSET [DISK_DIR]
#   DISK_DIR: a directory on the disk for the scratch files (default: the
#   directory of CONFSET_BENCH).
set -euo pipefail
bench=$(realpath -- "$1") confset=$(realpath -- "$2")
disk_dir=$(realpath -- "${3:-$(dirname "$bench")}")
sandbox="$(cd "$(dirname "$0")/../../tests/support" && pwd)/sandbox"
command -v git >/dev/null && command -v crudini >/dev/null ||
  { echo "run.sh: needs git and crudini" >&2; exit 1; }

roots=()
trap 'rm -rf -- "${roots[@]}"' EXIT
run_on() {
  local label="$1" base="$2" root
  root=$(mktemp -d "$base/confset-bench.XXXXXX")
  roots+=("$root")
  echo "# $label: $(stat -f -c %T "$root") at $base" >&2
  "$sandbox" --root "$root" -- "$bench" "$confset" "$label"
}

shm=/dev/shm
[ "$(stat -f -c %T "$shm" 2>/dev/null)" = tmpfs ] || { echo "run.sh: $shm is no tmpfs" >&2; exit 1; }
run_on tmpfs "$shm"
run_on disk "$disk_dir" | tail -n +2
