#!/usr/bin/env bash
# Installs every Debian package that building, testing and the reference service
# need (the Windows cross build's too: MinGW-w64, wine, GoogleTest's source, and
# make and perl for building OpenSSL), and fetches the libssh2 source that the
# build compiles. Non-interactive and idempotent: only missing packages are
# installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev zlib1g-dev dpkg-dev patch debian-archive-keyring
  libgtest-dev libgmock-dev unicode-data
  python3-aiohttp python3-asyncssh python3-pytest python3-pexpect rsync
  openssh-client openssh-server tmux tinyproxy
  afl++ clang-16 libclang-rt-16-dev
  vde2 nftables iproute2 iputils-ping
  man-db zsh fish lintian
  g++-aarch64-linux-gnu qemu-user-static
  g++-mingw-w64-x86-64-posix wine wine64 googletest make perl
)
if [ "${TARNWICK_SETUP_BROWSER:-1}" = 1 ]; then
  packages+=(chromium nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  # nodejs and npm may come from another repository that bundles npm with node.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The libssh2 source that CMake builds: Debian's source package (scripts/fetch-libssh2.sh pins the version).
"$(dirname "$0")/fetch-libssh2.sh"
