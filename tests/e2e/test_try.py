"""scripts/try.sh, run from a copy of the repository whose set-up and build
are stand-ins that write down how they were called: its port, the check
that the port is free before anything is set up, and what it shows at the
end. The program it "builds" is the test-port build, so the run itself is
real, against the reference service on that port."""

import re
import shutil
import subprocess
import time

import pytest

from .conftest import BUILD, E2E_PORT, ROOT
from .support import client_env, wait_port_free

CMAKE = """#!/bin/bash
echo "cmake $*" >>"$TRY_CALLS"
if [ "$1" = --build ]; then
  mkdir -p "$2" && ln -sfn "$TRY_PROGRAM" "$2/tarnwick"
fi
"""


def clone(tmp_path, setup_status):
    """A copy of what try.sh uses, with a set-up that exits with setup_status;
    the environment to run it with and the file of calls."""
    top = tmp_path / "clone"
    (top / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "try.sh", top / "scripts" / "try.sh")
    for shared in ("README.md", "reference", "examples"):
        (top / shared).symlink_to(ROOT / shared)
    setup = top / "scripts" / "setup.sh"
    setup.write_text(f'#!/bin/bash\necho setup >>"$TRY_CALLS"\nexit {setup_status}\n')
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(CMAKE)
    for stand_in in (setup, tools / "cmake"):
        stand_in.chmod(0o755)
    calls = tmp_path / "calls"
    calls.touch()
    env = client_env(tmp_path / "login")
    env.update(PATH=f"{tools}:{env['PATH']}", TRY_CALLS=str(calls), TRY_PROGRAM=str(BUILD / "tarnwick-e2e"))
    return top / "scripts" / "try.sh", env, calls


def run_try(script, env, *args, timeout=60):
    return subprocess.run([str(script), *args], env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_a_busy_port_fails_at_once_before_set_up_and_build(tmp_path, silent_service):
    script, env, calls = clone(tmp_path, setup_status=1)
    started = time.monotonic()
    done = run_try(script, env, "--port", str(E2E_PORT), timeout=20)
    assert done.returncode == 1 and time.monotonic() - started < 5
    assert done.stderr.decode() == (f"try.sh: port {E2E_PORT} is already in use; stop what listens there, "
                                    "or choose another with --port N\n")
    assert calls.read_text() == "" and not (script.parent.parent / "build-try").exists()


@pytest.mark.parametrize("args", [["--port"], ["--port", "0"], ["--port", "65536"], ["--port", "80x"],
                                  ["--port", "08080"], ["--port=", "1"], ["--ports", "9000"], ["extra"]])
def test_a_wrong_port_argument_is_a_usage_error(tmp_path, args):
    script, env, calls = clone(tmp_path, setup_status=1)
    done = run_try(script, env, *args, timeout=20)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.startswith(b"usage: ./scripts/try.sh [--port N]")
    assert calls.read_text() == ""


def quick_start(port):
    """The README's Quick start commands, from starting the service to
    stopping it, with the service on `port`."""
    block = re.search(r"^    /usr/bin/python3 reference/service\.py .*?^    kill %1.*?\n",
                      (ROOT / "README.md").read_text(), re.S | re.M).group(0)
    return block.replace("--port 8080 ", f"--port {port} ")


def test_the_port_reaches_build_and_service_and_the_next_commands_name_it(tmp_path):
    script, env, calls = clone(tmp_path, setup_status=0)
    wait_port_free(E2E_PORT)
    done = run_try(script, env, f"--port={E2E_PORT}")
    errors = done.stderr.decode()
    assert done.returncode == 0, errors
    assert calls.read_text().splitlines() == [
        "setup", f"cmake -S . -B build-try -G Ninja -DTARNWICK_TEST_PORT={E2E_PORT}",
        "cmake --build build-try --target tarnwick"]
    assert done.stdout.startswith(b"Hello from ")
    assert errors.endswith("\ntry.sh: to go on, start the service and try the first five commands:\n\n"
                           + quick_start(E2E_PORT))
    assert f"--port {E2E_PORT} --approve-all" in errors and "8080" not in errors
