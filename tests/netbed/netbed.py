#!/usr/bin/python3
"""A test bed of two network namespaces, "client" and "service", joined by a
link with a chosen round-trip delay and jitter that can be cut one way or
both ways, for tests and benchmarks of the tunnel off loopback.

    client            wire                                                  service
    c 10.250.0.1 -- mc-bridge bc-tap ta = vde_switch = wirefilter = tap tb-bridge bs-ms -- s 10.250.0.2

This kernel has no netem, so delay and jitter come from wirefilter, a filter
in user space between two taps (FIFO, so jitter never reorders packets); the
delay can be changed while connections are open, through its management
socket. Cuts and loss are nftables rules on the wire's bridges: a frame is
lost on the way, and neither end's stack sees an error, as on a real path.

For each forwarded port, 127.0.0.1:PORT inside the client namespace reaches
127.0.0.1:PORT inside the service namespace over the link (DNAT at both ends,
allowed for loopback addresses by route_localnet). The test-port program,
which always talks to http://127.0.0.1:PORT, and OpenSSH's client pointed at
127.0.0.1:PORT both take that path; nothing listens on the client side's own
loopback, so nothing can answer there instead.

    with Netbed(rtt=80, jitter=4, ports=[18761]) as bed:
        with bed.inside("service"):     # processes started here run there
            service = subprocess.Popen(...)
        with bed.inside("client"):
            subprocess.run([...])
        bed.cut()                        # both ways; bed.cut("to-service")
        bed.heal()

Teardown ends every process in the three namespaces, deletes them and the
state folder, on every way out of the `with`. A run that was killed leaves
its namespaces behind: `cleanup()` (called by every new bed, and by
`netbed.py cleanup`) removes those whose owning process is gone.

Needs root, iproute2, nftables, and vde2's vde_switch and wirefilter; ping
(iputils-ping) only for `ping()`. `unavailable()` says what is missing.
"""

import argparse
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

PREFIX = "twnet-"
STATE = Path("/run/twnet")
CLIENT_ADDRESS = "10.250.0.1"
SERVICE_ADDRESS = "10.250.0.2"
SIDES = ("client", "service", "wire")
TOOLS = {"ip": "iproute2", "nft": "nftables", "vde_switch": "vde2", "wirefilter": "vde2"}
CLONE_NEWNET = 0x40000000
KEEP = "keep"  # the owner of a bed made by `netbed.py up`, removed only by `down`
# Cut directions: the bridge port of the wire namespace whose incoming frames are dropped.
CUTS = {"both": ("mc", "ms"), "to-service": ("mc",), "to-client": ("ms",)}


def unavailable():
    """Why a bed cannot be made here, or None."""
    if os.geteuid() != 0:
        return "the network test bed needs root (network namespaces, taps, nftables)"
    missing = sorted({package for tool, package in TOOLS.items() if not shutil.which(tool)})
    if missing:
        return "the network test bed needs the Debian packages " + ", ".join(missing)
    if not os.path.exists("/dev/net/tun"):
        return "the network test bed needs /dev/net/tun"
    return None


def run(*argv, check=True):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def namespaces():
    """Names of the namespaces of every bed, made by any run."""
    listed = run("ip", "netns", "list", check=False).stdout.split("\n")
    return [line.split()[0] for line in listed if line.startswith(PREFIX)]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def owner_alive(name):
    try:
        owner = (STATE / name / "owner").read_text().strip()
    except OSError:
        return False
    return owner == KEEP or (owner.isdigit() and alive(int(owner)))


def cleanup(every=False):
    """Removes the beds whose owning process is gone (all of them with every);
    returns their names."""
    names = {ns.removeprefix(PREFIX).rsplit("-", 1)[0] for ns in namespaces()}
    if STATE.is_dir():
        names |= {entry.name for entry in STATE.iterdir()}
    removed = sorted(name for name in names if every or not owner_alive(name))
    for name in removed:
        Netbed(name).down()
    return removed


def kill_all(pids, grace=2.0):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        end = time.monotonic() + grace
        while time.monotonic() < end and any(alive(pid) and not zombie(pid) for pid in pids):
            time.sleep(0.02)


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netbed:
    def __init__(self, name=None, rtt=0.0, jitter=0.0, ports=()):
        """name: a few letters or digits (default: this process's id); rtt
        and jitter in ms: each direction is delayed rtt/2 ± jitter/2,
        uniformly. ports: forwarded from the start (see forward)."""
        self.name = name or f"p{os.getpid()}"
        if not re.fullmatch(r"[a-z0-9]{1,20}", self.name):
            raise ValueError(f"bed name {self.name!r}: lower-case letters and digits only")
        self.ns = {side: f"{PREFIX}{self.name}-{side}" for side in SIDES}
        self.state = STATE / self.name
        self.rtt, self.jitter = rtt, jitter
        self.ports = list(ports)

    # --- making and removing ---------------------------------------------------

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self, owner=None):
        reason = unavailable()
        if reason:
            raise RuntimeError(reason)
        cleanup()
        if any(ns in namespaces() for ns in self.ns.values()):
            raise RuntimeError(f"a bed named {self.name} exists already")
        self.state.mkdir(parents=True, exist_ok=True, mode=0o700)
        (self.state / "owner").write_text(f"{owner or os.getpid()}\n")
        try:
            self._make()
        except BaseException:
            self.down()
            raise

    def _make(self):
        client, service, wire = (self.ns[side] for side in SIDES)
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", client, "link", "add", "name", "c", "type", "veth", "peer", "name", "mc", "netns", wire)
        run("ip", "-n", service, "link", "add", "name", "s", "type", "veth", "peer", "name", "ms", "netns", wire)
        for bridge, port, tap in (("bc", "mc", "ta"), ("bs", "ms", "tb")):
            run("ip", "-n", wire, "link", "add", "name", bridge, "type", "bridge")
            run("ip", "-n", wire, "tuntap", "add", "name", tap, "mode", "tap")
            for dev in (port, tap):
                run("ip", "-n", wire, "link", "set", dev, "master", bridge)
            for dev in (bridge, port, tap):
                run("ip", "-n", wire, "link", "set", dev, "up")
        for ns, dev, address in ((client, "c", CLIENT_ADDRESS), (service, "s", SERVICE_ADDRESS)):
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1")
        # Each end knows the other's hardware address, so that a cut or a
        # long delay never waits on address resolution.
        macs = {side: self._mac(side, dev) for side, dev in (("client", "c"), ("service", "s"))}
        run("ip", "-n", client, "neigh", "replace", SERVICE_ADDRESS, "lladdr", macs["service"], "dev", "c", "nud", "permanent")
        run("ip", "-n", service, "neigh", "replace", CLIENT_ADDRESS, "lladdr", macs["client"], "dev", "s", "nud", "permanent")
        self._nft("client", f"""
            table ip twnet {{
              chain out {{
                type nat hook output priority -100;
              }}
              chain post {{
                type nat hook postrouting priority 100;
                oifname "c" ip saddr 127.0.0.0/8 snat to {CLIENT_ADDRESS}
              }}
            }}""")
        self._nft("service", """
            table ip twnet {
              chain pre {
                type nat hook prerouting priority -100;
              }
            }""")
        self._nft("wire", """
            table bridge twnet {
              chain cut {
                type filter hook forward priority 0;
              }
            }""")
        self.forward(*self.ports)
        self._start_wire()

    def _start_wire(self):
        wire = self.ns["wire"]
        switch = self.state / "switch"
        run("ip", "netns", "exec", wire, "vde_switch", "--daemon", "--hub", "--tap", "ta", "--sock", str(switch),
            "--pidfile", str(self.state / "vde_switch.pid"))
        end = time.monotonic() + 5
        while not (switch / "ctl").exists():
            if time.monotonic() > end:
                raise RuntimeError("vde_switch did not make its socket")
            time.sleep(0.02)
        with open(self.state / "wirefilter.log", "wb") as log:
            subprocess.run(["ip", "netns", "exec", wire, "wirefilter", "--daemon", "-v", f"{switch}:tap://tb",
                            "-d", self._delay_text(), "-M", str(self.management),
                            "--pidfile", str(self.state / "wirefilter.pid")],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True)
        end = time.monotonic() + 5
        while not self.management.exists():
            if time.monotonic() > end:
                raise RuntimeError("wirefilter did not start: " + (self.state / "wirefilter.log").read_text())
            time.sleep(0.02)

    def down(self):
        """Ends every process in the bed's namespaces and removes them; safe to
        call again and on a bed that was never made whole."""
        present = [ns for ns in self.ns.values() if ns in namespaces()]
        pids = set()
        for ns in present:
            pids |= {int(p) for p in run("ip", "netns", "pids", ns, check=False).stdout.split()}
        kill_all(pids - {os.getpid()})
        for ns in present:
            run("ip", "netns", "delete", ns, check=False)
        shutil.rmtree(self.state, ignore_errors=True)

    # --- running inside -------------------------------------------------------

    @contextlib.contextmanager
    def inside(self, side):
        """Moves the calling thread into one side's namespace for the block:
        sockets it opens and processes (and threads) it starts are there."""
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(f"/run/netns/{self.ns[side]}", os.O_RDONLY)
        try:
            _setns(there)
            try:
                yield self
            finally:
                _setns(here)
        finally:
            os.close(there)
            os.close(here)

    def command(self, side, *argv):
        """argv run in one side's namespace, for a command line of its own."""
        return ["ip", "netns", "exec", self.ns[side], *argv]

    # --- the link ---------------------------------------------------------------

    @property
    def management(self):
        return self.state / "wirefilter.mgmt"

    def _delay_text(self):
        return f"{self.rtt / 2:g}+{self.jitter / 2:g}U"

    def set_delay(self, rtt, jitter=0.0):
        """A new round-trip delay and jitter (ms), for open connections too."""
        self.rtt, self.jitter = rtt, jitter
        answer = self._manage(f"delay {self._delay_text()}")
        if "1000 Success" not in answer:
            raise RuntimeError(f"wirefilter refused the delay: {answer!r}")

    def _manage(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(self.management))
            self._read_prompt(s)
            s.sendall(line.encode() + b"\n")
            return self._read_prompt(s)

    @staticmethod
    def _read_prompt(s):
        got = b""
        while not got.endswith(b"$ "):
            block = s.recv(4096)
            if not block:
                break
            got += block
        return got.decode(errors="replace")

    def cut(self, direction="both"):
        """Drops every frame one way ("to-service", "to-client") or both ways,
        in place of any earlier cut or loss."""
        self._wire_rules([f'iifname "{port}" counter drop' for port in CUTS[direction]])

    def loss(self, percent, direction="both"):
        """Drops each frame with this probability, one way or both."""
        share = round(percent * 100)  # in 1/10000
        self._wire_rules([f'iifname "{port}" numgen random mod 10000 < {share} counter drop'
                          for port in CUTS[direction]])

    def heal(self):
        """Takes every cut and loss away."""
        self._wire_rules([])

    @contextlib.contextmanager
    def cut_off(self, direction="both"):
        self.cut(direction)
        try:
            yield
        finally:
            self.heal()

    def _wire_rules(self, rules):
        body = "".join(f"add rule bridge twnet cut {rule}\n" for rule in rules)
        self._nft("wire", "flush chain bridge twnet cut\n" + body)

    def forward(self, *ports):
        """127.0.0.1:PORT in the client namespace reaches 127.0.0.1:PORT in the
        service namespace, for each port."""
        for port in set(ports) - set(self._forwarded()):
            self._nft("client", f"add rule ip twnet out ip daddr 127.0.0.1 tcp dport {port} counter"
                                f" dnat to {SERVICE_ADDRESS}")
            self._nft("service", f'add rule ip twnet pre iifname "s" tcp dport {port} counter dnat to 127.0.0.1')

    def _forwarded(self):
        """Each forwarded port with its rule's packet count."""
        listing = json.loads(run("ip", "netns", "exec", self.ns["client"], "nft", "-j", "list", "chain", "ip",
                                 "twnet", "out").stdout)
        found = {}
        for item in listing["nftables"]:
            expr = item.get("rule", {}).get("expr", [])
            ports = [e["match"]["right"] for e in expr if e.get("match", {}).get("left", {}).get("payload", {})
                     .get("field") == "dport"]
            counts = [e["counter"]["packets"] for e in expr if "counter" in e]
            if ports and counts:
                found[ports[0]] = counts[0]
        return found

    def connections(self, port):
        """How many connections the client side opened to a forwarded port (the
        first packet of each goes through the DNAT rule)."""
        return self._forwarded()[port]

    def ping(self, count=10, interval=0.2):
        """Round trips from the client to the service side: (min, avg, max, mdev) in ms."""
        done = run("ip", "netns", "exec", self.ns["client"], "ping", "-q", "-n", "-c", str(count), "-i", str(interval),
                   "-W", "2", SERVICE_ADDRESS, check=False)
        found = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", done.stdout)
        if not found:
            raise RuntimeError(f"no answer to ping: {done.stdout.strip()} {done.stderr.strip()}")
        return tuple(float(n) for n in found.groups())

    def _nft(self, side, script):
        done = subprocess.run(["ip", "netns", "exec", self.ns[side], "nft", "-f", "-"], input=script,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"nft in {self.ns[side]}: {done.stderr.strip()}")

    def _mac(self, side, dev):
        shown = json.loads(run("ip", "-j", "-n", self.ns[side], "link", "show", dev).stdout)
        return shown[0]["address"]


# --- command line ----------------------------------------------------------------

def measure_rtts(settings, count, jitter=0.0):
    """Makes one bed and pings across it at each round-trip setting."""
    rows = []
    with Netbed(name=f"r{os.getpid()}") as bed:
        for rtt in settings:
            bed.set_delay(rtt, jitter)
            bed.ping(count=2)  # the queue of the previous setting drains
            rows.append((rtt, bed.ping(count=count)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    up = sub.add_parser("up", help="make a bed that stays until `down`; prints its namespaces")
    up.add_argument("name")
    up.add_argument("--rtt", type=float, default=0.0, help="round-trip delay in ms")
    up.add_argument("--jitter", type=float, default=0.0, help="round-trip jitter in ms (uniform, ±half each way)")
    up.add_argument("--port", type=int, action="append", default=[], help="forward 127.0.0.1:PORT (repeatable)")
    for action, text in (("down", "remove a bed and end its processes"), ("heal", "take cuts and loss away")):
        sub.add_parser(action, help=text).add_argument("name")
    delay = sub.add_parser("delay", help="change the round-trip delay of a bed")
    delay.add_argument("name")
    delay.add_argument("rtt", type=float)
    delay.add_argument("--jitter", type=float, default=0.0)
    cut = sub.add_parser("cut", help="drop all traffic one way or both ways")
    cut.add_argument("name")
    cut.add_argument("direction", nargs="?", default="both", choices=sorted(CUTS))
    loss = sub.add_parser("loss", help="drop a share of frames")
    loss.add_argument("name")
    loss.add_argument("percent", type=float)
    loss.add_argument("direction", nargs="?", default="both", choices=sorted(CUTS))
    forward = sub.add_parser("forward", help="forward more ports")
    forward.add_argument("name")
    forward.add_argument("port", type=int, nargs="+")
    clean = sub.add_parser("cleanup", help="remove beds left by runs that are gone")
    clean.add_argument("--all", action="store_true", help="also the beds made by `up` and by live runs")
    rtt = sub.add_parser("rtt", help="measure the real round trip at some settings")
    rtt.add_argument("--settings", default="0,20,80", help="round-trip settings in ms, comma-separated")
    rtt.add_argument("--jitter", type=float, default=0.0)
    rtt.add_argument("--count", type=int, default=20)
    opts = parser.parse_args()

    if opts.action == "cleanup":
        for name in cleanup(every=opts.all):
            print(f"removed {name}")
        return
    if opts.action == "rtt":
        if shutil.which("ping") is None:
            raise SystemExit("ping is missing (Debian package iputils-ping)")
        print(f"{'setting':>10} {'min':>8} {'avg':>8} {'max':>8} {'mdev':>8}   (ms, {opts.count} pings)")
        for setting, (low, avg, high, mdev) in measure_rtts([float(s) for s in opts.settings.split(",")], opts.count,
                                                            opts.jitter):
            print(f"{setting:10g} {low:8.2f} {avg:8.2f} {high:8.2f} {mdev:8.2f}")
        return
    bed = Netbed(opts.name)
    if opts.action == "up":
        bed.rtt, bed.jitter, bed.ports = opts.rtt, opts.jitter, opts.port
        bed.up(owner=KEEP)
        for side, ns in bed.ns.items():
            print(f"{side}: {ns}")
        print(f"client {CLIENT_ADDRESS}, service {SERVICE_ADDRESS}; run a command with: ip netns exec {bed.ns['client']} ...")
        return
    if opts.action == "down":
        bed.down()
    elif opts.action == "delay":
        bed.set_delay(opts.rtt, opts.jitter)
    elif opts.action == "cut":
        bed.cut(opts.direction)
    elif opts.action == "loss":
        bed.loss(opts.percent, opts.direction)
    elif opts.action == "heal":
        bed.heal()
    elif opts.action == "forward":
        bed.forward(*opts.port)


if __name__ == "__main__":
    sys.exit(main())
