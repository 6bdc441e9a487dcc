#!/usr/bin/env bash
# Runs a Windows program under wine, in a wine prefix of its own (a folder
# made on first use), so the user's ~/.wine is never touched:
#
#   scripts/wine-run.sh PREFIX PROGRAM [ARG...]
#   scripts/wine-run.sh --stop PREFIX      (ends the prefix's server and programs)
#
# The program's standard streams and exit status are its own. The Windows
# build's CTest runs its programs through this (CMAKE_CROSSCOMPILING_EMULATOR).
#
# The prefix's wine server, and wine's background processes (wineboot starts
# them, and makes the prefix when it is new), are started here first with no
# standard streams of the caller's; otherwise they would hold the caller's
# pipes open, and a caller that reads a program's output to its end (CTest)
# would wait for them for ever. The server stays up for 30 s after the
# prefix's last program ends, so a run of many programs starts it once; the
# background processes outlive it, so whoever ran the programs ends the prefix
# with --stop when done (CTest and the end-to-end tests do).
# WINEDEBUG is -all unless set.
set -euo pipefail
if [ "${1:-}" = --stop ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --stop PREFIX" >&2; exit 2; }
  [ -d "$2" ] || exit 0
  WINEPREFIX=$(cd "$2" && pwd) wineserver -k >/dev/null 2>&1 || true
  exit 0
fi
[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARG...]" >&2; exit 2; }
prefix=$1
shift
command -v wine >/dev/null || { echo "wine-run: wine is missing (package wine)" >&2; exit 127; }
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
# The message boxes of a crash would wait for a click that never comes.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winedbg.exe=d}

(
  # One program at a time starts the server (and makes a new prefix); the
  # others wait for it. wineserver -p fails when the server is running.
  # They do not keep the lock's descriptor, which would hold the lock.
  flock 9
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
