"""`ssh-config --install` and `--uninstall` on a home folder of the test's
own: the block kept in ~/.ssh/tarnwick.conf and included from the top of
~/.ssh/config, as OpenSSH's own reader takes it (`ssh -G`, which prints what
it would use, with no network), and by its client through the reference
service; a second run writes nothing, and the uninstall gives back the
user's bytes and mode."""

import os
import shutil
import stat
import subprocess

import pytest

from .conftest import BUILD, E2E_PORT
from .support import client_env

PROGRAM = BUILD / "tarnwick-e2e"
ID = "tw_0123456789abcdef"
INCLUDE = b"Include tarnwick.conf\n"
# The user's own configuration: settings for every host before any Host line,
# a host of theirs, and no final newline.
USERS_OWN = b"ServerAliveInterval 7\n\nHost other\n  User bob\n  Port 2200"
HOME_REFUSED = "tarnwick: HOME is not an absolute path, so ~/.ssh cannot be found. Set HOME to your home folder\n"


@pytest.fixture(scope="module", autouse=True)
def openssh_client():
    if not shutil.which("ssh"):
        pytest.skip("ssh is missing (Debian package openssh-client)")


class Home:
    """A home folder with the program's login folder in it."""

    def __init__(self, root):
        self.path = root / "home"
        self.path.mkdir()
        self.ssh = self.path / ".ssh"
        self.config = self.ssh / "config"
        self.own = self.ssh / "tarnwick.conf"
        self.login = root / "login"

    def run(self, *args, program=PROGRAM, home=None):
        env = client_env(self.login)
        env["HOME"] = str(self.path) if home is None else home
        if home is False:
            del env["HOME"]
        return subprocess.run([str(program), *args], capture_output=True, env=env, timeout=30)

    def done(self, *args, **kwargs):
        """The run's one line on standard error, after checking that it
        succeeded with nothing on standard output."""
        r = self.run(*args, **kwargs)
        assert (r.returncode, r.stdout) == (0, b""), r.stderr.decode()
        lines = r.stderr.decode().splitlines()
        assert len(lines) == 1, lines
        return lines[0]

    def openssh(self, host):
        """What OpenSSH makes of ~/.ssh/config for the host."""
        shown = subprocess.run(["ssh", "-G", "-F", str(self.config), host], capture_output=True, timeout=30,
                               env={"PATH": os.environ["PATH"], "HOME": str(self.path)})
        assert shown.returncode == 0, shown.stderr.decode()
        return dict(line.split(" ", 1) for line in shown.stdout.decode().splitlines())


def entry(path):
    """What a path is: missing, a link and where it leads, or a file's bytes,
    mode and identity (a file written anew is another inode)."""
    if not os.path.lexists(path):
        return None
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return ("link", os.readlink(path))
    return (path.read_bytes(), stat.S_IMODE(info.st_mode), info.st_ino, info.st_mtime_ns)


def user_content(home):
    home.ssh.mkdir(mode=0o755)
    home.config.write_bytes(USERS_OWN)
    home.config.chmod(0o644)
    return home.config


def no_ssh_folder(home):
    return home.config


def linked_by_a_dotfile_manager(home):
    dotfiles = home.path / "dotfiles" / "ssh"
    dotfiles.mkdir(parents=True)
    target = dotfiles / "config"
    target.write_bytes(USERS_OWN)
    target.chmod(0o640)
    home.ssh.mkdir(mode=0o700)
    home.config.symlink_to("../dotfiles/ssh/config")
    return target


@pytest.mark.parametrize("start", [user_content, no_ssh_folder, linked_by_a_dotfile_manager])
def test_install_twice_then_uninstall_gives_back_the_users_bytes_and_mode(tmp_path, start):
    home = Home(tmp_path)
    written = start(home)  # the file that ~/.ssh/config's text is in
    before = {"config": entry(home.config), "written": entry(written)}

    line = home.done("ssh-config", "--install")
    assert line.startswith("Installed Host tarnwick: wrote ") and str(home.own) in line and str(written) in line
    assert home.own.read_bytes().startswith(b"# begin tarnwick host tarnwick\nHost tarnwick\n")
    assert stat.S_IMODE(home.own.stat().st_mode) == 0o600
    original = before["written"][0] if before["written"] else b""
    assert written.read_bytes() == INCLUDE + original
    assert stat.S_IMODE(written.stat().st_mode) == (before["written"][1] if before["written"] else 0o600)
    if before["config"] is None:
        assert stat.S_IMODE(home.ssh.stat().st_mode) == 0o700
    if written != home.config:
        # The link stays as the manager made it, and its target is replaced in its own folder.
        assert entry(home.config) == before["config"]
        assert os.listdir(written.parent) == ["config"]
    # Nothing but the two files: no temporary file is left.
    assert sorted(os.listdir(home.ssh)) == ["config", "tarnwick.conf"]

    installed = {"own": entry(home.own), "written": entry(written)}
    assert home.done("ssh-config", "--install") == "Host tarnwick is installed already: nothing was written"
    assert {"own": entry(home.own), "written": entry(written)} == installed

    read = home.openssh("tarnwick")
    assert (read["user"], read["hostkeyalias"], read["stricthostkeychecking"]) == ("guest", "tarnwick", "true")
    assert read["userknownhostsfile"] == f"{home.login}/test-{E2E_PORT}/known_hosts"
    assert read["proxycommand"] == f"env TARNWICK_HOME='{home.login}' '{PROGRAM.resolve()}' tunnel"
    if original:
        # The user's own settings still hold, for their host and for every other.
        other = home.openssh("other")
        assert (other["user"], other["port"], other["serveraliveinterval"]) == ("bob", "2200", "7")
        assert read["serveraliveinterval"] == "7"

    line = home.done("ssh-config", "--uninstall")
    assert line.startswith(f"Uninstalled Host tarnwick: removed {home.own} and ")
    assert not home.own.exists()
    after = {"config": entry(home.config), "written": entry(written)}
    if before["config"] is None:
        assert after["config"] is None
    else:
        assert after["config"][:2] == before["config"][:2]
        assert after["written"][:2] == before["written"][:2]
    assert home.done("ssh-config", "--uninstall") == "Host tarnwick is not installed: nothing was written"


def test_openssh_reaches_the_machine_through_the_installed_block(tmp_path, service):
    """Against the reference service, whose built-in SSH side serves the command."""
    home = Home(tmp_path)
    user_content(home)
    home.done("ssh-config", "--install")
    reached = subprocess.run(["ssh", "-F", str(home.config), "-o", "BatchMode=yes", "tarnwick", "echo", "reached"],
                             capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                             env={"PATH": os.environ["PATH"], "HOME": str(home.path)})
    assert (reached.returncode, reached.stdout) == (0, b"reached\n"), reached.stderr.decode()
    assert home.run("stop").returncode == 0


def test_each_machine_has_a_block_of_its_own_and_its_uninstall_takes_only_that(tmp_path):
    home = Home(tmp_path)
    user_content(home)
    home.done("ssh-config", "--install")
    assert home.done("ssh-config", "--install", ID) == f"Installed Host {ID}: wrote {home.own}"
    assert home.config.read_bytes() == INCLUDE + USERS_OWN
    assert home.openssh(ID)["proxycommand"].endswith(f" tunnel {ID}")
    assert home.openssh("tarnwick")["proxycommand"].endswith(" tunnel")

    assert home.done("ssh-config", "--uninstall") == f"Uninstalled Host tarnwick: wrote {home.own}"
    assert home.config.read_bytes() == INCLUDE + USERS_OWN
    assert home.openssh("tarnwick")["user"] != "guest"
    assert home.openssh(ID)["hostkeyalias"] == ID
    assert home.done("ssh-config", "--uninstall", ID) == \
        f"Uninstalled Host {ID}: removed {home.own} and wrote {home.config}"
    assert home.config.read_bytes() == USERS_OWN
    assert sorted(os.listdir(home.ssh)) == ["config"]


def test_runs_at_the_same_moment_take_turns_and_lose_no_block(tmp_path):
    home = Home(tmp_path)
    user_content(home)
    machines = [f"tw_{n:016x}" for n in range(8)]
    env = client_env(home.login)
    env["HOME"] = str(home.path)
    started = [subprocess.Popen([str(PROGRAM), "ssh-config", "--install", machine], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE) for machine in machines]
    for proc in started:
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, out) == (0, b""), err.decode()
    assert home.config.read_bytes() == INCLUDE + USERS_OWN
    text = home.own.read_text()
    assert sorted(machine for machine in machines if text.count(f"Host {machine}\n") == 1) == machines
    assert sorted(os.listdir(home.ssh)) == ["config", "tarnwick.conf"]


def test_a_moved_program_replaces_its_block_in_place(tmp_path):
    """The block names the program's path; installed again from the new
    place, the one block is rewritten, and the other machine's stays."""
    home = Home(tmp_path)
    moved = tmp_path / "moved" / PROGRAM.name
    moved.parent.mkdir()
    shutil.copy2(PROGRAM, moved)
    home.done("ssh-config", "--install")
    home.done("ssh-config", "--install", ID)
    config = entry(home.config)
    assert home.done("ssh-config", "--install", program=moved) == f"Installed Host tarnwick: wrote {home.own}"
    text = home.own.read_text()
    assert text.count("Host tarnwick\n") == 1 and text.count(f"Host {ID}\n") == 1
    assert text.index("Host tarnwick\n") < text.index(f"Host {ID}\n")
    assert home.openssh("tarnwick")["proxycommand"] == f"env TARNWICK_HOME='{home.login}' '{moved}' tunnel"
    assert str(PROGRAM.resolve()) in home.openssh(ID)["proxycommand"]
    assert entry(home.config) == config


@pytest.mark.parametrize("words", [["--install"], ["--uninstall", ID]])
@pytest.mark.parametrize("value", [False, "", "home", "~/x"])
def test_without_an_absolute_home_nothing_is_written(tmp_path, words, value):
    home = Home(tmp_path)
    r = home.run("ssh-config", *words, home=value)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", HOME_REFUSED)
    assert os.listdir(home.path) == []


def test_json_is_refused_as_for_the_printed_block(tmp_path):
    home = Home(tmp_path)
    printed = home.run("--json", "ssh-config")
    assert (printed.returncode, printed.stdout, printed.stderr) == \
        (1, b'{"error":"ssh-config prints an OpenSSH configuration. Omit --json"}\n', b"")
    for words in (["--install"], ["--uninstall", ID]):
        r = home.run("--json", "ssh-config", *words)
        assert (r.returncode, r.stdout, r.stderr) == (printed.returncode, printed.stdout, printed.stderr)
    assert os.listdir(home.path) == []


@pytest.mark.parametrize("own, message", [
    # A block of the program's file whose end marker is gone: nothing tells what to replace.
    (b"# begin tarnwick host tarnwick\nHost tarnwick\n  User guest\n",
     "its marker comments do not pair up at line 3; mend them or remove the file"),
    (b"# end tarnwick host tarnwick\n", "its marker comments do not pair up at line 1; mend them or remove the file"),
])
def test_a_file_whose_markers_do_not_pair_up_is_left_alone(tmp_path, own, message):
    home = Home(tmp_path)
    user_content(home)
    home.own.write_bytes(own)
    files = (entry(home.own), entry(home.config))
    for words in (["--install"], ["--uninstall"]):
        r = home.run("ssh-config", *words)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", f"tarnwick: {home.own}: {message}\n")
        assert (entry(home.own), entry(home.config)) == files


def test_a_path_that_openssh_cannot_carry_installs_nothing(tmp_path):
    home = Home(tmp_path)
    home.login = tmp_path / "d${HOME}x"
    r = home.run("ssh-config", "--install")
    assert r.returncode == 1 and b"which OpenSSH expands in UserKnownHostsFile" in r.stderr
    assert os.listdir(home.path) == []


def test_a_link_to_nothing_is_refused(tmp_path):
    home = Home(tmp_path)
    home.ssh.mkdir()
    home.config.symlink_to("../dotfiles/config")
    r = home.run("ssh-config", "--install")
    assert (r.returncode, r.stdout, r.stderr.decode()) == \
        (1, b"", f"tarnwick: {home.config} is a symbolic link to a file that does not exist\n")
    assert os.listdir(home.ssh) == ["config"]
