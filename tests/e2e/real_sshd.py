"""OpenSSH's sshd on a loopback port, for the end-to-end tests and the
benchmarks: its configuration, ed25519 host key, pid file and log in a
temporary folder of its own; the system's sshd configuration and keys are
neither read nor changed. It lets the user "guest" in with the "none"
method, as the rental machines do.

OpenSSH accepts "none" only for an account whose password is empty, with
PermitEmptyPasswords and PasswordAuthentication on and without PAM; only
root can run sshd so. The account "guest" is made here when missing (home
/home/guest, empty password), and kept for later runs; an existing "guest"
made otherwise that has a password, or a locked one, is left alone and the
server is not started. sshd also needs its privilege separation folder,
/run/sshd, made here when missing.

    with RealSshd(18663) as sshd:
        ... sshd.port, sshd.host_key_line, sshd.home ...
"""

import fcntl
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from .support import stop_process, wait_for_port, wait_port_free

SSHD = "/usr/sbin/sshd"
USER = "guest"
HOME = Path("/home") / USER
MARK = "tarnwick test account"  # the GECOS field of an account made here
LOCK = "/run/lock/tarnwick-test-guest.lock"
PRIVSEP_DIR = "/run/sshd"  # compiled into Debian's sshd; its init script makes it too

CONFIG = """\
ListenAddress 127.0.0.1:{port}
HostKey {folder}/host_ed25519
PidFile {folder}/sshd.pid
UsePAM no
PasswordAuthentication yes
PermitEmptyPasswords yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
AllowUsers {user}
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowAgentForwarding no
AllowTcpForwarding no
PermitTunnel no
MaxStartups 64
LogLevel VERBOSE
Subsystem sftp internal-sftp
"""


def unavailable():
    """Why sshd cannot serve "guest" without authentication here, or None."""
    if os.geteuid() != 0:
        return "sshd lets a user in without authentication only when it runs as root"
    if not os.access(SSHD, os.X_OK) or not shutil.which("ssh-keygen"):
        return f"{SSHD} or ssh-keygen is missing (Debian package openssh-server)"
    try:
        account = pwd.getpwnam(USER)
    except KeyError:
        return None
    if account.pw_gecos != MARK and shadow_password(USER) != "":
        return f'the existing user "{USER}" has a password (or a locked one), which the tests do not clear'
    return None


def shadow_password(user):
    with open("/etc/shadow", encoding="utf-8") as shadow:
        for line in shadow:
            fields = line.rstrip("\n").split(":")
            if fields[0] == user:
                return fields[1]
    return None


def ensure_guest():
    """Makes the account "guest" with an empty password and a home of its
    own when missing; an account made here gets its empty password and home
    back when they are gone. Returns the home folder."""
    reason = unavailable()
    if reason:
        raise RuntimeError(reason)
    # Test runs at the same time would race useradd against each other.
    with open(os.open(LOCK, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)) as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            account = pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "--create-home", "--home-dir", str(HOME), "--shell", "/bin/bash",
                            "--comment", MARK, USER], check=True, capture_output=True)
            account = pwd.getpwnam(USER)
        if account.pw_gecos == MARK:
            if shadow_password(USER) != "":
                subprocess.run(["passwd", "--quiet", "--delete", USER], check=True, capture_output=True)
            home = Path(account.pw_dir)
            home.mkdir(mode=0o700, parents=True, exist_ok=True)
            if home.stat().st_uid != account.pw_uid:  # left by an earlier account of this name
                os.chown(home, account.pw_uid, account.pw_gid)
    return Path(account.pw_dir)


class RealSshd:
    """sshd -D on 127.0.0.1:port, stopped with everything it started by stop()."""

    def __init__(self, port, extra_config="", log_level="VERBOSE"):
        self.port = port
        self.home = ensure_guest()
        os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)
        wait_port_free(port)
        self.folder = Path(tempfile.mkdtemp(prefix="tarnwick-sshd-"))
        self.proc = None
        try:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarnwick-test-sshd",
                            "-f", str(self.folder / "host_ed25519")], check=True, capture_output=True)
            self.host_key_line = (self.folder / "host_ed25519.pub").read_text().strip()
            self.config = self.folder / "sshd_config"
            config = CONFIG.format(port=port, folder=self.folder, user=USER).replace("LogLevel VERBOSE", "LogLevel " + log_level)
            self.config.write_text(extra_config + config)
            self.log = self.folder / "sshd.log"
            self.proc = subprocess.Popen([SSHD, "-D", "-f", str(self.config), "-E", str(self.log)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            self._wait_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_listening(self, timeout=10.0):
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            try:
                wait_for_port(self.port, timeout=0.2)
                return
            except RuntimeError:
                pass
        raise RuntimeError(f"sshd did not start:\n{self.log_text()}")

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    def processes(self):
        """Per-connection sshd processes and what they run: each starts a
        session of its own, so they are found by parent, not by group."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                        ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                children.setdefault(ppid, []).append(int(entry))
        found, todo = [], [self.proc.pid]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                for pid in self.processes():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            stop_process(self.proc)
            self.proc = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
