"""The Windows program's network under wine: the service's certificate
verified against the trust store that SSL_CERT_FILE names (as a path of this
computer, which wine gives on drive Z:, or in its Windows form) or else the
ROOT store, and against the host name; and `forward`, which listens on
127.0.0.1 alone and carries bytes both ways with the half-close, against the
reference service as the Linux program's tests do. Skipped without wine or a
Windows test build (tests/e2e/wine.py says where it looks)."""

import hashlib
import os
import socket

import pytest

from .conftest import E2E_PORT, TLS_PORT, Service
from .fake_service import FakeService
# certs and machine_servers are those modules' fixtures, shared with them.
from .test_forward import (BLOB, BUSY_PORT, DIGEST_PORT, LOCAL_DIGEST, LOCAL_WEB, SPARE_PORT, WEB_PORT, Forwarding,
                           digest_through, get, machine_servers, text)
from .test_tls import ME, TOKEN, certs, run_against
try:
    from .wine import PROGRAM, WINDOWS_BUILD, WineProgram, unavailable, windows_path
except ModuleNotFoundError as missing:  # the Windows end-to-end helpers are not in this tree yet
    if missing.name != f"{__package__}.wine":
        raise
    pytest.skip("no tests/e2e/wine.py", allow_module_level=True)

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")

TLS_PROGRAM = WINDOWS_BUILD / "tarnwick-tls.exe"
LISTED = b"No machine yet. Run ./tarnwick ssh to start.\n"


@pytest.fixture
def tarnwick_tls(home):
    return WineProgram(TLS_PROGRAM, home)


# --- TLS --------------------------------------------------------------------------

@pytest.mark.parametrize("server,trust,reason", [
    ("localhost", None, "unable to get local issuer certificate"),
    ("self", "ca", "self-signed certificate"),
    ("otherhost", "ca", "hostname mismatch"),
])
def test_an_untrusted_service_is_refused_as_on_linux(tarnwick_tls, certs, server, trust, reason):
    result, requests = run_against(tarnwick_tls, certs, server, trust)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == f'tarnwick: Get "{ME}": tls: failed to verify certificate: x509: {reason}\n'.encode()
    assert requests == []


def test_the_test_ca_that_ssl_cert_file_names_is_trusted(tarnwick_tls, certs):
    result, requests = run_against(tarnwick_tls, certs, "localhost", "ca")
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", LISTED)
    assert [r["path"] for r in requests] == ["/v1/me"]


def test_ssl_cert_file_in_its_windows_form(tarnwick_tls, certs):
    fake = FakeService(TLS_PORT, "--no-reference", cert=certs / "localhost.pem", key=certs / "localhost.key")
    try:
        result = tarnwick_tls.run("list", env={"TARNWICK_TOKEN": TOKEN, "SSL_CERT_DIR": None,
                                               "SSL_CERT_FILE": windows_path(certs / "ca.pem")})
    finally:
        fake.stop()
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", LISTED)


# --- forward -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def program(tmp_path_factory):
    service = Service(E2E_PORT, ["--approve-all"])
    try:
        yield WineProgram(PROGRAM, tmp_path_factory.mktemp("windows-forward") / "login")
    finally:
        service.stop()


@pytest.fixture(scope="module")
def forwarding(program, machine_servers):
    f = Forwarding(program, f"{LOCAL_WEB}:{WEB_PORT}", f"{LOCAL_DIGEST}:{DIGEST_PORT}")
    try:
        yield f.started(2, timeout=60)
    finally:
        f.stop()


def test_forwarded_ports_carry_a_download_and_both_ends_of_the_sending(forwarding):
    assert get(LOCAL_WEB, "/blob") == BLOB
    data = os.urandom(3 * (1 << 20) + 5)
    assert digest_through(LOCAL_DIGEST, data) == hashlib.sha256(data).hexdigest().encode()
    assert digest_through(LOCAL_DIGEST, b"") == hashlib.sha256(b"").hexdigest().encode()


def test_a_forwarded_port_listens_on_127_0_0_1_alone(forwarding):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", LOCAL_WEB), timeout=5).close()
    assert get(LOCAL_WEB, "/") == b"notebook\n"


def test_a_local_port_in_use_fails_as_on_linux(program):
    with socket.create_server(("127.0.0.1", BUSY_PORT)):
        done = program.run("forward", str(SPARE_PORT), str(BUSY_PORT), timeout=60)
    assert (done.returncode, text(done.stderr)) == (
        1, f"tarnwick: listen tcp 127.0.0.1:{BUSY_PORT}: bind: address already in use\n")
