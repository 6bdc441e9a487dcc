"""The tunnel on paths other than a quiet loopback: through a relay that closes
connections idle for a minute, as proxies and load balancers do; across a
path that goes silent both ways, which the client must notice by itself;
and over the network test bed (tests/netbed), a delayed link between two
network namespaces that can be cut.

The idle and dead-path cases take a minute or more each, so each class runs
its cases at once and its tests read their outcomes. Select the whole file
with `-m network`. The relay's limit is TARNWICK_NET_IDLE seconds (default
60): a shorter one (over the client's 20 s ping interval) gives a faster
run by hand. The test bed's cases need root and the bed's tools, and are
skipped with the reason otherwise."""

import contextlib
import hashlib
import os
import shutil
import socket
import socketserver
import subprocess
import termios
import threading
import time
from types import SimpleNamespace

import pexpect
import pytest

from .conftest import BUILD, E2E_PORT, ROOT, Program, Service
from .support import PYTHON, digest
from .test_ssh import Terminal, logged_in, text

from ..netbed.netbed import Netbed, alive, cleanup, namespaces, unavailable, zombie
from ..netbed.relay import Relay

try:
    from . import real_sshd
except ImportError:
    real_sshd = None

pytestmark = pytest.mark.network

IDLE = float(os.environ.get("TARNWICK_NET_IDLE", "60"))
QUIET = IDLE + 15  # how long the remote command of the idle case prints nothing
DEAD_BOUND = 75.0  # a session on a silent path ends within this many seconds
NO_ANSWER = "no answer from the service"
SERVICE_PORT = E2E_PORT + 2  # behind the relay that stands on the program's port
SSHD_PORT = E2E_PORT + 3
SSHD_RELAY_PORT = E2E_PORT + 4
TEST_PORT = E2E_PORT + 5  # the relay's own cases
OPENSSH = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
BED_SKIP = unavailable()


class Across(Program):
    """The program run in the test bed's client namespace."""

    def __init__(self, bed, home):
        super().__init__(BUILD / "tarnwick-e2e", home)
        self.bed = bed

    def run(self, *args, **kwargs):
        with self.bed.inside("client"):
            return super().run(*args, **kwargs)

    def start(self, *args, **kwargs):
        with self.bed.inside("client"):
            return super().start(*args, **kwargs)


@contextlib.contextmanager
def bed_with_service(name, home, rtt, jitter=0.0, extra=()):
    """A test bed whose service side runs the reference service on the test
    port, and the program logged in from the client side."""
    with Netbed(name=name, rtt=rtt, jitter=jitter, ports=[E2E_PORT, SSHD_PORT]) as bed:
        with bed.inside("service"):
            service = Service(E2E_PORT, ["--approve-all", *extra])
        try:
            program = Across(bed, home)
            first = program.run("exec", "true")
            assert first.returncode == 0, text(first.stderr)
            yield bed, program
        finally:
            service.stop()


def watch(procs, deadline):
    """Waits for each process until deadline (time.monotonic()); returns each
    one's (status, time it ended), status None for one still running then,
    which is killed."""
    ended = {}
    while len(ended) < len(procs) and time.monotonic() < deadline:
        for name, proc in procs.items():
            if name not in ended and proc.poll() is not None:
                ended[name] = (proc.returncode, time.monotonic())
        time.sleep(0.05)
    for name, proc in procs.items():
        if name not in ended:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                ended[name] = (None, time.monotonic())
            else:
                ended[name] = (proc.returncode, time.monotonic())
    return ended


def screen(t):
    """What the terminal showed that was not read yet."""
    shown = t.io.buffer
    with contextlib.suppress(pexpect.TIMEOUT, pexpect.EOF, OSError):
        while True:
            shown += t.io.read_nonblocking(65536, timeout=0.5)
    return text(shown)


# --- the relay itself ---------------------------------------------------------------

class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


class EchoServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


@pytest.fixture
def echo_server():
    """An echo server on TEST_PORT + 1."""
    server = EchoServer(("127.0.0.1", TEST_PORT + 1), Echo)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield TEST_PORT + 1
    server.shutdown()
    server.server_close()


def exchange(conn, data, timeout=2.0):
    conn.settimeout(timeout)
    conn.sendall(data)
    got = b""
    with contextlib.suppress(socket.timeout):
        while len(got) < len(data):
            block = conn.recv(65536)
            if not block:
                break
            got += block
    return got


class TestRelay:
    def test_forwards_both_ways_and_closes_an_idle_connection(self, echo_server):
        with Relay(TEST_PORT, echo_server, idle=1.0) as relay:
            conn = socket.create_connection(("127.0.0.1", TEST_PORT))
            for _ in range(4):  # busy for longer than the limit: kept
                time.sleep(0.5)
                assert exchange(conn, b"ping") == b"ping"
            last = time.monotonic()
            conn.settimeout(5)
            assert conn.recv(1) == b""
            assert 0.9 < time.monotonic() - last < 2.0
            assert (relay.connections, relay.idle_closed) == (1, 1)
            conn.close()

    def test_a_silent_relay_holds_bytes_without_closing_until_it_resumes(self, echo_server):
        with Relay(TEST_PORT, echo_server) as relay:
            conn = socket.create_connection(("127.0.0.1", TEST_PORT))
            assert exchange(conn, b"one") == b"one"
            relay.silence()
            assert exchange(conn, b"two", timeout=1.0) == b""
            relay.resume()
            conn.settimeout(2)
            assert conn.recv(16) == b"two"
            conn.close()

    def test_silence_after_a_count_of_bytes(self, echo_server):
        with Relay(TEST_PORT, echo_server) as relay:
            conn = socket.create_connection(("127.0.0.1", TEST_PORT))
            relay.silence_after(10, "down")
            assert exchange(conn, b"12345") == b"12345"
            assert relay.silenced_at is None
            exchange(conn, b"67890abcdef")
            assert relay.wait_silenced(1) is not None
            assert exchange(conn, b"x", timeout=1.0) == b""
            conn.close()


# --- a command that prints nothing for longer than the idle limit -------------------------

@pytest.fixture(scope="class")
def idle_runs(tmp_path_factory):
    """`sleep QUIET; echo done` at once through the program (relay in front of
    the reference service) and, when sshd can run here, through OpenSSH's
    client without keepalive (the same relay in front of sshd)."""
    with contextlib.ExitStack() as stack:
        service = Service(SERVICE_PORT, ["--approve-all"])
        stack.callback(service.stop)
        relay = stack.enter_context(Relay(E2E_PORT, SERVICE_PORT, idle=IDLE))
        program = logged_in(tmp_path_factory)
        sshd_relay = None
        skip = real_sshd.unavailable() if real_sshd else "tests/e2e/real_sshd.py is missing"
        if skip is None:
            stack.enter_context(real_sshd.RealSshd(SSHD_PORT))
            sshd_relay = stack.enter_context(Relay(SSHD_RELAY_PORT, SSHD_PORT, idle=IDLE))
        line = f"sleep {QUIET:g}; echo done"
        begun = time.monotonic()
        procs = {"program": program.start("exec", "--", "sh", "-c", line)}
        if sshd_relay:
            procs["openssh"] = subprocess.Popen(
                [*OPENSSH, "-o", "ServerAliveInterval=0", "-o", "TCPKeepAlive=no", "-p", str(SSHD_RELAY_PORT),
                 "guest@127.0.0.1", line], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ended = watch(procs, begun + QUIET + 45)
        outcomes = {}
        for name, proc in procs.items():
            out, err = proc.communicate()
            status, at = ended[name]
            outcomes[name] = SimpleNamespace(status=status, out=text(out), err=text(err), seconds=at - begun)
        yield SimpleNamespace(relay=relay, sshd_relay=sshd_relay, sshd_skip=skip, **outcomes)


class TestIdleLimit:
    def test_a_quiet_remote_command_outlives_the_idle_limit(self, idle_runs):
        # The client's pings keep the relay from seeing an idle connection.
        run = idle_runs.program
        assert (run.status, run.out, run.err) == (0, "done\n", ""), \
            f"after {run.seconds:.1f} s:\n{idle_runs.relay.report()}"
        assert run.seconds >= QUIET

    def test_openssh_without_keepalive_is_cut_by_the_same_limit(self, idle_runs):
        """The control: the relay does drop a quiet connection. OpenSSH's
        client without ServerAliveInterval fails this case (status 255 at
        the idle limit), which is why the client sends pings of its own."""
        if idle_runs.sshd_skip:
            pytest.skip(idle_runs.sshd_skip)
        run = idle_runs.openssh
        assert run.status == 255 and run.out == "", f"{run.status} {run.out!r} {run.err!r}"
        assert IDLE - 1 < run.seconds < IDLE + 10
        assert idle_runs.sshd_relay.idle_closed == 1, idle_runs.sshd_relay.report()


# --- a path that goes silent both ways --------------------------------------------------------

DOWNLOAD_SIZE = 32 << 20


@pytest.fixture(scope="class")
def silent_runs(tmp_path_factory):
    """At once: an interactive session and a download through a relay that
    falls silent after the download's first MiB, and, where the test bed can
    be made, an interactive session across a link that is then cut both ways."""
    machine = tmp_path_factory.mktemp("machine")
    with open(machine / "big.bin", "wb") as f:
        f.write(os.urandom(DOWNLOAD_SIZE))
    downloads = tmp_path_factory.mktemp("downloads")
    with contextlib.ExitStack() as stack:
        service = Service(SERVICE_PORT, ["--approve-all", "--machine-dir", str(machine)])
        stack.callback(service.stop)
        relay = stack.enter_context(Relay(E2E_PORT, SERVICE_PORT))
        program = logged_in(tmp_path_factory)
        terminals = {}

        def open_terminal(name, program_):
            t = Terminal(program_, 30, 100)
            stack.callback(t.close)
            terminals[name] = t
            assert "MARK42" in t.command("echo MARK$((6*7))")
            return t

        open_terminal("relay terminal", program)
        relay.silence_after(1 << 20, "down")
        procs = {"download": program.start("scp", ":big.bin", str(downloads / "big.bin"))}
        cut = {"relay terminal": None, "download": None}
        if BED_SKIP is None:
            bed, across = stack.enter_context(
                bed_with_service(f"dead{os.getpid()}", tmp_path_factory.mktemp("bed") / "login", rtt=20))
            with bed.inside("client"):
                open_terminal("bed terminal", across)
            bed.cut()
            cut["bed terminal"] = time.monotonic()
        silenced = relay.wait_silenced(30)
        assert silenced is not None, "the download never passed its first MiB:\n" + relay.report()
        cut["relay terminal"] = cut["download"] = silenced
        procs.update({name: t.proc for name, t in terminals.items()})
        ended = watch(procs, max(cut.values()) + DEAD_BOUND + 5)
        outcomes = {}
        for name, proc in procs.items():
            status, at = ended[name]
            outcome = SimpleNamespace(status=status, seconds=at - cut[name])
            if name in terminals:
                t = terminals[name]
                outcome.shown = screen(t)
                outcome.modes_kept = termios.tcgetattr(t.slave) == t.before
            else:
                outcome.shown = text(proc.communicate()[1])
            outcomes[name] = outcome
        yield SimpleNamespace(relay=relay, outcomes=outcomes, downloads=downloads)


def ended_by_the_bound(outcome, relay=None):
    where = f"\n{relay.report()}" if relay else ""
    assert outcome.status is not None, f"still running {outcome.seconds:.0f} s after the path fell silent{where}"
    assert outcome.status == 1, f"{outcome.status}: {outcome.shown!r}"
    # Not before the path was quiet for a good while, and within the bound.
    assert 30 < outcome.seconds <= DEAD_BOUND, f"{outcome.seconds:.1f} s"
    assert NO_ANSWER in outcome.shown, outcome.shown


class TestSilentPath:
    def test_an_interactive_session_ends_and_the_terminal_is_restored(self, silent_runs):
        outcome = silent_runs.outcomes["relay terminal"]
        ended_by_the_bound(outcome, silent_runs.relay)
        assert outcome.modes_kept

    def test_a_download_ends_and_leaves_no_file(self, silent_runs):
        outcome = silent_runs.outcomes["download"]
        ended_by_the_bound(outcome, silent_runs.relay)
        assert list(silent_runs.downloads.iterdir()) == []

    @pytest.mark.skipif(BED_SKIP is not None, reason=str(BED_SKIP))
    def test_an_interactive_session_across_a_cut_link(self, silent_runs):
        outcome = silent_runs.outcomes["bed terminal"]
        ended_by_the_bound(outcome)
        assert outcome.modes_kept


# --- the test bed's delayed link ------------------------------------------------------------

@pytest.fixture(scope="class")
def slow_link(tmp_path_factory):
    """80 ms round trips with ±2 ms of jitter each way; the service side also
    serves its SSH server over TCP on SSHD_PORT, for OpenSSH's client."""
    with bed_with_service(f"slow{os.getpid()}", tmp_path_factory.mktemp("slow") / "login", rtt=80, jitter=4,
                          extra=["--ssh-port", str(SSHD_PORT)]) as (bed, program):
        yield SimpleNamespace(bed=bed, program=program)


def connects(bed, port, timeout=1.0):
    with bed.inside("client"):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=timeout).close()
            return True
        except OSError:
            return False


@pytest.mark.skipif(BED_SKIP is not None, reason=str(BED_SKIP))
class TestDelayedLink:
    @pytest.mark.skipif(shutil.which("ping") is None, reason="ping is missing (Debian package iputils-ping)")
    def test_round_trips_are_the_settings(self, slow_link):
        bed = slow_link.bed
        measured = {}
        try:
            for rtt in (0, 20, 80):
                bed.set_delay(rtt)
                bed.ping(count=2)
                measured[rtt] = bed.ping(count=10)
        finally:
            bed.set_delay(80, 4)
        print("round trips (setting: min/avg/max/mdev ms):",
              "; ".join(f"{rtt}: " + "/".join(f"{v:.2f}" for v in m) for rtt, m in measured.items()))
        for rtt, (low, avg, high, _) in measured.items():
            # wirefilter keeps its delay to its timer's grain: a round trip may end a little early.
            assert rtt - 1 <= low and avg < rtt + 5, measured

    def test_the_program_and_openssh_take_the_same_delayed_path(self, slow_link):
        bed, program = slow_link.bed, slow_link.program
        before = bed.connections(E2E_PORT), bed.connections(SSHD_PORT)
        begun = time.monotonic()
        done = program.run("exec", "--", "echo", "across")
        ours = time.monotonic() - begun
        assert (done.returncode, done.stdout) == (0, b"across\n"), text(done.stderr)
        with bed.inside("client"):
            begun = time.monotonic()
            theirs = subprocess.run([*OPENSSH, "-p", str(SSHD_PORT), "guest@127.0.0.1", "echo across"],
                                    capture_output=True, timeout=60)
            theirs_s = time.monotonic() - begun
        assert (theirs.returncode, theirs.stdout) == (0, b"across\n"), text(theirs.stderr)
        after = bed.connections(E2E_PORT), bed.connections(SSHD_PORT)
        assert after[0] > before[0] and after[1] == before[1] + 1
        # A TCP and an SSH handshake and a command cost several round trips of 80 ms.
        assert ours > 0.4 and theirs_s > 0.4, (ours, theirs_s)

    def test_a_cut_stops_either_way_and_heals(self, slow_link):
        bed = slow_link.bed
        assert connects(bed, E2E_PORT)
        for direction in ("both", "to-service", "to-client"):
            with bed.cut_off(direction):
                assert not connects(bed, E2E_PORT), direction
        assert connects(bed, E2E_PORT)

    def test_data_and_copies_arrive_whole(self, slow_link, tmp_path):
        program = slow_link.program
        data = os.urandom(3 << 20)
        done = program.run("exec", "--", "sha256sum", input=data, timeout=120)
        assert done.returncode == 0, text(done.stderr)
        assert done.stdout.split()[0].decode() == hashlib.sha256(data).hexdigest()
        source = tmp_path / "up.bin"
        source.write_bytes(os.urandom(8 << 20))
        up = program.run("scp", str(source), ":across.bin", timeout=120)
        assert up.returncode == 0, text(up.stderr)
        down = program.run("scp", ":across.bin", str(tmp_path / "down.bin"), timeout=120)
        assert down.returncode == 0, text(down.stderr)
        assert digest(tmp_path / "down.bin") == digest(source)


@pytest.mark.skipif(BED_SKIP is not None, reason=str(BED_SKIP))
class TestBedCleanup:
    def test_a_killed_runs_bed_is_removed_and_an_error_leaves_nothing(self):
        maker = subprocess.Popen([PYTHON, "-c", (
            "import sys, time; from tests.netbed.netbed import Netbed\n"
            "bed = Netbed(name='killed' + sys.argv[1], rtt=10); bed.up(); print('up', flush=True); time.sleep(60)"),
            str(os.getpid())], stdout=subprocess.PIPE, cwd=ROOT)
        try:
            assert maker.stdout.readline() == b"up\n"
        finally:
            maker.kill()
            maker.wait()
            maker.stdout.close()
        killed = Netbed(f"killed{os.getpid()}")
        left = [ns for ns in namespaces() if ns in killed.ns.values()]
        assert len(left) == 3
        state = killed.state
        pids = [int((state / f"{name}.pid").read_text()) for name in ("vde_switch", "wirefilter")]
        assert killed.name in cleanup()
        assert [ns for ns in namespaces() if ns in killed.ns.values()] == []
        assert not state.exists()
        assert not any(alive(pid) and not zombie(pid) for pid in pids)  # init reaps the daemons later

        with pytest.raises(RuntimeError, match="on purpose"):
            with Netbed(name=f"failing{os.getpid()}") as failing:
                with failing.inside("service"):
                    sleeper = subprocess.Popen(["sleep", "60"])
                raise RuntimeError("on purpose")
        assert sleeper.wait(5) is not None
        assert [ns for ns in namespaces() if ns in failing.ns.values()] == []
