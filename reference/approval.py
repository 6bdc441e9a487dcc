"""The browser approval page and the endpoint its button calls."""

from __future__ import annotations

import logging
from pathlib import Path

from aiohttp import web

from accounts import CODE
from api import json_body, refusal

log = logging.getLogger("reference")

PAGE = Path(__file__).resolve().parent / "page"
FILES = {"/": ("index.html", "text/html"), "/approve.js": ("approve.js", "text/javascript"),
         "/approve.css": ("approve.css", "text/css")}
# The page loads its own script and style only, may talk to its own origin
# only, and may not be framed (a framed Approve button could be clicked by
# another site's page).
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


async def page_file(request: web.Request) -> web.Response:
    name, kind = FILES[request.path]
    return web.Response(body=(PAGE / name).read_bytes(), content_type=kind, charset="utf-8",
                        headers=SECURITY_HEADERS)


def from_own_page(request: web.Request) -> bool:
    """An approval grants a login, so it must come from this service's page:
    a JSON body (other sites cannot send one without a CORS preflight that
    this service never answers), a Host of this loopback service (not a
    rebound name), and a same-origin Origin and Sec-Fetch-Site when sent."""
    port = request.app["port"]
    host = request.headers.get("Host", "")
    if host not in (f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"):
        return False
    if request.content_type != "application/json":
        return False
    origin = request.headers.get("Origin")
    if origin is not None and origin != f"http://{host}":
        return False
    return request.headers.get("Sec-Fetch-Site", "same-origin") == "same-origin"


async def approve(request: web.Request) -> web.Response:
    if not from_own_page(request):
        return refusal(403, "approvals come from the approval page only")
    code = (await json_body(request)).get("code")
    if not isinstance(code, str) or not CODE.fullmatch(code):
        return refusal(400, "the approval code must be 16 lower-case hex digits")
    request.app["accounts"].approve(code)
    log.info("approval code accepted in the browser")
    return web.json_response({})


def add_routes(app: web.Application) -> None:
    for path in FILES:
        app.router.add_get(path, page_file)
    app.router.add_post("/approve", approve)
