"""How many connections a command opens: the requests before the tunnel
and the tunnel's opening share one connection, on every path to the
service (plain, TLS, through a proxy's CONNECT tunnel, both), and when the
server closes the kept connection after a request (as it does one that
stays idle too long), the next request, a POST that must not be sent twice
included, goes on one fresh connection, which the opening then shares: two
connections and no more, and each request sent once."""

import shutil

import pytest

from .conftest import BUILD, E2E_PORT, TLS_PORT, Program
from .test_proxy import PROXY_URL, Proxy
from .test_ssh import Front, reference_token, self_signed, text

BACKEND_PORT = E2E_PORT + 3

PATHS = {
    # name: (TLS, through the proxy, the request after whose answer the
    # server closes the connection, or None; a new service holds no lease,
    # so a lease request follows `me`)
    "plain": (False, False, None),
    "tls": (True, False, None),
    "proxy": (False, True, None),
    "tls through the proxy": (True, True, None),
    "kept connection closed by the server before the tunnel": (False, False, "/v1/lease"),
    "kept TLS connection closed by the server before the tunnel": (True, False, "/v1/lease"),
    "kept connection closed by the server before the lease": (False, False, "/v1/me"),
    "kept TLS connection closed by the server before the lease": (True, False, "/v1/me"),
    "kept connection through the proxy closed before the lease": (False, True, "/v1/me"),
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
        front.close_after = {closed}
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
            assert len(proxy.tunnels()) == connections, proxy.tunnels()
    finally:
        if proxy:
            proxy.stop()
        front.stop()
