#!/usr/bin/env bash
# Runs a command in an i386 Debian 12 root, the servers' architecture:
#
#   scripts/i386-root.sh [CMD [ARGS...]]     (default CMD: an interactive bash)
#
# Every package inside is Debian's own i386 build: the compilers, FreeIPMI,
# GoogleTest, the test peers (ipmi_sim, ipmitool, FreeIPMI's tools,
# dmidecode, prometheus) and the packaging tools. Debian's FreeIPMI is not
# Multi-Arch, so an i386 build beside the native one on the host would have to
# remove the host's FreeIPMI and everything that needs it; a root of its own
# does not.
#
# The root is made with mmdebstrap on first use and reused after that. It is
# made again when the package list below changes: the list's hash is kept in
# the root and compared on every run. It lives outside the tree
# (VANTIX_I386_ROOT, default /var/cache/vantix/i386-root), so every checkout
# shares it; a lock file beside it keeps runs and rebuilds apart: runs share
# the lock, a rebuild takes it alone and makes the new root under another name
# first, so a root is either whole or absent.
#
# The command runs as root in a private mount namespace: the root bound onto
# itself (bubblewrap inside needs a mount point at /), proc, sysfs, the host's
# /dev, a fresh tmpfs on /tmp and /run, and this tree at the same path as on
# the host (with its repository, for a worktree), so that the same relative
# paths work inside; the working directory is kept when it lies in the tree.
# Nothing is left mounted after the command ends. Exit status: the command's, or 2 when the root cannot be
# made or entered.
set -euo pipefail

# The second half: run by the first in a new mount namespace (as root of the
# host), it mounts and enters the root; its mounts vanish with the namespace.
if [ "${VANTIX_I386_INNER:-}" = 1 ]; then
  unset VANTIX_I386_INNER
  root=$1 top=$2 cwd=$3 git=$4
  shift 4
  must() { "$@" || { echo "i386-root: cannot enter the root: $* failed" >&2; exit 2; }; }
  must mount --make-rprivate /
  must mount --bind "$root" "$root"
  must mount -t proc proc "$root/proc"
  must mount --rbind /sys "$root/sys"
  must mount --rbind /dev "$root/dev"
  must mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  must mount -t tmpfs -o mode=755 tmpfs "$root/run"
  must mkdir -p "$root$top"
  must mount --bind "$top" "$root$top"
  if [ -n "$git" ]; then
    must mkdir -p "$root$git"
    must mount --bind "$git" "$root$git"
  fi
  # Only what the build and the tests read: the host's paths and library
  # settings mean nothing inside.
  keep=()
  for v in CI TERM FUZZ_SECONDS VANTIX_JOBS ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS DEB_BUILD_OPTIONS; do
    if [ -n "${!v+set}" ]; then keep+=("$v=${!v}"); fi
  done
  # i686 as the machine name, as on the servers and Debian's own i386
  # builders: tools that ask uname see the architecture they build for.
  exec setarch i686 chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "${keep[@]}" \
    /bin/sh -c 'cd "$0" && exec "$@"' "$cwd" "$@"
fi

packages=(
  build-essential cmake pkg-config git
  libfreeipmi-dev                           # the management access library
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  bubblewrap strace                         # the test sandbox, fault injection
  openipmi ipmitool freeipmi-tools          # the IPMI test peer and tools
  dmidecode                                 # a peer for the firmware scan
  crudini hyperfine                         # benchmarks
  prometheus-cpp-dev                        # the exporter
  libyaml-cpp-dev libssl-dev libcrypt-dev   # its web configuration: YAML, TLS, bcrypt
  openssl                                   # test certificates
  prometheus prometheus-ipmi-exporter curl  # its peers (promtool, server)
  debhelper devscripts lintian blhc fakeroot dpkg-dev mmdebstrap arch-test
  groff man-db systemd file mount procps util-linux iproute2 python3
)
suite=bookworm
# Bump when the way the root is made changes in a way the list does not show.
layout=1

die() { echo "i386-root: $*" >&2; exit 2; }

[ "$(id -u)" = 0 ] || die "needs root (mounts and chroot)"
top=$(cd "$(dirname "$0")/.." && pwd -P)
root=${VANTIX_I386_ROOT:-/var/cache/vantix/i386-root}
case "$root" in /*) ;; *) die "VANTIX_I386_ROOT must be an absolute path" ;; esac
root=${root%/}
case "$top/" in "$root"/*) die "the tree lies inside the root $root" ;; esac
mkdir -p "$(dirname "$root")"

want=$(printf '%s\n' "suite=$suite" "layout=$layout" "${packages[@]}" | LC_ALL=C sort | sha256sum | cut -c1-64)
stamp=.vantix-i386-root

current() { [ "$(cat "$root/$stamp" 2>/dev/null)" = "$want" ]; }

build_root() {
  for tool in mmdebstrap arch-test; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
  done
  local new="$root.new" old="$root.old" mirrors=() list
  rm -rf -- "$new" "$old"
  # The host's Debian sources, so that the root comes from the same mirror
  # as everything else on the machine.
  for list in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$list" ]; then mirrors=("$list"); break; fi
  done
  echo "i386-root: making $root (${#packages[@]} packages)" >&2
  local include
  include=$(IFS=,; echo "${packages[*]}")
  if ! mmdebstrap --quiet --arch=i386 --variant=apt --include="$include" \
       "$suite" "$new" "${mirrors[@]}" </dev/null >&2; then
    rm -rf -- "$new"
    die "mmdebstrap failed"
  fi
  printf '%s\n' "$want" >"$new/$stamp"
  if [ -e "$root" ]; then mv -- "$root" "$old"; fi
  mv -- "$new" "$root"
  rm -rf -- "$old"
}

# Runs hold the lock shared for as long as they use the root; a rebuild
# waits for them and holds it alone.
exec 9>>"$root.lock"
flock -s 9
if ! current; then
  flock -x 9
  current || build_root
  flock -s 9
fi

if [ $# -eq 0 ]; then set -- bash -l; fi
cwd=$(pwd -P)
case "$cwd/" in "$top"/*) ;; *) cwd=$top ;; esac

# A worktree's .git names the repository's own directory elsewhere: bind it
# too, so that git works inside as it does on the host.
git=
if command -v git >/dev/null; then
  git=$(git -C "$top" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  case "$git/" in /*) ;; *) git= ;; esac
  case "$git/" in "$top"/*) git= ;; esac
  [ -z "$git" ] || [ -d "$git" ] || git=
fi

# The lock stays with this process, not with the command: a test that
# counts its open descriptors must not find it.
rc=0
VANTIX_I386_INNER=1 unshare --mount --propagation private "$0" "$root" "$top" "$cwd" "$git" "$@" 9>&- || rc=$?
exit "$rc"
