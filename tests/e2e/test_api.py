"""The JSON request exchange, seen through the program: what it sends, and what
the user sees for every way the service can answer."""

import contextlib
import json
import os
import shutil
import signal
import time

import pytest

from .conftest import BUILD, E2E_PORT, Program
from .fake_service import MACHINE, FakeService
from .support import running

TOKEN = "sometoken"
ME = f"http://127.0.0.1:{E2E_PORT}/v1/me"
NO_MACHINE = b"No machine yet. Run ./tarnwick ssh to start.\n"
INVALID = b"tarnwick: invalid response from Tarnwick\n"


@pytest.fixture(scope="module")
def fake():
    service = FakeService(E2E_PORT)
    yield service
    service.stop()


@pytest.fixture
def service(fake):
    fake.set_mode("ok")
    fake.reset()
    return fake


def run(program, *args, token=TOKEN, **kwargs):
    """Runs the program with `token` and checks that the token never shows."""
    result = program.run(*args, env={"TARNWICK_TOKEN": token}, **kwargs)
    assert token.encode() not in result.stdout + result.stderr
    return result


def api_requests(service):
    return [r for r in service.requests() if r["path"].startswith("/v1/")]


# mode of the fake for /v1/me -> what `list` ends with: exit status, stdout, stderr
ANSWERS = [
    ("ok", 0, NO_MACHINE, b""),
    ("trailing-text", 0, NO_MACHINE, b""),
    ("error-in-success", 0, NO_MACHINE, b""),
    ("at-limit", 0, NO_MACHINE, b""),
    # An object, but not an account the program can serve: the answer got through.
    ("empty-object", 1, b"", b"tarnwick: expected a GPU-enabled Jetson. Nothing was sent\n"),
    ("null", 1, b"", INVALID),
    ("array", 1, b"", INVALID),
    ("string", 1, b"", INVALID),
    ("number", 1, b"", INVALID),
    ("empty", 1, b"", INVALID),
    ("malformed", 1, b"", INVALID),
    ("cut-off", 1, b"", INVALID),
    ("over-limit", 1, b"", INVALID),
    ("oversized", 1, b"", INVALID),
    ("not-found", 1, b"", b"tarnwick: no such lease\n"),
    ("html-500", 1, b"", b"tarnwick: request refused (HTTP 500)\n"),
    ("empty-500", 1, b"", b"tarnwick: request refused (HTTP 500)\n"),
    ("empty-error-500", 1, b"", b"tarnwick: request refused (HTTP 500)\n"),
    ("numeric-error-500", 1, b"", b"tarnwick: request refused (HTTP 500)\n"),
    ("redirect-301", 1, b"", b"tarnwick: request refused (HTTP 301)\n"),
    ("redirect-302", 1, b"", b"tarnwick: request refused (HTTP 302)\n"),
    ("redirect-307", 1, b"", b"tarnwick: request refused (HTTP 307)\n"),
    ("redirect-with-error", 1, b"", b"tarnwick: moved elsewhere\n"),
    # Escapes, carriage returns and no-break spaces are written out; newlines,
    # tabs and letters stay; an invalid byte becomes U+FFFD.
    ("terminal-tricks", 1, b"",
     b"tarnwick: \\u001b[31mred\\u001b[0m\\u000d\nline two\ttab \xef\xbf\xbd caf\xc3\xa9 \\u00a0nbsp\n"),
]


@pytest.mark.parametrize("mode,code,stdout,stderr", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_each_answer_reaches_the_user_as_it_should(tarnwick, service, mode, code, stdout, stderr):
    result = run(tarnwick, "list", token="mode-" + mode)
    assert (result.returncode, result.stdout, result.stderr) == (code, stdout, stderr)
    # One request, and a redirect's new location is never asked for.
    assert [r["path"] for r in api_requests(service)] == ["/v1/me"]


@pytest.mark.parametrize("mode,message", [
    ("not-found", "no such lease"),
    ("cut-off", "invalid response from Tarnwick"),
    ("terminal-tricks", "\\u001b[31mred\\u001b[0m\\u000d\nline two\ttab \ufffd caf\u00e9 \\u00a0nbsp"),
])
def test_json_mode_reports_the_same_message_as_an_object(tarnwick, service, mode, message):
    result = run(tarnwick, "--json", "list", token="mode-" + mode)
    assert result.returncode == 1
    assert result.stderr == b""
    assert result.stdout.endswith(b"}\n")
    assert json.loads(result.stdout) == {"error": message}


def test_get_sends_exactly_the_programs_headers(tarnwick, service):
    result = run(tarnwick, "list")
    assert result.returncode == 0, result.stderr
    assert api_requests(service) == [{
        "method": "GET",
        "path": "/v1/me",
        "headers": [["Host", f"127.0.0.1:{E2E_PORT}"], ["User-Agent", "Tarnwick/3"], ["Accept", "application/json"],
                    ["Authorization", f"Bearer {TOKEN}"]],
        "body": "",
    }]


def test_post_sends_the_body_bytes_with_its_type_and_length(tarnwick, service):
    result = run(tarnwick, "new")
    assert (result.returncode, result.stdout) == (0, (MACHINE + "\n").encode()), result.stderr
    me, lease = api_requests(service)
    assert me["path"] == "/v1/me"
    assert lease == {
        "method": "POST",
        "path": "/v1/lease",
        "headers": [["Host", f"127.0.0.1:{E2E_PORT}"], ["User-Agent", "Tarnwick/3"], ["Accept", "application/json"],
                    ["Authorization", f"Bearer {TOKEN}"], ["Content-Type", "application/json"],
                    ["Content-Length", "14"]],
        "body": '{"machine":""}',
    }


def test_a_closed_port_gives_the_connection_error(tarnwick, fake):
    with fake.stopped():
        result = run(tarnwick, "list")
    assert result.returncode == 1
    assert result.stderr == (f'tarnwick: Get "{ME}": dial tcp 127.0.0.1:{E2E_PORT}: connect: connection refused\n'
                             ).encode()


def wait_for_request(service, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if api_requests(service):
            return
        time.sleep(0.02)
    raise AssertionError("the program sent no request")


@pytest.mark.parametrize("mode", ["stall-before-headers", "stall-after-headers"])
def test_an_interrupt_ends_a_stalled_request_with_status_130(tarnwick, service, mode):
    token = "mode-" + mode
    with running(tarnwick.start("list", env={"TARNWICK_TOKEN": token})) as proc:
        wait_for_request(service)
        time.sleep(0.1)  # the answer's head, if any, has arrived
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 130
    assert out == b""
    if mode == "stall-before-headers":
        assert err == f'tarnwick: Get "{ME}": interrupt signal received\n'.encode()
    else:  # cut off in the body, the answer is no object; it still ends as interrupted
        assert err == INVALID
    assert token.encode() not in out + err


def test_a_service_that_stalls_meets_the_30_second_deadline(tarnwick, service):
    """Both stalls at once, so that the suite waits for the deadline only once."""
    modes = {"stall-before-headers": f'tarnwick: Get "{ME}": context deadline exceeded\n'.encode(),
             "stall-after-headers": INVALID}
    started = time.monotonic()
    results = {}
    with contextlib.ExitStack() as stack:
        procs = {mode: stack.enter_context(running(tarnwick.start("list", env={"TARNWICK_TOKEN": "mode-" + mode})))
                 for mode in modes}
        for mode, proc in procs.items():
            out, err = proc.communicate(timeout=45)
            results[mode] = (proc.returncode, out, err, time.monotonic() - started)
    for mode, expected in modes.items():
        code, out, err, elapsed = results[mode]
        assert (code, out, err) == (1, b"", expected), mode
        assert 29.5 < elapsed < 34, (mode, elapsed)


def test_a_program_run_through_a_link_keeps_its_login_beside_the_real_file(tmp_path, service):
    real = tmp_path / "real"
    real.mkdir()
    program = real / "tarnwick-e2e"
    shutil.copy2(BUILD / "tarnwick-e2e", program)
    folder = real / ".tarnwick" / f"test-{E2E_PORT}"
    folder.mkdir(parents=True, mode=0o700)
    os.chmod(real / ".tarnwick", 0o700)
    key = folder / "agent.key"
    key.write_text("stored.agent.token\n")
    os.chmod(key, 0o600)
    links = tmp_path / "bin"
    links.mkdir()
    (links / "tw").symlink_to(program)

    linked = Program(links / "tw", tmp_path / "unused")
    result = linked.run("list", env={"TARNWICK_HOME": None, "TARNWICK_TOKEN": None})
    assert (result.returncode, result.stdout) == (0, NO_MACHINE), result.stderr
    assert b"stored.agent.token" not in result.stdout + result.stderr
    headers = dict(api_requests(service)[0]["headers"])
    assert headers["Authorization"] == "Bearer stored.agent.token"
    assert not (links / ".tarnwick").exists()
