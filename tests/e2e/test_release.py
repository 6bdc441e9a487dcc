"""The self-contained release program: stripped, small, with the trust
store that OpenSSL's own variables name (SSL_CERT_DIR as well as
SSL_CERT_FILE), and reading the system's trust bundle only once."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from .conftest import BUILD, ROOT, TLS_PORT, Program
from .fake_service import FakeService

RELEASE_BUILD = Path(os.environ.get("TARNWICK_RELEASE_BUILD", ROOT / "build-release"))
RELEASE = RELEASE_BUILD / "tarnwick"
ME = f"https://localhost:{TLS_PORT}/v1/me"
TOKEN = "sometoken"

release_only = pytest.mark.skipif(not RELEASE.exists(), reason="no release build")


def sections(program):
    return subprocess.run(["readelf", "-lSW", str(program)], capture_output=True, check=True).stdout.decode()


@release_only
def test_the_release_program_is_stripped_and_has_no_interpreter():
    text = sections(RELEASE)
    assert " .symtab " not in text
    assert " .debug_" not in text
    assert "INTERP" not in text and " .dynamic " not in text


@release_only
def test_the_release_program_is_under_8_mib():
    assert RELEASE.stat().st_size < 8 * 1024 * 1024


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    """A self-signed certificate for localhost, and a folder that holds it
    under its subject hash as OpenSSL looks certificates up in SSL_CERT_DIR."""
    folder = tmp_path_factory.mktemp("trust")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], cwd=folder, check=True, capture_output=True)
    hashed = folder / "hashed"
    hashed.mkdir()
    (hashed / "self.pem").write_bytes((folder / "self.pem").read_bytes())
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
    (folder / "empty").mkdir()
    return folder


@pytest.fixture
def fake(self_signed):
    service = FakeService(TLS_PORT, "--no-reference", cert=self_signed / "self.pem", key=self_signed / "self.key")
    yield service
    service.stop()


def list_with_cert_dir(home, folder):
    program = Program(BUILD / "tarnwick-tls", home)
    return program.run("list", env={"TARNWICK_TOKEN": TOKEN, "SSL_CERT_FILE": None, "SSL_CERT_DIR": str(folder)})


def test_ssl_cert_dir_with_the_certificate_is_trusted(home, self_signed, fake):
    result = list_with_cert_dir(home, self_signed / "hashed")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"No machine yet. Run ./tarnwick ssh to start.\n"
    assert [r["path"] for r in fake.requests()] == ["/v1/me"]


def test_ssl_cert_dir_without_the_certificate_is_refused(home, self_signed, fake):
    result = list_with_cert_dir(home, self_signed / "empty")
    assert result.returncode == 1
    assert result.stderr == f'tarnwick: Get "{ME}": tls: failed to verify certificate: x509: self-signed certificate\n'.encode()
    assert fake.requests() == []


SYSTEM_BUNDLES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                  "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"]


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
@pytest.mark.skipif(not any(os.path.isfile(b) for b in SYSTEM_BUNDLES), reason="no system trust bundle")
def test_the_system_trust_bundle_is_read_once(home, fake):
    """Parsing a bundle costs tens of milliseconds at every start; on Debian
    OpenSSL's default file is a link to the same bundle."""
    program = Program(BUILD / "tarnwick-tls", home)
    trace = home.parent / "trace"
    env = program.env(TARNWICK_TOKEN=TOKEN, SSL_CERT_FILE=None, SSL_CERT_DIR=None)
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(trace), program.path, "list"],
                   env=env, capture_output=True, timeout=60)
    opened = re.findall(r'openat\([^"]*"([^"]+)", O_RDONLY\) = \d+$', trace.read_text(), re.M)
    bundles = [os.path.realpath(path) for path in opened if path.endswith((".crt", ".pem")) and os.path.isfile(path)]
    assert bundles, "no trust bundle was read"
    assert sorted(bundles) == sorted(set(bundles))


def refused_as_test_port(folder, port):
    """What make-deb.sh and release.sh say of a build folder with a test port."""
    return (f"{folder} is configured with TARNWICK_TEST_PORT={port}: its program talks to a reference service "
            "on this computer, so it is no release. Configure it with -DTARNWICK_TEST_PORT= (empty)")


@pytest.fixture
def checkout(tmp_path):
    """A git checkout of this working tree's files (those git would not ignore), in one commit."""
    source = tmp_path / "source"
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True, timeout=30).stdout.decode().split("\0")
    for name in filter(None, listed):
        if (ROOT / name).is_file():
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, source / name)
    git = ["git", "-C", str(source), "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    for words in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the working tree"]):
        subprocess.run(git + words, check=True, capture_output=True, timeout=60)
    return source


LIBSSH2_SOURCE = f"-DTARNWICK_LIBSSH2_SOURCE_DIR={ROOT / 'third_party' / 'libssh2'}"


@pytest.mark.parametrize("earlier, settings", [
    # The setting after --.
    (None, ["-DTARNWICK_TEST_PORT=8080", LIBSSH2_SOURCE]),
    # The setting left in the folder's cache by an earlier configure.
    (["-DTARNWICK_TEST_PORT=8080", LIBSSH2_SOURCE], []),
])
def test_release_refuses_a_build_folder_with_a_test_port_before_building(checkout, tmp_path, earlier, settings):
    if earlier:
        subprocess.run(["cmake", "--preset", "release", *earlier], cwd=checkout, check=True, capture_output=True,
                       timeout=300)
    released = subprocess.run([str(checkout / "scripts" / "release.sh"), "--out", str(tmp_path / "out"), "--",
                               *settings], cwd=checkout, capture_output=True, timeout=300,
                              env={**os.environ, "JOBS": "2"})
    assert released.returncode == 1
    assert released.stderr.decode().endswith(f"release: {refused_as_test_port('build-release', '8080')}\n"), \
        released.stderr.decode()
    assert not (checkout / "build-release" / "tarnwick").exists() and not (tmp_path / "out").exists()
