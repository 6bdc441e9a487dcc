"""ssh and exec against the reference service: exit statuses, the three
streams, the interactive terminal in a real pseudo-terminal, and, through a
front that can bend the service's answers, the host-key pin and the ways the
tunnel can be refused."""

import asyncio
import contextlib
import fcntl
import json
import os
import re
import secrets
import signal
import ssl
import struct
import subprocess
import termios
import threading
import time

import aiohttp
import pytest
from aiohttp import web
import pexpect
from pexpect import fdpexpect

from .conftest import BUILD, E2E_PORT, TLS_PORT, Program, Service
from .support import ErrorsOnTerminal, running

NO_EXIT = "tarnwick: wait: remote command exited without exit status or exit signal\n"
LEASE_ENDED = "The lease on {} has ended: it ran out or was stopped elsewhere.\n"
CLOSED = "Connection to the machine closed."
BAD_KEY = "tarnwick: invalid workspace host key\n"
# An ed25519 key line that is not the service's.
OTHER_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa other@test"
RSA_KEY = ("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDMbC8ALw55lLSd9VHHw92oiBGrB0Zw4Mla9nTY/m07z1hybw79p/kd9w3Zk"
           "gXsrCuL3SiKFonLgikdf9ThrLwBAOhjC04grCh3Ul56Bsit2W+PKKrIhhIDfZm9Ny1ndlpyGM19F0TITRyyhf6nah714HDWRDZSiKf"
           "EMXnEozCx0Q== rsa@test")


def text(output):
    return output.decode(errors="replace")


def logged_in(tmp_path_factory):
    """The test-port program with a login folder of its own; its first command
    logs in by itself and takes the lease."""
    program = Program(BUILD / "tarnwick-e2e", tmp_path_factory.mktemp("ssh") / "login")
    first = program.run("exec", "true")
    assert first.returncode == 0, text(first.stderr)
    return program


@pytest.fixture(scope="class")
def remote(tmp_path_factory):
    """One reference service and one login for a whole class of tests: a
    login takes seconds, and the tests leave nothing behind that matters to
    the next (one that ends the lease has the next command take a new one)."""
    with Service(E2E_PORT, ["--approve-all"]):
        yield logged_in(tmp_path_factory)


# --- commands ---------------------------------------------------------------

def started(proc):
    """Waits for the remote command's first line, so that it surely runs."""
    assert proc.stdout.readline() == b"started\n"


class TestCommands:
    @pytest.mark.parametrize("line, status", [
        ("true", 0),
        ("exit 3", 3),
        ("kill -KILL $$", 137),
        ("kill -TERM $$", 143),
        ("kill -USR1 $$", 128),
    ])
    def test_exec_returns_the_remote_status(self, remote, line, status):
        done = remote.run("exec", "--", line)
        assert done.returncode == status
        assert done.stderr == b""

    def test_stdin_reaches_the_remote_command(self, remote):
        data = os.urandom(300000)
        done = remote.run("exec", "--", "wc -c", input=data)
        assert (done.returncode, done.stdout) == (0, b"300000\n")

    def test_stdin_from_a_regular_file_and_from_the_null_device(self, remote, tmp_path):
        data = tmp_path / "input.bin"
        data.write_bytes(os.urandom(200001))
        for path, count in ((data, b"200001\n"), ("/dev/null", b"0\n")):
            with open(path, "rb") as source:
                done = subprocess.run([remote.path, "exec", "--", "wc -c"], stdin=source, capture_output=True,
                                      env=remote.env(), timeout=60)
            assert (done.returncode, done.stdout) == (0, count), text(done.stderr)

    def test_large_output_arrives_whole(self, remote):
        done = remote.run("exec", "--", "head -c 5000000 /dev/zero | tr '\\0' x")
        assert done.returncode == 0
        assert done.stdout == b"x" * 5000000

    def test_remote_stderr_goes_to_local_stderr(self, remote):
        done = remote.run("exec", "--", "echo out; echo oops >&2; exit 2")
        assert (done.returncode, done.stdout, done.stderr) == (2, b"out\n", b"oops\n")

    def test_words_are_quoted_for_the_remote_shell(self, remote):
        done = remote.run("exec", "printf", "<%s>", "a b", "it's", "", "$HOME", "*")
        assert (done.returncode, done.stdout) == (0, b"<a b><it's><><$HOME><*>")

    @pytest.mark.parametrize("line, status, message", [
        ("echo hi", 1, "tarnwick: write standard output: no space left on device\n"),
        ("echo hi; exit 3", 3, ""),
        ("yes", 1, "tarnwick: write standard output: no space left on device\n"),
    ])
    def test_a_failing_output_gives_way_to_a_failing_command(self, remote, line, status, message):
        with open("/dev/full", "wb") as full:
            done = subprocess.run([remote.path, "exec", "--", line], stdout=full, stderr=subprocess.PIPE,
                                  env=remote.env(), timeout=30)
        assert (done.returncode, text(done.stderr)) == (status, message)

    def test_interrupt_drops_the_connection(self, remote):
        proc = remote.start("exec", "--", "echo started; sleep 30")
        started(proc)
        begun = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
        assert (proc.returncode, text(err)) == (1, NO_EXIT)
        assert time.monotonic() - begun < 5

    def test_a_lease_ended_elsewhere_ends_the_session_without_status(self, remote):
        proc = remote.start("exec", "--", "echo started; sleep 30")
        started(proc)
        assert remote.run("stop").returncode == 0
        _, err = proc.communicate(timeout=20)
        assert (proc.returncode, text(err)) == (1, NO_EXIT)

    def test_a_lease_ended_elsewhere_is_named_on_a_terminal(self, remote):
        machine = remote.run("new").stdout.decode().strip()
        proc = ErrorsOnTerminal([remote.path, "exec", "--", "echo started; sleep 30"], remote.env())
        started(proc.proc)
        assert remote.run("stop").returncode == 0
        status, seen = proc.finish(timeout=20)
        proc.proc.stdout.close()
        assert (status, text(seen)) == (1, LEASE_ENDED.format(machine) + NO_EXIT)

    def test_terminal_without_a_local_terminal_is_80_by_24(self, remote):
        done = remote.run("ssh", input=b"echo SIZE=$(stty size)=\nexit 4\n")
        assert done.returncode == 4
        assert b"SIZE=24 80=" in done.stdout

    def test_one_empty_word_opens_a_terminal(self, remote):
        done = remote.run("exec", "", input=b"exit 6\n")
        assert done.returncode == 6

    @pytest.mark.parametrize("closed, words, stdout, stderr", [
        ("<&-", ["exec", "--", "cat >/dev/null; echo got-eof"], b"got-eof\n", b""),
        (">&-", ["exec", "--", "echo out; echo err >&2"], b"", b"err\n"),
        ("2>&-", ["exec", "--", "echo out; echo err >&2"], b"out\n", b""),
        ("<&- >&- 2>&-", ["exec", "--", "cat; echo out; echo err >&2"], b"", b""),
        ("<&-", ["tunnel"], None, b""),
    ], ids=["input", "output", "errors", "all three", "tunnel without input"])
    def test_a_closed_standard_stream_is_the_null_device(self, remote, closed, words, stdout, stderr):
        """A stream that the program starts without reads nothing or takes
        everything, and the program's own descriptors never stand in for it."""
        assert remote.run("exec", "true").returncode == 0  # a lease is held: the tunnel takes none
        done = subprocess.run(["/bin/sh", "-c", f'exec "$@" {closed}', "sh", *remote.command(*words)],
                              capture_output=True, env=remote.env(), timeout=30)
        assert (done.returncode, done.stderr) == (0, stderr), text(done.stderr)
        if stdout is not None:
            assert done.stdout == stdout


# --- the tunnel for OpenSSH -----------------------------------------------------

STARTED = re.compile(r"Started a lease on tw_[0-9a-f]{16} until [^\n]+\. Stop it with \./tarnwick stop\.\n")


def greeted(tunnel):
    """Sends a client greeting and waits for the server's, so that the
    tunnel surely carries the connection."""
    tunnel.stdin.write(b"SSH-2.0-test\r\n")
    tunnel.stdin.flush()
    assert tunnel.stdout.read(8) == b"SSH-2.0-"


class TestTunnel:
    @pytest.mark.parametrize("shell", ['exec "$@" </dev/zero', 'head -c 200000000 /dev/urandom | exec "$@"'],
                             ids=["zeros from a device", "random bytes from a pipe"])
    def test_a_server_that_closes_during_an_upload_is_a_normal_end(self, remote, shell):
        """The SSH server drops a client that sends it no greeting, while the
        upload is still going out: the far end's close, not a failure."""
        assert remote.run("exec", "true").returncode == 0
        done = subprocess.run(["/bin/sh", "-c", shell, "sh", *remote.command("tunnel")], capture_output=True,
                              env=remote.env(), timeout=60)
        assert (done.returncode, text(done.stderr)) == (0, "")
        assert done.stdout.startswith(b"SSH-2.0-")

    def test_a_lease_that_ends_during_a_tunnel_is_told_on_standard_error(self, remote):
        """Standard error is the SSH client's log, terminal or not."""
        machine = remote.run("new").stdout.decode().strip()
        with running(remote.start("tunnel", stdin=subprocess.PIPE)) as tunnel:
            greeted(tunnel)
            assert remote.run("stop").returncode == 0
            status = tunnel.wait(timeout=20)
            err = tunnel.stderr.read()
        assert (status, text(err)) == (0, LEASE_ENDED.format(machine))

    def test_a_lease_that_the_tunnel_takes_is_told_without_a_terminal(self, remote):
        assert remote.run("stop").returncode == 0
        with running(remote.start("tunnel", stdin=subprocess.PIPE)) as tunnel:
            greeted(tunnel)
            tunnel.stdin.close()
            status = tunnel.wait(timeout=20)
            err = text(tunnel.stderr.read())
        assert status == 0 and STARTED.fullmatch(err), err


def test_a_tunnel_whose_service_is_lost_gives_the_cause_as_ssh_does(start_service, tmp_path):
    """The connection of a tunnel and of a session, cut off together when
    the service dies: the same cause, without ssh's words around it."""
    service = start_service("--approve-all")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    assert program.run("exec", "true").returncode == 0
    with running(program.start("tunnel", stdin=subprocess.PIPE)) as tunnel, \
            running(program.start("exec", "--", "echo started; sleep 30")) as session:
        greeted(tunnel)
        started(session)
        service.proc.kill()
        statuses = tunnel.wait(timeout=20), session.wait(timeout=20)
        tunnel_said, session_said = text(tunnel.stderr.read()), text(session.stderr.read())
    assert statuses == (1, 1)
    assert session_said.startswith("tarnwick: ssh: connection lost: websocket: "), session_said
    assert tunnel_said == session_said.replace("ssh: connection lost: ", "", 1)


# --- the interactive terminal -------------------------------------------------

def set_size(fd, rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def take_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """The program on a pseudo-terminal of its own, which is its controlling
    terminal, so that resizing it sends SIGWINCH as a real window would."""

    def __init__(self, program, rows, columns, stdout=None, stderr=None):
        self.master, self.slave = os.openpty()
        set_size(self.slave, rows, columns)
        self.before = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen([program.path, "ssh"], stdin=self.slave, stdout=stdout or self.slave,
                                     stderr=stderr or self.slave, env=program.env(), preexec_fn=take_terminal)
        self.io = fdpexpect.fdspawn(self.master, timeout=20)

    def command(self, line):
        """Runs a line in the remote shell and returns its output."""
        marker = "M%d" % time.monotonic_ns()
        self.io.sendline(line + "; echo %s$((1+1))" % marker)
        self.io.expect(marker + "2")
        return self.io.before.decode(errors="replace")

    def remote_size(self):
        found = re.findall(r"SIZE=(\d+) (\d+)=", self.command("echo SIZE=$(stty size)="))
        return tuple(int(n) for n in found[-1])

    def wait_for_size(self, expected, timeout=5.0):
        end = time.monotonic() + timeout
        while (size := self.remote_size()) != expected and time.monotonic() < end:
            pass
        return size

    def is_raw(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return lflag & (termios.ECHO | termios.ICANON | termios.ISIG) == 0

    def wait(self):
        return self.proc.wait(timeout=20)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(remote):
    opened = []

    def open_terminal(rows=30, columns=100, stdout=None, stderr=None):
        t = Terminal(remote, rows, columns, stdout, stderr)
        opened.append(t)
        return t

    yield open_terminal
    for t in opened:
        t.close()


class TestTerminal:
    def test_terminal_runs_commands_follows_the_size_and_restores_the_mode(self, terminal):
        t = terminal(rows=30, columns=100)
        assert "MARK42" in t.command("echo MARK$((6*7))")
        assert t.is_raw()
        assert t.remote_size() == (30, 100)
        set_size(t.slave, 40, 120)
        assert t.wait_for_size((40, 120)) == (40, 120)
        t.io.sendline("exit 5")
        assert t.wait() == 5
        assert termios.tcgetattr(t.slave) == t.before

    def test_terminal_without_a_size_is_80_by_24_and_ignores_a_zero_size(self, terminal):
        t = terminal(rows=0, columns=0)
        assert t.remote_size() == (24, 80)
        set_size(t.slave, 30, 0)
        assert t.remote_size() == (24, 80)
        set_size(t.slave, 33, 90)
        assert t.wait_for_size((33, 90)) == (33, 90)
        t.io.sendline("exit")
        assert t.wait() == 0

    @pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM])
    def test_terminal_mode_is_restored_when_a_signal_ends_the_program(self, terminal, sig):
        t = terminal()
        t.command("true")
        assert t.is_raw()
        t.proc.send_signal(sig)
        assert t.wait() == 128 + sig
        assert termios.tcgetattr(t.slave) == t.before

    def test_terminal_mode_is_restored_when_the_output_pipe_closes(self, terminal):
        read_end, write_end = os.pipe()
        t = terminal(stdout=write_end)
        os.close(write_end)
        with open(read_end, "rb") as output:
            t.io.sendline("echo MARK$((6*7))")
            # However the shell's prompt and the echo are cut into blocks.
            seen = b""
            while b"MARK42" not in seen:
                block = output.read1(4096)
                assert block, seen
                seen += block
        t.io.sendline("echo more")
        assert t.wait() == 1
        assert termios.tcgetattr(t.slave) == t.before
        t.io.expect_exact("tarnwick: write standard output: broken pipe")

    def test_terminal_mode_is_restored_when_the_session_fails(self, terminal, remote):
        t = terminal()
        t.command("true")
        t.io.send(b"echo -n PROMPT")  # the line is left open, as a prompt leaves it
        t.io.expect_exact("PROMPT")
        assert remote.run("stop").returncode == 0
        assert t.wait() == 1
        assert termios.tcgetattr(t.slave) == t.before
        t.io.expect_exact(NO_EXIT.rstrip("\n"))
        # The error starts on a line of its own.
        assert t.io.before.endswith(b"\n"), t.io.before

    def test_a_lease_ended_elsewhere_is_named_after_the_terminal_is_restored(self, terminal, remote):
        machine = remote.run("new").stdout.decode().strip()
        t = terminal()
        t.command("true")
        assert remote.run("stop").returncode == 0
        assert t.wait() == 1
        t.io.expect_exact(LEASE_ENDED.format(machine).replace("\n", "\r\n") + NO_EXIT.rstrip("\n"))
        assert t.io.before.endswith(b"\n"), t.io.before

    def test_tilde_dot_ends_the_session_and_restores_the_terminal(self, terminal):
        t = terminal()
        t.command("true")
        t.io.send(b"~?")
        t.io.expect_exact("end the session")
        t.io.send(b"~.")
        assert t.wait() == 255
        assert termios.tcgetattr(t.slave) == t.before
        # On a line of its own, and the last thing said.
        t.io.expect_exact("\r\n" + CLOSED + "\r\n")
        with pytest.raises(pexpect.TIMEOUT):
            t.io.expect(".+", timeout=1)

    def test_tilde_dot_says_nothing_when_errors_go_elsewhere(self, terminal):
        read_end, write_end = os.pipe()
        t = terminal(stderr=write_end)
        os.close(write_end)
        t.command("true")
        t.io.send(b"~.")
        assert t.wait() == 255
        with open(read_end, "rb") as errors:
            assert errors.read() == b""

    def test_a_tilde_inside_a_line_is_typed(self, terminal):
        t = terminal()
        assert "A~.B" in t.command("echo A~.B")
        assert t.proc.poll() is None
        t.io.sendline("exit 0")
        assert t.wait() == 0


# --- a front that bends the service's answers -----------------------------------

class Front:
    """Listens on the test port in front of the reference service and passes
    everything through, except that it can put another host key into the
    account state and answer the tunnel request itself. It notes the headers
    of each tunnel request and the close codes the program sent."""

    def __init__(self, port, backend_port, tls=None, token=None):
        self.backend = "http://127.0.0.1:%d" % backend_port
        self.tls = tls  # an ssl.SSLContext: serve https, as the rental service does
        self.token = token  # sent to the service in place of the program's token
        self.host_key = None  # replaces "ssh_host_key" in the account state
        self.tunnel = "pass"  # pass, 403, 302, text or stall
        self.tunnel_requests = []
        self.close_codes = []
        self.peers = []  # (path, the client's address and port) of each request
        self.close_after = set()  # paths whose answer is followed by the server's close, as an idle one is
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(port, ready), daemon=True)
        self.thread.start()
        assert ready.wait(10)

    def _serve(self, port, ready):
        asyncio.set_event_loop(self.loop)
        app = web.Application()
        app.router.add_get("/v1/ssh", self.ssh)
        app.router.add_route("*", "/{path:.*}", self.forward)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)

        async def start():
            self.unstalled = asyncio.Event()
            self.session = aiohttp.ClientSession(auto_decompress=False)
            await self.runner.setup()
            await web.TCPSite(self.runner, "127.0.0.1", port, ssl_context=self.tls).start()

        self.loop.run_until_complete(start())
        ready.set()
        self.loop.run_forever()

    def stop(self):
        async def cleanup():
            self.unstalled.set()
            await asyncio.sleep(0.05)  # the stalled answer goes out
            await self.session.close()
            await self.runner.cleanup()

        asyncio.run_coroutine_threadsafe(cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def headers(self, request, names=("Authorization", "Content-Type", "X-Tarnwick-Lease")):
        passed = {n: request.headers[n] for n in names if n in request.headers}
        if self.token:
            passed["Authorization"] = "Bearer " + self.token
        return passed

    async def forward(self, request):
        self.peers.append((request.path, request.transport.get_extra_info("peername")))
        async with self.session.request(request.method, self.backend + request.path_qs, data=await request.read(),
                                        headers=self.headers(request), allow_redirects=False) as answer:
            body = await answer.read()
            if request.path == "/v1/me" and answer.status == 200:
                state = json.loads(body)
                if self.host_key is not None:
                    state["ssh_host_key"] = self.host_key
                if self.tls:
                    state.update(reference=False, gpu=True)  # what a normal build wants to see
                body = json.dumps(state).encode()
            reply = web.Response(status=answer.status, body=body,
                                 headers={"Content-Type": answer.headers.get("Content-Type", "application/json")})
        if request.path in self.close_after:
            # The whole answer, kept alive by its headers, then the close: the
            # FIN (or TLS's close alert) goes right behind the answer's last
            # byte, as an idle connection's close comes before the next request.
            await reply.prepare(request)
            await reply.write_eof()
            if request.transport.can_write_eof():
                request.transport.write_eof()
            request.transport.close()
        return reply

    async def ssh(self, request):
        self.peers.append((request.path, request.transport.get_extra_info("peername")))
        self.tunnel_requests.append(dict(request.headers))
        if self.tunnel == "403":
            return web.json_response({"error": "current lease is required"}, status=403)
        if self.tunnel == "302":
            raise web.HTTPFound("/v1/ssh")
        if self.tunnel == "stall":
            await self.unstalled.wait()
            return web.Response(status=504)
        ws = web.WebSocketResponse(compress=False, max_msg_size=0)
        await ws.prepare(request)
        if self.tunnel == "text":
            await ws.send_str("not a byte stream")
            async for _ in ws:
                pass
        else:
            await self.relay(request, ws)
        self.close_codes.append(ws.close_code)
        return ws

    async def relay(self, request, ws):
        """Copies both ways until the program closes its side (a server that
        ends first does not end the relay: the program's close frame is awaited)."""
        async with self.session.ws_connect(self.backend.replace("http", "ws") + "/v1/ssh",
                                           headers=self.headers(request), compress=0, max_msg_size=0) as up:
            async def copy(source, sink):
                async for message in source:
                    if message.type != aiohttp.WSMsgType.BINARY:
                        break
                    with contextlib.suppress(ConnectionError, RuntimeError):
                        await sink.send_bytes(message.data)

            from_program = asyncio.ensure_future(copy(ws, up))
            to_program = asyncio.ensure_future(copy(up, ws))
            await asyncio.wait_for(from_program, 20)
            to_program.cancel()
            await up.close()


@pytest.fixture(scope="class")
def front(tmp_path_factory):
    """The front before a reference service, and a program that has logged in
    through it and holds a lease."""
    service = Service(E2E_PORT + 3, ["--approve-all"])
    f = Front(E2E_PORT, E2E_PORT + 3)
    try:
        f.program = logged_in(tmp_path_factory)
        yield f
    finally:
        f.stop()
        service.stop()


class TestFront:
    @pytest.fixture(autouse=True)
    def passing(self, front):
        """Each test starts with the front passing everything through."""
        front.host_key = None
        front.tunnel = "pass"
        front.tunnel_requests.clear()
        front.close_codes.clear()
        front.peers.clear()

    def test_tunnel_request_headers_and_pass_through(self, front):
        done = front.program.run("exec", "echo", "through")
        assert (done.returncode, done.stdout) == (0, b"through\n"), text(done.stderr)
        asked = front.tunnel_requests[-1]
        assert asked["User-Agent"] == "Tarnwick/3"
        assert asked["Authorization"].startswith("Bearer ") and ".agent." in asked["Authorization"]
        assert asked["X-Tarnwick-Lease"]
        assert "Sec-WebSocket-Protocol" not in asked and "Sec-WebSocket-Extensions" not in asked
        assert front.close_codes == [1000]

    def test_the_tunnel_opens_on_the_connection_of_the_account_request(self, front):
        done = front.program.run("exec", "true")
        assert done.returncode == 0, text(done.stderr)
        assert [path for path, _ in front.peers] == ["/v1/me", "/v1/ssh"]
        assert front.peers[0][1] == front.peers[1][1]

    def test_host_key_mismatch(self, front):
        front.host_key = OTHER_KEY
        done = front.program.run("exec", "true")
        assert (done.returncode, text(done.stderr)) == (1, "tarnwick: ssh: handshake failed: ssh: host key mismatch\n")
        assert front.close_codes == [1000]

    @pytest.mark.parametrize("key", ["", "# only a comment\n", OTHER_KEY + "\n\n", OTHER_KEY + "\n#\n", RSA_KEY, 42])
    def test_malformed_host_keys_open_no_tunnel(self, front, key):
        front.host_key = key
        done = front.program.run("exec", "true")
        assert (done.returncode, text(done.stderr)) == (1, BAD_KEY)
        assert front.tunnel_requests == []

    @pytest.mark.parametrize("answer", ["403", "302"])
    def test_refused_tunnel_reports_the_status_once(self, front, answer):
        front.tunnel = answer
        done = front.program.run("exec", "true")
        message = "tarnwick: could not open SSH (HTTP %s). Check the rental and terminal limit\n" % answer
        assert (done.returncode, text(done.stderr)) == (1, message)
        assert len(front.tunnel_requests) == 1

    def test_text_message_fails_the_stream_and_is_answered_with_1003(self, front):
        front.tunnel = "text"
        done = front.program.run("exec", "true")
        assert done.returncode == 1
        assert text(done.stderr).startswith("tarnwick: ssh: handshake failed: ")
        assert front.close_codes == [1003]

    def test_interrupt_while_opening_is_the_cancellation(self, front):
        front.tunnel = "stall"
        proc = front.program.start("exec", "true")
        end = time.monotonic() + 10
        while not front.tunnel_requests and time.monotonic() < end:
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=10)
        assert proc.returncode == 130


# --- the tunnel over TLS ---------------------------------------------------------

def self_signed(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], cwd=folder, check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(folder / "cert.pem", folder / "key.pem")
    return context


def reference_token(port):
    """A token of the reference service, claimed the way the program would."""
    import urllib.request
    claim = urllib.request.Request("http://127.0.0.1:%d/v1/claim" % port, method="POST",
                                   data=json.dumps({"proof": "%064x" % secrets.randbits(256)}).encode(),
                                   headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(claim, timeout=10) as answer:
        return json.load(answer)["token"]


def test_the_normal_build_tunnels_over_wss(start_service, tmp_path):
    start_service("--approve-all", port=E2E_PORT + 3)
    front = Front(TLS_PORT, E2E_PORT + 3, tls=self_signed(tmp_path), token=reference_token(E2E_PORT + 3))
    try:
        program = Program(BUILD / "tarnwick-tls", tmp_path / "login")
        env = {"TARNWICK_TOKEN": "any", "SSL_CERT_FILE": str(tmp_path / "cert.pem"), "SSL_CERT_DIR": None}
        done = program.run("exec", "--", "head -c 1000000 /dev/zero | wc -c; exit 7", env=env)
        assert (done.returncode, done.stdout) == (7, b"1000000\n"), text(done.stderr)
        assert front.close_codes == [1000]
        # The upgrade went on the TLS connection of the requests before it.
        assert [path for path, _ in front.peers] == ["/v1/me", "/v1/lease", "/v1/ssh"]
        assert len({peer for _, peer in front.peers}) == 1
    finally:
        front.stop()
