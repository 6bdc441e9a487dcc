"""doctor end to end: against a healthy reference service every step passes
in order with its time, and with each step on the way to the machine made to
fail in turn (the service down or its proxy, the service offline, no login
or a refused one, no lease, a bad host key, the tunnel refused, SSH refused)
the failure names its step, gives its advice, skips the steps after it and
ends within its bound, in text and in JSON. It never approves a login and
never takes a lease."""

import json
import socket
import time

import pytest

from .conftest import E2E_PORT
from .fake_service import MACHINE, FakeService

STEPS = ["origin", "status", "login", "lease", "host key", "websocket", "ssh", "round trip", "upload", "download"]
# The proxy settings of the caller's environment, left out: the tests choose their own.
NO_PROXIES = {name: None for base in ("http_proxy", "https_proxy", "no_proxy") for name in (base, base.upper())}
QUICK = 15  # seconds: a failure that waits out no deadline ends well within this


def doctor(tarnwick, *words, env=None, json_mode=False, timeout=60):
    """The finished run and the seconds it took."""
    start = time.monotonic()
    done = tarnwick.run(*(["--json"] if json_mode else []), "doctor", *words, env={**NO_PROXIES, **(env or {})},
                        timeout=timeout)
    return done, time.monotonic() - start


def report(done):
    """Each step's line as [verdict, time, detail, advice], in the order printed."""
    steps = []
    for line in done.stdout.decode().splitlines():
        if line.startswith(" " * 12):
            steps[-1][1][3] = line.strip()
            continue
        name, verdict, shown, detail = line[:12].rstrip(), line[12:20].rstrip(), line[20:32].strip(), line[34:]
        steps.append((name, [verdict, shown, detail, ""]))
    assert [name for name, _ in steps] == STEPS, done.stdout.decode()
    return dict(steps)


def failed_at(done, step, detail, advice):
    """The run failed at `step` with `detail` in its error and `advice` on the
    line below; every step before it passed, every one after it was skipped."""
    assert done.returncode == 1, done.stderr.decode()
    steps = report(done)
    at = STEPS.index(step)
    for name in STEPS[:at]:
        assert steps[name][0] == "ok", (name, steps[name])
    verdict, shown, found, advised = steps[step]
    assert (verdict, shown.endswith(" ms")) == ("FAILED", True), steps[step]
    assert detail in found and advice in advised, steps[step]
    for name in STEPS[at + 1:]:
        assert steps[name] == ["skipped", "", f"not run after the failed {step}", ""], (name, steps[name])
    assert "Approve in your browser" not in done.stderr.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestHealthy:
    def test_every_step_passes_with_its_time_and_takes_no_new_lease(self, service, tarnwick):
        machine = tarnwick.run("new").stdout.decode().strip()
        done, took = doctor(tarnwick)
        assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
        assert done.stderr == b""
        steps = report(done)
        for name, (verdict, shown, _, advice) in steps.items():
            assert verdict == "ok" and shown.endswith(" ms") and float(shown[:-3]) >= 0 and advice == "", name
        assert steps["origin"][2] == f"http://127.0.0.1:{E2E_PORT}, direct"
        assert steps["login"][2] == "stored login, accepted"
        assert steps["lease"][2].startswith(machine + " until ")
        assert steps["host key"][2].startswith("ssh-ed25519 SHA256:")
        assert steps["round trip"][2].startswith("exec -- true, median of ")
        for name in ("upload", "download"):
            rate = steps[name][2]
            assert rate.startswith("8 MiB at ") and rate.endswith(" MiB/s") and float(rate[9:-6]) > 0, rate
        assert took < 30
        # The lease is the one that new took.
        assert tarnwick.run("list").stdout.decode().startswith(machine)

    def test_json_is_one_object_with_the_throughput_as_numbers(self, service, tarnwick):
        machine = tarnwick.run("new").stdout.decode().strip()
        done, _ = doctor(tarnwick, machine, json_mode=True)
        assert done.returncode == 0, done.stdout.decode()
        assert done.stdout.count(b"\n") == 1
        shown = json.loads(done.stdout)
        assert shown["ok"] is True
        assert [check["name"] for check in shown["checks"]] == STEPS
        for check in shown["checks"]:
            assert (check["ok"], check["skipped"]) == (True, False), check
            assert isinstance(check["ms"], (int, float)) and check["ms"] >= 0, check
            assert isinstance(check["detail"], str) and "advice" not in check, check
            assert ("mib_per_s" in check) == (check["name"] in ("upload", "download")), check
        for check in shown["checks"][-2:]:
            assert check["mib_per_s"] > 0 and check["detail"].startswith("8 MiB at ")


class TestWithTheReferenceService:
    def test_without_a_login_it_names_the_command_that_gives_one(self, service, tarnwick, home):
        done, took = doctor(tarnwick)
        failed_at(done, "login", "no login", "log in with ./tarnwick list")
        assert took < QUICK
        assert not home.exists()

    def test_without_a_lease_it_names_the_command_that_takes_one(self, service, tarnwick):
        assert tarnwick.run("list").returncode == 0
        done, took = doctor(tarnwick)
        failed_at(done, "lease", "the account holds no lease", "take a lease with ./tarnwick new")
        assert took < QUICK
        assert tarnwick.run("list").stdout.decode() == "No machine yet. Run ./tarnwick ssh to start.\n"

    def test_another_machine_named(self, service, tarnwick):
        assert tarnwick.run("new").returncode == 0
        done, _ = doctor(tarnwick, "tw_0000000000000000")
        failed_at(done, "lease", "machine not found for this account", "./tarnwick list shows it")

    def test_a_refused_token_from_the_environment(self, service, tarnwick):
        done, took = doctor(tarnwick, env={"TARNWICK_TOKEN": "refused.agent.token"})
        failed_at(done, "login", "", "set TARNWICK_TOKEN to a token that the service accepts")
        assert took < QUICK

    def test_a_stored_login_that_the_service_forgot_is_kept_for_the_next_login(self, start_service, tarnwick, home):
        first = start_service("--approve-all")
        assert tarnwick.run("list").returncode == 0
        first.stop()
        start_service("--approve-all")  # a new service knows no token
        done, _ = doctor(tarnwick)
        failed_at(done, "login", "", "log in again: ./tarnwick list")
        assert (home / f"test-{E2E_PORT}" / "agent.key").exists()


class TestTheWayToTheService:
    def test_service_down(self, tarnwick):
        done, took = doctor(tarnwick)
        failed_at(done, "status", "connection refused", "check that the network reaches the service, and HTTP_PROXY")
        assert took < QUICK

    def test_a_proxy_that_is_down(self, tarnwick):
        proxy = f"127.0.0.1:{free_port()}"
        done, took = doctor(tarnwick, env={"HTTP_PROXY": f"http://{proxy}"})
        assert report(done)["origin"][2] == f"http://127.0.0.1:{E2E_PORT}, through proxy {proxy} (HTTP_PROXY)"
        failed_at(done, "status", f"proxy {proxy}", "the proxy did not pass the request: check HTTP_PROXY")
        assert took < QUICK

    def test_a_proxy_variable_that_cannot_serve(self, tarnwick):
        done, _ = doctor(tarnwick, env={"http_proxy": "https://127.0.0.1:1"})
        failed_at(done, "origin", "http_proxy", "check HTTP_PROXY and NO_PROXY: a proxy is an http:// URL")

    def test_json_of_a_failure_parses(self, tarnwick):
        done, _ = doctor(tarnwick, json_mode=True)
        assert done.returncode == 1 and done.stdout.count(b"\n") == 1
        shown = json.loads(done.stdout)
        assert shown["ok"] is False
        checks = {check["name"]: check for check in shown["checks"]}
        assert checks["origin"]["ok"] is True
        status = checks["status"]
        assert (status["ok"], status["skipped"]) == (False, False) and "connection refused" in status["detail"]
        assert "HTTP_PROXY" in status["advice"] and isinstance(status["ms"], (int, float))
        for name in STEPS[2:]:
            assert checks[name] == {"detail": "not run after the failed status", "ms": None, "name": name,
                                    "ok": False, "skipped": True}


@pytest.fixture
def fake():
    service = FakeService(E2E_PORT)
    yield service
    service.stop()


@pytest.mark.parametrize("mode,step,detail,advice", [
    ("ok", "status", "the Jetson is offline", "try again later"),
    ("leased-bad-host-key", "host key", "invalid workspace host key", "take a new one with ./tarnwick new"),
    ("leased-tunnel-refused", "websocket", "could not open SSH (HTTP 403)", "the service refused the tunnel"),
    ("leased-ssh-refused", "ssh", "ssh: handshake failed: ", "the machine's SSH server did not let the program in"),
])
def test_a_step_that_the_service_fails(fake, tarnwick, mode, step, detail, advice):
    fake.set_mode(mode)
    done, took = doctor(tarnwick, env={"TARNWICK_TOKEN": "fake.agent.token"})
    failed_at(done, step, detail, advice)
    assert took < QUICK
    if mode != "ok":
        assert report(done)["lease"][2] == MACHINE + " until soon"
    # Nothing but looks: no lease request, no approval.
    assert {request["path"] for request in fake.requests()} <= {"/v1/status", "/v1/me", "/v1/ssh"}


@pytest.mark.slow
def test_a_status_that_never_comes_ends_with_the_request_deadline(fake, tarnwick):
    fake.set_mode("stall-before-headers")
    done, took = doctor(tarnwick, timeout=90)
    failed_at(done, "status", "context deadline exceeded", "check that the network reaches the service")
    assert 29 < took < 40
