#!/usr/bin/env bash
# Black-box checks of what the project installs, on an existing build tree
# (nothing is rebuilt):
#
#   packaging_test.sh CASE BUILD_DIR SOURCE_DIR SCRATCH_BASE [PROGRAM...]
#
# CASE is one of
#   man        every manual page renders without a warning (groff, man -l)
#   units      the installed units pass systemd-analyze verify
#   install    cmake --install with DESTDIR to the configured prefix writes
#              nothing outside the prefix but the two fixed directories,
#              puts every file in one of its two components (the Debian
#              packages), installs each program with its manual page and,
#              in a complete build, every page of docs/man; the private
#              library and a client built against the install work
#   installed  the same install works: its confset, sysprobe, bmccache and
#              bmcquery run from it in the sandbox (bmccache against
#              ipmi_sim) and load nothing from the build tree
# PROGRAM... names the targets that this build has (of confset sysprobe
# bmccache bmcquery bmcexporter sysmgmt ctlbus bmcclient), so that a partial
# build is checked for what it has; VANTIX_ABSENT_TARGETS names those it
# lacks. What is installed is listed once, in packaging/CMakeLists.txt: these
# checks hold the install against the tree (its programs, manual pages and
# units), not against a second list. The Debian packages have their own
# test: scripts/package-test.sh.
set -euo pipefail

case_name=$1
mkdir -p "$4"
build=$(realpath -- "$2") source=$(realpath -- "$3") scratch_base=$(realpath -- "$4")
shift 4
have=" $* "
has() { [[ "$have" == *" $1 "* ]]; }

sandbox="$source/tests/support/sandbox"
scratch=$(mktemp -d "$scratch_base/packaging-$case_name.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
    if [ "$failures" = 0 ]; then echo "ok: $case_name"; else echo "$failures failure(s) in $case_name" >&2; exit 1; fi
}

# Files and symbolic links under a directory, relative to it, sorted.
files_under() { [ ! -d "$1" ] || (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }

# Whether every target that the project can build is in this build: only
# then must every manual page and unit of the tree be installed.
complete() { [ -z "${VANTIX_ABSENT_TARGETS:-}" ]; }

# The prefix that the build was configured with (/usr/local by default).
configured_prefix() {
    sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt"
}

multiarch_libdir() {
    local arch
    arch=$(gcc -print-multiarch 2>/dev/null || true)
    if [ -n "$arch" ]; then echo "lib/$arch"; else echo lib; fi
}

case "$case_name" in
man)
    for page in "$source"/docs/man/*.[0-9]; do
        name=$(basename "$page")
        warnings=$(groff -t -man -ww -z "$page" 2>&1) || fail "$name: groff failed"
        [ -z "$warnings" ] || fail "$name: groff: $warnings"
        if command -v man >/dev/null; then
            warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man -l failed"
            [ -z "$warnings" ] || fail "$name: man -l: $warnings"
        fi
        grep -q '^\.SH NAME' "$page" || fail "$name: no NAME section"
    done
    finish
    ;;

units)
    # Installed for real into a scratch prefix, so that every ExecStart names
    # an executable that exists; the fixed directories land in the sandbox's
    # scratch root.
    prefix="$scratch/prefix"
    mkdir -p "$scratch/root"
    "$sandbox" --root "$scratch/root" -- cmake --install "$build" --prefix "$prefix" --component Runtime >/dev/null
    units=("$prefix"/lib/systemd/system/*.service)
    [ -e "${units[0]}" ] || { fail "no units installed"; finish; }
    # Every unit of the tree, in a complete build; in any build, each
    # service runs a program that was installed.
    for template in "$source"/packaging/systemd/*.in; do
        unit=$(basename "$template" .in)
        [ -e "$prefix/lib/systemd/system/$unit" ] || ! complete || fail "$unit is not installed"
    done
    for unit in "${units[@]}"; do
        exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
        # A daemon's unit runs the program of its name; a timer's oneshot
        # (bmcexporter-textfile) may run any installed program.
        if [ -e "${unit%.service}.timer" ]; then
            case "$exec_start" in "$prefix"/bin/* | "$prefix"/sbin/*) [ -x "$exec_start" ] ;; *) false ;; esac ||
                fail "$unit: ExecStart=$exec_start"
        else
            [ "$exec_start" = "$prefix/sbin/$(basename "$unit" .service)" ] || fail "$unit: ExecStart=$exec_start"
        fi
    done
    # What each unit must say: how the program starts, and the hardening that
    # it must keep (a table of unit, exact line).
    while read -r unit line; do
        [ -e "$prefix/lib/systemd/system/$unit" ] || continue
        grep -qxF -- "$line" "$prefix/lib/systemd/system/$unit" || fail "$unit lacks '$line'"
    done <<'TABLE'
sysprobe.service Type=oneshot
sysprobe.service Before=bmccache.service
sysprobe.service DeviceAllow=/dev/mem r
sysprobe.service ReadWritePaths=/var/dozadive /tmp
sysprobe.service NoNewPrivileges=yes
bmccache.service Type=forking
bmccache.service PIDFile=/var/dozadive/bmccache.pid
bmccache.service NoNewPrivileges=yes
bmccache.service ProtectSystem=strict
bmccache.service ReadWritePaths=/var/dozadive
bmccache.service ProtectHome=yes
bmccache.service DeviceAllow=/dev/ipmi0 rw
TABLE
    # Clients' reply pipes and the registry's lock live in the shared /tmp.
    ! grep -q '^PrivateTmp=yes' "$prefix"/lib/systemd/system/*.service || fail "a unit has a private /tmp"
    ! grep -q '^PrivateNetwork=yes' "$prefix/lib/systemd/system/bmccache.service" 2>/dev/null ||
        fail "bmccache.service has no network"
    out=$(MANPATH="$prefix/share/man" SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "${units[@]}" 2>&1) ||
        fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify reported: $out"
    finish
    ;;

install)
    dest="$scratch/dest" prefix=$(configured_prefix) libdir=$(multiarch_libdir)
    DESTDIR="$dest" cmake --install "$build" >/dev/null
    # Nothing outside the prefix but the two fixed directories (and the
    # directories that lead to them).
    while IFS= read -r path; do
        rel=${path#"$dest"}
        case "$rel" in
        "$prefix" | "$prefix"/* | /var/dozadive | /usr/dozadive/etc) ;;
        *)
            if [[ "$prefix/" == "$rel/"* || /var/dozadive/ == "$rel/"* || /usr/dozadive/etc/ == "$rel/"* ]]; then
                [ -d "$path" ] || fail "$rel is not a directory"
            else
                fail "installed outside the prefix: $rel"
            fi
            ;;
        esac
    done < <(find "$dest" -mindepth 1)
    for dir in /var/dozadive /usr/dozadive/etc; do
        [ -d "$dest$dir" ] || { fail "$dir not created"; continue; }
        [ "$(stat -c %a "$dest$dir")" = 755 ] || fail "$dir has mode $(stat -c %a "$dest$dir")"
        [ -z "$(ls -A "$dest$dir")" ] || fail "$dir is not empty"
    done
    # The two components, installed apart as the Debian packages take them,
    # are the whole install: no file is left out of a package or in two.
    DESTDIR="$scratch/runtime" cmake --install "$build" --component Runtime >/dev/null
    DESTDIR="$scratch/development" cmake --install "$build" --component Development >/dev/null
    split=$( (files_under "$scratch/runtime"; files_under "$scratch/development") | LC_ALL=C sort)
    [ "$(files_under "$dest")" = "$split" ] ||
        fail "the components (>) against the whole install (<): $(diff <(files_under "$dest") <(echo "$split") | grep '^[<>]')"
    has bmcclient && [ -z "$(files_under "$scratch/development")" ] && fail "the Development component is empty"
    # Programs and their manual pages come together: each program in sbin
    # with its page in section 8, in bin in section 1, and each page of those
    # sections with its program. In a complete build every page of docs/man
    # is installed, so every program that has one is too.
    for f in "$dest$prefix"/sbin/* "$dest$prefix"/bin/*; do
        [ -e "$f" ] || continue
        case "$f" in */sbin/*) section=8 ;; *) section=1 ;; esac
        [ -f "$dest$prefix/share/man/man$section/${f##*/}.$section.gz" ] ||
            fail "${f#"$dest$prefix"/} has no manual page in section $section"
    done
    for f in "$dest$prefix"/share/man/man8/*.8.gz "$dest$prefix"/share/man/man1/*.1.gz; do
        [ -e "$f" ] || continue
        case "$f" in *.8.gz) dir=sbin ;; *) dir=bin ;; esac
        name=${f##*/}
        name=${name%.[18].gz}
        [ -x "$dest$prefix/$dir/$name" ] || fail "${f#"$dest$prefix"/}: no program $dir/$name installed"
    done
    for page in "$source"/docs/man/*.[0-9]; do
        name=${page##*/}
        installed="$dest$prefix/share/man/man${name##*.}/$name.gz"
        if [ -f "$installed" ]; then
            cmp -s "$page" <(gzip -dc "$installed") || fail "$name: the installed page differs from docs/man"
        elif complete; then
            fail "docs/man/$name is not installed"
        fi
    done
    # The library is private to the service: its sonames, no development
    # links, and found through RUNPATHs relative to the installed files.
    for lib in sysmgmt ctlbus; do
        has $lib || continue
        file="$dest$prefix/$libdir/vantix/lib$lib.so.1"
        soname=$(readelf -d "$file" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
        [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so.1 has soname '$soname'"
        [ ! -e "$dest$prefix/$libdir/vantix/lib$lib.so" ] && [ ! -e "$dest$prefix/$libdir/lib$lib.so" ] ||
            fail "lib$lib.so: a development link for a private library"
    done
    if has bmccache; then
        runpath=$(readelf -d "$dest$prefix/sbin/bmccache" | sed -n 's/.*RUNPATH.*\[\(.*\)\]/\1/p')
        [ "$runpath" = "\$ORIGIN/../$libdir/vantix" ] || fail "bmccache has RUNPATH '$runpath'"
        needed=$(readelf -d "$dest$prefix/sbin/bmccache" | grep -c 'NEEDED.*\[lib\(sysmgmt\|ctlbus\)\.so\.1\]')
        [ "$needed" = 2 ] || fail "bmccache does not name both libsysmgmt.so.1 and libctlbus.so.1 as needed"
    fi
    while IFS= read -r -d '' f; do
        if readelf -d "$f" 2>/dev/null | grep -E '(RPATH|RUNPATH)' | grep -qF "$build"; then
            fail "${f#"$dest"} names the build tree in its RPATH"
        fi
    done < <(find "$dest" -type f -print0)
    for prog in sbin/confset sbin/sysprobe sbin/bmccache bin/bmcquery; do
        [ ! -e "$dest$prefix/$prog" ] || [ -x "$dest$prefix/$prog" ] || fail "$prog is not executable"
    done
    # A client author needs only the installed header and library.
    if has bmcclient; then
        printf '%s\n' '#include <vantix/bmcclient.h>' \
            'int main() { bmcclient::Client c("/nonexistent/pipe", 10); ResponseBlock r;' \
            '  return c.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &r) == bmcclient::Result::kNoService ? 0 : 1; }' \
            >"$scratch/client.cpp"
        # shellcheck disable=SC2086 # the build's sanitizer flags, if any
        c++ -std=c++17 -Wall -Wextra -Werror ${VANTIX_CLIENT_FLAGS:-} -I"$dest$prefix/include" "$scratch/client.cpp" \
            -L"$dest$prefix/$libdir" -lbmcclient -o "$scratch/client" || fail "client does not build against the installed files"
        [ ! -x "$scratch/client" ] || "$scratch/client" || fail "client against a missing pipe did not get kNoService"
    fi
    finish
    ;;

installed)
    # Installed as an administrator would (DESTDIR aside), then run from
    # there with nothing of the build tree on any library path.
    dest="$scratch/dest" prefix=$(configured_prefix) libdir=$(multiarch_libdir)
    DESTDIR="$dest" cmake --install "$build" >/dev/null
    out=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD "$source/tests/packaging/installed_programs.sh" \
        "$dest$prefix/sbin" "$dest$prefix/bin" "$dest$prefix/$libdir/vantix" 2>&1) || fail "the installed programs"
    echo "$out"
    finish
    ;;

*)
    echo "usage: packaging_test.sh man|units|install|installed BUILD_DIR SOURCE_DIR SCRATCH_BASE [PROGRAM...]" >&2
    exit 2
    ;;
esac
