"""scp against the reference service: byte-exact copies both ways, owner-only
modes, the 128 MiB edges, and the failures that must leave no partial file."""

import os
import secrets
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from .support import ErrorsOnTerminal, digest, running

from .conftest import BUILD, E2E_PORT, Program, Service

LIMIT = 134217728
TEMPORARY = ".tarnwick-copy-"
# The reference machine runs its commands as the user who started it; here
# that is root without the power to pass over file permissions, so that a
# remote file of mode 000 is as unreadable to it as to anyone.
WITHOUT_OVERRIDE = ("/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search")


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Machine:
    """A logged-in program with a lease, a local folder it runs in, and a fresh
    folder inside the reference machine's working folder."""

    def __init__(self, tarnwick, local, remote_root):
        self.tarnwick = tarnwick
        self.local = local
        self.remote_root = remote_root
        self.name = "copy-" + secrets.token_hex(4)
        self.remote = remote_root / self.name
        self.remote.mkdir()

    def scp(self, *words, timeout=120):
        return self.tarnwick.run("scp", *words, cwd=self.local, timeout=timeout)

    def start_scp(self, *words):
        return self.tarnwick.start("scp", *words, cwd=self.local)

    def at(self, relative=""):
        """The remote word for a path inside this test's remote folder."""
        return ":" + self.name + "/" + relative

    def temporaries(self):
        return [p.name for p in self.local.iterdir() if p.name.startswith(TEMPORARY)]

    def remote_leftovers(self):
        return [p.name for p in self.remote.rglob("*") if ".tmp." in p.name]


@pytest.fixture(scope="module")
def logged_in(tmp_path_factory):
    """One service, login and lease for the whole file; the first command logs
    in and takes the lease, and `pwd` tells where the remote shell starts, so
    the tests can look at remote files directly."""
    with Service(E2E_PORT, ["--approve-all"], wrapper=WITHOUT_OVERRIDE):
        program = Program(BUILD / "tarnwick-e2e", tmp_path_factory.mktemp("copy") / "login")
        found = program.run("exec", "pwd")
        assert found.returncode == 0, found.stderr.decode(errors="replace")
        remote_root = Path(found.stdout.decode().rstrip("\n"))
        assert remote_root.is_dir()
        yield program, remote_root


@pytest.fixture
def machine(logged_in, tmp_path):
    """A fresh local folder and a fresh remote one for each test."""
    program, remote_root = logged_in
    local = tmp_path / "local"
    local.mkdir()
    m = Machine(program, local, remote_root)
    yield m
    assert m.temporaries() == []


def failed(result, code, message):
    assert result.returncode == code, result.stderr.decode(errors="replace")
    assert ("tarnwick: " + message).encode() in result.stderr


@pytest.mark.parametrize("size", [0, 1, 65536 * 3 + 17, 5 * 1024 * 1024 + 3])
def test_round_trip_is_byte_exact_and_owner_only(machine, size):
    source = machine.local / "source.bin"
    source.write_bytes(os.urandom(size))
    source.chmod(0o644)

    up = machine.scp("source.bin", machine.at("uploaded.bin"))
    assert up.returncode == 0, up.stderr.decode(errors="replace")
    uploaded = machine.remote / "uploaded.bin"
    assert digest(uploaded) == digest(source)
    assert mode(uploaded) == 0o600
    assert machine.remote_leftovers() == []

    down = machine.scp(machine.at("uploaded.bin"), "back.bin")
    assert down.returncode == 0, down.stderr.decode(errors="replace")
    assert down.stdout == b""
    back = machine.local / "back.bin"
    assert digest(back) == digest(source)
    assert mode(back) == 0o600 & ~current_umask()
    assert back.stat().st_nlink == 1


def test_download_is_owner_only_whatever_the_remote_mode(machine):
    remote = machine.remote / "public.txt"
    remote.write_bytes(b"for everyone\n")
    remote.chmod(0o644)
    down = machine.scp(machine.at("public.txt"), ".")
    assert down.returncode == 0, down.stderr.decode(errors="replace")
    assert (machine.local / "public.txt").read_bytes() == b"for everyone\n"
    assert mode(machine.local / "public.txt") == 0o600 & ~current_umask()


def test_upload_to_a_folder_word_with_a_slash_lands_inside_it(machine):
    (machine.remote / "out").mkdir()
    (machine.local / "notes.txt").write_bytes(b"notes\n")
    up = machine.scp("notes.txt", machine.at("out/"))
    assert up.returncode == 0, up.stderr.decode(errors="replace")
    assert (machine.remote / "out" / "notes.txt").read_bytes() == b"notes\n"


def test_upload_replaces_an_existing_remote_file(machine):
    existing = machine.remote / "notes.txt"
    existing.write_bytes(b"old contents that are longer\n")
    existing.chmod(0o644)
    (machine.local / "notes.txt").write_bytes(b"new\n")
    up = machine.scp("notes.txt", machine.at("notes.txt"))
    assert up.returncode == 0, up.stderr.decode(errors="replace")
    assert existing.read_bytes() == b"new\n"
    assert mode(existing) == 0o600
    assert machine.remote_leftovers() == []


def test_upload_onto_a_remote_folder_says_so(machine):
    (machine.remote / "out").mkdir()
    (machine.local / "notes.txt").write_bytes(b"notes\n")
    up = machine.scp("notes.txt", machine.at("out"))
    assert up.stderr == b"tarnwick: the remote path is a folder. End it with / to copy into it\n"
    assert up.returncode == 1
    assert list((machine.remote / "out").iterdir()) == []
    assert machine.remote_leftovers() == []


def test_upload_into_a_missing_remote_folder_shows_mktemps_complaint(machine):
    (machine.local / "notes.txt").write_bytes(b"notes\n")
    up = machine.scp("notes.txt", machine.at("nodir/notes.txt"))
    assert up.returncode == 1
    assert b"mktemp" in up.stderr
    assert up.stderr.endswith(b"tarnwick: upload failed (remote status 1)\n")
    assert not (machine.remote / "nodir").exists()


def test_upload_limit_is_checked_before_anything_is_sent(machine):
    exact = machine.local / "exact.bin"
    sparse(exact, LIMIT)
    up = machine.scp("exact.bin", machine.at())
    assert up.returncode == 0, up.stderr.decode(errors="replace")
    assert (machine.remote / "exact.bin").stat().st_size == LIMIT
    assert digest(machine.remote / "exact.bin") == digest(exact)

    sparse(machine.local / "over.bin", LIMIT + 1)
    over = machine.scp("over.bin", machine.at())
    failed(over, 1, "select one regular file up to 128 MiB")
    assert not (machine.remote / "over.bin").exists()
    assert machine.remote_leftovers() == []


def test_download_of_exactly_the_limit_succeeds(machine):
    sparse(machine.remote / "exact.bin", LIMIT)
    down = machine.scp(machine.at("exact.bin"), "exact.bin")
    assert down.returncode == 0, down.stderr.decode(errors="replace")
    assert (machine.local / "exact.bin").stat().st_size == LIMIT
    assert digest(machine.local / "exact.bin") == digest(machine.remote / "exact.bin")


UNFIT = ["missing", "folder", "unreadable", "one byte over the limit", "fifo"]


def make_unfit(path, kind):
    if kind == "folder":
        path.mkdir()
    elif kind == "unreadable":
        path.write_bytes(b"secret\n")
        path.chmod(0)
    elif kind == "one byte over the limit":
        sparse(path, LIMIT + 1)
    elif kind == "fifo":
        os.mkfifo(path)


# Only an unreadable file has anything to say for itself: the read's own
# complaint. The others are refused by the script's tests without a word.
@pytest.mark.parametrize("linked", [False, True], ids=["itself", "a link to it"])
@pytest.mark.parametrize("kind", UNFIT)
def test_download_of_an_unfit_remote_file_leaves_nothing_behind(machine, kind, linked):
    remote = machine.remote / "wanted.bin"
    if linked:
        make_unfit(machine.remote / "target", kind)
        remote.symlink_to("target")
    else:
        make_unfit(remote, kind)
    down = machine.scp(machine.at("wanted.bin"), "wanted.bin")
    failed(down, 1, "check the remote file and the 128 MiB limit")
    said = f"cat: ./{machine.name}/wanted.bin: Permission denied\n" if kind == "unreadable" else ""
    assert down.stderr.decode() == said + "tarnwick: check the remote file and the 128 MiB limit\n"
    assert not (machine.local / "wanted.bin").exists()


def test_download_into_a_missing_local_folder_is_the_systems_error(machine):
    (machine.remote / "x.bin").write_bytes(b"x")
    down = machine.scp(machine.at("x.bin"), "nodir/x.bin")
    assert down.returncode == 1
    line = down.stderr.decode()
    assert line.startswith("tarnwick: open nodir/" + TEMPORARY), line
    assert line.endswith(": no such file or directory\n"), line
    assert not (machine.local / "nodir").exists()


def unnamed_file_of(proc, folder):
    """Whether the process holds an unnamed file of `folder` open: the local
    side of a download that is under way."""
    try:
        fds = list(Path(f"/proc/{proc.pid}/fd").iterdir())
    except (FileNotFoundError, ProcessLookupError):
        return False
    for fd in fds:
        try:
            target = os.readlink(fd)
        except (FileNotFoundError, ProcessLookupError):
            continue  # closed since the listing: another descriptor than the file's
        if target.startswith(str(folder) + "/") and target.endswith("(deleted)"):
            return True
    return False


def start_big_download(machine, local_name="x.bin"):
    """A download long enough to act on while it runs, once it has begun."""
    sparse(machine.remote / "big.bin", LIMIT)
    proc = machine.start_scp(machine.at("big.bin"), local_name)
    deadline = time.monotonic() + 60
    begun = False
    while not (begun := unnamed_file_of(proc, machine.local)) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    if not begun:
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"the download did not start (status {proc.returncode}): {err.decode(errors='replace')}")
    return proc


def test_download_never_replaces_a_local_file_that_appeared_meanwhile(machine):
    with running(start_big_download(machine)) as proc:
        assert list(machine.local.iterdir()) == []
        (machine.local / "x.bin").write_bytes(b"someone else's\n")
        _, err = proc.communicate(timeout=120)
    assert proc.returncode == 1
    assert err.decode() == "tarnwick: link x.bin: file exists\n"
    assert (machine.local / "x.bin").read_bytes() == b"someone else's\n"


# Not even SIGKILL leaves a part of a download behind, and a caught signal says
# what ended the copy.
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_during_a_download_leaves_nothing(machine, sig):
    proc = start_big_download(machine)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert list(machine.local.iterdir()) == []
    if sig == signal.SIGKILL:
        assert proc.returncode == -sig
    else:
        assert proc.returncode == 128 + sig
        assert err == f"tarnwick: terminated by signal {int(sig)}\n".encode()


@pytest.mark.parametrize("name", ["-", "--help", "-n"])
def test_a_remote_name_is_always_a_file(machine, name):
    (machine.remote / name).write_bytes(b"bytes of " + name.encode() + b"\n")
    down = machine.scp(machine.at(name), "local.bin")
    assert down.returncode == 0, down.stderr.decode(errors="replace")
    assert (machine.local / "local.bin").read_bytes() == b"bytes of " + name.encode() + b"\n"
    (machine.local / "up.bin").write_bytes(b"up\n")
    up = machine.scp("up.bin", machine.at(name))
    assert up.returncode == 0, up.stderr.decode(errors="replace")
    assert (machine.remote / name).read_bytes() == b"up\n"


def test_a_local_name_that_breaks_the_remote_rules_is_refused_before_sending(machine):
    (machine.local / "a\nb").write_bytes(b"x")
    up = machine.scp("a\nb", machine.at())
    failed(up, 1, "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file")
    assert list(machine.remote.iterdir()) == []


def run_with_stderr_on_a_terminal(machine, *words):
    """Runs scp with standard error on a pseudo-terminal; its status and all
    that the terminal received."""
    return ErrorsOnTerminal([machine.tarnwick.path, "scp", *words], machine.tarnwick.env(), cwd=machine.local,
                            stdout=subprocess.DEVNULL).finish()


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_a_progress_line_is_drawn_on_a_terminal_and_cleared(machine, direction):
    size = 64 * 1024 * 1024
    if direction == "upload":
        sparse(machine.local / "big.bin", size)
        status, seen = run_with_stderr_on_a_terminal(machine, "big.bin", machine.at("big.bin"))
    else:
        sparse(machine.remote / "big.bin", size)
        status, seen = run_with_stderr_on_a_terminal(machine, machine.at("big.bin"), "big.bin")
    assert status == 0, seen
    text = seen.decode(errors="replace")
    assert "big.bin  " in text and "/s" in text, text
    if direction == "upload":
        assert " / 64.0 MiB" in text and "%" in text, text
    # Erased at the end: what the terminal shows is what it showed before.
    assert text.endswith("\r\x1b[K"), text


def test_no_progress_line_without_a_terminal(machine):
    sparse(machine.local / "big.bin", 16 * 1024 * 1024)
    up = machine.scp("big.bin", machine.at("big.bin"))
    assert (up.returncode, up.stderr) == (0, b"")
