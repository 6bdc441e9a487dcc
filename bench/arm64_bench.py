"""The arm64 release program under qemu-user next to the x86-64 one: size,
start-up and copy throughput.

Run by hand (not part of the test suite), from the repository's top folder
with /usr/bin/python3, against two release-way builds of the same test port
(the default port is the end-to-end tests' 18461, so take their lock):

    /usr/bin/python3 -m bench.arm64_bench --x86-64 build-release-test --arm64 build-release-arm64-test [--runs 20] [--mib 64]

It starts the reference service on --port with every login approved, logs in
once (both programs share the login folder, so they share the lease), and
then gives, for each program, the median wall time of `tarnwick --version` and
of `tarnwick-e2e list` over --runs runs, and the best of three wall times of a
--mib MiB upload and download with `tarnwick-e2e scp`. The arm64 programs run
as `qemu-aarch64-static PROGRAM ...`.
"""

import argparse
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from tests.e2e.support import client_env, digest, random_file, start_reference, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[1]


def seconds(argv, env, cwd=None):
    begun = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    took = time.perf_counter() - begun
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--x86-64", dest="x86_64", type=Path, required=True)
    parser.add_argument("--arm64", type=Path, required=True)
    parser.add_argument("--port", type=int, default=18461)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()
    qemu = shutil.which("qemu-aarch64-static")
    if not qemu:
        raise SystemExit("qemu-aarch64-static is missing (package qemu-user-static)")
    machines = {"x86-64": (args.x86_64.resolve(), []), "arm64 (qemu)": (args.arm64.resolve(), [qemu])}

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        env = client_env(scratch / "login")
        service = start_reference(args.port, "--approve-all")
        try:
            wait_for_port(args.port)
            seconds([str(args.x86_64 / "tarnwick-e2e"), "exec", "true"], env)  # the login and the lease
            random_file(scratch / "up.bin", args.mib)
            print(f"{'':14} {'size':>10} {'--version':>10} {'list':>9} {'scp up':>14} {'scp down':>14}")
            for name, (build, runner) in machines.items():
                program = [*runner, str(build / "tarnwick")]
                e2e = [*runner, str(build / "tarnwick-e2e")]
                size = (build / "tarnwick").stat().st_size / 1048576
                version = statistics.median(seconds([*program, "--version"], env) for _ in range(args.runs))
                listing = statistics.median(seconds([*e2e, "list"], env) for _ in range(args.runs))
                up = min(seconds([*e2e, "scp", "up.bin", ":bench.bin"], env, scratch) for _ in range(3))
                (scratch / "down.bin").unlink(missing_ok=True)
                down = []
                for _ in range(3):
                    down.append(seconds([*e2e, "scp", ":bench.bin", "down.bin"], env, scratch))
                    if digest(scratch / "down.bin") != digest(scratch / "up.bin"):
                        raise SystemExit("the download differs from the upload")
                    (scratch / "down.bin").unlink()
                rate = lambda s: f"{args.mib / s:6.1f} MiB/s"  # noqa: E731
                print(f"{name:14} {size:6.2f} MiB {version * 1000:8.1f}ms {listing * 1000:7.1f}ms"
                      f" {rate(up):>14} {rate(min(down)):>14}")
        finally:
            stop_process(service)


if __name__ == "__main__":
    main()
