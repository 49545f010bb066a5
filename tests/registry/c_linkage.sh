#!/bin/sh
# The store's entries as C programs see them: exported from the static
# library under their plain names, and a C caller that links it by those
# names works in the sandbox.
# usage: c_linkage.sh NM LIBRARY SANDBOX C_PROGRAM
set -eu
nm=$1 lib=$2 sandbox=$3 prog=$4
symbols=$("$nm" "$lib")
for name in GetRegData SetRegData OdaAccessSemaphore OdaAcquireSemaphore OdaReleaseSemaphore \
    OdaEndSemaphoreAccess; do
    if ! printf '%s\n' "$symbols" | grep -q " T $name\$"; then
        echo "c_linkage: $lib does not export \"T $name\"" >&2
        exit 1
    fi
done
# What the archive needs from outside must come from the C library alone.
defined=$("$nm" --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u)
needed=$("$nm" -u "$lib" | awk 'NF == 2 { print $2 }' | sort -u)
cxx=$(printf '%s\n' "$needed" | grep -Fvx -e "$defined" | grep -E '^(_Z|__cxa|__gxx)' || true)
if [ -n "$cxx" ]; then
    echo "c_linkage: $lib needs the C++ runtime:" $cxx >&2
    exit 1
fi
exec "$sandbox" -- "$prog"
