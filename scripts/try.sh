#!/usr/bin/env bash
# Tries the whole program on one computer: installs what is missing, builds
# the program for a reference service on port N (--port N, 8080 by default)
# in build-try/ (a folder that scripts/test.sh leaves alone), links
# ./tarnwick to it, starts that service, runs examples/hello.py on it, shows
# the Quick start's next commands for that port and exits with the script's
# status. The service is stopped on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: ./scripts/try.sh [--port N]  (a port from 1 to 65535 on 127.0.0.1; 8080 by default)"
}

port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || { usage >&2; exit 2; }; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  usage >&2
  exit 2
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# Another program on the port would receive the login and the script. It is
# looked for before the set-up and the build, which take minutes on a fresh
# machine, and again before the service starts.
refuse_a_busy_port() {
  if listening; then
    echo "try.sh: port $port is already in use; stop what listens there, or choose another with --port N" >&2
    exit 1
  fi
}
refuse_a_busy_port

# Logins are approved at once by the service started below, so no browser is needed.
TARNWICK_SETUP_BROWSER="${TARNWICK_SETUP_BROWSER:-0}" ./scripts/setup.sh

build=build-try
cmake -S . -B "$build" -G Ninja -DTARNWICK_TEST_PORT="$port"
cmake --build "$build" --target tarnwick
ln -sfn "$build/tarnwick" tarnwick

refuse_a_busy_port

log=$(mktemp)
service=""
stop_service() {
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

/usr/bin/python3 reference/service.py --port "$port" --approve-all >"$log" 2>&1 &
service=$!

for _ in $(seq 100); do
  if ! kill -0 "$service" 2>/dev/null; then
    echo "try.sh: the reference service did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  listening && break
  sleep 0.1
done
if ! listening; then
  echo "try.sh: the reference service does not listen on port $port:" >&2
  cat "$log" >&2
  exit 1
fi

# The Quick start's next commands, from README.md, with the service on this
# build's port: ./tarnwick talks to that port only.
quick_start() {
  echo
  echo "try.sh: to go on, start the service and try the first five commands:"
  echo
  awk -v port="$port" '
    /^    \/usr\/bin\/python3 reference\/service\.py / { shown = 1 }
    shown { sub(/--port [0-9]+/, "--port " port); print }
    shown && /^    kill %1/ { exit }' README.md
}

# The service approves the login by itself, so the program's approval prompt
# and address ask for nothing: one line says so instead. Everything else on
# standard error passes as it comes; an interrupt is the program's to handle.
approves_by_itself() {
  trap '' INT
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "Approve in your browser. This command will continue here." ]; then
      echo "try.sh: logging in; the reference service approves the login by itself"
      IFS= read -r line || true
    else
      printf '%s\n' "$line"
    fi
  done
}

exec 3>&1
set +e
./tarnwick examples/hello.py 2>&1 1>&3 3>&- | approves_by_itself >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -eq 0 ]; then
  quick_start >&2
fi
exit "$status"
