"""``/admin/...``: the control operations over HTTP, for tests that run the
exchange in another process.  Bodies and answers are JSON.

    GET  /admin/state                      accounts, counts
    GET  /admin/requests[?path=P]          the recorded requests (all, or of one path)
    GET  /admin/orders[?api_key=K]         the orders of an account
    GET  /admin/positions[?api_key=K]      the positions of an account that are not flat
    POST /admin/reset                      forget requests, orders, positions; restore balances and marks
    POST /admin/account                    {"api_key","api_secret"[,"passphrase"][,"hedge"][,"balances"]}
    POST /admin/fill                       {"orderId"|"orderLinkId"[,"api_key"][,"qty"][,"price"]}
    POST /admin/fill_on_cancel             {["orderId"|"orderLinkId"][,"api_key"][,"count"][,"qty"|"share"][,"price"]}:
                                            when a cancel request reaches the order (without ids: the orders of
                                            the next count cancels), fill qty or share (0.5) of what is left
                                            first, then carry out the cancel
    POST /admin/mark                       {"symbol","price"}: the price moves there: market orders fill
                                            there, and Bybit linear stop orders and attached take-profits
                                            and stop-losses whose trigger it reaches fire
    POST /admin/balance                    {"coin","amount"[,"api_key"]}
    POST /admin/rest_fault                 {"mode"[,"path"][,"method"][,"count"][,"delay_ms"]
                                            [,"retry_after"][,"code"][,"api_key"]}: the next
                                            requests on the path (/v5/order/create), of the method when
                                            given, are carried out, then answered bad_gateway, hang, late,
                                            cut or broken_json; or not carried out and answered rate_limit
                                            (waiting retry_after seconds; code 10006 or 10018 on Bybit,
                                            -1003 or -1015 on Binance, 50011 on OKX, 429 on
                                            Bitget); with api_key, only that
                                            account's requests take them; count 0 ends those waiting

Streams (every fault applies to every protocol; "protocol" narrows a
control to okx, bybit, zoomex, bitget or binance):

    GET  /admin/connections                the open stream connections
    GET  /admin/frames[?conn=N][&protocol=P]  every frame in and out, with mono_ns and wall_ns
    GET  /admin/pushes[?protocol=P]        every push written: seq, conn, write time, text
    GET  /admin/bursts                     per burst and connection: count, written, first and last write
    POST /admin/refuse_connections         {"count"[,"status"][,"protocol"]}: answer the next handshakes
                                            (403); count 0 ends the refusals
    POST /admin/stall_handshakes           {"count"}: accept the TCP connection, never answer
    POST /admin/drop_on_open               {"count"[,"mode"]}: end the next connections right after their
                                            handshake ("close": a close frame, "abort": cut)
    POST /admin/refuse_logins              {"count"}: refuse the next logins whatever they carry
    POST /admin/keepalives                 {"answer": bool}: answer pings and Ping frames or not
    POST /admin/mute                       {"on": bool}: answer nothing at all
    POST /admin/hold_subscriptions         {"on": bool}: keep subscription requests unanswered and not
                                            carried out; off carries out (and answers) the held ones
    POST /admin/silence                    {["protocol"]}: the open connections go silent for good (nothing
                                            more sent on them, not even pushes; what arrives is ignored),
                                            as when the peer vanished; later connections work
    POST /admin/drop                       {"mode": "close"|"abort"[,"protocol"]}
    POST /admin/send_raw                   {"text"|"hex"[,"binary"][,"protocol"]}: one frame as given
    POST /admin/send_oversized             {["size"][,"protocol"]}: one text frame (5 MiB by default)
    POST /admin/ping_clients               {["payload"][,"protocol"]}: a Ping frame
    POST /admin/push                       {"protocol"[,"api_key"][,"orders"]}: default the fixture record
    POST /admin/push_delay                 {"ms"[,"protocol"][,"api_key"]}: pushes of orders (the order changes,
                                            and "push") leave ms later, in order, so after the REST answer;
                                            0 ends it
    POST /admin/push_series                {"protocol","count","interval_ms"[,"api_key"][,"orders"]
                                            [,"sequence_field"]}: steady pushes in the background
    POST /admin/push_burst                 {"protocol","count"[,"api_key"][,"orders"][,"sequence_field"]}:
                                            pushes back to back in the background, as fast as the socket
                                            takes them, logged once per connection in "bursts"
    POST /admin/wait_subscribed            {"count"[,"protocol"][,"timeout"]}: answers once that many
                                            connections take pushes (408 after the time-out, 5 s)
    POST /admin/expire_listen_key          {["api_key"]}: Binance "listenKeyExpired"
    POST /admin/fail_listen_key            {"count"}: the next listen-key requests fail

The routes are not signed: the exchange listens on loopback only.  Refusals
are answered with status 400 and {"error": text}.
"""

from __future__ import annotations

import asyncio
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
    if action == "positions":
        return _json(control.positions(q.get("api_key")))
    if action == "connections":
        return _json([c.describe() for c in control.streams.connections.values()])
    if action == "frames":
        conn, protocol = q.get("conn"), q.get("protocol")
        return _json([f for f in control.streams.frames
                      if (conn is None or str(f["conn"]) == conn) and (protocol is None or f["protocol"] == protocol)])
    if action == "pushes":
        protocol = q.get("protocol")
        return _json([p for p in control.streams.pushes if protocol is None or p["protocol"] == protocol])
    if action == "bursts":
        return _json(control.streams.bursts)
    raise web.HTTPNotFound()


def _count(body: dict, default: int = 1) -> int:
    count = body.get("count", default)
    if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= 1_000_000:
        raise BadRequest("count must be a whole number from 0 to 1000000")
    return count


def _flag(body: dict, name: str) -> bool:
    value = body.get(name)
    if not isinstance(value, bool):
        raise BadRequest(f"{name} must be true or false")
    return value


def _orders(body: dict) -> list | None:
    orders = body.get("orders")
    if orders is not None and not (isinstance(orders, list) and all(isinstance(o, dict) for o in orders)):
        raise BadRequest("orders must be an array of objects")
    return orders


async def _stream_post(request: web.Request, action: str, body: dict) -> web.Response | None:
    control = request.app[CONTROL]
    hub = control.streams
    faults = hub.faults
    protocol = _text(body, "protocol")
    if action == "refuse_connections":
        status = body.get("status", 403)
        if not isinstance(status, int) or not 400 <= status <= 599:
            raise BadRequest("status must be an HTTP error status")
        faults.refuse(_count(body), status, protocol)
    elif action == "stall_handshakes":
        faults.stalls += _count(body)
    elif action == "drop_on_open":
        mode = body.get("mode", "close")
        if mode not in ("close", "abort"):
            raise BadRequest("mode must be close or abort")
        faults.drops_on_open.extend([mode] * _count(body))
    elif action == "refuse_logins":
        faults.refused_logins += _count(body)
    elif action == "keepalives":
        faults.answer_keepalives = _flag(body, "answer")
    elif action == "mute":
        faults.mute = _flag(body, "on")
    elif action == "hold_subscriptions":
        if _flag(body, "on"):
            faults.hold_subscriptions = True
        else:
            return _json({"ok": True, "released": await hub.release_subscriptions()})
    elif action == "silence":
        return _json({"ok": True, "silenced": hub.silence(protocol)})
    elif action == "drop":
        mode = body.get("mode", "close")
        if mode not in ("close", "abort"):
            raise BadRequest("mode must be close or abort")
        return _json({"ok": True, "dropped": await hub.drop(mode, protocol)})
    elif action == "send_raw":
        if "hex" in body:
            try:
                data: str | bytes = bytes.fromhex(_text(body, "hex", True))
            except ValueError:
                raise BadRequest("hex must be hexadecimal digits") from None
        else:
            data = _text(body, "text", True)
        if body.get("binary", False) is True and isinstance(data, str):
            data = data.encode()
        return _json({"ok": True, "sent": await hub.send_raw(data, protocol)})
    elif action == "send_oversized":
        size = body.get("size", control.oversized_default)
        if not isinstance(size, int) or not 2 <= size <= 64 << 20:
            raise BadRequest("size must be from 2 to 64 MiB")
        return _json({"ok": True, "sent": await control.send_oversized(size, protocol)})
    elif action == "ping_clients":
        payload = (_text(body, "payload") or "").encode()
        return _json({"ok": True, "sent": await hub.ping_clients(payload, protocol)})
    elif action == "push":
        sent = await control.push(_text(body, "protocol", True), _orders(body), _text(body, "api_key"))
        return _json({"ok": True, "sent": sent})
    elif action == "push_delay":
        ms = body.get("ms")
        if not isinstance(ms, (int, float)) or isinstance(ms, bool) or not 0 <= ms <= 600_000:
            raise BadRequest("ms must be from 0 to 600000")
        hub.set_push_delay(ms / 1000, protocol, _text(body, "api_key"))
    elif action == "push_series":
        name = _text(body, "protocol", True)
        orders = _orders(body) or control.fixture_orders(name)
        interval = body.get("interval_ms", 1)
        if not isinstance(interval, (int, float)) or isinstance(interval, bool) or interval < 0:
            raise BadRequest("interval_ms must be a number of milliseconds")
        control.background(hub.push_series(name, _text(body, "api_key"), orders, _count(body),
                                           interval / 1000, _text(body, "sequence_field")))
    elif action == "push_burst":
        name = _text(body, "protocol", True)
        orders = _orders(body) or control.fixture_orders(name)
        control.background(hub.push_burst(name, _text(body, "api_key"), orders, _count(body),
                                          _text(body, "sequence_field")))
    elif action == "wait_subscribed":
        count, timeout = _count(body), body.get("timeout", 5)
        if not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or not 0 <= timeout <= 600:
            raise BadRequest("timeout must be from 0 to 600 seconds")

        def enough(h) -> bool:
            return sum(c.protocol.takes_pushes(c) for c in h.select(protocol)) >= count
        try:
            await hub.wait_for(enough, timeout)
        except asyncio.TimeoutError:
            return _json({"error": f"fewer than {count} subscribed connections after {timeout} s"}, 408)
    elif action == "expire_listen_key":
        return _json({"ok": True, "expired": await control.expire_listen_key(_text(body, "api_key"))})
    elif action == "fail_listen_key":
        control.listen_key_failures += _count(body)
    else:
        return None
    return _json({"ok": True})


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
        order = control.fill(_text(body, "orderId"), _text(body, "orderLinkId"),
                             api_key=_text(body, "api_key"), qty=_text(body, "qty"), price=_text(body, "price"))
        await control.streams.flush()  # the push, if any, is written before the answer (but behind a push delay)
        return _json(order)
    elif action == "fill_on_cancel":
        control.fill_on_cancel(_text(body, "orderId"), _text(body, "orderLinkId"), api_key=_text(body, "api_key"),
                               count=_count(body), qty=_text(body, "qty"), share=_text(body, "share") or "0.5",
                               price=_text(body, "price"))
    elif action == "mark":
        control.set_mark(_text(body, "symbol", True), _text(body, "price", True))
    elif action == "balance":
        control.set_balance(_text(body, "coin", True), _text(body, "amount", True), _text(body, "api_key"))
    elif action == "rest_fault":
        delay = body.get("delay_ms", 0)
        if not isinstance(delay, (int, float)) or isinstance(delay, bool) or not 0 <= delay <= 600_000:
            raise BadRequest("delay_ms must be from 0 to 600000")
        retry_after = body.get("retry_after")
        if retry_after is not None and (type(retry_after) is not int or not 0 <= retry_after <= 86_400):
            raise BadRequest("retry_after must be a whole number of seconds from 0 to 86400")
        code = body.get("code")
        if code is not None and type(code) is not int:
            raise BadRequest("code must be a whole number")
        control.add_rest_fault(_text(body, "mode", True), _text(body, "path") or "/v5/order/create",
                               _count(body), delay / 1000, _text(body, "method"), retry_after, code,
                               _text(body, "api_key"))
    else:
        answer = await _stream_post(request, action, body)
        if answer is None:
            raise web.HTTPNotFound()
        return answer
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
