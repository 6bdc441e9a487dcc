"""Copies and a trivial command over a delayed link, next to OpenSSH's client.

Run by hand (not part of the test suite), as root, from the repository's
top folder with /usr/bin/python3, against a build whose test port is --port:

    cmake -S . -B build-net -G Ninja -DTARNWICK_E2E_PORT=18761
    cmake --build build-net --target tarnwick-e2e
    /usr/bin/python3 -m bench.network_bench --build build-net --port 18761 [--rtt 0,20,80] [--runs 3] [--bed NAME]

It makes the network test bed (tests/netbed/netbed.py: a client and a
service namespace joined by a link delayed with wirefilter) and runs, on the
service side, OpenSSH's sshd (tests/e2e/real_sshd.py) and the reference
service fronting it with --ssh-backend. From the client side, at each
round-trip setting, it times 128 MiB of random bytes up and down with
`tarnwick scp` and a `tarnwick exec -- true`, and the same with OpenSSH's scp
and ssh straight to sshd's port, over the same link to the same server.
Each figure is the median wall time of --runs runs; the ratio is
tarnwick's time over OpenSSH's (above 1: slower). sshd's log gives the
algorithms each client negotiated.

The bed itself moves about 70 MiB/s at most (wirefilter copies every frame
in user space), so at 0 ms both clients meet that ceiling first.
"""

import argparse
import os
import re
import shutil
import statistics
import tempfile
from pathlib import Path

from bench.copy_bench import OPENSSH
from bench.harness import bed_program, servers, set_path, wall_seconds
from tests.e2e.support import client_env, digest, random_file
from tests.netbed.netbed import Netbed

ROOT = Path(__file__).resolve().parents[1]

OPENSSH_OPTIONS = ["-F", "/dev/null", *OPENSSH[1:]]  # no user or system configuration
ALGORITHMS = re.compile(r"kex: (algorithm|host key algorithm|client->server cipher|server->client cipher): (.*)")


def median_runs(runs, action):
    return statistics.median(action() for _ in range(runs))


def negotiated(log_text):
    """The algorithms of the last connection in an sshd log at DEBUG1."""
    found = {}
    for line in log_text.splitlines():
        if "Connection from" in line:
            found = {}
        if m := ALGORITHMS.search(line):
            found[m.group(1)] = m.group(2).removesuffix("[preauth]").strip()
    return found


def measure(bed, sshd, program, env, opts, copies):
    """The rows (rtt, ping, client, upload s, download s, exec s) and the
    algorithms each client negotiated."""
    source, back = copies
    expected = digest(source)
    remote = "guest@127.0.0.1:"

    def ours(*args):
        return lambda: wall_seconds([program, *args], env)

    def theirs(tool, *args):
        port_flag = "-P" if tool == "scp" else "-p"
        return lambda: wall_seconds([shutil.which(tool), *OPENSSH_OPTIONS, port_flag, str(sshd.port), *args], env)

    def download(action):
        def run():
            back.unlink(missing_ok=True)
            return action()
        return run

    clients = {
        "tarnwick": (ours("scp", str(source), ":tunnel.bin"), download(ours("scp", ":tunnel.bin", str(back))),
                     ours("exec", "--", "true")),
        "OpenSSH": (theirs("scp", str(source), remote + "openssh.bin"),
                    download(theirs("scp", remote + "openssh.bin", str(back))),
                    theirs("ssh", "guest@127.0.0.1", "true")),
    }
    rows = []
    with bed.inside("client"):
        ours("exec", "true")()  # logs in
        algorithms = {}
        for name, (_, _, trivial) in clients.items():
            trivial()
            algorithms[name] = negotiated(sshd.log_text())
        for rtt in [float(s) for s in opts.rtt.split(",")]:
            ping = set_path(bed, rtt, opts.jitter)
            for name, (up, down, trivial) in clients.items():
                up_s = median_runs(opts.runs, up)
                down_s = median_runs(opts.runs, down)
                if digest(back) != expected:
                    raise SystemExit(f"{name}: the downloaded copy differs")
                rows.append((rtt, ping, name, up_s, down_s, median_runs(opts.runs, trivial)))
    return rows, algorithms


def report(rows, algorithms, opts):
    print(f"{opts.size} MiB of random bytes each way; median of {opts.runs} runs; jitter {opts.jitter:g} ms;"
          f" ratio = tarnwick / OpenSSH")
    print(f"{'RTT set/ping':>14}  {'client':9} {'upload':>18} {'download':>18} {'exec true':>10}")
    for rtt, ping, name, up_s, down_s, true_s in rows:
        print(f"{rtt:6g}/{ping:6.1f} ms  {name:9} {up_s:7.2f} s {opts.size / up_s:5.1f} MiB/s"
              f" {down_s:7.2f} s {opts.size / down_s:5.1f} MiB/s {true_s:8.3f} s")
        if name == "OpenSSH":
            mine = next(r for r in rows if r[0] == rtt and r[2] == "tarnwick")
            print(f"{'':16} {'ratio':9} {mine[3] / up_s:18.2f} {mine[4] / down_s:18.2f} {mine[5] / true_s:10.2f}")
    print("negotiated, as sshd logged them:")
    for name, found in algorithms.items():
        print(f"  {name:9} " + ("; ".join(f"{k}: {v}" for k, v in found.items()) or "not logged"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"), help="build folder holding tarnwick-e2e")
    parser.add_argument("--port", type=int, default=18461, help="the test port the build was made for")
    parser.add_argument("--sshd-port", type=int, help="sshd's port on the service side (default: --port + 3)")
    parser.add_argument("--rtt", default="0,20,80", help="round-trip settings in ms, comma-separated")
    parser.add_argument("--jitter", type=float, default=0.0, help="round-trip jitter in ms")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=128, help="MiB to copy each way")
    parser.add_argument("--bed", default=f"bench{os.getpid()}", help="the test bed's name")
    opts = parser.parse_args()
    sshd_port = opts.sshd_port or opts.port + 3
    program = bed_program(opts.build)
    first_rtt = float(opts.rtt.split(",")[0])

    work = Path(tempfile.mkdtemp(prefix="tarnwick-netbench-"))
    env = client_env(work / "login")
    source, back = work / "source.bin", work / "back.bin"
    random_file(source, opts.size)
    try:
        with Netbed(name=opts.bed, rtt=first_rtt, jitter=opts.jitter,
                    ports=[opts.port, sshd_port]) as bed, servers(bed, opts.port, sshd_port) as sshd:
            try:
                rows, algorithms = measure(bed, sshd, program, env, opts, (source, back))
            finally:
                for name in ("tunnel.bin", "openssh.bin"):
                    (sshd.home / name).unlink(missing_ok=True)
        report(rows, algorithms, opts)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
