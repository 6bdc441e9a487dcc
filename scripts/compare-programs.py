#!/usr/bin/python3
"""Runs a list of command lines through two builds of the program against one
reference service and compares their standard output, standard error and
exit status byte for byte: a structure change must leave all three as they
were. Each line runs with the old program, then at once with the new one, on
the same service and login folder, so that both see the same account state.
The figures a run measures (time, memory, power), the machine's live readings
and the time stamps differ from one run to the next and are masked alike in
both.

    /usr/bin/python3 scripts/compare-programs.py OLD_PROGRAM NEW_PROGRAM PORT

Both programs are test-port builds for PORT."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ID = "tw_0123456789abcdef"

LINES = [
    [], ["--help"], ["--version"], ["--json"], ["bogus"], ["-x"], ["--json", "--json"],
    ["list"], ["--json", "list"], ["info"], ["--json", "info"], ["info", ID], ["info", "tw_"],
    ["list", ID], ["new", ID], ["new", "extra"], ["stop", "a", "b"],
    ["ssh", "--json"], ["--json", "ssh"], ["exec"], ["--json", "exec"],
    ["new"], ["--json", "new"], ["resume"], ["--json", "resume"], ["list"], ["--json", "list"],
    ["exec", "--", "echo", "hello"], ["exec", "--", "sh", "-c", "exit 3"], ["--json", "exec", "--", "true"],
    ["ssh", "--", "echo", "x y"], ["exec", ID, "--", "true"],
    ["hello.py"], ["missing.py"], ["--json", "hello.py"], ["fail.sh", "a", "b"], ["bad name.py"],
    ["scp"], ["scp", "a", "b"], ["scp", "hello.py", ":"], ["scp", "hello.py", ":copied.py"],
    ["scp", ":copied.py", "back.py"], ["scp", ":copied.py", "back.py"], ["scp", ":copied.py", "."],
    ["scp", ":missing.txt", "new.txt"], ["scp", "missing.txt", ":x"], ["--json", "scp", "a", ":b"],
    ["scp", ":logs/", "x"], ["ssh-config"], ["ssh-config", ID], ["--json", "tunnel"], ["tunnel", "host"],
    ["stop"], ["--json", "stop"], ["stop"], ["resume", "tw_fedcba9876543210"],
]

MASKS = [
    (re.compile(rb"\d+\.\d+ (s|MiB|W|KiB|B)\b"), rb"N \1"),
    (re.compile(rb'"(wall_ms|peak_mib|sampled_mib|board_mw|cpu_ms|load_1m|mem_available_mib)":[0-9.e+-]+'), rb'"\1":N'),
    (re.compile(rb'available\\": \d+'), b'available\\": N'),
    (re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"), b"TIME"),
    (re.compile(rb"run_[0-9a-f]{16}"), b"RUN"),
]


def masked(data):
    for pattern, replacement in MASKS:
        data = pattern.sub(replacement, data)
    return data


def wait_for(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("compare-programs: the reference service did not start")


def run(program, words, folder, env):
    done = subprocess.run([program] + words, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    program_name = os.path.basename(program).encode()
    def plain(data):
        return masked(data.replace(program.encode(), b"PROGRAM").replace(program_name, b"PROGRAM"))
    return plain(done.stdout), plain(done.stderr), done.returncode


def main():
    old, new, port = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
    with tempfile.TemporaryDirectory() as scratch:
        home = os.path.join(scratch, "home")
        folders = {p: os.path.join(scratch, name) for p, name in ((old, "old"), (new, "new"))}
        for folder in folders.values():
            os.makedirs(folder)
            shutil.copy(os.path.join(ROOT, "examples", "hello.py"), folder)
            with open(os.path.join(folder, "fail.sh"), "w") as f:
                f.write('echo "args: $*"; echo oops >&2; exit 4\n')
        env = dict(os.environ, TARNWICK_HOME=home)
        env.pop("TARNWICK_TOKEN", None)
        service = subprocess.Popen([sys.executable, os.path.join(ROOT, "reference", "service.py"), "--port",
                                    str(port), "--approve-all", "--machine-dir", os.path.join(scratch, "machine")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            os.makedirs(os.path.join(scratch, "machine"))
            wait_for(port)
            subprocess.run([old, "list"], env=env, capture_output=True, timeout=60)  # the login, once
            differ = 0
            for words in LINES:
                seen = [run(p, words, folders[p], env) for p in (old, new)]
                same = seen[0] == seen[1]
                differ += not same
                print(("same   " if same else "DIFFER ") + " ".join(words or ["(none)"]))
                if not same:
                    for name, a, b in zip(("stdout", "stderr", "status"), seen[0], seen[1]):
                        if a != b:
                            print(f"  {name}: old {a!r}\n  {name}: new {b!r}")
        finally:
            service.terminate()
            service.wait()
    print(f"{len(LINES)} command lines, {differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
