"""OpenSSH's own client through the program's tunnel, next to OpenSSH's
client straight to the same sshd over TCP, side by side in one run.

Run by hand (not part of the test suite), as root, with /usr/bin/python3,
under the end-to-end lock (the test bed's namespaces and the fixed port would
disturb a test run), against a build whose test port is --port:

    cmake -S . -B build-release-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON
    cmake --build build-release-test --target tarnwick-e2e
    flock /tmp/tarnwick-e2e.lock /usr/bin/python3 -m bench.openssh_bench --build build-release-test --port 18461 \\
        [--paths loopback,20,80] [--runs 5]

It makes the network test bed (tests/netbed/netbed.py) and runs, on its
service side, OpenSSH's sshd (tests/e2e/real_sshd.py) and the reference
service fronting it with --ssh-backend. OpenSSH's client gets a HOME of its
own and no TARNWICK_HOME; its configuration holds the block that
`tarnwick ssh-config` prints (host "tarnwick", whose ProxyCommand is
`tarnwick tunnel`) and a block "direct" for sshd's own port. Both hosts are
the same sshd and OpenSSH negotiates the same algorithms with it either way,
so what differs is only the path of the bytes.

On each path, "loopback" (the clients run on the service side, next to the
servers) or a round-trip delay in ms across the bed, it measures for both
hosts, taking turns run by run:

- `ssh HOST true`: the time to log in and run a command;
- rsync of one file of 64 MiB of random bytes up and down;
- rsync of 2,000 small files (512 B to 8 KiB, in 100 folders) up and down.

Each figure is the median wall time of --runs runs, into a destination
emptied before each run; ratio = tunnel / direct (above 1: slower). In the
rsync runs the ProxyCommand runs under GNU time, which gives the tunnel
process's CPU time (user + system) per MiB of the transfer and its peak
resident memory.

The bed moves about 70 MiB/s at most (wirefilter copies every frame in user
space); across a delay of 20 ms or more the round trip bounds the bulk
transfers of both hosts well below that.
"""

import argparse
import os
import pwd
import random
import re
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
from bench.network_bench import negotiated  # noqa: E402
from bench.harness import bed_program, servers, set_path, wall_seconds  # noqa: E402
from bench.startup_bench import GNU_TIME  # noqa: E402
from tests.e2e import real_sshd  # noqa: E402
from tests.e2e.support import client_env, digest, random_file  # noqa: E402
from tests.netbed.netbed import Netbed  # noqa: E402

RSYNC = "/usr/bin/rsync"
SSH = "/usr/bin/ssh"
BULK_MIB = 64
SMALL_FILES, SMALL_FOLDERS = 2000, 100
HOSTS = ("tunnel", "direct")
ALIAS = "tarnwick"  # the host of the printed block
TARGETS = {"64 MiB": 1.2, "2000 files": 1.5}  # most tunnel / direct time allowed
RSS_TARGET_MIB = 16
METER = """\
#!/bin/sh
# ProxyCommand under GNU time. OpenSSH ends its ProxyCommand with SIGHUP,
# which would end time before it writes; the tunnel ends on its own when
# OpenSSH closes the pipes.
trap '' HUP
out=$1
shift
exec {time} -o "$out" -f 'cpu=%U+%S rss=%M' /bin/sh -c "$*"
"""
METER_WAIT = 10.0  # seconds the tunnel may take to end after its client


class OpenSsh:
    """OpenSSH's client in an environment of its own: its HOME, a
    configuration with the two hosts, and a metered copy of the tunnel's
    block for the transfers."""

    def __init__(self, work, printed_block, sshd):
        self.home = work / "openssh-home"
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        self.config = self.home / ".ssh" / "config"
        self.meter = work / "meter.sh"
        self.meter.write_text(METER.format(time=GNU_TIME))
        self.meter.chmod(0o755)
        self.meter_out = work / "meter.txt"
        direct_known = self.home / ".ssh" / "known_hosts"
        direct_known.write_text(f"direct {sshd.host_key_line}\n")
        self.config.write_text(printed_block + metered(printed_block, self.meter, self.meter_out) + f"""
Host direct
  HostName 127.0.0.1
  Port {sshd.port}
  User guest
  HostKeyAlias direct
  UserKnownHostsFile {direct_known}
  StrictHostKeyChecking yes
""")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home), "LANG": "C.UTF-8"}

    def ssh_argv(self):
        return [SSH, "-F", str(self.config), "-o", "BatchMode=yes"]

    def host(self, name, measured=False):
        """The configuration's host for "tunnel" or "direct"; the metered
        tunnel when measured."""
        return "direct" if name == "direct" else ("metered" if measured else ALIAS)

    def rsync(self, source, target):
        """rsync -a, its remote shell this configuration's ssh."""
        return wall_seconds([RSYNC, "-a", "-e", shlex.join(self.ssh_argv()), source, target], self.env)

    def tunnel_figures(self):
        """(CPU seconds, peak RSS in MiB) of the last metered tunnel, once it ended."""
        end = time.monotonic() + METER_WAIT
        while time.monotonic() < end:
            text = self.meter_out.read_text() if self.meter_out.exists() else ""
            if found := re.search(r"cpu=([\d.]+)\+([\d.]+) rss=(\d+)", text):
                self.meter_out.unlink()
                return float(found[1]) + float(found[2]), int(found[3]) / 1024
            time.sleep(0.02)
        raise SystemExit(f"the tunnel did not end within {METER_WAIT:g} s of its client")


def metered(block, meter, out):
    """The printed block as host "metered", its ProxyCommand under the meter;
    its HostKeyAlias stays, so the tunnel's known-hosts line serves both."""
    lines = []
    for line in block.splitlines():
        key, _, value = line.strip().partition(" ")
        if key == "Host":
            line = "Host metered"
        elif key == "ProxyCommand":
            line = f"  ProxyCommand {meter} {out} {shlex.quote(value.strip())}"
        lines.append(line)
    return "\n" + "\n".join(lines) + "\n"


def small_tree(root, count, folders, seed=21):
    """count files of 512 B to 8 KiB of random bytes in `folders` folders."""
    chooser = random.Random(seed)
    for i in range(count):
        folder = root / f"d{i % folders:03}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:05}.bin").write_bytes(os.urandom(chooser.randint(512, 8192)))


def tree_digest(root):
    """Every file's relative path and SHA-256, to compare two trees."""
    return sorted((str(p.relative_to(root)), digest(p)) for p in root.rglob("*") if p.is_file())


def give_to(path, user):
    account = pwd.getpwnam(user)
    for p in [path, *path.rglob("*")]:
        os.chown(p, account.pw_uid, account.pw_gid, follow_symlinks=False)


def empty(path):
    shutil.rmtree(path, ignore_errors=True)


class Bench:
    def __init__(self, openssh, sshd, work, runs):
        self.openssh, self.sshd, self.work, self.runs = openssh, sshd, work, runs
        # The sources: local ones for uploads, the same in guest's home for downloads.
        self.local = work / "source"
        self.local.mkdir()
        random_file(self.local / "bulk.bin", BULK_MIB)
        small_tree(self.local / "tree", SMALL_FILES, SMALL_FOLDERS)
        self.small_mib = sum(p.stat().st_size for p in (self.local / "tree").rglob("*") if p.is_file()) / (1 << 20)
        self.remote = sshd.home / "bench-source"
        empty(self.remote)
        shutil.copytree(self.local, self.remote)
        give_to(self.remote, real_sshd.USER)
        self.expected = {"bulk": digest(self.local / "bulk.bin"), "tree": tree_digest(self.local / "tree")}

    def latency(self, name):
        host = self.openssh.host(name)
        return lambda: (wall_seconds([*self.openssh.ssh_argv(), host, "true"], self.openssh.env), None)

    def transfer(self, name, what, direction):
        """One rsync run of "bulk" or "tree", "up" or "down": (seconds, tunnel figures or None)."""
        host = self.openssh.host(name, measured=True)
        source_name = "bulk.bin" if what == "bulk" else "tree/"  # a tree's contents, not its folder
        if direction == "up":
            landing = self.sshd.home / f"bench-up-{name}"
            source, target = f"{self.local}/{source_name}", f"{host}:{landing.name}/"
        else:
            landing = self.work / f"down-{name}"
            source, target = f"{host}:{self.remote.name}/{source_name}", str(landing) + "/"

        def run():
            empty(landing)
            if direction == "down":
                landing.mkdir()
            seconds = self.openssh.rsync(source, target)
            figures = self.openssh.tunnel_figures() if name == "tunnel" else None
            self.check(landing / ("bulk.bin" if what == "bulk" else "."), what)
            return seconds, figures
        return run

    def check(self, path, what):
        got = digest(path) if what == "bulk" else tree_digest(path)
        if got != self.expected[what]:
            raise SystemExit(f"the copy in {path} differs from its source")

    def measure(self, actions):
        """{host: (median seconds, [tunnel figures])}, the hosts taking turns."""
        results = {name: [] for name in actions}
        for i in range(self.runs):
            order = list(actions) if i % 2 == 0 else list(reversed(actions))
            for name in order:
                results[name].append(actions[name]())
        return {name: (statistics.median(r[0] for r in runs), [r[1] for r in runs if r[1]])
                for name, runs in results.items()}

    def path(self):
        """Every measurement on the current path: {column: {host: (seconds, figures)}}."""
        columns = {"ssh true": self.measure({name: self.latency(name) for name in HOSTS})}
        sets = (("bulk", f"{BULK_MIB} MiB", BULK_MIB), ("tree", f"{SMALL_FILES} files", self.small_mib))
        for what, label, mib in sets:
            for direction in ("up", "down"):
                figures = self.measure({name: self.transfer(name, what, direction) for name in HOSTS})
                columns[f"{label} {direction}"] = {**figures, "mib": mib}
        return columns

    def cleanup(self):
        for name in HOSTS:
            empty(self.sshd.home / f"bench-up-{name}")
        empty(self.remote)


def report(rows, runs, small_mib):
    print(f"OpenSSH through the tunnel (ProxyCommand) and straight to sshd; median of {runs} runs, wall seconds;"
          f" ratio = tunnel / direct")
    print(f"{SMALL_FILES} files: {small_mib:.1f} MiB in {SMALL_FOLDERS} folders")
    columns = list(rows[0][2])
    print(f"{'path':16} {'host':7}" + "".join(f"{c:>16}" for c in columns))
    missed = []
    for label, ping, cols in rows:
        where = f"{label} ({ping:.1f} ms)" if ping is not None else label
        for name in HOSTS:
            print(f"{where if name == 'tunnel' else '':16} {name:7}"
                  + "".join(f"{cols[c][name][0]:15.3f}s" for c in columns))
        ratios = {c: cols[c]["tunnel"][0] / cols[c]["direct"][0] for c in columns}
        print(f"{'':16} {'ratio':7}" + "".join(f"{ratios[c]:16.2f}" for c in columns))
        cpu = {c: statistics.median(f[0] for f in cols[c]["tunnel"][1]) * 1000 / cols[c]["mib"]
               for c in columns if c != "ssh true"}
        rss = max(f[1] for c in columns if c != "ssh true" for f in cols[c]["tunnel"][1])
        print(f"{'':16} {'tunnel':7} CPU ms/MiB " + ", ".join(f"{c} {v:.1f}" for c, v in cpu.items())
              + f"; peak RSS {rss:.1f} MiB")
        for c, ratio in ratios.items():
            limit = next((v for k, v in TARGETS.items() if c.startswith(k)), None)
            if limit and ratio > limit:
                missed.append(f"{where} {c}: {ratio:.2f} > {limit}")
        if rss >= RSS_TARGET_MIB:
            missed.append(f"{where} peak RSS {rss:.1f} MiB >= {RSS_TARGET_MIB}")
    print("targets: bulk at most 1.2x, small files at most 1.5x, tunnel peak RSS under 16 MiB: "
          + ("all met" if not missed else "missed: " + "; ".join(missed)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-release-test"), help="build folder holding tarnwick-e2e")
    parser.add_argument("--port", type=int, default=18461, help="the test port the build was made for")
    parser.add_argument("--sshd-port", type=int, help="sshd's port on the service side (default: --port + 9)")
    parser.add_argument("--paths", default="loopback,20,80",
                        help="comma-separated: loopback, or a round-trip delay in ms across the test bed")
    parser.add_argument("--runs", type=int, default=5)
    opts = parser.parse_args()
    sshd_port = opts.sshd_port or opts.port + 9
    program = bed_program(opts.build, None if os.access(RSYNC, os.X_OK) else f"{RSYNC} is missing (Debian package rsync)")
    paths = [None if p == "loopback" else float(p) for p in opts.paths.split(",")]

    work = Path(tempfile.mkdtemp(prefix="tarnwick-openssh-bench-"))
    env = client_env(work / "login")
    bench = None
    try:
        with Netbed(name=f"ob{os.getpid()}", ports=[opts.port, sshd_port]) as bed, \
                servers(bed, opts.port, sshd_port) as sshd:
            with bed.inside("service"):  # the login and the lease
                subprocess.run([program, "exec", "true"], env=env, check=True, capture_output=True)
            printed = subprocess.run([program, "ssh-config"], env=env, check=True, capture_output=True,
                                     text=True).stdout
            bench = Bench(OpenSsh(work, printed, sshd), sshd, work, opts.runs)
            try:
                rows, algorithms = [], {}
                for rtt in paths:
                    with bed.inside("service" if rtt is None else "client"):
                        ping = None if rtt is None else set_path(bed, rtt)
                        for name in HOSTS:  # a first connection on the new path, not counted
                            bench.latency(name)()
                            algorithms[name] = negotiated(sshd.log_text())
                        rows.append(("loopback" if rtt is None else f"{rtt:g} ms", ping, bench.path()))
            finally:
                bench.cleanup()
        report(rows, opts.runs, bench.small_mib)
        print("negotiated, as sshd logged them:")
        for name, found in algorithms.items():
            print(f"  {name:7} " + ("; ".join(f"{k}: {v}" for k, v in found.items()) or "not logged"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
