# Fetching from the Debian archive with apt, without touching the system's
# apt setup: sourced by the scripts that fetch Debian packages for the cross
# builds (fetch-arm64-sysroot.sh, fetch-windows-deps.sh). The caller defines
# say, die and have (whether the folder holds what it fetches already).
#
# apt reads the archives that this machine's apt sources name for its Debian
# release (with its -updates and -security suites), with a sources list,
# state and cache of its own. apt checks the suites' InRelease signatures
# against the Debian archive keyring, the indexes against the hashes in
# InRelease, and each file it downloads against the hashes of the signed
# index.

debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# debian_require TOOL...: the tools, and the keyring, are there.
debian_require() {
  local tool
  for tool in apt-get flock "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
  done
  [ -r "$debian_keyring" ] || die "$debian_keyring is missing (package debian-archive-keyring)"
}

# debian_fetch_start DIR: takes DIR's lock (build folders configured at the
# same time share the folder: one fetches, and the others find it done) and
# makes the work folder $work beside DIR, removed on exit.
debian_fetch_start() {
  local dir=$1
  mkdir -p "$(dirname "$dir")"
  exec 9>"$dir.lock"
  flock 9
  have && exit 0
  work=$(mktemp -d "$dir.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
}

# debian_release_sources: "SUITE URI" lines, one a suite of this machine's
# release, from apt's own reading of its sources (one-line and deb822 entries
# alike).
debian_release_sources() {
  local codename sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  sources=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
    awk -v release="$codename" '$1 == release || index($1, release "-") == 1' | sort -u)
  [ -n "$sources" ] || die "no apt source of this machine is for the Debian release '$codename'"
  printf '%s\n' "$sources"
}

# debian_apt_setup WORK KIND [ARCH]: a private apt in folder WORK whose
# sources are this release's suites as KIND entries (deb or deb-src), for
# architecture ARCH (default: the machine's). Sets the array debian_apt, the
# options that every apt-get and apt-cache call of the fetch takes.
debian_apt_setup() {
  local work=$1 kind=$2 arch=${3:-} sources suite uri
  sources=$(debian_release_sources)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/state"
  touch "$work/state/status"
  while read -r suite uri; do
    printf '%s [%ssigned-by=%s] %s %s main\n' "$kind" "${arch:+arch=$arch }" "$debian_keyring" "$uri" "$suite"
  done <<<"$sources" >"$work/sources.list"
  # apt's whole setup for this fetch, whatever the machine's apt.conf.d says:
  # signed indexes and verified files only. As root, apt would download as
  # the user _apt, who cannot reach a checkout inside a private folder.
  {
    echo "Dir::Etc::SourceList \"$work/sources.list\"; Dir::Etc::SourceParts \"-\";"
    echo "Dir::State \"$work/state\"; Dir::State::Lists \"$work/lists\"; Dir::State::status \"$work/state/status\";"
    echo "Dir::Cache \"$work/cache\";"
    if [ -n "$arch" ]; then
      echo "APT::Architecture \"$arch\";"
      echo "#clear APT::Architectures;"
      echo "APT::Architectures { \"$arch\"; };"
    fi
    echo 'Acquire::AllowInsecureRepositories "false"; Acquire::AllowDowngradeToInsecureRepositories "false";'
    echo 'APT::Get::AllowUnauthenticated "false";'
    [ "$(id -u)" != 0 ] || echo 'APT::Sandbox::User "root";'
  } >"$work/apt.conf"
  debian_apt=(-c "$work/apt.conf")
}

# debian_apt_update WORK WHAT: reads the signed indexes; fails when one could
# not be fetched or verified (apt-get update only warns about that).
debian_apt_update() {
  local work=$1 what=$2
  apt-get "${debian_apt[@]}" -q update >"$work/update.log" 2>&1 ||
    { cat "$work/update.log" >&2; die "apt-get update failed"; }
  if grep -qE '^(W|E):' "$work/update.log"; then
    cat "$work/update.log" >&2
    die "$what index is not verified (does $debian_keyring hold the archive's current keys?)"
  fi
}
