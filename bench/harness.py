"""What the benchmarks share: one timed run of a program, the checks that
come before a test bed is made, and the bed's service side with OpenSSH's
sshd and the reference service in front of it."""

import contextlib
import os
import socket
import tempfile
import time
from pathlib import Path

from tests.e2e import real_sshd
from tests.e2e.support import running, start_reference, wait_for_port
from tests.netbed.netbed import unavailable


def port_free(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return False
    except OSError:
        return True


def spawn(argv, env):
    """(wall seconds, CPU seconds of it and its children) of one run, taken
    around a direct posix_spawn and wait4; fails on a non-zero status, with
    what it wrote on its standard error."""
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as errors:
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_DUP2, null.fileno(), 1), (os.POSIX_SPAWN_DUP2, errors.fileno(), 2)]
        begun = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - begun
        if os.waitstatus_to_exitcode(status) != 0:
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()
            raise SystemExit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}: {said}")
    return wall, usage.ru_utime + usage.ru_stime


def wall_seconds(argv, env):
    """One run's wall time; fails on a non-zero status."""
    return spawn(argv, env)[0]


def bed_program(build, *more_reasons):
    """The test-port program of `build` for a bench on the bed; the bench
    ends at once, saying why, when the bed, sshd or the program is missing,
    or for the first of `more_reasons` that is not None."""
    program = str(Path(build).resolve() / "tarnwick-e2e")
    for reason in (unavailable(), real_sshd.unavailable(),
                   None if os.access(program, os.X_OK) else f"{program} is missing", *more_reasons):
        if reason:
            raise SystemExit(reason)
    return program


def set_path(bed, rtt, jitter=0.0):
    """A new delay across the bed; the average ping once it holds, in ms."""
    bed.set_delay(rtt, jitter)
    bed.ping(count=2)  # the queue of the last setting drains
    return bed.ping(count=10)[1]


@contextlib.contextmanager
def servers(bed, port, sshd_port, extra_config=""):
    """sshd, and the reference service in front of it, on the bed's service side."""
    with bed.inside("service"):
        if not (port_free(port) and port_free(sshd_port)):
            raise SystemExit(f"port {port} or {sshd_port} is in use on the service side")
        # DEBUG1 makes sshd log the algorithms of each connection.
        with real_sshd.RealSshd(sshd_port, log_level="DEBUG1", extra_config=extra_config) as sshd:
            with running(start_reference(port, "--approve-all", "--ssh-backend", f"127.0.0.1:{sshd_port}")):
                wait_for_port(port)
                yield sshd  # the caller stays on the service side until it goes elsewhere
