#!/usr/bin/python3
"""A TCP relay for tests, standing where a proxy or load balancer stands on a
real path: it forwards both ways, closes a connection that has carried no
byte in either direction for `idle` seconds (as those do, after about a
minute), and can be told to stop forwarding without closing anything, which
is a dead path on loopback.

    with Relay(listen=18761, target=18763, idle=60) as relay:
        ...
        relay.silence()            # or relay.silence_after(1 << 20, "down")
        relay.resume()

It runs on an event loop in a thread of its own; its controls may be called
from any thread. From the command line it prints what it does, and SIGUSR1
silences it, SIGUSR2 resumes it:

    tests/netbed/relay.py --listen 18761 --target 18763 --idle 60
"""

import argparse
import asyncio
import signal
import sys
import threading
import time

BLOCK = 256 * 1024


class Relay:
    def __init__(self, listen, target, idle=None, host="127.0.0.1", log=None):
        """listen, target: ports on host; idle: seconds, None for never."""
        self.listen, self.target, self.idle, self.host = listen, target, idle, host
        self.log = log
        self.connections = 0  # accepted so far
        self.idle_closed = 0  # closed by the idle limit
        self.bytes = {"up": 0, "down": 0}  # forwarded towards the target, towards the client
        self.silenced_at = None  # time.monotonic() of the last silence, None while forwarding
        self.events = []  # (seconds since start, text)
        self._begun = time.monotonic()
        self._stall = None  # (direction, byte count at which to fall silent)
        self._loop = None
        self._thread = None

    # --- controls ------------------------------------------------------------------

    def start(self):
        ready = threading.Event()
        failure = []
        self._thread = threading.Thread(target=self._run, args=(ready, failure), daemon=True, name="relay")
        self._thread.start()
        ready.wait(10)
        if failure:
            self._thread.join()
            raise failure[0]
        return self

    def stop(self):
        if self._loop and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stopping.set)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def silence(self):
        """Stops forwarding both ways, on open connections and new ones; nothing closes."""
        self._call(self._silence)

    def resume(self):
        """Forwards again, starting with what was held."""
        self._call(self._resume)

    def silence_after(self, count, direction="down"):
        """Falls silent once `count` more bytes have gone one way."""
        self._call(lambda: setattr(self, "_stall", (direction, self.bytes[direction] + count)))

    def wait_silenced(self, timeout):
        end = time.monotonic() + timeout
        while self.silenced_at is None and time.monotonic() < end:
            time.sleep(0.02)
        return self.silenced_at

    def report(self):
        return "\n".join(f"  relay {self.listen}->{self.target} at {t:7.2f} s: {text}" for t, text in self.events)

    def _call(self, action):
        self._loop.call_soon_threadsafe(action)

    def _note(self, text):
        self.events.append((time.monotonic() - self._begun, text))
        if self.log:
            print(f"{time.monotonic() - self._begun:8.2f} {text}", file=self.log, flush=True)

    def _silence(self):
        if self._flowing.is_set():
            self._flowing.clear()
            self.silenced_at = time.monotonic()
            self._note(f"silent (up {self.bytes['up']} B, down {self.bytes['down']} B so far)")

    def _resume(self):
        self._stall = None
        if not self._flowing.is_set():
            self._flowing.set()
            self.silenced_at = None
            self._note("forwarding again")

    # --- the loop ------------------------------------------------------------------

    def _run(self, ready, failure):
        self._loop = asyncio.new_event_loop()
        try:
            self._loop.run_until_complete(self._main(ready))
        except BaseException as e:  # noqa: BLE001 - handed to start()
            failure.append(e)
            ready.set()
        finally:
            self._loop.close()

    async def _main(self, ready):
        self._stopping = asyncio.Event()
        self._flowing = asyncio.Event()
        self._flowing.set()
        self._pairs = set()
        server = await asyncio.start_server(self._serve, self.host, self.listen, reuse_address=True)
        self._note(f"listening, idle limit {self.idle} s")
        ready.set()
        await self._stopping.wait()
        server.close()
        for task in list(self._pairs):
            task.cancel()
        await asyncio.gather(*self._pairs, return_exceptions=True)
        await server.wait_closed()

    async def _serve(self, client_reader, client_writer):
        task = asyncio.current_task()
        self._pairs.add(task)
        self.connections += 1
        number = self.connections
        try:
            await self._flowing.wait()  # on a dead path a new connection gets nowhere either
            try:
                target_reader, target_writer = await asyncio.open_connection(self.host, self.target)
            except OSError as e:
                self._note(f"connection {number}: target refused ({e})")
                client_writer.close()
                return
            last = [time.monotonic()]
            pumps = [asyncio.create_task(self._pump(client_reader, target_writer, "up", last)),
                     asyncio.create_task(self._pump(target_reader, client_writer, "down", last))]
            try:
                if await self._watch(pumps, last):
                    self.idle_closed += 1
                    self._note(f"connection {number}: closed after {self.idle} s without a byte")
            finally:
                for pump in pumps:
                    pump.cancel()
                await asyncio.gather(*pumps, return_exceptions=True)
                for writer in (client_writer, target_writer):
                    writer.close()
        finally:
            self._pairs.discard(task)

    async def _watch(self, pumps, last):
        """Waits for both directions to end; True when the idle limit ended them."""
        pending = set(pumps)
        while pending:
            timeout = None if self.idle is None else max(0.0, last[0] + self.idle - time.monotonic())
            _, pending = await asyncio.wait(pending, timeout=timeout)
            if pending and self.idle is not None and time.monotonic() - last[0] >= self.idle:
                return True
        return False

    async def _pump(self, reader, writer, direction, last):
        try:
            while True:
                await self._flowing.wait()
                data = await reader.read(BLOCK)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                await self._flowing.wait()  # read before a silence: held, not passed on
                writer.write(data)
                await writer.drain()
                last[0] = time.monotonic()
                self.bytes[direction] += len(data)
                if self._stall and self._stall[0] == direction and self.bytes[direction] >= self._stall[1]:
                    self._silence()
        except (ConnectionError, OSError):
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", type=int, required=True, help="port to listen on")
    parser.add_argument("--target", type=int, required=True, help="port to forward to")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--idle", type=float, help="close a connection after this many seconds without a byte")
    opts = parser.parse_args()
    relay = Relay(opts.listen, opts.target, opts.idle, opts.host, log=sys.stdout).start()
    stopping = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: relay.silence())
    signal.signal(signal.SIGUSR2, lambda *_: relay.resume())
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    while not stopping.is_set():
        signal.pause()
    relay.stop()


if __name__ == "__main__":
    main()
