"""The reference service's SSH side as an ordinary host: sftp, rsync's
server and local port forwarding, reached through the service's tunnel by
asyncssh's client (and by OpenSSH's where it is installed) with
websocket_bridge.py as the ProxyCommand."""

import asyncio
import contextlib
import filecmp
import http.server
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import aiohttp
import pytest

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402

BRIDGE = Path(__file__).with_name("websocket_bridge.py")
RSYNC = shutil.which("rsync")
OPENSSH = shutil.which("ssh")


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
        self.service = service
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

    def rsync(self, *args):
        """Debian's rsync with asyncssh as its remote shell."""
        return subprocess.run([RSYNC, "-a", "-e", " ".join(self.proxy), *args], capture_output=True, timeout=60)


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
    assert home == str(machine.folder)
    assert "up.bin" in listed
    assert (machine.folder / "sub" / "up.bin").read_bytes() == data
    assert (tmp_path / "down.bin").read_bytes() == data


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


def entries(top):
    """Each entry below top with its type, mode and content (or link target)."""
    found = {}
    for path in sorted(top.rglob("*")):
        st = path.lstat()
        if path.is_symlink():
            found[str(path.relative_to(top))] = ("link", os.readlink(path))
        elif path.is_dir():
            found[str(path.relative_to(top))] = ("dir", st.st_mode)
        else:
            found[str(path.relative_to(top))] = ("file", st.st_mode, st.st_mtime_ns // 10**9, path.read_bytes())
    return found


@pytest.mark.skipif(not RSYNC, reason="rsync is not installed")
def test_rsync_copies_a_tree_both_ways(machine, tmp_path):
    local = tmp_path / "tree"
    make_tree(local)
    up = machine.rsync(f"{local}/", "tarnwick:tree/")
    assert up.returncode == 0, up.stderr
    assert entries(machine.folder / "tree") == entries(local)
    again = machine.rsync("-i", f"{local}/", "tarnwick:tree/")
    assert (again.returncode, again.stdout) == (0, b"")  # nothing left to send

    (machine.folder / "tree" / "d1" / "new.txt").write_text("made on the machine\n")
    down = machine.rsync("tarnwick:tree/", f"{tmp_path / 'back'}/")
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
