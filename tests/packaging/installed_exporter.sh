#!/usr/bin/env bash
# Runs the installed bmcexporter as its unit would, over TLS with basic
# auth, against the installed bmccache and a private ipmi_sim, in the
# project's sandbox:
#
#   installed_exporter.sh SBIN_DIR UNIT_FILE
#
# Checks that the package made the system user the unit names, starts the
# unit's ExecStart line (its --user included; ARGS, as the unit's
# environment file would give them, names a web configuration with TLS and
# basic auth), scrapes it over HTTPS, and checks that it runs as that user;
# then starts the same command as the socket unit beside it would (the
# port held by a socket activator) and scrapes it again.
# Prints one "ok: WHAT" or "FAIL: WHAT" line per check; exit 1 if any
# failed, in the sandbox as outside it. Needs bubblewrap, ipmi_sim, ipmitool,
# openssl, curl and python3.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: installed_exporter.sh SBIN_DIR UNIT_FILE" >&2; exit 2; }
sbin=$1 unit=$2 bin=$(dirname "$1")/bin
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sandbox="$source/tests/support/sandbox"
ipmisim="$source/tests/support/ipmisim/ipmisim"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantix-exporter.XXXXXX")
chmod 755 "$scratch"
cleanup() {
    [ ! -f "$scratch/sim/pid" ] || "$ipmisim" stop "$scratch/sim" >/dev/null 2>&1
    rm -rf -- "$scratch"
}
trap cleanup EXIT
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

user=$(sed -n 's/^ExecStart=.* --user \([^ ]*\).*/\1/p' "$unit")
[ -n "$user" ] && ok "the unit runs bmcexporter as $user" || fail "the unit passes no --user: $(grep ^ExecStart= "$unit")"
if getent passwd "$user" >/dev/null; then
    ok "the package made the system user $user ($(getent passwd "$user"))"
else
    fail "no user $user after the install"
fi

# A CA, the server's certificate for 127.0.0.1 and its key (root's, 0600),
# a bcrypt hash, and the web configuration.
(
    cd "$scratch" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
        -days 2 -subj /CN=test-ca &&
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
            -subj /CN=127.0.0.1 &&
        printf 'subjectAltName=IP:127.0.0.1\n' >san.ext &&
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
            -out server.crt && chmod 600 server.key
) >"$scratch/openssl.log" 2>&1 || { fail "openssl: $(tail -n 5 "$scratch/openssl.log")"; exit 1; }
hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("s3cret-pass", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))')
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\nbasic_auth_users:\n  prom: %s\n' \
    "$scratch/server.crt" "$scratch/server.key" "$hash" >"$scratch/web.yml"
chmod 600 "$scratch/web.yml"
# The unit's command line as systemd would run it, ARGS from the environment file.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
args="--web.config.file=$scratch/web.yml"
command=${exec_start//\$ARGS/$args}

mkdir -p "$scratch/root/etc"
# Where the sandbox sees it.
cp -- "${unit%.service}.socket" "$scratch/bmcexporter.socket" || fail "no bmcexporter.socket beside $unit"
export SANDBOX_KEEP="$sbin:$bin:$scratch${SANDBOX_KEEP:+:$SANDBOX_KEEP}"
# shellcheck disable=SC2016 # expanded by the inner shell
"$sandbox" --root "$scratch/root" --private-net -- bash -c '
    sbin=$1 bin=$2 ipmisim=$3 scratch=$4 user=$5 command=$6 socket_unit=$7
    failures=0
    ok() { echo "ok: $*"; }
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    sim=$scratch/sim
    "$ipmisim" start "$sim" >/dev/null 2>"$sim.err" || { fail "ipmi_sim did not start: $(cat "$sim.err")"; exit 1; }
    cp -- "$sim/sysmgmt.conf" /usr/dozadive/etc/sysmgmt.conf
    # Both in the foreground, children of this shell, stopped by the PIDs held.
    "$sbin/bmccache" -f &
    service=$!
    trap '\''kill "$service" ${exporter:+"$exporter"} 2>/dev/null'\'' EXIT
    until "$bin/bmcquery" --timeout 500 info >/dev/null 2>&1; do
        kill -0 "$service" 2>/dev/null || { wait "$service"; fail "bmccache -f ended before it served (status $?)"; exit 1; }
        sleep 0.2
    done
    # shellcheck disable=SC2086 # the unit'\''s words
    $command >"$scratch/exporter.log" 2>&1 &
    exporter=$!
    url=https://127.0.0.1:9291/metrics
    for _ in $(seq 1 100); do
        curl -s -o /dev/null --cacert "$scratch/ca.crt" "$url" && break
        kill -0 "$exporter" 2>/dev/null || { fail "bmcexporter ended: $(cat "$scratch/exporter.log")"; exit 1; }
        sleep 0.2
    done
    code=$(curl -s -o /dev/null -w "%{http_code}" --cacert "$scratch/ca.crt" "$url")
    [ "$code" = 401 ] && ok "the unit'\''s exporter refuses a scrape without credentials over TLS" ||
        fail "a scrape without credentials gave $code: $(cat "$scratch/exporter.log")"
    body=$(curl -s --cacert "$scratch/ca.crt" -u prom:s3cret-pass "$url")
    grep -q "^ipmi_up{collector=\"ipmi\"} 1$" <<<"$body" &&
        grep -q "^ipmi_temperature_celsius{.*name=\"CPU Temp\"} 45$" <<<"$body" &&
        ok "scraped over TLS with basic auth: ipmi_up 1, CPU Temp 45" ||
        fail "scrape over TLS with basic auth: $body $(cat "$scratch/exporter.log")"
    uid=$(awk "/^Uid:/ {print \$2 \$3 \$4 \$5}" "/proc/$exporter/status")
    want=$(id -u "$user")
    [ -n "$want" ] && [ "$uid" = "$want$want$want$want" ] && ok "the exporter runs as $user" ||
        fail "the exporter runs as uid $uid, not $user"
    kill "$exporter"
    wait "$exporter"
    exporter=

    # Started as its socket unit would: systemd holds the port, and on the
    # first connection starts the same command line with it.
    listen=$(sed -n "s/^ListenStream=//p" "$socket_unit" | tail -n 1)
    [ -n "$listen" ] && ok "bmcexporter.socket listens on $listen" || fail "no ListenStream in $socket_unit"
    # shellcheck disable=SC2086 # the unit'\''s words, split
    systemd-socket-activate -l "$listen" $command >"$scratch/socket.log" 2>&1 &
    exporter=$!
    for _ in $(seq 1 100); do
        ss -Hltn "sport = :${listen##*:}" | grep -q LISTEN && break
        sleep 0.1
    done
    body=$(curl -s --max-time 20 --cacert "$scratch/ca.crt" -u prom:s3cret-pass "$url")
    grep -q "^ipmi_up{collector=\"ipmi\"} 1$" <<<"$body" &&
        grep -q "serving /metrics on https://" "$scratch/socket.log" &&
        ok "started from bmcexporter.socket: scraped over the socket systemd passed" ||
        fail "from the socket unit: $body $(cat "$scratch/socket.log")"
    [ "$failures" = 0 ]
' installed "$sbin" "$bin" "$ipmisim" "$scratch" "$user" "$command" "$scratch/bmcexporter.socket" ||
    failures=$((failures + 1))
[ "$failures" = 0 ]
