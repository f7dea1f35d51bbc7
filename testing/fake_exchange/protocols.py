"""The private order streams of the five exchanges, over ``streams.serve``.

    OKX      /ws/v5/private   login (Base64 HMAC of time stamp + "GET/users/self/verify"),
                              subscribe, "ping" -> "pong", pushes {"arg":..,"data":[..]}
    Bybit    /v5/private      "auth" [key, expiry, hex HMAC of "GET/realtime" + expiry],
    Zoomex   /v3/private      "subscribe", {"op":"ping"} -> "pong", pushes on "order.linear"
    Bitget   /v2/ws/private   login (Base64 HMAC of time stamp + "GET/user/verify", passphrase),
                              subscribe, "ping" -> "pong", "snapshot" pushes
    Binance  /ws/<listenKey>  SUBSCRIBE reply, ORDER_TRADE_UPDATE and listenKeyExpired events;
                              keys from POST/PUT /fapi/v1/listenKey with X-MBX-APIKEY

A login is refused when the key is unknown, the passphrase differs, the
signature is wrong, or its time is stale (OKX, Bitget: further than the
configured age from now; Bybit, Zoomex: an expiry already past), or when a
test asked for the next login to be refused.  Pushes go only to connections
that logged in and subscribed (Binance: every open connection on a live key).
"""

from __future__ import annotations

import asyncio
import json
import secrets
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any

from aiohttp import web

from ..datasource_service.config import same_text
from .config import CONTROL
from .ledger import Account
from .signing import hmac_b64, hmac_hex
from .streams import StreamConnection, serve

if TYPE_CHECKING:  # pragma: no cover
    from .control import Control

FIXTURES = Path(__file__).resolve().parent / "fixtures"


def fixture(name: str) -> dict[str, Any]:
    """One order record in an exchange's documented push shape."""
    return json.loads((FIXTURES / f"{name}.json").read_text())


def _parse(text: str) -> dict[str, Any] | None:
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _account(conn: StreamConnection, key: Any) -> Account | None:
    return conn.control.ledger.accounts.get(key) if isinstance(key, str) else None


class _Base:
    name = ""
    fixture_name = ""

    def __init__(self, control: "Control"):
        self.control = control

    def now_ms(self) -> int:
        return self.control.config.now_ms()

    def accept(self, request: web.Request, control: "Control") -> web.Response | None:
        return None

    async def on_open(self, conn: StreamConnection) -> None:
        pass

    def takes_pushes(self, conn: StreamConnection) -> bool:
        return conn.logged_in and conn.subscribed

    def fresh(self, seconds_text: Any) -> bool:
        """A login time stamp in whole seconds close enough to now."""
        if not isinstance(seconds_text, str) or not seconds_text.isdigit():
            return False
        return abs(int(seconds_text) - self.now_ms() / 1000) <= self.control.config.login_max_age


# ---------------------------------------------------------------- OKX and Bitget

class _PassphraseLogin(_Base):
    """The login of OKX and Bitget: key, passphrase, a time stamp in whole
    seconds and the Base64 HMAC of time stamp + "GET" + the verify path;
    the text "ping" is answered with "pong"."""

    verify_path = ""
    # Each refusal's code and message, by reason.
    refusals: dict[str, tuple[Any, str]] = {}

    def error(self, conn: StreamConnection, reason: str, detail: str = "") -> dict:
        code, msg = self.refusals[reason]
        return {"event": "error", "code": code, "msg": msg + detail}

    def login_reply(self, conn: StreamConnection) -> dict:
        raise NotImplementedError

    async def subscribe(self, conn: StreamConnection, args: Any) -> None:
        raise NotImplementedError

    def _check_login(self, conn: StreamConnection, args: Any) -> tuple[Account | None, str | None]:
        if not (isinstance(args, list) and len(args) == 1 and isinstance(args[0], dict)):
            return None, "request"
        a = args[0]
        account = _account(conn, a.get("apiKey"))
        if account is None:
            return None, "key"
        if not isinstance(a.get("passphrase"), str) or not same_text(a["passphrase"], account.keys.passphrase):
            return None, "passphrase"
        ts = a.get("timestamp")
        if not self.fresh(ts):
            return None, "stale"
        sign = a.get("sign")
        expected = hmac_b64(account.keys.api_secret, f"{ts}GET{self.verify_path}")
        if not isinstance(sign, str) or not same_text(sign, expected):
            return None, "sign"
        if conn.hub.faults.take_login_refusal():
            return None, "refused"
        return account, None

    async def on_text(self, conn: StreamConnection, text: str) -> None:
        if text == "ping":
            if conn.hub.faults.answer_keepalives:
                await conn.reply_text("pong")
            return
        msg = _parse(text)
        op = msg.get("op") if msg else None
        if op == "login":
            account, refusal = self._check_login(conn, msg.get("args"))
            if refusal is not None:
                await conn.reply(self.error(conn, refusal))
                return
            conn.account, conn.logged_in = account, True
            await conn.reply(self.login_reply(conn))
        elif op == "subscribe":
            if not conn.logged_in:
                await conn.reply(self.error(conn, "logged_out"))
            else:
                await self.subscribe(conn, msg.get("args"))
        else:
            await conn.reply(self.error(conn, "request", f": {text}"))


class Okx(_PassphraseLogin):
    name = "okx"
    fixture_name = "okx_order"
    verify_path = "/users/self/verify"
    refusals = {"request": ("60012", "Invalid request"), "key": ("60005", "Invalid apiKey"),
                "passphrase": ("60024", "Wrong passphrase"), "stale": ("60006", "Timestamp request expired"),
                "sign": ("60007", "Invalid sign"), "refused": ("60009", "Login failed."),
                "logged_out": ("60011", "Please log in"), "channel": ("60018", "Wrong URL or channel")}

    def error(self, conn: StreamConnection, reason: str, detail: str = "") -> dict:
        return {**super().error(conn, reason, detail), "connId": conn.conn_id}

    def login_reply(self, conn: StreamConnection) -> dict:
        return {"event": "login", "code": "0", "msg": "", "connId": conn.conn_id}

    async def subscribe(self, conn: StreamConnection, args: Any) -> None:
        if not (isinstance(args, list) and args and isinstance(args[0], dict)
                and isinstance(args[0].get("channel"), str)):
            await conn.reply(self.error(conn, "request"))
        elif args[0]["channel"] != "orders":
            await conn.reply(self.error(conn, "channel", f": {args[0]['channel']}"))
        else:
            conn.subscribed, conn.topics = True, ["orders"]
            await conn.reply({"event": "subscribe", "arg": args[0], "connId": conn.conn_id})

    def push_frames(self, conn: StreamConnection, orders: list[dict[str, Any]]) -> list[str]:
        uid = conn.account.keys.api_key if conn.account else ""
        return [json.dumps({"arg": {"channel": "orders", "instType": "SWAP", "uid": uid}, "data": orders},
                           separators=(",", ":"))]


class Bitget(_PassphraseLogin):
    name = "bitget"
    fixture_name = "bitget_order"
    verify_path = "/user/verify"
    ARG = {"instType": "USDT-FUTURES", "channel": "orders", "instId": "default"}
    refusals = {"request": (30001, "Invalid request"), "key": (30011, "Invalid ACCESS_KEY"),
                "passphrase": (30012, "Invalid ACCESS_PASSPHRASE"), "stale": (30014, "Request timestamp expired"),
                "sign": (30015, "Invalid sign"), "refused": (30005, "Login failed"),
                "logged_out": (30004, "User not logged in"),
                "channel": (30001, "instType:USDT-FUTURES,channel:orders,instId:default doesn't exist")}

    def login_reply(self, conn: StreamConnection) -> dict:
        return {"event": "login", "code": 0, "msg": ""}

    async def subscribe(self, conn: StreamConnection, args: Any) -> None:
        if args != [self.ARG]:
            await conn.reply(self.error(conn, "channel"))
        else:
            conn.subscribed, conn.topics = True, ["orders"]
            await conn.reply({"event": "subscribe", "arg": dict(self.ARG)})

    def push_frames(self, conn: StreamConnection, orders: list[dict[str, Any]]) -> list[str]:
        return [json.dumps({"action": "snapshot", "arg": dict(self.ARG), "data": orders, "ts": self.now_ms()},
                           separators=(",", ":"))]


# ---------------------------------------------------------------- Bybit and Zoomex

class Bybit(_Base):
    name = "bybit"
    fixture_name = "bybit_order"
    topics = ("order", "order.linear")

    async def on_text(self, conn: StreamConnection, text: str) -> None:
        msg = _parse(text)
        op = msg.get("op") if msg else None
        req_id = msg.get("req_id", "") if msg else ""
        if op == "ping":
            if conn.hub.faults.answer_keepalives:
                await conn.reply({"req_id": req_id, "op": "pong", "args": [str(self.now_ms())],
                                  "conn_id": conn.conn_id})
        elif op == "auth":
            refusal = self._check_auth(conn, msg.get("args"))
            if refusal is None and conn.hub.faults.take_login_refusal():
                refusal = "Request not authorized"
            await conn.reply({"success": refusal is None, "ret_msg": refusal or "", "op": "auth",
                              "conn_id": conn.conn_id, "req_id": req_id})
            if refusal is None:
                conn.logged_in = True
        elif op == "subscribe":
            args = msg.get("args")
            refusal = None
            if not conn.logged_in:
                refusal = "Request not authorized"
            elif not (isinstance(args, list) and args and all(isinstance(a, str) for a in args)):
                refusal = "Invalid request: args"
            elif any(a not in self.topics for a in args):
                refusal = f"Invalid topic: {','.join(a for a in args if a not in self.topics)}"
            if refusal is None:
                conn.subscribed = True
                conn.topics += [a for a in args if a not in conn.topics]
            await conn.reply({"success": refusal is None, "ret_msg": refusal or "", "conn_id": conn.conn_id,
                              "req_id": req_id, "op": "subscribe"})
        else:
            await conn.reply({"success": False, "ret_msg": f"Invalid request: {text}", "conn_id": conn.conn_id,
                              "op": op if isinstance(op, str) else ""})

    def _check_auth(self, conn: StreamConnection, args: Any) -> str | None:
        """None when the login holds, else the refusal text."""
        if not (isinstance(args, list) and len(args) == 3 and isinstance(args[1], int)
                and not isinstance(args[1], bool) and isinstance(args[2], str)):
            return "Params Error"
        account = _account(conn, args[0])
        if account is None:
            return "Invalid apikey"
        if args[1] <= self.now_ms():
            return "Params Error: request expired"
        if not same_text(args[2], hmac_hex(account.keys.api_secret, f"GET/realtime{args[1]}")):
            return "Invalid sign"
        conn.account = account
        return None

    def push_frames(self, conn: StreamConnection, orders: list[dict[str, Any]]) -> list[str]:
        topic = "order.linear" if "order.linear" in conn.topics else "order"
        return [json.dumps({"id": str(uuid.uuid4()), "topic": topic, "creationTime": self.now_ms(),
                            "data": orders}, separators=(",", ":"))]


class Zoomex(Bybit):
    name = "zoomex"


# ---------------------------------------------------------------- Binance

BINANCE_KEY_ERROR = {"code": -2015, "msg": "Invalid API-key, IP, or permissions for action."}


class Binance(_Base):
    name = "binance"
    fixture_name = "binance_order"

    def accept(self, request: web.Request, control: "Control") -> web.Response | None:
        key = request.match_info["listen_key"]
        if key not in control.listen_keys:
            return web.json_response({"code": -1125, "msg": "This listenKey does not exist."}, status=400)
        return None

    async def on_open(self, conn: StreamConnection) -> None:
        conn.listen_key = conn.request.match_info["listen_key"]
        conn.account = self.control.ledger.accounts.get(self.control.listen_keys[conn.listen_key])
        conn.logged_in = conn.subscribed = True
        self.control.background(self._keep_pinging(conn))

    async def _keep_pinging(self, conn: StreamConnection) -> None:
        """Binance sends the client a Ping frame every few minutes."""
        interval = self.control.config.binance_ping_interval
        while interval > 0 and not conn.ws.closed:
            await asyncio.sleep(interval)
            await conn.ping()

    def takes_pushes(self, conn: StreamConnection) -> bool:
        return conn.listen_key in self.control.listen_keys

    async def on_text(self, conn: StreamConnection, text: str) -> None:
        msg = _parse(text)
        ident = msg.get("id") if msg else None
        if msg is None or msg.get("method") != "SUBSCRIBE" or not isinstance(msg.get("params"), list):
            await conn.reply({"code": 2, "msg": f"Invalid request: {text}", "id": ident})
            return
        if conn.hub.faults.take_login_refusal():
            await conn.reply({"code": -2015, "msg": "Invalid listen key", "id": ident})
            return
        conn.topics += [p for p in msg["params"] if isinstance(p, str) and p not in conn.topics]
        await conn.reply({"result": None, "id": ident})

    def push_frames(self, conn: StreamConnection, orders: list[dict[str, Any]]) -> list[str]:
        # The user-data stream carries one order per event.
        now = self.now_ms()
        return [json.dumps({"e": "ORDER_TRADE_UPDATE", "E": now, "T": now, "o": o}, separators=(",", ":"))
                for o in orders]


async def listen_key(request: web.Request) -> web.Response:
    """POST creates (or returns) the account's listen key, PUT keeps it alive."""
    control: "Control" = request.app[CONTROL]
    if control.listen_key_failures > 0:
        control.listen_key_failures -= 1
        return web.json_response({"code": -1001, "msg": "Internal error; unable to process your request."},
                                 status=500)
    key = request.headers.get("X-MBX-APIKEY", "")
    if key not in control.ledger.accounts:
        return web.json_response(BINANCE_KEY_ERROR, status=401)
    current = next((k for k, owner in control.listen_keys.items() if owner == key), None)
    if request.method == "PUT":
        if current is None:
            return web.json_response({"code": -1125, "msg": "This listenKey does not exist."}, status=400)
        return web.json_response({})
    if current is None:
        current = secrets.token_urlsafe(45)[:60]
        control.listen_keys[current] = key
    return web.json_response({"listenKey": current})


def add_routes(app: web.Application) -> None:
    control = app[CONTROL]
    for protocol, path in ((Okx(control), "/ws/v5/private"), (Bybit(control), "/v5/private"),
                           (Zoomex(control), "/v3/private"), (Bitget(control), "/v2/ws/private"),
                           (Binance(control), "/ws/{listen_key}")):
        control.protocols[protocol.name] = protocol

        async def handle(request: web.Request, protocol=protocol) -> web.StreamResponse:
            return await serve(request, protocol, request.app[CONTROL])
        app.router.add_get(path, handle)
    app.router.add_post("/fapi/v1/listenKey", listen_key)
    app.router.add_put("/fapi/v1/listenKey", listen_key)
