"""Local port forwarding (direct-tcpip), as `ssh -L 8888:localhost:8888`
asks for it: a client's connection to a port on the machine's own loopback,
for a notebook or a dashboard served there. Any other destination is
refused before anything is connected, so the machine never relays a client
to the network beyond it."""

from __future__ import annotations

import asyncssh

# The names of the loopback a client may ask for and the addresses they
# stand for, tried in turn; "localhost" is not looked up, so that no hosts
# file can point it elsewhere.
LOOPBACK = {"127.0.0.1": ("127.0.0.1",), "::1": ("::1",), "localhost": ("127.0.0.1", "::1")}

REFUSED = "only the machine's loopback can be reached (127.0.0.1, ::1, localhost)"


def loopback_addresses(host: str) -> tuple[str, ...]:
    return LOOPBACK.get(host.lower(), ())


def open_loopback(connection: asyncssh.SSHServerConnection, host: str, port: int):
    """What the server answers a direct-tcpip request with: the coroutine
    that connects it, or a refusal."""
    addresses = loopback_addresses(host)
    if not addresses:
        raise asyncssh.ChannelOpenError(asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED, REFUSED)
    if not 0 < port < 65536:
        raise asyncssh.ChannelOpenError(asyncssh.OPEN_CONNECT_FAILED, f"no port {port}")
    return _connect(connection, addresses, port)


async def _connect(connection: asyncssh.SSHServerConnection, addresses: tuple[str, ...], port: int):
    failure = None
    for address in addresses:
        try:
            return await connection.forward_connection(address, port)
        except asyncssh.ChannelOpenError as e:
            failure = failure or e
    raise failure
