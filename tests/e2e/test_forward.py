"""`forward`: local ports carried to ports on the machine's loopback, through
the reference service's own SSH side and through OpenSSH's sshd behind it
(--ssh-backend; root and openssh-server, as real_sshd.py says). On the
machine's side a web server (downloads, uploads, an endless answer) and a
server that answers the digest of all it got once its client has ended the
sending, for the half-close."""

import concurrent.futures
import hashlib
import http.server
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .real_sshd import RealSshd, unavailable
from .support import stop_process, wait_for_port

SSHD_PORT = E2E_PORT + 2
WEB_PORT = E2E_PORT + 6      # the web server on the machine's loopback
DIGEST_PORT = E2E_PORT + 7   # the digest server there
SILENT_PORT = E2E_PORT + 8   # nothing listens here on the machine
LOCAL_WEB = E2E_PORT + 10    # this computer's ends of the forwarded ports
LOCAL_DIGEST = E2E_PORT + 11
LOCAL_SILENT = E2E_PORT + 12
SPARE_PORT = E2E_PORT + 13   # for the commands that a test starts itself
BUSY_PORT = E2E_PORT + 14

MIB = 1 << 20
BLOB = os.urandom(4 * MIB)


def text(output):
    return output.decode(errors="replace")


class WebHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/blob":
            self.answer(BLOB)
        elif self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            block = b"x" * (64 * 1024)
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
        else:
            self.answer(b"notebook\n")

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        h = hashlib.sha256()
        while left:
            block = self.rfile.read(min(left, 1 << 16))
            if not block:
                break
            h.update(block)
            left -= len(block)
        self.answer(h.hexdigest().encode())

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DigestServer(threading.Thread):
    """Reads each connection to its end, then answers the SHA-256 of what
    came and closes."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        with conn:
            h = hashlib.sha256()
            while block := conn.recv(1 << 16):
                h.update(block)
            conn.sendall(h.hexdigest().encode())

    def stop(self):
        self.stopped.set()
        self.join()
        self.listener.close()


@pytest.fixture(scope="module")
def machine_servers():
    web = http.server.ThreadingHTTPServer(("127.0.0.1", WEB_PORT), WebHandler)
    web.daemon_threads = True
    threading.Thread(target=web.serve_forever, daemon=True).start()
    digests = DigestServer(DIGEST_PORT)
    digests.start()
    yield
    web.shutdown()
    web.server_close()
    digests.stop()


@pytest.fixture(scope="module", params=["reference", "sshd"])
def backend(request):
    """The reference service alone, or in front of sshd; stopped after the module."""
    sshd = None
    if request.param == "sshd":
        reason = unavailable()
        if reason:
            pytest.skip(reason)
        sshd = RealSshd(SSHD_PORT, extra_config="AllowTcpForwarding local\n")
        args = ["--approve-all", "--ssh-backend", f"127.0.0.1:{SSHD_PORT}"]
    else:
        args = ["--approve-all"]
    try:
        service = Service(E2E_PORT, args)
        try:
            yield service
        finally:
            service.stop()
    finally:
        if sshd:
            sshd.stop()


class Forwarding:
    """A started `forward`, its standard error collected line by line."""

    def __init__(self, program, *ports, env=None):
        self.proc = program.start("forward", *ports, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def wait_for(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate(self.lines):
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return predicate(self.lines)
            time.sleep(0.02)
        return False

    def started(self, count, timeout=30):
        assert self.wait_for(lambda lines: len([l for l in lines if l.startswith("Forwarding ")]) >= count,
                             timeout), self.lines
        return self

    def stop(self):
        stop_process(self.proc)
        self.reader.join(5)


@pytest.fixture(scope="module")
def program(backend, tmp_path_factory):
    return Program(BUILD / "tarnwick-e2e", tmp_path_factory.mktemp("forward") / "login")


@pytest.fixture(scope="module")
def forwarding(program, machine_servers):
    """One `forward` of three ports for the module's tests."""
    f = Forwarding(program, f"{LOCAL_WEB}:{WEB_PORT}", f"{LOCAL_DIGEST}:{DIGEST_PORT}",
                   f"{LOCAL_SILENT}:{SILENT_PORT}")
    try:
        yield f.started(3)
    finally:
        f.stop()


def get(port, path, timeout=60):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as answer:
        return answer.read()


def digest_through(port, data, timeout=60):
    """Sends `data`, ends the sending (the read side stays open), and reads
    the answer that comes after."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while block := s.recv(1 << 16):
            answer += block
        return answer


def sanitized(pid):
    """AddressSanitizer's quarantine keeps freed blocks resident, so a
    sanitizer build's memory says nothing of the program's bounds."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_one_line_a_port_once_every_port_listens(forwarding, program):
    machine = program.run("--json", "info").stdout.decode()
    lines = [l for l in forwarding.lines if l.startswith("Forwarding ")]
    ids = {l.rsplit(" ", 1)[1] for l in lines}
    assert len(ids) == 1 and next(iter(ids)) in machine
    assert [l.rsplit(" on ", 1)[0] for l in lines] == [
        f"Forwarding http://127.0.0.1:{LOCAL_WEB} to port {WEB_PORT}",
        f"Forwarding http://127.0.0.1:{LOCAL_DIGEST} to port {DIGEST_PORT}",
        f"Forwarding http://127.0.0.1:{LOCAL_SILENT} to port {SILENT_PORT}",
    ]


def test_two_ports_at_once(forwarding):
    data = os.urandom(3 * MIB + 5)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        page = pool.submit(get, LOCAL_WEB, "/")
        answered = pool.submit(digest_through, LOCAL_DIGEST, data)
        assert page.result() == b"notebook\n"
        assert answered.result() == hashlib.sha256(data).hexdigest().encode()


def test_eight_downloads_at_once_arrive_whole(forwarding):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda _: get(LOCAL_WEB, "/blob"), range(8)))
    assert all(g == BLOB for g in got), [len(g) for g in got]


def test_an_upload_through_a_forwarded_port(forwarding):
    data = os.urandom(8 * MIB + 3)
    request = urllib.request.Request(f"http://127.0.0.1:{LOCAL_WEB}/upload", data=data, method="PUT")
    with urllib.request.urlopen(request, timeout=60) as answer:
        assert answer.read() == hashlib.sha256(data).hexdigest().encode()


def test_the_end_of_the_sending_reaches_the_machine_and_the_answer_comes_back(forwarding):
    """Half-close both ways: the client's end of sending reaches the digest
    server, which answers and closes after it."""
    assert digest_through(LOCAL_DIGEST, b"") == hashlib.sha256(b"").hexdigest().encode()
    assert digest_through(LOCAL_DIGEST, b"abc") == hashlib.sha256(b"abc").hexdigest().encode()


def test_a_stalled_reader_holds_up_no_other_connection(forwarding):
    """An endless answer that nobody reads: its channel's window closes, and
    downloads beside it go on; the program's memory stays bounded."""
    stalled = socket.create_connection(("127.0.0.1", LOCAL_WEB), timeout=30)
    try:
        stalled.sendall(b"GET /endless HTTP/1.1\r\nHost: x\r\n\r\n")
        assert stalled.recv(1024).startswith(b"HTTP/1.")
        time.sleep(1)  # the window and the buffers on the way fill up
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            got = list(pool.map(lambda _: get(LOCAL_WEB, "/blob", timeout=20), range(4)))
        assert all(g == BLOB for g in got)
        assert time.monotonic() - started < 20
        assert sanitized(forwarding.proc.pid) or resident_kib(forwarding.proc.pid) < 64 * 1024
    finally:
        stalled.close()
    assert get(LOCAL_WEB, "/") == b"notebook\n"


def test_a_refused_port_closes_the_connection_says_so_once_and_goes_on(forwarding):
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", LOCAL_SILENT), timeout=20) as s:
            try:
                assert s.recv(1024) == b""
            except ConnectionResetError:
                pass
    refusal = f"Port {SILENT_PORT} on "
    assert forwarding.wait_for(lambda lines: any(l.startswith(refusal) for l in lines), 10), forwarding.lines
    time.sleep(0.3)
    told = [l for l in forwarding.lines if l.startswith(refusal)]
    assert len(told) == 1 and "refused a connection" in told[0], forwarding.lines
    assert forwarding.proc.poll() is None
    assert get(LOCAL_WEB, "/") == b"notebook\n"


def test_a_local_port_in_use_fails_at_once_and_leaves_nothing_listening(program):
    with socket.create_server(("127.0.0.1", BUSY_PORT)):
        started = time.monotonic()
        done = program.run("forward", str(SPARE_PORT), str(BUSY_PORT), timeout=30)
        assert time.monotonic() - started < 5
    assert (done.returncode, text(done.stderr)) == (
        1, f"tarnwick: listen tcp 127.0.0.1:{BUSY_PORT}: bind: address already in use\n")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=1).close()


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_it_at_once_closing_every_connection(program, machine_servers, ending):
    f = Forwarding(program, f"{SPARE_PORT}:{WEB_PORT}")
    try:
        f.started(1)
        busy = socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=30)
        busy.sendall(b"GET /endless HTTP/1.1\r\nHost: x\r\n\r\n")
        assert busy.recv(1024).startswith(b"HTTP/1.")
        started = time.monotonic()
        f.proc.send_signal(ending)
        assert f.proc.wait(timeout=5) == 128 + ending
        assert time.monotonic() - started < 2
        # The connection is closed, and nothing listens any more.
        busy.settimeout(5)
        try:
            while busy.recv(1 << 16):
                pass
        except ConnectionResetError:
            pass
        busy.close()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", SPARE_PORT), timeout=1).close()
        f.reader.join(5)
        assert [l for l in f.lines if not l.startswith("Forwarding ")] == []
    finally:
        f.stop()


def test_json_is_refused_in_json(program):
    done = program.run("--json", "forward", "8888")
    assert (done.returncode, done.stdout) == (1, b'{"error":"forward carries connections on local ports. Omit --json"}\n')


class CuttableProxy(threading.Thread):
    """An HTTP CONNECT proxy whose connections cut() drops all at once, as a
    path that fails does."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.sockets = []
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            block = client.recv(4096)
            if not block:
                client.close()
                return
            head += block
        host, port = head.split(b" ", 2)[1].decode().rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.sockets += [client, upstream]
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=self.pipe, args=(upstream, client), daemon=True).start()
        self.pipe(client, upstream)

    @staticmethod
    def pipe(source, target):
        try:
            while block := source.recv(1 << 16):
                target.sendall(block)
        except OSError:
            pass

    def cut(self):
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def stop(self):
        self.stopped.set()
        self.join()
        self.listener.close()
        self.cut()


def test_a_lost_tunnel_ends_it_with_the_cause(program, machine_servers):
    proxy = CuttableProxy(BUSY_PORT)
    proxy.start()
    f = None
    try:
        f = Forwarding(program, f"{SPARE_PORT}:{WEB_PORT}", env={"http_proxy": f"http://127.0.0.1:{BUSY_PORT}"})
        f.started(1)
        assert get(SPARE_PORT, "/") == b"notebook\n"
        proxy.cut()
        assert f.proc.wait(timeout=10) == 1
        f.reader.join(5)
        assert f.lines[-1].startswith("tarnwick: ssh: connection lost: "), f.lines
    finally:
        if f:
            f.stop()
        proxy.stop()
