# Sourced by every bench/MODULE/run*.sh, which all take one argument:
#
#   bench/MODULE/run.sh [BUILD_DIR]
#
# BUILD_DIR is the build tree (default: build/ at the top of the source
# tree), where the benchmark's binaries stand under bench/MODULE/. Knobs of
# a benchmark (rounds, scrapes) are environment variables, named in its
# script's header with their defaults. Sets top (the source tree), build
# (BUILD_DIR, absolute) and sandbox (the tests' sandbox), and makes
# scratch, a directory removed when the script ends.
set -euo pipefail
[ $# -le 1 ] || { echo "usage: $0 [BUILD_DIR]" >&2; exit 2; }
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd) || { echo "$0: no build tree at ${1:-$top/build}" >&2; exit 2; }
sandbox=$top/tests/support/sandbox
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantix-bench.XXXXXX")
bench_cleanup() { rm -rf -- "$scratch"; }
trap bench_cleanup EXIT
# A scratch root for the sandbox, with the directories it binds.
bench_root() {
  mkdir -p "$scratch/root/var" "$scratch/root/etc" "$scratch/root/tmp"
  echo "$scratch/root"
}
