#!/usr/bin/env bash
# Makes the release artefacts of this checkout's commit in one folder:
#
#   scripts/release.sh [--out DIR] [--check] [-- CMAKE-SETTINGS...]
#
#   --out DIR   where the artefacts go (default release/); made afresh
#   --check     build everything a second time, in other build folders, and
#               show that both builds give the same bytes (diffoscope, when
#               installed, shows where they differ); status 1 when they differ
#   -- ...      settings for every build's configure, such as
#               -DTARNWICK_ORIGIN=https://rental.example.com
#
#   tarnwick-linux-amd64, tarnwick-linux-arm64   the self-contained programs
#   tarnwick_<version>-<revision>_amd64.deb, ..._arm64.deb  their packages
#   tarnwick-windows-amd64.exe                   the program for Windows
#   SHA256SUMS                                   sha256sum's lines for the five
#
# The builds are reproducible: the same commit gives the same bytes in any
# folder, and SOURCE_DATE_EPOCH is the commit's time. The amd64 program is the
# preset release (build-release/); the arm64 one is cross-built with the
# preset release-arm64 (build-release-arm64/) and the Windows one with the
# preset release-windows-amd64 (build-release-windows-amd64/), each where this
# checkout has the preset.
# JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

out=release check=0 settings=()
usage() { sed -n '4,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --check) check=1; shift ;;
    --) shift; settings=("$@"); break ;;
    *) usage ;;
  esac
done
say() { printf 'release: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
jobs=${JOBS:-$(nproc)}
. scripts/build-folder.sh

git rev-parse --verify -q HEAD >/dev/null || die "not a git checkout with a commit"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "warning: the checkout has uncommitted changes; the artefacts are not those of $(git rev-parse --short HEAD)"
# The environment that could reach the bytes, fixed.
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export LC_ALL=C TZ=UTC
umask 022

# The architectures this checkout can build, each with its preset; Linux's
# by their Debian names, Windows' as windows-amd64.
arches=(amd64)
if grep -q '"name": *"release-arm64"' CMakePresets.json; then
  arches+=(arm64)
else
  say "arm64: not built: this checkout's CMakePresets.json has no release-arm64 preset (the arm64 cross build)"
fi
if grep -q '"name": *"release-windows-amd64"' CMakePresets.json; then
  arches+=(windows-amd64)
else
  say "windows-amd64: not built: this checkout's CMakePresets.json has no release-windows-amd64 preset"
fi
preset_of() { if [ "$1" = amd64 ]; then echo release; else echo "release-$1"; fi; }
build_dir_of() { if [ "$1" = amd64 ]; then echo build-release; else echo "build-release-$1"; fi; }
# Linux's programs come with their Debian package; Windows' alone.
targets_of() { case "$1" in windows-*) echo tarnwick ;; *) echo tarnwick deb ;; esac; }

# build ARCH DIR: the program and its package in build folder DIR.
build() {
  local preset refusal
  preset=$(preset_of "$1")
  say "$1: building in $2 (preset $preset)"
  cmake --preset "$preset" -B "$2" "${settings[@]}" >"$2.configure.log" 2>&1 || { cat "$2.configure.log" >&2; die "configuring $2 failed"; }
  # A setting after -- or one left in the folder's cache by an earlier configure.
  refusal=$(not_for_release "$2")
  [ -z "$refusal" ] || { rm -f "$2.configure.log"; die "$refusal"; }
  cmake --build "$2" -j "$jobs" --target $(targets_of "$1") >"$2.build.log" 2>&1 ||
    { tail -40 "$2.build.log" >&2; die "building in $2 failed"; }
  rm -f "$2.configure.log" "$2.build.log"
}

# gather DIR SUFFIX...: the artefacts of the build folders (one an
# architecture, after the suffix) into DIR, with their sums.
gather() {
  local dir=$1 arch build
  rm -rf "$dir"
  mkdir -p "$dir"
  for arch in "${arches[@]}"; do
    build=$(build_dir_of "$arch")$2
    case "$arch" in
      windows-*) cp "$build/tarnwick.exe" "$dir/tarnwick-$arch.exe" ;;
      *)
        cp "$build/tarnwick" "$dir/tarnwick-linux-$arch"
        cp "$build"/tarnwick_*_"$arch".deb "$dir/"
        ;;
    esac
  done
  (cd "$dir" && sha256sum -- tarnwick-linux-* tarnwick_*.deb $(ls tarnwick-windows-* 2>/dev/null) >SHA256SUMS)
}

for arch in "${arches[@]}"; do
  dir=$(build_dir_of "$arch")
  rm -f "$dir"/tarnwick_*.deb
  build "$arch" "$dir"
done
gather "$out" ""
say "made in $out/:"
(cd "$out" && ls -l -- *) >&2

if [ "$check" = 1 ]; then
  for arch in "${arches[@]}"; do
    dir=$(build_dir_of "$arch")-again
    rm -rf "$dir"
    build "$arch" "$dir"
  done
  gather "$out.again" -again
  if cmp -s "$out/SHA256SUMS" "$out.again/SHA256SUMS"; then
    say "check: a second build in other folders gives the same bytes:"
    cat "$out/SHA256SUMS" >&2
    rm -rf "$out.again"
  else
    say "check: the second build differs (its artefacts are in $out.again):"
    diff "$out/SHA256SUMS" "$out.again/SHA256SUMS" >&2 || true
    if command -v diffoscope >/dev/null; then
      while read -r _ name; do
        cmp -s "$out/$name" "$out.again/$name" || diffoscope "$out/$name" "$out.again/$name" >&2 || true
      done <"$out/SHA256SUMS"
    fi
    exit 1
  fi
fi
