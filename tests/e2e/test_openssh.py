"""OpenSSH's own ssh, sftp and rsync through the program's `tunnel`, against
OpenSSH's sshd fronted by the reference service (--ssh-backend). OpenSSH runs
with an environment of its own (its own HOME, no TARNWICK_HOME) and with the
configuration that `ssh-config` prints, nothing else. Needs root and the
openssh-server package, as real_sshd.py says, and rsync."""

import contextlib
import filecmp
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.request

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .fake_service import FakeService
from .real_sshd import RealSshd, unavailable
from .support import ErrorsOnTerminal, digest, random_file, running, wait_for_port

SSHD_PORT = E2E_PORT + 2
WEB_PORT = E2E_PORT + 6      # a web server on the machine's loopback
FORWARD_PORT = E2E_PORT + 7  # ssh -L's local end
SINK_PORT = E2E_PORT + 8     # a backend that takes everything
PROGRAM = BUILD / "tarnwick-e2e"
# The tunnel tells the SSH client's log of the lease it takes from the fake
# service, which gives no time for its end.
FAKE_LEASE_TAKEN = b"Started a lease on tw_0123456789abcdef. Stop it with ./tarnwick stop.\n"


def text(output):
    return output.decode(errors="replace")


def fronting(sshd_port):
    return Service(E2E_PORT, ["--approve-all", "--ssh-backend", f"127.0.0.1:{sshd_port}"])


@pytest.fixture(scope="module", autouse=True)
def tools():
    reason = unavailable()
    if reason:
        pytest.skip(reason)
    for tool in ("ssh", "sftp", "rsync"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is missing (Debian packages openssh-client and rsync)")


class OpenSsh:
    """OpenSSH's client programs with the printed block as their whole
    configuration, in an environment without any of the program's settings."""

    def __init__(self, program, folder):
        folder.mkdir(parents=True, exist_ok=True)
        printed = program.run("ssh-config")
        assert printed.returncode == 0 and printed.stderr == b"", text(printed.stderr)
        self.block = text(printed.stdout)
        self.config = folder / "ssh_config"
        self.config.write_text(self.block)
        self.home = folder / "home"
        self.home.mkdir(exist_ok=True)
        self.env = {"PATH": os.environ["PATH"], "HOME": str(self.home), "LANG": "C.UTF-8"}

    def argv(self, tool, *args):
        return [tool, "-F", str(self.config), "-o", "BatchMode=yes", *args]

    def run(self, tool, *args, timeout=120, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run(self.argv(tool, *args), env=self.env, timeout=timeout, **kwargs)

    def start(self, tool, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.argv(tool, *args), env=self.env, stdin=subprocess.DEVNULL, **kwargs)

    def rsync(self, *args):
        return subprocess.run(["rsync", "-e", " ".join(self.argv("ssh")), *args], env=self.env, capture_output=True,
                              timeout=300)


def tunnel_processes():
    """The program's `tunnel` processes that are running now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if exe == str(PROGRAM.resolve()) and len(words) > 1 and words[1] == b"tunnel":
            found.append(int(entry))
    return found


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


# The host key: the tests that need a service of their own run first, before
# the module's service takes the port.

@pytest.mark.parametrize("published", ["", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7 rsa", "ssh-ed25519 AAAA@@ x"])
def test_a_bad_host_key_is_refused_by_the_tunnel_before_any_byte(tmp_path, published):
    fake = FakeService(E2E_PORT, "--mode", "tunnel-deaf-to-close", "--ssh-backend", f"127.0.0.1:{SSHD_PORT}",
                       "--ssh-host-key", published)
    try:
        program = Program(PROGRAM, tmp_path / "login")
        openssh = OpenSsh(program, tmp_path / "openssh")
        openssh.env["TARNWICK_TOKEN"] = "t.agent.fake"
        done = openssh.run("ssh", "tarnwick", "true", timeout=60)
        assert done.returncode == 255 and done.stdout == b""
        assert "tarnwick: invalid workspace host key\n" in text(done.stderr)
        tunnel = program.run("tunnel", env={"TARNWICK_TOKEN": "t.agent.fake"})
        assert (tunnel.returncode, tunnel.stdout, tunnel.stderr) == (1, b"", FAKE_LEASE_TAKEN + b"tarnwick: invalid workspace host key\n")
        assert [r["path"] for r in fake.requests() if r["path"] == "/v1/ssh"] == []
        assert not list((tmp_path / "login").rglob("known_hosts"))
    finally:
        fake.stop()


@pytest.fixture
def host_key_line(tmp_path):
    """A well-formed ed25519 host key, as an authorized-keys line."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "key")], check=True)
    return (tmp_path / "key.pub").read_text().strip()


def test_a_refused_upgrade_is_told_as_ssh_tells_it(tmp_path, host_key_line):
    fake = FakeService(E2E_PORT, "--mode", "tunnel-extension", "--ssh-host-key", host_key_line)
    try:
        program = Program(PROGRAM, tmp_path / "login")
        token = {"TARNWICK_TOKEN": "t.agent.fake"}
        tunnel = program.run("tunnel", env=token)
        ssh = program.run("exec", "true", env=token)
        assert (tunnel.returncode, tunnel.stdout) == (1, b"")
        assert text(ssh.stderr).startswith("tarnwick: ") and tunnel.stderr == FAKE_LEASE_TAKEN + ssh.stderr
    finally:
        fake.stop()


@contextlib.contextmanager
def byte_sink(port):
    """A TCP server that takes every byte sent to it and sends nothing."""
    listener = socket.create_server(("127.0.0.1", port))

    def serve():
        with contextlib.suppress(OSError):
            connection, _ = listener.accept()
            with connection:
                while connection.recv(65536):
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        listener.close()


@pytest.mark.slow
def test_a_service_that_takes_no_data_ends_the_tunnel_after_60_s(tmp_path, host_key_line):
    with byte_sink(SINK_PORT):
        fake = FakeService(E2E_PORT, "--mode", "tunnel-stops-reading", "--ssh-host-key", host_key_line,
                           "--ssh-backend", f"127.0.0.1:{SINK_PORT}")
        try:
            carry_until_the_service_stops_reading(fake, tmp_path)
        finally:
            fake.stop()


def carry_until_the_service_stops_reading(fake, tmp_path):
    """An upload that the service stops taking ends after the dead-path bound."""
    program = Program(PROGRAM, tmp_path / "login")
    random_file(tmp_path / "upload.bin", 64)
    started = time.monotonic()
    with open(tmp_path / "upload.bin", "rb") as upload:
        done = subprocess.run(program.command("tunnel"), stdin=upload, capture_output=True, timeout=120,
                              env=program.env(TARNWICK_TOKEN="t.agent.fake"))
    took = time.monotonic() - started
    assert (done.returncode, done.stdout) == (1, b"")
    # The fake's account state never holds the lease it gave, so the look
    # after the failure finds it ended.
    ended = b"The lease on tw_0123456789abcdef has ended: it ran out or was stopped elsewhere.\n"
    assert done.stderr == FAKE_LEASE_TAKEN + ended + b"tarnwick: tunnel: the service took no data for 60 s\n"
    assert 55 < took < 75


def test_a_changed_host_key_is_refused_by_openssh(tmp_path):
    """The service publishes the key of the sshd it found at its start; an
    sshd with another key in its place is refused by OpenSSH's own check."""
    first = RealSshd(SSHD_PORT)
    try:
        service = fronting(SSHD_PORT)
    finally:
        first.stop()
    try:
        with RealSshd(SSHD_PORT) as second:
            program = Program(PROGRAM, tmp_path / "login")
            openssh = OpenSsh(program, tmp_path / "openssh")
            done = openssh.run("ssh", "tarnwick", "echo reached")
            assert done.returncode == 255 and done.stdout == b"", text(done.stderr)
            assert "Host key verification failed" in text(done.stderr)
            known = next((tmp_path / "login").rglob("known_hosts")).read_text().split()
            assert known[:2] == ["tarnwick", "ssh-ed25519"] and known[2] == first.host_key_line.split()[1]
            assert known[2] != second.host_key_line.split()[1]
    finally:
        service.stop()


# Everything else shares one sshd, one service and one login.

@pytest.fixture(scope="module")
def sshd():
    with RealSshd(SSHD_PORT, extra_config="AllowTcpForwarding local\n") as server:
        yield server


@pytest.fixture(scope="module")
def service(sshd):
    started = fronting(SSHD_PORT)
    yield started
    started.stop()


@pytest.fixture(scope="module")
def program(service, tmp_path_factory):
    logged = Program(PROGRAM, tmp_path_factory.mktemp("openssh") / "login")
    first = logged.run("info")
    assert first.returncode == 0, text(first.stderr)
    return logged


@pytest.fixture(scope="module")
def openssh(program, tmp_path_factory):
    return OpenSsh(program, tmp_path_factory.mktemp("openssh-client"))


@pytest.fixture
def remote_folder(sshd):
    """A fresh name in the machine's home, removed afterwards."""
    name = f"openssh-test-{os.getpid()}-{time.monotonic_ns()}"
    yield name, sshd.home / name
    shutil.rmtree(sshd.home / name, ignore_errors=True)


def test_the_block_holds_the_settings_and_no_token(program, openssh):
    lines = openssh.block.splitlines()
    known = f"{program.home}/test-{E2E_PORT}/known_hosts"
    command = f"env TARNWICK_HOME='{program.home}' '{PROGRAM.resolve()}' tunnel"
    assert lines == ["Host tarnwick", "  User guest", "  HostKeyAlias tarnwick", f'  UserKnownHostsFile "{known}"',
                     "  StrictHostKeyChecking yes", f"  ProxyCommand {command}"]
    token = next(program.home.rglob("agent.key")).read_text().strip()
    assert token and token not in openssh.block


def test_the_block_for_a_machine_id_and_a_path_with_blanks(program, tmp_path):
    """A program reached by a symbolic link in a folder with a blank, with a
    relative TARNWICK_HOME: the block names the resolved program and the
    absolute folder, and OpenSSH runs it."""
    folder = tmp_path / "with blank's %d"
    folder.mkdir()
    copy = folder / "tarnwick-e2e"
    shutil.copy2(PROGRAM, copy)
    link = tmp_path / "link"
    link.symlink_to(copy)
    shutil.copytree(program.home, tmp_path / "login")
    machine = json.loads(program.run("--json", "new").stdout)["id"]
    printed = subprocess.run([str(link), "ssh-config", machine], capture_output=True, cwd=tmp_path,
                             env={**program.env(), "TARNWICK_HOME": "login"}, timeout=30)
    assert printed.returncode == 0, text(printed.stderr)
    block = text(printed.stdout)
    assert block.startswith(f"Host {machine}\n") and f"  HostKeyAlias {machine}\n" in block
    assert f"'{tmp_path}/with blank'\\''s %%d/tarnwick-e2e' tunnel {machine}\n" in block
    assert f"TARNWICK_HOME='{tmp_path}/login' " in block
    config = tmp_path / "ssh_config"
    config.write_text(block)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path)}
    done = subprocess.run(["ssh", "-F", str(config), "-o", "BatchMode=yes", machine, "echo through"],
                          capture_output=True, env=env, timeout=60)
    assert (done.returncode, done.stdout) == (0, b"through\n"), text(done.stderr)


def test_a_block_printed_without_tarnwick_home_works_from_a_shell_that_sets_another(program, tmp_path):
    """The login folder beside the program, named in the ProxyCommand: the
    tunnel pins the key in the file that OpenSSH reads, whatever folder the
    shell that starts OpenSSH names."""
    folder = tmp_path / "installed"
    folder.mkdir()
    copy = folder / "tarnwick-e2e"
    shutil.copy2(PROGRAM, copy)
    shutil.copytree(program.home, folder / ".tarnwick")
    unset = {k: v for k, v in program.env().items() if k != "TARNWICK_HOME"}
    printed = subprocess.run([str(copy), "ssh-config"], capture_output=True, env=unset, timeout=30)
    assert printed.returncode == 0, text(printed.stderr)
    config = tmp_path / "ssh_config"
    config.write_bytes(printed.stdout)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TARNWICK_HOME": str(tmp_path / "another")}
    done = subprocess.run(["ssh", "-F", str(config), "-o", "BatchMode=yes", "tarnwick", "echo through"],
                          capture_output=True, env=env, timeout=60)
    assert (done.returncode, done.stdout) == (0, b"through\n"), text(done.stderr)
    assert not (tmp_path / "another").exists()


@pytest.mark.parametrize("command, status, stdout", [
    ("echo hi", 0, b"hi\n"),
    ("echo out; echo err >&2; exit 3", 3, b"out\n"),
    ("id -un", 0, b"guest\n"),
    ("kill -9 $$", 255, b""),
])
def test_commands_and_exit_status_through_ssh(openssh, command, status, stdout):
    done = openssh.run("ssh", "tarnwick", command)
    assert (done.returncode, done.stdout) == (status, stdout), text(done.stderr)


def test_standard_output_of_the_tunnel_is_only_the_server_bytes(program):
    """The first bytes on standard output are the SSH server's greeting; the
    lease notice for the person at the terminal goes to standard error."""
    assert program.run("stop").returncode == 0
    tunnel = ErrorsOnTerminal(program.command("tunnel"), program.env(), stdin=subprocess.PIPE)
    tunnel.proc.stdin.write(b"SSH-2.0-test\r\n")
    tunnel.proc.stdin.flush()
    greeting = tunnel.proc.stdout.read(8)
    tunnel.proc.stdin.close()
    status, terminal = tunnel.finish()
    tunnel.proc.stdout.close()
    assert greeting == b"SSH-2.0-"
    assert status == 0 and text(terminal).startswith("Started a lease on tw_"), text(terminal)


def test_the_lease_lines_of_a_tunnel_reach_the_ssh_clients_log(program, openssh):
    """The lease that the tunnel takes, and its end during the connection,
    are told in OpenSSH's standard error, which is no terminal here."""
    program.run("stop")  # fails when no machine was taken yet
    with running(openssh.start("ssh", "tarnwick", "echo started; sleep 60")) as client:
        assert client.stdout.readline() == b"started\n"
        machine = json.loads(program.run("--json", "info").stdout)["id"]
        assert program.run("stop").returncode == 0
        status = client.wait(timeout=30)
        log = text(client.stderr.read())
    assert status == 255
    assert log.startswith(f"Started a lease on {machine} until "), log
    assert f"The lease on {machine} has ended: it ran out or was stopped elsewhere.\n" in log


def test_large_output_arrives_whole(openssh, sshd, remote_folder):
    name, path = remote_folder
    path.mkdir()
    random_file(path / "big.bin", 24)
    done = openssh.run("ssh", "tarnwick", f"cat {name}/big.bin")
    assert done.returncode == 0, text(done.stderr)
    assert len(done.stdout) == 24 << 20 and hashlib.sha256(done.stdout).hexdigest() == digest(
        path / "big.bin")


def test_sftp_batch_up_and_down(openssh, remote_folder, tmp_path):
    name, path = remote_folder
    source = tmp_path / "up.bin"
    random_file(source, 3)
    batch = tmp_path / "batch"
    batch.write_text(f"mkdir {name}\nput {source} {name}/up.bin\nget {name}/up.bin {tmp_path}/down.bin\nls {name}\n")
    done = openssh.run("sftp", "-b", str(batch), "tarnwick")
    assert done.returncode == 0, text(done.stderr)
    assert digest(path / "up.bin") == digest(source) == digest(tmp_path / "down.bin")


def make_tree(root):
    """Hundreds of small files in nested folders, one of tens of MiB, an
    executable and a symbolic link."""
    for folder in range(10):
        sub = root / f"d{folder}" / "inner"
        sub.mkdir(parents=True)
        for n in range(30):
            (sub / f"f{n}.txt").write_bytes(os.urandom(n * 37 + 1))
    random_file(root / "large.bin", 20)
    (root / "run.sh").write_text("#!/bin/sh\necho ran\n")
    (root / "run.sh").chmod(0o755)
    (root / "link").symlink_to("d0/inner/f1.txt")


def entries(root):
    """Every entry below root: kind, mode bits, size and content digest or link target."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                detail = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                detail = digest(path)
            else:
                detail = None
            seen[os.path.relpath(path, root)] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), detail)
    return seen


def test_rsync_of_a_tree_both_ways(openssh, remote_folder, tmp_path):
    name, path = remote_folder
    local = tmp_path / "tree"
    local.mkdir()
    make_tree(local)
    up = openssh.rsync("-a", f"{local}/", f"tarnwick:{name}/")
    assert up.returncode == 0, text(up.stderr)
    assert entries(path) == entries(local)
    back = tmp_path / "back"
    down = openssh.rsync("-a", f"tarnwick:{name}/", f"{back}/")
    assert down.returncode == 0, text(down.stderr)
    assert entries(back) == entries(local)
    again = openssh.rsync("-a", "--stats", f"{local}/", f"tarnwick:{name}/")
    assert again.returncode == 0, text(again.stderr)
    assert "Number of regular files transferred: 0" in text(again.stdout)
    assert not filecmp.dircmp(local, back).diff_files


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def web_server(folder):
    handler = functools.partial(Quiet, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", WEB_PORT), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield
    finally:
        server.shutdown()
        server.server_close()


def test_local_forwarding_to_a_web_server_on_the_machine(openssh, tmp_path):
    (tmp_path / "index.html").write_text("notebook\n")
    with web_server(tmp_path):
        forward = openssh.start("ssh", "-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                f"{FORWARD_PORT}:localhost:{WEB_PORT}", "tarnwick")
        try:
            wait_for_port(FORWARD_PORT, timeout=20)
            with urllib.request.urlopen(f"http://127.0.0.1:{FORWARD_PORT}/index.html", timeout=20) as answer:
                assert answer.read() == b"notebook\n"
        finally:
            forward.terminate()
            forward.wait(timeout=10)
            forward.stdout.close()
            forward.stderr.close()
    assert wait_until(lambda: not tunnel_processes(), 5)


def test_eight_clients_at_once_with_no_lease(program, openssh, service):
    """Several connections at once, as VS Code and rsync open them: all get
    through on one lease, and none sees the known-hosts file half written."""
    assert program.run("stop").returncode == 0
    for known in program.home.rglob("known_hosts"):
        known.unlink()
    clients = [openssh.start("ssh", "tarnwick", f"echo client {n}") for n in range(8)]
    results = [(c.wait(timeout=120), c.stdout.read(), c.stderr.read()) for c in clients]
    for c in clients:
        c.stdout.close()
        c.stderr.close()
    assert [(status, out) for status, out, _ in results] == [(0, f"client {n}\n".encode()) for n in range(8)], \
        [text(err) for _, _, err in results]
    state = program.run("--json", "info")
    assert json.loads(state.stdout)["state"] == "running"
    assert len(next(program.home.rglob("known_hosts")).read_text().splitlines()) == 1


def test_the_pin_leaves_only_its_own_lines(program, openssh, sshd):
    """Lines that OpenSSH would apply to the alias beside the pinned one: a
    revocation of the machine's key, which would fail every connection, and
    other keys under patterns and spellings of the alias, which would trust
    them. The pin leaves the program's own line alone in the file."""
    assert openssh.run("ssh", "tarnwick", "true").returncode == 0
    known = next(program.home.rglob("known_hosts"))
    pinned = known.read_text()
    key = pinned.split()[2]
    other = "AAAAC3NzaC1lZDI1NTE5AAAAIE9WcrpzZ8Pm3IVgpSTlAT5WJoYJLFIpe8CTgCtM2KmJ"
    known.write_text(f"@revoked tarnwick ssh-ed25519 {key}\n{pinned}TARNWICK ssh-ed25519 {other}\n"
                     f"tarnwick,x ssh-ed25519 {other}\n* ssh-ed25519 {other}\n@cert-authority * ssh-ed25519 {other}\n")
    try:
        done = openssh.run("ssh", "tarnwick", "echo reached")
        assert (done.returncode, done.stdout) == (0, b"reached\n"), text(done.stderr)
        assert known.read_text() == pinned
    finally:
        known.write_text(pinned)


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL])
def test_the_tunnel_is_gone_soon_after_the_client(openssh, ending):
    client = openssh.start("ssh", "tarnwick", "echo started; sleep 60")
    try:
        assert client.stdout.readline() == b"started\n"
        assert len(tunnel_processes()) == 1
        client.send_signal(ending)
        client.wait(timeout=10)
        assert wait_until(lambda: not tunnel_processes(), 5)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        client.stdout.close()
        client.stderr.close()


def test_no_tunnel_outlives_a_finished_command(openssh):
    done = openssh.run("ssh", "tarnwick", "true")
    assert done.returncode == 0, text(done.stderr)
    assert wait_until(lambda: not tunnel_processes(), 5)


@pytest.mark.parametrize("ending", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT])
def test_a_signal_ends_the_tunnel_at_once_and_quietly(program, ending):
    tunnel = program.start("tunnel", stdin=subprocess.PIPE)
    try:
        tunnel.stdin.write(b"SSH-2.0-test\r\n")
        tunnel.stdin.flush()
        assert tunnel.stdout.read(8) == b"SSH-2.0-"
        started = time.monotonic()
        tunnel.send_signal(ending)
        assert tunnel.wait(timeout=5) == 128 + ending
        assert time.monotonic() - started < 2
        assert tunnel.stderr.read() == b""
    finally:
        if tunnel.poll() is None:
            tunnel.kill()
            tunnel.wait()
        for stream in (tunnel.stdin, tunnel.stdout, tunnel.stderr):
            stream.close()


def test_login_by_approval_from_inside_the_proxy_command(program, tmp_path):
    """No login yet: the approval address reaches the user through standard
    error, and the connection goes on once approved."""
    program.run("stop")  # so that another account may take the machine
    newcomer = Program(PROGRAM, tmp_path / "login")
    openssh = OpenSsh(newcomer, tmp_path / "openssh")
    try:
        done = openssh.run("ssh", "tarnwick", "echo approved")
    finally:
        newcomer.run("stop")
    assert (done.returncode, done.stdout) == (0, b"approved\n"), text(done.stderr)
    assert f"Approve in your browser. This command will continue here.\nhttp://127.0.0.1:{E2E_PORT}/#approve/" \
        in text(done.stderr)
    assert next((tmp_path / "login").rglob("agent.key")).read_text().strip()


def test_socket_pair_as_both_streams(program):
    """Standard input and output may be one socket, as some clients hand them."""
    assert program.run("exec", "true").returncode == 0  # a lease is held, so standard error stays empty
    ours, theirs = socket.socketpair()
    tunnel = program.start("tunnel", stdin=theirs, stdout=theirs)
    theirs.close()
    try:
        ours.sendall(b"SSH-2.0-test\r\n")
        ours.settimeout(20)
        assert ours.recv(8) == b"SSH-2.0-"
    finally:
        ours.close()
        assert (tunnel.wait(timeout=10), text(tunnel.stderr.read())) == (0, "")
        tunnel.stderr.close()
