"""The https origin: the service's certificate is verified against the trust
store, which SSL_CERT_FILE can name, and against the host name."""

import subprocess

import pytest

from .conftest import BUILD, TLS_PORT, Program
from .fake_service import FakeService

TOKEN = "sometoken"
ME = f"https://localhost:{TLS_PORT}/v1/me"
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def signed_cert(folder, name, host):
    """A server certificate for `host`, signed by the test CA."""
    openssl("req", *EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={host}", cwd=folder)
    (folder / f"{name}.ext").write_text(f"subjectAltName=DNS:{host}\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certs")
    openssl("req", "-x509", *EC_KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    signed_cert(folder, "localhost", "localhost")
    signed_cert(folder, "otherhost", "otherhost")
    openssl("req", "-x509", *EC_KEY, "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost", cwd=folder)
    return folder


@pytest.fixture
def tarnwick_tls(home):
    return Program(BUILD / "tarnwick-tls", home)


def run_against(program, certs, server, trust):
    """Runs `list` against a fake that presents `server`'s certificate, with
    SSL_CERT_FILE naming `trust` (or unset); returns the result and the
    requests that reached the fake."""
    fake = FakeService(TLS_PORT, "--no-reference", cert=certs / f"{server}.pem", key=certs / f"{server}.key")
    try:
        env = {"TARNWICK_TOKEN": TOKEN, "SSL_CERT_DIR": None,
               "SSL_CERT_FILE": str(certs / f"{trust}.pem") if trust else None}
        result = program.run("list", env=env)
        requests = fake.requests()
    finally:
        fake.stop()
    assert TOKEN.encode() not in result.stdout + result.stderr
    return result, requests


@pytest.mark.parametrize("server,trust,reason", [
    ("localhost", None, "unable to get local issuer certificate"),
    ("self", None, "self-signed certificate"),
    ("self", "ca", "self-signed certificate"),
    ("otherhost", "ca", "hostname mismatch"),
])
def test_an_untrusted_service_is_refused_before_anything_is_sent(tarnwick_tls, certs, server, trust, reason):
    result, requests = run_against(tarnwick_tls, certs, server, trust)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == f'tarnwick: Get "{ME}": tls: failed to verify certificate: x509: {reason}\n'.encode()
    assert requests == []


@pytest.mark.parametrize("server,trust", [("localhost", "ca"), ("self", "self")])
def test_a_certificate_trusted_through_ssl_cert_file_is_accepted(tarnwick_tls, certs, server, trust):
    result, requests = run_against(tarnwick_tls, certs, server, trust)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"No machine yet. Run ./tarnwick ssh to start.\n"
    assert [r["path"] for r in requests] == ["/v1/me"]
    assert dict(requests[0]["headers"])["Host"] == f"localhost:{TLS_PORT}"
