"""The reference service on its own: status, login by approval and its page,
and which endpoints need a token."""

import asyncio
import hashlib
import os
import re
import secrets
import subprocess

import aiohttp
import pytest

from tests.e2e.reference_client import Api, run, run_me


def test_status_needs_no_login(service):
    assert run(Api(service).call("GET", "/v1/status")) == (200, {"online": True, "reference": True})


def test_unread_log_does_not_stall_the_service(service):
    """The fixture never reads the service's output: far more log lines
    than a pipe holds must not stop it from answering."""
    async def scenario():
        async with aiohttp.ClientSession() as session:
            async def login():
                async with session.post(service.url + "/v1/claim", json={"proof": secrets.token_hex(32)}) as r:
                    return r.status
            for _ in range(15):
                assert set(await asyncio.gather(*(login() for _ in range(100)))) == {200}

    run(asyncio.wait_for(scenario(), 30))


@pytest.mark.parametrize("body", [{}, {"proof": 5}, {"proof": "ab"}, {"proof": "A" * 64}, [], "x"])
def test_claim_refuses_a_malformed_proof(service, body):
    status, answer = run(Api(service).call("POST", "/v1/claim", body))
    assert status == 400 and answer["error"]


def test_claim_waits_for_the_code_approved_on_the_page(start_service):
    service = start_service()
    api = Api(service)
    proof = secrets.token_hex(32)
    code = hashlib.sha256(proof.encode()).digest()[:8].hex()
    page = {"Content-Type": "application/json", "Origin": service.url, "Sec-Fetch-Site": "same-origin"}

    async def scenario():
        assert await api.call("POST", "/v1/claim", {"proof": proof}) == (403, {"error": "approval pending"})
        other = secrets.token_hex(8)
        assert (await api.call("POST", "/approve", {"code": other}, page))[0] == 200
        assert (await api.call("POST", "/v1/claim", {"proof": proof}))[0] == 403
        assert (await api.call("POST", "/approve", {"code": code}, page))[0] == 200
        status, body = await api.call("POST", "/v1/claim", {"proof": proof})
        assert status == 200 and ".agent." in body["token"]
        # An approval yields one token.
        assert (await api.call("POST", "/v1/claim", {"proof": proof}))[0] == 403
        assert (await Api(service, body["token"]).me())["protocol"] == 3

    run(scenario())


@pytest.mark.parametrize("headers, code", [
    ({"Content-Type": "application/json", "Origin": "http://evil.example"}, "0123456789abcdef"),
    ({"Content-Type": "application/json", "Sec-Fetch-Site": "cross-site"}, "0123456789abcdef"),
    ({"Content-Type": "text/plain"}, "0123456789abcdef"),
    ({"Content-Type": "application/json", "Host": "rebound.example"}, "0123456789abcdef"),
])
def test_approval_only_from_the_page(start_service, headers, code):
    service = start_service()
    proof = secrets.token_hex(32)
    code = hashlib.sha256(proof.encode()).digest()[:8].hex()

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.post(service.url + "/approve", data=f'{{"code":"{code}"}}', headers=headers) as r:
                assert r.status == 403
        assert (await Api(service).call("POST", "/v1/claim", {"proof": proof}))[0] == 403

    run(scenario())


@pytest.mark.parametrize("code", ["0123456789ABCDEF", "0123456789abcde", "", 7])
def test_approval_refuses_a_malformed_code(start_service, code):
    service = start_service()
    page = {"Content-Type": "application/json", "Origin": service.url}
    status, body = run(Api(service).call("POST", "/approve", {"code": code}, page))
    assert status == 400 and body["error"]


def test_approval_page_is_self_contained(service):
    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.get(service.url + "/") as page:
                html = await page.text()
                assert page.status == 200 and page.content_type == "text/html"
                assert "frame-ancestors 'none'" in page.headers["Content-Security-Policy"]
            async with session.get(service.url + "/approve.js") as script:
                js = await script.text()
        assert 'id="approve"' in html and "Approve" in html
        # The terminal shows the code only inside the address; the page says where to look.
        assert "the code at the end of the address in your terminal" in html
        assert not re.search(r"(src|href)=\"(https?:)?//", html)
        assert "location.hash" in js and "/approve" in js and "[0-9a-f]{16}" in js

    run(scenario())


CHROMIUM = "/usr/bin/chromium"


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")
@pytest.mark.parametrize("fragment, shown", [
    ("#approve/0123456789abcdef", '<p id="code" class="code">0123456789abcdef</p>'),
    ("#approve/0123456789abcdef/terminal", '<p id="code" class="code">0123456789abcdef</p>'),
    ("#approve/0123456789ABCDEF", "This approval code is invalid."),
    ("#approve/0123", "This approval code is invalid."),
    ("#approve/<b>0123456789</b>", "Open it with the address that the command printed."),
    ("#approve/<b>", "This approval code is invalid."),
])
def test_approval_page_shows_the_code_or_refuses_it(service, fragment, shown):
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--dump-dom"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    page = subprocess.run([CHROMIUM, *flags, service.url + "/" + fragment], capture_output=True, timeout=60)
    dom = page.stdout.decode()
    assert shown in dom
    assert ('<div id="request">' in dom) == shown.startswith("<p")


@pytest.mark.parametrize("method, path", [
    ("GET", "/v1/me"), ("POST", "/v1/lease"), ("POST", "/v1/release"), ("POST", "/v1/run"), ("GET", "/v1/ssh")])
@pytest.mark.parametrize("token", ["", "ref.agent.forged"])
def test_endpoints_need_an_issued_token(service, method, path, token):
    status, body = run(Api(service, token).call(method, path, {} if method == "POST" else None))
    assert status == 401 and body == {"error": "login required"}


def test_account_state_of_a_new_login(service):
    state = run(run_me(service))
    assert state["protocol"] == 3 and state["reference"] is True and state["gpu"] is False
    assert "no GPU" in state["device"]
    assert re.fullmatch(r"ssh-ed25519 AAAA[A-Za-z0-9+/]+=* reference", state["ssh_host_key"])
    assert state["busy"] is False and not state.get("machine") and "lease" not in state and "run" not in state
    assert isinstance(state["readings"]["load_1m"], float)
