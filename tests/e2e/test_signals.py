"""Signals that end the program whatever its output is doing: a reader that
stopped reading, a terminal that is never read, a service that has gone. The
program must end within a second or two, with the terminal put back, the
status it gives when nothing blocks."""

import contextlib
import fcntl
import os
import secrets
import signal
import subprocess
import termios
import time

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .support import running

NO_EXIT = b"tarnwick: wait: remote command exited without exit status or exit signal\n"
# Bytes from the service waiting in the program's socket that, left as they
# are, show that it has stopped reading (the socket's buffer holds from about
# 60 KiB up, as the system sizes it).
STUCK = 16 * 1024
# How long the program may take to end after the signal.
PROMPTLY = 2.0

# The signal, and the status it ends a session with when nothing blocks.
ENDINGS = [
    pytest.param(signal.SIGTERM, 143, id="TERM"),
    pytest.param(signal.SIGINT, 1, id="INT"),
    pytest.param(signal.SIGHUP, 129, id="HUP"),
]
# What standard error says then: the interrupt drops the connection.
MESSAGES = {
    signal.SIGTERM: b"tarnwick: terminated by signal 15\n",
    signal.SIGINT: NO_EXIT,
    signal.SIGHUP: b"tarnwick: terminated by signal 1\n",
}


def wait_for(condition, failure, timeout=20.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, failure
        time.sleep(0.05)


def runs_here(words):
    """Whether a process on this host runs with exactly these arguments."""
    wanted = b"".join(w.encode() + b"\0" for w in words)
    for entry in os.listdir("/proc"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read() == wanted:
                    return True
    return False


def unread_input(pid):
    """The bytes waiting in the TCP sockets of process `pid`: they pile up
    once it has stopped reading the service, since its output is blocked."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    waiting = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[9] in inodes:
                waiting += int(fields[4].split(":")[1], 16)
    return waiting


def stuck(proc):
    """Whether the program has stopped reading the service: what waits for
    it stays as it is."""
    before = unread_input(proc.pid)
    time.sleep(0.5)
    return before >= STUCK and unread_input(proc.pid) == before


def wait_until_stuck(proc):
    """Waits until the program's output is blocked, which stops its reading."""
    wait_for(lambda: proc.poll() is not None or stuck(proc), "the program kept reading the service", timeout=40)
    assert proc.poll() is None, "the program ended by itself"


def logged_in(folder):
    program = Program(BUILD / "tarnwick-e2e", folder / "login")
    first = program.run("exec", "true")
    assert first.returncode == 0, first.stderr.decode(errors="replace")
    return program


@pytest.fixture(scope="class")
def remote(tmp_path_factory):
    with Service(E2E_PORT, ["--approve-all"]):
        yield logged_in(tmp_path_factory.mktemp("signals"))


def ends_within(proc, seconds):
    """The status, once the process has ended within `seconds`; it is killed
    and the test fails when it has not."""
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"still running {seconds} s after the signal")


def fill(fd):
    """Writes to the pipe or terminal on `fd` until it takes no more."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)


class UnreadTerminal:
    """A pseudo-terminal, the program's controlling terminal, that nobody
    reads: its output queue is full before the program starts, so the
    program's first write to it blocks."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.started = []
        filler = os.open(os.ttyname(self.slave), os.O_WRONLY | os.O_NOCTTY)
        try:
            fill(filler)
        finally:
            os.close(filler)

    def start_busy_session(self, program):
        """The program's interactive session on this terminal, with the
        remote side writing all the time."""
        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen([program.path, "ssh"], stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                env=program.env(), preexec_fn=take_terminal)
        self.started.append(proc)
        self.wait_raw(proc)
        marker = "signals-%s" % secrets.token_hex(4)
        os.write(self.master, b"yes %s\r" % marker.encode())
        # The reference machine's commands run on this host.
        wait_for(lambda: runs_here(["yes", marker]), "the remote command never started")
        wait_until_stuck(proc)
        return proc

    def is_raw(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return lflag & (termios.ECHO | termios.ICANON | termios.ISIG) == 0

    def wait_raw(self, proc):
        wait_for(lambda: self.is_raw() or proc.poll() is not None, "the terminal never went raw")
        assert proc.poll() is None, "the program ended before its session began"

    def restored(self):
        return termios.tcgetattr(self.slave) == self.before

    def close(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def unread_terminal():
    with contextlib.closing(UnreadTerminal()) as t:
        yield t


def signal_and_time(proc, sig):
    """Sends `sig` and returns the status and the seconds until the end."""
    begun = time.monotonic()
    proc.send_signal(sig)
    status = ends_within(proc, PROMPTLY + 3)
    return status, time.monotonic() - begun


@pytest.mark.parametrize("sig, status", ENDINGS)
class TestBlockedOutput:
    def test_a_reader_that_stopped_reading_does_not_hold_the_program(self, remote, sig, status):
        read_end, write_end = os.pipe()
        with open(read_end, "rb"):  # held open, never read
            with running(remote.start("exec", "--", "yes", stdout=write_end)) as proc:
                os.close(write_end)
                wait_until_stuck(proc)
                ended, took = signal_and_time(proc, sig)
                err = proc.stderr.read()
        assert (ended, err) == (status, MESSAGES[sig])
        assert took < PROMPTLY

    def test_a_terminal_that_is_never_read_does_not_hold_the_program(self, remote, unread_terminal, sig, status):
        proc = unread_terminal.start_busy_session(remote)
        ended, took = signal_and_time(proc, sig)
        assert (ended, took < PROMPTLY, unread_terminal.restored()) == (status, True, True)


@pytest.mark.parametrize("sig, status", ENDINGS)
def test_a_session_whose_service_has_gone_ends_on_a_signal(tmp_path, unread_terminal, sig, status):
    service = Service(E2E_PORT, ["--approve-all"])
    try:
        proc = unread_terminal.start_busy_session(logged_in(tmp_path))
    finally:
        service.proc.kill()
        service.stop()
    time.sleep(0.5)  # the tunnel's end has reached the program, which still waits on the terminal
    ended, took = signal_and_time(proc, sig)
    assert (ended, took < PROMPTLY, unread_terminal.restored()) == (status, True, True)

