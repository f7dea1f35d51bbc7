"""``/admin/...``: the control operations over HTTP, for tests that run the
service in another process.  Each takes the same key headers as the data
endpoints.

    GET  /admin/state                         connections, request log, subscriptions, pongs
    POST /admin/reset                         clear faults and logs, answer pings again
    POST /admin/drop_streams?mode=close|abort end every stream connection
    POST /admin/pings?answer=true|false       answer pings or leave them unanswered
    POST /admin/streaming?on=true|false       pause or resume the stream's data frames
    POST /admin/freeze?on=true|false          freeze the service (nothing answered, its clock runs on) or thaw it
    POST /admin/reject_ws?count=N&status=S    refuse the next N handshakes (body: reason)
    POST /admin/stall_rest?count=N&seconds=T  hold the next N historical requests
    POST /admin/drop_rest?count=N             cut the next N historical requests
    POST /admin/fail_rest?count=N&status=S[&retry_after=T][&content_type=C]
                                              answer the next N with S, the body given, a Retry-After of T
                                              and the content type C (application/json when not given)
    POST /admin/cut_rest?count=N&how=text|connection
                                              cut the next N answers in half (see Control.cut_rest)
    POST /admin/skip_rows?topic=T&count=N     leave the next N closed rows of T out of the stream
    POST /admin/emit                          send the next rows as closed now
    POST /admin/push                          body [topic, rows]: send to its subscribers
    POST /admin/send_raw?binary=0|1           body: send as one frame to every connection
    POST /admin/ping_clients                  body: payload of a ping to every connection
"""

from __future__ import annotations

import json

from aiohttp import web

from .config import CONFIG, CONTROL
from .rest import BadRequest, authorized, error_response, parse_int


def _flag(text: str | None, name: str) -> bool:
    if text in ("1", "true"):
        return True
    if text in ("0", "false"):
        return False
    raise BadRequest(f"Parameter {name} must be true or false")


def _count(request: web.Request) -> int:
    text = request.rel_url.query.get("count", "1")
    count = parse_int("count", text)
    if not 0 <= count <= 10_000:
        raise BadRequest("Parameter count must be between 0 and 10000")
    return count


def _status(request: web.Request, default: int) -> int:
    status = parse_int("status", request.rel_url.query.get("status", str(default)))
    if not 100 <= status <= 599:
        raise BadRequest("Parameter status must be an HTTP status")
    return status


def _ok(**extra) -> web.Response:
    return web.json_response({"ok": True, **extra})


async def _admin(request: web.Request) -> web.StreamResponse:
    if not authorized(request.app[CONFIG], request.headers):
        return error_response("Unauthorized", 401)
    control = request.app[CONTROL]
    action = request.match_info["action"]
    q = request.rel_url.query
    try:
        if request.method == "GET":
            if action != "state":
                raise BadRequest("Unknown admin action", 404)
            return web.json_response(control.state())
        body = await request.read()
        if action == "reset":
            control.reset()
        elif action == "drop_streams":
            mode = q.get("mode", "close")
            if mode not in ("close", "abort"):
                raise BadRequest("Parameter mode must be close or abort")
            return _ok(dropped=await control.drop_streams(mode))
        elif action == "pings":
            control.set_answer_pings(_flag(q.get("answer"), "answer"))
        elif action == "streaming":
            control.set_streaming(_flag(q.get("on"), "on"))
        elif action == "freeze":
            control.freeze(_flag(q.get("on", "true"), "on"))
        elif action == "reject_ws":
            control.reject_ws(_count(request), _status(request, 403), body.decode("utf-8", "replace"))
        elif action == "stall_rest":
            seconds = float(parse_int("seconds", q.get("seconds", "3600")))
            if seconds < 0:
                raise BadRequest("Parameter seconds must not be negative")
            control.stall_rest(_count(request), seconds)
        elif action == "drop_rest":
            control.drop_rest(_count(request))
        elif action == "fail_rest":
            headers = {} if q.get("retry_after") is None else {"Retry-After": q["retry_after"]}
            control.fail_rest(_count(request), _status(request, 500), body.decode("utf-8", "replace"), headers,
                              q.get("content_type", "application/json"))
        elif action == "cut_rest":
            how = q.get("how", "text")
            if how not in ("text", "connection"):
                raise BadRequest("Parameter how must be text or connection")
            control.cut_rest(_count(request), how)
        elif action == "skip_rows":
            topic = q.get("topic")
            if not topic:
                raise BadRequest("Missing parameter: topic")
            control.skip_rows(topic, _count(request))
        elif action == "emit":
            return _ok(sent=await control.emit_now())
        elif action == "push":
            try:
                topic, rows = json.loads(body)
                if not isinstance(topic, str) or not isinstance(rows, list):
                    raise ValueError
            except (ValueError, TypeError):
                raise BadRequest("Body must be a JSON array [topic, rows]") from None
            return _ok(sent=await control.push(topic, rows))
        elif action == "send_raw":
            binary = _flag(q.get("binary", "0"), "binary")
            return _ok(sent=await control.send_raw(body if binary else body.decode("utf-8", "replace"), binary))
        elif action == "ping_clients":
            return _ok(sent=await control.ping_clients(body))
        else:
            raise BadRequest("Unknown admin action", 404)
    except BadRequest as e:
        return error_response(e.message, e.status)
    return _ok()


def add_routes(app: web.Application) -> None:
    app.router.add_route("GET", "/admin/{action}", _admin)
    app.router.add_route("POST", "/admin/{action}", _admin)
