"""GET /v1/ssh: a WebSocket whose binary messages carry the byte stream of
one SSH connection. The stream is handed to the SSH server in-process, as
the transport of its connection (or, with --ssh-backend, bridged to an SSH
server over TCP: backend.py)."""

from __future__ import annotations

import asyncio
import collections
from typing import Optional

from aiohttp import WSCloseCode, WSMsgType, web

from api import LEASE_REQUIRED, refusal

MESSAGE_LIMIT = 16 * 1024 * 1024  # largest message accepted from the client
CLOSE_WAIT = 5.0  # seconds to wait for the client's answer to the close message
HANG_UP_WAIT = 0.2  # the same when the service stops
# The SSH connection keeps unread bytes in one buffer that it cuts packet by
# packet, so large messages are handed to it in pieces.
FEED_BLOCK = 64 * 1024
SEND_BLOCK = 256 * 1024  # largest message sent to the client


async def handler(request: web.Request) -> web.StreamResponse:
    held = request.app["machine"].lease_of(request["account"])
    if held is None or request.headers.get("X-Tarnwick-Lease") != held.id:
        return refusal(403, LEASE_REQUIRED)
    ws = web.WebSocketResponse(max_msg_size=MESSAGE_LIMIT, compress=False)
    if not ws.can_prepare(request).ok:
        return refusal(400, "a WebSocket upgrade is required")
    # The in-process server or a bridge to an SSH server elsewhere.
    return await request.app["ssh"].serve_tunnel(request, ws, held.id)


async def close(ws: web.WebSocketResponse, wait: float) -> None:
    """Sends the close message and waits, at most `wait` seconds, for the
    client's answer, reading and dropping what the client still sends before
    it. A TCP connection closed with unread bytes is reset by the system, and
    the reset can overtake the close message at the client, which then sees a
    broken connection instead of the end of the stream."""
    try:
        await asyncio.wait_for(_close_in_order(ws), wait)
    except asyncio.TimeoutError:
        pass


async def _close_in_order(ws: web.WebSocketResponse) -> None:
    await ws.close(code=WSCloseCode.OK)
    # aiohttp reads one message for the answer; when that was a binary message
    # of an upload still under way, the answer is yet to come. A client's close
    # never carries 1006, so the code says whether it came.
    if ws.close_code != WSCloseCode.ABNORMAL_CLOSURE:
        return
    reader = ws._reader
    while True:
        try:
            message = await reader.read()
        except Exception:  # the end of the stream, or what broke it
            return
        if message.type == WSMsgType.CLOSE:
            return


class WebSocketTransport(asyncio.Transport):
    """The transport of one SSH connection over one WebSocket: bytes the
    connection writes go out as binary messages, and messages that come in
    are its incoming bytes. The WebSocket closes with 1000 when the
    connection ends."""

    def __init__(self, ws: web.WebSocketResponse):
        super().__init__()
        self._ws = ws
        self._protocol: Optional[asyncio.Protocol] = None
        self._outgoing: collections.deque[bytes] = collections.deque()
        self._wake = asyncio.Event()  # something to send, or closing
        self._reading = asyncio.Event()
        self._reading.set()
        self._closing = False
        self._lost = False
        self._close_wait = CLOSE_WAIT

    # The side the SSH connection sees.

    def set_protocol(self, protocol: asyncio.Protocol) -> None:
        self._protocol = protocol

    def get_protocol(self) -> Optional[asyncio.Protocol]:
        return self._protocol

    def get_extra_info(self, name: str, default=None):
        return default

    def write(self, data) -> None:
        if self._closing or not data:
            return
        self._outgoing.append(bytes(data))
        self._wake.set()

    def can_write_eof(self) -> bool:
        return False

    def is_closing(self) -> bool:
        return self._closing

    def close(self) -> None:
        """Sends what is queued, then the close message."""
        self._closing = True
        self._wake.set()

    def abort(self) -> None:
        self._outgoing.clear()
        self.close()

    def hang_up(self) -> None:
        """Ends the tunnel without waiting long for the client."""
        self._close_wait = HANG_UP_WAIT
        self.abort()

    def pause_reading(self) -> None:
        self._reading.clear()

    def resume_reading(self) -> None:
        self._reading.set()

    def is_reading(self) -> bool:
        return self._reading.is_set()

    # The side of the WebSocket.

    async def serve(self) -> None:
        """Carries bytes both ways until either side ends."""
        sending = asyncio.ensure_future(self._send())
        receiving = asyncio.ensure_future(self._receive())
        try:
            await asyncio.wait({sending, receiving}, return_when=asyncio.FIRST_COMPLETED)
            if receiving.done():
                # The client ended the stream; the connection learns it and closes.
                self._lose()
                self.close()
            await asyncio.wait({sending})
        finally:
            sending.cancel()
            receiving.cancel()
            await asyncio.gather(sending, receiving, return_exceptions=True)
            self._lose()
            await close(self._ws, self._close_wait)

    async def _send(self) -> None:
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._outgoing:
                await self._ws.send_bytes(self._take(SEND_BLOCK))
            if self._closing:
                return

    def _take(self, limit: int) -> bytes:
        pieces, size = [], 0
        while self._outgoing and size < limit:
            piece = self._outgoing.popleft()
            if size + len(piece) > limit:
                self._outgoing.appendleft(piece[limit - size:])
                piece = piece[:limit - size]
            pieces.append(piece)
            size += len(piece)
        return b"".join(pieces)

    async def _receive(self) -> None:
        async for message in self._ws:
            if message.type == WSMsgType.BINARY:
                view = memoryview(message.data)
                for start in range(0, len(view), FEED_BLOCK):
                    await self._reading.wait()
                    if self._lost:
                        return
                    self._protocol.data_received(bytes(view[start:start + FEED_BLOCK]))
            elif message.type == WSMsgType.TEXT:
                await self._ws.close(code=WSCloseCode.UNSUPPORTED_DATA, message=b"binary messages only")
                return
            else:
                return

    def _lose(self) -> None:
        if not self._lost:
            self._lost = True
            self._protocol.connection_lost(None)
