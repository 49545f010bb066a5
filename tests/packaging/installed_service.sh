#!/usr/bin/env bash
# The service part of installed_programs.sh, run by it inside the sandbox (a
# network of its own; the fixed paths on scratch files): starts a private
# ipmi_sim, the installed bmccache against it, and asks it with the
# installed bmcquery.
#
#   installed_service.sh SBIN_DIR BIN_DIR PRIVATE_LIB_DIR IPMISIM SIM_DIR
#
# Prints one "ok: WHAT" or "FAIL: WHAT" line per check; exit status 1 if any
# failed.
set -uo pipefail
[ $# -eq 5 ] || { echo "usage: installed_service.sh SBIN_DIR BIN_DIR PRIVATE_LIB_DIR IPMISIM SIM_DIR" >&2; exit 2; }
sbin=$1 bin=$2 libdir=$3 ipmisim=$4 sim=$5

failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$ipmisim" start "$sim" >/dev/null 2>"$sim.err"; then
    fail "ipmi_sim did not start: $(cat "$sim.err")"
    exit 1
fi
cp -- "$sim/sysmgmt.conf" /usr/dozadive/etc/sysmgmt.conf

# In the foreground, a child of this script: it is stopped by the PID held.
"$sbin/bmccache" -f &
pid=$!
trap 'kill -9 "$pid" 2>/dev/null' EXIT
for _ in $(seq 1 100); do
    "$bin/bmcquery" --timeout 500 info >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "bmccache -f ended before it served (status $?)"; exit 1; }
    sleep 0.2
done
if out=$("$bin/bmcquery" info 2>&1); then ok "bmcquery info"; else fail "bmcquery info: $out"; fi

for lib in libsysmgmt.so.1 libctlbus.so.1; do
    loaded=$(grep -o "/[^ ]*/$lib\$" "/proc/$pid/maps" | head -n 1)
    if [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/$lib")" ]; then
        ok "bmccache loaded $lib from $libdir"
    else
        fail "bmccache loaded $lib from \"${loaded:-nowhere}\", not $libdir"
    fi
done

out=$("$bin/bmcquery" reading 0 0 2>&1)
if grep -Eq "^reading: +45\.000$" <<<"$out"; then ok "bmcquery reading 0 0 gives 45"; else fail "bmcquery reading 0 0: $out"; fi
out=$("$bin/bmcquery" sensors 2>&1)
rows=$(grep -Ec "^[01] +[0-9]+ " <<<"$out")
if [ "$rows" = 6 ]; then ok "bmcquery sensors lists the six sensors"; else fail "bmcquery sensors listed $rows sensors: $out"; fi

[ "$failures" = 0 ]
