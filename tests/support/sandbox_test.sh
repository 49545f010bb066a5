#!/usr/bin/env bash
# What the sandbox shows of the host: of its /tmp, a build tree that a path
# on the command line lies in (the tree itself or a program in it), and
# nothing else; of its ports, none with --private-net; of its firmware
# tables in /sys/firmware/dmi, nothing, only the files given for them.
#   sandbox_test.sh SANDBOX
set -euo pipefail
sandbox=$(realpath -- "$1")
host=$(mktemp -d /tmp/sandbox-test.XXXXXX)
holder=""
trap '[ -z "$holder" ] || kill "$holder"; rm -rf -- "$host"' EXIT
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

# The kernel's copy of the firmware tables is what the options name, and
# the rest of /sys/firmware stays.
printf 'entry' >"$host/entry"
printf 'table' >"$host/table"
tables=$("$sandbox" --smbios-entry "$host/entry" --smbios-table "$host/table" -- \
    cat /sys/firmware/dmi/tables/smbios_entry_point /sys/firmware/dmi/tables/DMI) || true
[ "$tables" = entrytable ] || { echo "FAIL: the given tables read back as '$tables'"; failed=1; }
if "$sandbox" -- sh -c '[ -e /sys/firmware/dmi ]'; then echo "FAIL: the host's /sys/firmware/dmi is seen"; failed=1; fi
for e in /sys/firmware/*; do
    [ -e "$e" ] && [ "$e" != /sys/firmware/dmi ] || continue
    WANTED=$e "$sandbox" -- sh -c '[ -e "$WANTED" ]' || { echo "FAIL: $e is hidden"; failed=1; }
done

# A UDP port the host holds is in use in the plain sandbox and free in a
# private network.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(300)' >"$host/port" &
holder=$!
for _ in $(seq 1 50); do [ -s "$host/port" ] && break; sleep 0.1; done
port=$(cat "$host/port")
sockets() { "$sandbox" "$@" -- ss -Hlun "sport = :$port"; }
if ! seen=$(sockets) || [ -z "$seen" ]; then echo "FAIL: the host's port $port is not seen in the sandbox"; failed=1; fi
if ! seen=$(sockets --private-net) || [ -n "$seen" ]; then
    echo "FAIL: the host's port $port is seen with --private-net, or that sandbox failed: $seen"
    failed=1
fi
exit $failed
