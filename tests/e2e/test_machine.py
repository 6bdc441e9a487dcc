"""Machine commands end to end: new, resume, list, info and stop against the
reference service, and the dispatcher's refusals against a small stand-in
service that answers what the reference service never would."""

import asyncio
import json
import re
import threading
import urllib.request
from datetime import datetime, timedelta

import pytest
from aiohttp import web

from .conftest import E2E_PORT, Program
from .support import ErrorsOnTerminal, wait_port_free

MACHINE_ID = re.compile(r"tw_[0-9a-f]{16}")
EXPIRY = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
NOT_OURS = "tw_0123456789abcdef"


def text(result):
    return result.stdout.decode(), result.stderr.decode()


def ok(result):
    out, err = text(result)
    assert result.returncode == 0, err
    return out


def refused(result, message, json_mode=False):
    assert result.returncode == 1
    if json_mode:
        assert json.loads(result.stdout) == {"error": message}
    else:
        assert result.stderr.decode().endswith("tarnwick: " + message + "\n")
        assert result.stdout == b""


def account_state(program, service):
    """The account state as the service gives it, asked with the program's stored token."""
    token = (program.home / f"test-{E2E_PORT}" / "agent.key").read_text().strip()
    request = urllib.request.Request(service.url + "/v1/me", headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


# A zone of two hours east of UTC, named ABC, whatever zone files are installed.
ZONE = {"TZ": "ABC-02"}


def on_a_terminal(program, *words):
    """Runs the program with standard error on a terminal, in ZONE; its status,
    standard output and what the terminal received."""
    started = ErrorsOnTerminal([program.path, *words], program.env(**ZONE))
    out = started.proc.stdout.read()
    status, seen = started.finish()
    started.proc.stdout.close()
    return status, out.decode(), seen.decode()


def started_line(machine, expires):
    """The line for a new lease, with its end in ZONE's local time."""
    local = datetime.strptime(expires, "%Y-%m-%dT%H:%M:%SZ") + timedelta(hours=2)
    return f"Started a lease on {machine} until {local:%Y-%m-%d %H:%M} ABC. Stop it with ./tarnwick stop.\n"


@pytest.fixture
def second(tarnwick, tmp_path):
    """The same program with a second login folder, so a second account."""
    return Program(tarnwick.path, tmp_path / "other-login")


class TestReferenceService:
    def test_an_account_without_a_machine(self, service, tarnwick):
        # The first command logs in by itself.
        assert ok(tarnwick.run("list")) == "No machine yet. Run ./tarnwick ssh to start.\n"
        assert ok(tarnwick.run("info")) == "No machine yet. Run ./tarnwick ssh to start.\n"
        shown = json.loads(ok(tarnwick.run("--json", "list")))
        state = account_state(tarnwick, service)
        assert shown["id"] == "" and shown["state"] == "" and shown["expires_at"] is None
        assert shown["device"] == state["device"]
        assert isinstance(shown["readings"], dict)
        assert sorted(shown) == ["device", "expires_at", "id", "readings", "state"]
        refused(tarnwick.run("stop"), "no machine to stop")
        refused(tarnwick.run("--json", "stop"), "no machine to stop", json_mode=True)
        refused(tarnwick.run("resume"), "no saved machine. Start one with ./tarnwick new")
        refused(tarnwick.run("info", NOT_OURS), "machine not found for this account")

    def test_a_lease_from_new_to_stop(self, service, tarnwick):
        machine = ok(tarnwick.run("new")).rstrip("\n")
        assert MACHINE_ID.fullmatch(machine)
        state = account_state(tarnwick, service)
        device, expires = state["device"], state["lease"]["expires_at"]
        assert EXPIRY.fullmatch(expires)

        assert ok(tarnwick.run("info")) == f"{machine}  {device}  running  until {expires}\n"
        assert ok(tarnwick.run("list")) == ok(tarnwick.run("info", machine))
        shown = json.loads(ok(tarnwick.run("--json", "info")))
        assert shown == {"device": device, "expires_at": expires, "id": machine,
                         "readings": shown["readings"], "state": "running"}
        # A machine that has a lease is resumed without a new one.
        assert ok(tarnwick.run("resume", machine)) == machine + "\n"
        assert account_state(tarnwick, service)["lease"]["expires_at"] == expires
        assert json.loads(ok(tarnwick.run("--json", "new")))["expires_at"] == expires
        refused(tarnwick.run("stop", NOT_OURS), "machine not found for this account")

        assert ok(tarnwick.run("stop")) == f"Stopped {machine}\n"
        assert "lease" not in account_state(tarnwick, service)
        assert ok(tarnwick.run("info")) == f"{machine}  {device}  stopped\n"
        # Without a lease nothing is released, and the machine still reads as stopped.
        stopped = json.loads(ok(tarnwick.run("--json", "stop")))
        assert stopped == {"device": device, "expires_at": None, "id": machine,
                           "readings": stopped["readings"], "state": "stopped"}

        assert ok(tarnwick.run("resume")) == machine + "\n"
        assert account_state(tarnwick, service)["lease"]["machine"] == machine
        stopped = json.loads(ok(tarnwick.run("--json", "stop", machine)))
        assert stopped["state"] == "stopped" and stopped["expires_at"] is None

    def test_a_lease_that_a_command_takes_is_told_on_a_terminal_only(self, service, tarnwick):
        ok(tarnwick.run("list"))  # logs in
        # Taken without a terminal: nothing said.
        done = tarnwick.run("exec", "--", "echo", "hi", env=ZONE)
        assert (done.returncode, done.stdout, done.stderr) == (0, b"hi\n", b"")
        # Held already: nothing to tell.
        assert on_a_terminal(tarnwick, "exec", "--", "echo", "hi") == (0, "hi\n", "")
        machine = ok(tarnwick.run("stop")).split()[1]
        # Taken again with a terminal watching, by exec and by new.
        for words, out in ((("exec", "--", "echo", "hi"), "hi\n"), (("new",), machine + "\n")):
            status, printed, seen = on_a_terminal(tarnwick, *words)
            expires = account_state(tarnwick, service)["lease"]["expires_at"]
            assert (status, printed, seen) == (0, out, started_line(machine, expires)), words
            ok(tarnwick.run("stop"))
        # Never in JSON mode.
        status, printed, seen = on_a_terminal(tarnwick, "--json", "new")
        assert (status, seen) == (0, "") and json.loads(printed)["id"] == machine

    def test_a_machine_held_by_another_account(self, service, tarnwick, second):
        machine = ok(tarnwick.run("new")).rstrip("\n")
        assert ok(second.run("list")) == "Jetson Orin Nano   in use\n"
        shown = json.loads(ok(second.run("--json", "info")))
        assert shown["id"] == "" and shown["expires_at"] is None and shown["state"] == ""
        refused(second.run("new"), "the machine is in use by another account")
        refused(second.run("info", machine), "machine not found for this account")
        # Once the lease ends the other account can take the machine.
        ok(tarnwick.run("stop"))
        assert ok(second.run("new")) == machine + "\n"
        assert ok(tarnwick.run("info")).endswith("  stopped\n")


class StandIn:
    """A service on the program's test port that answers from a table and
    records what it was asked."""

    def __init__(self, answers):
        self.answers = answers  # endpoint -> (status, object), or a list of them used in turn
        self.requests = []
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        wait_port_free(E2E_PORT)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the stand-in service did not start")

    def sent(self, endpoint):
        return [body for name, body in self.requests if name == endpoint]

    async def _answer(self, request):
        name = request.match_info["name"]
        raw = await request.read()
        self.requests.append((name, json.loads(raw) if raw else None))
        answer = self.answers.get(name, (404, {"error": "no such endpoint"}))
        if isinstance(answer, list):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        status, body = answer
        return web.json_response(body, status=status)

    def _serve(self):
        loop = asyncio.new_event_loop()
        self._loop = loop
        self._stop = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/v1/{name}", self._answer)
        runner = web.AppRunner(app, access_log=None)
        loop.run_until_complete(runner.setup())
        loop.run_until_complete(web.TCPSite(runner, "127.0.0.1", E2E_PORT).start())
        self._ready.set()
        loop.run_until_complete(self._stop.wait())
        loop.run_until_complete(runner.cleanup())
        loop.close()

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture
def stand_in():
    started = []

    def start(answers):
        s = StandIn(answers)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


REFERENCE = {"protocol": 3, "reference": True, "gpu": False}
LEASE = {"id": "lease_1", "machine": NOT_OURS, "expires_at": "2030-01-01T00:00:00Z"}
TOKEN = {"TARNWICK_TOKEN": "stand-in.agent.token"}


class TestStandInService:
    @pytest.mark.parametrize("account", [
        {"protocol": 3, "gpu": True},
        {"protocol": 3, "gpu": True, "reference": False},
        {"protocol": 3, "gpu": False, "reference": "true"},
        {"protocol": "3", "gpu": False, "reference": True},
        {"protocol": 2, "gpu": True, "reference": True},
        {"gpu": True, "reference": True},
    ])
    def test_an_incompatible_account_gets_nothing(self, stand_in, tarnwick, tmp_path, account):
        service = stand_in({"me": (200, account)})
        script = tmp_path / "t.py"
        script.write_text("print(1)\n")
        for words in (["new"], ["list"], [str(script)], ["exec", "true"]):
            refused(tarnwick.run(*words, env=TOKEN), "expected a GPU-enabled Jetson. Nothing was sent")
        assert {name for name, _ in service.requests} == {"me"}
        assert not tarnwick.home.exists()

    def test_the_reference_service_needs_no_gpu(self, stand_in, tarnwick):
        stand_in({"me": (200, dict(REFERENCE, busy=True))})
        assert ok(tarnwick.run("list", env=TOKEN)) == "Jetson Orin Nano   in use\n"

    @pytest.mark.parametrize("account, body", [
        ({}, {"machine": ""}),
        ({"machine": ""}, {"machine": ""}),
        ({"machine": NOT_OURS}, {"machine": NOT_OURS}),
        ({"machine": NOT_OURS, "lease": "lease_0"}, {"machine": NOT_OURS}),
    ])
    def test_a_lease_is_asked_for_the_accounts_machine(self, stand_in, tarnwick, account, body):
        service = stand_in({"me": (200, dict(REFERENCE, **account)), "lease": (200, LEASE)})
        assert ok(tarnwick.run("new", env=TOKEN)) == NOT_OURS + "\n"
        assert service.sent("lease") == [body]

    @pytest.mark.parametrize("lease", [
        dict(LEASE, machine=NOT_OURS.upper()),
        dict(LEASE, machine="tw_0123"),
        dict(LEASE, machine="tw_fedcba9876543210"),
        dict(LEASE, id=""),
        dict(LEASE, id=5),
        {"machine": NOT_OURS},
    ])
    def test_a_lease_it_cannot_use_ends_the_command(self, stand_in, tarnwick, lease):
        service = stand_in({"me": (200, dict(REFERENCE, machine=NOT_OURS)), "lease": (200, lease),
                            "run": (200, {"id": 1})})
        for words in (["new"], ["--json", "exec", "true"]):
            result = tarnwick.run(*words, env=TOKEN)
            refused(result, "unexpected machine response", json_mode=words[0] == "--json")
        assert service.sent("run") == []

    def test_a_stale_run_and_a_fractional_exit_code(self, stand_in, tarnwick):
        account = dict(REFERENCE, machine=NOT_OURS, lease=LEASE)
        done = {"id": "run_2", "state": "done", "output": "", "exit_code": 2.9}
        service = stand_in({"me": [(200, account), (200, dict(account, run=dict(done, id="run_1"))),
                                   (200, account), (200, dict(account, run=done))],
                            "run": (200, {"id": "run_2"})})
        first = tarnwick.run("--json", "exec", "true", env=TOKEN)
        refused(first, "this run is no longer the most recent result", json_mode=True)
        second = tarnwick.run("--json", "exec", "true", env=TOKEN)
        assert second.returncode == 2, text(second)
        assert json.loads(second.stdout)["exit_code"] == 2.9
        assert service.sent("run")[0] == {"args": ["/bin/bash", "-c", "true"], "lease": "lease_1"}

    def test_stop_counts_an_ended_lease_as_released(self, stand_in, tarnwick):
        account = dict(REFERENCE, machine=NOT_OURS, lease=LEASE)
        service = stand_in({"me": (200, account),
                            "release": (409, {"error": "a current lease is required here"})})
        assert ok(tarnwick.run("stop", env=TOKEN)) == f"Stopped {NOT_OURS}\n"
        assert service.sent("release") == [{"lease": "lease_1"}]

    def test_stop_reports_a_refused_release(self, stand_in, tarnwick):
        stand_in({"me": (200, dict(REFERENCE, machine=NOT_OURS, lease=LEASE)),
                  "release": (409, {"error": "lease belongs to another session"})})
        refused(tarnwick.run("stop", env=TOKEN), "lease belongs to another session")
