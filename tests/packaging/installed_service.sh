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

# The daemon detaches and writes no PID file: it is the process of this
# program that holds the request pipe open.
daemon_pid() {
    local ino fd pid
    ino=$(stat -c %i /var/dozadive/pipe.in 2>/dev/null) || return 1
    for fd in /proc/[0-9]*/fd/*; do
        [ "$(stat -L -c %i "$fd" 2>/dev/null)" = "$ino" ] || continue
        pid=${fd#/proc/}
        pid=${pid%%/*}
        [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$sbin/bmccache")" ] || continue
        echo "$pid"
        return 0
    done
    return 1
}
trap 'pid=$(daemon_pid) && kill -9 "$pid"' EXIT

"$sbin/bmccache" || { fail "bmccache did not start (status $?)"; exit 1; }
for _ in $(seq 1 100); do
    "$bin/bmcquery" --timeout 500 info >/dev/null 2>&1 && break
    sleep 0.2
done
if out=$("$bin/bmcquery" info 2>&1); then ok "bmcquery info"; else fail "bmcquery info: $out"; fi

if pid=$(daemon_pid); then
    for lib in libsysmgmt.so.1 libctlbus.so.1; do
        loaded=$(grep -o "/[^ ]*/$lib\$" "/proc/$pid/maps" | head -n 1)
        if [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/$lib")" ]; then
            ok "bmccache loaded $lib from $libdir"
        else
            fail "bmccache loaded $lib from \"${loaded:-nowhere}\", not $libdir"
        fi
    done
else
    fail "no running bmccache holds the request pipe"
fi

out=$("$bin/bmcquery" reading 0 0 2>&1)
if grep -Eq "^reading: +45\.000$" <<<"$out"; then ok "bmcquery reading 0 0 gives 45"; else fail "bmcquery reading 0 0: $out"; fi
out=$("$bin/bmcquery" sensors 2>&1)
rows=$(grep -Ec "^[01] +[0-9]+ " <<<"$out")
if [ "$rows" = 6 ]; then ok "bmcquery sensors lists the six sensors"; else fail "bmcquery sensors listed $rows sensors: $out"; fi

[ "$failures" = 0 ]
