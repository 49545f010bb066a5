#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the demo
# need and the machine lacks. Needs root (or sudo). The i386 root has its own
# list, in scripts/i386-root.sh.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  clang libclang-rt-14-dev                  # libFuzzer and its sanitizers
  clang-tidy clang-format cppcheck
  bubblewrap                                # the test sandbox
  strace                                    # fault injection
  libfreeipmi-dev                           # the management access library
  openipmi ipmitool freeipmi-tools          # the IPMI test peer and tools
  dmidecode                                 # a peer for the firmware scan
  crudini hyperfine                         # benchmarks
  groff man-db systemd dpkg-dev file        # manual pages, units, packaging
  debhelper devscripts lintian blhc fakeroot  # the Debian packages
  prometheus-cpp-dev                        # the exporter
  libyaml-cpp-dev libssl-dev libcrypt-dev   # its web configuration: YAML, TLS, bcrypt
  openssl                                   # test certificates
  prometheus prometheus-ipmi-exporter curl  # its peers (promtool, server)
  iproute2 python3                          # ss, for the simulator's port checks
  mmdebstrap arch-test                      # the i386 root (scripts/i386-root.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
