"""The program against an SSH server, and a tunnel, that misbehave on
purpose (hostile_sshd.py behind the reference service's --ssh-backend; the
tunnel modes of fake_service.py). Whatever the far side sends, the program
ends with exit status 1, in bounded time, memory and CPU, with one error
line that says what went wrong and holds none of the peer's control
characters, and writes to standard output only what the server really sent
as output. Where the server still ends the command in order around what it
adds, the program ends as the command did: with its status and exactly its
output."""

import os
import re
import shutil
import signal
import tempfile
import time
from dataclasses import dataclass, field

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .fake_service import FakeService
from .hostile_sshd import HostileSshd

HOSTILE_PORT = E2E_PORT + 6

GCM, CHACHA, CTR = "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"
ETM, PLAIN_MAC = "hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"

WAIT = 12 + 1  # the handshake's deadline and those of the requests after login, and a margin
DEAD_PATH = 60 + 5  # an upload that makes no progress, and a margin
CPU_LIMIT = 3.0  # seconds of CPU time over a whole run, waits included
# Memory above what the same program holds for a plain command (some 40 MiB
# for a release program, 140 MiB under AddressSanitizer); a run is stopped at
# MEMORY_GUARD.
RSS_GROWTH = 64 * 1024 * 1024
MEMORY_GUARD = 400 * 1024 * 1024
NO_STATUS = "wait: remote command exited without exit status or exit signal"
# What must never reach the terminal from the peer: C0 and C1 controls (the
# error line's own line feed aside), DEL, and the bidirectional overrides.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes
    seconds: float
    cpu: float
    peak_rss: int
    killed: str = ""


def vm_rss(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def measured(program, args, limit, env=None):
    """Runs the program, killed once it runs past `limit` seconds or holds
    MEMORY_GUARD; its CPU time and peak memory from wait4."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = program.start(*args, stdout=out, stderr=err, env=env)
        killed, peak = "", 0
        while True:
            pid, wait_status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            peak = max(peak, vm_rss(proc.pid))
            if not killed and time.monotonic() - start > limit:
                killed = f"still running after {limit} s"
            elif not killed and peak > MEMORY_GUARD:
                killed = f"holds {peak >> 20} MiB"
            if killed:
                os.kill(proc.pid, signal.SIGKILL)
            time.sleep(0.05)
        seconds = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        out.seek(0)
        err.seek(0)
        return Run(proc.returncode, out.read(), err.read(), seconds, usage.ru_utime + usage.ru_stime,
                   max(peak, usage.ru_maxrss * 1024), killed)


def faults(run, row, plain_rss, output):
    """Everything about the run that is not the sound outcome; `output` is
    what the command's output went to (standard output, or a downloaded file)."""
    found = []
    if run.killed:
        found.append(f"killed: {run.killed}")
    elif run.status < 0:
        found.append(f"killed by signal {-run.status}")
    elif run.status != row.status:
        found.append(f"exit status {run.status}")
    if run.seconds > row.within:
        found.append(f"took {run.seconds:.1f} s, more than {row.within} s")
    if run.seconds < row.at_least:
        found.append(f"took {run.seconds:.1f} s, less than the wait of {row.at_least} s")
    if run.cpu > CPU_LIMIT:
        found.append(f"used {run.cpu:.1f} s of CPU")
    if run.peak_rss > plain_rss + RSS_GROWTH:
        found.append(f"held {run.peak_rss >> 20} MiB, {plain_rss >> 20} MiB for a plain command")
    if output is not run.stdout and run.stdout:
        found.append(f"stdout holds {run.stdout[:60]!r} beside the downloaded file")
    if not row.stdout.startswith(output):
        found.append(f"the output holds what the server never sent: {len(output)} bytes {output[:60]!r}")
    if row.status != 1:
        return found + ended_in_order(run, row, output)
    err = run.stderr.decode(errors="replace")
    if not re.fullmatch("tarnwick: [^\n]+\n", err):
        found.append(f"stderr is not one error line: {err[:300]!r}")
    if NO_STATUS in err and row.says != NO_STATUS:
        found.append(f"reported as a session without exit status: {err[:200]!r}")
    if RAW_CONTROL.search(err.removesuffix("\n")):
        found.append(f"raw control characters in stderr: {err[:200]!r}")
    if row.says not in err:
        found.append(f"stderr does not say {row.says!r}: {err[:200]!r}")
    return found


def ended_in_order(run, row, output):
    """What is not the command's own end, for a row whose command ended in order."""
    found = []
    if output != row.stdout:
        found.append(f"the output is {output[:60]!r}, not {row.stdout!r}")
    if run.stderr:
        found.append(f"stderr holds {run.stderr[:200]!r}")
    return found


@dataclass
class Row:
    script: dict  # the hostile server's
    mode: str = ""  # a tunnel mode of the fake service in front, or the reference service
    args: list = field(default_factory=lambda: ["exec", "--", "echo hi"])
    stdout: bytes = b""  # what the server sent as the command's output before it misbehaved
    status: int = 1  # another: the command's own, with which the server ended it in order
    within: float = WAIT
    at_least: float = 0.0
    says: str = ""


def at(point, *actions, cipher=GCM, mac=ETM, **rest):
    return {"cipher": cipher, "mac": mac, "at": point, "do": list(actions), **rest}


def row(name, *values, slow=False, **kwargs):
    return pytest.param(Row(*values, **kwargs), id=name, marks=[pytest.mark.slow] if slow else [])


def length(n):
    return ["packet", "ignore", {"length": n}]


RUN = ["run"]  # then the plain command: whatever the program accepted shows
OPENSSH = "SSH-2.0-OpenSSH_9.2"  # a server that gets the channel open behind the userauth request
READY = ["data", "ready\n"]
RAN = ["data", "ran\n"]

# A command that ends in order (exit status, EOF and CLOSE) with more in the
# same burst: what comes after the EOF or the CLOSE, and extended data of a
# type other than standard error, is dropped, and the CLOSE ends the command.
ENDS_IN_ORDER = {
    "data-after-close": [RAN, ["end"], ["data", "late\n"]],
    "stderr-after-close": [RAN, ["end"], ["extended", 1, "late\n"]],
    "data-after-eof": [RAN, ["exit-status"], ["eof"], ["data", "late\n"], ["channel-close"]],
    "extended-type-2-before-the-end": [RAN, ["extended", 2, "other\n"], ["end"]],
}
# The commands that run one remote command, with the status each ends with.
ONE_COMMAND = {
    "exec": (["exec", "--", "echo hi"], 3),
    "ssh": (["ssh", "--", "echo hi"], 3),
    "scp-download": (["scp", ":remote.bin", "{download}"], 0),
}

ROWS = [
    # A bad tag, in the handshake and after login.
    row("chacha-bad-tag-in-handshake", at("newkeys", ["packet", "ignore", {"bad_tag": True}], cipher=CHACHA)),
    row("chacha-bad-tag-after-login", at("run", READY, ["packet", "data", {"bad_tag": True}], cipher=CHACHA),
        stdout=b"ready\n"),
    row("gcm-bad-tag-after-login", at("run", READY, ["packet", "data", {"bad_tag": True}]), stdout=b"ready\n"),
    row("ctr-bad-mac-after-login", at("run", READY, ["packet", "data", {"bad_tag": True}], cipher=CTR, mac=PLAIN_MAC),
        stdout=b"ready\n"),
    # Encrypt-then-MAC with a padding length beyond the packet.
    row("etm-padding-ext-info-in-handshake", at("newkeys", ["packet", "ext-info", {"padding": 255}], RUN, cipher=CTR)),
    row("etm-padding-channel-data", at("run", READY, ["packet", "data", {"padding": 255}], cipher=CTR),
        stdout=b"ready\n"),
    # ChaCha20 lengths shorter than the length field, with a valid tag.
    *(row(f"chacha-length-{n}", at("newkeys", length(n), RUN, cipher=CHACHA)) for n in (1, 2, 3)),
    # Lengths that are not whole blocks, with a valid tag or MAC.
    *(row(f"gcm-length-{n}", at("run", length(n), RUN)) for n in (17, 20, 32767, 35000)),
    *(row(f"chacha-length-{n}", at("newkeys", length(n), RUN, cipher=CHACHA)) for n in (4, 5, 17, 20)),
    row("ctr-etm-length-17", at("run", length(17), RUN, cipher=CTR)),
    row("ctr-hmac-length-17", at("run", length(17), RUN, cipher=CTR, mac=PLAIN_MAC)),
    # Lengths out of bounds after login.
    *(row(f"gcm-length-{n}", at("run", READY, length(n), RUN), stdout=b"ready\n") for n in (0, 1, 4, 5, 40000, 2**31)),
    row("garbage-after-login", at("run", READY, ["garbage", 256]), stdout=b"ready\n"),
    row("gcm-stray-newkeys", at("run", ["packet", "newkeys", {}], RUN)),
    row("message-number-0-before-the-output", {**at("run", ["packet", "number-0"], RAN, ["end"]), "burst": True},
        stdout=b"ran\n", says="protocol error"),
    row("renewal-with-another-host-key", at("run", ["rekey-other-key"], RUN), says="host key mismatch"),
    # The server hangs up without closing the channel: the service ends the
    # tunnel in order (close 1000), which is the end of the stream, so the
    # session ended without an exit status. A close with any other code is a
    # failure of the tunnel (the close-reason row below).
    row("close-in-mid-session", at("run", ["data", "partial\n"], ["close"]), stdout=b"partial\n", says=NO_STATUS),
    # Silence after login, with IGNORE messages or without.
    row("channel-open-never-confirmed", at("open"), at_least=11, slow=True),
    row("channel-open-never-confirmed-ignore-every-5s", at("open", ["ignore-every", 5]), at_least=11, slow=True),
    row("pty-request-never-answered", at("pty-req"), args=["ssh"], at_least=11, slow=True),
    row("exec-request-never-answered", at("exec"), at_least=11, slow=True),
    # The channel open that went behind the userauth request, to a server
    # that refuses the user, or that confirms the channel before the user.
    row("none-refused-with-the-open-behind", {**at("userauth", ["packet", "userauth-failure"]), "banner": OPENSSH},
        says="unable to authenticate"),
    row("open-confirmed-before-the-userauth-success",
        {**at("userauth", ["packet", "open-confirmation"], RUN), "banner": OPENSSH, "status": 3},
        stdout=b"ran echo hi\n", status=3),
    # The tunnel itself.
    row("upgrade-with-an-extension", {}, "tunnel-extension"),
    row("upgrade-with-a-subprotocol", {}, "tunnel-subprotocol"),
    # The close after the failed handshake waits about a second for the answer.
    row("handshake-deadline-close-unanswered", {}, "tunnel-deaf-to-close", within=WAIT + 1, at_least=11, slow=True),
    row("close-reason-with-escapes", at("run", ["data", "partial\n"], ["close"]), "tunnel-close-tricks",
        stdout=b"partial\n", says="4000"),
    row("upload-to-a-tunnel-that-stops-reading", {"sink": True}, "tunnel-stops-reading",
        args=["scp", "{upload}", ":upload.bin"], within=DEAD_PATH, at_least=55, slow=True),
    *(row(f"{case}-{command}", {**at("run", *actions), "burst": True, "status": status}, args=args, stdout=b"ran\n",
          status=status)
      for case, actions in ENDS_IN_ORDER.items() for command, (args, status) in ONE_COMMAND.items()),
]


class Fronts:
    """The hostile server and, on the test port, whichever service a row
    needs in front of it: the reference service, or the fake one."""

    def __init__(self, server, home):
        self.server, self.home = server, home
        self.service = None
        self.kind = None
        try:
            program, _ = self.use("")
            self.plain_rss = measured(program, ["exec", "--", "true"], WAIT).peak_rss
        except BaseException:
            self.stop()  # the fixture's teardown runs only once this has returned
            raise

    def use(self, mode):
        kind = "fake" if mode else "reference"
        if kind != self.kind:
            self.stop()
            if mode:
                self.service = FakeService(E2E_PORT, "--ssh-backend", f"127.0.0.1:{HOSTILE_PORT}",
                                           "--ssh-host-key", self.server.host_key_line)
            else:
                self.service = Service(E2E_PORT, ["--approve-all", "--ssh-backend", f"127.0.0.1:{HOSTILE_PORT}"])
                # A service started again knows no login: the first command below logs in anew.
                shutil.rmtree(self.home / "login", ignore_errors=True)
            self.kind = kind
        if mode:
            return Program(BUILD / "tarnwick-e2e", self.home / "fake"), {"TARNWICK_TOKEN": "mode-" + mode}
        program = Program(BUILD / "tarnwick-e2e", self.home / "login")
        if not (self.home / "login").exists():
            self.server.play({})
            first = program.run("exec", "true")
            assert first.returncode == 0, first.stderr.decode(errors="replace") + self.server.log_text()
        return program, None

    def stop(self):
        if self.service:
            self.service.stop()
            self.service = None


@pytest.fixture(scope="module")
def server():
    with HostileSshd(HOSTILE_PORT) as started:
        yield started


@pytest.fixture(scope="module")
def fronts(server, tmp_path_factory):
    started = Fronts(server, tmp_path_factory.mktemp("hostile"))
    yield started
    started.stop()


@pytest.mark.parametrize("cipher, mac", [
    (GCM, ETM), ("aes256-gcm@openssh.com", ETM), (CHACHA, ETM), (CTR, ETM), ("aes256-ctr", PLAIN_MAC),
])
def test_the_server_runs_a_command_with_each_cipher(fronts, server, cipher, mac):
    """The plain behaviour, so that each row's misbehaviour is the only one."""
    program, _ = fronts.use("")
    server.play({"cipher": cipher, "mac": mac, "status": 3})
    done = program.run("exec", "--", "echo hi", timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (3, b"ran echo hi\n", b"")
    assert f"keys: {cipher} {mac if 'ctr' in cipher else ETM} strict=True" in server.log_text()


@pytest.mark.parametrize("banner, behind", [(None, False), (OPENSSH, True)], ids=["other", "openssh"])
def test_the_channel_open_follows_the_userauth_request_on_openssh_only(fronts, server, banner, behind):
    """OpenSSH's sshd hands what follows a successful userauth request to the
    connection service, so the session channel's open goes in the same
    write; asyncssh refuses that, so any other server gets it after the
    answer."""
    program, _ = fronts.use("")
    server.play({"status": 3, **({"banner": banner} if banner else {})})
    logged = len(server.log_text())
    done = program.run("exec", "--", "echo hi", timeout=30)
    log = server.log_text()[logged:]
    assert (done.returncode, done.stdout, done.stderr) == (3, b"ran echo hi\n", b""), log
    assert ("userauth request with 0 bytes behind it" not in log) == behind, log


@pytest.mark.parametrize("cipher, cipher_out", [(CTR, GCM), (GCM, CTR)])
def test_each_direction_decrypts_by_its_own_cipher(fronts, server, cipher, cipher_out):
    """The two directions agree on their ciphers apart: packets in AES-GCM
    from the server are cut by AES-GCM's rules whatever the client sends in."""
    program, _ = fronts.use("")
    server.play({"cipher": cipher, "mac": ETM, "cipher_out": cipher_out, "status": 3})
    command = "echo " + "x" * 200
    done = program.run("exec", "--", command, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (3, f"ran {command}\n".encode(), b""), \
        done.stderr.decode(errors="replace") + server.log_text()


def test_the_server_takes_an_upload(fronts, server, tmp_path):
    """An upload reaches the end of its input, as the dead path's row needs."""
    program, _ = fronts.use("")
    server.play({"sink": True})
    upload = tmp_path / "upload.bin"
    upload.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    done = program.run("scp", str(upload), ":upload.bin", timeout=30)
    assert (done.returncode, done.stderr) == (0, b"")


@pytest.mark.parametrize("row", ROWS)
def test_a_hostile_peer_ends_the_run_with_an_error(fronts, server, row, tmp_path):
    program, env = fronts.use(row.mode)
    server.play(row.script)
    args = list(row.args)
    if "{upload}" in args:
        upload = tmp_path / "upload.bin"
        with open(upload, "wb") as f:
            for _ in range(32):
                f.write(os.urandom(1 << 20))
        args[args.index("{upload}")] = str(upload)
    download = tmp_path / "download.bin"
    if "{download}" in args:
        args[args.index("{download}")] = str(download)
    logged = len(server.log_text())
    run = measured(program, args, row.within + 3, env=env)
    output = run.stdout
    if "{download}" in row.args:
        output = download.read_bytes() if download.exists() else b""
    found = faults(run, row, fronts.plain_rss, output)
    assert not found, "; ".join(found) + "\nthe server's log:\n" + server.log_text()[logged:][-1500:]
