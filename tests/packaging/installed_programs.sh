#!/usr/bin/env bash
# Runs installed programs the way an administrator meets them, each in the
# project's sandbox on a fresh scratch root, bmccache and bmcquery against a
# private ipmi_sim:
#
#   installed_programs.sh SBIN_DIR BIN_DIR PRIVATE_LIB_DIR
#
# SBIN_DIR holds confset, sysprobe and bmccache, BIN_DIR bmcquery;
# PRIVATE_LIB_DIR is where the running bmccache must have loaded the
# management access library from (its RUNPATH, not the build tree). Prints
# one "ok: WHAT" or "FAIL: WHAT" line per check; exit 1 if any failed. A
# program that is not installed is a failure: callers pass what they
# installed. Needs bubblewrap, ipmi_sim and ipmitool.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: installed_programs.sh SBIN_DIR BIN_DIR PRIVATE_LIB_DIR" >&2; exit 2; }
sbin=$1 bin=$2 libdir=$3
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sandbox="$source/tests/support/sandbox"
ipmisim="$source/tests/support/ipmisim/ipmisim"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantix-installed.XXXXXX")
sim="$scratch/sim"
cleanup() {
    [ ! -f "$sim/pid" ] || "$ipmisim" stop "$sim" >/dev/null 2>&1
    rm -rf -- "$scratch"
}
trap cleanup EXIT

failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect WHAT EXPECTED ACTUAL
expect() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected '$2', got '$3'"; fi; }

root="$scratch/root"
mkdir -p "$root/etc"
# Installed trees under /tmp stay visible in the sandbox's own /tmp.
export SANDBOX_KEEP="$sbin:$bin:$libdir${SANDBOX_KEEP:+:$SANDBOX_KEEP}"
run() { "$sandbox" --root "$root" "$@"; }

# 1 MiB of physical memory with a "$DMI" header at 0xF0000 that points at
# an extension with signature NV and model number 75.
image="$scratch/mem.img"
truncate -s 1M "$image"
# shellcheck disable=SC2016 # the anchor's own dollar sign
printf '$DMI\x10\x0c\x00\x01\x00\x00\x00\x00' | dd of="$image" bs=1 seek=$((0xF0000)) conv=notrunc status=none
printf '\x81\x06NV\x4b\x00' | dd of="$image" bs=1 seek=$((0xF0100)) conv=notrunc status=none
printf '75 Vantix test model 75\n' >"$root/etc/sysid.dat"

# confset: a string and an integer, each stored and read back.
run -- "$sbin/confset" -s 'SOFTWARE\Norvane\Quillon=Label' string 'Rack 7' &&
    expect "confset -s and -g of a string" "Rack 7" \
        "$(run -- "$sbin/confset" -g 'SOFTWARE\Norvane\Quillon=Label' string 2>&1)" ||
    fail "confset -s of a string"
run -- "$sbin/confset" -s 'SOFTWARE\Norvane\Quillon=Slot' integer -12 &&
    expect "confset -s and -g of an integer" "-12" \
        "$(run -- "$sbin/confset" -g 'SOFTWARE\Norvane\Quillon=Slot' integer 2>&1)" ||
    fail "confset -s of an integer"

# sysprobe: the model's line, the bare number, and the recorded number.
expect "sysprobe names the model" $'75 Vantix test model 75\nit\'s a vantix...' \
    "$(run --mem "$image" -- "$sbin/sysprobe" 2>&1)"
expect "sysprobe -i" 75 "$(run --mem "$image" -- "$sbin/sysprobe" -i 2>&1)"
if run --mem "$image" -- "$sbin/sysprobe" -w; then
    expect "sysprobe -w records the model number" 75 \
        "$(run -- "$sbin/confset" -g 'SOFTWARE\Norvane\Pathmark=SpuNum' integer 2>&1)"
else
    fail "sysprobe -w"
fi

# ipmi_sim, bmccache and bmcquery, all in one sandbox so that they share
# the request pipe and a loopback that no parallel run's sim can take.
SANDBOX_KEEP="$scratch:$SANDBOX_KEEP" run --private-net -- \
    "$source/tests/packaging/installed_service.sh" "$sbin" "$bin" "$libdir" "$ipmisim" "$sim" ||
    fail "bmccache and bmcquery (above)"

[ "$failures" = 0 ]
