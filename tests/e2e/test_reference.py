"""The reference service on its own, spoken to with aiohttp and asyncssh
clients rather than through the programs."""

import asyncio
import base64
import contextlib
import hashlib
import os
import re
import secrets
import shlex
import signal
import socket
import subprocess
import time
import warnings
from datetime import datetime, timedelta, timezone

import aiohttp
import pytest

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402
from support import copy_script  # noqa: E402

MACHINE_ID = re.compile(r"tw_[0-9a-f]{16}")


def run(coroutine):
    return asyncio.run(coroutine)


class Api:
    """A client of one service: requests with an optional token."""

    def __init__(self, service, token=""):
        self.url = service.url
        self.token = token

    async def call(self, method, path, body=None, headers=None, token=None):
        token = self.token if token is None else token
        sent = dict(headers or {})
        if token:
            sent["Authorization"] = "Bearer " + token
        async with aiohttp.ClientSession() as session:
            async with session.request(method, self.url + path, json=body, headers=sent) as response:
                text = await response.text()
                try:
                    return response.status, await response.json(content_type=None)
                except ValueError:
                    return response.status, text

    async def login(self):
        status, body = await self.call("POST", "/v1/claim", {"proof": secrets.token_hex(32)})
        assert status == 200, body
        self.token = body["token"]
        return self

    async def me(self):
        status, body = await self.call("GET", "/v1/me")
        assert status == 200, body
        return body

    async def lease(self, machine=""):
        return await self.call("POST", "/v1/lease", {"machine": machine})

    async def start(self, lease_id, args=(), name=None, data=None):
        body = {"lease": lease_id, "args": list(args)}
        if name is not None:
            body["name"], body["data"] = name, base64.b64encode(data).decode()
        return await self.call("POST", "/v1/run", body)

    async def finished(self, run_id, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            state = (await self.me())["run"]
            assert state["id"] == run_id
            if state["state"] == "done":
                return state
            await asyncio.sleep(0.05)
        raise AssertionError("run did not finish")


async def leased(service):
    api = await Api(service).login()
    status, lease = await api.lease()
    assert status == 200, lease
    return api, lease


def test_status_needs_no_login(service):
    assert run(Api(service).call("GET", "/v1/status")) == (200, {"online": True, "reference": True})


def test_unread_log_does_not_stall_the_service(service):
    """The fixture never reads the service's output: far more log lines
    than a pipe holds must not stop it from answering."""
    async def scenario():
        async with aiohttp.ClientSession() as session:
            async def login():
                async with session.post(service.url + "/v1/claim", json={"proof": secrets.token_hex(32)}) as r:
                    return r.status
            for _ in range(15):
                assert set(await asyncio.gather(*(login() for _ in range(100)))) == {200}

    run(asyncio.wait_for(scenario(), 30))


@pytest.mark.parametrize("body", [{}, {"proof": 5}, {"proof": "ab"}, {"proof": "A" * 64}, [], "x"])
def test_claim_refuses_a_malformed_proof(service, body):
    status, answer = run(Api(service).call("POST", "/v1/claim", body))
    assert status == 400 and answer["error"]


def test_claim_waits_for_the_code_approved_on_the_page(start_service):
    service = start_service()
    api = Api(service)
    proof = secrets.token_hex(32)
    code = hashlib.sha256(proof.encode()).digest()[:8].hex()
    page = {"Content-Type": "application/json", "Origin": service.url, "Sec-Fetch-Site": "same-origin"}

    async def scenario():
        assert await api.call("POST", "/v1/claim", {"proof": proof}) == (403, {"error": "approval pending"})
        other = secrets.token_hex(8)
        assert (await api.call("POST", "/approve", {"code": other}, page))[0] == 200
        assert (await api.call("POST", "/v1/claim", {"proof": proof}))[0] == 403
        assert (await api.call("POST", "/approve", {"code": code}, page))[0] == 200
        status, body = await api.call("POST", "/v1/claim", {"proof": proof})
        assert status == 200 and ".agent." in body["token"]
        # An approval yields one token.
        assert (await api.call("POST", "/v1/claim", {"proof": proof}))[0] == 403
        assert (await Api(service, body["token"]).me())["protocol"] == 3

    run(scenario())


@pytest.mark.parametrize("headers, code", [
    ({"Content-Type": "application/json", "Origin": "http://evil.example"}, "0123456789abcdef"),
    ({"Content-Type": "application/json", "Sec-Fetch-Site": "cross-site"}, "0123456789abcdef"),
    ({"Content-Type": "text/plain"}, "0123456789abcdef"),
    ({"Content-Type": "application/json", "Host": "rebound.example"}, "0123456789abcdef"),
])
def test_approval_only_from_the_page(start_service, headers, code):
    service = start_service()
    proof = secrets.token_hex(32)
    code = hashlib.sha256(proof.encode()).digest()[:8].hex()

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.post(service.url + "/approve", data=f'{{"code":"{code}"}}', headers=headers) as r:
                assert r.status == 403
        assert (await Api(service).call("POST", "/v1/claim", {"proof": proof}))[0] == 403

    run(scenario())


@pytest.mark.parametrize("code", ["0123456789ABCDEF", "0123456789abcde", "", 7])
def test_approval_refuses_a_malformed_code(start_service, code):
    service = start_service()
    page = {"Content-Type": "application/json", "Origin": service.url}
    status, body = run(Api(service).call("POST", "/approve", {"code": code}, page))
    assert status == 400 and body["error"]


def test_approval_page_is_self_contained(service):
    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.get(service.url + "/") as page:
                html = await page.text()
                assert page.status == 200 and page.content_type == "text/html"
                assert "frame-ancestors 'none'" in page.headers["Content-Security-Policy"]
            async with session.get(service.url + "/approve.js") as script:
                js = await script.text()
        assert 'id="approve"' in html and "Approve" in html
        # The terminal shows the code only inside the address; the page says where to look.
        assert "the code at the end of the address in your terminal" in html
        assert not re.search(r"(src|href)=\"(https?:)?//", html)
        assert "location.hash" in js and "/approve" in js and "[0-9a-f]{16}" in js

    run(scenario())


CHROMIUM = "/usr/bin/chromium"


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")
@pytest.mark.parametrize("fragment, shown", [
    ("#approve/0123456789abcdef", '<p id="code" class="code">0123456789abcdef</p>'),
    ("#approve/0123456789abcdef/terminal", '<p id="code" class="code">0123456789abcdef</p>'),
    ("#approve/0123456789ABCDEF", "This approval code is invalid."),
    ("#approve/0123", "This approval code is invalid."),
    ("#approve/<b>0123456789</b>", "Open it with the address that the command printed."),
    ("#approve/<b>", "This approval code is invalid."),
])
def test_approval_page_shows_the_code_or_refuses_it(service, fragment, shown):
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--dump-dom"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    page = subprocess.run([CHROMIUM, *flags, service.url + "/" + fragment], capture_output=True, timeout=60)
    dom = page.stdout.decode()
    assert shown in dom
    assert ('<div id="request">' in dom) == shown.startswith("<p")


@pytest.mark.parametrize("method, path", [
    ("GET", "/v1/me"), ("POST", "/v1/lease"), ("POST", "/v1/release"), ("POST", "/v1/run"), ("GET", "/v1/ssh")])
@pytest.mark.parametrize("token", ["", "ref.agent.forged"])
def test_endpoints_need_an_issued_token(service, method, path, token):
    status, body = run(Api(service, token).call(method, path, {} if method == "POST" else None))
    assert status == 401 and body == {"error": "login required"}


def test_account_state_of_a_new_login(service):
    state = run(run_me(service))
    assert state["protocol"] == 3 and state["reference"] is True and state["gpu"] is False
    assert "no GPU" in state["device"]
    assert re.fullmatch(r"ssh-ed25519 AAAA[A-Za-z0-9+/]+=* reference", state["ssh_host_key"])
    assert state["busy"] is False and not state.get("machine") and "lease" not in state and "run" not in state
    assert isinstance(state["readings"]["load_1m"], float)


async def run_me(service):
    return await (await Api(service).login()).me()


def test_lease_lifecycle_between_two_accounts(service):
    async def scenario():
        first, lease = await leased(service)
        assert MACHINE_ID.fullmatch(lease["machine"]) and lease["id"]
        expires = datetime.strptime(lease["expires_at"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        assert timedelta(minutes=59) < expires - datetime.now(timezone.utc) <= timedelta(hours=1)
        state = await first.me()
        assert state["machine"] == lease["machine"] and state["lease"] == lease and state["state"] == "running"
        assert await first.lease(lease["machine"]) == (200, lease)

        second = await Api(service).login()
        assert (await second.me())["busy"] is True
        assert (await second.lease())[0] == 409
        assert await second.lease("tw_0123456789abcdef") == (404, {"error": "machine not found"})
        assert await second.call("POST", "/v1/release", {"lease": lease["id"]}) == \
            (409, {"error": "current lease is required"})

        assert await first.call("POST", "/v1/release", {"lease": "other"}) == \
            (409, {"error": "current lease is required"})
        assert await first.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
        state = await first.me()
        assert state["machine"] == lease["machine"] and state["state"] == "stopped" and "lease" not in state
        assert (await first.call("POST", "/v1/release", {"lease": lease["id"]}))[0] == 409

        status, taken = await second.lease(lease["machine"])
        assert status == 200 and taken["machine"] == lease["machine"] and taken["id"] != lease["id"]
        assert (await first.me())["busy"] is True

    run(scenario())


def test_lease_ends_when_its_time_is_up(start_service):
    service = start_service("--approve-all", "--lease-time", "1.5")

    async def scenario():
        api, lease = await leased(service)
        _, started = await api.start(lease["id"], ["/bin/bash", "-c", "sleep 30"])
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            await asyncio.wait_for(connection.wait_closed(), 5)
        assert (await api.finished(started["id"], timeout=5))["exit_code"] == 137
        state = await api.me()
        assert "lease" not in state and state["state"] == "stopped"
        assert (await api.start(lease["id"], ["/bin/true"]))[0] == 409

    run(scenario())


SCRIPT = b"""import sys, time
print("args", sys.argv[1:])
sys.stdout.buffer.write(b"bad \\xff byte\\n")
blob = b"x" * (48 * 1024 * 1024)
time.sleep(0.2)
sys.exit(3)
"""


def test_script_run_reports_output_exit_code_and_measurements(service):
    async def scenario():
        api, lease = await leased(service)
        status, started = await api.start(lease["id"], ["a b", "-x"], "probe.py", SCRIPT)
        assert status == 200, started
        result = await api.finished(started["id"])
        assert result["output"] == "args ['a b', '-x']\nbad \ufffd byte\n"
        assert result["exit_code"] == 3 and result["truncated"] is False
        metrics = result["metrics"]
        assert 200 <= metrics["wall_ms"] < 20000 and 48 < metrics["sampled_mib"] < 200
        assert "board_mw" not in metrics and "peak_mib" not in metrics

    run(scenario())


def test_script_is_written_private_in_the_machine_folder(start_service, tmp_path):
    folder = tmp_path / "machine"
    service = start_service("--approve-all", "--machine-dir", str(folder))

    async def scenario():
        api, lease = await leased(service)
        os.symlink(tmp_path / "outside", folder / "job.sh")
        status, started = await api.start(lease["id"], [], "job.sh", b"pwd; echo $0\n")
        assert status == 200
        result = await api.finished(started["id"])
        assert result["output"] == f"{folder}\n{folder}/job.sh\n" and result["exit_code"] == 0
        assert (folder / "job.sh").stat().st_mode & 0o777 == 0o600
        assert not (tmp_path / "outside").exists()  # the link was replaced, not followed

    run(scenario())


@pytest.mark.parametrize("args, output, code", [
    (["/bin/bash", "-c", "echo out; echo err >&2; exit 7"], "out\nerr\n", 7),
    (["/bin/bash", "-c", "kill -KILL $$"], "", 137),
    (["/bin/bash", "-c", "read line || echo no input"], "no input\n", 0),
])
def test_command_run(service, args, output, code):
    async def scenario():
        api, lease = await leased(service)
        status, started = await api.start(lease["id"], args)
        assert status == 200
        result = await api.finished(started["id"])
        assert (result["output"], result["exit_code"]) == (output, code)
        # A small program is not charged with the service's own memory.
        assert result["metrics"].get("sampled_mib", 0) < 16

    run(scenario())


@pytest.mark.parametrize("body", [
    {"args": ["x"], "name": ".hidden.py", "data": ""},
    {"args": [], "name": "run.rb", "data": ""},
    {"args": [], "name": "a" * 95 + ".py", "data": ""},
    {"args": [], "name": "../up.py", "data": ""},
    {"args": [], "name": "ok.py", "data": "***"},
    {"args": [], "name": "ok.py"},
    {"args": "ls"},
    {"args": [1]},
    {"args": []},
])
def test_run_refuses_a_malformed_request(service, body):
    async def scenario():
        api, lease = await leased(service)
        status, answer = await api.call("POST", "/v1/run", dict(body, lease=lease["id"]))
        assert status == 400 and answer["error"]

    run(scenario())


def test_run_needs_the_current_lease(service):
    async def scenario():
        api, lease = await leased(service)
        assert await api.start("lease_other", ["/bin/true"]) == (409, {"error": "current lease is required"})
        other = await Api(service).login()
        assert (await other.start(lease["id"], ["/bin/true"]))[0] == 409

    run(scenario())


def test_output_grows_while_running_and_is_capped(service):
    async def scenario():
        api, lease = await leased(service)
        line = "echo first; sleep 0.5; head -c 200000 /dev/zero | tr '\\0' x"
        status, started = await api.start(lease["id"], ["/bin/bash", "-c", line])
        assert status == 200
        state = (await api.me())["run"]
        while state["output"] == "":
            state = (await api.me())["run"]
        assert state["state"] == "running" and state["output"] == "first\n"
        result = await api.finished(started["id"])
        assert result["truncated"] is True and len(result["output"]) == 128 * 1024
        assert result["output"].startswith("first\nxxx")

    run(scenario())


def test_run_is_killed_at_the_time_limit(start_service):
    service = start_service("--approve-all", "--run-time-limit", "0.5")

    async def scenario():
        api, lease = await leased(service)
        status, started = await api.start(lease["id"], ["/bin/bash", "-c", "echo begun; sleep 30"])
        result = await api.finished(started["id"], timeout=5)
        assert result["exit_code"] == 137 and result["timed_out"] is True and result["output"] == "begun\n"
        assert result["metrics"]["wall_ms"] < 3000

    run(scenario())


def test_new_run_replaces_the_last(service):
    async def scenario():
        api, lease = await leased(service)
        _, first = await api.start(lease["id"], ["/bin/bash", "-c", "sleep 30"])
        _, second = await api.start(lease["id"], ["/bin/bash", "-c", "echo second"])
        assert first["id"] != second["id"]
        assert (await api.finished(second["id"]))["output"] == "second\n"

    run(scenario())


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def outlives(pgid, seconds):
    """Whether the process group still runs after `seconds`; one that does is killed."""
    end = time.monotonic() + seconds
    while group_alive(pgid):
        if time.monotonic() >= end:
            os.killpg(pgid, signal.SIGKILL)
            return True
        time.sleep(0.05)
    return False


async def written(path, timeout=10.0):
    end = time.monotonic() + timeout
    while not path.exists() or not path.read_text().endswith("\n"):
        assert time.monotonic() < end, f"{path.name} was not written"
        await asyncio.sleep(0.02)
    return path.read_text()


def test_stopping_the_service_ends_running_programs(start_service, tmp_path):
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))

    async def scenario():
        api, lease = await leased(service)
        await api.start(lease["id"], ["/bin/bash", "-c", "echo $$ > pid; sleep 60"])
        return int(await written(tmp_path / "pid"))

    pid = run(scenario())
    assert group_alive(pid)
    service.proc.send_signal(signal.SIGTERM)
    assert service.proc.wait(timeout=10) == 0
    assert not group_alive(pid)


def loopback_pair():
    with socket.create_server(("127.0.0.1", 0)) as server:
        near = socket.create_connection(server.getsockname())
        far, _ = server.accept()
    return near, far


class WebSocketTunnel:
    """asyncssh's tunnel interface over the service's WebSocket endpoint."""

    def __init__(self, service, token, lease_id):
        self.url = service.url.replace("http", "ws", 1) + "/v1/ssh"
        self.headers = {"Authorization": "Bearer " + token, "X-Tarnwick-Lease": lease_id}
        self.tasks = []

    async def create_connection(self, session_factory, host, port):
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(self.url, headers=self.headers, max_msg_size=0)
        near, far = loopback_pair()  # asyncssh wants TCP options on its socket
        reader, writer = await asyncio.open_connection(sock=far)
        self.tasks = [asyncio.ensure_future(self._send(reader)), asyncio.ensure_future(self._receive(writer))]
        return await asyncio.get_running_loop().create_connection(session_factory, sock=near)

    async def _send(self, reader):
        while data := await reader.read(65536):
            await self.ws.send_bytes(data)

    async def _receive(self, writer):
        async for message in self.ws:
            writer.write(message.data)
            await writer.drain()
        self.close_code = self.ws.close_code
        writer.close()

    async def close(self):
        for task in self.tasks:
            task.cancel()
        await self.ws.close()
        await self.session.close()

    async def drop(self, how):
        """Ends the tunnel under the SSH connection: with the WebSocket's close
        message, or by cutting the TCP connection as a killed client does."""
        for task in self.tasks:
            task.cancel()
        if how == "close":
            await self.ws.close()
        else:
            self.ws.get_extra_info("socket").shutdown(socket.SHUT_RDWR)


@contextlib.asynccontextmanager
async def ssh_connection(service, api, lease_id):
    state = await api.me()
    known = asyncssh.import_known_hosts("tarnwick " + state["ssh_host_key"] + "\n")
    tunnel = WebSocketTunnel(service, api.token, lease_id)
    try:
        async with asyncssh.connect("tarnwick", 22, tunnel=tunnel, username="guest", known_hosts=known,
                                    client_keys=None, agent_path=None, encoding=None, config=[]) as connection:
            yield connection, tunnel
    finally:
        await tunnel.close()


async def read_until(stream, marker, timeout=10.0):
    seen = b""
    while marker not in seen:
        seen += await asyncio.wait_for(stream.read(4096), timeout)
    return seen


def test_ssh_refuses_without_the_current_lease(service):
    async def scenario():
        api, lease = await leased(service)
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
        for headers in ({}, {"X-Tarnwick-Lease": "lease_other"}):
            status, body = await api.call("GET", "/v1/ssh", headers=dict(upgrade, **headers))
            assert status == 403 and body == {"error": "current lease is required"}
        await api.call("POST", "/v1/release", {"lease": lease["id"]})
        status, _ = await api.call("GET", "/v1/ssh", headers=dict(upgrade, **{"X-Tarnwick-Lease": lease["id"]}))
        assert status == 403

    run(scenario())


@pytest.mark.parametrize("command, status, signal_name, stdout", [
    ("echo out; echo err >&2; exit 3", 3, None, b"out\n"),
    ("kill -KILL $$", None, "KILL", b""),
    ("wc -c", 0, None, b"5\n"),
    ("pwd", 0, None, None),
])
def test_ssh_commands_through_the_tunnel(service, command, status, signal_name, stdout):
    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            return await connection.run(command, input=b"hello")

    result = run(scenario())
    assert result.exit_status == (status if status is not None else -1)
    assert result.exit_signal == (None if signal_name is None else (signal_name, False, "", "en-US"))
    if stdout is not None:
        assert result.stdout == stdout
    if command.startswith("echo"):
        assert result.stderr == b"err\n"


def test_ssh_shell_in_a_terminal(service):
    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            process = await connection.create_process(term_type="xterm-256color", term_size=(100, 30),
                                                      term_modes={asyncssh.PTY_ECHO: 0, 42: 1, 36: 0})
            process.stdin.write(b"stty size; echo $TERM; stty -a; tty >/dev/null && echo on-a-tty\n")
            early = await read_until(process.stdout, b"on-a-tty")
            process.change_terminal_size(120, 40)
            process.stdin.write(b"stty size\n")
            process.stdin.write_eof()  # the shell ends at the end of its input
            await asyncio.wait_for(process.wait_closed(), 10)
            return process.exit_status, early, await process.stdout.read()

    status, early, late = run(scenario())
    assert status == 0
    assert b"30 100\r\n" in early and b"xterm-256color\r\n" in early
    modes = early.split()
    assert b"-echo" in modes and b"iutf8" in modes and b"-icrnl" in modes  # as the client asked
    assert b"40 120\r\n" in late


def test_ssh_connection_ends_with_its_lease(service):
    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, tunnel):
            await connection.create_process("sleep 30")
            assert await api.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
            await asyncio.wait_for(connection.wait_closed(), 5)
            await asyncio.wait_for(asyncio.gather(*tunnel.tasks, return_exceptions=True), 5)
            assert tunnel.close_code == 1000

    run(scenario())


def test_ssh_lets_in_only_guest(service):
    async def scenario():
        api, lease = await leased(service)
        state = await api.me()
        known = asyncssh.import_known_hosts("tarnwick " + state["ssh_host_key"] + "\n")
        tunnel = WebSocketTunnel(service, api.token, lease["id"])
        try:
            with pytest.raises(asyncssh.PermissionDenied):
                await asyncssh.connect("tarnwick", 22, tunnel=tunnel, username="root", known_hosts=known,
                                       client_keys=None, agent_path=None, password="x", config=[])
        finally:
            await tunnel.close()

    run(scenario())


def test_ssh_signal_request_reaches_the_program(service):
    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            process = await connection.create_process("trap 'echo got-term; exit 9' TERM; echo ready; "
                                                      "while :; do sleep 0.05; done")
            await read_until(process.stdout, b"ready")
            process.send_signal("TERM")
            await asyncio.wait_for(process.wait_closed(), 10)
            return process.exit_status, await process.stdout.read()

    assert run(scenario()) == (9, b"got-term\n")


@pytest.mark.parametrize("ending", ["close", "cut", "release"])
@pytest.mark.parametrize("terminal", [False, True], ids=["command", "terminal job"])
def test_ssh_programs_end_when_their_client_goes(start_service, tmp_path, ending, terminal):
    """The program ignores SIGHUP; in a terminal it is a job of the shell,
    with a process group of its own."""
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))
    program = "trap '' HUP; echo $$ > pid; sleep 300"

    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, tunnel):
            if terminal:
                process = await connection.create_process(term_type="xterm")
                process.stdin.write(f"bash -c {shlex.quote(program)}\n".encode())
            else:
                await connection.create_process(program)
            pid = int(await written(tmp_path / "pid"))
            assert group_alive(pid)
            if ending == "release":
                assert await api.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
            else:
                await tunnel.drop(ending)
        return pid

    assert not outlives(run(scenario()), 10)


def upload_that_tells_its_pid(pause):
    """The client's upload script of 100000000 bytes to up.bin, which writes
    its process ID to the file pid before it sets the trap that removes its
    temporary file; `pause` widens the moment between the two."""
    script = copy_script("upload", "up.bin", 100000000)
    trap = "trap 'rm -f -- \"$tmp\"' EXIT; "
    assert script.count(trap) == 1, script
    return script.replace(trap, "echo $$ > pid; " + pause + trap)


@pytest.mark.parametrize("ending", ["close", "cut"])
@pytest.mark.parametrize("pause", ["", "sleep 0.5; "], ids=["while copying", "before the trap"])
def test_ssh_upload_cut_short_leaves_no_partial_file(start_service, tmp_path, ending, pause):
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))

    async def scenario():
        api, lease = await leased(service)
        async with ssh_connection(service, api, lease["id"]) as (connection, tunnel):
            process = await connection.create_process(upload_that_tells_its_pid(pause))
            process.stdin.write(b"x" * (1 << 20))  # a part of what the size check expects
            pid = int(await written(tmp_path / "pid"))
            if not pause:
                while not any(p.stat().st_size for p in tmp_path.glob("up.bin.tmp.*")):
                    await asyncio.sleep(0.01)
            await tunnel.drop(ending)
        return pid

    assert not outlives(run(scenario()), 10)
    assert [p.name for p in tmp_path.iterdir()] == ["pid"]


@pytest.mark.skipif(not os.path.exists("/usr/bin/ssh"), reason="OpenSSH's client is not installed")
def test_openssh_client_on_the_ssh_port(start_service, tmp_path):
    ssh_port = int(os.environ.get("TARNWICK_E2E_PORT", "18461")) + 3
    service = start_service("--approve-all", "--ssh-port", str(ssh_port), "--machine-dir", str(tmp_path))
    key = run(run_me(service))["ssh_host_key"]
    known = tmp_path / "known_hosts"
    known.write_text(f"[127.0.0.1]:{ssh_port} {key}\n")
    command = ["/usr/bin/ssh", "-F", "/dev/null", "-p", str(ssh_port), "-o", "BatchMode=yes",
               "-o", f"UserKnownHostsFile={known}", "-o", "StrictHostKeyChecking=yes", "guest@127.0.0.1"]
    done = subprocess.run(command + ["cat > copied; pwd; exit 4"], input=b"through", capture_output=True, timeout=30)
    assert done.returncode == 4, done.stderr
    assert done.stdout == f"{tmp_path}\n".encode() and (tmp_path / "copied").read_bytes() == b"through"


def test_ssh_reports_a_program_that_cannot_start(start_service, tmp_path):
    folder = tmp_path / "machine"
    service = start_service("--approve-all", "--machine-dir", str(folder))

    async def scenario():
        api, lease = await leased(service)
        folder.rmdir()
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            return await asyncio.wait_for(connection.run("true"), 10)

    result = run(scenario())
    assert result.exit_status == 127 and b"cannot start /bin/bash" in result.stderr

