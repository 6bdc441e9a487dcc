"""Copies against a real OpenSSH sshd: the program through the reference
service's tunnel (--ssh-backend), next to OpenSSH's client over plain TCP to
the same sshd with its default algorithms.

Run by hand as root (sshd lets "guest" in without authentication only so),
from the repository's top folder with /usr/bin/python3, against a build
whose test port is --port:

    /usr/bin/python3 -m bench.sshd_copy_bench --build build-release-test --port 18461 [--repeat 3] [--ciphers aes128-gcm@openssh.com]

For 128 MiB of random bytes it measures the upload and the download with
`tarnwick scp` and with `ssh guest@... 'cat > file'` / `'cat file'`: wall time,
the client's CPU time (user + system) and peak resident memory, each the
best of --repeat runs; then the negotiated algorithms as sshd logged them.
--ciphers limits sshd's ciphers, to compare them one at a time.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from bench.copy_bench import SIZE, copies, copy_options
from tests.e2e.real_sshd import RealSshd, unavailable
from tests.e2e.support import client_env, digest, random_file, start_reference, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[1]


def measure(argv, env, stdin=None, stdout=None):
    """(wall seconds, CPU seconds, peak RSS in MiB) of the client alone."""
    begun = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "cpu=%U+%S rss=%M", *argv], env=env,
                          stdin=stdin or subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - begun
    err = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with {done.returncode}: {err}")
    user, system = re.search(r"cpu=([\d.]+)\+([\d.]+)", err).groups()
    rss = int(re.search(r"rss=(\d+)", err).group(1)) / 1024
    return wall, float(user) + float(system), rss


def best(runs, action):
    results = [action() for _ in range(runs)]
    return tuple(min(r[i] for r in results) for i in range(3))


def negotiated(log):
    """The cipher and MAC lines of the last connection that sshd logged."""
    found = re.findall(r"kex: client->server cipher: (\S+) MAC: (\S+)", log)
    return found[-1] if found else ("?", "?")


def main():
    parser = copy_options(__doc__, "build-release-test")
    parser.add_argument("--sshd-port", type=int, help="sshd's port (default: --port + 7)")
    parser.add_argument("--ciphers", help="sshd's Ciphers line, to measure one cipher")
    opts = parser.parse_args()
    if (why := unavailable()):
        raise SystemExit(why)
    program = str(Path(opts.build) / "tarnwick-e2e")
    work = Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    with RealSshd(opts.sshd_port or opts.port + 7, extra_config=f"Ciphers {opts.ciphers}\n" if opts.ciphers else "",
                  log_level="DEBUG1") as sshd:
        service = start_reference(opts.port, "--approve-all", "--ssh-backend", f"127.0.0.1:{sshd.port}")
        try:
            wait_for_port(opts.port, timeout=15)
            env = client_env(work / "login")
            subprocess.run([program, "exec", "true"], env=env, check=True, capture_output=True)
            ours_algorithms = negotiated(sshd.log_text())

            source = work / "source.bin"
            random_file(source, SIZE >> 20)
            os.chmod(work, 0o755)
            os.chmod(source, 0o644)
            back = work / "back.bin"

            rows = []
            for name, (up, down) in [
                ("tarnwick (tunnel)", copies(measure, env, source, back, program=program, remote="bench.bin")),
                ("OpenSSH (TCP)", copies(measure, env, source, back, ssh_port=sshd.port)),
            ]:
                up_figures = best(opts.repeat, up)
                down_figures = best(opts.repeat, down)
                if digest(back) != digest(source):
                    raise SystemExit(f"{name}: the downloaded copy differs")
                rows.append((name, up_figures, down_figures))
            theirs_algorithms = negotiated(sshd.log_text())
        finally:
            stop_process(service)
            shutil.rmtree(work, ignore_errors=True)

    print(f"128 MiB of random bytes, best of {opts.repeat}: wall s, client CPU s, client peak RSS MiB")
    for name, up, down in rows:
        print(f"{name:20} upload {up[0]:6.2f} s {up[1]:6.2f} s {up[2]:6.1f} MiB"
              f"   download {down[0]:6.2f} s {down[1]:6.2f} s {down[2]:6.1f} MiB")
    (_, ours_up_f, ours_down_f), (_, theirs_up_f, theirs_down_f) = rows
    print(f"ratio to OpenSSH: upload wall {ours_up_f[0] / theirs_up_f[0]:.2f} cpu {ours_up_f[1] / theirs_up_f[1]:.2f}, "
          f"download wall {ours_down_f[0] / theirs_down_f[0]:.2f} cpu {ours_down_f[1] / theirs_down_f[1]:.2f}")
    print(f"negotiated: tarnwick {ours_algorithms[0]} / {ours_algorithms[1]}, OpenSSH {theirs_algorithms[0]} / "
          f"{theirs_algorithms[1]}")


if __name__ == "__main__":
    main()
