"""The README's first steps and its list of commands, held to the program:
the Quick start's copies run as written against the reference service, and
the `--json` line names the commands that refuse it."""

import re
import shlex
import shutil
import socket

import pytest

from .conftest import E2E_PORT, ROOT

README = (ROOT / "README.md").read_text()


def block_lines(heading):
    """The indented lines of a README section whose first word is ./tarnwick."""
    section = README.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return [line.strip() for line in section.splitlines() if line.startswith("    ./tarnwick")]


def test_the_quick_start_copies_a_file_there_and_back_as_written(tarnwick, service, tmp_path):
    """From a folder that holds examples/hello.py, as the checkout does."""
    copies = [shlex.split(line, comments=True)[1:] for line in block_lines("Quick start")]
    copies = [words for words in copies if words[:1] == ["scp"]]
    downloads = [words for words in copies if words[1].startswith(":")]
    assert len(copies) == 2 and len(downloads) == 1, copies
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "hello.py", tmp_path / "examples" / "hello.py")
    for words in copies:
        copied = tarnwick.run(*words, cwd=tmp_path)
        assert copied.returncode == 0, copied.stderr.decode()
    assert (tmp_path / downloads[0][2]).read_bytes() == (ROOT / "examples" / "hello.py").read_bytes()
    assert tarnwick.run("stop").returncode == 0


def refuses_json(tarnwick, word):
    """Whether `--json WORD` is refused for the command word, before any
    request: a refusal tells to leave --json out or to use exec."""
    answered = tarnwick.run("--json", word, env={"TARNWICK_TOKEN": "x"}, timeout=30)
    message = answered.stdout.decode()
    return bool(re.search(r'Omit --json"|"use exec for JSON output"', message))


def test_the_json_line_names_the_commands_that_refuse_it(tarnwick):
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", E2E_PORT)) == 0:
            pytest.skip(f"something listens on port {E2E_PORT}")
    # The command words; the first line, with none, is the terminal.
    listed = [line.split()[1] for line in block_lines("Commands") if not line.startswith("./tarnwick  ")]
    words = {word for word in listed if re.fullmatch(r"[a-z][a-z-]*", word)}
    assert {"ssh", "exec", "scp", "tunnel", "ssh-config"} <= words, words
    following = README.split("./tarnwick --json COMMAND…", 1)[1].splitlines()
    named = set(re.fullmatch(r"\s+\(not for (.*)\)", following[1])[1].replace(" and ", ", ").split(", "))
    assert named == {word for word in words if refuses_json(tarnwick, word)}
