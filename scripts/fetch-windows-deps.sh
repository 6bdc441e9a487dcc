#!/usr/bin/env bash
# Builds the libraries that the Windows program links, OpenSSL and zlib, from
# Debian 12's source packages, as static libraries for x86-64 Windows with
# the posix-thread MinGW-w64 cross compiler, into a folder that the Windows
# toolchain file (cmake/toolchains/x86_64-w64-mingw32.cmake, which runs this)
# searches:
#
#   scripts/fetch-windows-deps.sh [DIR]     (default third_party/windows-amd64)
#
#   DIR/include   openssl/, zlib.h, zconf.h, and boost, a link to the
#                 machine's Boost 1.81 headers (libboost1.81-dev)
#   DIR/lib       libssl.a, libcrypto.a, libz.a
#   DIR/.versions the source packages' versions
#
# apt fetches the sources from this machine's Debian release (its -updates
# and -security suites too) with a setup of its own (scripts/debian-archive.sh):
# apt checks the signature of each suite's InRelease file against the Debian
# archive keyring, the Sources index against its hashes, and the .dsc and
# tarballs against the index's; dpkg-source -x checks the tarballs against the
# .dsc and applies Debian's patches. The versions are pinned: when the archive
# no longer holds one, the script fails and names what it holds. Nothing is
# done when DIR already holds these versions. JOBS sets the compile's
# parallel jobs (default: every core).
#
# The libraries are the same bytes in any folder: each is built inside its
# own source tree, which the compiler sees through relative paths only, and
# OpenSSL's build date is its Debian changelog's (SOURCE_DATE_EPOCH).
set -euo pipefail

sources=(openssl=3.0.22-1~deb12u2 zlib=1:1.2.13.dfsg-1+deb12u1)
host=x86_64-w64-mingw32
boost_headers=/usr/include/boost

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/debian-archive.sh"
dir=${1:-$root/third_party/windows-amd64}
jobs=${JOBS:-$(nproc)}
say() { printf 'fetch-windows-deps: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
have() { [ "$(cat "$dir/.versions" 2>/dev/null)" = "$(printf '%s\n' "${sources[@]}")" ]; }

have && exit 0
debian_require apt-cache dpkg-source dpkg-parsechangelog make perl "$host-gcc-posix" "$host-ar"
[ -d "$boost_headers" ] || die "$boost_headers is missing (package libboost1.81-dev)"

debian_fetch_start "$dir"
mkdir -p "$work/download" "$work/out/include" "$work/out/lib"
debian_apt_setup "$work" deb-src
say "looking for Debian's ${sources[*]} ($(debian_release_sources | tr '\n' ' '))"
debian_apt_update "$work" "a source"

# fetch NAME VERSION: the package's source, checked and patched, in
# $work/NAME; its changelog's time in $work/NAME.time.
fetch() {
  local name=$1 version=$2 versions dsc
  versions=$(apt-cache "${debian_apt[@]}" showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  grep -qxF "$version" <<<"$versions" ||
    die "$name $version is not in the archive any more (it has: $(echo ${versions:-nothing})); pin a newer version in $0"
  (cd "$work/download" && apt-get "${debian_apt[@]}" -q source --download-only "$name=$version") >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; die "apt-get source $name failed"; }
  # The .dsc's own signature is its uploader's, whose key is not needed: apt
  # has matched the file to the archive's signed index.
  dsc=$work/download/${name}_${version#*:}.dsc
  dpkg-source -x "$dsc" "$work/$name" >"$work/$name.unpack.log" 2>&1 ||
    { cat "$work/$name.unpack.log" >&2; die "dpkg-source -x $name failed"; }
  dpkg-parsechangelog -l "$work/$name/debian/changelog" -STimestamp >"$work/$name.time"
  say "$name $version: $(grep -c '^dpkg-source: info: applying ' "$work/$name.unpack.log" || true) Debian patches applied"
}

build_openssl() {
  say "building OpenSSL for $host"
  # The folders that the library reads its configuration and engines from
  # are under Windows' usual one for programs that administrators install
  # (C:/Program Files/OpenSSL/ssl, ...), which users cannot write, and never a
  # path of this machine.
  (cd "$work/openssl" &&
    SOURCE_DATE_EPOCH=$(cat "$work/openssl.time") ./Configure mingw64 "--cross-compile-prefix=$host-" CC=gcc-posix \
      no-shared no-tests no-module "--prefix=C:/Program Files/OpenSSL" --libdir=lib &&
    SOURCE_DATE_EPOCH=$(cat "$work/openssl.time") make -j "$jobs" build_libs) >"$work/openssl.build.log" 2>&1 ||
    { tail -40 "$work/openssl.build.log" >&2; die "building OpenSSL failed"; }
  cp -R "$work/openssl/include/openssl" "$work/out/include/"
  cp "$work/openssl/libssl.a" "$work/openssl/libcrypto.a" "$work/out/lib/"
}

build_zlib() {
  say "building zlib for $host"
  # Debian's source leaves out zlib's win32/ makefiles; its configure knows
  # MinGW by the host name.
  (cd "$work/zlib" && CHOST=$host CC="$host-gcc-posix" ./configure --static &&
    make -j "$jobs" libz.a) >"$work/zlib.build.log" 2>&1 || { tail -40 "$work/zlib.build.log" >&2; die "building zlib failed"; }
  cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$work/out/include/"
  cp "$work/zlib/libz.a" "$work/out/lib/"
}

for source in "${sources[@]}"; do
  fetch "${source%%=*}" "${source#*=}"
done
build_openssl
build_zlib
# Boost is headers only here (Boost.JSON's sources are compiled into the
# program): a folder with the headers alone, so that the cross compiler never
# sees the machine's own C library headers beside them.
ln -s "$boost_headers" "$work/out/include/boost"
printf '%s\n' "${sources[@]}" >"$work/out/.versions"

if [ -e "$dir" ]; then mv "$dir" "$work/old"; fi
mv "$work/out" "$dir"
say "built into $dir: ${sources[*]}"
