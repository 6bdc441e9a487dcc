"""Runs: one program started on the machine, its merged output as it grows,
its exit code and what was measured of it."""

from __future__ import annotations

import asyncio
import codecs
import logging
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Optional

from machine import command_env

log = logging.getLogger("reference")

OUTPUT_LIMIT = 128 * 1024  # bytes of output kept per run
SCRIPT_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,95}")
INTERPRETERS = {".py": "/usr/bin/python3", ".sh": "/bin/bash"}
LEFTOVER_OUTPUT_WAIT = 2.0  # seconds to collect output after the run's process ended


class RunRefused(Exception):
    """A run request that cannot be started; the text says why."""


def script_argv(name: str, data: bytes, args: list[str]) -> tuple[list[str], str]:
    """Writes the script into a new private folder of its run and returns the
    command that runs it with its interpreter, and that folder. The machine's
    folder is only the run's working folder, so a file there of the same name
    (one the user edits over SSH, say) is neither replaced nor followed."""
    interpreter = INTERPRETERS.get(os.path.splitext(name)[1])
    if not SCRIPT_NAME.fullmatch(name) or interpreter is None:
        raise RunRefused("use a simple .py or .sh file name of at most 96 characters")
    private = tempfile.mkdtemp(prefix="tarnwick-run-")
    path = os.path.join(private, name)
    try:
        with open(path, "xb", opener=lambda file, flags: os.open(file, flags, 0o600)) as file:
            file.write(data)
    except OSError as e:
        shutil.rmtree(private, ignore_errors=True)
        raise RunRefused(f"cannot place {name}: {e.strerror}") from None
    return [interpreter, path, *args], private


def descendants(pid: int) -> list[int]:
    """The process and all its living descendants, from /proc."""
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        try:
            with open(f"/proc/{current}/task/{current}/children", encoding="ascii") as children:
                queue.extend(int(child) for child in children.read().split())
        except OSError:
            pass
    return found


def memory_kib(pid: int) -> tuple[int, int]:
    """Resident memory of a process now and at its peak (VmRSS, VmHWM), in KiB;
    zeros for a process that is gone."""
    now = peak = 0
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    now = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
    except (OSError, ValueError):
        pass
    return now, peak


class MemorySampler:
    """Follows the resident memory of a process and its descendants. The
    figure is a lower bound of their peak: the largest of the summed
    resident memory at any sample and of any one process's own high-water
    mark; what lives only between two samples is missed."""

    INTERVAL = 0.05

    def __init__(self, pid: int):
        self.pid = pid
        self.peak_kib = 0
        self.sampled = False

    def sample(self) -> None:
        total = 0
        for pid in descendants(self.pid):
            now, peak = memory_kib(pid)
            total += now
            self.peak_kib = max(self.peak_kib, peak)
            self.sampled = self.sampled or peak > 0
        self.peak_kib = max(self.peak_kib, total)

    async def follow(self) -> None:
        while True:
            self.sample()
            await asyncio.sleep(self.INTERVAL)


class Run:
    def __init__(self, argv: list[str], private_folder: Optional[str] = None):
        self.id = "run_" + secrets.token_hex(8)
        self.argv = argv
        self.private_folder = private_folder  # the script's, removed when the run ends
        self.state = "running"
        self.exit_code: Optional[int] = None
        self.metrics: dict = {}
        self.timed_out = False
        self.truncated = False
        self._text = ""
        self._kept = 0
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._process: Optional[asyncio.subprocess.Process] = None
        self._task: Optional[asyncio.Task] = None

    def to_json(self) -> dict:
        body = {"id": self.id, "output": self._text, "state": self.state, "truncated": self.truncated}
        if self.state == "done":
            body["exit_code"] = self.exit_code
            body["metrics"] = self.metrics
            if self.timed_out:
                body["timed_out"] = True
        return body

    async def start(self, folder: str, time_limit: float) -> None:
        """Starts the program in its own process group; raises RunRefused when it cannot start."""
        env = command_env(folder, PYTHONUNBUFFERED="1")
        try:
            self._process = await asyncio.create_subprocess_exec(
                *self.argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            raise RunRefused(f"cannot start {self.argv[0]}: {e.strerror}") from None
        finally:
            if self._process is None:  # not started, nor ever to be: also when the request is cancelled
                self._remove_private_folder()
        self._task = asyncio.ensure_future(self._follow_then_tidy(time.monotonic(), time_limit))

    def stop(self) -> None:
        """Kills the run's process group; the run then ends as killed."""
        self._signal_group(signal.SIGKILL)

    async def _follow_then_tidy(self, started: float, time_limit: float) -> None:
        # The script's folder goes however the following ends, also when the
        # service stops and cancels it, and in the step that marks the run
        # done: no one sees a done run whose script is still there.
        try:
            await self._follow(started, time_limit)
        finally:
            self._remove_private_folder()

    def _remove_private_folder(self) -> None:
        if self.private_folder:
            shutil.rmtree(self.private_folder, ignore_errors=True)
            self.private_folder = None

    async def _follow(self, started: float, time_limit: float) -> None:
        process = self._process
        sampler = MemorySampler(process.pid)
        sampling = asyncio.ensure_future(sampler.follow())
        reading = asyncio.ensure_future(self._read_output(process.stdout))
        limit = asyncio.get_running_loop().call_later(time_limit, self._time_up)
        try:
            await process.wait()
        finally:
            limit.cancel()
            sampling.cancel()
        wall = time.monotonic() - started
        # What the program left behind in its group ends with it.
        self._signal_group(signal.SIGKILL, even_after_exit=True)
        await asyncio.wait({reading}, timeout=LEFTOVER_OUTPUT_WAIT)
        reading.cancel()
        self._text += self._decoder.decode(b"", final=True)
        self.exit_code = 128 - process.returncode if process.returncode < 0 else process.returncode
        self.metrics = {"wall_ms": round(wall * 1000)}
        if sampler.sampled:
            self.metrics["sampled_mib"] = round(sampler.peak_kib / 1024, 1)
        self.state = "done"
        log.info("run %s ended with exit code %d after %.2f s", self.id, self.exit_code, wall)

    async def _read_output(self, stream: asyncio.StreamReader) -> None:
        while data := await stream.read(65536):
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

    def _signal_group(self, sig: int, even_after_exit: bool = False) -> None:
        if self._process is None or self.state == "done":
            return
        if self._process.returncode is not None and not even_after_exit:
            return
        try:
            os.killpg(self._process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
