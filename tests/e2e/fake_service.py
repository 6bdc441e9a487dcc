"""A service that answers the JSON API wrongly on purpose, for the end-to-end
tests of the request exchange.

Run it with /usr/bin/python3:

    fake_service.py --port 18520 [--mode NAME] [--tls-cert F --tls-key F] [--no-reference]
                    [--ssh-backend HOST:PORT --ssh-host-key LINE]

Every request under /v1/ is answered by the current mode (see MODES). The mode
can be changed while it runs (POST /_mode {"mode": NAME}), and a request whose
token is "mode-NAME" gets that mode whatever the current one is, so that several
programs can meet different answers at once. The requests it got are listed by
GET /_requests (method, path, headers in order, body as latin-1 text) and
forgotten by POST /_reset.

The leased modes (LEASED_MODES) report the service online and an account
with a lease, and fail one step of the way to the machine: its host key,
the tunnel's opening or the SSH handshake.

The tunnel modes (TUNNEL_MODES) answer the API as "ok" does, with the host key
of --ssh-host-key, and misbehave on the SSH tunnel (GET /v1/ssh), which, where
it carries bytes at all, they bridge to the SSH server at --ssh-backend.
"""

import argparse
import asyncio
import contextlib
import json
import os
import ssl
import subprocess

from aiohttp import WSMsgType, web

LIMIT = 2 * 1024 * 1024
MACHINE = "tw_0123456789abcdef"


def account(reference):
    """An account state that the program accepts: no machine, no lease."""
    return {"reference": reference, "protocol": 3, "gpu": not reference, "machine": "", "state": "", "busy": False}


def padded_account(reference, size):
    """The account state as JSON text of exactly `size` bytes."""
    text = json.dumps(account(reference), separators=(",", ":"))
    filler = size - len(text) - len(',"pad":""')
    return text[:-1] + ',"pad":"' + "p" * filler + '"}'


def raw(status, body, content_type="application/json"):
    return lambda request, fake: web.Response(status=status, body=body, content_type=content_type)


def account_then(suffix):
    return lambda request, fake: web.Response(
        body=json.dumps(account(fake.reference)).encode() + suffix, content_type="application/json")


def padded(size):
    return lambda request, fake: web.Response(body=padded_account(fake.reference, size).encode(),
                                              content_type="application/json")


async def promised(request, length, first=b""):
    """A JSON answer whose head promises `length` bytes of body, of which
    `first` is sent at once."""
    response = web.StreamResponse()
    response.content_length = length
    response.content_type = "application/json"
    await response.prepare(request)
    if first:
        await response.write(first)
    return response


async def cut_off(request, fake):
    """Promises more body than it sends, then closes the connection."""
    response = await promised(request, 1000, b'{"reference":true,"protocol":3,')
    request.transport.close()
    return response


async def oversized(request, fake):
    """A success of 3 MiB whose object only closes at the very end."""
    response = await promised(request, 3 * 1024 * 1024)
    text = padded_account(fake.reference, response.content_length).encode()
    with contextlib.suppress(ConnectionError):
        for start in range(0, len(text), 65536):
            await response.write(text[start:start + 65536])
    return response


async def stall_before_headers(request, fake):
    await asyncio.sleep(3600)


async def stall_after_headers(request, fake):
    await promised(request, 100, b'{"reference":')
    await asyncio.sleep(3600)


def redirect(status):
    def answer(request, fake):
        location = f"{request.scheme}://{request.host}/v1/redirected"
        return web.Response(status=status, headers={"Location": location}, body=b"")
    return answer


def ok(request, fake):
    """The happy path: an account without a machine, and a lease when asked."""
    if request.path == "/v1/lease":
        return web.json_response({"id": "lease-1", "machine": MACHINE, "expires_at": "soon"})
    return web.json_response(account(fake.reference))


def error_in_success(request, fake):
    state = account(fake.reference)
    state["error"] = "ignored in a success"
    return web.json_response(state)


TERMINAL_TRICKS = (b'{"error":"\\u001b[31mred\\u001b[0m\\r\\nline two\\ttab \xff caf\xc3\xa9 \\u00a0nbsp"}')

# The SSH tunnel.

async def bridged(ws, fake, stop_reading_after=None, close_code=1000, close_reason=b""):
    """Carries the tunnel's bytes to the SSH backend and back until either
    side ends, then closes the tunnel with close_code and close_reason. With
    stop_reading_after, the tunnel is no longer read once that many bytes
    have come from the client; the connection is then held."""
    host, _, port = fake.ssh_backend.rpartition(":")
    reader, writer = await asyncio.open_connection(host, int(port))

    async def up():
        carried = 0
        async for message in ws:
            if message.type != WSMsgType.BINARY:
                return
            writer.write(message.data)
            await writer.drain()
            carried += len(message.data)
            if stop_reading_after is not None and carried >= stop_reading_after:
                await asyncio.sleep(3600)

    async def down():
        while data := await reader.read(65536):
            await ws.send_bytes(data)

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        writer.close()
        await ws.close(code=close_code, message=close_reason)  # and waits for the answer


def upgraded_with(header, value):
    """An upgrade answer that names what the program never asked for."""
    async def serve(request, fake):
        ws = web.WebSocketResponse(compress=False)
        ws.headers[header] = value
        await ws.prepare(request)
        await bridged(ws, fake)
        return ws
    return serve


async def deaf_to_close(request, fake):
    """Sends nothing and never reads, so that the client's close frame goes unanswered."""
    ws = web.WebSocketResponse(compress=False)
    await ws.prepare(request)
    await asyncio.sleep(120)
    return ws


CLOSE_TRICKS = "\x1b[31mred\x1b[0m \x1b]0;title\x07 bell\x07 \u202eevil\x9b2J"


async def close_with_tricks(request, fake):
    """Bridged; when the SSH server ends, the close frame's reason holds
    escape sequences, a title sequence, BEL and a right-to-left override."""
    ws = web.WebSocketResponse(compress=False)
    await ws.prepare(request)
    await bridged(ws, fake, close_code=4000, close_reason=CLOSE_TRICKS.encode())
    # The connection stays open a moment: whatever the client still sends is
    # read, so that closing it resets nothing ahead of the close frame.
    await asyncio.sleep(1)
    return ws


async def pings_but_stops_reading(request, fake):
    """Takes the start of an upload, then reads no more and pings every 10 s."""
    ws = web.WebSocketResponse(compress=False)
    await ws.prepare(request)

    async def ping():
        while True:
            await asyncio.sleep(10)
            await ws.ping()

    pinging = asyncio.ensure_future(ping())
    try:
        await bridged(ws, fake, stop_reading_after=1024 * 1024)
    finally:
        pinging.cancel()
    return ws


def tunnel_mode(serve):
    def answer(request, fake):
        if request.path == "/v1/ssh":
            return serve(request, fake)
        if request.path == "/v1/lease":
            return ok(request, fake)
        return web.json_response({**account(fake.reference), "ssh_host_key": fake.ssh_host_key})
    return answer


# A well-formed ed25519 host key line that no server holds.
UNHELD_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa unheld@test"


async def banner_then_close(request, fake):
    """Upgrades, sends an SSH server's first line and ends the tunnel in order."""
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    await ws.send_bytes(b"SSH-2.0-refusing\r\n")
    await ws.close()
    return ws


def leased(host_key, tunnel):
    """A service that is online and an account that holds a lease on the
    machine with `host_key`, with `tunnel` on the SSH tunnel."""
    def answer(request, fake):
        if request.path == "/v1/status":
            return web.json_response({"online": True, "reference": fake.reference})
        if request.path == "/v1/ssh":
            return tunnel(request, fake)
        return web.json_response({**account(fake.reference), "machine": MACHINE, "state": "running",
                                  "ssh_host_key": host_key,
                                  "lease": {"id": "lease-1", "machine": MACHINE, "expires_at": "soon"}})
    return answer


LEASED_MODES = {
    "leased-bad-host-key": leased("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7 rsa", raw(403, b"{}")),
    "leased-tunnel-refused": leased(UNHELD_KEY, raw(403, b'{"error":"terminal limit"}')),
    "leased-ssh-refused": leased(UNHELD_KEY, banner_then_close),
}

TUNNEL_MODES = {
    "tunnel-extension": upgraded_with("Sec-WebSocket-Extensions", "permessage-deflate"),
    "tunnel-subprotocol": upgraded_with("Sec-WebSocket-Protocol", "ssh"),
    "tunnel-deaf-to-close": deaf_to_close,
    "tunnel-close-tricks": close_with_tricks,
    "tunnel-stops-reading": pings_but_stops_reading,
}

MODES = {
    "ok": ok,
    "empty-object": raw(200, b"{}"),
    "null": raw(200, b"null"),
    "array": raw(200, b"[]"),
    "string": raw(200, b'"x"'),
    "number": raw(200, b"7"),
    "empty": raw(200, b""),
    "malformed": raw(200, b'{"reference": tru'),
    "trailing-text": account_then(b" and then <html>more</html>"),
    "error-in-success": error_in_success,
    "cut-off": cut_off,
    "at-limit": padded(LIMIT),
    "over-limit": padded(LIMIT + 1),
    "oversized": oversized,
    "not-found": raw(404, b'{"error":"no such lease"}'),
    "html-500": raw(500, b"<html><body><h1>Internal Server Error</h1></body></html>", "text/html"),
    "empty-500": raw(500, b"{}"),
    "empty-error-500": raw(500, b'{"error":""}'),
    "numeric-error-500": raw(500, b'{"error":500}'),
    "redirect-302": redirect(302),
    "redirect-301": redirect(301),
    "redirect-307": redirect(307),
    "redirect-with-error": lambda request, fake: web.Response(
        status=303, headers={"Location": f"{request.scheme}://{request.host}/v1/redirected"},
        body=b'{"error":"moved elsewhere"}'),
    "terminal-tricks": raw(403, TERMINAL_TRICKS),
    "stall-before-headers": stall_before_headers,
    "stall-after-headers": stall_after_headers,
    **{name: tunnel_mode(serve) for name, serve in TUNNEL_MODES.items()},
    **LEASED_MODES,
}


class Fake:
    def __init__(self, mode, reference, ssh_backend="", ssh_host_key=""):
        self.mode = mode
        self.reference = reference
        self.ssh_backend, self.ssh_host_key = ssh_backend, ssh_host_key
        self.requests = []

    def mode_for(self, request):
        token = request.headers.get("Authorization", "").removeprefix("Bearer ")
        if token.startswith("mode-") and token[5:] in MODES:
            return token[5:]
        return self.mode


def make_app(fake):
    async def record(request):
        body = await request.read()
        fake.requests.append({
            "method": request.method,
            "path": request.path_qs,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("latin-1"),
        })

    async def api(request):
        await record(request)
        answer = MODES[fake.mode_for(request)](request, fake)
        return await answer if asyncio.iscoroutine(answer) else answer

    async def requests(request):
        return web.json_response(fake.requests)

    async def reset(request):
        fake.requests.clear()
        return web.json_response({})

    async def set_mode(request):
        mode = (await request.json())["mode"]
        if mode not in MODES:
            return web.json_response({"error": f"unknown mode {mode}"}, status=400)
        fake.mode = mode
        return web.json_response({})

    app = web.Application()
    app.router.add_get("/_requests", requests)
    app.router.add_post("/_reset", reset)
    app.router.add_post("/_mode", set_mode)
    app.router.add_route("*", "/v1/{tail:.*}", api)
    return app


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", default="ok", choices=sorted(MODES))
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--no-reference", action="store_true",
                        help="answer as the rental service, for a program built without a test port")
    parser.add_argument("--ssh-backend", default="", help="HOST:PORT of the SSH server behind the tunnel modes")
    parser.add_argument("--ssh-host-key", default="", help="its host key, as an authorized-keys line")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    fake = Fake(args.mode, not args.no_reference, args.ssh_backend, args.ssh_host_key)
    web.run_app(make_app(fake), host="127.0.0.1", port=args.port, ssl_context=tls, print=None,
                handle_signals=True)


# Starting it from the tests.

class FakeService:
    """The fake running in its own process on `port` (TLS when given a certificate)."""

    def __init__(self, port, *args, cert=None, key=None):
        self.port = port
        self.control = f"{'https' if cert else 'http'}://127.0.0.1:{port}"
        self._args = [*args] + (["--tls-cert", str(cert), "--tls-key", str(key)] if cert else [])
        self._tls = ssl._create_unverified_context() if cert else None
        self.start()

    def start(self):
        from . import support  # the tests' helpers; only the tests start fakes
        support.wait_port_free(self.port)
        command = [support.PYTHON, os.path.abspath(__file__), "--port", str(self.port), *self._args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            support.wait_for_port(self.port)
        except RuntimeError:
            self.proc.kill()
            raise RuntimeError("fake service did not start:\n" + self.proc.communicate()[0].decode(errors="replace"))

    @contextlib.contextmanager
    def stopped(self):
        """Nothing listens on the port inside the block."""
        self.stop()
        try:
            yield
        finally:
            self.start()

    def _call(self, method, path, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=10, context=self._tls) as answer:
            return json.loads(answer.read())

    def set_mode(self, mode):
        self._call("POST", "/_mode", {"mode": mode})

    def requests(self):
        return self._call("GET", "/_requests")

    def reset(self):
        self._call("POST", "/_reset", {})

    def stop(self):
        from . import support  # the tests' helpers, beside this file
        support.stop_process(self.proc)


if __name__ == "__main__":
    main()
