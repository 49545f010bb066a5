#!/usr/bin/env bash
# Configures BUILD_DIR as every test stage builds the tree (warnings as
# errors, RelWithDebInfo unless CMAKE_ARGS say otherwise) and builds it.
#
#   scripts/stages/configure-build.sh BUILD_DIR [CMAKE_ARGS...]
#
# Used by build.sh, lint.sh and fuzz.sh; CMAKE_ARGS come after the defaults
# and override them. VANTIX_JOBS (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: scripts/stages/configure-build.sh BUILD_DIR [CMAKE_ARGS...]" >&2; exit 2; }
dir=$1
shift
cmake -S . -B "$dir" -DVANTIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$dir" -j"${VANTIX_JOBS:-$(nproc)}"
