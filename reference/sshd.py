"""The machine's SSH server: an ed25519 host key made at start, the user
"guest" let in without authentication, sessions that run real programs
(rsync's server among them), the sftp subsystem, and local port forwarding
to the machine's loopback. Its connections come through the WebSocket
tunnel, or with --ssh-port from a loopback TCP port."""

from __future__ import annotations

import asyncio
import logging
import signal
from typing import Optional

import asyncssh
from aiohttp import web

import forwarding
import sessions
import tunnel
from sftp_server import MachineSftp

log = logging.getLogger("reference")

WINDOW = 8 * 1024 * 1024  # channel receive window, large for bulk copies


class GuestServer(asyncssh.SSHServer):
    def connection_made(self, connection: asyncssh.SSHServerConnection) -> None:
        self._connection = connection

    def begin_auth(self, username: str) -> bool:
        # False lets "guest" in at once; any other name must authenticate,
        # and this server offers no method to do so.
        return username != "guest"

    def connection_requested(self, dest_host: str, dest_port: int, orig_host: str, orig_port: int):
        return forwarding.open_loopback(self._connection, dest_host, dest_port)


class SshServer:
    def __init__(self, folder: str):
        self.folder = folder
        self.host_key = asyncssh.generate_private_key("ssh-ed25519", comment="reference")
        self.host_key_line = self.host_key.export_public_key("openssh").decode("ascii").strip()
        self.children: set = set()  # programs of live sessions
        self._by_lease: dict[str, set[asyncssh.SSHServerConnection]] = {}
        self._transports: set = set()  # the open WebSocket tunnels
        self._listener: Optional[asyncssh.SSHAcceptor] = None
        self._options = asyncssh.SSHServerConnectionOptions(
            server_host_keys=[self.host_key], server_factory=GuestServer, process_factory=self._serve,
            sftp_factory=lambda chan: MachineSftp(chan, folder),
            encoding=None, line_editor=False, allow_pty=True, agent_forwarding=False,
            x11_forwarding=False, window=WINDOW, login_timeout=30)

    def add_routes(self, app: web.Application) -> None:
        app.router.add_get("/v1/ssh", tunnel.handler)

    async def _serve(self, process: asyncssh.SSHServerProcess) -> None:
        if process.subsystem:  # sftp, the one there is, has a server of its own
            process.stderr.write(f"no subsystem {process.subsystem}\n".encode())
            process.exit(1)
            return
        await sessions.Session(process, self.folder, self.children).serve()

    async def serve_tunnel(self, request: web.Request, ws: web.WebSocketResponse,
                           lease_id: str) -> web.WebSocketResponse:
        await ws.prepare(request)
        transport = tunnel.WebSocketTransport(ws)
        connection = self.accept(transport, lease_id)
        try:
            await transport.serve()
        finally:
            connection.abort()
            self.forget(connection, transport, lease_id)
        return ws

    def accept(self, transport: asyncio.Transport, lease_id: str) -> asyncssh.SSHServerConnection:
        """Starts the server side of one connection on a transport."""
        connection = asyncssh.SSHServerConnection(asyncio.get_running_loop(), self._options)
        self._by_lease.setdefault(lease_id, set()).add(connection)
        self._transports.add(transport)
        transport.set_protocol(connection)
        connection.connection_made(transport)
        return connection

    def forget(self, connection: asyncssh.SSHServerConnection, transport: asyncio.Transport,
               lease_id: str) -> None:
        self._transports.discard(transport)
        connections = self._by_lease.get(lease_id, set())
        connections.discard(connection)
        if not connections:
            self._by_lease.pop(lease_id, None)

    def end_lease(self, lease_id: str) -> None:
        """A lease that ends takes its SSH connections with it."""
        for connection in list(self._by_lease.get(lease_id, ())):
            connection.close()

    async def listen_tcp(self, port: int) -> None:
        self._listener = await asyncssh.listen("127.0.0.1", port, options=self._options)
        log.warning("SSH server without authentication on 127.0.0.1:%d", port)

    async def close(self) -> None:
        if self._listener:
            self._listener.close()
        for connections in list(self._by_lease.values()):
            for connection in list(connections):
                connection.abort()
        for transport in list(self._transports):
            transport.hang_up()
        for child in list(self.children):
            sessions.signal_session(child.pid, signal.SIGKILL)
