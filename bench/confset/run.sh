#!/usr/bin/env bash
# Times confset -g/-s against git config --file and crudini on 10, 1,000 and
# 10,000 sections, once on a tmpfs (fsync costs nothing there, so the work
# itself is compared) and once on the disk (what durability costs: confset
# syncs the new file and its directory, git does not). Prints each median in
# milliseconds, the peers' times as multiples of confset's beside the target
# (confset no slower: at least 1), and for the sets the disk's time as a
# multiple of the tmpfs's (no target: what durability costs). File systems
# are named as findmnt names them.
#
#   bench/confset/run.sh [BUILD_DIR]
#   DISK_DIR: a directory on the disk for the scratch files (default: the
#   benchmark's directory in BUILD_DIR).
source "$(dirname "$0")/../support/common.sh"
bench=$build/bench/confset/confset_bench confset=$build/confset/confset
disk_dir=$(realpath -- "${DISK_DIR:-$(dirname "$bench")}")
command -v git >/dev/null && command -v crudini >/dev/null ||
  { echo "run.sh: needs git and crudini" >&2; exit 1; }
shm=/dev/shm
# The last line is the mount on top, when several are stacked on one point.
fstype() { findmnt -no FSTYPE --target "$1" | tail -n 1; }
[ "$(fstype "$shm")" = tmpfs ] || { echo "run.sh: $shm is no tmpfs" >&2; exit 1; }

work=$(mktemp -d "$disk_dir/confset-bench.XXXXXX")
tmpfs_root=$(mktemp -d "$shm/confset-bench.XXXXXX")
trap 'rm -rf -- "$work" "$tmpfs_root"; bench_cleanup' EXIT
mkdir "$work/root"

disk_fs=$(fstype "$work")
"$sandbox" --root "$tmpfs_root" -- "$bench" "$confset" tmpfs | tee "$work/tmpfs.txt"
echo "# disk: $disk_fs at $disk_dir"
"$sandbox" --root "$work/root" -- "$bench" "$confset" "$disk_fs" | tail -n +2 | tee "$work/disk.txt"

echo
echo "set on $disk_fs / set on tmpfs (what durability costs; no target)"
printf '%8s %9s %9s %9s\n' sections confset git crudini
awk '$3 == "-s" { key = $2; if (FILENAME ~ /tmpfs/) { c[key] = $4; g[key] = $5; r[key] = $6 }
                  else printf "%8s %9.2f %9.2f %9.2f\n", key, $4 / c[key], $5 / g[key], $6 / r[key] }' \
  "$work/tmpfs.txt" "$work/disk.txt"
