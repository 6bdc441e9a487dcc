"""The manual page: it renders without a warning, and it keeps up with the
program: every command word of the grammar, every fixed option, every
environment variable that the sources read and every session escape has
its entry."""

import os
import re
import shlex
import signal
import subprocess

import pytest

from .conftest import ROOT
from .test_cli import HELP

PAGE = ROOT / "man" / "tarnwick.1"
SRC = ROOT / "src"


def source(path):
    return (SRC / path).read_text()


def rendered():
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(PAGE)], capture_output=True, timeout=60,
                       env={**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": "", "LANG": "C.UTF-8"})
    assert (r.returncode, r.stderr.decode()) == (0, "")
    return r.stdout.decode()


@pytest.fixture(scope="module")
def sections():
    """The rendered page's sections by heading, as plain text."""
    text, found, name = rendered(), {}, None
    for line in text.splitlines()[1:-1]:
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            found[name] = []
        elif name:
            found[name].append(line)
    return {heading: "\n".join(lines) for heading, lines in found.items()}


def plain(line):
    """One line of the page's source as text: the font macros and escapes gone."""
    macro, _, rest = line.partition(" ") if line.startswith(".") else ("", "", line)
    words = shlex.split(rest.replace("\\", "\\\\"))
    # The alternating-font macros (.BR, .IR, ...) join their arguments.
    text = ("" if len(macro) == 3 else " ").join(words)
    for escape, shown in (("\\-", "-"), ("\\(ti", "~"), ("\\(dq", '"'), ("\\&", ""), ("\\|", "")):
        text = text.replace(escape, shown)
    return re.sub(r"\\f[BIRP]", "", text)


@pytest.fixture(scope="module")
def tags():
    """The tags of the tagged paragraphs (the line after each .TP), by section."""
    found, section, lines = {}, None, PAGE.read_text().splitlines()
    for line, following in zip(lines, lines[1:]):
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif line == ".TP":
            found.setdefault(section, []).append(plain(following))
    return found


def tag_words(tags, section):
    return [re.split(r"[ ,]+", tag) for tag in tags[section]]


def test_groff_finds_nothing_to_warn_about():
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(PAGE)], capture_output=True, timeout=60)
    assert (r.returncode, r.stderr.decode()) == (0, "")


def test_the_page_has_its_sections(sections):
    assert list(sections) == ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ESCAPES", "ENVIRONMENT",
                              "EXIT STATUS", "FILES", "EXAMPLES"]


def grammar_commands():
    grammar = source("cli/grammar.cpp")
    names = re.findall(r'commandWord\{"([a-z-]+)"', grammar)
    assert {"ssh", "exec", "scp"} <= set(names), "no table of command words in grammar.cpp"
    return sorted(set(names))


def fixed_options():
    options = re.findall(r'word == "(-[-a-z]+)"', source("cli/help.cpp"))
    options += re.findall(r'== "(--[a-z]+)"', source("cli/grammar.cpp"))
    assert {"--help", "--version", "--licenses", "--json"} <= set(options)
    return sorted(set(options))


@pytest.mark.parametrize("command", grammar_commands())
def test_every_command_of_the_grammar_is_in_the_synopsis_and_has_an_entry(sections, tags, command):
    assert re.search(rf"^ *tarnwick (\[--json\] )?\[?{command}\b", sections["SYNOPSIS"], re.M)
    assert [command] in [words[:1] for words in tag_words(tags, "COMMANDS")]


@pytest.mark.parametrize("option", fixed_options())
def test_every_option_has_an_entry(tags, option):
    assert any(option in words for words in tag_words(tags, "OPTIONS"))


@pytest.mark.parametrize("form", [
    "tarnwick [ssh [id] [-- command ...]]",
    "tarnwick [--json] exec [id] [--] command ...",
    "tarnwick [--json] new",
    "tarnwick [--json] resume [id]",
    "tarnwick [--json] list",
    "tarnwick [--json] info [id]",
    "tarnwick [--json] stop [id]",
    "tarnwick [--json] doctor [id]",
    "tarnwick scp file [id]:path",
    "tarnwick scp [id]:path file",
    "tarnwick [--json] script.py|script.sh [argument ...]",
    "tarnwick [--json] start script.py|script.sh [argument ...]",
    "tarnwick [--json] attach [id]",
    "tarnwick ssh-config [id]",
    "tarnwick ssh-config --install [id]",
    "tarnwick ssh-config --uninstall [id]",
    "tarnwick tunnel [id]",
    "tarnwick forward [id] port[:remote-port] ...",
    "tarnwick --help | --version | --licenses",
])
def test_synopsis_form(sections, form):
    assert form in [line.strip() for line in sections["SYNOPSIS"].splitlines()]


def environment_variables():
    """The names that the sources look up in the environment: string literals
    on the lines that call getenv or an environment look-up."""
    names = set()
    for path in SRC.rglob("*"):
        if path.suffix not in (".cpp", ".h", ".in"):
            continue
        for line in path.read_text(errors="replace").splitlines():
            code = line.split("//")[0]
            if re.search(r"getenv|[Ee]nvironment", code):
                names.update(re.findall(r'"([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+)"', code))
    assert {"TARNWICK_HOME", "TARNWICK_TOKEN", "SSL_CERT_FILE", "SSL_CERT_DIR"} <= names
    return sorted(names)


@pytest.mark.parametrize("variable", environment_variables())
def test_every_environment_variable_has_an_entry(tags, variable):
    assert any(variable in words for words in tag_words(tags, "ENVIRONMENT"))


def test_every_session_escape_has_an_entry(tags):
    escapes = re.findall(r'"  (~.)  ', source("remote/escapes.cpp"))
    assert len(escapes) >= 3
    assert sorted(tags["ESCAPES"]) == sorted(escapes)


def test_exit_statuses(tags):
    # The entry ends an invocation that a caught signal cut short with the
    # status the signal itself would have given, 128 plus its number.
    assert "128 + result.err->signal" in source("entry.cpp")
    interrupted = str(128 + signal.SIGINT)
    assert tags["EXIT STATUS"] == ["0", "1", "status", interrupted, "128+N", "255"]


def test_the_keepalive_and_the_dead_path_are_described_with_the_programs_own_times(sections):
    header = source("platform/net/websocket.h")
    times = {name: re.search(name + r" = std::chrono::seconds\((\d+)\)", header).group(1)
             for name in ("pingAfter", "deadAfter")}
    text = " ".join(sections["DESCRIPTION"].split())
    assert f"sent nothing on it for {times['pingAfter']} seconds it sends a ping" in text
    assert f"nothing has come back for {times['deadAfter']} seconds" in text
    assert f"taken nothing of what was sent for {times['deadAfter']} seconds" in text


def test_a_fixed_option_after_ssh_or_exec_is_the_command_on_the_machine(sections, tarnwick, service):
    page = " ".join(sections["OPTIONS"].split())
    assert "ssh --help and exec --help run --help as the command line on the machine" in page
    assert tarnwick.run("new").returncode == 0
    for command in ("ssh", "exec"):
        passed = tarnwick.run(command, "--help")
        after_dashes = tarnwick.run(command, "--", "--help")
        assert passed.returncode not in (0, 1) and HELP not in passed.stdout, passed.stderr.decode()
        assert (passed.returncode, passed.stdout, passed.stderr) == \
            (after_dashes.returncode, after_dashes.stdout, after_dashes.stderr)
    assert tarnwick.run("stop").returncode == 0
