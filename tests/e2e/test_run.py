"""Remote runs end to end: script files and `--json exec` against the
reference service, with the output streamed as the script prints it."""

import json
import os
import re
import select
import signal
import time
from pathlib import Path

import pytest

from .conftest import BUILD, E2E_PORT, Program, Service
from .support import ErrorsOnTerminal, running

ROOT = Path(__file__).resolve().parents[2]
# The reference service reports the time, and the memory only when it could measure it.
SUMMARY = re.compile(r"Exit (-?\d+)  \u00b7  \d+\.\d\d s(  \u00b7  \d+\.\d MiB (peak|sampled) RAM)?")
MACHINE_ID = re.compile(r"tw_[0-9a-f]{16}")


def script(folder, name, body):
    path = folder / name
    path.write_text(body)
    return path


def closing(stderr):
    """The summary line, which must stand after an empty line at the very end."""
    text = stderr.decode()
    assert text.endswith("\n")
    before, _, line = text[:-1].rpartition("\n")
    assert before.endswith("\n") or before == "", text
    return line


class TestRefusedBeforeLogin:
    """A bad script file is reported before any login or request: nothing is
    sent and the login folder is not even made."""

    def refused(self, tarnwick, path, message):
        result = tarnwick.run(str(path), timeout=10)
        assert result.returncode == 1
        assert result.stderr.decode() == "tarnwick: " + message + "\n"
        assert result.stdout == b""
        assert not tarnwick.home.exists()

    def test_a_long_name(self, tarnwick, tmp_path):
        path = script(tmp_path, "a" * 94 + ".py", "print(1)\n")
        self.refused(tarnwick, path, "use a simple filename of at most 96 characters")

    def test_a_symbolic_link(self, tarnwick, tmp_path):
        target = script(tmp_path, "real.py", "print(1)\n")
        (tmp_path / "test.py").symlink_to(target)
        self.refused(tarnwick, tmp_path / "test.py", "select a regular file (no symlinks): open "
                     + str(tmp_path / "test.py") + ": too many levels of symbolic links")

    def test_a_named_pipe_does_not_block(self, tarnwick, tmp_path):
        os.mkfifo(tmp_path / "test.py")
        self.refused(tarnwick, tmp_path / "test.py", "select a regular file")

    def test_a_folder(self, tarnwick, tmp_path):
        (tmp_path / "test.sh").mkdir()
        self.refused(tarnwick, tmp_path / "test.sh", "select a regular file")

    def test_one_byte_over_two_mebibytes(self, tarnwick, tmp_path):
        path = tmp_path / "big.py"
        with open(path, "wb") as f:
            f.truncate(2097153)
        self.refused(tarnwick, path, "use a file of at most 2 MiB")

    def test_a_missing_file(self, tarnwick, tmp_path):
        self.refused(tarnwick, tmp_path / "gone.py", "select a regular file (no symlinks): open "
                     + str(tmp_path / "gone.py") + ": no such file or directory")


@pytest.fixture(scope="module")
def logged_in(tmp_path_factory):
    """The program with a login and a lease, shared by the runs of this file:
    each run replaces the account's last one."""
    with Service(E2E_PORT, ["--approve-all"]):
        program = Program(BUILD / "tarnwick-e2e", tmp_path_factory.mktemp("runs") / "login")
        result = program.run("new")
        assert result.returncode == 0, result.stderr.decode()
        yield program


def read_lines_with_times(process, deadline):
    """Lines of standard output and when each arrived."""
    lines, pending = [], b""
    fd = process.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        block = os.read(fd, 4096)
        if not block:
            break
        pending += block
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append((line.decode(), time.monotonic()))
    return lines


def test_output_streams_while_the_script_runs(logged_in):
    with running(logged_in.start(str(ROOT / "examples" / "slow.py"), "3")) as process:
        lines = read_lines_with_times(process, time.monotonic() + 60)
        stderr = process.stderr.read()
        status = process.wait(timeout=30)
    assert [text.split(" at ")[0] for text, _ in lines] == [f"line {n}" for n in range(1, 7)]
    # Printed 0.5 s apart on the machine, so they arrive spread over the run,
    # not in one block at its end.
    arrivals = [at for _, at in lines]
    assert arrivals[-1] - arrivals[0] > 1.5
    assert all(b - a < 1.5 for a, b in zip(arrivals, arrivals[1:]))
    summary = SUMMARY.fullmatch(closing(stderr))
    assert summary and summary.group(1) == "3", stderr
    assert status == 3


def test_an_interrupt_ends_the_wait_and_keeps_what_was_printed(logged_in):
    with running(logged_in.start(str(ROOT / "examples" / "slow.py"))) as process:
        first = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        rest, stderr = process.communicate(timeout=30)
    assert first.startswith(b"line 1 at ")
    assert process.returncode == 130
    assert stderr.decode().startswith("tarnwick: ") and stderr.decode().endswith("interrupt signal received\n")
    assert b"line 6" not in rest


REPLACES = re.compile(r"The new run replaces run run_[0-9a-f]{16}, which is still going\.\n")
GOES_ON = "The run goes on on the machine until it ends; a new run replaces it. Follow it with ./tarnwick attach.\n"


# The service cannot stop a run: a person at the terminal hears that it goes
# on; a pipe or a log, or a JSON reader, is told nothing more than before.
@pytest.mark.parametrize("words, watched", [
    ([], True),
    (["--json"], False),
], ids=["text", "json"])
def test_an_interrupted_run_is_said_to_go_on_on_a_terminal(logged_in, words, watched):
    started = ErrorsOnTerminal([logged_in.path, *words, str(ROOT / "examples" / "slow.py")], logged_in.env())
    try:
        if words:
            time.sleep(1.5)  # nothing is printed while a run is followed in JSON mode
        else:
            assert started.proc.stdout.readline().startswith(b"line 1 at ")
        started.proc.send_signal(signal.SIGINT)
        out = started.proc.stdout.read()
    finally:
        status, seen = started.finish()
        started.proc.stdout.close()
    assert status == 130
    if watched:
        told, _, error = seen.decode().partition("tarnwick: ")
        # A run of an earlier test may still be going: the line that names it comes first.
        replaced = told[:-len(GOES_ON)]
        assert told.endswith(GOES_ON) and error.endswith("interrupt signal received\n"), seen
        assert replaced == "" or REPLACES.fullmatch(replaced), seen
    else:
        assert seen == b"" and json.loads(out)["error"].endswith("interrupt signal received")


def test_arguments_reach_the_script(logged_in, tmp_path):
    path = script(tmp_path, "args.py", "import json, sys\nprint(json.dumps(sys.argv[1:]))\n")
    words = ["plain", "two words", "--json", "it's", "$HOME", ""]
    result = logged_in.run(str(path), *words)
    assert result.returncode == 0, result.stderr.decode()
    assert json.loads(result.stdout) == words


def test_a_bash_script_and_its_exit_status(logged_in, tmp_path):
    path = script(tmp_path, "fail.sh", "echo \"from $0\"\nexit 42\n")
    result = logged_in.run(str(path))
    assert result.returncode == 42
    assert result.stdout.decode().startswith("from ")
    assert SUMMARY.fullmatch(closing(result.stderr)).group(1) == "42"


def test_control_characters_are_shown_escaped(logged_in, tmp_path):
    path = script(tmp_path, "paint.py", r"print('\x1b[31mred\r\tdone', end='')" "\n")
    result = logged_in.run(str(path))
    assert result.returncode == 0
    assert result.stdout == b"\\u001b[31mred\\u000d\tdone"
    # The output ended without a line feed: one is added before the summary.
    assert result.stderr.decode().startswith("\n\nExit 0")


def test_an_empty_output_still_gets_the_summary_after_an_empty_line(logged_in, tmp_path):
    result = logged_in.run(str(script(tmp_path, "quiet.sh", "true\n")))
    assert result.returncode == 0
    assert result.stdout == b""
    assert result.stderr.decode().startswith("\nExit 0")
    assert SUMMARY.fullmatch(closing(result.stderr))


def test_a_file_of_exactly_two_mebibytes_is_sent(logged_in, tmp_path):
    body = "echo sent\n"
    path = script(tmp_path, "big.sh", body + "#" * (2097152 - len(body) - 1) + "\n")
    assert path.stat().st_size == 2097152
    result = logged_in.run(str(path))
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"sent\n"


def test_json_exec_prints_the_run_result(logged_in):
    result = logged_in.run("--json", "exec", "--", "echo", "hi")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    assert result.stdout.endswith(b"}\n") and result.stdout.count(b"\n") == 1
    run = json.loads(result.stdout)
    assert run["output"] == "hi\n" and run["exit_code"] == 0 and run["state"] == "done"
    assert MACHINE_ID.fullmatch(run["machine"])
    assert isinstance(run["expires_at"], str) and run["reference"] is True
    assert isinstance(run["device"], str) and isinstance(run["id"], str)
    assert set(run["metrics"]) >= {"wall_ms"}


def test_json_exec_exits_with_the_remote_status(logged_in):
    result = logged_in.run("--json", "exec", "sh", "-c", "echo out; exit 7")
    assert result.returncode == 7
    assert json.loads(result.stdout)["output"] == "out\n"


def test_exec_without_json_runs_over_ssh(logged_in):
    result = logged_in.run("exec", "--", "sh", "-c", "echo over ssh; exit 5")
    assert result.returncode == 5, result.stderr.decode()
    assert result.stdout == b"over ssh\n"


# The help text's example, and what bare --json runs, on the reference machine.
def test_the_shaders_demo_says_what_it_is(logged_in):
    shown = logged_in.run("exec", "--", "shaders")
    assert (shown.returncode, shown.stderr) == (0, b""), shown.stderr.decode()
    assert shown.stdout.startswith(b"shaders: a demo on the reference machine")
    assert b"no shader was compiled or run" in shown.stdout
    for words in (["--json"], ["--json", "exec", "--", "shaders", "--json"]):
        result = logged_in.run(*words)
        assert result.returncode == 0, result.stdout.decode()
        facts = json.loads(json.loads(result.stdout)["output"])
        assert facts["machine"] == "reference" and facts["shaders_run"] == 0
        assert facts["cpu"]["cores"] == os.cpu_count() and facts["memory_mib"]["total"] > 0


def test_json_script_prints_only_the_result(logged_in, tmp_path):
    result = logged_in.run("--json", str(script(tmp_path, "j.py", "print('x' * 3)\n")))
    assert result.returncode == 0
    assert result.stderr == b""
    run = json.loads(result.stdout)
    assert run["output"] == "xxx\n"
