#!/usr/bin/env bash
# Black-box checks of what the project installs, on an existing build tree
# (nothing is rebuilt):
#
#   packaging_test.sh CASE BUILD_DIR SOURCE_DIR SCRATCH_BASE [PROGRAM...]
#
# CASE is one of
#   man      every manual page renders without a warning (groff, man -l)
#   units    the installed units pass systemd-analyze verify
#   install  cmake --install with DESTDIR lays out the expected tree and
#            writes nothing outside the prefix but the two fixed directories
#   deb      cpack builds the Debian packages; their file lists and control
#            fields are checked, and the unpacked confset and sysprobe run
# PROGRAM... names the targets that this build has (confset sysprobe
# bmccache bmcquery sysmgmt ctlbus bmcclient), so that a partial build is
# checked for what it has.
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

# The firmware image for sysprobe: 1 MiB of physical memory with a "$DMI"
# header at 0xF0000 pointing at an extension with signature NV and model 75.
make_memory_image() {
    local image=$1
    truncate -s 1M "$image"
    # shellcheck disable=SC2016 # the anchor's own dollar sign
    printf '$DMI\x10\x0c\x00\x01\x00\x00\x00\x00' | dd of="$image" bs=1 seek=$((0xF0000)) conv=notrunc status=none
    printf '\x81\x06NV\x4b\x00' | dd of="$image" bs=1 seek=$((0xF0100)) conv=notrunc status=none
}

# Runs the unpacked or installed confset and sysprobe from BIN_DIR in a
# sandbox on a fresh scratch root.
run_programs() {
    local bin_dir=$1 root="$scratch/sandbox-root" image="$scratch/mem.img" out
    mkdir -p "$root/etc"
    make_memory_image "$image"
    printf '75 Vantix test model 75\n' >"$root/etc/sysid.dat"
    if has confset; then
        "$sandbox" --root "$root" -- "$bin_dir/confset" -s 'SOFTWARE\Norvane\Quillon=Label' string 'Rack 7' ||
            fail "confset -s failed"
        out=$("$sandbox" --root "$root" -- "$bin_dir/confset" -g 'SOFTWARE\Norvane\Quillon=Label' string) ||
            fail "confset -g failed"
        [ "$out" = "Rack 7" ] || fail "confset -g printed '$out'"
    fi
    if has sysprobe; then
        out=$("$sandbox" --root "$root" --mem "$image" -- "$bin_dir/sysprobe" -i) || fail "sysprobe -i failed"
        [ "$out" = 75 ] || fail "sysprobe -i printed '$out'"
        out=$("$sandbox" --root "$root" --mem "$image" -- "$bin_dir/sysprobe") || fail "sysprobe failed"
        [ "$out" = $'75 Vantix test model 75\nit\'s a vantix...' ] || fail "sysprobe printed '$out'"
        "$sandbox" --root "$root" --mem "$image" -- "$bin_dir/sysprobe" -w || fail "sysprobe -w failed"
        grep -q 'SpuNum=b(4)4B000000' "$root/var/registry.ini" || fail "sysprobe -w wrote no model number"
    fi
}

# Files that the Runtime and Development components must hold, relative to
# the prefix, for the targets of this build.
expected_runtime() {
    local libdir=$1
    has confset && echo sbin/confset && echo share/man/man8/confset.8.gz
    has sysprobe && echo sbin/sysprobe && echo share/man/man8/sysprobe.8.gz &&
        echo lib/systemd/system/sysprobe.service
    { has confset || has sysprobe; } && echo share/man/man5/registry.ini.5.gz
    has bmccache && echo sbin/bmccache && echo share/man/man8/bmccache.8.gz &&
        echo lib/systemd/system/bmccache.service
    has bmcquery && echo bin/bmcquery && echo share/man/man1/bmcquery.1.gz
    has sysmgmt && echo "$libdir/libsysmgmt.so.1" && echo share/man/man5/sysmgmt.conf.5.gz
    has ctlbus && echo "$libdir/libctlbus.so.1"
    echo share/doc/vantix/copyright
    has sysprobe && echo share/doc/vantix/examples/sysid.dat
    has sysmgmt && echo share/doc/vantix/examples/sysmgmt.conf.sample
}
expected_development() {
    local libdir=$1
    has sysmgmt && echo "$libdir/libsysmgmt.so" && echo include/vantix/sysmgmt.h
    has ctlbus && echo "$libdir/libctlbus.so"
    has bmcclient && echo "$libdir/libbmcclient.a" && echo include/vantix/bmcclient.h &&
        echo include/vantix/pipedata.h
    echo share/doc/vantix-dev/copyright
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
    has sysprobe && { [ -e "$prefix/lib/systemd/system/sysprobe.service" ] || fail "sysprobe.service missing"; }
    has bmccache && { [ -e "$prefix/lib/systemd/system/bmccache.service" ] || fail "bmccache.service missing"; }
    for unit in "${units[@]}"; do
        exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
        # A daemon's unit runs the program of its name; a timer's oneshot
        # (bmcquery-metrics) may run any installed program.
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
bmccache.service NoNewPrivileges=yes
bmccache.service ProtectSystem=strict
bmccache.service ReadWritePaths=/var/dozadive
bmccache.service ProtectHome=yes
bmccache.service DeviceAllow=/dev/ipmi0 rw
TABLE
    # The program writes no PID file, and clients' reply pipes and the
    # registry's lock live in the shared /tmp.
    ! grep -q '^PIDFile=' "$prefix"/lib/systemd/system/*.service || fail "a unit names a PID file"
    ! grep -q '^PrivateTmp=yes' "$prefix"/lib/systemd/system/*.service || fail "a unit has a private /tmp"
    ! grep -q '^PrivateNetwork=yes' "$prefix/lib/systemd/system/bmccache.service" 2>/dev/null ||
        fail "bmccache.service has no network"
    out=$(MANPATH="$prefix/share/man" SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "${units[@]}" 2>&1) ||
        fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify reported: $out"
    finish
    ;;

install)
    dest="$scratch/dest" prefix=/opt/vantix-check libdir=$(multiarch_libdir)
    DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >/dev/null
    # Nothing outside the prefix but the two fixed directories (and the
    # directories that lead to them).
    while IFS= read -r path; do
        rel=${path#"$dest"}
        case "$rel" in
        "$prefix" | "$prefix"/* | /var/dozadive | /usr/dozadive/etc) ;;
        /opt | /var | /usr | /usr/dozadive) [ -d "$path" ] || fail "$rel is not a directory" ;;
        *) fail "installed outside the prefix: $rel" ;;
        esac
    done < <(find "$dest" -mindepth 1)
    for dir in /var/dozadive /usr/dozadive/etc; do
        [ -d "$dest$dir" ] || { fail "$dir not created"; continue; }
        [ "$(stat -c %a "$dest$dir")" = 755 ] || fail "$dir has mode $(stat -c %a "$dest$dir")"
        [ -z "$(ls -A "$dest$dir")" ] || fail "$dir is not empty"
    done
    while IFS= read -r f; do
        [ -e "$dest$prefix/$f" ] || fail "missing $f"
    done < <(expected_runtime "$libdir"; expected_development "$libdir")
    for lib in sysmgmt ctlbus; do
        has $lib || continue
        soname=$(readelf -d "$dest$prefix/$libdir/lib$lib.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
        [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so.1 has soname '$soname'"
        [ "$(readlink "$dest$prefix/$libdir/lib$lib.so")" = "lib$lib.so.1" ] ||
            fail "lib$lib.so does not link to lib$lib.so.1"
    done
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

deb)
    out="$scratch/packages" libdir=$(multiarch_libdir)
    # The build's preinstall step does not build (see packaging/), so this
    # packages the tree as it stands.
    cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
        { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
    runtime=$(ls "$out"/vantix_*.deb) development=$(ls "$out"/vantix-dev_*.deb)
    for deb in "$runtime" "$development"; do
        name=$(basename "$deb")
        dpkg-deb -c "$deb" >"$scratch/$name.list"
        # Only the prefix and the two fixed directories, all owned by root.
        awk '{print $6}' "$scratch/$name.list" | while IFS= read -r p; do
            case "$p" in
            ./ | ./usr/ | ./usr/* | ./var/ | ./var/dozadive/) ;;
            *) echo "$p" ;;
            esac
        done >"$scratch/$name.outside"
        [ ! -s "$scratch/$name.outside" ] || fail "$name: files outside /usr and /var/dozadive: $(cat "$scratch/$name.outside")"
        ! awk '$2 != "root/root"' "$scratch/$name.list" | grep -q . || fail "$name: files not owned by root"
        ! grep -q '^\./usr/local' <(awk '{print $6}' "$scratch/$name.list") || fail "$name: files under /usr/local"
    done
    files=$(awk '{print $6}' "$scratch/$(basename "$runtime").list")
    while IFS= read -r f; do
        grep -qx "\./usr/$f" <<<"$files" || fail "vantix: missing /usr/$f"
    done < <(expected_runtime "$libdir")
    for dir in var/dozadive usr/dozadive/etc; do
        grep -q "^drwxr-xr-x root/root .* \./$dir/\$" "$scratch/$(basename "$runtime").list" ||
            fail "vantix: no directory /$dir with mode 0755"
    done
    files=$(awk '{print $6}' "$scratch/$(basename "$development").list")
    while IFS= read -r f; do
        grep -qx "\./usr/$f" <<<"$files" || fail "vantix-dev: missing /usr/$f"
    done < <(expected_development "$libdir")
    # The run-time package holds no development link, the development
    # package no shared object.
    ! grep -q '\.so$' <(awk '{print $6}' "$scratch/$(basename "$runtime").list") || fail "vantix holds a development link"
    ! grep -q '\.so\.1$' <(awk '{print $6}' "$scratch/$(basename "$development").list") || fail "vantix-dev holds a shared object"

    depends=$(dpkg-deb -f "$runtime" Depends)
    [[ "$depends" == *libc6* ]] || fail "vantix: Depends '$depends' lacks libc6"
    has bmccache && { [[ "$depends" == *libfreeipmi* ]] || fail "vantix: Depends '$depends' lacks FreeIPMI"; }
    [[ "$depends" != *vantix* ]] || fail "vantix depends on itself: $depends"
    [[ "$(dpkg-deb -f "$development" Depends)" == "vantix (= "* ]] || fail "vantix-dev does not depend on vantix"

    # Maintainer scripts: present, valid shell, and the loader cache is
    # refreshed for the shared objects.
    control="$scratch/control"
    dpkg-deb -e "$runtime" "$control"
    for script in postinst prerm postrm; do
        [ -x "$control/$script" ] || { fail "vantix: no executable $script"; continue; }
        sh -n "$control/$script" || fail "vantix: $script is not valid shell"
    done
    grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null || fail "vantix: no ldconfig trigger"

    unpacked="$scratch/unpacked"
    dpkg -x "$runtime" "$unpacked"
    for unit in "$unpacked"/usr/lib/systemd/system/*.service; do
        [ -e "$unit" ] || continue
        if [ -e "${unit%.service}.timer" ]; then
            exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
            [ -x "$unpacked$exec_start" ] || fail "$(basename "$unit"): ExecStart $exec_start is not in the package"
            continue
        fi
        grep -q "^ExecStart=/usr/sbin/$(basename "$unit" .service)\b" "$unit" || fail "$(basename "$unit"): ExecStart is not in /usr/sbin"
    done
    run_programs "$unpacked/usr/sbin"
    finish
    ;;

*)
    echo "usage: packaging_test.sh man|units|install|deb BUILD_DIR SOURCE_DIR SCRATCH_BASE [PROGRAM...]" >&2
    exit 2
    ;;
esac
