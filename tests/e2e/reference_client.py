"""A client of the reference service on its own, without the programs: its
JSON API with aiohttp, and asyncssh over its WebSocket tunnel."""

import asyncio
import base64
import contextlib
import os
import secrets
import signal
import socket
import time
import warnings

import aiohttp

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402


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


async def run_me(service):
    """The account state of a new login."""
    return await (await Api(service).login()).me()


def on_a_lease(service, scenario):
    """Runs the coroutine function scenario(api, lease) for a new login that
    holds the lease; what it returns."""
    async def leased_scenario():
        return await scenario(*await leased(service))

    return run(leased_scenario())


async def leased(service):
    api = await Api(service).login()
    status, lease = await api.lease()
    assert status == 200, lease
    return api, lease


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
