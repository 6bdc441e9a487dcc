"""Throughput of `tarnwick forward` next to OpenSSH's `ssh -N -L` through
the program's `tunnel` (the block that `ssh-config` prints) and `ssh -N -L`
straight to the same sshd over TCP, side by side in one run.

Run by hand (not part of the test suite), as root, with /usr/bin/python3,
against a build whose test port is --port:

    cmake -S . -B build-release-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON
    cmake --build build-release-test --target tarnwick-e2e
    /usr/bin/python3 -m bench.forward_bench --build build-release-test --port 18461 \\
        [--paths loopback,20] [--runs 5] [--mib 128]

It makes the network test bed (tests/netbed/netbed.py) and runs, on its
service side, OpenSSH's sshd with local forwarding allowed
(tests/e2e/real_sshd.py), the reference service fronting it with
--ssh-backend, and a byte server on the machine's loopback: it sends as many
bytes as a connection asks for, or takes them and answers "ok". The three
forwarders each listen on a port of their own, all to the byte server's port,
on the service side for "loopback" (next to the servers) or on the client
side across a delayed link; they take turns run by run:

- one download of --mib MiB;
- one upload of --mib MiB;
- eight downloads of --mib / 8 MiB each at once, as a browser opens them.

Each figure is the median throughput of --runs runs, in MiB/s. The peak
resident memory of the `forward` process is read from /proc at the end of
each path. The bed moves about 70 MiB/s at most (wirefilter copies every
frame in user space).
"""

import argparse
import concurrent.futures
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

ROOT = Path(__file__).resolve().parents[1]
from bench.harness import bed_program, port_free  # noqa: E402
from tests.e2e import real_sshd  # noqa: E402
from tests.e2e.support import client_env, running, start_reference, stop_process, wait_for_port  # noqa: E402
from tests.netbed.netbed import Netbed  # noqa: E402

SSH = "/usr/bin/ssh"
MIB = 1 << 20
WAYS = ("forward", "tunnel", "direct")
PARALLEL = 8
HEADER = 32


class ByteServer(threading.Thread):
    """A request of HEADER bytes: "down N" gives N bytes, then the end; "up N"
    takes N bytes and answers "ok\\n"."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.block = os.urandom(MIB)

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            request = b""
            while len(request) < HEADER and (block := conn.recv(HEADER - len(request))):
                request += block
            request = request.split()
            if len(request) != 2:
                return  # a look whether the port listens
            way, left = request[0], int(request[1])
            if way == b"down":
                view = memoryview(self.block)
                while left:
                    n = min(left, len(view))
                    conn.sendall(view[:n])
                    left -= n
            else:
                while left and (block := conn.recv(min(left, MIB))):
                    left -= len(block)
                conn.sendall(b"ok\n")

    def close(self):
        self.listener.close()


def download(port, nbytes):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"down {nbytes}".encode().ljust(HEADER))
        got = 0
        while block := s.recv(MIB):
            got += len(block)
    if got != nbytes:
        raise SystemExit(f"port {port}: {got} bytes of {nbytes}")


def upload(port, nbytes):
    block = os.urandom(MIB)
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"up {nbytes}".encode().ljust(HEADER))
        left = nbytes
        while left:
            n = min(left, len(block))
            s.sendall(block[:n])
            left -= n
        if s.makefile("rb").readline() != b"ok\n":
            raise SystemExit(f"port {port}: the upload was not taken whole")


def timed(action):
    begun = time.perf_counter()
    action()
    return time.perf_counter() - begun


def parallel_downloads(port, nbytes):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        list(pool.map(lambda _: download(port, nbytes // PARALLEL), range(PARALLEL)))


def openssh_config(work, printed_block, sshd):
    home = work / "openssh-home"
    (home / ".ssh").mkdir(parents=True, mode=0o700)
    known = home / ".ssh" / "known_hosts"
    known.write_text(f"direct {sshd.host_key_line}\n")
    config = home / ".ssh" / "config"
    config.write_text(printed_block + f"""
Host direct
  HostName 127.0.0.1
  Port {sshd.port}
  User guest
  HostKeyAlias direct
  UserKnownHostsFile {known}
  StrictHostKeyChecking yes
""")
    return config, {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}


@contextlib.contextmanager
def forwarders(program, env, config, ssh_env, ports, target, logs):
    """The three forwarders, each on its own local port, all to `target`;
    what each says on standard error goes to its file in `logs`, shown when
    one of them ends early."""
    def ssh_forward(way, host):
        return [SSH, "-F", str(config), "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-L",
                f"{ports[way]}:localhost:{target}", host]

    argv = {"forward": ([program, "forward", f"{ports['forward']}:{target}"], env),
            "tunnel": (ssh_forward("tunnel", "tarnwick"), ssh_env),
            "direct": (ssh_forward("direct", "direct"), ssh_env)}
    procs = {}
    for way, (words, environment) in argv.items():
        with open(logs / f"{way}.log", "wb") as log:
            procs[way] = subprocess.Popen(words, env=environment, stdout=subprocess.DEVNULL, stderr=log)
    try:
        for way, port in ports.items():
            wait_for_port(port, timeout=30)
            download(port, MIB)  # the first connection, not counted
        yield procs
    except BaseException:
        for way, proc in procs.items():
            if proc.poll() is not None:
                print(f"{way} ended with {proc.returncode}: {(logs / f'{way}.log').read_text(errors='replace')}")
        raise
    finally:
        for proc in procs.values():
            stop_process(proc)


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure(ports, nbytes, runs):
    """{test: {way: median MiB/s}}, the ways taking turns run by run."""
    tests = {"download": download, "upload": upload, f"{PARALLEL} downloads": parallel_downloads}
    figures = {}
    for name, action in tests.items():
        seconds = {way: [] for way in WAYS}
        for i in range(runs):
            for way in (WAYS if i % 2 == 0 else tuple(reversed(WAYS))):
                seconds[way].append(timed(lambda: action(ports[way], nbytes)))
        figures[name] = {way: nbytes / MIB / statistics.median(s) for way, s in seconds.items()}
    return figures


def report(rows, runs, mib):
    print(f"forward, ssh -N -L through tunnel, ssh -N -L straight to sshd; {mib} MiB a test, median of {runs} runs,"
          f" MiB/s; ratio = forward / the other")
    for label, figures, rss in rows:
        print(f"{label}: forward's peak RSS {rss:.1f} MiB")
        for test, by_way in figures.items():
            print(f"  {test:14}" + "".join(f" {way} {by_way[way]:7.1f}" for way in WAYS)
                  + f"   ratio {by_way['forward'] / by_way['tunnel']:.2f} / {by_way['forward'] / by_way['direct']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-release-test"), help="build folder holding tarnwick-e2e")
    parser.add_argument("--port", type=int, default=18461, help="the test port the build was made for")
    parser.add_argument("--paths", default="loopback,20",
                        help="comma-separated: loopback, or a round-trip delay in ms across the test bed")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=128)
    opts = parser.parse_args()
    sshd_port, target = opts.port + 9, opts.port + 10
    ports = {way: opts.port + 11 + i for i, way in enumerate(WAYS)}
    program = bed_program(opts.build)

    work = Path(tempfile.mkdtemp(prefix="tarnwick-forward-bench-"))
    env = client_env(work / "login")
    rows = []
    try:
        with Netbed(name="forward", ports=[opts.port, sshd_port]) as bed:
            with bed.inside("service"):
                for port in (opts.port, sshd_port, target):
                    if not port_free(port):
                        raise SystemExit(f"port {port} is in use on the service side")
                sshd = real_sshd.RealSshd(sshd_port, extra_config="AllowTcpForwarding local\n")
                service = start_reference(opts.port, "--approve-all", "--ssh-backend", f"127.0.0.1:{sshd_port}")
                server = ByteServer(target)
                server.start()
            try:
                with running(service):
                    with bed.inside("service"):
                        wait_for_port(opts.port)
                        subprocess.run([program, "exec", "true"], env=env, check=True, capture_output=True)
                    printed = subprocess.run([program, "ssh-config"], env=env, check=True, capture_output=True,
                                             text=True).stdout
                    config, ssh_env = openssh_config(work, printed, sshd)
                    for path in opts.paths.split(","):
                        rtt = None if path == "loopback" else float(path)
                        with bed.inside("service" if rtt is None else "client"):
                            if rtt is not None:
                                bed.set_delay(rtt)
                                bed.ping(count=2)
                            with forwarders(program, env, config, ssh_env, ports, target, work) as procs:
                                figures = measure(ports, opts.mib * MIB, opts.runs)
                                rss = peak_rss_mib(procs["forward"].pid)
                        rows.append(("loopback" if rtt is None else f"{rtt:g} ms", figures, rss))
            finally:
                server.close()
                sshd.stop()
        report(rows, opts.runs, opts.mib)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
