"""Shell completion of the command line: bash through its completion
variables, fish through `complete -C`, zsh typed into an interactive shell.
In a folder with two scripts, a text file and a subfolder; a stand-in
program on PATH and in the folder records it if completion ever runs it."""

import re
import shutil
import subprocess

import pexpect
import pytest

from .conftest import ROOT

COMPLETIONS = ROOT / "completions"
ID = "tw_0123456789abcdef"
COMMANDS = ["ssh", "exec", "new", "resume", "list", "info", "stop", "scp", "tunnel", "ssh-config", "start", "attach",
            "doctor", "forward"]
SCRIPTS = ["hello.py", "run.sh"]


@pytest.fixture
def folder(tmp_path):
    """The current folder of the completions, and the file that a run of the
    program would leave behind."""
    work = tmp_path / "work"
    work.mkdir()
    for name in [*SCRIPTS, "help.txt", "notes.txt"]:
        (work / name).write_text("")
    (work / "sub").mkdir()
    (work / "sub" / "deep.py").write_text("")
    ran = tmp_path / "ran"
    stand_in = f"#!/bin/sh\necho \"$@\" >> {ran}\n"
    for place in (tmp_path / "bin", work):
        place.mkdir(exist_ok=True)
        (place / "tarnwick").write_text(stand_in)
        (place / "tarnwick").chmod(0o755)
    yield work
    assert not ran.exists(), "completion ran the program: " + ran.read_text()


def shell_env(folder):
    return {"PATH": f"{folder.parent / 'bin'}:/usr/bin:/bin", "HOME": str(folder.parent), "TERM": "dumb",
            "LANG": "C.UTF-8"}


# ---- bash ------------------------------------------------------------------

def bash_words(line):
    """COMP_WORDS as bash makes them: words apart at blanks, and ':' (in the
    default COMP_WORDBREAKS) a word of its own."""
    words = re.findall(r"[^\s:]+|:+", line)
    if line.endswith(" ") or not words:
        words.append("")
    return words


def bash_complete(folder, line):
    """The candidates of _tarnwick for the line, with the cursor at its end."""
    words = bash_words(line)
    script = ('source "$1"; COMP_LINE=$2; COMP_POINT=${#2}; shift 2; COMP_WORDS=("$@"); '
              'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnwick; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", str(COMPLETIONS / "tarnwick.bash"),
                        line, *words], cwd=folder, env=shell_env(folder), capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return sorted(filter(None, r.stdout.decode().split("\n")))


@pytest.mark.parametrize("line,expected", [
    # The command from a prefix; the fixed options and --json from a dash.
    ("tarnwick st", ["start", "stop"]),
    ("./tarnwick re", ["resume"]),
    ("tarnwick ", sorted([*COMMANDS, *SCRIPTS, "sub"])),
    ("tarnwick -", ["--help", "--json", "--licenses", "--version"]),
    # Scripts from the folder, not other files; ssh and scp refuse --json.
    ("tarnwick h", ["hello.py"]),
    ("tarnwick sub/", ["sub/deep.py"]),
    ("tarnwick --json ", sorted(["exec", "info", "list", "new", "resume", "stop", "start", "attach", "doctor", *SCRIPTS,
                                 "sub"])),
    ("tarnwick --json s", ["start", "stop", "sub"]),
    # scp: a local file, then ":" for the remote side, or after a whole machine ID.
    ("tarnwick scp n", ["notes.txt"]),
    ("tarnwick scp ", sorted([":", *SCRIPTS, "help.txt", "notes.txt", "sub", "tarnwick"])),
    ("tarnwick scp hello.py ", [":"]),
    (f"tarnwick scp hello.py {ID}", [f"{ID}:"]),
    ("tarnwick scp hello.py tw_0123", []),
    (f"tarnwick scp hello.py {ID}:", []),
    ("tarnwick scp hello.py :logs/x", []),
    # After a remote first side (split by bash at the colon) the local name.
    (f"tarnwick scp {ID}:logs/out.txt n", ["notes.txt"]),
    ("tarnwick scp :out.txt he", ["hello.py", "help.txt"]),
    ("tarnwick scp hello.py : ", []),
    # ssh and exec: "--" after the optional ID; the remote command is not completed.
    ("tarnwick exec ", ["--"]),
    (f"tarnwick ssh {ID} ", ["--"]),
    ("tarnwick exec -- ", []),
    ("tarnwick exec ls ", []),
    # A script's arguments are local files; other commands take nothing.
    ("tarnwick hello.py n", ["notes.txt"]),
    ("tarnwick new ", []),
    ("tarnwick --help ", []),
    # The two commands for OpenSSH: an optional ID and nothing else; not with --json.
    ("tarnwick tu", ["tunnel"]),
    ("tarnwick ssh", ["ssh", "ssh-config"]),
    (f"tarnwick tunnel {ID} ", []),
    # ssh-config: --install or --uninstall first, then nothing is completed.
    ("tarnwick ssh-config ", ["--install", "--uninstall"]),
    ("tarnwick ssh-config --u", ["--uninstall"]),
    ("tarnwick ssh-config --install ", []),
    (f"tarnwick ssh-config {ID} ", []),
    ("tarnwick --json ssh-config ", []),
    ("tarnwick --json ss", []),
    # start takes a script and its arguments, as a script run does; attach an optional ID.
    ("tarnwick start ", sorted([*SCRIPTS, "sub"])),
    ("tarnwick --json start h", ["hello.py"]),
    ("tarnwick start hello.py n", ["notes.txt"]),
    ("tarnwick at", ["attach"]),
    ("tarnwick attach ", []),
    # doctor: an optional ID and nothing else, with or without --json.
    ("tarnwick do", ["doctor"]),
    ("tarnwick --json do", ["doctor"]),
    (f"tarnwick doctor {ID} ", []),
    # forward: the ports are typed, not offered; not with --json.
    ("tarnwick fo", ["forward"]),
    ("tarnwick forward ", []),
    (f"tarnwick forward {ID} 8888 ", []),
    ("tarnwick --json fo", []),
])
def test_bash(folder, line, expected):
    assert bash_complete(folder, line) == expected


def test_bash_registers_the_function_for_the_command():
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", 'source "$1"; complete -p tarnwick', "bash",
                        str(COMPLETIONS / "tarnwick.bash")], capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, b"complete -F _tarnwick tarnwick\n")


# ---- fish ------------------------------------------------------------------

needs_fish = pytest.mark.skipif(not shutil.which("fish"), reason="fish is not installed")


def fish_complete(folder, line):
    r = subprocess.run(["fish", "--no-config", "-c", 'source $argv[1]; complete -C $argv[2]',
                        str(COMPLETIONS / "tarnwick.fish"), line],
                       cwd=folder, env=shell_env(folder), capture_output=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")
    return sorted(entry.split("\t")[0] for entry in r.stdout.decode().splitlines())


@needs_fish
def test_fish_file_parses():
    r = subprocess.run(["fish", "--no-config", "--no-execute", str(COMPLETIONS / "tarnwick.fish")],
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")


@needs_fish
@pytest.mark.parametrize("line,expected", [
    ("tarnwick st", ["start", "stop"]),
    ("tarnwick -", ["--help", "--json", "--licenses", "--version"]),
    ("tarnwick h", ["hello.py"]),
    ("tarnwick --json ", sorted(["exec", "info", "list", "new", "resume", "stop", "start", "attach", "doctor", *SCRIPTS,
                                 "sub/"])),
    ("tarnwick start ", sorted([*SCRIPTS, "sub/"])),
    ("tarnwick start hello.py n", ["notes.txt"]),
    ("tarnwick attach ", []),
    ("tarnwick scp hello.py ", [":"]),
    (f"tarnwick scp hello.py {ID}", [f"{ID}:"]),
    (f"tarnwick scp hello.py {ID}:", []),
    (f"tarnwick scp {ID}:out.txt n", ["notes.txt"]),
    (f"tarnwick exec {ID} ", ["--"]),
    ("tarnwick exec -- ", []),
    ("tarnwick tu", ["tunnel"]),
    ("tarnwick ssh-config ", ["--install", "--uninstall"]),
    ("tarnwick ssh-config --i", ["--install"]),
    ("tarnwick ssh-config --uninstall ", []),
    ("tarnwick --json ssh-config ", []),
    ("tarnwick --json do", ["doctor"]),
    ("tarnwick fo", ["forward"]),
    ("tarnwick forward ", []),
])
def test_fish(folder, line, expected):
    assert fish_complete(folder, line) == expected


# ---- zsh -------------------------------------------------------------------

needs_zsh = pytest.mark.skipif(not shutil.which("zsh"), reason="zsh is not installed")


@needs_zsh
def test_zsh_file_parses():
    r = subprocess.run(["zsh", "-n", str(COMPLETIONS / "_tarnwick")], capture_output=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")


@needs_zsh
def test_zsh_completes_in_an_interactive_shell(folder):
    """Each line is typed with a tab and run: a shell function of the program's
    name prints the words that completion made of it."""
    shell = pexpect.spawn("zsh", ["-f", "-i"], cwd=str(folder), env=shell_env(folder), timeout=20,
                          encoding="utf-8", dimensions=(24, 200))
    try:
        # The quotes keep the echo of this line from reading as its output.
        shell.sendline(f"PS1='> '; fpath=({COMPLETIONS} $fpath); autoload -Uz compinit; compinit -u -D; "
                       "tarnwick() { print -r -- \"wo\"\"rds:[$*]\" }; print re''ady")
        shell.expect_exact("ready\r\n")
        for typed, words in [
            ("tarnwick sto", "stop"),
            ("tarnwick att", "attach"),
            ("tarnwick start hel", "start hello.py"),
            ("tarnwick --js", "--json"),
            ("tarnwick doc", "doctor"),
            ("tarnwick hel", "hello.py"),
            ("tarnwick scp hello.py ", "scp hello.py :x"),
            (f"tarnwick scp hello.py {ID}", f"scp hello.py {ID}:x"),
            ("tarnwick exec ", "exec -- x"),
            ("tarnwick ssh-config --u", "ssh-config --uninstall"),
            ("tarnwick forw", "forward"),
        ]:
            # The x after the tab shows where the completion left the cursor.
            tail = "x" if typed.endswith(" ") or typed.endswith(ID) else ""
            shell.send(typed + "\t" + tail + "\r")
            shell.expect(r"words:\[(.*?)\]\r\n")
            assert shell.match.group(1) == words, typed
    finally:
        shell.close(force=True)
