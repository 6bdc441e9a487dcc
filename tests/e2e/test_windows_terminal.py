"""The Windows program's interactive `ssh` under wine, in a tmux pane: wine
gives a program started on a terminal a console of that terminal, whose key
presses the program reads as console input records. Typed text reaches the
remote shell, an arrow key recalls its history, the remote terminal has the
pane's size, and the session's status is the shell's. (Ctrl-C is left out: wine's console leaves the terminal's
signal keys on, so there it reaches the program as an interrupt, where a
Windows console in raw mode gives the typed character.) Skipped without
wine, tmux or a Windows test build."""

import re
import shlex
import shutil
import subprocess
import time

import pytest

from .conftest import E2E_PORT, Service
from .support import client_env
from .wine import PROGRAM, WineProgram, unavailable, wine_command

pytestmark = pytest.mark.skipif(unavailable() is not None or shutil.which("tmux") is None,
                                reason=unavailable() or "tmux is not installed (Debian package tmux)")

PROMPT_END = re.compile(r"[$#] $")


class Pane:
    """One tmux pane of a tmux server of its own, that runs `command` and
    stays once the command has ended. A shell between the two keeps the
    command's exit status in a file: tmux learns how a pane's command ended
    from SIGCHLD, and now and then misses that of a wine process."""

    def __init__(self, folder, command, env, width=100, height=30):
        config = folder / "tmux.conf"
        config.write_text("set -g remain-on-exit on\nset -g history-limit 5000\n")
        self.status = folder / "status"
        self.tmux = ["tmux", "-S", str(folder / "tmux.socket"), "-f", str(config)]
        self.env = env
        keeping = ["sh", "-c", 'status=$1; shift; "$@"; echo $? >"$status"', "sh", str(self.status), *command]
        self.call("new-session", "-d", "-x", str(width), "-y", str(height), shlex.join(keeping))

    def call(self, *words):
        return subprocess.run([*self.tmux, *words], env=self.env, capture_output=True, check=True,
                              timeout=10).stdout.decode(errors="replace")

    def keys(self, *keys):
        self.call("send-keys", *keys)

    def type(self, line):
        """Types the line's characters as they are (no key names), then Enter."""
        self.call("send-keys", "-l", line)
        self.keys("Enter")

    def lines(self):
        """What the pane shows and has scrolled away, a line a row."""
        return [line.rstrip() for line in self.call("capture-pane", "-p", "-J", "-S", "-").split("\n")]

    def ended(self):
        """The command's exit status once it has ended, else None."""
        kept = self.status.read_text() if self.status.exists() else ""
        return int(kept) if kept.endswith("\n") else None

    def wait(self, condition, what, timeout=30):
        end = time.monotonic() + timeout
        while not (found := condition()):
            if time.monotonic() > end:
                raise AssertionError(f"no {what} within {timeout} s; the pane shows:\n" + "\n".join(self.lines()))
            time.sleep(0.1)
        return found

    def wait_for_lines(self, line, count, timeout=30):
        self.wait(lambda: self.lines().count(line) >= count, f"{count} lines {line!r}", timeout)

    def wait_for_prompt(self, after=0):
        """Waits for a shell prompt on the last line that shows text, with
        `after` such prompts before it."""
        def prompted():
            shown = [line + " " for line in self.lines() if line]
            prompts = [line for line in shown if PROMPT_END.search(line)]
            return len(prompts) > after and PROMPT_END.search(shown[-1])
        self.wait(prompted, "shell prompt")

    def stop(self):
        subprocess.run([*self.tmux, "kill-server"], env=self.env, capture_output=True, timeout=10)


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    """The Windows program, logged in and with a lease."""
    with Service(E2E_PORT, ["--approve-all"]):
        logged = WineProgram(PROGRAM, tmp_path_factory.mktemp("windows-terminal") / "login")
        taken = logged.run("new")
        assert taken.returncode == 0, taken.stderr.decode(errors="replace")
        yield logged


@pytest.fixture
def pane(program, tmp_path):
    env = program.env()
    command = ["env", f"TARNWICK_HOME={env['TARNWICK_HOME']}", "WINEDEBUG=-all", *wine_command(PROGRAM, "ssh")]
    started = Pane(tmp_path, command, {**client_env(program.home), "TERM": "xterm-256color"})
    try:
        yield started
    finally:
        started.stop()


def test_typing_an_arrow_key_the_size_and_the_status_of_exit(pane):
    pane.wait_for_prompt()
    pane.type("echo typed-$((6*7))")
    pane.wait_for_lines("typed-42", 1)
    # Up recalls the line from the remote shell's history.
    pane.keys("Up")
    pane.wait(lambda: sum("echo typed-$((6*7))" in line for line in pane.lines()) >= 2, "the recalled line")
    pane.keys("Enter")
    pane.wait_for_lines("typed-42", 2)
    # The remote terminal has the console's size, which is the pane's.
    pane.type("echo size=$(stty size)")
    pane.wait_for_lines("size=30 100", 1)
    assert pane.ended() is None
    pane.type("exit 3")
    pane.wait(lambda: pane.ended() is not None, "the end of the program")
    assert pane.ended() == 3
