"""Small helpers shared by the end-to-end tests and the benchmarks."""

import contextlib
import hashlib
import os
import secrets
import select
import socket
import subprocess
import time
from pathlib import Path


ROOT = Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "golden"
PYTHON = "/usr/bin/python3"


def copy_script(*fields):
    """The copy script that the client sends in one case of
    tests/golden/copy_scripts.txt: ("upload", path, size) or ("download",
    path). A unit test holds the client to that file."""
    case = "\t".join(str(f) for f in fields)
    lines = (GOLDEN / "copy_scripts.txt").read_text().split("\n")
    if case not in lines:
        raise LookupError(f"tests/golden/copy_scripts.txt has no case {case!r}")
    return lines[lines.index(case) + 1]


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def wait_port_free(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                time.sleep(0.05)
        except OSError:
            return
    raise RuntimeError(f"port {port} stays busy")


def digest(path):
    """The SHA-256 of a file, read in blocks."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def stop_process(proc, grace=10.0):
    """Ends a started process: SIGTERM, then SIGKILL after `grace` s (at once
    when it is 0); waits for it and closes its pipes."""
    if grace and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    proc.kill()  # does nothing to a process that has ended
    proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def start_reference(port, *args, output=subprocess.DEVNULL, wrapper=()):
    """The reference service started on 127.0.0.1:port with `args`, its log
    (standard output and error) to `output`, under the command line `wrapper`
    when one is given. Nothing waits for it to listen."""
    return subprocess.Popen([*wrapper, PYTHON, str(ROOT / "reference" / "service.py"), "--port", str(port), *args],
                            stdout=output, stderr=subprocess.STDOUT)


@contextlib.contextmanager
def running(proc, grace=0.0):
    """The started process `proc` for a with-block. However the block ends,
    a process that still runs is stopped as stop_process() does (killed at
    once unless `grace` is given), waited for, and its pipes are closed."""
    try:
        yield proc
    finally:
        stop_process(proc, grace)


def random_file(path, mib):
    """A file of `mib` MiB of random bytes, written a MiB at a time."""
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(secrets.token_bytes(1 << 20))


def client_env(home):
    """The environment for a test-port program with the login folder home:
    none of the caller's TARNWICK_ settings, nor the marks of an SSH login."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_") and k not in ("SSH_CONNECTION", "SSH_TTY")}
    env["TARNWICK_HOME"] = str(home)
    return env


class ErrorsOnTerminal:
    """A started program whose standard error is a pseudo-terminal, as for a
    person watching; finish() gives its status and what the terminal got,
    with the terminal's CR LF line ends as LF."""

    def __init__(self, argv, env, cwd=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
        self.master, slave = os.openpty()
        try:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=slave, env=env, cwd=cwd)
        finally:
            os.close(slave)

    def finish(self, timeout=60):
        seen = b""
        end = time.monotonic() + timeout
        try:
            while time.monotonic() < end:
                ready, _, _ = select.select([self.master], [], [], end - time.monotonic())
                if not ready:
                    break
                try:
                    block = os.read(self.master, 65536)
                except OSError:  # every holder of the terminal's other side has closed it
                    break
                if not block:
                    break
                seen += block
            return self.proc.wait(timeout=max(end - time.monotonic(), 1)), seen.replace(b"\r\n", b"\n")
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            os.close(self.master)
