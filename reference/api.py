"""The JSON endpoints under /v1/."""

from __future__ import annotations

import base64
import binascii
import json
import logging
from typing import Optional

from aiohttp import web

from accounts import PROOF, Account
from machine import MachineBusy, readings
from runs import Run, RunRefused, script_argv

log = logging.getLogger("reference")

PROTOCOL = 3
LEASE_REQUIRED = "current lease is required"


def refusal(status: int, message: str) -> web.Response:
    return web.json_response({"error": message}, status=status)


async def json_body(request: web.Request) -> dict:
    try:
        body = json.loads(await request.read())
    except (ValueError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text=json.dumps({"error": "the body must be a JSON object"}),
                                 content_type="application/json")
    return body


def bearer_token(request: web.Request) -> str:
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    return token if scheme == "Bearer" else ""


def account_of(request: web.Request) -> Optional[Account]:
    return request.app["accounts"].find(bearer_token(request))


@web.middleware
async def login_required(request: web.Request, handler):
    """Every /v1 endpoint but status and claim belongs to an account."""
    if request.path.startswith("/v1/") and request.path not in ("/v1/status", "/v1/claim"):
        account = account_of(request)
        if account is None:
            return refusal(401, "login required")
        request["account"] = account
    return await handler(request)


async def status(request: web.Request) -> web.Response:
    return web.json_response({"online": True, "reference": True})


async def claim(request: web.Request) -> web.Response:
    proof = (await json_body(request)).get("proof")
    if not isinstance(proof, str) or not PROOF.fullmatch(proof):
        return refusal(400, "proof must be 64 lower-case hex digits")
    claimed = request.app["accounts"].claim(proof)
    if claimed is None:
        return refusal(403, "approval pending")
    token, account = claimed
    log.info("login approved for account %d", account.number)
    return web.json_response({"token": token})


async def me(request: web.Request) -> web.Response:
    account: Account = request["account"]
    machine = request.app["machine"]
    state: dict = {"protocol": PROTOCOL, "reference": True, "gpu": False, "device": machine.device,
                   "ssh_host_key": request.app["ssh"].host_key_line, "readings": readings()}
    lease = machine.current_lease()
    if account.machine:
        state["machine"] = account.machine
        state["state"] = "running" if lease and lease.account is account else "stopped"
    if lease and lease.account is account:
        state["lease"] = lease.to_json(machine.id)
    state["busy"] = bool(lease and lease.account is not account)
    if account.run:
        state["run"] = account.run.to_json()
    return web.json_response(state)


async def lease(request: web.Request) -> web.Response:
    account: Account = request["account"]
    machine = request.app["machine"]
    wanted = (await json_body(request)).get("machine")
    if not isinstance(wanted, str):
        return refusal(400, "machine must be a string")
    if wanted not in ("", machine.id):
        return refusal(404, "machine not found")
    before = machine.lease_of(account)
    try:
        held = machine.take(account)
    except MachineBusy:
        return refusal(409, "the machine is in use by another account")
    if held is not before:
        log.info("account %d holds the machine until %s", account.number, held.expires_at.isoformat())
    return web.json_response(held.to_json(machine.id))


async def release(request: web.Request) -> web.Response:
    account: Account = request["account"]
    if not request.app["machine"].release(account, (await json_body(request)).get("lease")):
        return refusal(409, LEASE_REQUIRED)
    log.info("account %d released the machine", account.number)
    return web.json_response({})


def run_argv(body: dict) -> tuple[list[str], Optional[str]]:
    """The command of a run, and the private folder of its script when it has one."""
    args = body.get("args")
    if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
        raise RunRefused("args must be an array of strings")
    name, data = body.get("name"), body.get("data")
    if name is None and data is None:
        if not args:
            raise RunRefused("a command or a script is required")
        return args, None
    if not isinstance(name, str) or not isinstance(data, str):
        raise RunRefused("name and data must be strings")
    try:
        script = base64.b64decode(data, validate=True)
    except binascii.Error:
        raise RunRefused("data must be standard base64") from None
    return script_argv(name, script, args)


async def run(request: web.Request) -> web.Response:
    account: Account = request["account"]
    machine = request.app["machine"]
    body = await json_body(request)
    held = machine.lease_of(account)
    if held is None or held.id != body.get("lease"):
        return refusal(409, LEASE_REQUIRED)
    if account.run:
        account.run.stop()  # one program at a time: the new run replaces the last
    try:
        started = Run(*run_argv(body))
        await started.start(machine.folder, request.app["run_time_limit"])
    except RunRefused as e:
        return refusal(400, str(e))
    account.run = started
    return web.json_response({"id": started.id})


def add_routes(app: web.Application) -> None:
    app.middlewares.append(login_required)
    app.router.add_get("/v1/status", status)
    app.router.add_post("/v1/claim", claim)
    app.router.add_get("/v1/me", me)
    app.router.add_post("/v1/lease", lease)
    app.router.add_post("/v1/release", release)
    app.router.add_post("/v1/run", run)
