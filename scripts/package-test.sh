#!/usr/bin/env bash
# Tests the Debian packages as their users meet them:
#
#   1. builds them from a clean copy of this tree (the tracked files and new
#      ones not ignored; no build directory): the source package with
#      dpkg-source, the binary packages with dpkg-buildpackage -us -uc -b;
#   2. lintian --pedantic on the source and the binary packages: any error
#      or warning fails;
#   3. blhc on the build log (every compiler and linker call got the
#      hardening flags), hardening-check on every program and shared
#      library, and every one of them stripped with its debug symbols in
#      vantix-dbgsym;
#   4. installs the packages with dpkg into a throwaway root, checks that
#      the units are not enabled, runs the installed confset, sysprobe,
#      bmccache and bmcquery there in the project's sandbox against
#      ipmi_sim, and purges the packages again.
#
#   scripts/package-test.sh        (no arguments; as root)
#
# The throwaway root is this system seen through overlays in a private
# mount namespace: /usr, /etc and /var (and /bin, /sbin, /lib where they are
# not links into /usr) get a scratch upper layer, and /run a scratch tmpfs.
# So dpkg installs for real, with the maintainer scripts and against the
# packages this system has, and whatever it writes is gone with the
# namespace. It works alike on the host and inside the i386 root
# (scripts/i386-root.sh), needs no network and no second root.
#
# Ends with "package: N passed, M failed"; exit status 0 only if none failed.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0
work=""
cleanup() { [ -z "$work" ] || rm -rf -- "$work"; }
trap cleanup EXIT

pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
finish() {
    echo "package: $passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
}
# check WHAT LOG CMD...: runs CMD with its output in LOG; on failure shows
# the end of LOG.
check() {
    local what=$1 log=$2
    shift 2
    if "$@" >"$log" 2>&1; then
        pass "$what"
    else
        fail "$what (log: last lines below)"
        tail -n 40 -- "$log" | sed 's/^/    /'
        return 1
    fi
}

# Each tool and the Debian package it comes from.
missing=()
while read -r tool package; do
    command -v "$tool" >/dev/null || missing+=("$tool ($package)")
done <<'TOOLS'
dpkg-buildpackage dpkg-dev
dh debhelper
lintian lintian
blhc blhc
hardening-check devscripts
readelf binutils
c++ g++
unshare util-linux
bwrap bubblewrap
ipmi_sim openipmi
ipmitool ipmitool
TOOLS
if [ ${#missing[@]} -gt 0 ]; then
    fail "missing tools: ${missing[*]}"
    finish
fi
if [ "$(id -u)" != 0 ]; then
    fail "needs root: dpkg installs into a throwaway root through overlay mounts"
    finish
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantix-package.XXXXXX")
case "$(realpath -- "$work")/" in
/usr/* | /etc/* | /var/* | /run/*)
    fail "scratch directory $work lies under a directory that the throwaway root covers; set TMPDIR"
    finish
    ;;
esac
logs="$work/logs"
mkdir -p "$logs"

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
src="$work/src/vantix-$version"

# --- 1. build -----------------------------------------------------------

# The files of the tree that git knows or would add; outside a git checkout
# (or where git cannot read it) everything but VCS data and build trees.
copy_tree() {
    mkdir -p "$src"
    if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$top" && git ls-files -z -co --exclude-standard |
            while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
            tar -cf - --null -T -) | tar -xf - -C "$src"
    else
        local excludes=(--exclude-vcs --exclude='./build*' --exclude='./obj-*')
        local d
        while IFS= read -r d; do excludes+=(--exclude="./${d#"$top"/}"); done \
            < <(find "$top" -name CMakeCache.txt -printf '%h\n')
        (cd "$top" && tar -cf - "${excludes[@]}" .) | tar -xf - -C "$src"
    fi
}
check "clean copy of the tree" "$logs/copy.log" copy_tree || finish
check "source package (dpkg-source --build)" "$logs/source.log" \
    bash -c 'cd "$1" && dpkg-source --build "$2"' source "$work/src" "vantix-$version"
# Four jobs: the machine is shared with other builds and tests.
check "binary packages (dpkg-buildpackage -us -uc -b)" "$logs/build.log" \
    env DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" \
    bash -c 'cd "$1" && dpkg-buildpackage -us -uc -b' build "$src" || finish

changes="$work/src/vantix_${version}_${arch}.changes"
dsc="$work/src/vantix_${version}.dsc"
declare -A deb
for p in vantix vantix-dev vantix-dbgsym; do
    deb[$p]="$work/src/${p}_${version}_${arch}.deb"
    [ -f "${deb[$p]}" ] || fail "no package ${p}_${version}_${arch}.deb was built"
done
[ "$failed" = 0 ] || finish

# --- 2. lintian ---------------------------------------------------------

# Every hint is shown; errors and warnings fail.
run_lintian() {
    local what=$1 file=$2 log="$logs/lintian-${2##*.}.log"
    lintian --pedantic --display-info --fail-on error,warning -- "$file" >"$log" 2>&1
    local rc=$?
    grep -v '^running with root privileges is not recommended!$' "$log" | sed 's/^/    /'
    if [ "$rc" = 0 ] && ! grep -q '^[EW]: ' "$log"; then
        pass "lintian --pedantic on the $what: no error, no warning"
    else
        fail "lintian --pedantic on the $what"
    fi
}
if [ -f "$dsc" ]; then run_lintian "source package" "$dsc"; fi
run_lintian "binary packages" "$changes"

# --- 3. hardening, stripping, debug symbols -------------------------------

check "blhc --bindnow: the hardening flags in every compiler and linker call" "$logs/blhc.log" \
    blhc --bindnow "$logs/build.log"
blhc_ok=$?

contents="$work/contents"
for p in vantix vantix-dev vantix-dbgsym; do
    mkdir -p "$contents/$p" && dpkg-deb -x "${deb[$p]}" "$contents/$p" || fail "dpkg-deb -x ${deb[$p]}"
done
elves=()
while IFS= read -r -d '' f; do
    case "$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" in
    EXEC | DYN) elves+=("$f") ;;
    esac
done < <(find "$contents/vantix" "$contents/vantix-dev" -type f -print0 | sort -z)
[ ${#elves[@]} -ge 6 ] || fail "only ${#elves[@]} programs and libraries in the packages: ${elves[*]}"

for f in "${elves[@]}"; do
    name=${f#"$contents/"}
    # Control-flow protection is left out: Debian 12's dpkg-buildflags has
    # no such feature and its C library's start files carry no CET marking,
    # so no program linked there has one (the system's own ls included).
    if hardening-check --nocfprotection "$f" >"$logs/hardening.log" 2>&1; then
        pass "hardening-check $name"
    elif [ "$blhc_ok" = 0 ] && hardening-check --nocfprotection --nofortify "$f" >/dev/null 2>&1 &&
        grep -q 'Fortify Source functions: no, only unprotected functions found' "$logs/hardening.log"; then
        # Built with _FORTIFY_SOURCE (blhc saw it in every compiler call),
        # but every call that fortification covers had bounds the compiler
        # could check while building, so no checked variant was needed and
        # hardening-check, which looks for those, finds none.
        pass "hardening-check $name: all but fortify; built with _FORTIFY_SOURCE, no call needed a checked variant"
    else
        fail "hardening-check $name"
        sed 's/^/    /' "$logs/hardening.log"
    fi
    id=$(readelf -n "$f" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    if readelf -S "$f" | grep -q ' \.debug_info '; then
        fail "$name is not stripped"
    elif [ -n "$id" ] && [ -f "$contents/vantix-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]; then
        pass "$name stripped, its debug symbols in vantix-dbgsym"
    else
        fail "$name: no debug symbols in vantix-dbgsym for build ID '${id}'"
    fi
done
[ "$(readelf -d "$contents/vantix/usr/sbin/bmccache" | grep -c 'NEEDED.*\[lib\(sysmgmt\|ctlbus\)\.so\.1\]')" = 2 ] &&
    pass "bmccache names libsysmgmt.so.1 and libctlbus.so.1 as needed" ||
    fail "bmccache does not name both libsysmgmt.so.1 and libctlbus.so.1 as needed"

# --- 4. install, run, purge ------------------------------------------------

# Runs in the private mount namespace; prints ok:/FAIL: lines.
cat >"$work/throwaway-root.sh" <<'INNER'
set -uo pipefail
work=$1 top=$2 multiarch=$3
shift 3
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; }
# The overlays below hide whatever is mounted beneath them: a tree bound
# under /var (as in the i386 root) would vanish. A view of it from the
# scratch directory, which no overlay covers, stays.
mkdir -p "$work/tree"
mount --bind "$top" "$work/tree" || { fail "bind the tree into $work/tree"; exit 0; }
tree=$work/tree
n=0
for d in usr etc var bin sbin lib lib32 lib64 libx32; do
    [ -d "/$d" ] && [ ! -L "/$d" ] || continue
    mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
    mount -t overlay "overlay-$d" -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" "/$d" ||
        { fail "overlay on /$d"; exit 0; }
    n=$((n + 1))
done
# Maintainer scripts must not reach the host's service manager.
mount -t tmpfs tmpfs-run /run || { fail "tmpfs on /run"; exit 0; }
ok "throwaway root: $n overlays and a scratch /run"
# man-db's index of a root that is thrown away is not worth its time.
rm -f /var/lib/man-db/auto-update

if DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >"$work/logs/dpkg-install.log" 2>&1; then
    ok "dpkg -i vantix vantix-dev vantix-dbgsym"
else
    fail "dpkg -i: $(tail -n 20 "$work/logs/dpkg-install.log")"
    exit 0
fi
for p in vantix vantix-dev vantix-dbgsym; do
    status=$(dpkg-query -W -f '${Status}' "$p" 2>&1)
    [ "$status" = "install ok installed" ] && ok "$p is installed" || fail "$p: $status"
done
# Every unit the package ships: installed where systemd looks, naming a
# program that is there, and not enabled until the administrator says so.
units=$(dpkg -L vantix | grep -E '^/lib/systemd/system/[^/]+\.(service|timer|socket)$')
[ -n "$units" ] && ok "units shipped: $(echo $units)" || fail "no units in /lib/systemd/system"
for unit in $units; do
    name=${unit##*/}
    enabled=$(find /etc/systemd/system -name "$name" 2>/dev/null)
    [ -z "$enabled" ] && ok "$name is not enabled at install" || fail "$name enabled at install: $enabled"
    case "$name" in *.service) ;; *) continue ;; esac
    program=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit" | head -n 1)
    [ -x "$program" ] && ok "$name starts $program, which is installed" ||
        fail "$name starts '$program', which is not an installed program"
done
[ -d /var/dozadive ] && [ -d /usr/dozadive/etc ] && ok "the fixed directories exist" ||
    fail "/var/dozadive or /usr/dozadive/etc missing"

if [ -x "$tree/tests/packaging/installed_programs.sh" ]; then
    "$tree/tests/packaging/installed_programs.sh" /usr/sbin /usr/bin "/usr/lib/$multiarch/vantix"
else
    fail "no tests/packaging/installed_programs.sh in $tree: the installed programs were not run"
fi

# The exporter as its unit starts it: the package's user, TLS, basic auth.
if [ -x "$tree/tests/packaging/installed_exporter.sh" ]; then
    "$tree/tests/packaging/installed_exporter.sh" /usr/sbin /lib/systemd/system/bmcexporter.service
fi

# A client author needs nothing but vantix-dev: its header and library are
# found on the compiler's default paths.
printf '%s\n' '#include <vantix/bmcclient.h>' \
    'int main() { bmcclient::Client c("/nonexistent/pipe", 10); ResponseBlock r;' \
    '  return c.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &r) == bmcclient::Result::kNoService ? 0 : 1; }' \
    >"$work/client.cpp"
if c++ -std=c++17 -Wall -Wextra -Werror "$work/client.cpp" -lbmcclient -o "$work/client" >"$work/logs/client.log" 2>&1; then
    "$work/client" && ok "a client built against vantix-dev tells a missing service apart" ||
        fail "the client built against vantix-dev did not get kNoService from a missing pipe"
else
    fail "a client does not build against vantix-dev: $(tail -n 20 "$work/logs/client.log")"
fi

if dpkg --purge vantix-dbgsym vantix-dev vantix >"$work/logs/dpkg-purge.log" 2>&1; then
    ok "dpkg --purge"
else
    fail "dpkg --purge: $(tail -n 20 "$work/logs/dpkg-purge.log")"
fi
left=$(ls -d /usr/sbin/bmccache /usr/bin/bmcquery "/usr/lib/$multiarch/vantix" /lib/systemd/system/bmccache.service \
    /usr/include/vantix "/usr/lib/$multiarch/libbmcclient.a" 2>/dev/null)
[ -z "$left" ] && ok "purge removed the programs, the libraries, the headers and the units" || fail "left after purge: $left"
echo "end of the throwaway root"
INNER
unshare --mount --propagation private -- bash "$work/throwaway-root.sh" "$work" "$top" "$multiarch" \
    "${deb[vantix]}" "${deb[vantix-dev]}" "${deb[vantix-dbgsym]}" >"$logs/root.log" 2>&1
while IFS= read -r line; do
    case "$line" in
    "ok: "*) pass "${line#ok: }" ;;
    "FAIL: "*) fail "${line#FAIL: }" ;;
    *) echo "    $line" ;;
    esac
done <"$logs/root.log"
grep -qx 'end of the throwaway root' "$logs/root.log" || fail "the throwaway root's checks ended early"

finish
