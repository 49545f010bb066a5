#!/usr/bin/env bash
# Static analysis of the project's own sources:
#
#   scripts/lint.sh [BUILD_DIR]      (default: build)
#
# runs clang-tidy (checks in .clang-tidy) and cppcheck on every source file
# that BUILD_DIR's compile_commands.json compiles, leaving out the test
# sandbox's support code, third-party sources and generated files, and checks
# the layout of the tracked sources against .clang-format. Prints the
# findings grouped by file and exits 1 if there are any, 2 on a usage error.
# The build directory must have been configured (and should have been built,
# so that generated headers exist).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd -P)
build=${1:-build}
[ $# -le 1 ] || { echo "usage: scripts/lint.sh [BUILD_DIR]" >&2; exit 2; }
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "lint: no $db; configure the build first (cmake -S . -B $build)" >&2; exit 2; }
build=$(cd "$build" && pwd -P)
jobs=${VANTIX_JOBS:-$(nproc)}

for tool in clang-tidy cppcheck clang-format; do
    command -v "$tool" >/dev/null || { echo "lint: $tool is not installed (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantix-lint.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# The project's own translation units: inside the tree, outside every build
# directory, not the sandbox support code.
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sort -u | while IFS= read -r f; do
    case "$f" in
    "$top"/build*/* | "$top"/tests/support/*) ;;
    "$top"/*) [ -f "$f" ] && echo "$f" ;;
    esac
done >"$work/files"
[ -s "$work/files" ] || { echo "lint: no project sources in $db" >&2; exit 2; }
echo "lint: $(wc -l <"$work/files") files from $db"

# clang-tidy: one process per file, in parallel; the compiler's own warnings
# are the build's business, so only the checks report. Test, benchmark and
# fuzz code runs tools through the shell and seeds its generators with fixed
# values on purpose, for reproducible runs; benchmarks' loop variable
# (for (auto _ : state)) is never read by design.
cat >"$work/tidy-one" <<'SCRIPT'
#!/bin/sh
build=$1 top=$2 work=$3 file=$4
extra=
case "$file" in
"$top"/tests/* | "$top"/fuzz/*) extra=--checks=-cert-env33-c,-cert-msc32-c,-cert-msc51-cpp ;;
"$top"/bench/*) extra=--checks=-cert-env33-c,-cert-msc32-c,-cert-msc51-cpp,-clang-analyzer-deadcode.DeadStores ;;
esac
out="$work/tidy.$(printf '%s' "$file" | md5sum | cut -c1-16)"
clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option $extra "$file" >"$out" 2>/dev/null || true
SCRIPT
chmod +x "$work/tidy-one"
xargs -a "$work/files" -P "$jobs" -I{} "$work/tidy-one" "$build" "$top" "$work" {}
cat "$work"/tidy.* 2>/dev/null | grep -E '^/.*: (warning|error): ' | sed "s|^$top/||" | sort -u >"$work/tidy" || true

# cppcheck on the same sources, with the build's defines and include paths.
# The servers are 32-bit: sizes are checked for that platform. Left out:
# the advice to use readdir_r (deprecated by the C library itself) and
# memset on records with a double (all targets are IEEE 754, where zero
# bytes are 0.0).
cppcheck --project="$db" --platform=unix32 --std=c++17 -j "$jobs" --quiet \
    --library=googletest --library=posix \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
    --suppress=readdirCalled --suppress=memsetClassFloat \
    --suppress='*:/usr/*' -i"$top/tests/support" -i"$build" \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
    2>"$work/cppcheck.raw" >/dev/null || { cat "$work/cppcheck.raw" >&2; echo "lint: cppcheck failed" >&2; exit 2; }
sed "s|^$top/||" "$work/cppcheck.raw" | grep -E '^[^ /][^ ]*:[0-9]+:[0-9]+: ' |
    grep -v -e '^tests/support/' -e '^build' | sort -u >"$work/cppcheck" || true

# Layout: every tracked C++ file of ours that clang-format would change.
{ git ls-files -- '*.cpp' '*.h' 2>/dev/null || true; } | grep -v '^tests/support/' | while IFS= read -r f; do
    [ -f "$f" ] || continue
    n=$(clang-format --style=file --dry-run "$f" 2>&1 | grep -c ': warning: ' || true)
    [ "$n" = 0 ] || echo "$f:1:1: $n place(s) differ from .clang-format (clang-format -i $f) [clang-format]"
done >"$work/format"

# Grouped by file, relative to the tree.
findings=0
for tool in tidy cppcheck format; do
    [ -s "$work/$tool" ] || continue
    n=$(wc -l <"$work/$tool")
    findings=$((findings + n))
    case "$tool" in tidy) name=clang-tidy ;; cppcheck) name=cppcheck ;; *) name=clang-format ;; esac
    echo
    echo "== $name: $n finding(s)"
    <"$work/$tool" awk -F: '{ if ($1 != last) { print "-- " $1; last = $1 } print "   " $0 }'
done
if [ "$findings" -gt 0 ]; then
    echo
    echo "lint: $findings finding(s)"
    exit 1
fi
echo "lint: clean"
