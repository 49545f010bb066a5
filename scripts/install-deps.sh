#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the demo
# need and the machine lacks: the packages that scripts/packages.txt marks
# "host". Needs root (or sudo).
set -euo pipefail

list=$("$(dirname "$0")/packages.sh" host)
mapfile -t packages <<<"$list"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
