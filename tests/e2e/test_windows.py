"""The Windows program under wine against the reference service: the fixed
options, the login by approval, list, exec, a script run, scp both ways,
start and attach, arguments and names beyond ASCII, tunnel as OpenSSH's
ProxyCommand, the privacy checks of the login folder, and Ctrl-C (forward's
ports have tests of their own in test_windows_net.py). Skipped without wine
or a Windows test build (tests/e2e/wine.py says where it looks).

wine gives a Windows program the Unix files of this computer on drive Z:,
and each file's access control list is made from its Unix mode: an owner
entry from the owner's bits, an Everyone entry from the bits of others. So
a file that the mode lets others read is one whose ACL grants Everyone
access, and the privacy checks see the same file that the Linux program
sees. (wine's icacls and cacls change nothing.)"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .support import digest, random_file, running
from .test_login import ADDRESS, PROMPT, TOKEN, approve, read_until
from .test_forward import Forwarding
from .test_long_runs import STARTED, summary_of, ticker, ticks
from .test_notices import notice_titles
from .wine import PROGRAM, WineProgram, unavailable, wine_command, windows_path

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")

LINUX_PROGRAM = BUILD / "tarnwick-e2e"
NO_MACHINE = b"No machine yet. Run ./tarnwick ssh to start.\n"
NO_EXIT = b"tarnwick: wait: remote command exited without exit status or exit signal\n"
INTERRUPTED = b"tarnwick: interrupt signal received\n"


def text(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def log_in(program, service, *words, env=None, cwd=None):
    """Runs `words` with no login yet: the program shows the approval
    address, the test approves it as the page does, and the command goes on.
    The command's result, with all that it wrote on standard error."""
    with running(program.start(*words, env=env, cwd=cwd)) as proc:
        found, shown = read_until(proc.stderr, ADDRESS.pattern, 60)
        assert shown.decode().startswith(PROMPT), shown
        approve(service, found.group(1).decode())
        out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, shown + err)


class Session:
    """A reference service that waits for approval, and the Windows program
    with a login folder of its own; the first command logs in."""

    def __init__(self, folder):
        self.folder = folder
        self.service = Service(E2E_PORT, [])
        self.program = WineProgram(PROGRAM, folder / "login")
        try:
            self.first = log_in(self.program, self.service, "list")
        except BaseException:
            self.service.stop()
            raise

    def login_folder(self, home=None):
        return (home or self.program.home) / f"test-{E2E_PORT}"


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    made = Session(tmp_path_factory.mktemp("windows"))
    try:
        yield made
    finally:
        made.service.stop()


@pytest.fixture(scope="module")
def leased(session):
    """The session with a lease and the machine's working folder."""
    found = session.program.run("exec", "pwd")
    assert found.returncode == 0, text(found)
    return session, found.stdout.decode().rstrip("\n")


# --- the fixed options ----------------------------------------------------------

def test_version_names_windows(tmp_path):
    done = WineProgram(PROGRAM, tmp_path / "login").run("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"tarnwick 3 (windows/amd64)\n", b"")


@pytest.mark.skipif(not LINUX_PROGRAM.exists(), reason=f"no Linux program at {LINUX_PROGRAM}")
def test_help_is_the_linux_programs_to_the_byte(tmp_path):
    windows = WineProgram(PROGRAM, tmp_path / "login").run("--help")
    linux = Program(LINUX_PROGRAM, tmp_path / "login").run("--help")
    assert (windows.returncode, windows.stderr) == (0, b""), text(windows)
    assert windows.stdout == linux.stdout


def test_licenses_name_the_libraries_in_lines_that_end_in_a_line_feed(tmp_path):
    done = WineProgram(PROGRAM, tmp_path / "login").run("--licenses")
    assert (done.returncode, done.stderr) == (0, b""), text(done)
    assert b"\r" not in done.stdout and done.stdout.endswith(b"\n")
    titles = " ".join(notice_titles(done.stdout.decode()))
    for library in ("Boost", "OpenSSL", "libssh2", "zlib"):
        assert library in titles, titles


# --- login, list, exec ----------------------------------------------------------

def test_the_first_command_logs_in_by_approval(session):
    first = session.first
    assert (first.returncode, first.stdout) == (0, NO_MACHINE), text(first)
    assert first.stderr.decode().startswith(PROMPT)
    token = (session.login_folder() / "agent.key").read_text()
    assert TOKEN.fullmatch(token), token
    # The next command uses the stored login.
    again = session.program.run("list")
    assert (again.returncode, again.stdout, again.stderr) == (0, NO_MACHINE, b""), text(again)


def test_list_shows_the_leased_machine(leased):
    session, _ = leased
    listed = session.program.run("list")
    assert listed.returncode == 0 and re.match(rb"tw_[0-9a-f]{16} .*running", listed.stdout), text(listed)


@pytest.mark.parametrize("command, status, stderr", [
    ("exit 0", 0, b""), ("echo to stderr >&2; exit 3", 3, b"to stderr\n"), ("exit 255", 255, b""),
    ("kill -9 $$", 137, b""),
])
def test_exec_returns_the_remote_status(leased, command, status, stderr):
    session, _ = leased
    done = session.program.run("exec", "--", command)
    assert (done.returncode, done.stdout, done.stderr) == (status, b"", stderr), text(done)


def test_exec_output_and_input_are_binary_safe(leased):
    """Every byte value both ways, the ones a text-mode stream changes among
    them (CR, LF, and Ctrl-Z, the end of a text file on Windows)."""
    session, _ = leased
    made = session.program.run("exec", "--", "python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 3)'")
    assert (made.returncode, made.stdout) == (0, bytes(range(256)) * 3), text(made)
    sent = os.urandom(1 << 20) + b"\r\n\x1a\n\r"
    echoed = session.program.run("exec", "--", "cat", input=sent)
    assert echoed.returncode == 0, echoed.stderr
    assert echoed.stdout == sent


# --- runs ------------------------------------------------------------------------

def test_a_script_run_gives_its_output_status_and_summary_line(leased):
    session, _ = leased
    (session.folder / "board.py").write_text("import sys\nprint('hello from the board', sys.argv[1:], flush=True)\n"
                                             "sys.exit(3)\n")
    ran = session.program.run("board.py", "one", "two", cwd=session.folder)
    assert (ran.returncode, ran.stdout) == (3, b"hello from the board ['one', 'two']\n"), text(ran)
    assert summary_of(ran.stderr) == 3


def test_start_returns_and_attach_follows_the_run_to_its_end(leased):
    session, _ = leased
    ticker(session.folder, 6, 0.3, code=4, name="started.py")
    started = session.program.run("start", "started.py", cwd=session.folder)
    assert (started.returncode, started.stderr) == (0, b""), text(started)
    assert STARTED.fullmatch(started.stdout.decode()), started.stdout
    attached = session.program.run("attach")
    assert (attached.returncode, attached.stdout) == (4, ticks(6)), text(attached)
    assert summary_of(attached.stderr) == 4


# --- scp ---------------------------------------------------------------------------

def test_scp_copies_a_binary_file_both_ways(leased):
    session, machine = leased
    local = session.folder / "copies"
    local.mkdir()
    random_file(local / "up.bin", 3)
    with open(local / "up.bin", "ab") as f:
        f.write(b"\r\n\x1a\n")
    up = session.program.run("scp", "up.bin", ":windows-up.bin", cwd=local)
    assert up.returncode == 0, text(up)
    assert digest(os.path.join(machine, "windows-up.bin")) == digest(local / "up.bin")
    down = session.program.run("scp", ":windows-up.bin", "down.bin", cwd=local)
    assert down.returncode == 0, text(down)
    assert digest(local / "down.bin") == digest(local / "up.bin")


# wine reads the Unix side's names and arguments in the locale's character set.
UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": None}


def test_arguments_and_file_names_beyond_ascii(leased):
    """The program's arguments arrive whole through the wide command line,
    and the files it opens and makes are named in UTF-16 for the system."""
    session, machine = leased
    said = session.program.run("exec", "--", "echo", "h\u00e9llo \u2713 \u65e5\u672c", env=UTF8_LOCALE)
    assert (said.returncode, said.stdout) == (0, "h\u00e9llo \u2713 \u65e5\u672c\n".encode()), text(said)
    local = session.folder / "d\u00e9j\u00e0 \u2713"
    local.mkdir()
    (local / "f\u00e9.bin").write_bytes(os.urandom(70000))
    up = session.program.run("scp", "d\u00e9j\u00e0 \u2713/f\u00e9.bin", ":f\u00e9 \u2713.bin", env=UTF8_LOCALE,
                             cwd=session.folder)
    assert up.returncode == 0, text(up)
    assert (Path(machine) / "f\u00e9 \u2713.bin").read_bytes() == (local / "f\u00e9.bin").read_bytes()
    down = session.program.run("scp", ":f\u00e9 \u2713.bin", "\u65e5\u672c.bin", env=UTF8_LOCALE, cwd=local)
    assert down.returncode == 0, text(down)
    assert (local / "\u65e5\u672c.bin").read_bytes() == (local / "f\u00e9.bin").read_bytes()


# --- tunnel for OpenSSH ----------------------------------------------------------------

COMPILER = "x86_64-w64-mingw32-g++-posix"


def tunnel_processes(program):
    """The tunnels of the Windows program at `program` that run now: wine's
    process for a Windows program has that program's command line, which
    names it by its Unix or its Windows path."""
    names = {str(program).encode(), windows_path(program).encode().lower()}
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if len(words) > 1 and {words[0], words[0].lower()} & names and words[1] == b"tunnel":
            found.append(int(entry))
    return found


def for_linux_openssh(block, proxy_command):
    """The block that the Windows program prints, for Linux's OpenSSH: its
    known_hosts path on drive Z: as the Unix path, and another ProxyCommand."""
    lines = []
    for line in block.splitlines():
        setting, _, value = line.strip().partition(" ")
        if setting == "UserKnownHostsFile":
            assert value.startswith('"Z:/'), line
            line = f'  UserKnownHostsFile "{value[3:]}'
        elif setting == "ProxyCommand":
            line = "  ProxyCommand " + " ".join(shlex.quote(word) for word in proxy_command(value.replace("%%", "%")))
        lines.append(line)
    return "".join(line + "\n" for line in lines)


@pytest.fixture(scope="module")
def start_command_line(tmp_path_factory):
    """tests/e2e/start_command_line.cpp built for Windows."""
    if shutil.which(COMPILER) is None:
        pytest.skip(f"{COMPILER} is missing (Debian package g++-mingw-w64-x86-64-posix)")
    built = tmp_path_factory.mktemp("start-command-line") / "start_command_line.exe"
    subprocess.run([COMPILER, "-std=c++23", "-municode", "-static", "-O1", "-o", str(built),
                    str(Path(__file__).parent / "start_command_line.cpp")], check=True, timeout=120)
    return built


def through_openssh(session, program, config, env):
    """`ssh tarnwick` with the configuration, a command and its status; the
    program's tunnel has ended with it."""
    before = set(tunnel_processes(program))
    done = subprocess.run(["ssh", "-F", str(config), "-o", "BatchMode=yes", "tarnwick", "echo through; exit 3"],
                          capture_output=True, env={"PATH": os.environ["PATH"], **env}, timeout=60)
    assert (done.returncode, done.stdout) == (3, b"through\n"), done.stderr.decode(errors="replace")
    assert (session.login_folder() / "known_hosts").read_text().startswith("tarnwick ssh-")
    end = time.monotonic() + 10
    while set(tunnel_processes(program)) - before and time.monotonic() < end:
        time.sleep(0.1)
    assert not set(tunnel_processes(program)) - before, "a tunnel outlived OpenSSH"


needs_ssh = pytest.mark.skipif(shutil.which("ssh") is None, reason="ssh is missing (Debian package openssh-client)")


@needs_ssh
def test_openssh_reaches_the_machine_through_wine_running_the_tunnel(leased, tmp_path):
    """Linux's OpenSSH with `wine tarnwick-e2e.exe tunnel` as its ProxyCommand
    and the rest of the printed block: the tunnel pins the machine's key in
    the known_hosts that the block names, and OpenSSH checks it."""
    session, _ = leased
    printed = session.program.run("ssh-config")
    assert (printed.returncode, printed.stderr) == (0, b""), text(printed)
    config = tmp_path / "ssh_config"
    config.write_text(for_linux_openssh(printed.stdout.decode(), lambda _: wine_command(PROGRAM, "tunnel")))
    through_openssh(session, PROGRAM, config, {"HOME": str(tmp_path), "WINEDEBUG": "-all",
                                               "TARNWICK_HOME": windows_path(session.program.home)})


@needs_ssh
def test_the_printed_proxy_command_works_as_windows_openssh_starts_it(leased, tmp_path, start_command_line):
    """The block's own ProxyCommand, which has cmd.exe set TARNWICK_HOME and
    start the program, handed to CreateProcessW as it is, as Windows' OpenSSH
    does; the program is in a folder whose name has blanks and brackets, and
    OpenSSH's environment has no TARNWICK_HOME."""
    session, _ = leased
    folder = tmp_path / "Program Files (x86)" / "tar nwick"
    folder.mkdir(parents=True)
    program = folder / "tarnwick-e2e.exe"
    shutil.copy2(PROGRAM, program)
    printed = WineProgram(program, session.program.home).run("ssh-config")
    assert (printed.returncode, printed.stderr) == (0, b""), text(printed)
    block = printed.stdout.decode()
    home = windows_path(session.program.home).replace("\\", "/")
    assert f'set "TARNWICK_HOME={home}" && ' in block, block
    config = tmp_path / "ssh_config"
    config.write_text(for_linux_openssh(block, lambda line: wine_command(start_command_line, line)))
    through_openssh(session, program, config, {"HOME": str(tmp_path), "WINEDEBUG": "-all"})


# --- the login folder's privacy ----------------------------------------------------------

FOLDER_REFUSED = b"tarnwick: login folder must be private and owned by you. Choose an empty TARNWICK_HOME\n"
FILE_REFUSED = b"tarnwick: login file must be a private regular file\n"
KNOWN_HOSTS_REFUSED = b"tarnwick: known_hosts in the login folder must be a private regular file\n"


NOBODY = 65534
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")


@pytest.mark.parametrize("entry, mode, owner, words, refusal", [
    ("", 0o755, None, ["list"], FOLDER_REFUSED),
    pytest.param("", 0o700, NOBODY, ["list"], FOLDER_REFUSED, marks=AS_ROOT),
    ("agent.key", 0o644, None, ["list"], FILE_REFUSED),
    pytest.param("agent.key", 0o600, NOBODY, ["list"], FILE_REFUSED, marks=AS_ROOT),
    ("known_hosts", 0o644, None, ["tunnel"], KNOWN_HOSTS_REFUSED),
    ("agent.key", 0o600, None, ["list"], None),
], ids=["folder-open-to-everyone", "folder-of-another-user", "token-readable-by-everyone", "token-of-another-user",
        "known-hosts-readable-by-everyone", "private"])
def test_a_login_folder_or_file_that_is_not_private_is_refused_as_on_linux(leased, tmp_path, entry, mode, owner,
                                                                          words, refusal):
    """A copy of the session's login folder, private by its modes, with one
    entry changed. (wine gives what the Windows program makes private the
    Unix mode 0750, which the Linux program would refuse; and a file of
    another Unix user an owner that is not the user's, the anonymous SID.)"""
    session, _ = leased
    home = tmp_path / "login"
    shutil.copytree(session.program.home, home)
    folder = session.login_folder(home)
    (folder / "known_hosts").touch()
    for made in folder.iterdir():
        made.chmod(0o600)
    folder.chmod(0o700)
    changed = folder / entry
    changed.chmod(mode)
    if owner is not None:
        os.chown(changed, owner, -1)
    windows = WineProgram(PROGRAM, home).run(*words)
    if refusal is None:
        assert windows.returncode == 0, text(windows)
    else:
        assert (windows.returncode, windows.stdout, windows.stderr) == (1, b"", refusal), text(windows)
    if LINUX_PROGRAM.exists():
        linux = Program(LINUX_PROGRAM, home).run(*words)
        assert (windows.returncode, windows.stderr) == (linux.returncode, linux.stderr)


def test_the_login_folder_is_beside_the_program_without_tarnwick_home(session, tmp_path):
    """The program finds its own file (not wine's) and keeps the login in
    .tarnwick beside it."""
    (tmp_path / "bin").mkdir()
    shutil.copy2(PROGRAM, tmp_path / "bin" / "tarnwick.exe")
    program = WineProgram(tmp_path / "bin" / "tarnwick.exe", None)
    listed = log_in(program, session.service, "list", env={"TARNWICK_HOME": None}, cwd=tmp_path)
    assert listed.returncode == 0, text(listed)
    assert TOKEN.fullmatch((tmp_path / "bin" / ".tarnwick" / f"test-{E2E_PORT}" / "agent.key").read_text())
    assert not (tmp_path / ".tarnwick").exists()


# --- Ctrl-C ----------------------------------------------------------------------------

def interrupted(proc, ready):
    """Sends SIGINT to the wine process once standard output has shown
    `ready`; its status and standard error."""
    assert proc.stdout.readline() == ready
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=15)
    return proc.returncode, err


def test_ctrl_c_ends_attach_with_130_and_the_run_goes_on(leased):
    session, _ = leased
    ticker(session.folder, 8, 0.25, code=4, name="followed.py")
    assert session.program.run("start", "followed.py", cwd=session.folder).returncode == 0
    with running(session.program.start("attach")) as attach:
        status, err = interrupted(attach, b"tick 0\n")
    assert (status, err) == (130, INTERRUPTED)
    again = session.program.run("attach")
    assert (again.returncode, again.stdout) == (4, ticks(8)), text(again)


def test_ctrl_c_ends_a_script_run_with_130(leased):
    session, _ = leased
    (session.folder / "waits.py").write_text("import time\nprint('ready', flush=True)\ntime.sleep(30)\n")
    with running(session.program.start("waits.py", cwd=session.folder)) as run:
        status, err = interrupted(run, b"ready\n")
    assert (status, err) == (130, INTERRUPTED)


def test_ctrl_c_during_exec_drops_the_connection(leased):
    session, _ = leased
    with running(session.program.start("exec", "--", "echo ready; sleep 30")) as exec_:
        status, err = interrupted(exec_, b"ready\n")
    assert (status, err) == (1, NO_EXIT)


def test_ctrl_c_ends_forward_with_130(leased):
    session, _ = leased
    forwarding = Forwarding(session.program, str(E2E_PORT + 10))
    try:
        forwarding.started(1)
        forwarding.proc.send_signal(signal.SIGINT)
        assert forwarding.proc.wait(timeout=15) == 130
    finally:
        forwarding.stop()
