"""Runs: one program started on the machine, its merged output as it grows,
its exit code and what was measured of it."""

from __future__ import annotations

import asyncio
import codecs
import logging
import os
import re
import secrets
import signal
import subprocess
import tempfile
import time
from typing import Optional

log = logging.getLogger("reference")

OUTPUT_LIMIT = 128 * 1024  # bytes of output kept per run
SCRIPT_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,95}")
INTERPRETERS = {".py": "/usr/bin/python3", ".sh": "/bin/bash"}
LEFTOVER_OUTPUT_WAIT = 2.0  # seconds to collect output after the run's process ended


class RunRefused(Exception):
    """A run request that cannot be started; the text says why."""


def script_argv(folder: str, name: str, data: bytes, args: list[str]) -> list[str]:
    """Places the script in the machine's folder and returns the command
    that runs it with its interpreter."""
    interpreter = INTERPRETERS.get(os.path.splitext(name)[1])
    if not SCRIPT_NAME.fullmatch(name) or interpreter is None:
        raise RunRefused("use a simple .py or .sh file name of at most 96 characters")
    path = os.path.join(folder, name)
    # Written beside the target and renamed, so a link of that name is replaced, not followed.
    fd, temporary = tempfile.mkstemp(prefix=".upload-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise RunRefused(f"cannot place {name}: {e.strerror}") from None
    return [interpreter, path, *args]


def exit_code(wait_status: int) -> int:
    """The status as a shell reports it: 128 plus the number for a signal."""
    code = os.waitstatus_to_exitcode(wait_status)
    return 128 - code if code < 0 else code


class Run:
    def __init__(self, argv: list[str]):
        self.id = "run_" + secrets.token_hex(8)
        self.argv = argv
        self.state = "running"
        self.exit_code: Optional[int] = None
        self.metrics: dict = {}
        self.timed_out = False
        self._text = ""
        self._kept = 0
        self.truncated = False
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._process: Optional[subprocess.Popen] = None
        self._task: Optional[asyncio.Task] = None
        self._started = 0.0

    def to_json(self) -> dict:
        body = {"id": self.id, "output": self._text, "state": self.state, "truncated": self.truncated}
        if self.state == "done":
            body["exit_code"] = self.exit_code
            body["metrics"] = self.metrics
            if self.timed_out:
                body["timed_out"] = True
        return body

    def start(self, folder: str, time_limit: float) -> None:
        """Starts the program in its own process group; raises RunRefused when it cannot start."""
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        try:
            self._process = subprocess.Popen(
                self.argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            raise RunRefused(f"cannot start {self.argv[0]}: {e.strerror}") from None
        self._started = time.monotonic()
        self._task = asyncio.get_running_loop().create_task(self._follow(time_limit))

    def stop(self) -> None:
        """Kills the run's process group; the run then ends as killed."""
        self._signal_group(signal.SIGKILL)

    async def wait(self) -> None:
        if self._task:
            await asyncio.shield(self._task)

    async def _follow(self, time_limit: float) -> None:
        loop = asyncio.get_running_loop()
        process = self._process
        output_closed = loop.create_future()
        await loop.connect_read_pipe(lambda: _OutputReader(self._add_output, output_closed), process.stdout)
        limit = loop.call_later(time_limit, self._time_up)
        try:
            # Reaped here rather than by Popen, for the resource usage of the child.
            _, status, usage = await loop.run_in_executor(None, os.wait4, process.pid, 0)
        finally:
            limit.cancel()
        wall = time.monotonic() - self._started
        process.returncode = os.waitstatus_to_exitcode(status)
        # What the program left behind in its group ends with it.
        self._signal_group(signal.SIGKILL)
        try:
            await asyncio.wait_for(asyncio.shield(output_closed), LEFTOVER_OUTPUT_WAIT)
        except asyncio.TimeoutError:
            pass
        self._text += self._decoder.decode(b"", final=True)
        self.exit_code = exit_code(status)
        # ru_maxrss (KiB) covers the child and the descendants it waited for.
        self.metrics = {"wall_ms": round(wall * 1000), "peak_mib": round(usage.ru_maxrss / 1024, 1)}
        self.state = "done"
        log.info("run %s ended with exit code %d after %.2f s", self.id, self.exit_code, wall)

    def _add_output(self, data: bytes) -> None:
        room = OUTPUT_LIMIT - self._kept
        if len(data) > room:
            data = data[:room]
            self.truncated = True
        self._kept += len(data)
        # The decoder holds back an unfinished character, so the text only grows.
        self._text += self._decoder.decode(data)

    def _time_up(self) -> None:
        self.timed_out = True
        self._signal_group(signal.SIGKILL)

    def _signal_group(self, sig: int) -> None:
        if self._process is None or self.state == "done":
            return
        try:
            os.killpg(self._process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


class _OutputReader(asyncio.Protocol):
    def __init__(self, sink, closed: asyncio.Future):
        self._sink = sink
        self._closed = closed

    def data_received(self, data: bytes) -> None:
        self._sink(data)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if not self._closed.done():
            self._closed.set_result(None)
