"""The reference service with --ssh-backend in front of OpenSSH's sshd: the
program's commands, terminal and copies reach sshd through the bridged
tunnel, the state publishes sshd's host key, and the tunnel is checked,
refused and ended as without a backend. The sshd tests need root and the
openssh-server package; the start-up refusals need neither."""

import asyncio
import base64
import os
import time
import warnings

import pytest

from .conftest import BUILD, E2E_PORT, ROOT, Program, Service
from .real_sshd import RealSshd, unavailable
from .support import PYTHON, digest
from .reference_client import Api, leased, ssh_connection

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402

SSHD_PORT = E2E_PORT + 2  # the ports of the service and the TLS front come first
SIDE_PORT = E2E_PORT + 3  # a service for the tests that take a lease of their own
SPARE_PORT = E2E_PORT + 4  # a second sshd, or a backend of the start-up tests
SILENT_PORT = E2E_PORT + 5  # nothing listens here


def text(output):
    return output.decode(errors="replace")


def key_of(line):
    """An authorized-keys line without its comment."""
    return line.split()[:2]


def upgrade(**headers):
    """The headers of a WebSocket upgrade request to /v1/ssh."""
    return {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(), **headers}


def fronting(port, sshd_port, *args):
    return Service(port, ["--approve-all", "--ssh-backend", f"127.0.0.1:{sshd_port}", *args])


@pytest.fixture(scope="module")
def sshd():
    reason = unavailable()
    if reason:
        pytest.skip(reason)
    with RealSshd(SSHD_PORT) as server:
        yield server


@pytest.fixture(scope="module")
def program(sshd, tmp_path_factory):
    """The test-port program, logged in and holding the lease, in front of sshd."""
    service = fronting(E2E_PORT, SSHD_PORT)
    try:
        logged = Program(BUILD / "tarnwick-e2e", tmp_path_factory.mktemp("backend") / "login")
        first = logged.run("exec", "true")
        assert first.returncode == 0, text(first.stderr) + sshd.log_text()
        yield logged
    finally:
        service.stop()


@pytest.fixture
def side_service(sshd):
    service = fronting(SIDE_PORT, SSHD_PORT)
    yield service
    service.stop()


def run(coroutine):
    return asyncio.run(coroutine)


@pytest.mark.parametrize("words, status, stdout", [
    (["--", "echo hi"], 0, b"hi\n"),
    (["--", "echo out; exit 3"], 3, b"out\n"),
    (["id", "-un"], 0, b"guest\n"),  # sshd's session, not the service's own user
])
def test_exec_through_sshd(program, words, status, stdout):
    done = program.run("exec", *words)
    assert (done.returncode, done.stdout, text(done.stderr)) == (status, stdout, "")


def test_terminal_through_sshd(program):
    done = program.run("ssh", input=b"echo SIZE=$(stty size)=; tty >/dev/null && echo TTY\nexit 4\n")
    assert done.returncode == 4, text(done.stderr)
    assert b"SIZE=24 80=" in done.stdout and b"TTY" in done.stdout


def test_scp_round_trip_through_sshd(program, sshd, tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    name = f"backend-{os.getpid()}.bin"
    remote = sshd.home / name
    try:
        up = program.run("scp", str(source), ":" + name, timeout=120)
        assert up.returncode == 0, text(up.stderr)
        assert digest(remote) == digest(source)
        down = program.run("scp", ":" + name, str(tmp_path / "back.bin"), timeout=120)
        assert down.returncode == 0, text(down.stderr)
        assert digest(tmp_path / "back.bin") == digest(source)
    finally:
        remote.unlink(missing_ok=True)


def test_state_publishes_the_host_key_of_sshd(side_service, sshd):
    async def scenario():
        api = await Api(side_service).login()
        return (await api.me())["ssh_host_key"]

    assert key_of(run(scenario())) == key_of(sshd.host_key_line)


def test_tunnel_without_the_lease_never_reaches_sshd(side_service, sshd):
    async def scenario():
        api, _ = await leased(side_service)
        for headers in ({}, {"X-Tarnwick-Lease": "lease_other"}):
            status, body = await api.call("GET", "/v1/ssh", headers=upgrade(**headers))
            assert (status, body) == (403, {"error": "current lease is required"})

    connections = sshd.log_text().count("Connection from")
    run(scenario())
    assert sshd.log_text().count("Connection from") == connections


@pytest.mark.parametrize("ending", ["release", "close"])
def test_the_end_of_the_tunnel_ends_the_sshd_connection(side_service, sshd, ending):
    """A lease's end closes the WebSocket with 1000 and the TCP connection;
    the client's close reaches sshd as the end of its connection."""
    async def scenario():
        api, lease = await leased(side_service)
        async with ssh_connection(side_service, api, lease["id"]) as (connection, tunnel):
            process = await connection.create_process("echo ready; cat")
            assert await asyncio.wait_for(process.stdout.readline(), 10) == b"ready\n"
            assert sshd.processes()
            if ending == "release":
                assert await api.call("POST", "/v1/release", {"lease": lease["id"]}) == (200, {})
                await asyncio.wait_for(connection.wait_closed(), 5)
                await asyncio.wait_for(asyncio.gather(*tunnel.tasks, return_exceptions=True), 5)
                assert tunnel.close_code == 1000
            else:
                await tunnel.drop("close")

    run(scenario())
    end = time.monotonic() + 10
    while sshd.processes() and time.monotonic() < end:
        time.sleep(0.05)
    assert sshd.processes() == []


def test_a_backend_gone_after_start_is_a_refusal():
    reason = unavailable()
    if reason:
        pytest.skip(reason)
    spare = RealSshd(SPARE_PORT)
    try:
        service = fronting(SIDE_PORT, SPARE_PORT)
    except BaseException:
        spare.stop()
        raise
    try:
        spare.stop()

        async def scenario():
            api, lease = await leased(service)
            return await api.call("GET", "/v1/ssh", headers=upgrade(**{"X-Tarnwick-Lease": lease["id"]}))

        assert run(scenario()) == (502, {"error": "the machine's SSH server cannot be reached"})
    finally:
        service.stop()


async def service_start(backend):
    """Starts the service in front of `backend`; its exit status and error
    text, or None when it is still running after 15 s (then stopped)."""
    proc = await asyncio.create_subprocess_exec(
        PYTHON, str(ROOT / "reference" / "service.py"), "--port", str(SIDE_PORT), "--ssh-backend", backend,
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
    try:
        err = await asyncio.wait_for(proc.stderr.read(), 15)
        return await proc.wait(), err.decode(errors="replace")
    except asyncio.TimeoutError:
        return None
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()


@pytest.mark.parametrize("host_key", ["ecdsa-sha2-nistp256", "ssh-rsa"])
def test_service_refuses_a_backend_without_an_ed25519_key(host_key):
    async def scenario():
        key = asyncssh.generate_private_key(host_key)
        server = await asyncssh.listen("127.0.0.1", SPARE_PORT, server_host_keys=[key])
        try:
            return await service_start(f"127.0.0.1:{SPARE_PORT}")
        finally:
            server.close()
            await server.wait_closed()

    status, err = run(scenario())
    assert status == 1
    assert err == f"reference service: the SSH server at 127.0.0.1:{SPARE_PORT} offers no ed25519 host key\n"


@pytest.mark.parametrize("backend, status, message", [
    (f"127.0.0.1:{SILENT_PORT}", 1, f"the SSH server at 127.0.0.1:{SILENT_PORT} cannot be reached"),
    ("127.0.0.1", 2, "invalid address value: '127.0.0.1'"),
    ("127.0.0.1:0", 2, "invalid address value"),
])
def test_service_refuses_an_unusable_backend(backend, status, message):
    done = run(service_start(backend))
    assert done is not None and done[0] == status and message in done[1], done
