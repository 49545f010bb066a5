#!/usr/bin/env bash
# Test stage i386-root: makes the i386 root if it is missing or its packages
# changed, and enters it once (scripts/i386-root.sh), so that the stages that
# run inside it (i386-build, i386-asan, i386-package) find it ready.
#
#   scripts/stages/i386-root.sh
set -euo pipefail
exec "$(dirname "$0")/../i386-root.sh" true
