"""How many connections a command opens: the requests before the tunnel
and the tunnel's opening share one connection, on every path to the
service (plain, TLS, through a proxy's CONNECT tunnel, both), and when the
server closes the kept connection after the last request before the tunnel, the opening goes on
one fresh connection and no more."""

import shutil

import pytest

from .conftest import BUILD, E2E_PORT, TLS_PORT, Program
from .test_proxy import PROXY_URL, Proxy
from .test_ssh import Front, reference_token, self_signed, text

BACKEND_PORT = E2E_PORT + 3

PATHS = {
    # name: (TLS, through the proxy, the server closes the connection after the
    # lease's request, the last before the tunnel: a new service holds no lease)
    "plain": (False, False, False),
    "tls": (True, False, False),
    "proxy": (False, True, False),
    "tls through the proxy": (True, True, False),
    "kept connection closed by the server": (False, False, True),
    "kept TLS connection closed by the server": (True, False, True),
}


@pytest.mark.parametrize("path", PATHS)
def test_the_requests_and_the_tunnel_share_one_connection(start_service, tmp_path, path):
    tls, proxied, closed = PATHS[path]
    if proxied and shutil.which("tinyproxy") is None:
        pytest.skip("tinyproxy is not installed")
    start_service("--approve-all", port=BACKEND_PORT)
    port = TLS_PORT if tls else E2E_PORT
    front = Front(port, BACKEND_PORT, tls=self_signed(tmp_path) if tls else None,
                  token=reference_token(BACKEND_PORT))
    if closed:
        front.close_after = {"/v1/lease"}
    proxy = Proxy(tmp_path, [port]) if proxied else None
    try:
        program = Program(BUILD / ("tarnwick-tls" if tls else "tarnwick-e2e"), tmp_path / "login")
        env = {"TARNWICK_TOKEN": "any", "SSL_CERT_FILE": str(tmp_path / "cert.pem"), "SSL_CERT_DIR": None,
               "http_proxy": None, "HTTP_PROXY": None, "https_proxy": None, "HTTPS_PROXY": None,
               "no_proxy": None, "NO_PROXY": None}
        if proxied:
            env["https_proxy" if tls else "http_proxy"] = PROXY_URL
        done = program.run("exec", "--", "echo shared", env=env)
        assert (done.returncode, done.stdout) == (0, b"shared\n"), text(done.stderr)
        paths = [p for p, _ in front.peers]
        assert paths == ["/v1/me", "/v1/lease", "/v1/ssh"], paths
        connections = len({peer for _, peer in front.peers})
        assert connections == (2 if closed else 1), front.peers
        if proxied:
            assert len(proxy.tunnels()) == 1, proxy.tunnels()
    finally:
        if proxy:
            proxy.stop()
        front.stop()
