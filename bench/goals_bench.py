"""The program's own commands, OpenSSH straight to sshd and OpenSSH through
the program's tunnel, side by side on the network test bed, against the
goals of the copy and exec paths.

Run by hand (not part of the test suite), as root, with /usr/bin/python3,
under the end-to-end lock (the bed's namespaces and the fixed ports would
disturb a test run), against a release-way build whose test port is --port:

    cmake -S . -B build-release-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON \\
        -DTARNWICK_E2E_PORT=18461
    cmake --build build-release-test --target tarnwick-e2e
    flock /tmp/tarnwick-e2e.lock /usr/bin/python3 -m bench.goals_bench --build build-release-test --port 18461 \\
        [--rtt 20,80] [--runs 5] [--size 64] [--cpu-size 128] [--bed NAME]

On the bed's service side run OpenSSH's sshd (tests/e2e/real_sshd.py) and
the reference service fronting it with --ssh-backend. Three clients:

- A: the program itself, `exec -- true` and `scp` up and down;
- B: OpenSSH's ssh and scp straight to sshd's port;
- C: OpenSSH's ssh and scp through `tarnwick tunnel`, with the block that
  `ssh-config` prints.

At each round-trip delay each figure is the median wall time of --runs runs,
the clients taking turns. Each copy of --size MiB of random bytes ends once
its file is on disk: the time of a download takes in the fsync of the local
file, the time of an upload the fsync of the file that sshd wrote. "TCP" is
the limit of the path: the same bytes over one plain TCP connection through
the same bridge and delay, from a process on one side to one on the other;
"of TCP" says how much of that rate each copy reaches.

Then, on loopback (the clients on the service side, next to the servers),
the client's CPU time for copies of --cpu-size MiB, A against B, median of
--runs: user + system of the client and its children, as wait4 gives it
(the kernel's own accounting, not GNU time's 10 ms steps).

The goals: A's exec at the largest delay at most 0.75 times B's; every copy
of A at every delay at most 0.9 times C's; A's CPU at most 0.4 times B's both
ways.
"""

import argparse
import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from bench.harness import bed_program, servers, set_path, spawn
from bench.openssh_bench import ALIAS, OpenSsh, give_to
from tests.e2e import real_sshd
from tests.e2e.support import client_env, digest, random_file
from tests.netbed.netbed import Netbed

ROOT = Path(__file__).resolve().parents[1]
SCP = "/usr/bin/scp"
CLIENTS = ("A", "B", "C")
EXEC_GOAL, COPY_GOAL, CPU_GOAL = 0.75, 0.9, 0.4
BLOCK = 1 << 20


def flushed(path):
    """The time to put `path` on disk."""
    begun = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.perf_counter() - begun


class Clients:
    """The three clients' commands: exec, upload and download."""

    def __init__(self, program, env, openssh, sshd, copies):
        self.program, self.env, self.openssh, self.sshd = program, env, openssh, sshd
        self.source, self.back, self.remote = copies.source, copies.back, copies.remote

    def scp(self, name):
        host = "direct" if name == "B" else ALIAS
        return [SCP, "-q", "-F", str(self.openssh.config), "-o", "BatchMode=yes"], host, self.openssh.env

    def exec(self, name):
        if name == "A":
            return lambda: spawn([self.program, "exec", "--", "true"], self.env)
        return lambda: spawn([*self.openssh.ssh_argv(), "direct" if name == "B" else ALIAS, "true"],
                             self.openssh.env)

    def upload(self, name):
        landed = self.sshd.home / f"goals-{name}.bin"
        if name == "A":
            argv, env = [self.program, "scp", str(self.source), ":" + landed.name], self.env
        else:
            scp, host, env = self.scp(name)
            argv = [*scp, str(self.source), f"{host}:{landed.name}"]

        def run():
            landed.unlink(missing_ok=True)
            wall, cpu = spawn(argv, env)
            wall += flushed(landed)
            if digest(landed) != digest(self.source):
                raise SystemExit(f"{name}: the uploaded copy differs")
            return wall, cpu
        return run

    def download(self, name):
        remote = self.remote
        if name == "A":
            argv, env = [self.program, "scp", ":" + remote, str(self.back)], self.env
        else:
            scp, host, env = self.scp(name)
            argv = [*scp, f"{host}:{remote}", str(self.back)]

        def run():
            self.back.unlink(missing_ok=True)
            wall, cpu = spawn(argv, env)
            wall += flushed(self.back)
            if digest(self.back) != digest(self.source):
                raise SystemExit(f"{name}: the downloaded copy differs")
            return wall, cpu
        return run


class Copies:
    """The files of one size's copies: the local source of `mib` MiB of
    random bytes, the download's target, and the source's name in guest's
    home, where remote_files puts it."""

    def __init__(self, work, prefix, mib):
        self.source, self.back = work / f"{prefix}source.bin", work / f"{prefix}back.bin"
        self.remote = f"goals-{prefix}source.bin"
        random_file(self.source, mib)


@contextlib.contextmanager
def remote_files(sshd):
    """Puts each copies' source in guest's home, as guest's (a function
    of Copies that gives them back); every file the copies leave there is
    gone afterwards."""
    names = [f"goals-{n}.bin" for n in CLIENTS]

    def place(copies):
        placed = sshd.home / copies.remote
        shutil.copyfile(copies.source, placed)
        give_to(placed, real_sshd.USER)
        names.append(copies.remote)
        return copies
    try:
        yield place
    finally:
        for name in names:
            (sshd.home / name).unlink(missing_ok=True)


def turns(runs, actions):
    """{client: [(wall, cpu), ...]}, the clients taking turns run by run."""
    results = {name: [] for name in actions}
    for i in range(runs):
        for name in (list(actions) if i % 2 == 0 else list(reversed(actions))):
            results[name].append(actions[name]())
    return results


def median(results, which):
    return {name: statistics.median(r[which] for r in runs) for name, runs in results.items()}


class TcpLimit:
    """A plain TCP sink and source on the service side: a client that sends
    `size` bytes gets one byte back once all have come; one that sends "d"
    gets `size` bytes and the end."""

    def __init__(self, bed, port, size):
        self.port, self.size = port, size
        with bed.inside("service"):
            self.listener = socket.create_server(("127.0.0.1", port))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        block = b"\0" * BLOCK
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                first = conn.recv(1)
                if first == b"d":
                    for offset in range(0, self.size, BLOCK):
                        conn.sendall(block[:min(BLOCK, self.size - offset)])
                    continue
                left = self.size - len(first)
                while left > 0:
                    got = conn.recv(min(BLOCK, left))
                    if not got:
                        break
                    left -= len(got)
                conn.sendall(b"k")

    def upload(self):
        block = b"u" * BLOCK
        begun = time.perf_counter()
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            for offset in range(0, self.size, BLOCK):
                conn.sendall(block[:min(BLOCK, self.size - offset)])
            if conn.recv(1) != b"k":
                raise SystemExit("the TCP sink did not take every byte")
        return time.perf_counter() - begun

    def download(self):
        begun = time.perf_counter()
        got = 0
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            conn.sendall(b"d")
            while chunk := conn.recv(BLOCK):
                got += len(chunk)
        if got != self.size:
            raise SystemExit(f"the TCP source sent {got} bytes of {self.size}")
        return time.perf_counter() - begun

    def close(self):
        self.listener.close()


def delayed(bed, clients, tcp, rtt, runs):
    """One delay's row: the medians of exec, upload and download, and TCP's."""
    ping = set_path(bed, rtt)
    for name in CLIENTS:  # a first connection on the new path, not counted
        clients.exec(name)()
    row = {"ping": ping}
    for column, make in (("exec", clients.exec), ("up", clients.upload), ("down", clients.download)):
        row[column] = median(turns(runs, {name: make(name) for name in CLIENTS}), 0)
    row["tcp"] = {"up": statistics.median(tcp.upload() for _ in range(runs)),
                  "down": statistics.median(tcp.download() for _ in range(runs))}
    return row


def loopback_cpu(clients, runs):
    """{direction: {client: median CPU seconds}} for A and B next to the servers."""
    return {direction: median(turns(runs, {name: make(name) for name in ("A", "B")}), 1)
            for direction, make in (("up", clients.upload), ("down", clients.download))}


def report(rows, cpu, sizes, runs):
    size, cpu_size = sizes
    missed = []
    print(f"A = tarnwick, B = OpenSSH straight to sshd, C = OpenSSH through `tarnwick tunnel`;"
          f" median of {runs} runs, wall seconds; {size} MiB copies flushed to disk")
    for rtt, row in rows.items():
        print(f"{rtt:g} ms (ping {row['ping']:.1f} ms):")
        ex = row["exec"]
        print(f"  exec -- true  A {ex['A']:.3f}  B {ex['B']:.3f}  C {ex['C']:.3f}  A/B {ex['A'] / ex['B']:.2f}"
              f"  A/C {ex['A'] / ex['C']:.2f}")
        for direction in ("up", "down"):
            t = row[direction]
            limit = row["tcp"][direction]
            of_tcp = "  ".join(f"{name} {limit / t[name]:.0%}" for name in CLIENTS)
            print(f"  {direction:4} {size} MiB  A {t['A']:.2f}  B {t['B']:.2f}  C {t['C']:.2f}"
                  f"  A/C {t['A'] / t['C']:.2f}  TCP {limit:.2f} ({size / limit:.1f} MiB/s); of TCP: {of_tcp}")
            if t["A"] / t["C"] > COPY_GOAL:
                missed.append(f"{rtt:g} ms {direction} A/C {t['A'] / t['C']:.2f} > {COPY_GOAL}")
    if rows:
        worst = max(rows)
        ratio = rows[worst]["exec"]["A"] / rows[worst]["exec"]["B"]
        if ratio > EXEC_GOAL:
            missed.append(f"{worst:g} ms exec A/B {ratio:.2f} > {EXEC_GOAL}")
    if cpu:
        print("loopback, client CPU seconds (user + system):")
        for direction, c in cpu.items():
            ratio = c["A"] / c["B"]
            print(f"  {direction:4} {cpu_size} MiB  A {c['A']:.3f}  B {c['B']:.3f}  A/B {ratio:.2f}")
            if ratio > CPU_GOAL:
                missed.append(f"loopback {direction} CPU A/B {ratio:.2f} > {CPU_GOAL}")
    print(f"goals: exec A/B at most {EXEC_GOAL} at the largest delay, copies A/C at most {COPY_GOAL},"
          f" CPU A/B at most {CPU_GOAL}: " + ("all met" if not missed else "missed: " + "; ".join(missed)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-release-test"), help="build folder holding tarnwick-e2e")
    parser.add_argument("--port", type=int, default=18461, help="the test port the build was made for")
    parser.add_argument("--rtt", default="20,80", help="round-trip delays in ms, comma-separated; empty for none")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=64, help="MiB to copy each way")
    parser.add_argument("--cpu-size", type=int, default=128, help="MiB to copy each way for the CPU figures")
    parser.add_argument("--no-loopback", action="store_true", help="leave out the loopback CPU figures")
    parser.add_argument("--bed", default=f"goals{os.getpid()}", help="the test bed's name")
    opts = parser.parse_args()
    sshd_port, tcp_port = opts.port + 9, opts.port + 12
    program = bed_program(opts.build)
    delays = [float(r) for r in opts.rtt.split(",") if r]

    work = Path(tempfile.mkdtemp(prefix="tarnwick-goals-bench-"))
    env = client_env(work / "login")
    copies = Copies(work, "", opts.size)
    rows, cpu = {}, {}
    try:
        with Netbed(name=opts.bed, ports=[opts.port, sshd_port, tcp_port]) as bed, \
                servers(bed, opts.port, sshd_port) as sshd, \
                contextlib.closing(TcpLimit(bed, tcp_port, opts.size << 20)) as tcp, \
                remote_files(sshd) as remote:
            with bed.inside("service"):  # the login and the lease
                subprocess.run([program, "exec", "true"], env=env, check=True, capture_output=True)
            printed = subprocess.run([program, "ssh-config"], env=env, check=True, capture_output=True,
                                     text=True).stdout
            openssh = OpenSsh(work, printed, sshd)
            clients = Clients(program, env, openssh, sshd, remote(copies))
            with bed.inside("client"):
                for rtt in delays:
                    rows[rtt] = delayed(bed, clients, tcp, rtt, opts.runs)
            if not opts.no_loopback:
                clients = Clients(program, env, openssh, sshd, remote(Copies(work, "cpu-", opts.cpu_size)))
                with bed.inside("service"):
                    for name in CLIENTS:
                        clients.exec(name)()
                    cpu = loopback_cpu(clients, opts.runs)
        report(rows, cpu, (opts.size, opts.cpu_size), opts.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
