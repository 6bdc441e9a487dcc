"""The reference service's SSH side as an ordinary host: sftp, rsync's
server and local port forwarding, reached through the service's tunnel by
asyncssh's client (and by OpenSSH's where it is installed) with
websocket_bridge.py as the ProxyCommand."""

import asyncio
import contextlib
import filecmp
import http.server
import json
import secrets
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import aiohttp
import pytest

from tests.e2e.reference_client import entries
from tests.e2e.support import wait_for_port

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402

BRIDGE = Path(__file__).with_name("websocket_bridge.py")
RSYNC = shutil.which("rsync")
NEEDS_OPENSSH = pytest.mark.skipif(not shutil.which("ssh"), reason="OpenSSH's client is not installed")


async def open_tunnel(service):
    """A login of its own and a lease: what the bridge needs to open the tunnel."""
    async with aiohttp.ClientSession(service.url) as http:
        async with http.post("/v1/claim", json={"proof": secrets.token_hex(32)}) as claimed:
            token = (await claimed.json())["token"]
        auth = {"Authorization": "Bearer " + token}
        async with http.post("/v1/lease", json={"machine": ""}, headers=auth) as leased:
            lease = (await leased.json())["id"]
        async with http.get("/v1/me", headers=auth) as me:
            key = (await me.json())["ssh_host_key"]
    return {"url": service.url.replace("http", "ws", 1) + "/v1/ssh", "token": token, "lease": lease, "host_key": key}


class Machine:
    """The service's machine folder and the files that reach its SSH server."""

    def __init__(self, service, folder, tmp_path):
        self.folder = folder
        self.tunnel = asyncio.run(open_tunnel(service))
        self.tunnel_file = tmp_path / "tunnel.json"
        self.tunnel_file.touch(0o600)
        self.tunnel_file.write_text(json.dumps(self.tunnel))
        self.proxy = [sys.executable, str(BRIDGE), str(self.tunnel_file)]

    def connect(self):
        return asyncssh.connect("tarnwick", proxy_command=self.proxy, username="guest", client_keys=None,
                                agent_path=None, config=[], encoding=None,
                                known_hosts=asyncssh.import_known_hosts(f"tarnwick {self.tunnel['host_key']}\n"))

    def openssh_config(self):
        """A configuration of OpenSSH's own for host "tarnwick": the bridge
        as its ProxyCommand and the machine's key pinned."""
        config = self.folder.parent / "openssh" / "config"
        if not config.exists():
            config.parent.mkdir()
            known = config.parent / "known_hosts"
            known.write_text(f"tarnwick {self.tunnel['host_key']}\n")
            config.write_text(f"""Host tarnwick
  User guest
  HostKeyAlias tarnwick
  UserKnownHostsFile {known}
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ProxyCommand {shlex.join(self.proxy)}
""")
        return config

    def openssh(self, program, *args, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run([shutil.which(program), "-F", str(self.openssh_config()), *args], timeout=60, **kwargs)

    def rsync(self, shell, *args):
        """Debian's rsync with asyncssh (through the bridge) or OpenSSH's ssh as its remote shell."""
        remote_shell = f"ssh -F {self.openssh_config()}" if shell == "ssh" else " ".join(self.proxy)
        return subprocess.run([RSYNC, "-a", "-e", remote_shell, *args], capture_output=True, timeout=60)


@pytest.fixture
def machine(start_service, tmp_path):
    folder = tmp_path / "machine"
    return Machine(start_service("--approve-all", "--machine-dir", str(folder)), folder, tmp_path)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def test_sftp_starts_in_the_machine_folder_and_copies_both_ways(machine, tmp_path):
    data = secrets.token_bytes(3 << 20)
    (tmp_path / "up.bin").write_bytes(data)

    async def scenario():
        async with machine.connect() as connection, connection.start_sftp_client() as sftp:
            home = await sftp.realpath(".")
            await sftp.mkdir("sub")
            await sftp.put(str(tmp_path / "up.bin"), "sub/up.bin")
            await sftp.get("sub/up.bin", str(tmp_path / "down.bin"))
            return home, sorted(await sftp.listdir("sub"))

    home, listed = run(scenario())
    assert home == "/"
    assert "up.bin" in listed
    assert (machine.folder / "sub" / "up.bin").read_bytes() == data
    assert (tmp_path / "down.bin").read_bytes() == data


def test_sftp_is_rooted_in_the_machine_folder(machine, tmp_path):
    (machine.folder / "inside.txt").write_text("inside\n")
    (tmp_path / "outside.txt").write_text("outside\n")
    # What reading each path gives: the machine's file, or nothing at all.
    reads = {"/inside.txt": b"inside\n", "../inside.txt": b"inside\n", "/../../inside.txt": b"inside\n",
             "../outside.txt": None, str(tmp_path / "outside.txt"): None,
             str(machine.folder / "inside.txt"): None}

    async def read(sftp, path):
        try:
            async with sftp.open(path, "rb") as file:
                return await file.read()
        except asyncssh.SFTPNoSuchFile:
            return None

    async def scenario():
        async with machine.connect() as connection, connection.start_sftp_client() as sftp:
            seen = {path: await read(sftp, path) for path in reads}
            with pytest.raises(asyncssh.SFTPError):
                await sftp.put(str(tmp_path / "outside.txt"), str(tmp_path / "written.txt"))
            return seen, await sftp.realpath(".."), await sftp.listdir("/")

    seen, parent, top = run(scenario())
    assert seen == reads
    assert parent == "/" and "inside.txt" in top
    assert not (tmp_path / "written.txt").exists()


def test_commands_and_shells_have_the_machine_folder_as_home(machine):
    lines = b'echo "$HOME"; cd /; cd; pwd\n'

    async def scenario():
        async with machine.connect() as connection:
            command = await connection.run(lines.decode())
            shell = await connection.run(input=lines)
            return command.stdout, shell.stdout

    home = bytes(machine.folder) + b"\n"
    assert run(scenario()) == (home * 2, home * 2)


def test_other_subsystems_are_refused(machine):
    async def scenario():
        async with machine.connect() as connection:
            return await connection.run(subsystem="no-such-subsystem", stdin=asyncssh.DEVNULL)

    done = run(scenario())
    assert done.exit_status == 1 and b"no subsystem no-such-subsystem" in done.stderr


def make_tree(top):
    """Small files in nested folders, an executable and a symbolic link."""
    for n in range(40):
        folder = top / f"d{n % 4}" / f"e{n % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{n}.txt").write_bytes(secrets.token_bytes(n * 97))
    (top / "big.bin").write_bytes(secrets.token_bytes(2 << 20))
    (top / "run.sh").write_text("#!/bin/sh\necho ran\n")
    (top / "run.sh").chmod(0o755)
    (top / "link").symlink_to("d0/e0")


@pytest.mark.skipif(not RSYNC, reason="rsync is not installed")
@pytest.mark.parametrize("shell", ["asyncssh", pytest.param("ssh", marks=NEEDS_OPENSSH)])
def test_rsync_copies_a_tree_both_ways(machine, tmp_path, shell):
    local = tmp_path / "tree"
    make_tree(local)
    up = machine.rsync(shell, f"{local}/", "tarnwick:tree/")
    assert up.returncode == 0, up.stderr
    assert entries(machine.folder / "tree") == entries(local)
    again = machine.rsync(shell, "-i", f"{local}/", "tarnwick:tree/")
    assert (again.returncode, again.stdout) == (0, b"")  # nothing left to send

    (machine.folder / "tree" / "d1" / "new.txt").write_text("made on the machine\n")
    down = machine.rsync(shell, "tarnwick:tree/", f"{tmp_path / 'back'}/")
    assert down.returncode == 0, down.stderr
    assert entries(tmp_path / "back") == entries(machine.folder / "tree")
    assert not filecmp.dircmp(local, tmp_path / "back").diff_files


class WebServer:
    """A web server on one loopback address that counts its requests."""

    def __init__(self, address):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests += 1
                body = f"served on {address}\n".encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.requests = 0
        server_type = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
        self.httpd = server_type((address, 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@contextlib.contextmanager
def web_server(address):
    if ":" in address and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    server = WebServer(address)
    try:
        yield server
    finally:
        server.close()


async def fetch(connection, host, port):
    reader, writer = await connection.open_connection(host, port)
    writer.write(b"GET / HTTP/1.0\r\nHost: machine\r\n\r\n")
    answer = await reader.read()
    writer.close()
    return answer


@pytest.mark.parametrize("host, listening", [
    ("127.0.0.1", "127.0.0.1"), ("localhost", "127.0.0.1"), ("LocalHost", "::1"), ("::1", "::1"),
])
def test_forwarding_reaches_the_machine_loopback(machine, host, listening):
    with web_server(listening) as server:
        async def scenario():
            async with machine.connect() as connection:
                return await fetch(connection, host, server.port)

        answer = run(scenario())
    assert answer.startswith(b"HTTP/1.0 200") and answer.endswith(f"served on {listening}\n".encode())


# Each destination would reach a server here were it not refused: Linux
# takes 0.0.0.0 as this computer, and all of 127.0.0.0/8 is its loopback.
@pytest.mark.parametrize("host, listening", [("0.0.0.0", "127.0.0.1"), ("127.0.0.2", "127.0.0.2")])
def test_forwarding_refuses_other_destinations(machine, host, listening):
    with web_server(listening) as server:
        async def scenario():
            async with machine.connect() as connection:
                with pytest.raises(asyncssh.ChannelOpenError) as refused:
                    await fetch(connection, host, server.port)
                # The connection itself goes on.
                return refused.value, await connection.run("echo still here")

        refusal, after = run(scenario())
        assert server.requests == 0
    assert refusal.code == asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED and "loopback" in refusal.reason
    assert after.stdout == b"still here\n"


@NEEDS_OPENSSH
@pytest.mark.parametrize("args, status, shown", [
    (["cat > copied; pwd; echo err >&2; exit 4"], 4, b"%(folder)s\n"),
    (["-tt", "tty; exit 5"], 5, b"/dev/pts/"),
])
def test_openssh_commands_and_exit_status(machine, args, status, shown):
    done = machine.openssh("ssh", "tarnwick", *args, input=b"through")
    assert done.returncode == status, done.stderr
    assert shown % {b"folder": bytes(machine.folder)} in done.stdout
    if "-tt" not in args:
        assert done.stdout == bytes(machine.folder) + b"\n" and done.stderr == b"err\n"
        assert (machine.folder / "copied").read_bytes() == b"through"


@NEEDS_OPENSSH
def test_openssh_sftp_batch_up_and_down(machine, tmp_path):
    data = secrets.token_bytes(3 << 20)
    (tmp_path / "up.bin").write_bytes(data)
    batch = tmp_path / "batch"
    batch.write_text("pwd\nput up.bin\nmkdir sub\nrename up.bin sub/moved.bin\nget sub/moved.bin down.bin\n"
                     "ls sub\n")
    done = machine.openssh("sftp", "-b", str(batch), "tarnwick", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert b"Remote working directory: /\n" in done.stdout
    assert b"moved.bin" in done.stdout and not (machine.folder / "up.bin").exists()
    assert (machine.folder / "sub" / "moved.bin").read_bytes() == data
    assert (tmp_path / "down.bin").read_bytes() == data


@NEEDS_OPENSSH
@pytest.mark.parametrize("protocol", [[], ["-O"]], ids=["sftp", "scp"])
def test_openssh_scp_both_ways(machine, tmp_path, protocol):
    data = secrets.token_bytes(1 << 20)
    (tmp_path / "up.bin").write_bytes(data)
    up = machine.openssh("scp", *protocol, str(tmp_path / "up.bin"), "tarnwick:copied.bin")
    down = machine.openssh("scp", *protocol, "tarnwick:copied.bin", str(tmp_path / "down.bin"))
    assert (up.returncode, down.returncode) == (0, 0), up.stderr + down.stderr
    assert (machine.folder / "copied.bin").read_bytes() == data and (tmp_path / "down.bin").read_bytes() == data


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


@NEEDS_OPENSSH
@pytest.mark.parametrize("target, listening, served", [
    ("localhost", "127.0.0.1", True), ("127.0.0.2", "127.0.0.2", False),
])
def test_openssh_local_forwarding(machine, target, listening, served):
    port = free_port()
    with web_server(listening) as server:
        forward = subprocess.Popen(
            [shutil.which("ssh"), "-F", str(machine.openssh_config()), "-N", "-o", "ExitOnForwardFailure=yes",
             "-L", f"127.0.0.1:{port}:{target}:{server.port}", "tarnwick"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for_port(port)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                client.sendall(b"GET / HTTP/1.0\r\nHost: machine\r\n\r\n")
                try:
                    answer = b"".join(iter(lambda: client.recv(65536), b""))
                except ConnectionResetError:  # how ssh ends a refused channel's connection
                    answer = b""
        finally:
            forward.terminate()
            errors = forward.communicate(timeout=10)[1]
        requests = server.requests
    if served:
        assert answer.startswith(b"HTTP/1.0 200") and answer.endswith(b"served on 127.0.0.1\n")
    else:
        assert (answer, requests) == (b"", 0)
        assert b"administratively prohibited" in errors
