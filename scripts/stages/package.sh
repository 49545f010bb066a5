#!/usr/bin/env bash
# Test stage: scripts/package-test.sh, the Debian packages built from a clean
# copy of the tree, checked, installed into a throwaway root and run there.
#
#   scripts/stages/package.sh
#
# The stages host-package and, inside the i386 root, i386-package. The two
# run one at a time: each builds the whole tree again with four jobs beside
# the other stages. The lock (build-logs/package.lock, the same file seen
# from inside the root) is held by this script alone, not by the test, whose
# programs count their open descriptors.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build-logs
exec 8>>build-logs/package.lock
flock 8
rc=0
scripts/package-test.sh 8>&- || rc=$?
exit "$rc"
