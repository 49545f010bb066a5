#!/usr/bin/env bash
# What the sandbox shows of the host's /tmp: a build tree that a path on the
# command line lies in (the tree itself or a program in it), and nothing else.
#   sandbox_test.sh SANDBOX
set -euo pipefail
sandbox=$(realpath -- "$1")
host=$(mktemp -d /tmp/sandbox-test.XXXXXX)
trap 'rm -rf -- "$host"' EXIT
mkdir -p "$host/build/bin" "$host/other"
touch "$host/build/CMakeCache.txt" "$host/other/note"
printf '#!/bin/sh\nexit 0\n' >"$host/build/bin/prog"
chmod +x "$host/build/bin/prog"
cd /

failed=0
check() {  # WANT (seen|hidden) PATH -- CMD...
    local want=$1 path=$2 got=hidden
    shift 3
    # The path goes in by the environment: as an argument it would be kept.
    WANTED=$path "$sandbox" -- sh -c '[ -e "$WANTED" ]' "$@" && got=seen
    if [ "$got" != "$want" ]; then
        echo "FAIL: $path $got, wanted $want, with: $*"
        failed=1
    fi
}
# sh -c's script ignores the trailing words: they are only there to be seen.
check seen "$host/build/CMakeCache.txt" -- "$host/build"
check seen "$host/build/CMakeCache.txt" -- "$host/build/bin/prog"
check seen "$host/build/CMakeCache.txt" -- "$host/build/bin"
check hidden "$host/other/note" -- "$host/other"
check hidden "$host/other/note" -- "$host/other/note"
check hidden "$host/build/CMakeCache.txt" -- "$host/other"
exit $failed
