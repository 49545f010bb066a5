#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system's main job on its
# embedded defaults in the test sandbox: each step of scripts/demo.d runs in
# turn on one shared scratch root, so a later step sees what an earlier one
# recorded. Nothing is read or written at the host's real paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

export BUILD="$PWD/build" SANDBOX="$PWD/tests/support/sandbox"
DEMO_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vantix-demo.XXXXXX")
export DEMO_ROOT
trap 'rm -rf -- "$DEMO_ROOT"' EXIT
mkdir -p "$DEMO_ROOT/var" "$DEMO_ROOT/etc" "$DEMO_ROOT/tmp"

# Runs a command in the demo's sandbox, echoing it first.
demo() { printf '\n$ %s\n' "$*"; "$SANDBOX" --root "$DEMO_ROOT" ${DEMO_MEM:+--mem "$DEMO_MEM"} -- "$@"; }
export -f demo

for step in scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  # shellcheck source=/dev/null
  source "$step"
done
