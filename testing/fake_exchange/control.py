"""Observation and control of a running fake exchange.

One ``Control`` belongs to each exchange.  Tests in the same process call it
directly; other processes reach the same operations through ``/admin/...``
(see ``admin.py``).
"""

from __future__ import annotations

import asyncio
import time
from collections import deque
from dataclasses import dataclass, field
from decimal import ROUND_DOWN, Decimal
from typing import Any

from aiohttp import web

from . import bitget_rest, okx_rest
from .binance_rest import stream_record
from .config import AccountKeys, ExchangeConfig
from .ledger import Account, Ledger, LedgerError, dec, qty_step
from .protocols import fixture
from .streams import OVERSIZED, StreamHub

LOG_LIMIT = 100_000
REST_FAULTS = ("bad_gateway", "hang", "late", "cut", "broken_json", "rate_limit")


# What a proxy in front of the exchange answers when the exchange's answer
# does not reach it.
BAD_GATEWAY_PAGE = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                    "</body>\r\n</html>\r\n")


# The rate-limit codes of each interface, with their words: Bybit's per
# endpoint (10006) and per IP (10018), Binance's request weight (-1003) and
# order count (-1015).
RATE_LIMIT_WORDS = {
    10006: "Too many visits!",
    10018: "Your IP exceeded the rate limit.",
    -1003: "Too many requests; current limit of IP(127.0.0.1) is 2400 requests per minute.",
    -1015: "Too many new orders; current limit is 300 orders per TEN_SECONDS.",
    50011: "Too Many Requests",
    429: "Too Many Requests",
}


def rate_limit_answer(path: str, retry_after: int | None, code: int | None = None) -> web.Response:
    """A market's rate-limit answer: on Bybit's paths retCode ``code``
    (10006 by default) with the limit headers when ``retry_after`` is given
    (the reset time that many seconds ahead), on Binance's a 429 with code
    ``code`` (-1003 by default) and, when given, "Retry-After"; on OKX's
    a 429 with code 50011 and on Bitget's a 429 with code 429, neither
    naming a time to wait."""
    if path.startswith("/api/v5/"):
        return web.json_response({"code": str(code or 50011), "msg": RATE_LIMIT_WORDS[50011], "data": []},
                                 status=429)
    if path.startswith("/api/v2/"):
        return web.json_response({"code": str(code or 429), "msg": RATE_LIMIT_WORDS[429],
                                  "requestTime": int(time.time() * 1000), "data": None}, status=429)
    if path.startswith("/v5/"):
        code = 10006 if code is None else code
        now_ms = int(time.time() * 1000)
        headers = {} if retry_after is None else {
            "X-Bapi-Limit": "10", "X-Bapi-Limit-Status": "0",
            "X-Bapi-Limit-Reset-Timestamp": str(now_ms + retry_after * 1000)}
        body = {"retCode": code, "retMsg": RATE_LIMIT_WORDS.get(code, "Too many visits!"), "result": {},
                "retExtInfo": {}, "time": now_ms}
        return web.json_response(body, headers=headers)
    code = -1003 if code is None else code
    headers = {} if retry_after is None else {"Retry-After": str(retry_after)}
    body = {"code": code, "msg": RATE_LIMIT_WORDS.get(code, "Too many requests.")}
    return web.json_response(body, status=429, headers=headers)


@dataclass(frozen=True)
class RestFault:
    mode: str
    delay: float = 0.0  # seconds, for "late"
    retry_after: int | None = None  # seconds, for "rate_limit"
    code: int | None = None  # the rate limit's code, for "rate_limit" (see rate_limit_answer)
    api_key: str | None = None  # the account whose request takes it; None: any


def request_api_key(request) -> str:
    """The API key a REST request is signed with (in the header of its
    interface), empty without one."""
    headers = request.headers
    return (headers.get("X-BAPI-API-KEY") or headers.get("X-MBX-APIKEY") or headers.get("OK-ACCESS-KEY")
            or headers.get("ACCESS-KEY") or "")


@dataclass
class CancelFill:
    """A fill made when a cancel request reaches an order, before the
    cancel is carried out: of the named order, or of whichever order the
    next cancel names (both ids empty)."""

    order_id: str | None
    order_link_id: str | None
    api_key: str | None
    qty: Decimal | None  # None: ``share`` of what is left
    share: Decimal
    price: Decimal | None

    def matches(self, account: Account, order: dict[str, Any]) -> bool:
        if self.api_key is not None and account.keys.api_key != self.api_key:
            return False
        if self.order_id or self.order_link_id:
            return order["orderId"] == self.order_id or (
                bool(self.order_link_id) and order["orderLinkId"] == self.order_link_id)
        return True


@dataclass
class Control:
    config: ExchangeConfig
    ledger: Ledger
    # Every request but the admin ones: method, path, query, headers, body.
    requests: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    streams: StreamHub = field(default_factory=StreamHub)
    protocols: dict[str, Any] = field(default_factory=dict)  # by name: okx, bybit, zoomex, bitget, binance
    listen_keys: dict[str, str] = field(default_factory=dict)  # Binance listen key -> API key
    listen_key_failures: int = 0  # next listen-key requests answered with an error
    oversized_default: int = OVERSIZED
    # REST faults waiting for their requests, by path (see add_rest_fault).
    rest_faults: dict[str, deque[RestFault]] = field(default_factory=dict)
    # Fills waiting for a cancel request (see fill_on_cancel).
    cancel_fills: list[CancelFill] = field(default_factory=list)
    # The last fill of each OKX order (price, size in contracts, trade id,
    # time), which OKX's order records carry.
    last_fills: dict[str, dict[str, str]] = field(default_factory=dict)
    _tasks: set = field(default_factory=set)
    _hung: asyncio.Event = field(default_factory=asyncio.Event)  # set: hung answers give up

    def __post_init__(self) -> None:
        # Orders placed, cancelled or filled through a REST interface or the
        # fill control reach the account's stream of that venue at once.
        self.ledger.change_listeners.append(self._push_change)
        self.ledger.before_cancel.append(self._fill_on_cancel)

    def _push_change(self, account: Account, order: dict[str, Any], fill) -> None:
        venue = account.venue(order)
        if venue == "binance":
            self.streams.enqueue_push("binance", account.keys.api_key, [stream_record(self.ledger, order, fill)])
        elif venue == "bybit":  # Bybit's spot and inverse orders are pushed on no stream
            self.streams.enqueue_push("bybit", account.keys.api_key, [{"category": "linear", **order}])
        elif venue == "okx":
            record = okx_rest.stream_record(self.ledger, order, fill, okx_rest.new_trade_id() if fill else "")
            if fill is not None:
                self.last_fills[order["orderId"]] = {"px": record["fillPx"], "sz": record["fillSz"],
                                                     "trade_id": record["tradeId"], "time": record["fillTime"]}
            self.streams.enqueue_push("okx", account.keys.api_key, [record])
        elif venue == "bitget":
            self.streams.enqueue_push("bitget", account.keys.api_key,
                                      [bitget_rest.stream_record(self.ledger, order, fill)])

    # --- accounts and orders -------------------------------------------
    def add_account(self, keys: AccountKeys, balances: dict[str, str] | None = None) -> Account:
        return self.ledger.add_account(keys, self.config.balances if balances is None else balances)

    def account(self, api_key: str | None) -> Account:
        """The account of the key; without a key, the only account."""
        if api_key is None:
            if len(self.ledger.accounts) != 1:
                raise LedgerError(10001, "api_key is required when there is not exactly one account")
            return next(iter(self.ledger.accounts.values()))
        account = self.ledger.accounts.get(api_key)
        if account is None:
            raise LedgerError(10003, f"no account with the key {api_key}")
        return account

    def fill(self, order_id: str | None = None, order_link_id: str | None = None, *,
             api_key: str | None = None, qty: str | None = None,
             price: str | None = None) -> dict[str, Any]:
        """Fill an open order, wholly or ``qty`` of it, at ``price`` (default
        its limit price, or the mark for a market order).  Its push on the
        account's Bybit stream is queued: ``await self.streams.flush()``
        returns once it is written."""
        accounts = [self.account(api_key)] if api_key is not None else list(self.ledger.accounts.values())
        for account in accounts:
            order = account.find(order_id, order_link_id)
            if order is not None:
                return dict(self.ledger.fill(
                    account, order,
                    None if qty is None else _decimal(qty, "qty"),
                    None if price is None else _decimal(price, "price")))
        raise LedgerError(110001, "order not exists")

    def fill_on_cancel(self, order_id: str | None = None, order_link_id: str | None = None, *,
                       api_key: str | None = None, count: int = 1, qty: str | None = None,
                       share: str = "0.5", price: str | None = None) -> None:
        """When a cancel request reaches an open order, fill it first, then
        carry out the cancel (refused when nothing is left): the named
        order, or without ids the orders of the next ``count`` cancel
        requests (of the account).  The fill is ``qty``, or ``share`` of
        what is left rounded down to the instrument's step (one step at
        least), at ``price`` (as ``fill``).  The cancel's answer then ends an
        order that has just filled in part, the race of a real exchange."""
        portion = _decimal(share, "share")
        if portion > 1:
            raise LedgerError(10001, "share must be above 0 and at most 1")
        entry = CancelFill(order_id, order_link_id, api_key, None if qty is None else _decimal(qty, "qty"),
                           portion, None if price is None else _decimal(price, "price"))
        self.cancel_fills.extend([entry] * (1 if order_id or order_link_id else count))

    def _fill_on_cancel(self, account: Account, order: dict[str, Any]) -> None:
        entry = next((e for e in self.cancel_fills if e.matches(account, order)), None)
        if entry is None:
            return
        self.cancel_fills.remove(entry)
        leaves = Decimal(order["leavesQty"])
        qty = entry.qty
        if qty is None:
            step = qty_step(self.ledger.instrument_of(account, order))
            qty = max(step, (leaves * entry.share / step).to_integral_value(ROUND_DOWN) * step)
        self.ledger.fill(account, order, min(qty, leaves), entry.price)

    def positions(self, api_key: str | None = None) -> list[dict[str, Any]]:
        """The account's positions that are not flat, as the position list
        gives them."""
        return self.ledger.positions(self.account(api_key), None)

    def set_mark(self, symbol: str, price: str) -> None:
        """The symbol's price moves: market orders fill there from now on,
        and the Bybit linear stop orders and attached take-profits and
        stop-losses whose trigger it reaches fire (see ``Ledger.move_mark``);
        their pushes are queued as those of a fill are."""
        if symbol not in self.ledger.instruments:
            raise LedgerError(10001, f"unknown symbol {symbol}")
        self.ledger.move_mark(symbol, _decimal(price, "price"))

    def set_balance(self, coin: str, amount: str, api_key: str | None = None) -> None:
        self.account(api_key).balances[coin] = _decimal(amount, "amount")

    def orders(self, api_key: str | None = None) -> list[dict[str, Any]]:
        return [dict(o) for o in self.account(api_key).orders.values()]

    # --- REST faults -------------------------------------------------------
    def add_rest_fault(self, mode: str, path: str = "/v5/order/create", count: int = 1,
                       delay: float = 0.0, method: str | None = None, retry_after: int | None = None,
                       code: int | None = None, api_key: str | None = None) -> None:
        """The next ``count`` requests on ``path`` (of ``method`` only, when
        given) are carried out as usual (an order is created on the book)
        and then answered with the fault: ``bad_gateway`` (502 with a
        proxy's HTML page), ``hang`` (no answer until the exchange closes),
        ``late`` (the answer after ``delay`` seconds), ``cut`` (the
        connection closed without an answer) or ``broken_json`` (the status
        as answered, the body cut in half).  ``rate_limit`` is the one fault
        whose request is not carried out: it is answered with the market's
        rate limit (see ``rate_limit_answer``: ``code`` picks which limit),
        waiting ``retry_after`` seconds when given.  With ``api_key`` only
        that account's requests take the faults; the others' pass as usual.
        A ``count`` of 0 ends the faults waiting on that path (and method)."""
        if mode not in REST_FAULTS:
            raise LedgerError(10001, f"unknown REST fault {mode} (one of {', '.join(REST_FAULTS)})")
        key = f"{method.upper()} {path}" if method else path
        if count == 0:
            self.rest_faults.pop(key, None)
            return
        queue = self.rest_faults.setdefault(key, deque())
        if code is not None and code not in RATE_LIMIT_WORDS:
            raise LedgerError(10001, f"unknown rate-limit code {code} (one of {', '.join(map(str, RATE_LIMIT_WORDS))})")
        queue.extend([RestFault(mode, delay, retry_after, code, api_key)] * count)

    def take_rate_limit(self, request) -> web.Response | None:
        """The rate-limit answer of a request whose path's next fault is
        ``rate_limit`` (the fault taken), else nothing."""
        for key in (f"{request.method} {request.path}", request.path):
            queue = self.rest_faults.get(key)
            if queue:
                if queue[0].mode != "rate_limit" or not self._takes(queue[0], request):
                    return None
                fault = queue.popleft()
                return rate_limit_answer(request.path, fault.retry_after, fault.code)
        return None

    @staticmethod
    def _takes(fault: RestFault, request) -> bool:
        return fault.api_key is None or request is None or request_api_key(request) == fault.api_key

    def take_rest_fault(self, path: str, method: str | None = None, request=None) -> RestFault | None:
        """The fault of the next request on the path: one set for its
        method first, else one set for the path (one set for another
        account's requests waits for them)."""
        for key in ((f"{method} {path}",) if method else ()) + (path,):
            queue = self.rest_faults.get(key)
            if queue:
                return queue.popleft() if self._takes(queue[0], request) else None
        return None

    async def answer_with_fault(self, request, answer):
        """The answer of a request that was carried out, as the next REST
        fault of its path changes it (unchanged without one)."""
        fault = self.take_rest_fault(request.path, request.method, request)
        if fault is None:
            return answer
        if fault.mode == "bad_gateway":
            return web.Response(status=502, text=BAD_GATEWAY_PAGE, content_type="text/html")
        if fault.mode == "broken_json":
            text = answer.text
            return web.Response(status=answer.status, text=text[:len(text) // 2], content_type="application/json")
        if fault.mode == "late":
            await asyncio.sleep(fault.delay)
            return answer
        if fault.mode == "hang":
            await self.hang()
        # "cut", and a hang that ends with the exchange: the connection goes
        # without an answer.
        if request.transport is not None:
            request.transport.abort()
        return answer

    async def hang(self) -> None:
        """Wait until the exchange closes."""
        await self._hung.wait()

    def release_hung(self) -> None:
        self._hung.set()

    # --- streams ----------------------------------------------------------
    def fixture_orders(self, protocol: str) -> list[dict[str, Any]]:
        return [fixture(self._protocol(protocol).fixture_name)]

    def _protocol(self, name: str):
        protocol = self.protocols.get(name)
        if protocol is None:
            raise LedgerError(10001, f"unknown protocol {name} (one of {', '.join(sorted(self.protocols))})")
        return protocol

    async def push(self, protocol: str, orders: list[dict[str, Any]] | None = None,
                   api_key: str | None = None) -> int:
        """Push order records (default: the protocol's fixture record) to the
        subscribed connections of the protocol, of one account or all.
        Returns the number of connections reached; 0 when a push delay
        applies, the push then leaving after it (``set_push_delay``)."""
        self._protocol(protocol)
        orders = orders or self.fixture_orders(protocol)
        if self.streams.push_delay(protocol, api_key) > 0:
            self.streams.enqueue_push(protocol, api_key, orders)
            return 0
        return await self.streams.push(protocol, api_key, orders)

    async def expire_listen_key(self, api_key: str | None = None) -> int:
        """Binance: the account's listen key (every key without an account
        given) expires; its connections get the "listenKeyExpired" event and
        no further pushes.  Returns the number of keys expired."""
        expired = [k for k, owner in self.listen_keys.items() if api_key is None or owner == api_key]
        for key in expired:
            del self.listen_keys[key]
            event = {"e": "listenKeyExpired", "E": str(self.config.now_ms()), "listenKey": key}
            for conn in self.streams.select("binance"):
                if conn.listen_key == key:
                    await conn.send_json(event)
        return len(expired)

    def background(self, coro) -> None:
        """Run a control operation (a push series) beside the requests."""
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def send_oversized(self, size: int = OVERSIZED, protocol: str | None = None) -> int:
        """One text frame of ``size`` bytes to every connection."""
        return await self.streams.send_raw('"' + "x" * max(0, size - 2) + '"', protocol)

    # --- reset / report -------------------------------------------------
    def reset(self) -> None:
        """Forget requests, REST faults, frames, pushes, faults, orders,
        positions and changed balances and marks.  Open connections and
        listen keys stay."""
        self.requests.clear()
        self.rest_faults.clear()
        self.cancel_fills.clear()
        self.last_fills.clear()
        self.ledger.reset()
        self.streams.reset()
        self.listen_key_failures = 0

    def state(self) -> dict[str, Any]:
        faults = self.streams.faults
        return {
            "accounts": sorted(self.ledger.accounts),
            "requests": len(self.requests),
            "frames": len(self.streams.frames),
            "pushes": len(self.streams.pushes),
            "connections": [c.describe() for c in self.streams.connections.values()],
            "faults": {"refusals": list(faults.refusals),
                       "protocol_refusals": {p: list(q) for p, q in faults.protocol_refusals.items() if q},
                       "stalls": faults.stalls,
                       "drops_on_open": list(faults.drops_on_open),
                       "refused_logins": faults.refused_logins, "answer_keepalives": faults.answer_keepalives,
                       "mute": faults.mute, "listen_key_failures": self.listen_key_failures,
                       "rest": {path: [f.mode for f in queue] for path, queue in self.rest_faults.items() if queue},
                       "push_delays_ms": [{"protocol": p, "api_key": k, "ms": d * 1000}
                                          for (p, k), d in self.streams.push_delays.items()],
                       "cancel_fills": len(self.cancel_fills)},
        }


def _decimal(text: Any, name: str) -> Decimal:
    value = dec(text, name)
    if value <= 0:
        raise LedgerError(10001, f"{name} must be positive")
    return value
