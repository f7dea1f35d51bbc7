"""Bybit's REST interface, version 5: linear orders, positions and books,
and spot and inverse orders.

Signed (``X-BAPI-API-KEY``, ``X-BAPI-TIMESTAMP``, ``X-BAPI-RECV-WINDOW``,
``X-BAPI-SIGN``):
    POST /v5/order/create, POST /v5/order/cancel, GET /v5/order/realtime
    (category linear, spot or inverse), GET /v5/position/list,
    GET /v5/account/wallet-balance
Public:
    GET /v5/market/orderbook, GET /v5/market/instruments-info

The signature is the lower-case hexadecimal HMAC-SHA256, keyed with the
account's secret, of time stamp + API key + receive window + payload, the
payload being the body text as sent for POST and the query text for GET.
Every answer is Bybit's envelope with HTTP 200; refusals carry a non-zero
``retCode``.  A REST fault (``Control.add_rest_fault``) changes the answer
of a request after it was carried out.
"""

from __future__ import annotations

import json
from decimal import Decimal
from typing import Any

from aiohttp import web

from ..datasource_service.bybit import instruments_reply
from ..datasource_service.config import same_text
from .config import CONFIG, CONTROL, ExchangeConfig
from .ledger import BYBIT_VENUES, Account, LedgerError, OPEN_STATUSES, fmt
from .rest_frame import rest_handler, signed_object
from .signing import hmac_hex

CODE_PARAMS = 10001
CODE_TIMESTAMP = 10002
CODE_API_KEY = 10003
CODE_SIGN = 10004

MAX_OPEN_PAGE = 50
DEFAULT_OPEN_PAGE = 20
MAX_BOOK_DEPTH = 500
DEFAULT_BOOK_DEPTH = 25


def reply(config: ExchangeConfig, code: int = 0, message: str = "OK",
          result: dict | None = None) -> web.Response:
    body = {"retCode": code, "retMsg": message, "result": {} if result is None else result,
            "retExtInfo": {}, "time": config.now_ms()}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


class Refused(Exception):
    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


def check_signature(request: web.Request, payload: str) -> Account:
    """The account whose key signed the request, or Refused."""
    config: ExchangeConfig = request.app[CONFIG]
    ledger = request.app[CONTROL].ledger
    headers = request.headers
    key = headers.get("X-BAPI-API-KEY", "")
    account = ledger.accounts.get(key)
    if account is None:
        raise Refused(CODE_API_KEY, "API key is invalid.")
    ts_text = headers.get("X-BAPI-TIMESTAMP", "")
    window_text = headers.get("X-BAPI-RECV-WINDOW", str(config.default_recv_window))
    now = config.now_ms()
    if not ts_text.isdigit() or not window_text.isdigit() or not (
            now - int(window_text) <= int(ts_text) < now + 1000):
        raise Refused(CODE_TIMESTAMP,
                      "invalid request, please check your server timestamp or recv_window param. "
                      f"req_timestamp[{ts_text}],server_timestamp[{now}],recv_window[{window_text}]")
    given = headers.get("X-BAPI-SIGN", "")
    origin = ts_text + key + window_text + payload
    if not same_text(given, hmac_hex(account.keys.api_secret, origin)):
        raise Refused(CODE_SIGN, f"error sign! origin_string[{origin}]")
    return account


async def _signed_body(request: web.Request) -> tuple[Account, dict[str, Any]]:
    return await signed_object(request, check_signature, lambda why: Refused(CODE_PARAMS, f"params error: {why}"))


def _signed_query(request: web.Request) -> Account:
    return check_signature(request, request.raw_path.partition("?")[2])


def _category(query) -> None:
    if query.get("category") != "linear":
        raise Refused(CODE_PARAMS, "params error: category only support linear")


def _order_category(query) -> str:
    category = query.get("category")
    if category not in BYBIT_VENUES:
        raise Refused(CODE_PARAMS, "params error: category only support linear, spot or inverse")
    return category


def _ids(order: dict[str, Any]) -> dict[str, str]:
    return {"orderId": order["orderId"], "orderLinkId": order["orderLinkId"]}


async def create_order(request: web.Request) -> dict:
    account, body = await _signed_body(request)
    return _ids(request.app[CONTROL].ledger.create(account, body))


async def cancel_order(request: web.Request) -> dict:
    account, body = await _signed_body(request)
    return _ids(request.app[CONTROL].ledger.cancel(account, body))


def _page_size(text: str | None, default: int, most: int) -> int:
    if text is None:
        return default
    if not text.isdigit() or not 1 <= int(text) <= most:
        raise Refused(CODE_PARAMS, f"params error: limit must be from 1 to {most}")
    return int(text)


async def realtime_orders(request: web.Request) -> dict:
    """Open orders of the category, newest first; an order named by its id
    is found in any state (as Bybit finds recent closed ones)."""
    account = _signed_query(request)
    q = request.rel_url.query
    category = _order_category(q)
    limit = _page_size(q.get("limit"), DEFAULT_OPEN_PAGE, MAX_OPEN_PAGE)
    cursor = q.get("cursor", "")
    if cursor and not cursor.isdigit():
        raise Refused(CODE_PARAMS, "params error: cursor invalid")
    offset = int(cursor or 0)
    order_id, link_id = q.get("orderId"), q.get("orderLinkId")
    venue = BYBIT_VENUES[category]
    if order_id or link_id:
        named = ([account.orders[order_id]] if order_id in account.orders else []) if order_id else \
            [account.orders[i] for i in reversed(account.link_ids.get(link_id, []))]
        orders = [o for o in named if account.venue(o) == venue and (not link_id or o["orderLinkId"] == link_id)]
    else:
        orders = [o for o in reversed(account.of_venue(venue)) if o["orderStatus"] in OPEN_STATUSES]
    instruments = request.app[CONTROL].ledger.category_instruments[category]
    for key in ("symbol", "settleCoin", "baseCoin"):
        value = q.get(key)
        if value is not None:
            orders = [o for o in orders if instruments[o["symbol"]].get(key) == value]
    page = orders[offset:offset + limit]
    more = offset + limit < len(orders)
    return {"category": category, "list": [dict(o) for o in page],
            "nextPageCursor": str(offset + limit) if more else ""}


async def position_list(request: web.Request) -> dict:
    account = _signed_query(request)
    q = request.rel_url.query
    _category(q)
    ledger = request.app[CONTROL].ledger
    symbol = q.get("symbol")
    if symbol is not None and symbol not in ledger.instruments:
        raise Refused(CODE_PARAMS, "params error: symbol invalid")
    records = ledger.positions(account, symbol)
    coin = q.get("settleCoin")
    if coin is not None:
        records = [r for r in records if ledger.instruments[r["symbol"]]["settleCoin"] == coin]
    return {"category": "linear", "list": records, "nextPageCursor": ""}


async def wallet_balance(request: web.Request) -> dict:
    account = _signed_query(request)
    q = request.rel_url.query
    account_type = q.get("accountType")
    if account_type not in ("UNIFIED", "CONTRACT"):
        raise Refused(CODE_PARAMS, "accountType only support UNIFIED or CONTRACT")
    coins = q["coin"].split(",") if q.get("coin") else None
    return request.app[CONTROL].ledger.wallet(account, coins, account_type)


async def order_book(request: web.Request) -> dict:
    """Levels one tick apart around the symbol's mark price."""
    q = request.rel_url.query
    _category(q)
    ledger = request.app[CONTROL].ledger
    symbol = q.get("symbol", "")
    inst = ledger.instruments.get(symbol)
    if inst is None:
        raise Refused(CODE_PARAMS, "params error: symbol invalid")
    depth = _page_size(q.get("limit"), DEFAULT_BOOK_DEPTH, MAX_BOOK_DEPTH)
    tick = Decimal(inst["priceFilter"]["tickSize"])
    step = Decimal(inst["lotSizeFilter"]["qtyStep"])
    mark = (ledger.mark(symbol) / tick).to_integral_value() * tick
    asks = [[fmt(mark + tick * (i + 1)), fmt(step * (i + 1))] for i in range(depth)]
    bids = [[fmt(mark - tick * (i + 1)), fmt(step * (i + 1))] for i in range(depth)
            if mark - tick * (i + 1) > 0]
    now = request.app[CONFIG].now_ms()
    return {"s": symbol, "a": asks, "b": bids, "ts": now, "u": 1, "seq": 1, "cts": now}


async def instruments(request: web.Request) -> web.Response:
    config: ExchangeConfig = request.app[CONFIG]
    code, message, result = instruments_reply(request.rel_url.query, config.seed, config.pair_list())
    return reply(config, code, message, result)


def _handler(operation):
    return rest_handler(operation, (Refused, LedgerError),
                        lambda request, result: reply(request.app[CONFIG], result=result),
                        lambda request, e: reply(request.app[CONFIG], e.code, e.message))


def add_routes(app: web.Application) -> None:
    app.router.add_post("/v5/order/create", _handler(create_order))
    app.router.add_post("/v5/order/cancel", _handler(cancel_order))
    app.router.add_get("/v5/order/realtime", _handler(realtime_orders))
    app.router.add_get("/v5/position/list", _handler(position_list))
    app.router.add_get("/v5/account/wallet-balance", _handler(wallet_balance))
    app.router.add_get("/v5/market/orderbook", _handler(order_book))
    app.router.add_get("/v5/market/instruments-info", instruments)


__all__ = ["add_routes", "check_signature"]
