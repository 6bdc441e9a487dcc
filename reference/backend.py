"""--ssh-backend: the SSH tunnel fronts an SSH server elsewhere (OpenSSH's
sshd, say) instead of the one in-process. Each tunnel is bridged to a TCP
connection of its own, and the state's host key is that server's ed25519
key, so that the client's pin holds for the server it reaches."""

from __future__ import annotations

import asyncio
import logging

import asyncssh
from aiohttp import WSCloseCode, WSMsgType, web

import tunnel
from api import refusal

log = logging.getLogger("reference")

KEY_WAIT = 10.0  # seconds the backend may take to show its host key at start
CONNECT_WAIT = 10.0  # the same for each tunnel's connection


class BackendUnusable(Exception):
    """The backend cannot be fronted: unreachable, or without an ed25519 host key."""


def address(text: str) -> tuple[str, int]:
    """HOST:PORT, the host possibly in brackets ([::1]:22)."""
    host, colon, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"{text!r} is not HOST:PORT")
    return host, int(port)


async def ed25519_host_key(host: str, port: int) -> str:
    """The server's ed25519 host key as one authorized-keys line, asked of the
    server itself so that it is the key the server really offers."""
    where = f"the SSH server at {host}:{port}"
    try:
        key = await asyncio.wait_for(
            asyncssh.get_server_host_key(host, port, server_host_key_algs=["ssh-ed25519"], config=None),
            KEY_WAIT)
    except asyncssh.KeyExchangeFailed:
        raise BackendUnusable(f"{where} offers no ed25519 host key") from None
    except (OSError, asyncssh.Error, asyncio.TimeoutError) as e:
        raise BackendUnusable(f"{where} cannot be reached: {e or type(e).__name__}") from None
    if key is None or key.get_algorithm() != "ssh-ed25519":
        raise BackendUnusable(f"{where} offers no ed25519 host key")
    return key.export_public_key("openssh").decode("ascii").strip()


class SshBackend:
    """Stands where the in-process SSH server would: the tunnel endpoint, the
    host key, and the connections that a lease's end or the service's stop
    takes down."""

    def __init__(self, host: str, port: int, host_key_line: str):
        self.host, self.port = host, port
        self.host_key_line = host_key_line
        self._by_lease: dict[str, set[Bridge]] = {}

    @classmethod
    async def reach(cls, host: str, port: int) -> SshBackend:
        backend = cls(host, port, await ed25519_host_key(host, port))
        log.info("SSH tunnels go to %s:%d, host key %s", host, port, backend.host_key_line)
        return backend

    def add_routes(self, app: web.Application) -> None:
        app.router.add_get("/v1/ssh", tunnel.handler)

    async def serve_tunnel(self, request: web.Request, ws: web.WebSocketResponse,
                           lease_id: str) -> web.StreamResponse:
        # Connected before the upgrade, so that a backend that is down is a
        # plain refusal rather than a tunnel that closes at once.
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(self.host, self.port, limit=tunnel.SEND_BLOCK), CONNECT_WAIT)
        except (OSError, asyncio.TimeoutError):
            return refusal(502, "the machine's SSH server cannot be reached")
        bridge = Bridge(ws, reader, writer)
        held = self._by_lease.setdefault(lease_id, set())
        held.add(bridge)
        try:
            await ws.prepare(request)
            await bridge.serve()
        finally:
            if not writer.is_closing():  # the upgrade failed
                writer.transport.abort()
            held.discard(bridge)
            if not held:
                self._by_lease.pop(lease_id, None)
        return ws

    def end_lease(self, lease_id: str) -> None:
        for bridge in list(self._by_lease.get(lease_id, ())):
            bridge.cut()

    async def close(self) -> None:
        for bridges in list(self._by_lease.values()):
            for bridge in list(bridges):
                bridge.cut(close_wait=tunnel.HANG_UP_WAIT)


class Bridge:
    """One tunnel's bytes carried both ways between the WebSocket and the TCP
    connection. Whichever side ends ends the other: the client's close or a
    text message closes the TCP connection, and the server's end of stream
    closes the WebSocket with 1000."""

    def __init__(self, ws: web.WebSocketResponse, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self._ws = ws
        self._reader, self._writer = reader, writer
        self._close_wait = tunnel.CLOSE_WAIT

    def cut(self, close_wait: float = tunnel.CLOSE_WAIT) -> None:
        """Drops the TCP connection; the WebSocket then closes."""
        self._close_wait = close_wait
        self._writer.transport.abort()

    async def serve(self) -> None:
        up = asyncio.ensure_future(self._to_server())
        down = asyncio.ensure_future(self._to_client())
        try:
            await asyncio.wait({up, down}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            up.cancel()
            down.cancel()
            await asyncio.gather(up, down, return_exceptions=True)
            # Sends what the client wrote last (its disconnect message), then ends.
            self._writer.close()
            await tunnel.close(self._ws, self._close_wait)

    async def _to_server(self) -> None:
        async for message in self._ws:
            if message.type == WSMsgType.BINARY:
                self._writer.write(message.data)
                await self._writer.drain()
            elif message.type == WSMsgType.TEXT:
                await self._ws.close(code=WSCloseCode.UNSUPPORTED_DATA, message=b"binary messages only")
                return
            else:
                return

    async def _to_client(self) -> None:
        while data := await self._reader.read(tunnel.SEND_BLOCK):
            await self._ws.send_bytes(data)
