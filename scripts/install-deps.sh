#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need, and only those that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libsimdjson-dev libre2-dev libfmt-dev libxxhash-dev
  libhiredis-dev redis-server
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  wrk nginx-light python3 python3-pytest
  prometheus
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus-daemon chromium nodejs
  dpkg-dev lintian systemd man-db groff desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm; other node packagings bring their own.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
