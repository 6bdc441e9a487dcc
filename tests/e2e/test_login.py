"""Login against the reference service: approval, the stored login, its
replacement, the token from the environment, an interrupted approval and a
real click on the approval page."""

import contextlib
import json
import os
import re
import selectors
import shutil
import signal
import stat
import subprocess
import time
import urllib.request
from pathlib import Path

import pexpect
import pytest

from .conftest import E2E_PORT
from .support import running

PROMPT = "Approve in your browser. This command will continue here.\n"
ADDRESS = re.compile(rf"http://127\.0\.0\.1:{E2E_PORT}/#approve/([0-9a-f]{{16}})(/terminal)?\n")
TOKEN = re.compile(r"ref\.agent\.[A-Za-z0-9_-]+\n")
BROWSER_DIR = Path(__file__).resolve().parent / "browser"


def login_folder(home):
    # A test-port build keeps its login apart, below TARNWICK_HOME.
    return Path(home) / f"test-{E2E_PORT}"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def stored_token(home):
    return (login_folder(home) / "agent.key").read_text()


def approval_prompts(stderr):
    return re.findall(re.escape(PROMPT) + ADDRESS.pattern, stderr)


def read_until(stream, pattern, timeout):
    """Reads a child's pipe until `pattern` matches what has arrived."""
    seen = b""
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        end = time.monotonic() + timeout
        while (found := re.search(pattern.encode(), seen)) is None:
            left = end - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise AssertionError(f"no {pattern!r} within {timeout} s; got {seen!r}")
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"stream ended before {pattern!r}; got {seen!r}")
            seen += chunk
    return found, seen


def first_to_show(streams, pattern, timeout):
    """Reads the children's pipes until one of them shows `pattern`: that
    match, and what each pipe has shown so far."""
    seen = {stream: b"" for stream in streams}
    with selectors.DefaultSelector() as sel:
        for stream in streams:
            sel.register(stream, selectors.EVENT_READ)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            ready = sel.select(left) if left > 0 else []
            if not ready:
                raise AssertionError(f"no {pattern!r} within {timeout} s; got {list(seen.values())!r}")
            for key, _ in ready:
                chunk = os.read(key.fileobj.fileno(), 4096)
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                seen[key.fileobj] += chunk
                if found := re.search(pattern.encode(), seen[key.fileobj]):
                    return found, [seen[stream] for stream in streams]


def approve(service, code):
    """Approves `code` as the approval page does."""
    request = urllib.request.Request(
        service.url + "/approve", data=json.dumps({"code": code}).encode(), method="POST",
        headers={"Content-Type": "application/json", "Origin": service.url, "Sec-Fetch-Site": "same-origin"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        assert answer.status == 200


def check(result):
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stderr.decode()


def test_first_invocation_approves_and_stores_the_login(tarnwick, service):
    stderr = check(tarnwick.run("list"))
    prompts = approval_prompts(stderr)
    assert len(prompts) == 1, stderr
    assert prompts[0][1] == "", "no /terminal without a terminal"
    assert "Approved. Continuing in this terminal." not in stderr

    folder = login_folder(tarnwick.home)
    for made in (Path(tarnwick.home), folder):
        assert mode(made) == 0o700 and stat.S_ISDIR(os.lstat(made).st_mode), made
    key = folder / "agent.key"
    assert TOKEN.fullmatch(key.read_text())
    assert (folder / ".gitignore").read_text() == "*\n"
    assert mode(key) == mode(folder / ".gitignore") == 0o600
    assert sorted(os.listdir(folder)) == [".gitignore", "agent.key"]
    assert key.read_text().strip() not in stderr

    token = key.read_text()
    stderr = check(tarnwick.run("list"))
    assert PROMPT not in stderr
    assert stored_token(tarnwick.home) == token


def test_refused_stored_token_is_replaced_by_a_new_approval(tarnwick, start_service):
    first = start_service("--approve-all")
    check(tarnwick.run("list"))
    old = stored_token(tarnwick.home)

    # The service keeps tokens in memory: after a restart it refuses the old one.
    first.stop()
    start_service("--approve-all")
    stderr = check(tarnwick.run("list"))
    assert len(approval_prompts(stderr)) == 1, stderr
    new = stored_token(tarnwick.home)
    assert TOKEN.fullmatch(new) and new != old


def test_environment_token_is_used_alone(tarnwick, service, tmp_path):
    check(tarnwick.run("list"))
    token = stored_token(tarnwick.home).strip()

    # Another login folder: nothing is read from it, nothing is created there.
    tarnwick.home = tmp_path / "other"
    stderr = check(tarnwick.run("list", env={"TARNWICK_TOKEN": f" {token}\n"}))
    assert PROMPT not in stderr

    refused = tarnwick.run("list", env={"TARNWICK_TOKEN": "ref.agent.unknown"})
    assert refused.returncode == 1
    assert refused.stderr.decode() == "tarnwick: login required\n"
    assert not tarnwick.home.exists()


def test_interrupt_during_the_approval_wait_exits_130(tarnwick, start_service):
    start_service()  # approves nothing by itself
    with running(tarnwick.start("list")) as proc:
        _, seen = read_until(proc.stderr, ADDRESS.pattern, timeout=20)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    stderr = (seen + err).decode()
    assert proc.returncode == 130, stderr
    assert "interrupt signal received" in stderr
    assert "timed out" not in stderr
    assert not (login_folder(tarnwick.home) / "agent.key").exists()


@pytest.mark.parametrize("args, terminal", [(["list"], True), (["--json", "list"], False)])
def test_approval_in_a_terminal(tarnwick, service, args, terminal):
    child = pexpect.spawn(tarnwick.path, args, env=tarnwick.env(), timeout=30, encoding="utf-8")
    try:
        child.expect(r"#approve/[0-9a-f]{16}(/terminal)?\r\n")
        assert bool(child.match.group(1)) == terminal
        child.expect(pexpect.EOF)
        rest = child.before
    finally:
        child.close(force=True)
    assert child.exitstatus == 0, rest
    assert ("Approved. Continuing in this terminal." in rest) == terminal
    assert TOKEN.fullmatch(stored_token(tarnwick.home))


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    return None


def test_approval_by_clicking_approve_in_a_browser(tarnwick, start_service):
    chromium = find_chromium()
    if chromium is None:
        pytest.skip("chromium is not installed (apt-get install chromium)")
    if shutil.which("node") is None or not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        pytest.skip("playwright-core is not installed (tests/e2e/browser/install.sh)")

    start_service()
    with running(tarnwick.start("list")) as proc:
        found, seen = read_until(proc.stderr, ADDRESS.pattern, timeout=20)
        address = found.group(0).decode().strip()
        clicked = subprocess.run(["node", str(BROWSER_DIR / "approve.mjs"), chromium, address],
                                 capture_output=True, timeout=90, cwd=BROWSER_DIR)
        assert clicked.returncode == 0, clicked.stderr.decode(errors="replace")
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, (seen + err).decode(errors="replace")
    assert TOKEN.fullmatch(stored_token(tarnwick.home))


def test_invocations_started_together_share_one_approval(tarnwick, start_service):
    """Connections started together in a new login folder, as VS Code and
    rsync start them through OpenSSH, and a command beside them: one approval
    address, and all of them go on with that one login."""
    service = start_service()  # approves nothing by itself
    with contextlib.ExitStack() as stack:
        tunnels = [stack.enter_context(running(tarnwick.start("tunnel", stdin=subprocess.PIPE))) for _ in range(3)]
        lister = stack.enter_context(running(tarnwick.start("--json", "list")))
        children = [*tunnels, lister]
        found, seen = first_to_show([c.stderr for c in children], ADDRESS.pattern, timeout=20)
        approve(service, found.group(1).decode())
        for tunnel in tunnels:
            tunnel.stdin.write(b"SSH-2.0-test\r\n")
            tunnel.stdin.flush()
            read_until(tunnel.stdout, "SSH-2.0-", timeout=30)
            tunnel.stdin.close()
        stderr = [(before + child.stderr.read()).decode() for before, child in zip(seen, children)]
        statuses = [child.wait(timeout=30) for child in children]
    assert statuses == [0, 0, 0, 0], stderr
    assert sum(len(approval_prompts(err)) for err in stderr) == 1, stderr
    assert TOKEN.fullmatch(stored_token(tarnwick.home))
    # The lease that the tunnels took is this folder's login's.
    info = tarnwick.run("--json", "info")
    assert json.loads(info.stdout)["state"] == "running" and PROMPT not in info.stderr.decode()
