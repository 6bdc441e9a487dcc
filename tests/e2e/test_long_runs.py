"""Runs that outlive the terminal: `start` sends a run and returns, `attach`
follows the account's latest run to its end, for as long as it takes and
across a service that goes away for a while; the hints and the lease's last
minutes on a terminal."""

import asyncio
import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from .conftest import BUILD, E2E_PORT, Program
from .support import ErrorsOnTerminal, running

SUMMARY = re.compile(r"Exit (-?\d+)  \u00b7  \d+\.\d\d s(  \u00b7  \d+\.\d MiB (peak|sampled) RAM)?")
MACHINE_ID = re.compile(r"tw_[0-9a-f]{16}")
STARTED = re.compile(r"Started run (run_[0-9a-f]{16}) on (tw_[0-9a-f]{16})\. Follow it with \./tarnwick attach\n")
NO_RUN = "this account has no run. Start one with ./tarnwick start FILE"
GOES_ON = "The run goes on on the machine until it ends; a new run replaces it. Follow it with ./tarnwick attach.\n"
LOST = re.compile(r"Lost the service \([^\n]*\); trying again\.\n")
BACK = "The service answers again; following the run.\n"
# The reference service behind the stand-in proxy of one test.
BEHIND_PORT = E2E_PORT + 3


def ticker(folder, lines, gap, code=0, name="ticks.py"):
    """A script that prints `lines` numbered lines `gap` seconds apart, then exits with `code`."""
    path = folder / name
    path.write_text("import sys, time\n"
                    f"for n in range({lines}):\n"
                    "    print(f'tick {n}', flush=True)\n"
                    f"    time.sleep({gap})\n"
                    f"sys.exit({code})\n")
    return path


def ticks(lines):
    return "".join(f"tick {n}\n" for n in range(lines)).encode()


def summary_of(stderr):
    """The summary line, which stands after an empty line at the very end."""
    text = stderr.decode() if isinstance(stderr, bytes) else stderr
    assert text.endswith("\n"), text
    before, _, line = text[:-1].rpartition("\n")
    assert before.endswith("\n") or before == "", text
    found = SUMMARY.fullmatch(line)
    assert found, text
    return int(found.group(1))


@pytest.fixture
def logged_in(start_service, tmp_path):
    """The program with a login and a lease on a service of its own."""
    start_service("--approve-all")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    assert program.run("new").returncode == 0
    return program


def start(program, path, *args):
    began = time.monotonic()
    result = program.run("start", str(path), *args, timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    return result, time.monotonic() - began


def on_terminal(program, *words, stdin=subprocess.DEVNULL):
    """The program started with standard error on a pseudo-terminal."""
    return ErrorsOnTerminal([program.path, *words], program.env(), stdin=stdin)


def test_start_returns_at_once_and_attach_prints_the_whole_output_once(logged_in, tmp_path):
    result, took = start(logged_in, ticker(tmp_path, 30, 1, code=3))
    assert took < 5
    assert STARTED.fullmatch(result.stdout.decode()), result.stdout
    assert result.stderr == b""
    time.sleep(2)  # some output is there before attach comes
    attached = logged_in.run("attach", timeout=90)
    assert attached.stdout == ticks(30)
    assert summary_of(attached.stderr) == 3
    assert attached.returncode == 3


def test_attach_to_a_run_that_has_ended(logged_in, tmp_path):
    ran = logged_in.run(str(ticker(tmp_path, 3, 0, code=5)))
    assert ran.returncode == 5
    began = time.monotonic()
    attached = logged_in.run("attach")
    assert time.monotonic() - began < 5
    assert (attached.returncode, attached.stdout) == (5, ticks(3))
    assert attached.stderr.decode().startswith("\nExit 5") and summary_of(attached.stderr) == 5


def test_attach_without_a_run(start_service, tmp_path):
    start_service("--approve-all")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    result = program.run("attach")  # the first login's approval lines come before the error
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.endswith(b"\ntarnwick: " + NO_RUN.encode() + b"\n")
    result = program.run("--json", "attach")
    assert result.returncode == 1 and json.loads(result.stdout) == {"error": NO_RUN}


def test_attach_ends_when_the_run_is_replaced(logged_in, tmp_path):
    start(logged_in, ticker(tmp_path, 20, 0.5))
    with running(logged_in.start("attach")) as attach:
        assert attach.stdout.readline() == b"tick 0\n"
        replaced = logged_in.run("--json", "exec", "--", "true")
        assert replaced.returncode == 0
        out, err = attach.communicate(timeout=30)
    assert attach.returncode == 1
    assert err.decode().endswith("tarnwick: this run is no longer the most recent result\n")
    assert b"tick 19" not in out


def test_json_start_and_json_attach(logged_in, tmp_path):
    started = logged_in.run("--json", "start", str(ticker(tmp_path, 2, 0.5, code=2)), timeout=30)
    assert (started.returncode, started.stderr) == (0, b"")
    assert started.stdout.endswith(b"}\n") and started.stdout.count(b"\n") == 1
    sent = json.loads(started.stdout)
    assert set(sent) == {"id", "machine", "expires_at"}
    assert MACHINE_ID.fullmatch(sent["machine"]) and isinstance(sent["expires_at"], str)
    attached = logged_in.run("--json", "attach")
    assert (attached.returncode, attached.stderr) == (2, b"")
    run = json.loads(attached.stdout)
    assert run["id"] == sent["id"] and run["output"] == ticks(2).decode()
    assert run["state"] == "done" and run["exit_code"] == 2
    assert run["machine"] == sent["machine"] and run["expires_at"] == sent["expires_at"]
    assert run["reference"] is True and isinstance(run["device"], str) and "wall_ms" in run["metrics"]


def test_ctrl_c_ends_attach_and_the_run_goes_on(logged_in, tmp_path):
    start(logged_in, ticker(tmp_path, 8, 0.5, code=4))
    attach = on_terminal(logged_in, "attach")
    try:
        assert attach.proc.stdout.readline() == b"tick 0\n"
        attach.proc.send_signal(signal.SIGINT)
        attach.proc.stdout.read()
    finally:
        status, seen = attach.finish()
        attach.proc.stdout.close()
    assert status == 130
    told, _, error = seen.decode().partition("tarnwick: ")
    assert told == GOES_ON and error == "interrupt signal received\n", seen
    again = logged_in.run("attach")
    assert (again.returncode, again.stdout) == (4, ticks(8))


def test_a_script_run_names_the_run_it_replaces_on_a_terminal(logged_in, tmp_path):
    start(logged_in, ticker(tmp_path, 40, 0.5))
    quiet = logged_in.run("start", str(ticker(tmp_path, 40, 0.5, name="second.py")))
    assert (quiet.returncode, quiet.stderr) == (0, b"")  # no terminal: nothing said
    second = STARTED.fullmatch(quiet.stdout.decode()).group(1)
    told = on_terminal(logged_in, str(ticker(tmp_path, 1, 0, name="third.py")))
    status, seen = told.finish()
    told.proc.stdout.close()
    assert status == 0
    assert seen.decode().startswith(f"The new run replaces run {second}, which is still going.\n\n"), seen


@pytest.mark.parametrize("lease_time, line", [
    (64, "ends in 1 minute"),
    (604, "ends in 10 minutes"),
])
def test_attach_tells_of_the_leases_last_minutes_on_a_terminal(start_service, tmp_path, lease_time, line):
    start_service("--approve-all", "--lease-time", str(lease_time))
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    # The line's moment comes 3 to 4 s after the lease is taken; the run lasts 8 s.
    start(program, ticker(tmp_path, 16, 0.5))
    attach = on_terminal(program, "attach")
    try:
        out = attach.proc.stdout.read()
    finally:
        status, seen = attach.finish()
        attach.proc.stdout.close()
    assert (status, out) == (0, ticks(16))
    lines = seen.decode().split("\n")
    warned = [text for text in lines if line in text]
    assert len(warned) == 1 and warned[0].startswith("The lease on tw_"), seen
    assert warned[0].endswith(". Stop it with ./tarnwick stop."), seen


@pytest.mark.parametrize("words", [["attach"], ["--json", "attach"]], ids=["no-terminal", "json"])
def test_no_lease_lines_without_a_terminal_or_in_json(start_service, tmp_path, words):
    start_service("--approve-all", "--lease-time", "64")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    start(program, ticker(tmp_path, 16, 0.5))
    if words[0] == "--json":
        attach = on_terminal(program, *words)
        out = attach.proc.stdout.read()
        status, seen = attach.finish()
        attach.proc.stdout.close()
        assert (status, seen) == (0, b"")
        assert json.loads(out)["output"] == ticks(16).decode()
    else:
        result = program.run(*words)
        assert result.returncode == 0
        assert b"lease" not in result.stderr and summary_of(result.stderr) == 0


def test_the_tunnel_writes_the_lease_lines_without_a_terminal(start_service, tmp_path):
    start_service("--approve-all", "--lease-time", "64")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    with running(program.start("tunnel", stdin=subprocess.PIPE)) as tunnel:
        assert tunnel.stdout.read(4) == b"SSH-"
        time.sleep(5)
        tunnel.terminate()
        assert tunnel.wait(timeout=20) == 128 + signal.SIGTERM
        err = tunnel.stderr.read().decode()
    assert re.search(r"^The lease on tw_[0-9a-f]{16} ends in 1 minute, at .*\. Stop it with \./tarnwick stop\.$",
                     err, re.M), err


# One empty word is the terminal too: its command line is empty.
@pytest.mark.parametrize("words", [["ssh"], ["ssh", ""]], ids=["no-words", "one-empty-word"])
def test_an_interactive_session_tells_of_the_leases_last_minute(start_service, tmp_path, words):
    start_service("--approve-all", "--lease-time", "64")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    with open(tmp_path / "typed", "w+b") as typed:
        typed.write(b"sleep 5; exit 0\n")
        typed.seek(0)
        session = on_terminal(program, *words, stdin=typed)
        status, seen = session.finish()
        session.proc.stdout.close()
    assert status == 0
    assert re.search(rb"The lease on tw_[0-9a-f]{16} ends in 1 minute, at [^\r\n]*\r?\n", seen), seen


class StandInProxy:
    """A TCP stand-in for the service's address, in a thread of its own: it
    passes connections on to the reference service, or answers every request
    with 503, or refuses connections (nothing listens). A change of mode cuts
    the connections it carries."""

    def __init__(self, port, behind):
        self.port, self.behind = port, behind
        self.mode = "pass"
        self.loop = asyncio.new_event_loop()
        self.server = None
        self.carried = set()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.switch("pass")

    def switch(self, mode):
        asyncio.run_coroutine_threadsafe(self._switch(mode), self.loop).result(timeout=10)

    def close(self):
        self.switch("refuse")
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)

    async def _switch(self, mode):
        self.mode = mode
        for writer in list(self.carried):
            writer.close()
        self.carried.clear()
        if mode == "refuse" and self.server:
            self.server.close()
            await self.server.wait_closed()
            self.server = None
        elif mode != "refuse" and not self.server:
            self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, reuse_address=True)

    async def _serve(self, reader, writer):
        self.carried.add(writer)
        try:
            if self.mode == "503":
                await reader.readuntil(b"\r\n\r\n")
                writer.write(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 27\r\nConnection: close\r\n\r\n{\"error\":\"service restart\"}")
                await writer.drain()
                return
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.behind)
            self.carried.add(up_writer)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while block := await reader.read(65536):
                writer.write(block)
                await writer.drain()
        finally:
            writer.close()


def test_attach_rides_out_a_lost_service_and_prints_nothing_twice(start_service, tmp_path):
    start_service("--approve-all", port=BEHIND_PORT)
    proxy = StandInProxy(E2E_PORT, BEHIND_PORT)
    try:
        program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
        start(program, ticker(tmp_path, 30, 1, code=6))
        attach = on_terminal(program, "attach")
        try:
            assert attach.proc.stdout.readline() == b"tick 0\n"
            proxy.switch("503")
            time.sleep(2)
            proxy.switch("refuse")
            time.sleep(20)
            proxy.switch("pass")
            out = attach.proc.stdout.read()
        finally:
            status, seen = attach.finish(timeout=90)
            attach.proc.stdout.close()
    finally:
        proxy.close()
    assert status == 6
    assert b"tick 0\n" + out == ticks(30)
    told = seen.decode()
    assert len(LOST.findall(told)) == 1 and told.count(BACK) == 1, told
    assert told.index(BACK) > LOST.search(told).start()
    assert summary_of(told[told.index(BACK) + len(BACK):]) == 6


@pytest.mark.slow
def test_attach_follows_past_the_script_runs_deadline(start_service, tmp_path):
    start_service("--approve-all", "--run-time-limit", "400")
    program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
    assert program.run("new").returncode == 0
    path = ticker(tmp_path, 17, 10, code=9)  # 170 s
    followed = on_terminal(program, str(path))
    try:
        assert followed.proc.stdout.readline() == b"tick 0\n"
        with running(program.start("attach")) as attach:
            script_out = followed.proc.stdout.read()
            status, seen = followed.finish(timeout=200)
            # The script run gave up at 155 s; the run and attach go on.
            assert status == 1
            told = seen.decode()
            assert told == GOES_ON + "tarnwick: context deadline exceeded\n", told
            assert b"tick 16" not in script_out
            out, err = attach.communicate(timeout=60)
    finally:
        followed.proc.stdout.close()
    assert attach.returncode == 9
    assert out == ticks(17)
    assert summary_of(err) == 9
