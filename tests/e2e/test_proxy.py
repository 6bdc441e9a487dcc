"""Every connection through an http:// proxy from the environment: a real
proxy server (tinyproxy) started for the tests, CONNECT tunnels to the
origin, NO_PROXY, credentials that are sent and never shown, and the errors
of a proxy that refuses, wants credentials, cannot be reached or is given
in a form the program does not take."""

import re
import shutil
import subprocess

import pytest

from .support import stop_process, wait_for_port, wait_port_free

from .conftest import BUILD, E2E_PORT, TLS_PORT, Program
from .fake_service import FakeService
from .test_tls import certs  # noqa: F401 (a fixture)

PROXY_PORT = E2E_PORT + 5
SECRET = "%733cr3t"  # "s3cr3t", one letter percent-encoded


class Proxy:
    """tinyproxy on loopback with a configuration of the test's own."""

    def __init__(self, folder, ports, credentials=None):
        self.log = folder / "proxy.log"
        lines = [f"Port {PROXY_PORT}", "Listen 127.0.0.1", "Timeout 60", "Allow 127.0.0.1", "MaxClients 20",
                 f"LogFile \"{self.log}\"", "LogLevel Connect", "DisableViaHeader Yes"]
        lines += [f"ConnectPort {port}" for port in ports]
        if credentials:
            lines.append("BasicAuth %s %s" % credentials)
        config = folder / "tinyproxy.conf"
        config.write_text("\n".join(lines) + "\n")
        wait_port_free(PROXY_PORT)
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(PROXY_PORT)

    def tunnels(self):
        """The CONNECT requests the proxy saw, as "host:port"."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        marker = "): CONNECT "
        return [line.split(marker, 1)[1].split()[0] for line in text.splitlines() if marker in line]

    def stop(self):
        stop_process(self.proc)


pytestmark = pytest.mark.skipif(shutil.which("tinyproxy") is None, reason="tinyproxy is not installed")

PROXY_URL = f"http://127.0.0.1:{PROXY_PORT}"
DIRECT = {"http_proxy": None, "HTTP_PROXY": None, "https_proxy": None, "HTTPS_PROXY": None, "no_proxy": None,
          "NO_PROXY": None}


def through(url, **more):
    env = dict(DIRECT, http_proxy=url)
    env.update(more)
    return env


@pytest.fixture
def proxy(tmp_path):
    p = Proxy(tmp_path, [E2E_PORT, TLS_PORT])
    yield p
    p.stop()


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def test_every_command_goes_through_the_proxy(tarnwick, service, proxy, tmp_path):
    env = through(PROXY_URL)
    listed = tarnwick.run("list", env=env)  # logs in: status, claim and me through the proxy
    assert listed.returncode == 0, output(listed)
    script = tmp_path / "hello.py"
    script.write_text("print('through the proxy')\n")
    ran = tarnwick.run(str(script), env=env)
    assert (ran.returncode, ran.stdout) == (0, b"through the proxy\n"), output(ran)
    executed = tarnwick.run("exec", "--", "echo tunnelled; exit 4", env=env)
    assert (executed.returncode, executed.stdout) == (4, b"tunnelled\n"), output(executed)
    (tmp_path / "up.bin").write_bytes(b"x" * 300000)
    up = tarnwick.run("scp", "up.bin", ":proxied.bin", env=env, cwd=tmp_path)
    assert up.returncode == 0, output(up)
    down = tarnwick.run("scp", ":proxied.bin", "down.bin", env=env, cwd=tmp_path)
    assert down.returncode == 0, output(down)
    assert (tmp_path / "down.bin").read_bytes() == b"x" * 300000
    # One tunnel per invocation at least; none went around the proxy.
    assert len(proxy.tunnels()) >= 5
    assert set(proxy.tunnels()) == {f"127.0.0.1:{E2E_PORT}"}


def test_no_proxy_reaches_the_origin_directly(tarnwick, service):
    unreachable = "http://127.0.0.1:9"
    for none in ["127.0.0.1", "*", f"other.test, 127.0.0.1:{E2E_PORT}"]:
        listed = tarnwick.run("list", env=through(unreachable, no_proxy=none))
        assert listed.returncode == 0, (none, output(listed))


def test_lower_case_wins(tarnwick, service, proxy):
    listed = tarnwick.run("list", env=through(PROXY_URL, HTTP_PROXY="http://127.0.0.1:9"))
    assert listed.returncode == 0, output(listed)
    assert proxy.tunnels()


def test_credentials_are_sent_and_never_shown(tarnwick, service, tmp_path):
    p = Proxy(tmp_path, [E2E_PORT], credentials=("tw", "s3cr3t"))
    try:
        good = tarnwick.run("list", env=through(f"http://tw:{SECRET}@127.0.0.1:{PROXY_PORT}"))
        assert good.returncode == 0, output(good)
        executed = tarnwick.run("exec", "--", "echo ok", env=through(f"http://tw:{SECRET}@127.0.0.1:{PROXY_PORT}"))
        assert (executed.returncode, executed.stdout) == (0, b"ok\n"), output(executed)
        for url in [f"http://tw:wrong@127.0.0.1:{PROXY_PORT}", PROXY_URL]:
            refused = tarnwick.run("list", env=through(url, TARNWICK_TOKEN="t.agent.t"))
            assert refused.returncode == 1
            # tinyproxy answers a CONNECT without valid credentials with 401,
            # where other proxies answer 407; either is the proxy's refusal.
            assert re.fullmatch(
                f'tarnwick: Get "http://127.0.0.1:{E2E_PORT}/v1/me": proxy 127.0.0.1:{PROXY_PORT}: '
                f'CONNECT 127.0.0.1:{E2E_PORT}: (407 Proxy Authentication Required|401 Unauthorized)\n',
                refused.stderr.decode()), output(refused)
        for result in [good, executed, refused]:
            assert "s3cr3t" not in output(result) and SECRET not in output(result) and "wrong" not in output(result)
    finally:
        p.stop()


def test_a_refused_connect_names_the_proxy_and_its_answer(tarnwick, service, tmp_path):
    p = Proxy(tmp_path, [443])
    try:
        refused = tarnwick.run("list", env=through(PROXY_URL, TARNWICK_TOKEN="t.agent.t"))
        assert refused.returncode == 1
        assert refused.stderr.decode().startswith(
            f'tarnwick: Get "http://127.0.0.1:{E2E_PORT}/v1/me": proxy 127.0.0.1:{PROXY_PORT}: '
            f'CONNECT 127.0.0.1:{E2E_PORT}: 403 '), output(refused)
    finally:
        p.stop()


def test_an_unreachable_proxy_is_named(tarnwick, service):
    done = tarnwick.run("list", env=through("http://127.0.0.1:9", TARNWICK_TOKEN="t.agent.t"))
    assert (done.returncode, done.stderr.decode()) == (
        1, f'tarnwick: Get "http://127.0.0.1:{E2E_PORT}/v1/me": proxy 127.0.0.1:9: '
           'dial tcp 127.0.0.1:9: connect: connection refused\n')


@pytest.mark.parametrize("value, why", [
    ("socks5://127.0.0.1:1080", 'unsupported proxy scheme "socks5"'),
    ("https://user:pw@127.0.0.1:3128", "https:// proxies are not supported; give an http:// proxy URL"),
    ("http://:3128", "no host in request URL"),
    ("http://127.0.0.1:port", 'invalid port ":port" after host'),
])
def test_a_malformed_proxy_variable_sends_nothing(tarnwick, value, why):
    fake = FakeService(E2E_PORT)
    try:
        done = tarnwick.run("list", env=dict(through(value), TARNWICK_TOKEN="t.agent.t"))
        requests = fake.requests()
    finally:
        fake.stop()
    assert (done.returncode, done.stderr.decode()) == (
        1, f'tarnwick: Get "http://127.0.0.1:{E2E_PORT}/v1/me": proxy variable http_proxy: {why}\n')
    assert requests == []
    assert "pw" not in output(done)


def test_tls_to_the_origin_runs_inside_the_tunnel(home, certs, proxy):
    """The proxy sees the origin's name and port only; the certificate is
    still checked against the origin's name."""
    program = Program(BUILD / "tarnwick-tls", home)
    fake = FakeService(TLS_PORT, "--no-reference", cert=certs / "localhost.pem", key=certs / "localhost.key")
    try:
        env = dict(DIRECT, https_proxy=PROXY_URL, http_proxy="http://127.0.0.1:9", TARNWICK_TOKEN="sometoken",
                   SSL_CERT_FILE=str(certs / "ca.pem"), SSL_CERT_DIR=None)
        listed = program.run("list", env=env)
        assert listed.returncode == 0, output(listed)
        assert len(fake.requests()) == 1
    finally:
        fake.stop()
    assert proxy.tunnels() == [f"localhost:{TLS_PORT}"]
