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
#      vantix-dbgsym; each package holds what the project's CMake install
#      puts in its component (Runtime: vantix, Development: vantix-dev);
#   4. installs the packages with dpkg into a throwaway root, checks that
#      the units are not enabled, runs the installed confset, sysprobe,
#      bmccache and bmcquery there in the project's sandbox against
#      ipmi_sim, and purges the packages again.
#
#   scripts/package-test.sh        (no arguments; as root)
#
# The throwaway root is this system seen through overlays: /usr, /etc and
# /var (and /bin, /sbin, /lib where they are not links into /usr) get a
# scratch upper layer, and /run a scratch tmpfs. So dpkg installs for real,
# with the maintainer scripts and against the packages this system has, and
# whatever it writes is gone with the test: the whole test runs in a mount
# namespace of its own. It works alike on the host and inside the i386 root
# (scripts/i386-root.sh), needs no network and no second root.
#
# Prints "ok: WHAT" or "FAIL: WHAT" for each check and ends with
# "package: N passed, M failed" and "counts: run=N passed=N failed=N"; exit
# status 0 only if none failed.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd -P)
passed=0 failed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
finish() {
    echo "package: $passed passed, $failed failed"
    echo "counts: run=$((passed + failed)) passed=$passed failed=$failed"
    [ "$failed" = 0 ]
    exit
}
# check WHAT LOG CMD...: runs CMD (a function runs in this shell) with its
# output in LOG; on failure shows the end of LOG.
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

# --- 0. what the test needs ----------------------------------------------

if [ "$(id -u)" != 0 ]; then
    fail "needs root: dpkg installs into a throwaway root through overlay mounts"
    finish
fi
needed=$("$top/scripts/packages.sh" package) || { fail "scripts/packages.sh package"; finish; }
missing=()
for p in $needed; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    fail "not installed (scripts/packages.txt marks them \"package\"): ${missing[*]}"
    finish
fi
# Everything from here on runs in a private mount namespace, so that the
# overlays of step 4 end with the test, however it ends.
if [ "${VANTIX_PACKAGE_TEST_NS:-}" != 1 ]; then
    export VANTIX_PACKAGE_TEST_NS=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantix-package.XXXXXX")
mounts=()
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}"; done
    rm -rf -- "$work"
}
trap cleanup EXIT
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

# --- 3. hardening, stripping, debug symbols, contents ----------------------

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
[ ${#elves[@]} -gt 0 ] || fail "no programs or shared libraries in the packages"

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

# The packages hold what the CMake install puts in each component, and
# nothing else but Debian's own files (copyright, changelog, overrides, the
# system user that dh_installsysusers makes of debian/vantix.sysusers):
# debian/*.install name directories, so a file in the wrong one shows here.
files_under() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }
component_files() {
    rm -rf -- "$work/component"
    DESTDIR="$work/component" cmake --install "$src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" \
        --component "$1" >"$logs/component-$1.log" 2>&1 || return 1
    # debian/rules moves the units to where Debian 12's systemd looks.
    files_under "$work/component" | sed 's|^usr/lib/systemd/system/|lib/systemd/system/|' | LC_ALL=C sort
}
for pair in Runtime:vantix Development:vantix-dev; do
    component=${pair%%:*} p=${pair#*:}
    if ! expected=$(component_files "$component"); then
        fail "cmake --install --component $component: $(tail -n 5 "$logs/component-$component.log")"
        continue
    fi
    actual=$(files_under "$contents/$p" | grep -v -x -E \
        -e "usr/share/doc/$p/(copyright|changelog(\.Debian)?\.gz)" -e "usr/share/lintian/overrides/$p" \
        -e "usr/lib/sysusers\.d/$p\.conf")
    if [ -n "$expected" ] && [ "$expected" = "$actual" ]; then
        pass "$p holds the $component component's $(wc -l <<<"$expected") files"
    else
        fail "$p against the $component component (< only installed, > only packaged):"
        diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^/    /'
    fi
done

# --- 4. install, run, purge ------------------------------------------------

throwaway_root() {
    local d n=0
    for d in usr etc var bin sbin lib lib32 lib64 libx32; do
        [ -d "/$d" ] && [ ! -L "/$d" ] || continue
        mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
        mount -t overlay "overlay-$d" -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" \
            "/$d" || return 1
        mounts+=("/$d")
        n=$((n + 1))
    done
    # Maintainer scripts must not reach the host's service manager.
    mount -t tmpfs tmpfs-run /run || return 1
    mounts+=(/run)
    echo "$n overlays and a scratch /run"
}
check "throwaway root: overlays on the system's directories, a scratch /run" "$logs/root.log" \
    throwaway_root || finish
# man-db's index of a root that is thrown away is not worth its time.
rm -f /var/lib/man-db/auto-update

check "dpkg -i vantix vantix-dev vantix-dbgsym" "$logs/dpkg-install.log" \
    env DEBIAN_FRONTEND=noninteractive dpkg -i "${deb[vantix]}" "${deb[vantix-dev]}" "${deb[vantix-dbgsym]}" ||
    finish
for p in vantix vantix-dev vantix-dbgsym; do
    status=$(dpkg-query -W -f '${Status}' "$p" 2>&1)
    [ "$status" = "install ok installed" ] && pass "$p is installed" || fail "$p: $status"
done

# Every unit the package ships: installed where systemd looks, naming a
# program that is there, and not enabled until the administrator says so.
units=$(dpkg -L vantix | grep -E '^/lib/systemd/system/[^/]+\.(service|timer|socket)$')
[ -n "$units" ] && pass "units shipped: $(echo $units)" || fail "no units in /lib/systemd/system"
for unit in $units; do
    name=${unit##*/}
    enabled=$(find /etc/systemd/system -name "$name" 2>/dev/null)
    [ -z "$enabled" ] && pass "$name is not enabled at install" || fail "$name enabled at install: $enabled"
    case "$name" in *.service) ;; *) continue ;; esac
    program=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit" | head -n 1)
    [ -x "$program" ] && pass "$name starts $program, which is installed" ||
        fail "$name starts '$program', which is not an installed program"
done
[ -d /var/dozadive ] && [ -d /usr/dozadive/etc ] && pass "the fixed directories exist" ||
    fail "/var/dozadive or /usr/dozadive/etc missing"

# The copy the packages were built from: the overlays may hide the tree
# itself (one bound under /var, as in the i386 root, would vanish).
check "the installed programs run (tests/packaging/installed_programs.sh)" "$logs/installed.log" \
    "$src/tests/packaging/installed_programs.sh" /usr/sbin /usr/bin "/usr/lib/$multiarch/vantix"
sed 's/^/    /' "$logs/installed.log"

# The exporter as its unit starts it: the package's user, TLS, basic auth.
check "the installed exporter serves as its unit starts it (tests/packaging/installed_exporter.sh)" \
    "$logs/exporter.log" "$src/tests/packaging/installed_exporter.sh" /usr/sbin /lib/systemd/system/bmcexporter.service
sed 's/^/    /' "$logs/exporter.log"

# A client author needs nothing but vantix-dev: its header and library are
# found on the compiler's default paths.
printf '%s\n' '#include <vantix/bmcclient.h>' \
    'int main() { bmcclient::Client c("/nonexistent/pipe", 10); ResponseBlock r;' \
    '  return c.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &r) == bmcclient::Result::kNoService ? 0 : 1; }' \
    >"$work/client.cpp"
if check "a client builds against vantix-dev alone" "$logs/client.log" \
    c++ -std=c++17 -Wall -Wextra -Werror "$work/client.cpp" -lbmcclient -o "$work/client"; then
    "$work/client" && pass "the client tells a missing service apart" ||
        fail "the client built against vantix-dev did not get kNoService from a missing pipe"
fi

# What the packages put on the system, to be gone after the purge.
installed=$(dpkg -L vantix vantix-dev vantix-dbgsym | while IFS= read -r f; do
    if [ -e "$f" ] && [ ! -d "$f" ]; then echo "$f"; fi
done)
check "dpkg --purge" "$logs/dpkg-purge.log" dpkg --purge vantix-dbgsym vantix-dev vantix
left=$(while IFS= read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <<<"$installed")
[ -n "$installed" ] && [ -z "$left" ] && pass "purge removed the $(wc -l <<<"$installed") files the packages installed" ||
    fail "left after purge: ${left:-(the packages listed no files)}"

finish
