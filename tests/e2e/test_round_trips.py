"""How many round trips each command takes from its start to its exit, over
the network test bed with a long fixed delay, so that the program's and the
service's own work is small beside one round trip: the count is the wall
time over the round trip, rounded. The most each command may take is the
README's table of round trips, which also says where each one goes; a
command that takes more fails. Needs root and the bed's tools (skipped
otherwise); about a minute."""

import os
import re
import shutil
import subprocess
import time

import pytest

from .conftest import E2E_PORT, ROOT, Service
from .test_networks import Across
from .test_openssh import OpenSsh
from .test_ssh import text

from ..netbed.netbed import Netbed, unavailable

pytestmark = [pytest.mark.network,
              pytest.mark.skipif(unavailable() is not None, reason=str(unavailable()))]

RTT_MS = 200  # no jitter: every round trip is the same
README = ROOT / "README.md"


def readme_table():
    """The README's round-trip table: each command as it is written there,
    with its count."""
    rows = {}
    section = README.read_text().split("### Round trips", 1)[1].split("\n#", 1)[0]
    for line in section.splitlines():
        if found := re.match(r"\| `([^`]+)` \| (\d+) \|", line):
            rows[found.group(1)] = int(found.group(2))
    return rows


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    work = tmp_path_factory.mktemp("rtt")
    with Netbed(name=f"rtt{os.getpid()}", rtt=RTT_MS, ports=[E2E_PORT]) as made:
        with made.inside("service"):
            service = Service(E2E_PORT, ["--approve-all"])
        try:
            program = Across(made, work / "login")
            first = program.run("exec", "true")  # the login and the lease, outside the counts
            assert first.returncode == 0, text(first.stderr)
            yield made, program, work
        finally:
            service.stop()


def counted(bed, argv, env=None, cwd=None):
    """The round trips of one run of argv in the client namespace."""
    with bed.inside("client"):
        begun = time.monotonic()
        done = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, env=env, cwd=cwd, timeout=60)
        wall = time.monotonic() - begun
    assert done.returncode == 0, (argv, text(done.stderr))
    return wall / (RTT_MS / 1000)


def commands(program, work):
    """Each command of the table, as a function that runs it once, in the
    table's order."""
    one_byte = work / "one.bin"
    one_byte.write_bytes(b"x")
    empty_script = work / "empty.py"
    empty_script.write_text("")
    openssh = OpenSsh(program, work / "openssh")

    def ours(*args):
        return lambda bed: counted(bed, program.command(*args), env=program.env(), cwd=work)

    def download(bed):
        (work / "back.bin").unlink(missing_ok=True)
        return counted(bed, program.command("scp", ":one.bin", str(work / "back.bin")), env=program.env())

    return {
        "list": ours("list"),
        "exec -- true": ours("exec", "--", "true"),
        "ssh -- true": ours("ssh", "--", "true"),
        "scp FILE :PATH": ours("scp", str(one_byte), ":one.bin"),
        "scp :PATH FILE": download,
        "ssh tarnwick true": lambda bed: counted(bed, openssh.argv("ssh", "tarnwick", "true"), env=openssh.env),
        "./tarnwick FILE.py": ours(str(empty_script)),
        "attach": ours("attach"),  # the run of the row above, which has ended
    }


def test_the_table_names_every_command_measured(bed):
    _, program, work = bed
    assert set(readme_table()) == set(commands(program, work))


@pytest.mark.skipif(shutil.which("ssh") is None, reason="ssh is missing (Debian package openssh-client)")
def test_no_command_takes_more_round_trips_than_its_table_row(bed):
    made, program, work = bed
    table = readme_table()
    measured = {name: run(made) for name, run in commands(program, work).items()}
    print("round trips:", "; ".join(f"{name}: {count:.2f}" for name, count in measured.items()))
    over = {name: (round(count, 2), table[name]) for name, count in measured.items() if round(count) > table[name]}
    assert not over, f"more round trips than the README's table allows (measured, allowed): {over}"
