"""Fixtures of the end-to-end tests: the built programs, a private login
folder, and the reference service on the test port the programs were built for."""

import os
import socket
import subprocess
from pathlib import Path

import pytest

from .support import ROOT, client_env, start_reference, stop_process, wait_for_port, wait_port_free

BUILD = Path(os.environ.get("TARNWICK_BUILD", ROOT / "build"))
# The ports the programs under test were built for (TARNWICK_E2E_PORT and the
# port of TARNWICK_TLS_TEST_ORIGIN in CMake).
E2E_PORT = int(os.environ.get("TARNWICK_E2E_PORT", "18461"))
TLS_PORT = int(os.environ.get("TARNWICK_TLS_PORT", "18462"))


def pytest_configure(config):
    config.addinivalue_line("markers", "network: needs a network test bed or a relay and takes a minute or more")
    config.addinivalue_line("markers", "slow: waits out a deadline of the program (12 s or more)")


class Program:
    """Runs a built program with a private login folder; a runner (such as an
    emulator of the program's machine) comes before the program's path."""

    def __init__(self, path, home, runner=()):
        self.path = str(path)
        self.home = home
        self.runner = list(runner)

    def command(self, *args):
        return [*self.runner, self.path, *args]

    def env(self, **extra):
        env = client_env(self.home)
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def run(self, *args, input=b"", timeout=60, env=None, cwd=None):
        return subprocess.run(self.command(*args), input=input, capture_output=True, timeout=timeout,
                              env=self.env(**(env or {})), cwd=cwd)

    def start(self, *args, env=None, cwd=None, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.command(*args), env=self.env(**(env or {})), cwd=cwd, **kwargs)


@pytest.fixture
def home(tmp_path):
    """A login folder path that does not exist yet."""
    return tmp_path / "login"


@pytest.fixture
def tarnwick(home):
    """The test-port build, pointed at the reference service on E2E_PORT."""
    return Program(BUILD / "tarnwick-e2e", home)


@pytest.fixture
def plain_tarnwick(home):
    """The normal build (no test port)."""
    return Program(BUILD / "tarnwick", home)


class Service:
    def __init__(self, port, args, wrapper=()):
        """`wrapper` is a command line that the service is started under."""
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        wait_port_free(port)
        self.proc = start_reference(port, *args, output=subprocess.PIPE, wrapper=wrapper)
        try:
            wait_for_port(port)
        except RuntimeError:
            self.proc.kill()
            out = self.proc.communicate()[0].decode(errors="replace")
            raise RuntimeError(f"reference service did not start:\n{out}")

    def stop(self):
        stop_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture
def start_service():
    """Starts the reference service with extra arguments; stopped after the test."""
    started = []

    def start(*args, port=E2E_PORT):
        s = Service(port, list(args))
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def service(start_service):
    """The reference service that approves every login at once."""
    return start_service("--approve-all")


@pytest.fixture
def silent_service():
    """A listener on the test port that takes connections and never answers."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", E2E_PORT))
        s.listen()
        s.settimeout(20)
        yield s


def pytest_sessionfinish(session):
    """Wine's background processes outlive the programs that the Windows
    tests ran: the prefixes those tests use are ended with the run."""
    builds = [os.environ.get("TARNWICK_WINDOWS_BUILD", ROOT / "build-windows"),
              os.environ.get("TARNWICK_WINDOWS_RELEASE_BUILD", ROOT / "build-release-windows-amd64")]
    for build in builds:
        prefix = Path(build) / "wine"
        if prefix.is_dir():
            subprocess.run([str(ROOT / "scripts" / "wine-run.sh"), "--stop", str(prefix)], check=False)
