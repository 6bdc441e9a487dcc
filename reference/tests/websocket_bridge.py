#!/usr/bin/python3
"""Test support: the reference service's SSH tunnel (GET /v1/ssh) as a
ProxyCommand, so that asyncssh's client and OpenSSH's meet the service's
SSH side as they meet any host.

    websocket_bridge.py TUNNEL_FILE                    standard input and output carried both ways
    websocket_bridge.py TUNNEL_FILE HOST COMMAND...    COMMAND run there by asyncssh, as a remote
                                                       shell for rsync's -e

TUNNEL_FILE is JSON: the tunnel's "url", the "token", the "lease" and the
machine's "host_key" (an authorized-keys line, pinned for any HOST)."""

import asyncio
import json
import sys
import warnings

import aiohttp

warnings.filterwarnings("ignore", module="asyncssh")
import asyncssh  # noqa: E402

BLOCK = 256 * 1024


async def standard_streams():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=BLOCK)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin.buffer)
    transport, protocol = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, sys.stdout.buffer)
    return reader, asyncio.StreamWriter(transport, protocol, None, loop)


async def carry(tunnel):
    """Bytes both ways until either side ends; 1 when the service refuses."""
    headers = {"Authorization": "Bearer " + tunnel["token"], "X-Tarnwick-Lease": tunnel["lease"]}
    async with aiohttp.ClientSession() as http:
        try:
            ws = await http.ws_connect(tunnel["url"], headers=headers, max_msg_size=0)
        except aiohttp.WSServerHandshakeError as refused:
            print(f"bridge: the tunnel was refused: {refused.status} {refused.message}", file=sys.stderr)
            return 1
        stdin, stdout = await standard_streams()

        async def up():
            while data := await stdin.read(BLOCK):
                await ws.send_bytes(data)

        async def down():
            async for message in ws:
                if message.type != aiohttp.WSMsgType.BINARY:
                    break
                stdout.write(message.data)
                await stdout.drain()

        ways = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
        await asyncio.wait(ways, return_when=asyncio.FIRST_COMPLETED)
        for way in ways:
            way.cancel()
        await ws.close()
        stdout.close()
    return 0


async def remote_command(tunnel_file, host, command):
    """The command's exit status, or 255 when it has none (as OpenSSH's ssh)."""
    with open(tunnel_file, encoding="utf-8") as f:
        key = json.load(f)["host_key"]
    async with asyncssh.connect(host, proxy_command=[sys.executable, __file__, tunnel_file], username="guest",
                                known_hosts=asyncssh.import_known_hosts(f"{host} {key}\n"), client_keys=None,
                                agent_path=None, config=[]) as connection:
        done = await connection.run(command, stdin=sys.stdin.buffer, stdout=sys.stdout.buffer,
                                    stderr=sys.stderr.buffer, encoding=None)
    return done.exit_status if done.exit_status is not None and done.exit_status >= 0 else 255


def main(argv):
    if len(argv) > 2:
        return asyncio.run(remote_command(argv[0], argv[1], " ".join(argv[2:])))
    with open(argv[0], encoding="utf-8") as f:
        return asyncio.run(carry(json.load(f)))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
