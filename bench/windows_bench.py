"""The Windows program under wine next to the Linux program on the same
machine: size, `exec -- true`, and a copy each way.

Run by hand (not part of the test suite), from the repository's top folder
with /usr/bin/python3, with a Linux build and a Windows test build
(preset windows-amd64) of the same test port (the default port is the
end-to-end tests' 18461, so take their lock):

    /usr/bin/python3 -m bench.windows_bench --linux build --windows build-windows [--port N] [--runs 5] [--mib 64]

It starts the reference service on --port with every login approved, logs in
once (both programs share the login folder, the Windows one under its name
on wine's drive Z:, so they share the lease), and gives for each program the
median wall time of `tarnwick-e2e exec -- true` and of a --mib MiB upload and
download with `tarnwick-e2e scp` over --runs runs, each download checked
against the upload. The Windows program runs as scripts/wine-run.sh does it,
in the build's wine prefix, whose server stays up between the runs, as a
stripped copy, as the release program is: wine maps the whole file at each
start, and the test build's debug information (some 140 MiB) costs about
60 ms there. The sizes are of the programs `tarnwick` and `tarnwick.exe` of
the two build folders, and of the release programs when build-release and
build-release-windows-amd64 hold them.
"""

import argparse
import statistics
import subprocess
import tempfile
from pathlib import Path

from bench.arm64_bench import seconds
from tests.e2e.support import client_env, digest, random_file, start_reference, stop_process, wait_for_port
from tests.e2e.wine import windows_path

ROOT = Path(__file__).resolve().parents[1]
WINE_RUN = ROOT / "scripts" / "wine-run.sh"
STRIP = "x86_64-w64-mingw32-strip"


def mib(path):
    return f"{path.stat().st_size / 1048576:.2f} MiB" if path.exists() else "-"


def measure(program, env, scratch, runs):
    """The medians of `exec -- true`, an upload and a download, in seconds."""
    true = statistics.median(seconds([*program, "exec", "--", "true"], env) for _ in range(runs))
    up = statistics.median(seconds([*program, "scp", "up.bin", ":bench.bin"], env, scratch) for _ in range(runs))
    down = []
    for _ in range(runs):
        (scratch / "down.bin").unlink(missing_ok=True)
        down.append(seconds([*program, "scp", ":bench.bin", "down.bin"], env, scratch))
        if digest(scratch / "down.bin") != digest(scratch / "up.bin"):
            raise SystemExit("the download differs from the upload")
    return true, up, statistics.median(down)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--linux", type=Path, required=True)
    parser.add_argument("--windows", type=Path, required=True)
    parser.add_argument("--port", type=int, default=18461)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()
    linux, windows = args.linux.resolve(), args.windows.resolve()
    print("sizes:", f"tarnwick {mib(linux / 'tarnwick')},", f"tarnwick.exe {mib(windows / 'tarnwick.exe')},",
          f"release tarnwick {mib(ROOT / 'build-release' / 'tarnwick')},",
          f"release tarnwick.exe {mib(ROOT / 'build-release-windows-amd64' / 'tarnwick.exe')}")

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        home = scratch / "login"
        stripped = scratch / "tarnwick-e2e.exe"
        subprocess.run([STRIP, "-o", str(stripped), str(windows / "tarnwick-e2e.exe")], check=True)
        machines = {
            "Linux": ([str(linux / "tarnwick-e2e")], client_env(home)),
            "Windows (wine)": ([str(WINE_RUN), str(windows / "wine"), str(stripped)],
                               {**client_env(home), "TARNWICK_HOME": windows_path(home), "WINEDEBUG": "-all"}),
        }
        service = start_reference(args.port, "--approve-all")
        try:
            wait_for_port(args.port)
            seconds([*machines["Linux"][0], "exec", "true"], machines["Linux"][1])  # the login and the lease
            random_file(scratch / "up.bin", args.mib)
            print(f"medians of {args.runs} runs, {args.mib} MiB copies")
            print(f"{'':16} {'exec -- true':>12} {'scp up':>18} {'scp down':>18}")
            for name, (program, env) in machines.items():
                seconds([*program, "--version"], env)  # wine's server and the prefix are up
                true, up, down = measure(program, env, scratch, args.runs)
                rate = lambda s: f"{s:5.2f} s {args.mib / s:5.1f} MiB/s"  # noqa: E731
                print(f"{name:16} {true * 1000:9.0f} ms {rate(up):>18} {rate(down):>18}")
        finally:
            stop_process(service)


if __name__ == "__main__":
    main()
