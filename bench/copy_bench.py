"""Copy throughput through the SSH tunnel, next to OpenSSH's client.

Run by hand (not part of the test suite), from the repository's top folder
with /usr/bin/python3, against a build whose test port is --port:

    /usr/bin/python3 -m bench.copy_bench --build build-ssh --port 18560 [--ssh-port 18562] [--repeat 3]

It starts the reference service on --port with its SSH server also on
--ssh-port (plain TCP), logs the program in, and then, for a file of 128 MiB
of random bytes, measures the upload and the download with `tarnwick scp`,
and a trivial `tarnwick exec -- true`, and the same three with OpenSSH's
client over plain TCP to the same SSH server. Each figure is the best of
--repeat runs: wall time, throughput and the client's peak resident memory.
"""

import argparse
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from tests.e2e.support import client_env, digest, random_file, start_reference, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[1]
SIZE = 128 * 1024 * 1024
OPENSSH = ["ssh", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes"]


def measure(argv, env, stdin=None, stdout=None):
    """Runs argv; returns (seconds, peak RSS in MiB) and fails on a non-zero
    status. GNU time starts it, so that the figure is the client's own and
    not inherited from this Python process through fork."""
    begun = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "rss=%M", *argv], env=env, stdin=stdin or subprocess.DEVNULL,
                          stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - begun
    err = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with {done.returncode}: {err}")
    rss_kib = int(err.rsplit("rss=", 1)[1])
    return seconds, rss_kib / 1024


def copies(measure, env, source, back, program=None, remote=None, ssh_port=None):
    """The upload of `source` and the download into `back`, as two actions
    that `measure` times: with the program's scp to and from `remote`, or,
    given `ssh_port`, with OpenSSH's client running cat to and from
    openssh.bin on the SSH server there."""
    if ssh_port is None:
        def up():
            return measure([program, "scp", str(source), ":" + remote], env)

        def fetch():
            return measure([program, "scp", ":" + remote, str(back)], env)
    else:
        def openssh(command, **streams):
            return measure([*OPENSSH, "-p", str(ssh_port), "guest@127.0.0.1", command], env, **streams)

        def up():
            with open(source, "rb") as f:
                return openssh("cat > openssh.bin", stdin=f)

        def fetch():
            with open(back, "wb") as f:
                return openssh("cat openssh.bin", stdout=f)

    def down():
        back.unlink(missing_ok=True)
        return fetch()

    return up, down


def copy_options(doc, build):
    """The options of a copy benchmark: the build folder (`build` by default),
    the test port it was made for, and how many runs each figure is the best of."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / build), help="build folder with tarnwick-e2e")
    parser.add_argument("--port", type=int, default=18461, help="the test port the build was made for")
    parser.add_argument("--repeat", type=int, default=3)
    return parser


def best(runs, action):
    results = [action() for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = copy_options(__doc__, "build")
    parser.add_argument("--ssh-port", type=int, help="port for the SSH server over TCP (default: --port + 2)")
    opts = parser.parse_args()
    ssh_port = opts.ssh_port or opts.port + 2
    program = str(Path(opts.build) / "tarnwick-e2e")

    work = Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    machine = work / "machine"
    service = start_reference(opts.port, "--approve-all", "--ssh-port", str(ssh_port), "--machine-dir", str(machine))
    try:
        wait_for_port(opts.port)
        wait_for_port(ssh_port)
        env = client_env(work / "login")
        subprocess.run([program, "exec", "true"], env=env, check=True, capture_output=True)

        source = work / "source.bin"
        random_file(source, SIZE >> 20)
        expected = digest(source)
        back = work / "back.bin"

        rows = []
        for name, (up, down), trivial in [
            ("tarnwick (WebSocket)", copies(measure, env, source, back, program=program, remote="tunnel.bin"),
             lambda: measure([program, "exec", "--", "true"], env)),
            ("OpenSSH (plain TCP)", copies(measure, env, source, back, ssh_port=ssh_port),
             lambda: measure([*OPENSSH, "-p", str(ssh_port), "guest@127.0.0.1", "true"], env)),
        ]:
            up_s, up_rss = best(opts.repeat, up)
            down_s, down_rss = best(opts.repeat, down)
            if digest(back) != expected:
                raise SystemExit(f"{name}: the downloaded copy differs")
            true_s, true_rss = best(opts.repeat, trivial)
            rows.append((name, up_s, up_rss, down_s, down_rss, true_s, true_rss))

        mib = SIZE / (1 << 20)
        print(f"128 MiB of random bytes, best of {opts.repeat}; RSS is the client's peak resident memory")
        print(f"{'client':22} {'upload':>22} {'download':>22} {'exec true':>16}")
        for name, up_s, up_rss, down_s, down_rss, true_s, true_rss in rows:
            print(f"{name:22} {mib / up_s:7.1f} MiB/s {up_s:5.2f} s {mib / down_s:7.1f} MiB/s {down_s:5.2f} s"
                  f" {true_s:7.3f} s")
            print(f"{'  peak RSS':22} {up_rss:19.1f} MiB {down_rss:19.1f} MiB {true_rss:12.1f} MiB")
        ours, theirs = rows
        print(f"throughput ratio tarnwick/OpenSSH: upload {theirs[1] / ours[1]:.2f}x, download {theirs[3] / ours[3]:.2f}x")
    finally:
        stop_process(service)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
