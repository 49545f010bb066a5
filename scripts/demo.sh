#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system's main job on its
# embedded defaults in the test sandbox: each step of scripts/demo.d runs in
# turn on one shared scratch root, so a later step sees what an earlier one
# recorded. Nothing is read or written at the host's real paths.
#
# A step begins with `heading "what it shows"` and shows each command with
# `demo PROGRAM ARGS...`: the command is printed as it can be pasted into a
# shell (program name, arguments quoted where they need it) and then run in
# the sandbox with the build's programs first on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '%s\n' "$*"; }

# Shows that a long job is alive: its elapsed seconds on one line that is
# rewritten on a terminal, and a line every ten seconds otherwise.
ticker() {
    local what=$1 start=$SECONDS
    while sleep 1; do
        if [ -t 1 ]; then printf '\r%s %ds' "$what" $((SECONDS - start))
        elif [ $(((SECONDS - start) % 10)) = 0 ]; then say "$what $((SECONDS - start))s"; fi
    done
}

say "Vantix demo: confset, sysprobe and bmccache run in a private sandbox in which"
say "/var/dozadive, /usr/dozadive/etc, /tmp and /dev/mem are scratch files."
say ""
say "Checking for missing Debian packages (scripts/install-deps.sh); installing"
say "any that are missing can take a few minutes..."
ticker "  installing what is missing..." &
tick=$!
scripts/install-deps.sh || { kill "$tick"; wait "$tick" 2>/dev/null; say ""; say "scripts/install-deps.sh failed"; exit 1; }
kill "$tick"; wait "$tick" 2>/dev/null || true
[ ! -t 1 ] || printf '\r\033[K'
say "  packages: all there."

say "Building into build/ (cmake, $(nproc) jobs)..."
log=$(mktemp "${TMPDIR:-/tmp}/vantix-demo-build.XXXXXX")
trap 'rm -f -- "$log"' EXIT
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
    cat "$log"; say "cmake failed to configure the build"; exit 1
fi
# make's own progress, "[ 42%] Building ...", on one line or one per 10 %.
last=-10
if ! cmake --build build -j"$(nproc)" 2>&1 | tee -a "$log" | while IFS= read -r line; do
    [[ "$line" =~ ^\[\ *([0-9]+)%\] ]] || continue
    pct=${BASH_REMATCH[1]}
    if [ -t 1 ]; then printf '\r  building... %3d%%' "$pct"
    elif [ "$pct" -ge $((last + 10)) ]; then say "  building... $pct%"; last=$pct; fi
done; then
    [ ! -t 1 ] || printf '\n'
    tail -n 40 "$log"; say "the build failed (above)"; exit 1
fi
[ ! -t 1 ] || printf '\r\033[K'
say "  build: done."

export BUILD="$PWD/build" SANDBOX="$PWD/tests/support/sandbox"
DEMO_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vantix-demo.XXXXXX")
export DEMO_ROOT
trap 'rm -f -- "$log"; rm -rf -- "$DEMO_ROOT"' EXIT
mkdir -p "$DEMO_ROOT/var" "$DEMO_ROOT/etc" "$DEMO_ROOT/tmp"
# Where the demo's commands find the programs: the build tree, by name.
DEMO_PATH="$BUILD/confset:$BUILD/sysprobe:$BUILD/apis/bmccache:$BUILD/bmcquery:$PATH"
export DEMO_PATH

# One step's heading: a line that says what it shows.
heading() { printf '\n== %s\n' "$*"; }
# An argument as a shell reads it back: bare when it is plain, else in
# single quotes.
shell_quote() {
    if [[ "$1" =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then printf '%s' "$1"
    else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}
# Prints a command as it can be pasted, then runs it in the demo's sandbox.
show() {
    local out="\$" arg
    for arg in "$@"; do out+=" $(shell_quote "$arg")"; done
    printf '\n%s\n' "$out"
}
demo() {
    show "$@"
    "$SANDBOX" --root "$DEMO_ROOT" ${DEMO_MEM:+--mem "$DEMO_MEM"} -- env PATH="$DEMO_PATH" "$@"
}
export -f heading shell_quote show demo

for step in scripts/demo.d/*.sh; do
    [ -e "$step" ] || continue
    # shellcheck source=/dev/null
    source "$step"
done

printf '\n'
say "Shown: registry values set and read by confset, the model identified and recorded by sysprobe, bmccache serving a simulated controller to bmcquery, and to bmcexporter with its chassis and event log. Every test: scripts/test.sh"
