#!/usr/bin/env bash
# Shows that the self-contained release program runs on Debian 11 (glibc 2.31).
#
#   scripts/check-release-debian11.sh [--root DIR] [--build DIR] [--port P]
#
#   --root DIR   a Debian 11 root; made there with debootstrap when DIR holds
#                none (default /var/tmp/tarnwick-bullseye)
#   --build DIR  build folder for the release-way programs, configured and
#                built here (default build-release-debian11)
#   --port P     port of the reference service; the TLS fake listens on P+1
#                (default 18580)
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
# It also makes the Debian package of the release program (cpack -G DEB) and
# installs it in the root with dpkg: its files where they belong, and
# tarnwick --version and a bash completion from there.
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
usage() { sed -n '4,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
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

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$tls_port"; do
  if listening "$p"; then die "port $p is already in use"; fi
done

# --- Everything below is undone by cleanup, on every way out.
work=$(mktemp -d /var/tmp/tarnwick-check.XXXXXX)
mnt=$work/root
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if mountpoint -q "$mnt/proc" 2>/dev/null; then umount "$mnt/proc" || true; fi
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || true; fi
  if mountpoint -q "$mnt" 2>/dev/null; then
    say "check-release-debian11: $mnt is still mounted; $work is left in place" >&2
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
    -O2:* | -Os:*/platform/http.cpp | -Os:*/platform/websocket.cpp) ;;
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
capture cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package"
deb=$(find "$work/package" -maxdepth 1 -name '*.deb' 2>/dev/null)
check "cpack -G DEB makes one package: ${deb##*/}" '[ "$rc" = 0 ] && [ -n "$deb" ] && [ "$(printf "%s\n" "$deb" | wc -l)" = 1 ]'
if [ -n "$deb" ] && [ -f "$deb" ]; then
  capture dpkg-deb --field "$deb" Package Version Architecture Depends Pre-Depends
  want=$(printf 'Package: tarnwick\nVersion: %s\nArchitecture: %s' "$(printf '%s\n' "$host_version" | cut -d' ' -f2)" \
    "$(dpkg --print-architecture)")
  check "the package is tarnwick of the program's version for this architecture, and depends on nothing" \
    '[ "$rc" = 0 ] && [ "$out" = "$want" ]'
  cp "$deb" "$mnt/tmp/tarnwick.deb"
  capture inroot PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -i /tmp/tarnwick.deb
  check "dpkg -i installs it in the root" '[ "$rc" = 0 ]'
  capture inroot dpkg-query -L tarnwick
  files=$(printf '%s\n' "$out" | while read -r path; do
    if [ -f "$mnt$path" ] && [ ! -L "$mnt$path" ]; then printf '%s\n' "$path"; fi
  done | LC_ALL=C sort | tr '\n' ' ')
  want="/usr/bin/tarnwick /usr/share/bash-completion/completions/tarnwick /usr/share/fish/vendor_completions.d/tarnwick.fish"
  want="$want /usr/share/man/man1/tarnwick.1 /usr/share/zsh/vendor-completions/_tarnwick "
  rc=0 out=$files err=""
  check "its files are the program, the manual page and the three completions, where they belong" '[ "$files" = "$want" ]'
  rc=0 out="" err=""
  check "the installed program, manual page and completions are the build's and the source's" \
    'cmp -s "$mnt/usr/bin/tarnwick" "$build/tarnwick" && cmp -s "$mnt/usr/share/man/man1/tarnwick.1" man/tarnwick.1 &&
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

say ""
if [ "$failures" -gt 0 ]; then
  say "$failures check(s) failed"
  exit 1
fi
say "every check passed"
