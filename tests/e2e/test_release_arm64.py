"""The arm64 release programs, cross-built (the release-arm64 preset), and
the x86-64 ones beside them: each file is static and stripped for its
machine, and each runs the commands a user starts with against the
reference service, the arm64 ones under qemu-user. qemu-aarch64-static is
named on each command line, so no binfmt registration is needed."""

import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pexpect
import pytest

from .support import digest, random_file

from .conftest import E2E_PORT, ROOT, Program, Service
from .test_proxy import PROXY_URL, Proxy, through

ARM64_BUILD = Path(os.environ.get("TARNWICK_ARM64_BUILD", ROOT / "build-release-arm64"))
RELEASE_BUILD = Path(os.environ.get("TARNWICK_RELEASE_BUILD", ROOT / "build-release"))
QEMU = shutil.which("qemu-aarch64-static")
PROMPT = "Approve in your browser. This command will continue here.\n"
NO_MACHINE = b"No machine yet. Run ./tarnwick ssh to start.\n"
SUMMARY = re.compile(r"Exit (-?\d+)  \u00b7  \d+\.\d\d s(  \u00b7  \d+\.\d MiB (peak|sampled) RAM)?")

have_arm64 = pytest.mark.skipif(not (ARM64_BUILD / "tarnwick").exists() or not QEMU,
                                reason="no arm64 release build, or qemu-user-static is not installed")


def machine_of(name):
    """The folder of the release-way programs and what runs them."""
    if name == "arm64":
        return ARM64_BUILD, [QEMU]
    return RELEASE_BUILD, []


ARCHITECTURES = [pytest.param("amd64", marks=pytest.mark.skipif(not (RELEASE_BUILD / "tarnwick").exists(),
                                                                 reason="no release build")),
                 pytest.param("arm64", marks=have_arm64)]


def text(result):
    return (result.stdout + result.stderr).decode(errors="replace")


# --- the files ----------------------------------------------------------------

def elf(path, *options):
    return subprocess.run(["readelf", "-W", *options, str(path)], capture_output=True, check=True).stdout.decode()


@have_arm64
@pytest.mark.parametrize("name", ["tarnwick", "tarnwick-e2e", "tarnwick-tls"])
def test_the_arm64_programs_are_static_stripped_aarch64_and_under_8_mib(name):
    path = ARM64_BUILD / name
    assert re.search(r"Machine:\s+AArch64", elf(path, "-h"))
    headers = elf(path, "-lS")
    assert "INTERP" not in headers and " .dynamic " not in headers
    assert " .symtab " not in headers and " .debug_" not in headers
    # No symbol versions at all: no C library symbol of any version (2.31's
    # included) is looked up when it starts.
    assert " .gnu.version" not in headers
    assert "No version information found" in elf(path, "-V")
    assert re.search(r"OS: Linux, ABI: 3\.7\.0", elf(path, "-n"))
    assert path.stat().st_size < 8 * 1024 * 1024


@have_arm64
def test_the_arm64_program_links_debian_arm64_archives_and_its_own_libssh2():
    cache = (ARM64_BUILD / "CMakeCache.txt").read_text()
    sysroot = re.search(r"^TARNWICK_ARM64_SYSROOT:PATH=(.*)$", cache, re.M).group(1)
    archives = set(re.findall(r"^([^ (]+\.a)\(", (ARM64_BUILD / "tarnwick.map").read_text(), re.M))
    by_name = {}
    for archive in archives:
        by_name.setdefault(os.path.basename(archive), set()).add(archive)
    for name in ["libssl.a", "libcrypto.a", "libz.a", "libboost_json.a"]:
        assert by_name.get(name) == {f"{sysroot}/usr/lib/aarch64-linux-gnu/{name}"}, name
    assert by_name["libssh2.a"] == {"libssh2/src/libssh2.a"}
    for name in ["libc.a", "libstdc++.a", "libgcc.a"]:
        assert [a for a in by_name[name] if "aarch64-linux-gnu" in a] == list(by_name[name]), name
    assert not [a for a in archives if "x86_64" in a]
    # Header file names that the code keeps (Boost's source locations) are
    # the same wherever the arm64 folder is.
    assert sysroot.encode() not in (ARM64_BUILD / "tarnwick").read_bytes()


# --- running them ---------------------------------------------------------------

@have_arm64
@pytest.mark.skipif(not (RELEASE_BUILD / "tarnwick").exists(), reason="no release build")
@pytest.mark.parametrize("option", ["--version", "--help", "--licenses"])
def test_the_fixed_options_print_what_the_x86_64_program_prints(option, tmp_path):
    native = Program(RELEASE_BUILD / "tarnwick", tmp_path / "login").run(option)
    emulated = Program(ARM64_BUILD / "tarnwick", tmp_path / "login", [QEMU]).run(option)
    assert (native.returncode, native.stderr) == (0, b""), text(native)
    assert (emulated.returncode, emulated.stderr) == (0, b""), text(emulated)
    want = native.stdout
    if option == "--version":
        assert b"(linux/amd64)" in want
        want = want.replace(b"(linux/amd64)", b"(linux/arm64)")
    assert emulated.stdout == want


class Session:
    """A reference service and the test-port program of one architecture; the
    first command logs in and is kept for the test of the login."""

    def __init__(self, architecture, folder):
        self.build, self.runner = build, runner = machine_of(architecture)
        self.service = Service(E2E_PORT, ["--approve-all"])
        self.folder = folder
        self.program = Program(build / "tarnwick-e2e", folder / "login", runner)
        self.first = self.program.run("list")


@pytest.fixture(scope="module", params=ARCHITECTURES)
def session(request, tmp_path_factory):
    made = Session(request.param, tmp_path_factory.mktemp(request.param))
    try:
        yield made
    finally:
        made.service.stop()


def test_the_first_command_logs_in(session):
    first = session.first
    assert (first.returncode, first.stdout) == (0, NO_MACHINE), text(first)
    assert re.fullmatch(re.escape(PROMPT) + rf"http://127\.0\.0\.1:{E2E_PORT}/#approve/[0-9a-f]+\n", first.stderr.decode())
    key = session.folder / "login" / f"test-{E2E_PORT}" / "agent.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600


def test_a_script_run_gives_its_output_status_and_summary_line(session):
    script = session.folder / "board.py"
    script.write_text("import sys\nprint('hello from the board', sys.argv[1:], flush=True)\nsys.exit(3)\n")
    ran = session.program.run(str(script), "one", "two")
    assert (ran.returncode, ran.stdout) == (3, b"hello from the board ['one', 'two']\n"), text(ran)
    assert SUMMARY.fullmatch(ran.stderr.decode().split("\n")[-2]).group(1) == "3", text(ran)
    listed = session.program.run("list")
    assert listed.returncode == 0 and re.match(rb"tw_[0-9a-f]{16} .*running", listed.stdout), text(listed)


def test_exec_passes_stdin_and_returns_the_remote_status(session):
    done = session.program.run("exec", "--", "read line; echo got $line; echo to stderr >&2; exit 4", input=b"it\n")
    assert (done.returncode, done.stdout, done.stderr) == (4, b"got it\n", b"to stderr\n"), text(done)


def test_an_interactive_ssh_session_in_a_pseudo_terminal(session):
    program = session.program
    child = pexpect.spawn(program.command("ssh")[0], program.command("ssh")[1:], env=program.env(),
                          dimensions=(30, 100), timeout=30)
    try:
        child.sendline("echo SIZE=$(stty size)=MARK$((6*7))")
        child.expect(r"SIZE=30 100=MARK42")
        child.setwinsize(40, 120)
        child.sendline("sleep 0.5; echo SIZE=$(stty size)=MARK$((6*8))")
        child.expect(r"SIZE=40 120=MARK48")
        child.sendline("exit 5")
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 5
    finally:
        child.close(force=True)


def test_scp_copies_both_ways_byte_exact(session):
    local = session.folder / "copies"
    local.mkdir()
    random_file(local / "up.bin", 3)
    up = session.program.run("scp", "up.bin", ":arm-up.bin", cwd=local, timeout=180)
    assert up.returncode == 0, text(up)
    down = session.program.run("scp", ":arm-up.bin", "down.bin", cwd=local, timeout=180)
    assert down.returncode == 0, text(down)
    assert digest(local / "down.bin") == digest(local / "up.bin")
    assert stat.S_IMODE((local / "down.bin").stat().st_mode) == 0o600


@pytest.mark.skipif(shutil.which("tinyproxy") is None, reason="tinyproxy is not installed")
def test_commands_go_through_an_http_proxy(session):
    folder = session.folder / "proxy"
    folder.mkdir()
    proxy = Proxy(folder, [E2E_PORT])
    try:
        env = through(PROXY_URL)
        listed = session.program.run("list", env=env)
        assert listed.returncode == 0, text(listed)
        executed = session.program.run("exec", "--", "echo tunnelled; exit 4", env=env)
        assert (executed.returncode, executed.stdout) == (4, b"tunnelled\n"), text(executed)
        (folder / "up.bin").write_bytes(b"x" * 300000)
        up = session.program.run("scp", "up.bin", ":proxied.bin", env=env, cwd=folder)
        down = session.program.run("scp", ":proxied.bin", "down.bin", env=env, cwd=folder)
        assert (up.returncode, down.returncode) == (0, 0), text(up) + text(down)
        assert (folder / "down.bin").read_bytes() == b"x" * 300000
        tunnels = proxy.tunnels()
    finally:
        proxy.stop()
    assert len(tunnels) >= 4 and set(tunnels) == {f"127.0.0.1:{E2E_PORT}"}


def test_the_login_folder_is_beside_the_program_file_it_was_started_from(session, tmp_path):
    """The program finds itself through /proc/self/exe; under qemu-user that
    is the emulated program, not the emulator, and a link to it leads to the
    file itself."""
    build, runner = session.build, session.runner
    (tmp_path / "bin").mkdir()
    (tmp_path / "links").mkdir()
    shutil.copy2(build / "tarnwick-e2e", tmp_path / "bin" / "tarnwick")
    (tmp_path / "links" / "tarnwick").symlink_to(tmp_path / "bin" / "tarnwick")
    emulator_side = [Path(r).resolve().parent / ".tarnwick" for r in runner]
    before = [folder.exists() for folder in emulator_side]
    program = Program(tmp_path / "links" / "tarnwick", None, runner)
    listed = program.run("list", env={"TARNWICK_HOME": None}, cwd=tmp_path)
    # A login of its own: the session's user holds the board.
    assert listed.returncode == 0 and listed.stderr.decode().startswith(PROMPT), text(listed)
    assert listed.stdout == b"Jetson Orin Nano   in use\n"
    key = tmp_path / "bin" / ".tarnwick" / f"test-{E2E_PORT}" / "agent.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert not (tmp_path / "links" / ".tarnwick").exists() and not (tmp_path / ".tarnwick").exists()
    assert [folder.exists() for folder in emulator_side] == before
