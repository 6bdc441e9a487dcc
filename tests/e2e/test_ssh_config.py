"""The block that `ssh-config` prints, as OpenSSH's own reader takes it
(`ssh -G`, which reads the configuration and prints what it would use, with
no network): each path comes back as written, the ProxyCommand names the
login folder whatever the shell's TARNWICK_HOME, and a path that OpenSSH
cannot carry is refused with nothing on standard output. No service needed."""

import os
import shutil
import subprocess

import pytest

from .conftest import BUILD, E2E_PORT
from .support import client_env

PROGRAM = BUILD / "tarnwick-e2e"
UNCARRIED = "holds a control character, which an OpenSSH configuration cannot carry. "
PROGRAM_REFUSED = "the program's path " + UNCARRIED + "Move the program to another folder"
FOLDER_REFUSED = "the login folder's path " + UNCARRIED + "Choose another TARNWICK_HOME"
EXPANDED_REFUSED = ("the login folder's path holds \"${\", which OpenSSH expands in UserKnownHostsFile. "
                    "Choose another TARNWICK_HOME")


@pytest.fixture(scope="module", autouse=True)
def openssh_client():
    if not shutil.which("ssh"):
        pytest.skip("ssh is missing (Debian package openssh-client)")


def placed_program(folder):
    """A copy of the program in `folder`: it finds its own path there, as it
    resolves every link."""
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / PROGRAM.name
    shutil.copy2(PROGRAM, copy)
    return copy


def run(argv, cwd, home):
    """The program's words with TARNWICK_HOME as `home`, unset for None."""
    env = client_env("")
    if home is None:
        del env["TARNWICK_HOME"]
    else:
        env["TARNWICK_HOME"] = home
    return subprocess.run([str(word) for word in argv], capture_output=True, cwd=cwd, env=env, timeout=30)


def read_by_openssh(block, folder):
    """What OpenSSH's client makes of the block for the host `tarnwick`."""
    config = folder / "ssh_config"
    config.write_text(block)
    shown = subprocess.run(["ssh", "-G", "-F", str(config), "tarnwick"], capture_output=True, timeout=30,
                           env={"PATH": os.environ["PATH"], "HOME": str(folder)})
    assert shown.returncode == 0, shown.stderr.decode()
    return dict(line.split(" ", 1) for line in shown.stdout.decode().splitlines())


# OpenSSH runs the ProxyCommand with the user's $SHELL, /bin/sh when unset.
SHELLS = [shell for shell in ("/bin/sh", "/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish") if os.access(shell, os.X_OK)]


def shell_words(proxy_command, shell="/bin/sh"):
    """The words that the shell gives the ProxyCommand once OpenSSH has
    expanded its tokens: the block has no token but "%%"."""
    command = proxy_command.replace("%%", "%")
    split = subprocess.run([shell, "-c", "printf '%s\\0' " + command], capture_output=True, timeout=30)
    assert split.returncode == 0, split.stderr.decode()
    return [word.decode() for word in split.stdout.split(b"\0")[:-1]]


# The program's folder and TARNWICK_HOME (relative to the working folder;
# None: unset, so the login folder is the one beside the program).
CARRIED = [
    ("plain", None),
    ("plain", "login"),
    ("with blank's \"quotes\"", "login's \"x\""),
    ("back\\slash\\", "login\\"),
    ("a\\'b", None),
    ("100%d %h", "%r%%"),
    ("$HOME ${X} #c ~", "~login #"),
]


def printed_block(tmp_path, folder, home):
    """The block of a program in `folder`, and the login folder it stands for."""
    program = placed_program(tmp_path / folder)
    printed = run([program, "ssh-config"], tmp_path, home)
    assert (printed.returncode, printed.stderr) == (0, b""), printed.stderr.decode()
    login = str(tmp_path / home) if home is not None else f"{tmp_path / folder}/.tarnwick"
    return program, login, printed.stdout.decode()


@pytest.mark.parametrize("folder, home", CARRIED)
def test_openssh_reads_each_path_as_written(tmp_path, folder, home):
    program, login, block = printed_block(tmp_path, folder, home)
    read = read_by_openssh(block, tmp_path)
    assert read["userknownhostsfile"] == f"{login}/test-{E2E_PORT}/known_hosts"
    for shell in SHELLS:
        assert shell_words(read["proxycommand"], shell) == ["env", f"TARNWICK_HOME={login}", str(program), "tunnel"], \
            shell


@pytest.mark.parametrize("folder, home", CARRIED)
def test_the_proxy_command_uses_the_folder_openssh_reads_whatever_the_shell_sets(tmp_path, folder, home):
    """The ProxyCommand run from another folder with another TARNWICK_HOME, or
    none, as OpenSSH may be started: its program, asked for its own block
    instead of a tunnel, names the same known_hosts file."""
    _, _, block = printed_block(tmp_path, folder, home)
    read = read_by_openssh(block, tmp_path)
    words = shell_words(read["proxycommand"])
    assert words[-1] == "tunnel"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for shell_home in (str(tmp_path / "another"), None):
        again = run([*words[:-1], "ssh-config"], elsewhere, shell_home)
        assert again.returncode == 0, again.stderr.decode()
        assert read_by_openssh(again.stdout.decode(), elsewhere)["userknownhostsfile"] == read["userknownhostsfile"]


@pytest.mark.parametrize("folder, cwd, home, message", [
    ("plain", ".", "login\nHost *\n  ProxyCommand true", FOLDER_REFUSED),
    ("plain", ".", "login\r", FOLDER_REFUSED),
    ("plain", "work\tfolder", "login", FOLDER_REFUSED),
    ("plain", ".", "d${HOME}x", EXPANDED_REFUSED),
    ("plain", ".", "d${UNSET_ANYWHERE}x", EXPANDED_REFUSED),
    ("line\nfeed", ".", "login", PROGRAM_REFUSED),
    ("tab\tin it", ".", None, PROGRAM_REFUSED),
    ("dollar${HOME}", ".", None, EXPANDED_REFUSED),
])
def test_a_path_that_openssh_cannot_carry_is_refused(tmp_path, folder, cwd, home, message):
    program = placed_program(tmp_path / folder)
    (tmp_path / cwd).mkdir(exist_ok=True)
    printed = run([program, "ssh-config"], tmp_path / cwd, home)
    assert (printed.returncode, printed.stdout, printed.stderr.decode()) == (1, b"", f"tarnwick: {message}\n")

