"""The reference service on its own: runs of scripts and commands on the
machine, their output, limits and end."""

import asyncio
import os
import signal

import pytest

from tests.e2e.conftest import E2E_PORT, Service
from tests.e2e.reference_client import Api, entries, group_alive, on_a_lease, written


SCRIPT = b"""import sys, time
print("args", sys.argv[1:])
sys.stdout.buffer.write(b"bad \\xff byte\\n")
blob = b"x" * (48 * 1024 * 1024)
time.sleep(0.2)
sys.exit(3)
"""


def test_script_run_reports_output_exit_code_and_measurements(service):
    async def scenario(api, lease):
        status, started = await api.start(lease["id"], ["a b", "-x"], "probe.py", SCRIPT)
        assert status == 200, started
        result = await api.finished(started["id"])
        assert result["output"] == "args ['a b', '-x']\nbad \ufffd byte\n"
        assert result["exit_code"] == 3 and result["truncated"] is False
        metrics = result["metrics"]
        assert 200 <= metrics["wall_ms"] < 20000 and 48 < metrics["sampled_mib"] < 200
        assert "board_mw" not in metrics and "peak_mib" not in metrics

    on_a_lease(service, scenario)


# What the machine's folder holds under the script's name: a file the user
# edits there, or a link that leads out of it.
@pytest.mark.parametrize("kept", ["file", "link"])
def test_script_runs_from_a_private_folder_in_the_machine_folder(start_service, tmp_path, kept):
    folder = tmp_path / "machine"
    service = start_service("--approve-all", "--machine-dir", str(folder))
    if kept == "file":
        (folder / "notes.sh").write_text("edited by the user\n")
        (folder / "notes.sh").chmod(0o664)
    else:
        os.symlink(tmp_path / "outside", folder / "notes.sh")
    before = entries(folder)
    script = b'pwd; echo "$HOME"; echo "$0"; stat -c %a "$0" "${0%/*}"\n'

    async def scenario(api, lease):
        status, started = await api.start(lease["id"], [], "notes.sh", script)
        assert status == 200, started
        return await api.finished(started["id"])

    result = on_a_lease(service, scenario)
    assert result["exit_code"] == 0, result["output"]
    working, home, path, script_mode, folder_mode = result["output"].splitlines()
    assert (working, home) == (str(folder), str(folder))
    assert os.path.basename(path) == "notes.sh" and not path.startswith(str(folder) + "/")
    assert (script_mode, folder_mode) == ("600", "700")
    assert not os.path.exists(os.path.dirname(path))  # gone with the run
    assert entries(folder) == before and not (tmp_path / "outside").exists()


def test_script_folder_goes_when_the_service_stops(start_service, tmp_path):
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))

    async def scenario(api, lease):
        await api.start(lease["id"], [], "long.sh", b'echo "$0" > where; sleep 60\n')
        return (await written(tmp_path / "where")).strip()

    path = on_a_lease(service, scenario)
    assert os.path.exists(path)
    service.proc.send_signal(signal.SIGTERM)
    assert service.proc.wait(timeout=10) == 0
    assert not os.path.exists(os.path.dirname(path))


def test_a_script_that_cannot_start_leaves_no_folder(tmp_path):
    temporary, folder = tmp_path / "tmp", tmp_path / "machine"
    temporary.mkdir()
    with Service(E2E_PORT, ["--approve-all", "--machine-dir", str(folder)],
                 wrapper=["env", f"TMPDIR={temporary}"]) as service:
        folder.rmdir()  # so the program cannot start in it

        async def scenario(api, lease):
            return await api.start(lease["id"], [], "job.sh", b"true\n")

        status, answer = on_a_lease(service, scenario)
    assert status == 400 and answer["error"].startswith("cannot start /bin/bash"), answer
    assert list(temporary.iterdir()) == []


def test_a_command_run_has_the_machine_folder_as_home(start_service, tmp_path):
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))

    async def scenario(api, lease):
        status, started = await api.start(lease["id"], ["/bin/bash", "-c", 'echo "$HOME"; cd /; cd; pwd'])
        assert status == 200
        return await api.finished(started["id"])

    result = on_a_lease(service, scenario)
    assert (result["output"], result["exit_code"]) == (f"{tmp_path}\n{tmp_path}\n", 0)


@pytest.mark.parametrize("args, output, code", [
    (["/bin/bash", "-c", "echo out; echo err >&2; exit 7"], "out\nerr\n", 7),
    (["/bin/bash", "-c", "kill -KILL $$"], "", 137),
    (["/bin/bash", "-c", "read line || echo no input"], "no input\n", 0),
])
def test_command_run(service, args, output, code):
    async def scenario(api, lease):
        status, started = await api.start(lease["id"], args)
        assert status == 200
        result = await api.finished(started["id"])
        assert (result["output"], result["exit_code"]) == (output, code)
        # A small program is not charged with the service's own memory.
        assert result["metrics"].get("sampled_mib", 0) < 16

    on_a_lease(service, scenario)


@pytest.mark.parametrize("body", [
    {"args": ["x"], "name": ".hidden.py", "data": ""},
    {"args": [], "name": "run.rb", "data": ""},
    {"args": [], "name": "a" * 95 + ".py", "data": ""},
    {"args": [], "name": "../up.py", "data": ""},
    {"args": [], "name": "ok.py", "data": "***"},
    {"args": [], "name": "ok.py"},
    {"args": "ls"},
    {"args": [1]},
    {"args": []},
])
def test_run_refuses_a_malformed_request(service, body):
    async def scenario(api, lease):
        status, answer = await api.call("POST", "/v1/run", dict(body, lease=lease["id"]))
        assert status == 400 and answer["error"]

    on_a_lease(service, scenario)


def test_run_needs_the_current_lease(service):
    async def scenario(api, lease):
        assert await api.start("lease_other", ["/bin/true"]) == (409, {"error": "current lease is required"})
        other = await Api(service).login()
        assert (await other.start(lease["id"], ["/bin/true"]))[0] == 409

    on_a_lease(service, scenario)


def test_output_grows_while_running_and_is_capped(service):
    async def scenario(api, lease):
        line = "echo first; sleep 0.5; head -c 200000 /dev/zero | tr '\\0' x"
        status, started = await api.start(lease["id"], ["/bin/bash", "-c", line])
        assert status == 200
        state = (await api.me())["run"]
        while state["output"] == "":
            state = (await api.me())["run"]
        assert state["state"] == "running" and state["output"] == "first\n"
        result = await api.finished(started["id"])
        assert result["truncated"] is True and len(result["output"]) == 128 * 1024
        assert result["output"].startswith("first\nxxx")

    on_a_lease(service, scenario)


def test_run_is_killed_at_the_time_limit(start_service):
    service = start_service("--approve-all", "--run-time-limit", "0.5")

    async def scenario(api, lease):
        status, started = await api.start(lease["id"], ["/bin/bash", "-c", "echo begun; sleep 30"])
        result = await api.finished(started["id"], timeout=5)
        assert result["exit_code"] == 137 and result["timed_out"] is True and result["output"] == "begun\n"
        assert result["metrics"]["wall_ms"] < 3000

    on_a_lease(service, scenario)


def test_new_run_replaces_the_last(service):
    async def scenario(api, lease):
        _, first = await api.start(lease["id"], ["/bin/bash", "-c", "sleep 30"])
        _, second = await api.start(lease["id"], ["/bin/bash", "-c", "echo second"])
        assert first["id"] != second["id"]
        assert (await api.finished(second["id"]))["output"] == "second\n"

    on_a_lease(service, scenario)


def test_stopping_the_service_ends_running_programs(start_service, tmp_path):
    service = start_service("--approve-all", "--machine-dir", str(tmp_path))

    async def scenario(api, lease):
        await api.start(lease["id"], ["/bin/bash", "-c", "echo $$ > pid; sleep 60"])
        return int(await written(tmp_path / "pid"))

    pid = on_a_lease(service, scenario)
    assert group_alive(pid)
    service.proc.send_signal(signal.SIGTERM)
    assert service.proc.wait(timeout=10) == 0
    assert not group_alive(pid)


def test_an_ended_run_stays_in_the_account_state(service):
    async def scenario(api, lease):
        _, started = await api.start(lease["id"], ["/bin/bash", "-c", "echo kept; exit 4"])
        ended = await api.finished(started["id"])
        await asyncio.sleep(1)
        # Other logins come and go; the account's record of its run stays as it ended.
        await (await Api(service).login()).me()
        later = (await api.me())["run"]
        assert later == ended
        assert later["output"] == "kept\n" and later["exit_code"] == 4 and "wall_ms" in later["metrics"]

    on_a_lease(service, scenario)


def test_a_run_goes_on_after_its_client_has_gone(service, tmp_path):
    """The client that starts the run is a process of its own that is killed
    at once; the run still ends by itself and reports what it printed."""
    async def scenario(api, lease):
        starter = ("import json, sys, urllib.request\n"
                   "body = json.dumps({'lease': sys.argv[3], 'args': ['/bin/bash', '-c', 'sleep 1; echo late']})\n"
                   "request = urllib.request.Request(sys.argv[1] + '/v1/run', body.encode(), "
                   "{'Authorization': 'Bearer ' + sys.argv[2], 'Content-Type': 'application/json'})\n"
                   "print(json.load(urllib.request.urlopen(request))['id'], flush=True)\n"
                   "import time; time.sleep(60)\n")
        proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", "-c", starter, api.url, api.token, lease["id"], stdout=asyncio.subprocess.PIPE)
        run_id = (await proc.stdout.readline()).decode().strip()
        proc.kill()
        await proc.wait()
        result = await api.finished(run_id)
        assert result["output"] == "late\n" and result["exit_code"] == 0

    on_a_lease(service, scenario)
