"""The reference service on its own: SSH through its WebSocket tunnel with
asyncssh (commands, a terminal, signals, ends), and its SSH port with
OpenSSH's client."""

import asyncio
import base64
import os
import shlex
import subprocess
import warnings

import pytest

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402
from tests.e2e.reference_client import (WebSocketTunnel, group_alive, on_a_lease, outlives, read_until, run, run_me,  # noqa: E402
                              ssh_connection, written)
from tests.e2e.support import copy_script  # noqa: E402


def test_ssh_refuses_without_the_current_lease(service):
    async def scenario(api, lease):
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
        for headers in ({}, {"X-Tarnwick-Lease": "lease_other"}):
            status, body = await api.call("GET", "/v1/ssh", headers=dict(upgrade, **headers))
            assert status == 403 and body == {"error": "current lease is required"}
        await api.call("POST", "/v1/release", {"lease": lease["id"]})
        status, _ = await api.call("GET", "/v1/ssh", headers=dict(upgrade, **{"X-Tarnwick-Lease": lease["id"]}))
        assert status == 403

    on_a_lease(service, scenario)


@pytest.mark.parametrize("command, status, signal_name, stdout", [
    ("echo out; echo err >&2; exit 3", 3, None, b"out\n"),
    ("kill -KILL $$", None, "KILL", b""),
    ("wc -c", 0, None, b"5\n"),
    ("pwd", 0, None, None),
])
def test_ssh_commands_through_the_tunnel(service, command, status, signal_name, stdout):
    async def scenario(api, lease):
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            return await connection.run(command, input=b"hello")

    result = on_a_lease(service, scenario)
    assert result.exit_status == (status if status is not None else -1)
    assert result.exit_signal == (None if signal_name is None else (signal_name, False, "", "en-US"))
    if stdout is not None:
        assert result.stdout == stdout
    if command.startswith("echo"):
        assert result.stderr == b"err\n"


def test_ssh_shell_in_a_terminal(service):
    async def scenario(api, lease):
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

    status, early, late = on_a_lease(service, scenario)
    assert status == 0
    assert b"30 100\r\n" in early and b"xterm-256color\r\n" in early
    modes = early.split()
    assert b"-echo" in modes and b"iutf8" in modes and b"-icrnl" in modes  # as the client asked
    assert b"40 120\r\n" in late


def test_ssh_connection_ends_with_its_lease(service):
    async def scenario(api, lease):
        async with ssh_connection(service, api, lease["id"]) as (connection, tunnel):
            await connection.create_process("sleep 30")
            assert await api.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
            await asyncio.wait_for(connection.wait_closed(), 5)
            await asyncio.wait_for(asyncio.gather(*tunnel.tasks, return_exceptions=True), 5)
            assert tunnel.close_code == 1000

    on_a_lease(service, scenario)


def test_ssh_lets_in_only_guest(service):
    async def scenario(api, lease):
        state = await api.me()
        known = asyncssh.import_known_hosts("tarnwick " + state["ssh_host_key"] + "\n")
        tunnel = WebSocketTunnel(service, api.token, lease["id"])
        try:
            with pytest.raises(asyncssh.PermissionDenied):
                await asyncssh.connect("tarnwick", 22, tunnel=tunnel, username="root", known_hosts=known,
                                       client_keys=None, agent_path=None, password="x", config=[])
        finally:
            await tunnel.close()

    on_a_lease(service, scenario)


def test_ssh_signal_request_reaches_the_program(service):
    async def scenario(api, lease):
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            process = await connection.create_process("trap 'echo got-term; exit 9' TERM; echo ready; "
                                                      "while :; do sleep 0.05; done")
            await read_until(process.stdout, b"ready")
            process.send_signal("TERM")
            await asyncio.wait_for(process.wait_closed(), 10)
            return process.exit_status, await process.stdout.read()

    assert on_a_lease(service, scenario) == (9, b"got-term\n")


@pytest.mark.parametrize("ending", ["close", "cut", "release"])
@pytest.mark.parametrize("terminal", [False, True], ids=["command", "terminal job"])
def test_ssh_programs_end_when_their_client_goes(start_service, tmp_path, ending, terminal):
    """The program ignores SIGHUP; in a terminal it is a job of the shell,
    with a process group of its own."""
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))
    program = "trap '' HUP; echo $$ > pid; sleep 300"

    async def scenario(api, lease):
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

    assert not outlives(on_a_lease(service, scenario), 10)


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

    async def scenario(api, lease):
        async with ssh_connection(service, api, lease["id"]) as (connection, tunnel):
            process = await connection.create_process(upload_that_tells_its_pid(pause))
            process.stdin.write(b"x" * (1 << 20))  # a part of what the size check expects
            pid = int(await written(tmp_path / "pid"))
            if not pause:
                while not any(p.stat().st_size for p in tmp_path.glob("up.bin.tmp.*")):
                    await asyncio.sleep(0.01)
            await tunnel.drop(ending)
        return pid

    assert not outlives(on_a_lease(service, scenario), 10)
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

    async def scenario(api, lease):
        folder.rmdir()
        async with ssh_connection(service, api, lease["id"]) as (connection, _):
            return await asyncio.wait_for(connection.run("true"), 10)

    result = on_a_lease(service, scenario)
    assert result.exit_status == 127 and b"cannot start /bin/bash" in result.stderr
