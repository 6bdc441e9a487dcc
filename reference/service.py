#!/usr/bin/python3
"""The reference service: the rental service's API, its SSH tunnel and its
approval page, served on 127.0.0.1 by one local machine without a GPU."""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import queue
import shutil
import signal
import sys
import tempfile
import threading
import warnings

# asyncssh imports ciphers that the cryptography package calls deprecated.
warnings.filterwarnings("ignore", module="asyncssh")

from aiohttp import web  # noqa: E402

import api  # noqa: E402
import approval  # noqa: E402
import backend  # noqa: E402
from accounts import Accounts  # noqa: E402
from machine import Lease, Machine  # noqa: E402
from sshd import SshServer  # noqa: E402

log = logging.getLogger("reference")


def options(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1 for HTTP and WebSocket")
    parser.add_argument("--approve-all", action="store_true", help="approve every login at once")
    parser.add_argument("--machine-dir", help="the machine's working folder (default: a new private temporary folder)")
    parser.add_argument("--run-time-limit", type=float, default=150.0, help="seconds a run may take (default 150)")
    parser.add_argument("--lease-time", type=float, default=3600.0, help="seconds a lease lasts (default 3600)")
    parser.add_argument("--ssh-port", type=int,
                        help="also serve the SSH server on this 127.0.0.1 port, without authentication")
    parser.add_argument("--ssh-backend", type=backend.address, metavar="HOST:PORT",
                        help="bridge each SSH tunnel to the SSH server at HOST:PORT and publish its ed25519 host key")
    opts = parser.parse_args(argv)
    if opts.ssh_backend and opts.ssh_port:
        parser.error("--ssh-port serves the in-process SSH server, which --ssh-backend replaces")
    return opts


def machine_folder(wanted: str | None) -> tuple[str, bool]:
    """The working folder and whether the service made it (and so removes it)."""
    if wanted:
        os.makedirs(wanted, mode=0o700, exist_ok=True)
        return os.path.abspath(wanted), False
    return tempfile.mkdtemp(prefix="tarnwick-machine-"), True


def lease_ended(lease: Lease, ssh: SshServer | backend.SshBackend) -> None:
    """The end of a lease ends its holder's run and SSH connections."""
    if lease.account.run:
        lease.account.run.stop()
    ssh.end_lease(lease.id)


def build_app(opts: argparse.Namespace, folder: str, ssh: SshServer | backend.SshBackend) -> web.Application:
    app = web.Application(client_max_size=4 * 1024 * 1024)  # a 2 MiB script in base64 and more
    app["accounts"] = Accounts(approve_all=opts.approve_all)
    app["machine"] = Machine(folder, opts.lease_time, on_end=lambda lease: lease_ended(lease, ssh))
    app["run_time_limit"] = opts.run_time_limit
    app["ssh"] = ssh
    app["port"] = opts.port
    api.add_routes(app)
    approval.add_routes(app)
    ssh.add_routes(app)
    return app


async def serve(opts: argparse.Namespace, folder: str) -> None:
    ssh = await backend.SshBackend.reach(*opts.ssh_backend) if opts.ssh_backend else SshServer(folder)
    app = build_app(opts, folder, ssh)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    try:
        await web.TCPSite(runner, "127.0.0.1", opts.port).start()
        if opts.ssh_port:
            await ssh.listen_tcp(opts.ssh_port)
        log.info("reference service on http://127.0.0.1:%d (machine %s, folder %s)",
                 opts.port, app["machine"].id, folder)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        log.info("stopping")
    finally:
        for account in app["accounts"].all():
            if account.run:
                account.run.stop()
        await ssh.close()
        await runner.cleanup()


class LogWriter(logging.Handler):
    """Log lines go to standard output from a thread of their own, so that a
    reader who falls behind never makes the service wait: when the queue is
    full, a line is dropped."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
        self._lines: queue.Queue = queue.Queue(maxsize=1000)
        self._thread = threading.Thread(target=self._write, daemon=True)
        self._thread.start()

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self._lines.put_nowait(self.format(record) + "\n")
        except queue.Full:
            pass

    def _write(self) -> None:
        while (line := self._lines.get()) is not None:
            try:
                sys.stdout.write(line)
                sys.stdout.flush()
            except (OSError, ValueError):
                pass

    def finish(self, wait: float = 1.0) -> None:
        """Writes what is queued, waiting for a slow reader at most `wait` seconds."""
        try:
            self._lines.put(None, timeout=wait)
        except queue.Full:
            return
        self._thread.join(wait)


def main(argv: list[str]) -> int:
    opts = options(argv)
    writer = LogWriter()
    logging.basicConfig(level=logging.INFO, handlers=[writer])
    logging.getLogger("asyncssh").setLevel(logging.WARNING)
    folder, made = machine_folder(opts.machine_dir)
    try:
        asyncio.run(serve(opts, folder))
    except backend.BackendUnusable as e:
        print(f"reference service: {e}", file=sys.stderr)
        return 1
    finally:
        if made:
            shutil.rmtree(folder, ignore_errors=True)
        writer.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
