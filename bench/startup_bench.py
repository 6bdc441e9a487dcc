"""Start-up cost of the release program, next to OpenSSH's client and curl.

Run by hand (not part of the test suite), from the repository's top folder
with /usr/bin/python3, against a release-way build whose test port is --port:

    cmake -S . -B build-release-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DTARNWICK_RELEASE=ON -DTARNWICK_E2E_PORT=18580
    cmake --build build-release-bench --target tarnwick tarnwick-e2e
    /usr/bin/python3 -m bench.startup_bench --build build-release-bench --port 18580 [--runs 30]

It compares `tarnwick --version` (the release program) with `ssh -V`, and
`tarnwick list` (the test-port program, with a stored login) with curl
fetching the same `me` answer from the reference service, which it starts on
--port with every login approved. When the build has the TLS test program
(built with -DTARNWICK_TLS_TEST_ORIGIN=https://localhost:PORT+1), it also
compares its `list` over https with curl, both trusting one file that holds
the system's trust bundle and the certificate of a TLS fake on PORT+1: the
start-up of the real program, which loads a whole trust bundle. For each it
gives the median, smallest and largest wall time over --runs runs, and the
median peak resident memory.

Wall time is taken around a direct posix_spawn and wait of the program. The
memory is the ru_maxrss that wait4 reports, but for a child of GNU time
(/usr/bin/time -f %M) in separate runs: a child started from this Python
process carries Python's own peak into ru_maxrss, because the kernel counts
the address space the child had before it started the program.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench.harness import port_free, wall_seconds
from tests.e2e.support import start_reference, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[1]
GNU_TIME = "/usr/bin/time"
SYSTEM_BUNDLES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                  "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"]


def peak_kib(argv, env):
    """One run's peak resident memory in KiB, as wait4 reports it to GNU time."""
    done = subprocess.run([GNU_TIME, "-f", "rss=%M", *argv], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with {done.returncode}: {err}")
    return int(err.rsplit("rss=", 1)[1])


def answer(command):
    argv, env = command
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout.decode()


def measure(pairs, runs):
    """Runs the commands of `pairs` (name -> (argv, env)) in turn, so that a
    drift of the machine meets all of them alike."""
    walls = {name: [] for name in pairs}
    peaks = {name: [] for name in pairs}
    for name, (argv, env) in pairs.items():  # one warm-up run each: caches and the service's first answer
        wall_seconds(argv, env)
    for _ in range(runs):
        for name, (argv, env) in pairs.items():
            walls[name].append(wall_seconds(argv, env))
            peaks[name].append(peak_kib(argv, env))
    return walls, peaks


def report(title, walls, peaks, target=None):
    print(f"\n{title}")
    print(f"  {'command':<34} {'median':>9} {'min':>9} {'max':>9} {'peak RSS':>10}")
    for name in walls:
        w = walls[name]
        print(f"  {name:<34} {statistics.median(w) * 1000:7.2f}ms {min(w) * 1000:7.2f}ms {max(w) * 1000:7.2f}ms"
              f" {statistics.median(peaks[name]) / 1024:7.1f}MiB")
    ours, theirs = (statistics.median(w) for w in walls.values())
    ratio = ours / theirs
    if target is None:
        print(f"  ratio of the medians: {ratio:.2f}")
    else:
        print(f"  ratio of the medians: {ratio:.2f} (target: at most {target:.2f})"
              f" -> {'met' if ratio <= target else 'NOT met'}")


def over_tls(program, curl, port, scratch, env, runs):
    """`list` of the TLS test program next to curl, over https to a TLS fake."""
    bundle = next((b for b in SYSTEM_BUNDLES if os.path.isfile(b)), None)
    if bundle is None:
        print("\nno system trust bundle: the https comparison is left out")
        return
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "fake.key", "-out", "fake.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], cwd=scratch, check=True, capture_output=True)
    trust = scratch / "trust.pem"
    trust.write_bytes(Path(bundle).read_bytes() + b"\n" + (scratch / "fake.pem").read_bytes())
    if not port_free(port):
        raise SystemExit(f"port {port} is already in use")
    fake = subprocess.Popen([sys.executable, str(ROOT / "tests" / "e2e" / "fake_service.py"), "--port", str(port),
                             "--no-reference", "--tls-cert", str(scratch / "fake.pem"), "--tls-key",
                             str(scratch / "fake.key")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        tls_env = {k: v for k, v in env.items() if k != "SSL_CERT_DIR"}
        tls_env.update(TARNWICK_TOKEN="sometoken", SSL_CERT_FILE=str(trust))
        requests = {
            "tarnwick-tls list (https)": ([str(program), "list"], tls_env),
            "curl me (https)": ([curl, "-s", "--cacert", str(trust), "-H", "Authorization: Bearer sometoken",
                                 f"https://localhost:{port}/v1/me"], tls_env),
        }
        shown = answer(requests["tarnwick-tls list (https)"])
        if not shown.startswith("No machine yet."):
            raise SystemExit(f"list over https did not show the account: {shown!r}")
        if '"protocol":3' not in answer(requests["curl me (https)"]).replace(" ", ""):
            raise SystemExit("curl over https did not get the account state")
        walls, peaks = measure(requests, runs)
        report(f"One me request over https, trusting {bundle} and the fake's certificate", walls, peaks)
    finally:
        stop_process(fake)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="release-way build folder with tarnwick and tarnwick-e2e")
    parser.add_argument("--port", type=int, required=True, help="the test port tarnwick-e2e was built for")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()

    build = Path(args.build).resolve()
    release, test_port = build / "tarnwick", build / "tarnwick-e2e"
    ssh, curl = shutil.which("ssh"), shutil.which("curl")
    for path, what in [(release, "the release program"), (test_port, "the test-port program"),
                       (Path(ssh or "/nonexistent/ssh"), "ssh"), (Path(curl or "/nonexistent/curl"), "curl"),
                       (Path(GNU_TIME), "GNU time (Debian package time)")]:
        if not path.exists():
            raise SystemExit(f"{what} is missing: {path}")
    if not port_free(args.port):
        raise SystemExit(f"port {args.port} is already in use")

    with tempfile.TemporaryDirectory(prefix="tarnwick-startup-") as scratch:
        home = Path(scratch) / "login"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARNWICK_", "SSL_CERT_"))}
        env.pop("SSH_CONNECTION", None)
        env.pop("SSH_TTY", None)
        env["TARNWICK_HOME"] = str(home)
        log = open(Path(scratch) / "service.log", "wb")
        service = start_reference(args.port, "--approve-all", output=log)
        try:
            wait_for_port(args.port)
            # The first list logs in (approved at once) and stores the token.
            first = subprocess.run([str(test_port), "list"], env=env, stdin=subprocess.DEVNULL, capture_output=True)
            if first.returncode != 0:
                raise SystemExit(f"the first list failed: {first.stderr.decode(errors='replace')}")
            token = (home / f"test-{args.port}" / "agent.key").read_text().strip()
            me = f"http://127.0.0.1:{args.port}/v1/me"

            print(f"{args.runs} runs each; {release} is {release.stat().st_size / 1048576:.2f} MiB")
            walls, peaks = measure({
                "tarnwick --version": ([str(release), "--version"], env),
                "ssh -V": ([ssh, "-V"], env),
            }, args.runs)
            report("Fixed option, no network", walls, peaks, 1.0)
            requests = {
                "tarnwick list (stored login)": ([str(test_port), "list"], env),
                "curl me": ([curl, "-s", "-H", f"Authorization: Bearer {token}", me], env),
            }
            # Both must get the account state, not a refusal, or the race is void.
            shown = answer(requests["tarnwick list (stored login)"])
            if not shown.startswith("No machine yet."):
                raise SystemExit(f"list did not show the account: {shown!r}")
            fetched = answer(requests["curl me"])
            if '"protocol":3' not in fetched.replace(" ", ""):
                raise SystemExit(f"curl did not get the account state: {fetched!r}")
            walls, peaks = measure(requests, args.runs)
            report("One me request to the reference service", walls, peaks, 1.3)
            if (build / "tarnwick-tls").exists():
                over_tls(build / "tarnwick-tls", curl, args.port + 1, Path(scratch), env, args.runs)
        finally:
            stop_process(service)
            log.close()


if __name__ == "__main__":
    main()
