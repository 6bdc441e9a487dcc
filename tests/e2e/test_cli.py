"""The command line as a user meets it: the four fixed options byte for byte,
usage errors in text and in JSON, and the local check of scp against real files."""

import json
import os
import platform
import signal
import socket

import pytest

from .conftest import E2E_PORT, ROOT
from .support import running

HELP = (
    b"Rent the Jetson Orin Nano.\n"
    b"\n"
    b"  ./tarnwick ssh              Start or reconnect to your terminal\n"
    b"  ./tarnwick exec -- shaders  Compare two Vulkan compute shaders\n"
    b"  ./tarnwick stop             Stop the rental and keep your home folder\n"
    b"\n"
    b"Use new to print a machine ID, resume to restart it, and list to check its state.\n"
    b"Copy a file with ./tarnwick scp hello.cu :hello.cu or reverse the two paths.\n"
    b"A single Python or Bash file also works, e.g. ./tarnwick test.py.\n"
    b"Only use public or synthetic data. No outbound network."
)
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}[platform.machine()]
VERSION = f"tarnwick 3 (linux/{ARCH})\n".encode()
NOTICES = (ROOT / "src" / "cli" / "notices.txt").read_bytes()

TRY_HELP = "try ./tarnwick ssh or ./tarnwick --help"
COPY_USAGE = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file"
NOT_REGULAR = "select one regular file up to 128 MiB"
NOT_NEW = "choose a new local filename"
LIMIT = 134217728
ID = "tw_0123456789abcdef"


def json_error(message):
    return json.dumps({"error": message}, separators=(",", ":")).encode() + b"\n"


def text_error(message):
    return b"tarnwick: " + message.encode() + b"\n"


def test_help_text_is_512_bytes():
    assert len(HELP) == 512


@pytest.mark.parametrize("option,expected", [
    ("-h", HELP + b"\n"),
    ("--help", HELP + b"\n"),
    ("--version", VERSION),
    ("--licenses", NOTICES),
])
def test_fixed_option_alone_prints_its_text(plain_tarnwick, option, expected):
    r = plain_tarnwick.run(option)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")


def test_notices_follow_their_layout():
    text = NOTICES.decode("ascii")
    assert text.endswith("\n") and not text.endswith("\n\n")
    title, blank, *_ = text.split("\n")
    assert "tarnwick" in title and blank == ""
    assert "\n\n\n" not in text
    for library in ("Boost", "OpenSSL", "libssh2", "zlib", "libstdc++", "libgcc"):
        assert library in text


@pytest.mark.parametrize("args", [
    ["-h", "ssh"], ["--help", "--help"], ["--version", "x"], ["--licenses", "--licenses"],
    ["-H"], ["--HELP"], ["-help"], ["---help"], ["--Version"], ["-version"], ["--licence"],
    ["--LICENSES"], ["-licenses"], ["--help "],
])
def test_fixed_option_in_company_or_other_spelling_is_a_usage_error(plain_tarnwick, args):
    r = plain_tarnwick.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error(TRY_HELP))


USAGE_ERRORS = [
    (["new", "x"], "unexpected argument. See ./tarnwick --help"),
    (["info", ID, "x"], "unexpected argument. See ./tarnwick --help"),
    (["list", ID], "invalid machine ID"),
    (["ssh", "tw_"], "invalid machine ID"),
    (["exec"], "try ./tarnwick exec -- shaders"),
    (["exec", ID, "--"], "try ./tarnwick exec -- shaders"),
    (["test.PY"], TRY_HELP),
    (["-x.py"], TRY_HELP),
    ([""], TRY_HELP),
    (["scp", "a.txt", "b.txt"], COPY_USAGE),
    (["scp", "notes.txt", "TW_0123456789ABCDEF:x"], COPY_USAGE),
    (["scp", ":logs/", "x"], COPY_USAGE),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS)
def test_usage_error_in_text(plain_tarnwick, args, message):
    r = plain_tarnwick.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error(message))


@pytest.mark.parametrize("args,message", [
    (["--help"], TRY_HELP),
    (["-h"], TRY_HELP),
    (["--json"], TRY_HELP),
    (["ssh"], "use exec for JSON output"),
    (["ssh", "tw_zz"], "invalid machine ID"),
    (["scp", "notes.txt", ":"], "scp writes a file directly. Omit --json"),
    (["scp"], "scp writes a file directly. Omit --json"),
    (["new", "x"], "unexpected argument. See ./tarnwick --help"),
    (["exec"], "try ./tarnwick exec -- shaders"),
])
def test_usage_error_after_json_is_a_json_object(plain_tarnwick, args, message):
    r = plain_tarnwick.run("--json", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, json_error(message), b"")


def test_markup_characters_are_escaped_in_json_and_kept_in_text(plain_tarnwick, tmp_path):
    # The script's folder does not exist, so its path comes back in the error.
    script = "d<&>/run.py"
    r = plain_tarnwick.run("--json", script, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr == b""
    assert r.stdout.endswith(b"}\n") and r.stdout.count(b"\n") == 1
    assert b"d\\u003c\\u0026\\u003e/run.py" in r.stdout
    assert not any(c in r.stdout for c in b"<>&")
    assert script in json.loads(r.stdout)["error"]

    r = plain_tarnwick.run(script, cwd=tmp_path)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(b"tarnwick: ") and script.encode() in r.stderr


# ---- scp: the local side is checked before anything is sent ----------------

@pytest.fixture
def work(tmp_path):
    """The current folder of the copies, apart from the login folder."""
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.fixture
def offline(tarnwick, work):
    """The test build with a token and nothing listening on its port, so that a
    copy that passes the local check fails on its first request instead."""
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", E2E_PORT)) == 0:
            pytest.skip(f"something listens on port {E2E_PORT}")

    def run(*args):
        return tarnwick.run("scp", *args, cwd=work, env={"TARNWICK_TOKEN": "x"}, timeout=30)
    return run


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def assert_passes_local_check(r):
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(b"tarnwick: ")
    for message in (NOT_REGULAR, NOT_NEW, COPY_USAGE, "lstat "):
        assert message.encode() not in r.stderr


def test_upload_of_exactly_128_mib_passes_and_one_byte_more_fails(offline, work):
    sparse(work / "limit.bin", LIMIT)
    sparse(work / "over.bin", LIMIT + 1)
    assert_passes_local_check(offline("limit.bin", ":"))
    r = offline("over.bin", ":")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error(NOT_REGULAR))


def make_symlink(folder):
    (folder / "small.txt").write_bytes(b"hi\n")
    os.symlink("small.txt", folder / "link.txt")
    return "link.txt"


def make_fifo(folder):
    os.mkfifo(folder / "pipe")
    return "pipe"


def make_folder(folder):
    (folder / "dir").mkdir()
    return "dir"


@pytest.mark.parametrize("make", [make_symlink, make_fifo, make_folder])
def test_upload_of_anything_but_a_regular_file_fails(offline, work, make):
    r = offline(make(work), ":x")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error(NOT_REGULAR))


def test_upload_of_a_missing_file_reports_the_system_error(offline, work):
    r = offline("missing.txt", f"{ID}:x")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error("lstat missing.txt: no such file or directory"))


def make_file(folder):
    (folder / "saved.log").write_bytes(b"old")
    return "saved.log"


def make_dangling(folder):
    os.symlink("nowhere", folder / "saved.log")
    return "saved.log"


def make_occupied_folder(folder):
    (folder / "into").mkdir()
    (folder / "into" / "run.log").write_bytes(b"old")
    return "into"


@pytest.mark.parametrize("make", [make_file, make_dangling, make_occupied_folder])
def test_download_over_an_existing_name_fails(offline, work, make):
    target = make(work)
    r = offline(":logs/run.log", target)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", text_error(NOT_NEW))
    assert not (work / "nowhere").exists()


@pytest.mark.parametrize("target", ["new.log", "."])
def test_download_to_a_new_name_passes(offline, work, target):
    assert_passes_local_check(offline(":logs/run.log", target))
    assert sorted(os.listdir(work)) == []


# ---- the interrupt -----------------------------------------------------------

@pytest.mark.parametrize("json_mode", [False, True])
def test_interrupts_cancel_the_request_and_exit_130(tarnwick, silent_service, json_mode):
    args = ["--json", "list"] if json_mode else ["list"]
    with running(tarnwick.start(*args, env={"TARNWICK_TOKEN": "x"})) as proc:
        connection, _ = silent_service.accept()
        with connection:
            # Later interrupts while the command winds down must not end the process.
            for _ in range(3):
                proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
    assert proc.returncode == 130
    if json_mode:
        assert err == b""
        assert json.loads(out)["error"].endswith("interrupt signal received")
        assert out.endswith(b"}\n") and out.count(b"\n") == 1
    else:
        assert out == b""
        assert err.startswith(b"tarnwick: ") and err.endswith(b"interrupt signal received\n")
        assert err.count(b"\n") == 1
