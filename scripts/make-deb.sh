#!/usr/bin/env bash
# Makes the Debian package of a release build folder's program.
#
#   scripts/make-deb.sh --build DIR [--program NAME] [--out DIR]
#
#   --build DIR     a release build folder (TARNWICK_RELEASE=ON), built
#   --program NAME  the program in DIR to package (default tarnwick; the
#                   tests package tarnwick-e2e, which talks to the reference
#                   service)
#   --out DIR       where the package goes (default DIR of --build)
#
# Prints the package's path. The package is the same bytes for the same
# program and sources: every file gets the time SOURCE_DATE_EPOCH (when unset,
# the time of the source's last commit, else of the changelog's entry), fixed
# modes, owner root, and dpkg-deb writes the files in name order.
#
#   /usr/bin/tarnwick                 packaging/deb/tarnwick, which starts:
#   /usr/lib/tarnwick/tarnwick        the program
#   /usr/share/man/man1/tarnwick.1.gz
#   /usr/share/bash-completion/completions/tarnwick, zsh's and fish's
#   /usr/share/doc/tarnwick/copyright          from src/cli/notices.txt (copyright.py)
#   /usr/share/doc/tarnwick/changelog.Debian.gz
#   /usr/share/lintian/overrides/tarnwick
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)

build="" program=tarnwick out=""
usage() { sed -n '4,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --program) [ $# -ge 2 ] || usage; program=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$build" ] || usage
die() { printf 'make-deb: %s\n' "$*" >&2; exit 1; }
settings=$build/deb-settings.sh
[ -f "$settings" ] || die "$build is not a configured release build folder (no deb-settings.sh)"
. "$source/scripts/build-folder.sh"
refusal=$(not_for_release "$build")
[ -z "$refusal" ] || die "$refusal"
[ -x "$build/$program" ] || die "$build/$program is not built"
# DEB_PROGRAM_VERSION, DEB_ARCH, DEB_MAINTAINER, DEB_HOMEPAGE, written by CMake.
. "$settings"
out=${out:-$build}

deb=$source/packaging/deb
# The package's version is its changelog's: the program's, a "-" and the
# package's own revision.
version=$(dpkg-parsechangelog -l "$deb/changelog" -S Version)
[ "${version%-*}" = "$DEB_PROGRAM_VERSION" ] && [ "$version" != "${version%-*}" ] ||
  die "packaging/deb/changelog's last entry is version $version; the program is $DEB_PROGRAM_VERSION"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l "$deb/changelog" -S Timestamp)
fi
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
put() { # put MODE FROM TO: a copy of FROM at TO below the package root
  install -D -m "$1" "$2" "$root/$3"
}
put 755 "$deb/tarnwick" usr/bin/tarnwick
put 755 "$build/$program" usr/lib/tarnwick/tarnwick
put 644 "$source/completions/tarnwick.bash" usr/share/bash-completion/completions/tarnwick
put 644 "$source/completions/_tarnwick" usr/share/zsh/vendor-completions/_tarnwick
put 644 "$source/completions/tarnwick.fish" usr/share/fish/vendor_completions.d/tarnwick.fish
put 644 "$deb/lintian-overrides" usr/share/lintian/overrides/tarnwick
doc=$root/usr/share/doc/tarnwick
mkdir -p "$doc" "$root/usr/share/man/man1"
gzip -9nc "$source/man/tarnwick.1" >"$root/usr/share/man/man1/tarnwick.1.gz"
gzip -9nc "$deb/changelog" >"$doc/changelog.Debian.gz"
/usr/bin/python3 "$deb/copyright.py" "$source/src/cli/notices.txt" >"$doc/copyright"

mkdir "$root/DEBIAN"
size=$(find "$root/usr" -type f -printf '%s\n' | awk '{ k += int(($1 + 1023) / 1024) } END { print k }')
sed -e "s|@VERSION@|$version|; s|@ARCH@|$DEB_ARCH|; s|@MAINTAINER@|$DEB_MAINTAINER|" \
  -e "s|@SIZE@|$size|; s|@HOMEPAGE@|$DEB_HOMEPAGE|" "$deb/control" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"

# What the sources' checkout and this umask left must not reach the package.
find "$root" -type d -exec chmod 755 {} +
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" "$root/usr/share/man/man1/tarnwick.1.gz" \
  "$doc/changelog.Debian.gz" "$doc/copyright"
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
package=$out/tarnwick_${version}_${DEB_ARCH}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
printf '%s\n' "$package"
