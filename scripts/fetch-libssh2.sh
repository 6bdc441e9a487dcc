#!/usr/bin/env bash
# Fetches the libssh2 source that the client is built with, Debian's source
# package 1.11.1-6 (the 2026 security fixes) with Debian's patches applied, and
# unpacks it into a folder.
#
#   scripts/fetch-libssh2.sh [DIR]     (default third_party/libssh2)
#
# apt fetches it from the Debian archive that this machine's apt sources name,
# with a sources list, state and cache of its own, so the system's apt setup is
# left as it is. apt checks the signature of the suite's InRelease file against
# the Debian archive keyring, the Sources index against the hashes in InRelease,
# and the .dsc and tarballs against the hashes in the Sources index;
# dpkg-source -x checks the tarballs against the .dsc and applies
# debian/patches. The version is pinned: the suites are tried in order and the
# first whose index has exactly this version is used; when none has it any
# more, the script fails and names what the archive holds. Nothing is done when DIR already holds this version; the
# version is in DIR/.debian-version. CMake runs this at every configure.
set -euo pipefail

version=1.11.1-6
suites=(forky sid)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/third_party/libssh2}
say() { printf 'fetch-libssh2: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
have() { [ "$(cat "$dir/.debian-version" 2>/dev/null)" = "$version" ]; }

have && exit 0
for tool in apt-get apt-cache dpkg-source flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
[ -r "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"

parent=$(dirname "$dir")
mkdir -p "$parent"
# Build folders configured at the same time share the folder: one fetches.
exec 9>"$dir.lock"
flock 9
have && exit 0

# The archive that apt already uses for this release, from apt's own reading of
# sources.list and sources.list.d (one-line and deb822 entries alike).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
  awk -v release="$codename" '$1 == release { print $2; exit }')
[ -n "$mirror" ] || die "no apt source of this machine is for the Debian release '$codename'"

work=$(mktemp -d "$dir.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/state" "$work/download"
# As root, apt would download as the user _apt, who cannot reach a checkout
# inside a private folder (mktemp -d makes them 0700); the signature and
# checksum checks are the same either way.
sandbox=()
[ "$(id -u)" != 0 ] || sandbox=(-o APT::Sandbox::User=root)
apt=(
  -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=-
  -o "Dir::State=$work/state" -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  # Whatever the machine's apt.conf.d says: signed indexes and verified files only.
  -o Acquire::AllowInsecureRepositories=false -o Acquire::AllowDowngradeToInsecureRepositories=false
  -o APT::Get::AllowUnauthenticated=false
  "${sandbox[@]}"
)

# One suite at a time, so that the version found is known to come from it.
found=
said=()
for suite in "${suites[@]}"; do
  printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" >"$work/sources.list"
  rm -rf "$work/lists" && mkdir -p "$work/lists/partial"
  say "looking for Debian's libssh2 $version in $suite ($mirror)"
  apt-get "${apt[@]}" -q update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; die "apt-get update for $suite failed"; }
  # apt-get update only warns about an index it could not fetch or verify.
  if grep -qE '^(W|E):' "$work/update.log"; then
    cat "$work/update.log" >&2
    die "the $suite source index is not verified (does $keyring hold the archive's current keys?)"
  fi
  versions=$(apt-cache "${apt[@]}" showsrc --only-source libssh2 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  if grep -qxF "$version" <<<"$versions"; then
    found=$suite
    break
  fi
  said+=("$suite has: $(echo ${versions:-nothing})")
done
[ -n "$found" ] || die "libssh2 $version is in none of ${suites[*]} any more ($(IFS=';'; echo "${said[*]}")); pin a newer version in $0 and rebase patches/libssh2 on it"
say "fetching Debian's libssh2 $version from $found"
(cd "$work/download" && apt-get "${apt[@]}" -q source --download-only "libssh2=$version") >"$work/source.log" 2>&1 ||
  { cat "$work/source.log" >&2; die "apt-get source failed"; }

# The .dsc is signed by its uploader, whose key (package debian-keyring) is not
# needed: apt has matched it to the archive's signed index.
dsc=$work/download/libssh2_$version.dsc
dpkg-source -x "$dsc" "$work/src" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; die "dpkg-source -x failed"; }
patches=$(grep -c '^dpkg-source: info: applying ' "$work/unpack.log" || true)
printf '%s\n' "$version" >"$work/src/.debian-version"

if [ -e "$dir" ]; then mv "$dir" "$work/old"; fi
mv "$work/src" "$dir"
say "unpacked into $dir, with $patches Debian patches applied"
