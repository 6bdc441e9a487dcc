#!/usr/bin/env bash
# Shows that the self-contained release program runs on Debian 11 (glibc 2.31).
#
#   scripts/check-release-debian11.sh [--root DIR] [--build DIR] [--port P]
#                                     [--arm64-root DIR] [--arm64-build DIR] [--no-arm64]
#
#   --root DIR   a Debian 11 root; made there with debootstrap when DIR holds
#                none (default /var/tmp/tarnwick-bullseye)
#   --build DIR  build folder for the release-way programs, configured and
#                built here (default build-release-debian11)
#   --port P     port of the reference service; the TLS fake listens on P+1
#                (default 18580)
#   --arm64-root DIR, --arm64-build DIR   the same for the arm64 programs
#                (default /var/tmp/tarnwick-bullseye-arm64, build-release-arm64-debian11)
#   --no-arm64   leaves the arm64 programs out
#
# It builds tarnwick, the test-port program and the TLS test program the
# release way, checks that they are static and stripped and that libssh2 is
# the build's own from Debian's source package, and then runs them inside
# the root: --version and --help, a script run against the reference
# service on this computer (the root shares its network), name lookup through
# /etc/hosts and through DNS (a small responder on a loopback address), also
# with a name service module of the root's own named in nsswitch.conf, and
# the trust store: the Debian, Fedora and openSUSE bundle paths, SSL_CERT_FILE
# and SSL_CERT_DIR, against a TLS fake with a self-signed certificate.
# The arm64 programs, cross-built with cmake/toolchains/aarch64-linux-gnu.cmake,
# run in an arm64 Debian 11 root under qemu-user (qemu-aarch64-static, copied
# into the root and named on each command line): --version and a script run
# against the reference service, with its login beside the program. That root
# is debootstrap's first stage only (--foreign): the second stage runs the
# root's own arm64 programs, which start one another, and that needs qemu's
# binfmt registration, which this script does not make. The first stage has
# every file of the root's packages in place, glibc 2.31 included, and the
# static program needs nothing that the second stage would configure.
# It also makes the Debian package of the release program (scripts/make-deb.sh)
# and installs it in the root with dpkg: its files where they belong, and
# tarnwick --version and a bash completion from there; then the package of the
# test-port program, whose command a user without root runs twice and logs in
# once, the login kept in ~/.config/tarnwick.
#
# Run it as root (chroot and mount), with debootstrap installed when the root
# is still to be made; with strace installed it also lists the trust store
# files that the program opens. The checks run in an overlay over the root,
# so the root keeps its own files; only the packages ca-certificates and
# libnss-myhostname are installed into it once when missing. Every service,
# mount and temporary file of the run is gone at the end. The exit status is 1
# when any check failed.
set -euo pipefail
cd "$(dirname "$0")/.."

root=/var/tmp/tarnwick-bullseye
build=build-release-debian11
port=18580
arm64=1
arm64_root=/var/tmp/tarnwick-bullseye-arm64
arm64_build=build-release-arm64-debian11
usage() { sed -n '4,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --arm64-root) [ $# -ge 2 ] || usage; arm64_root=$2; shift 2 ;;
    --arm64-build) [ $# -ge 2 ] || usage; arm64_build=$2; shift 2 ;;
    --no-arm64) arm64=0; shift ;;
    *) usage ;;
  esac
done
case "$port" in '' | *[!0-9]*) usage ;; esac
tls_port=$((port + 1))
# A loopback address of its own for the DNS responder, which must use port 53.
dns_address=127.0.85.80
python=/usr/bin/python3

say() { printf '%s\n' "$*"; }
die() { say "check-release-debian11: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root: the checks use chroot and mount"
for tool in cmake ninja openssl chroot mount readelf "$python"; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
qemu=$(command -v qemu-aarch64-static || true)
if [ "$arm64" = 1 ]; then
  [ -n "$qemu" ] || die "qemu-aarch64-static is missing (package qemu-user-static; or --no-arm64)"
  command -v aarch64-linux-gnu-g++-12 >/dev/null || die "aarch64-linux-gnu-g++-12 is missing (package g++-aarch64-linux-gnu; or --no-arm64)"
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$tls_port"; do
  if listening "$p"; then die "port $p is already in use"; fi
done

# --- Everything below is undone by cleanup, on every way out.
work=$(mktemp -d /var/tmp/tarnwick-check.XXXXXX)
mnt=$work/root
mnt64=$work/root-arm64
pids=()
cleanup() {
  local pid root left=""
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for root in "$mnt" "$mnt64"; do
    if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc" || true; fi
    if mountpoint -q "$root" 2>/dev/null; then umount "$root" || true; fi
    if mountpoint -q "$root" 2>/dev/null; then left=$root; fi
  done
  if [ -n "$left" ]; then
    say "check-release-debian11: $left is still mounted; $work is left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
pass() { say "ok    $1"; }
failed() {
  say "FAIL  $1"
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'
  failures=$((failures + 1))
}
# capture COMMAND...: its status, standard output and error in $rc, $out, $err
# (the texts without their final newlines).
capture() {
  rc=0
  "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
# check WHAT CONDITION: CONDITION is shell text, tested after a capture.
check() {
  if eval "$2"; then pass "$1"; else failed "$1" "$(printf 'status %s\nstdout: %s\nstderr: %s' "$rc" "$out" "$err")"; fi
}

# A program inside the root, with a clean environment; NAME=VALUE words may come first.
inroot() { chroot "$mnt" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C "$@"; }

wait_for() {
  local i
  for i in $(seq 100); do
    if listening "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# --- The release-way programs.
say "== building the release-way programs in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON \
  -DTARNWICK_E2E_PORT="$port" -DTARNWICK_TLS_TEST_ORIGIN="https://localhost:$tls_port" >"$work/configure.log" \
  || { cat "$work/configure.log"; die "configuring $build failed"; }
cmake --build "$build" --target tarnwick tarnwick-e2e tarnwick-tls >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log"; die "building in $build failed"; }

say "== the programs"
for program in tarnwick tarnwick-e2e tarnwick-tls; do
  path=$build/$program
  capture ldd "$path"
  check "$program: ldd says \"not a dynamic executable\"" '[[ "$out$err" == *"not a dynamic executable"* ]]'
  capture readelf -lS "$path"
  check "$program: no program interpreter, no dynamic section" \
    '[ "$rc" = 0 ] && [[ "$out" != *INTERP* ]] && [[ "$out" != *" .dynamic "* ]]'
  check "$program: stripped (no symbol table, no debug sections)" \
    '[[ "$out" != *" .symtab "* ]] && [[ "$out" != *" .debug_"* ]]'
done
size=$(stat -c %s "$build/tarnwick")
rc=0 out="$size bytes ($(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }') MiB)" err=""
check "tarnwick is $out, under 8 MiB" '[ "$size" -lt $((8 * 1024 * 1024)) ]'
capture grep -oE '^[^ (]+\.a\(' "$build/tarnwick.map"
archives=$(printf '%s\n' "$out" | sed 's/($//; s#.*/##' | grep -v '^libtw_' | sort -u | tr '\n' ' ')
for archive in libssh2.a libssl.a libcrypto.a libz.a libstdc++.a libc.a; do
  rc=0 out="$archives" err=""
  check "the link map has members of $archive" '[[ " $archives" == *" $archive "* ]]'
done
# libssh2 is the build's own, from Debian's source package, not the system's.
libssh2=$(sed -n 's/^TARNWICK_LIBSSH2_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
debian=$(sed -n 's/^TARNWICK_LIBSSH2_DEBIAN_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
capture grep -oE '^[^ (]*libssh2\.a\(' "$build/tarnwick.map"
out=$(printf '%s\n' "$out" | sed 's/($//' | sort -u)
check "the link map's libssh2.a is $build's own ($out): libssh2 $libssh2 from Debian's source package $debian" \
  '[ "$out" = libssh2/src/libssh2.a ] && [ -n "$debian" ] && printf "1.11.1\n%s\n" "$libssh2" | sort -VC'
# The compile lines of the program's own code and of libssh2: link-time
# optimisation, and -O2 as the last optimisation level (the two Beast units
# are -Os on purpose).
capture ninja -C "$build" -t commands tarnwick
compiles=$(printf '%s\n' "$out" | grep -E ' -c [^ ]+\.(cpp|c)$' | grep -v '/tools/unicode_table\.cpp$' || true)
bad=$(printf '%s\n' "$compiles" | while read -r line; do
  level=$(printf '%s\n' "$line" | grep -oE ' -O[0-3s]' | tail -1 | tr -d ' ')
  file=${line##* -c }
  case "$level:$file" in
    -O2:* | -Os:*/platform/net/http.cpp | -Os:*/platform/net/websocket.cpp) ;;
    *) printf '%s %s\n' "$level" "$file" ;;
  esac
  [[ "$line" == *-flto* ]] || printf 'no -flto: %s\n' "$file"
done)
rc=0 out=$(printf '%s\n' "$compiles" | wc -l) err=$bad
check "every compile line of tarnwick ($out, libssh2's $(printf '%s\n' "$compiles" | grep -c '/libssh2/src/')) has -flto and -O2 (-Os for http, websocket)" \
  '[ "$out" -gt 10 ] && [ -z "$bad" ]'

# --- The Debian 11 root, with a trust store and a name service module of the
# system's own (myhostname), which the static program must never load.
packages=(ca-certificates libnss-myhostname)
if [ ! -f "$root/etc/debian_version" ]; then
  command -v debootstrap >/dev/null || die "debootstrap is missing"
  say "== making a Debian 11 root in $root with debootstrap"
  mkdir -p "$root"
  debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bullseye "$root" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; die "debootstrap failed"; }
fi
missing=()
for package in "${packages[@]}"; do
  status=$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ "${status:0:2}" = ii ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "== installing ${missing[*]} into $root"
  # Installing libnss-myhostname adds it to the root's hosts line; the root
  # keeps the line it had, as programs of others may run there.
  cp -p "$root/etc/nsswitch.conf" "$work/nsswitch.conf"
  { chroot "$root" apt-get update -q &&
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; die "installing ${missing[*]} into $root failed"; }
  cp -p "$work/nsswitch.conf" "$root/etc/nsswitch.conf"
fi

mkdir -p "$work/upper" "$work/overlay" "$mnt"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay" "$mnt"
mount -t proc proc "$mnt/proc"

say "== inside $root"
capture inroot getconf GNU_LIBC_VERSION
check "the root's C library is glibc 2.31 ($(cat "$mnt/etc/debian_version" 2>/dev/null))" \
  '[ "$rc" = 0 ] && [ "$out" = "glibc 2.31" ]'

mkdir -p "$mnt/opt/check" "$mnt/home/check"
cp "$build/tarnwick" "$build/tarnwick-tls" "$mnt/opt/check/"
# The test-port program, named and used as a user would: ./tarnwick in a folder.
cp "$build/tarnwick-e2e" "$mnt/home/check/tarnwick"
# No lookup may leave this computer: the root's resolver is the responder's address.
printf 'nameserver %s\n' "$dns_address" >"$mnt/etc/resolv.conf"

for option in --version --help; do
  capture "$build/tarnwick" "$option"
  host_out=$out
  capture inroot /opt/check/tarnwick "$option"
  check "tarnwick $option runs and prints what it prints on this computer" \
    '[ "$rc" = 0 ] && [ -n "$out" ] && [ "$out" = "$host_out" ] && [ -z "$err" ]'
done
check "the help text opens with \"Rent the Jetson Orin Nano.\"" '[[ "$out" == "Rent the Jetson Orin Nano."* ]]'

# --- The Debian package, installed with dpkg into the root.
say "== the Debian package"
capture "$build/tarnwick" --version
host_version=$out
capture scripts/make-deb.sh --build "$build" --out "$work/package"
deb=$out
check "scripts/make-deb.sh makes the package ${deb##*/}" '[ "$rc" = 0 ] && [ -f "$deb" ]'
if [ "$rc" = 0 ] && [ -f "$deb" ]; then
  capture dpkg-deb --field "$deb" Package Version Architecture Depends Pre-Depends
  want=$(printf 'Package: tarnwick\nVersion: %s\nArchitecture: %s' "$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)" \
    "$(dpkg --print-architecture)")
  check "the package is tarnwick of its changelog's version for this architecture, and depends on nothing" \
    '[ "$rc" = 0 ] && [ "$out" = "$want" ]'
  cp "$deb" "$mnt/tmp/tarnwick.deb"
  capture inroot PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -i /tmp/tarnwick.deb
  check "dpkg -i installs it in the root" '[ "$rc" = 0 ]'
  capture inroot dpkg-query -L tarnwick
  files=$(printf '%s\n' "$out" | while read -r path; do
    if [ -f "$mnt$path" ] && [ ! -L "$mnt$path" ]; then printf '%s\n' "$path"; fi
  done | LC_ALL=C sort | tr '\n' ' ')
  want="/usr/bin/tarnwick /usr/lib/tarnwick/tarnwick /usr/share/bash-completion/completions/tarnwick"
  want="$want /usr/share/doc/tarnwick/changelog.Debian.gz /usr/share/doc/tarnwick/copyright"
  want="$want /usr/share/fish/vendor_completions.d/tarnwick.fish /usr/share/lintian/overrides/tarnwick"
  want="$want /usr/share/man/man1/tarnwick.1.gz /usr/share/zsh/vendor-completions/_tarnwick "
  rc=0 out=$files err=""
  check "its files are the command, the program, the manual page, the three completions and the documents" \
    '[ "$files" = "$want" ]'
  rc=0 out="" err=""
  check "the installed command, program, manual page and completions are the build's and the source's" \
    'cmp -s "$mnt/usr/bin/tarnwick" packaging/deb/tarnwick && cmp -s "$mnt/usr/lib/tarnwick/tarnwick" "$build/tarnwick" &&
     gzip -dc "$mnt/usr/share/man/man1/tarnwick.1.gz" | cmp -s - man/tarnwick.1 &&
     cmp -s "$mnt/usr/share/bash-completion/completions/tarnwick" completions/tarnwick.bash &&
     cmp -s "$mnt/usr/share/zsh/vendor-completions/_tarnwick" completions/_tarnwick &&
     cmp -s "$mnt/usr/share/fish/vendor_completions.d/tarnwick.fish" completions/tarnwick.fish'
  capture inroot tarnwick --version
  check "tarnwick --version, found on PATH in /usr/bin, prints what the build's program prints" \
    '[ "$rc" = 0 ] && [ "$out" = "$host_version" ] && [ -z "$err" ]'
  capture inroot /bin/bash -c 'source /usr/share/bash-completion/completions/tarnwick && COMP_LINE="tarnwick st" &&
    COMP_POINT=11 && COMP_WORDS=(tarnwick st) && COMP_CWORD=1 && _tarnwick && printf "%s\n" "${COMPREPLY[@]}"'
  check "the installed bash completion completes tarnwick st to stop with the root's bash" '[ "$rc" = 0 ] && [ "$out" = stop ]'
fi

# A script run against the reference service, with a login made on the way.
"$python" reference/service.py --port "$port" --approve-all >"$work/service.log" 2>&1 &
pids+=($!)
wait_for "$port" || { cat "$work/service.log"; die "the reference service did not start"; }
cat >"$mnt/home/check/test.py" <<'EOF'
import sys
print("hello from the board", sys.argv[1:], flush=True)
sys.exit(3)
EOF
capture inroot /bin/sh -c 'cd /home/check && exec ./tarnwick test.py one two'
want="hello from the board ['one', 'two']"
summary=${err##*$'\n'}
check "./tarnwick test.py one two: the login prompt, the script's output and exit status, the summary line" \
  '[ "$rc" = 3 ] && [ "$out" = "$want" ] && [[ "$err" == "Approve in your browser. This command will continue here."* ]] &&
   [[ "$summary" == "Exit 3  ·  "*" s"* ]]'
say "      summary line: $summary"
capture stat -c %a "$mnt/home/check/.tarnwick/test-$port/agent.key"
check "the login is stored beside the program, in .tarnwick/test-$port/agent.key (mode 600)" '[ "$out" = 600 ]'
capture inroot /bin/sh -c 'cd /home/check && exec ./tarnwick list'
check "./tarnwick list shows the leased machine with the stored login" \
  '[ "$rc" = 0 ] && [[ "$out" =~ ^tw_[0-9a-f]{16}\ .*running ]] && [ -z "$err" ]'
capture inroot /bin/sh -c 'cd /home/check && exec ./tarnwick stop'
check "./tarnwick stop ends the lease" '[ "$rc" = 0 ] && [[ "$out" =~ ^Stopped\ tw_[0-9a-f]{16}$ ]]'

# The package of the test-port program, installed over the first: a user
# without TARNWICK_HOME logs in once, into ~/.config/tarnwick.
capture scripts/make-deb.sh --build "$build" --program tarnwick-e2e --out "$work/package-e2e"
cp "$out" "$mnt/tmp/tarnwick-e2e.deb"
capture inroot PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -i /tmp/tarnwick-e2e.deb
check "dpkg -i installs the package of the test-port program over it" '[ "$rc" = 0 ]'
mkdir -p "$mnt/home/user"
chown 65534:65534 "$mnt/home/user"
asuser() { chroot --userspec=65534:65534 "$mnt" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/user LANG=C "$@"; }
capture asuser tarnwick list
check "tarnwick list as the user nobody: asked to approve once" \
  '[ "$rc" = 0 ] && [[ "$err" == "Approve in your browser. This command will continue here."* ]]'
capture stat -c '%u %a' "$mnt/home/user/.config" "$mnt/home/user/.config/tarnwick/test-$port/agent.key"
check "the login is kept in ~/.config/tarnwick/test-$port/agent.key, the user's, private" \
  '[ "$out" = "$(printf "65534 700\n65534 600")" ]'
capture asuser tarnwick list
check "a second tarnwick list uses the kept login" \
  '[ "$rc" = 0 ] && [[ "$err" != *"Approve in your browser"* ]]'

# --- TLS and name lookup with the TLS test program.
openssl_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2)
for name in self other; do
  openssl req -x509 "${openssl_key[@]}" -keyout "$work/$name.key" -out "$work/$name.pem" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost >/dev/null 2>&1 || die "openssl could not make a certificate"
done
mkdir "$work/certdir"
cp "$work/self.pem" "$work/certdir/"
openssl rehash "$work/certdir" || die "openssl rehash failed"
cp -r "$work/self.pem" "$work/other.pem" "$work/certdir" "$mnt/opt/check/"

"$python" tests/e2e/fake_service.py --port "$tls_port" --no-reference \
  --tls-cert "$work/self.pem" --tls-key "$work/self.key" >"$work/fake.log" 2>&1 &
pids+=($!)
wait_for "$tls_port" || { cat "$work/fake.log"; die "the TLS fake did not start"; }
# The paths and Host headers of the requests that reached the fake since the last call.
received() {
  "$python" - "$tls_port" <<'PY'
import json, ssl, sys, urllib.request
control, tls = f"https://127.0.0.1:{sys.argv[1]}", ssl._create_unverified_context()
with urllib.request.urlopen(control + "/_requests", timeout=5, context=tls) as answer:
    print(" ".join(r["path"] + "@" + dict(r["headers"]).get("Host", "") for r in json.load(answer)))
urllib.request.urlopen(urllib.request.Request(control + "/_reset", data=b"{}", method="POST"), timeout=5, context=tls)
PY
}

me="https://localhost:$tls_port/v1/me"
accepted="No machine yet. Run ./tarnwick ssh to start."
refused_self="tarnwick: Get \"$me\": tls: failed to verify certificate: x509: self-signed certificate"
tls_list() { capture inroot TARNWICK_TOKEN=sometoken "$@" /opt/check/tarnwick-tls list; requests=$(received); }
is_accepted='[ "$rc" = 0 ] && [ "$out" = "$accepted" ] && [ -z "$err" ] && [ "$requests" = "/v1/me@localhost:$tls_port" ]'
is_refused='[ "$rc" = 1 ] && [ -z "$out" ] && [ "$err" = "$refused_self" ] && [ -z "$requests" ]'

say "== name lookup: files"
printf 'hosts: files\n' >"$mnt/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n' >"$mnt/etc/hosts"
tls_list
check "hosts: files, localhost in /etc/hosts: reaches the fake, refuses its self-signed certificate, sends nothing" \
  "$is_refused"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "the same with SSL_CERT_FILE naming the certificate: accepted, one me request for Host localhost:$tls_port" \
  "$is_accepted"
printf '# nothing for localhost\n' >"$mnt/etc/hosts"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "hosts: files without a localhost entry: the name is not found" \
  '[ "$rc" = 1 ] && [ "$err" = "tarnwick: Get \"$me\": dial tcp: lookup localhost: no such host" ] && [ -z "$requests" ]'

say "== name lookup: dns"
printf 'hosts: dns\n' >"$mnt/etc/nsswitch.conf"
cat >"$work/dns.py" <<'EOF'
"""Answers A queries for localhost with 127.0.0.1, AAAA for it with no
address, and every other name with NXDOMAIN; writes each query to the log.
Stops on SIGTERM, and by itself after five minutes."""
import socket, struct, sys, time
address, log = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, 53))
server.settimeout(0.5)
end = time.monotonic() + 300
with open(log, "w", buffering=1) as out:
    out.write("ready\n")
    while time.monotonic() < end:
        try:
            query, peer = server.recvfrom(512)
        except socket.timeout:
            continue
        ident, flags, questions = struct.unpack(">HHH", query[:6]) if len(query) >= 12 else (0, 0, 0)
        if questions != 1:
            continue
        at, labels = 12, []
        while at < len(query) and query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        qtype, = struct.unpack(">H", query[at + 1:at + 3])
        name = ".".join(labels).lower()
        out.write(f"{name} {qtype}\n")
        answer, rcode = b"", 0 if name == "localhost" else 3
        if name == "localhost" and qtype == 1:
            answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        header = struct.pack(">HHHHHH", ident, 0x8480 | (flags & 0x0100) | rcode, 1, 1 if answer else 0, 0, 0)
        server.sendto(header + query[12:at + 5] + answer, peer)
EOF
"$python" "$work/dns.py" "$dns_address" "$work/dns.log" 2>"$work/dns.err" &
dns_pid=$!
pids+=("$dns_pid")
for i in $(seq 50); do grep -q ready "$work/dns.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/dns.log" 2>/dev/null || { cat "$work/dns.err"; die "the DNS responder did not start"; }
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "hosts: dns, no hosts entry, resolv.conf naming $dns_address: accepted through the responder's answer" \
  "$is_accepted"
capture grep -c '^localhost 1$' "$work/dns.log"
check "the responder was asked for the A record of localhost" '[ "$out" -ge 1 ]'
# The hosts line that installing libnss-myhostname writes, like Fedora's: the
# module is a shared library built for the root's C library, which would abort
# the static program; it keeps to files and dns, in the order written.
printf 'hosts: files myhostname dns\n' >"$mnt/etc/nsswitch.conf"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "hosts: files myhostname dns (the module installed), no hosts entry: found through DNS, myhostname not loaded" \
  "$is_accepted"
printf '127.0.0.2 localhost\n' >"$mnt/etc/hosts"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "the same with localhost at 127.0.0.2 in /etc/hosts: files answers first (nothing listens there)" \
  '[ "$rc" = 1 ] && [ "$err" = "tarnwick: Get \"$me\": dial tcp 127.0.0.2:$tls_port: connect: connection refused" ]'
printf 'hosts: myhostname [NOTFOUND=return] dns files\n' >"$mnt/etc/nsswitch.conf"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "hosts: myhostname [NOTFOUND=return] dns files: DNS answers first; the module's action goes with it" \
  "$is_accepted"
printf 'hosts: dns\n' >"$mnt/etc/nsswitch.conf"
printf '# nothing for localhost\n' >"$mnt/etc/hosts"
kill "$dns_pid"
wait "$dns_pid" 2>/dev/null || true
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "the same with the responder stopped: the lookup fails" \
  '[ "$rc" = 1 ] && [[ "$err" == "tarnwick: Get \"$me\": dial tcp: lookup localhost: "* ]] && [ -z "$requests" ]'

say "== trust store"
printf 'hosts: files\n' >"$mnt/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n' >"$mnt/etc/hosts"
debian_bundle=$mnt/etc/ssl/certs/ca-certificates.crt
if command -v strace >/dev/null; then
  capture strace -f -qq -e trace=open,openat -o "$work/strace" \
    chroot "$mnt" /usr/bin/env -i TARNWICK_TOKEN=sometoken /opt/check/tarnwick-tls list
  requests=$(received)
  tried=$(grep -oE 'open(at)?\(.*"[^"]*(ssl|pki|cert|bundle)[^"]*".*= -?[0-9]+( [A-Z]+)?' "$work/strace" |
    sed -E 's/^[^"]*"([^"]*)".*= (-?[0-9]+)( ([A-Z]+))?$/\1 \4/; s/ $//' | sort -u | tr '\n' ',' | sed 's/,/, /g; s/, $//')
  say "      trust store files the program opened (failed ones with the reason): $tried"
  check "with Debian 11's ca-certificates: the program opens /etc/ssl/certs/ca-certificates.crt" \
    'grep -qE "\"/etc/ssl/certs/ca-certificates.crt\".* = [0-9]+$" "$work/strace"'
else
  say "      (strace is not installed: which files the program opens is not shown)"
  tls_list
fi
check "with Debian 11's ca-certificates: the self-signed certificate is refused" "$is_refused"
cat "$work/self.pem" >>"$debian_bundle"
tls_list
check "Debian/Ubuntu: the certificate added to /etc/ssl/certs/ca-certificates.crt is trusted" "$is_accepted"
tls_list SSL_CERT_FILE=/opt/check/other.pem
check "SSL_CERT_FILE naming another certificate replaces the distribution bundle: refused" "$is_refused"
rm "$debian_bundle"
mkdir -p "$mnt/etc/pki/ca-trust/extracted/pem" "$mnt/etc/pki/tls/certs"
cp "$work/self.pem" "$mnt/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"
tls_list
check "Fedora/RHEL: /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem is trusted" "$is_accepted"
rm "$mnt/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"
cp "$work/self.pem" "$mnt/etc/pki/tls/certs/ca-bundle.crt"
tls_list
check "Fedora/RHEL: its older name /etc/pki/tls/certs/ca-bundle.crt is trusted" "$is_accepted"
rm "$mnt/etc/pki/tls/certs/ca-bundle.crt"
cp "$work/self.pem" "$mnt/etc/ssl/ca-bundle.pem"
tls_list
check "openSUSE: /etc/ssl/ca-bundle.pem is trusted" "$is_accepted"
rm "$mnt/etc/ssl/ca-bundle.pem"
tls_list
check "no bundle holds the certificate: refused" "$is_refused"
tls_list SSL_CERT_DIR=/opt/check/certdir
check "SSL_CERT_DIR naming a hashed folder with the certificate: trusted" "$is_accepted"
tls_list SSL_CERT_FILE=/opt/check/self.pem
check "SSL_CERT_FILE naming the certificate: trusted" "$is_accepted"

# --- The arm64 programs in the arm64 Debian 11 root, under qemu-user.
# inroot64 DIR PROGRAM ARGS...: PROGRAM in the root with DIR as its working
# folder; qemu starts it, as the kernel cannot.
inroot64() {
  env -i PATH=/usr/bin:/bin HOME=/root LANG=C unshare --root="$mnt64" --wd="$1" /usr/bin/qemu-aarch64-static "${@:2}"
}
if [ "$arm64" = 1 ]; then
  say "== building the arm64 release-way programs in $arm64_build"
  cmake -S . -B "$arm64_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON -DTARNWICK_E2E_PORT="$port" >"$work/configure-arm64.log" \
    || { cat "$work/configure-arm64.log"; die "configuring $arm64_build failed"; }
  cmake --build "$arm64_build" --target tarnwick tarnwick-e2e >"$work/build-arm64.log" 2>&1 \
    || { tail -40 "$work/build-arm64.log"; die "building in $arm64_build failed"; }
  for program in tarnwick tarnwick-e2e; do
    capture readelf -hlSVW "$arm64_build/$program"
    check "arm64 $program: AArch64, static, stripped, no symbol versions, $(stat -c %s "$arm64_build/$program") bytes (under 8 MiB)" \
      '[ "$rc" = 0 ] && [[ "$out" =~ Machine:\ +AArch64 ]] && [[ "$out" != *INTERP* ]] && [[ "$out" != *" .dynamic "* ]] &&
       [[ "$out" != *" .symtab "* ]] && [[ "$out" != *" .debug_"* ]] && [[ "$out" != *" .gnu.version"* ]] &&
       [ "$(stat -c %s "$arm64_build/$program")" -lt $((8 * 1024 * 1024)) ]'
  done
  if [ ! -f "$arm64_root/etc/debian_version" ]; then
    command -v debootstrap >/dev/null || die "debootstrap is missing"
    say "== making an arm64 Debian 11 root in $arm64_root with debootstrap --foreign"
    mkdir -p "$arm64_root"
    debootstrap --foreign --arch=arm64 --variant=minbase bullseye "$arm64_root" http://deb.debian.org/debian \
      >"$work/debootstrap-arm64.log" 2>&1 || { tail -20 "$work/debootstrap-arm64.log"; die "debootstrap failed"; }
    cp "$qemu" "$arm64_root/usr/bin/qemu-aarch64-static"
  fi
  mkdir -p "$work/upper64" "$work/overlay64" "$mnt64"
  mount -t overlay overlay -o "lowerdir=$arm64_root,upperdir=$work/upper64,workdir=$work/overlay64" "$mnt64"
  # In a container debootstrap's first stage leaves /proc a link to /proc, a
  # loop inside the root, and a mount there would land on this machine's.
  if [ -L "$mnt64/proc" ]; then rm "$mnt64/proc" && mkdir "$mnt64/proc"; fi
  [ -d "$mnt64/proc" ] && [ ! -L "$mnt64/proc" ] || die "$mnt64/proc is not a folder"
  mount -t proc proc "$mnt64/proc"
  # This machine's qemu, whichever the root was made with.
  cp "$qemu" "$mnt64/usr/bin/qemu-aarch64-static"

  say "== inside $arm64_root, under qemu-user"
  capture inroot64 / /usr/bin/getconf GNU_LIBC_VERSION
  check "the arm64 root's C library is glibc 2.31 ($(cat "$mnt64/etc/debian_version" 2>/dev/null))" \
    '[ "$rc" = 0 ] && [ "$out" = "glibc 2.31" ]'
  mkdir -p "$mnt64/opt/check" "$mnt64/home/check"
  cp "$arm64_build/tarnwick" "$mnt64/opt/check/"
  cp "$arm64_build/tarnwick-e2e" "$mnt64/home/check/tarnwick"
  cp "$mnt/home/check/test.py" "$mnt64/home/check/"
  capture "$build/tarnwick" --version
  want=${out/(linux\/amd64)/(linux\/arm64)}
  capture inroot64 / /opt/check/tarnwick --version
  check "arm64 tarnwick --version prints \"$want\"" '[ "$rc" = 0 ] && [ "$out" = "$want" ] && [[ "$out" == *"(linux/arm64)" ]] && [ -z "$err" ]'
  capture inroot64 /home/check ./tarnwick test.py one two
  summary=${err##*$'\n'}
  check "arm64 ./tarnwick test.py one two: the login prompt, the script's output and exit status, the summary line" \
    '[ "$rc" = 3 ] && [ "$out" = "hello from the board ['"'"'one'"'"', '"'"'two'"'"']" ] &&
     [[ "$err" == "Approve in your browser. This command will continue here."* ]] && [[ "$summary" == "Exit 3  ·  "*" s"* ]]'
  say "      summary line: $summary"
  capture stat -c %a "$mnt64/home/check/.tarnwick/test-$port/agent.key"
  check "the arm64 login is stored beside the program, in .tarnwick/test-$port/agent.key (mode 600)" '[ "$out" = 600 ]'
  capture inroot64 /home/check ./tarnwick stop
  check "arm64 ./tarnwick stop ends the lease" '[ "$rc" = 0 ] && [[ "$out" =~ ^Stopped\ tw_[0-9a-f]{16}$ ]]'
fi

say ""
if [ "$failures" -gt 0 ]; then
  say "$failures check(s) failed"
  exit 1
fi
say "every check passed"
