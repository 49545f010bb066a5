#!/usr/bin/env bash
# Prints the Debian packages that scripts/packages.txt marks for WHERE, one a
# line, in the list's order:
#
#   scripts/packages.sh host|i386|package
#
# Exit status 2, printing nothing on standard output, on a usage error or a
# line of the list that has no marker or one it does not know (named on
# standard error with its line number).
set -euo pipefail
list="$(cd "$(dirname "$0")" && pwd)/packages.txt"
case "${1:-}" in
host | i386 | package) ;;
*) echo "usage: scripts/packages.sh host|i386|package" >&2; exit 2 ;;
esac
[ $# = 1 ] || { echo "usage: scripts/packages.sh host|i386|package" >&2; exit 2; }

awk -v where="$1" -v list="$list" '
    { sub(/#.*/, "") }
    NF == 0 { next }
    NF == 1 {
        printf "%s:%d: %s: no marker (host, i386, package)\n", list, NR, $1 >"/dev/stderr"
        bad = 1
        next
    }
    {
        for (i = 2; i <= NF; i++) {
            if ($i !~ /^(host|i386|package)$/) {
                printf "%s:%d: %s: unknown marker %s\n", list, NR, $1, $i >"/dev/stderr"
                bad = 1
            } else if ($i == where) {
                names[n++] = $1
            }
        }
    }
    END {
        if (bad) exit 2
        for (i = 0; i < n; i++) print names[i]
    }' "$list"
