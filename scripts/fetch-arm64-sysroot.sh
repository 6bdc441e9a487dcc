#!/usr/bin/env bash
# Fetches the arm64 libraries that the cross-built program links, from Debian
# 12's arm64 packages, and unpacks them into a folder that serves as the
# cross build's sysroot (cmake/toolchains/aarch64-linux-gnu.cmake runs this).
#
#   scripts/fetch-arm64-sysroot.sh [DIR]     (default third_party/debian12-arm64)
#
# apt reads this machine's Debian release from its archives, with an apt
# setup of its own (scripts/debian-archive.sh) and architecture arm64 only,
# so neither the system's apt setup nor dpkg's architectures change; apt
# checks the signatures and each .deb's hash; dpkg-deb -x unpacks them.
# The C library and the compiler's own libraries are the cross toolchain's
# (g++-aarch64-linux-gnu). DIR/.packages lists the packages and versions
# unpacked; nothing is done when it names the packages below already.
set -euo pipefail

packages=(libssl-dev zlib1g-dev libboost1.81-dev libboost-json1.81-dev libboost-container1.81-dev
  libgtest-dev libgmock-dev)
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/debian-archive.sh"
dir=${1:-$root/third_party/debian12-arm64}
say() { printf 'fetch-arm64-sysroot: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
have() { [ -f "$dir/.packages" ] && [ "$(cut -d= -f1 "$dir/.packages")" = "$(printf '%s\n' "${packages[@]}")" ]; }

have && exit 0
debian_require dpkg-deb

debian_fetch_start "$dir"
mkdir -p "$work/download" "$work/root"
debian_apt_setup "$work" deb arm64

say "fetching Debian's arm64 ${packages[*]} ($(debian_release_sources | tr '\n' ' '))"
debian_apt_update "$work" "an arm64 package"
(cd "$work/download" && apt-get "${debian_apt[@]}" -q download "${packages[@]}") >"$work/download.log" 2>&1 ||
  { cat "$work/download.log" >&2; die "apt-get download failed"; }

: >"$work/root/.packages"
for package in "${packages[@]}"; do
  deb=$(ls "$work/download/${package}"_*_arm64.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || die "$package: no arm64 package was downloaded"
  dpkg-deb -x "$deb" "$work/root"
  printf '%s=%s\n' "$package" "$(dpkg-deb -f "$deb" Version)" >>"$work/root/.packages"
done
# The shared libraries' links point into runtime packages that are not
# unpacked; without them a link finds only the static archives.
find "$work/root" -xtype l -delete

if [ -e "$dir" ]; then mv "$dir" "$work/old"; fi
mv "$work/root" "$dir"
say "unpacked into $dir: $(tr '\n' ' ' <"$dir/.packages")"
