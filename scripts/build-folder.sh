# Sourced by make-deb.sh and release.sh: what a build folder was configured
# with, read from its CMake cache.

# not_for_release DIR: why the programs of build folder DIR must not be
# packaged or released, or nothing. A test port makes the program talk to a
# reference service on the local computer instead of the rental service,
# while --version reads as a release's.
not_for_release() {
  local cache=$1/CMakeCache.txt port
  if [ ! -f "$cache" ]; then
    echo "$1 has no CMakeCache.txt to tell its test port"
    return
  fi
  port=$(sed -n 's/^TARNWICK_TEST_PORT:[A-Z]*=//p' "$cache")
  [ -z "$port" ] || echo "$1 is configured with TARNWICK_TEST_PORT=$port: its program talks to a reference" \
    "service on this computer, so it is no release. Configure it with -DTARNWICK_TEST_PORT= (empty)"
}
