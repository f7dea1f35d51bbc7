"""``/admin/...``: the control operations over HTTP, for tests that run the
exchange in another process.  Bodies and answers are JSON.

    GET  /admin/state                      accounts, counts
    GET  /admin/requests[?path=P]          the recorded requests (all, or of one path)
    GET  /admin/orders[?api_key=K]         the orders of an account
    POST /admin/reset                      forget requests, orders, positions; restore balances and marks
    POST /admin/account                    {"api_key","api_secret"[,"passphrase"][,"hedge"][,"balances"]}
    POST /admin/fill                       {"orderId"|"orderLinkId"[,"api_key"][,"qty"][,"price"]}
    POST /admin/mark                       {"symbol","price"}: where market orders fill
    POST /admin/balance                    {"coin","amount"[,"api_key"]}

The routes are not signed: the exchange listens on loopback only.  Refusals
are answered with status 400 and {"error": text}.
"""

from __future__ import annotations

import json
from typing import Any

from aiohttp import web

from .config import CONTROL, AccountKeys
from .ledger import LedgerError


class BadRequest(Exception):
    pass


def _json(data: Any, status: int = 200) -> web.Response:
    return web.Response(text=json.dumps(data, separators=(",", ":")), status=status,
                        content_type="application/json")


def _text(body: dict, name: str, required: bool = False) -> str | None:
    value = body.get(name)
    if value is None:
        if required:
            raise BadRequest(f"{name} is required")
        return None
    if not isinstance(value, str):
        raise BadRequest(f"{name} must be a string")
    return value


async def _body(request: web.Request) -> dict:
    raw = await request.read()
    if not raw:
        return {}
    try:
        body = json.loads(raw)
    except ValueError:
        raise BadRequest("the body is not JSON") from None
    if not isinstance(body, dict):
        raise BadRequest("the body must be a JSON object")
    return body


async def _get(request: web.Request, action: str) -> web.Response:
    control = request.app[CONTROL]
    q = request.rel_url.query
    if action == "state":
        return _json(control.state())
    if action == "requests":
        path = q.get("path")
        return _json([r for r in control.requests if path is None or r["path"] == path])
    if action == "orders":
        return _json(control.orders(q.get("api_key")))
    raise web.HTTPNotFound()


async def _post(request: web.Request, action: str) -> web.Response:
    control = request.app[CONTROL]
    body = await _body(request)
    if action == "reset":
        control.reset()
    elif action == "account":
        balances = body.get("balances")
        if balances is not None and not (isinstance(balances, dict)
                                         and all(isinstance(v, str) for v in balances.values())):
            raise BadRequest("balances must map coins to decimal texts")
        hedge = body.get("hedge", False)
        if not isinstance(hedge, bool):
            raise BadRequest("hedge must be true or false")
        control.add_account(AccountKeys(_text(body, "api_key", True), _text(body, "api_secret", True),
                                        _text(body, "passphrase") or "", hedge), balances)
    elif action == "fill":
        return _json(control.fill(_text(body, "orderId"), _text(body, "orderLinkId"),
                                  api_key=_text(body, "api_key"), qty=_text(body, "qty"),
                                  price=_text(body, "price")))
    elif action == "mark":
        control.set_mark(_text(body, "symbol", True), _text(body, "price", True))
    elif action == "balance":
        control.set_balance(_text(body, "coin", True), _text(body, "amount", True), _text(body, "api_key"))
    else:
        raise web.HTTPNotFound()
    return _json({"ok": True})


async def _admin(request: web.Request) -> web.StreamResponse:
    action = request.match_info["action"]
    try:
        if request.method == "GET":
            return await _get(request, action)
        return await _post(request, action)
    except web.HTTPNotFound:
        return _json({"error": f"Unknown admin action {action}"}, 404)
    except BadRequest as e:
        return _json({"error": str(e)}, 400)
    except LedgerError as e:
        return _json({"error": e.message, "code": e.code}, 400)


def add_routes(app: web.Application) -> None:
    app.router.add_route("GET", "/admin/{action}", _admin)
    app.router.add_route("POST", "/admin/{action}", _admin)
