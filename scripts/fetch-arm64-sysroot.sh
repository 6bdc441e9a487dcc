#!/usr/bin/env bash
# Fetches the arm64 libraries that the cross-built program links, from Debian
# 12's arm64 packages, and unpacks them into a folder that serves as the
# cross build's sysroot (cmake/toolchains/aarch64-linux-gnu.cmake runs this).
#
#   scripts/fetch-arm64-sysroot.sh [DIR]     (default third_party/debian12-arm64)
#
# apt reads the archives that this machine's apt sources name for its Debian
# release (with its -updates and -security suites), with a sources list,
# state, cache and architecture of its own (arm64 only), so neither the
# system's apt setup nor dpkg's architectures change. apt checks the suites'
# InRelease signatures against the Debian archive keyring and each .deb
# against the hashes of the signed Packages index; dpkg-deb -x unpacks them.
# The C library and the compiler's own libraries are the cross toolchain's
# (g++-aarch64-linux-gnu). DIR/.packages lists the packages and versions
# unpacked; nothing is done when it names the packages below already.
set -euo pipefail

packages=(libssl-dev zlib1g-dev libboost1.81-dev libboost-json1.81-dev libboost-container1.81-dev
  libgtest-dev libgmock-dev)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/third_party/debian12-arm64}
say() { printf 'fetch-arm64-sysroot: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
have() { [ -f "$dir/.packages" ] && [ "$(cut -d= -f1 "$dir/.packages")" = "$(printf '%s\n' "${packages[@]}")" ]; }

have && exit 0
for tool in apt-get dpkg-deb flock; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[ -r "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"

mkdir -p "$(dirname "$dir")"
# Build folders configured at the same time share the folder: one fetches.
exec 9>"$dir.lock"
flock 9
have && exit 0

# The archives and suites of this machine's release, from apt's own reading of
# its sources (one-line and deb822 entries alike).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
sources=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
  awk -v release="$codename" '$1 == release || index($1, release "-") == 1' | sort -u)
[ -n "$sources" ] || die "no apt source of this machine is for the Debian release '$codename'"

work=$(mktemp -d "$dir.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/state" "$work/download" "$work/root"
touch "$work/state/status"
while read -r suite uri; do
  printf 'deb [arch=arm64 signed-by=%s] %s %s main\n' "$keyring" "$uri" "$suite"
done <<<"$sources" >"$work/sources.list"
# apt's whole setup for this fetch, whatever the machine's apt.conf.d says:
# signed indexes and verified files only. As root, apt would download as the
# user _apt, who cannot reach a checkout inside a private folder.
cat >"$work/apt.conf" <<CONF
Dir::Etc::SourceList "$work/sources.list"; Dir::Etc::SourceParts "-";
Dir::State "$work/state"; Dir::State::Lists "$work/lists"; Dir::State::status "$work/state/status";
Dir::Cache "$work/cache"; APT::Architecture "arm64";
#clear APT::Architectures;
APT::Architectures { "arm64"; };
Acquire::AllowInsecureRepositories "false"; Acquire::AllowDowngradeToInsecureRepositories "false";
APT::Get::AllowUnauthenticated "false";
$([ "$(id -u)" != 0 ] || echo 'APT::Sandbox::User "root";')
CONF
apt=(-c "$work/apt.conf")

say "fetching Debian's arm64 ${packages[*]} ($(echo $sources | tr '\n' ' '))"
apt-get "${apt[@]}" -q update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; die "apt-get update failed"; }
if grep -qE '^(W|E):' "$work/update.log"; then
  cat "$work/update.log" >&2
  die "an arm64 package index is not verified"
fi
(cd "$work/download" && apt-get "${apt[@]}" -q download "${packages[@]}") >"$work/download.log" 2>&1 ||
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
