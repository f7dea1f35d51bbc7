"""Binance's USD-M futures REST interface ("/fapi"), on the same ledger as
the Bybit one.

Signed (header ``X-MBX-APIKEY``; parameters ``timestamp``, optional
``recvWindow`` and ``signature`` in the query string and/or a form body):
    POST /fapi/v1/order, DELETE /fapi/v1/order, GET /fapi/v1/order,
    GET /fapi/v1/openOrders, GET /fapi/v2/positionRisk, GET /fapi/v2/account
Public:
    GET /fapi/v1/exchangeInfo (the local data service's symbol list)

The signature is the lower-case hexadecimal HMAC-SHA256, keyed with the
account's secret, of the total parameter text: the query string followed
at once (no "&" between) by the body, each without its ``signature``
parameter.  A refusal is an HTTP 4xx status with ``{"code": -NNNN,
"msg": ...}``.  Orders are kept in the ledger (numeric order ids) and
rendered in Binance's shapes here: the order record of the order
endpoints (the cancel answer has no ``avgPrice``, as Binance's has none)
and the ``ORDER_TRADE_UPDATE`` record of the account's Binance stream.
"""

from __future__ import annotations

import itertools
import json
import re
import secrets
from decimal import ROUND_HALF_EVEN, Decimal
from typing import Any
from urllib.parse import parse_qsl

from aiohttp import web

from ..datasource_service.binance import RATE_LIMITS, linear_symbol
from ..datasource_service.config import same_text
from .config import CONFIG, CONTROL, ExchangeConfig
from .ledger import OPEN_STATUSES, Account, Fill, Ledger, LedgerError, fmt
from .rest_frame import rest_handler
from .signing import hmac_hex

MAX_RECV_WINDOW = 60_000
CLIENT_ID = re.compile(r"^[.A-Z:/a-z0-9_-]{1,36}$")
NUMBER = re.compile(r"^([0-9]{1,20})(\.[0-9]{1,20})?$")
SIDES = {"BUY": "Buy", "SELL": "Sell"}
POSITION_SIDES = {"BOTH": 0, "LONG": 1, "SHORT": 2}
TIMES_IN_FORCE = {"GTC": "GTC", "IOC": "IOC", "FOK": "FOK", "GTX": "PostOnly"}
# Conditional types: Binance serves them on its algo-order endpoints.
ALGO_TYPES = ("STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET", "TRAILING_STOP_MARKET")
AVG_PLACES = Decimal("0.00000001")

_order_ids = itertools.count(8_000_000_001)


class BinanceError(Exception):
    def __init__(self, code: int, msg: str, status: int = 400):
        super().__init__(msg)
        self.code, self.msg, self.status = code, msg, status


def _mandatory(name: str) -> BinanceError:
    return BinanceError(-1102, f"Mandatory parameter '{name}' was not sent, was empty/null, or malformed.")


# ------------------------------------------------------------------ records

def _avg(order: dict[str, Any]) -> str:
    avg = Decimal(order["avgPrice"])
    return fmt(avg.quantize(AVG_PLACES, ROUND_HALF_EVEN)) if avg else "0"


def status_text(order: dict[str, Any]) -> str:
    """Binance's status of a ledger order: a cancel the user asked for is
    CANCELED, the end of an immediate order that could not fill EXPIRED."""
    status = order["orderStatus"]
    if status == "Cancelled":
        return "CANCELED" if order["cancelType"] == "CancelByUser" else "EXPIRED"
    return {"New": "NEW", "PartiallyFilled": "PARTIALLY_FILLED", "Filled": "FILLED"}.get(status, "NEW")


def _time_in_force(order: dict[str, Any]) -> str:
    return {"PostOnly": "GTX"}.get(order["timeInForce"], order["timeInForce"])


def _position_side(order: dict[str, Any]) -> str:
    return {1: "LONG", 2: "SHORT"}.get(order["positionIdx"], "BOTH")


def order_record(order: dict[str, Any], shape: str = "query") -> dict[str, Any]:
    """The order as the order endpoints answer it: ``query`` (the query and
    open-order list: with ``avgPrice`` and ``time``), ``create`` (with
    ``avgPrice`` and ``cumQty``) or ``cancel`` (with ``cumQty``, without
    ``avgPrice``)."""
    kind = order["orderType"].upper()
    record: dict[str, Any] = {
        "clientOrderId": order["orderLinkId"],
        "cumQty": order["cumExecQty"],
        "cumQuote": order["cumExecValue"],
        "executedQty": order["cumExecQty"],
        "orderId": int(order["orderId"]),
        "avgPrice": _avg(order),
        "origQty": order["qty"],
        "price": order["price"],
        "reduceOnly": order["reduceOnly"],
        "side": order["side"].upper(),
        "positionSide": _position_side(order),
        "status": status_text(order),
        "stopPrice": "0",
        "closePosition": False,
        "symbol": order["symbol"],
        "time": int(order["createdTime"]),
        "timeInForce": _time_in_force(order),
        "type": kind,
        "origType": kind,
        "updateTime": int(order["updatedTime"]),
        "workingType": "CONTRACT_PRICE",
        "priceProtect": False,
        "priceMatch": "NONE",
        "selfTradePreventionMode": "EXPIRE_MAKER",
        "goodTillDate": 0,
    }
    if shape == "query":
        del record["cumQty"]
    else:
        del record["time"]
    if shape == "cancel":
        del record["avgPrice"]
    return record


def stream_record(ledger: Ledger, order: dict[str, Any], fill: Fill | None) -> dict[str, Any]:
    """The ``o`` object of the ``ORDER_TRADE_UPDATE`` event of the order's
    new state (``fill`` the trade that made it, if one did)."""
    status = status_text(order)
    execution = "TRADE" if fill is not None else ("NEW" if status == "NEW" else status)
    kind = order["orderType"].upper()
    qty, price = fill if fill is not None else (Decimal(0), Decimal(0))
    record = {
        "s": order["symbol"], "c": order["orderLinkId"], "S": order["side"].upper(), "o": kind,
        "f": _time_in_force(order), "q": order["qty"], "p": order["price"], "ap": _avg(order), "sp": "0",
        "x": execution, "X": status, "i": int(order["orderId"]), "l": fmt(qty), "z": order["cumExecQty"],
        "L": fmt(price), "T": int(order["updatedTime"]), "t": next(_order_ids) if fill is not None else 0,
        "b": "0", "a": "0", "m": order["orderType"] == "Limit" and order["timeInForce"] == "GTC",
        "R": order["reduceOnly"], "wt": "CONTRACT_PRICE", "ot": kind, "ps": _position_side(order), "cp": False,
        "rp": "0", "pP": False, "si": 0, "ss": 0, "V": "EXPIRE_MAKER", "pm": "NONE", "gtd": 0,
    }
    if fill is not None:
        record.update({"N": ledger.instruments[order["symbol"]]["settleCoin"], "n": "0"})
    return record


# ---------------------------------------------------------------- requests

def _split_signature(text: str) -> tuple[str, str | None]:
    """The parameter text without its ``signature`` pair, and that pair's value."""
    kept, signature = [], None
    for piece in text.split("&") if text else []:
        if piece.startswith("signature="):
            signature = piece[len("signature="):]
        else:
            kept.append(piece)
    return "&".join(kept), signature


async def signed_params(request: web.Request) -> tuple[Account, dict[str, str]]:
    """The account whose key signed the request and its parameters (query
    and form body together), or BinanceError."""
    config: ExchangeConfig = request.app[CONFIG]
    ledger: Ledger = request.app[CONTROL].ledger
    key = request.headers.get("X-MBX-APIKEY", "")
    if not key:
        raise BinanceError(-2014, "API-key format invalid.", 401)
    account = ledger.accounts.get(key)
    if account is None:
        raise BinanceError(-2015, "Invalid API-key, IP, or permissions for action.", 401)
    query_text, query_signature = _split_signature(request.raw_path.partition("?")[2])
    body_text, body_signature = _split_signature((await request.read()).decode("utf-8", "replace"))
    params: dict[str, str] = {}
    for text in (query_text, body_text):
        for name, value in parse_qsl(text, keep_blank_values=True):
            if name in params:
                raise BinanceError(-1101, f"Duplicate values for a parameter detected: {name}.")
            params[name] = value
    timestamp, window = params.get("timestamp", ""), params.get("recvWindow", str(config.default_recv_window))
    if not timestamp.isdigit():
        raise _mandatory("timestamp")
    if not window.isdigit() or int(window) > MAX_RECV_WINDOW:
        raise BinanceError(-1131, "recvWindow must be less than 60000")
    now = config.now_ms()
    if int(timestamp) >= now + 1000:
        raise BinanceError(-1021, "Timestamp for this request was 1000ms ahead of the server's time.")
    if now - int(timestamp) > int(window):
        raise BinanceError(-1021, "Timestamp for this request is outside of the recvWindow.")
    signature = query_signature if query_signature is not None else body_signature
    if signature is None:
        raise _mandatory("signature")
    if not same_text(signature.lower(), hmac_hex(account.keys.api_secret, query_text + body_text)):
        raise BinanceError(-1022, "Signature for this request is not valid.")
    return account, params


def _number(params: dict[str, str], name: str) -> Decimal:
    text = params.get(name, "")
    if not text:
        raise _mandatory(name)
    if not NUMBER.match(text):
        raise BinanceError(-1100, f"Illegal characters found in parameter '{name}'; "
                                  "legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.")
    return Decimal(text)


def _on_step(value: Decimal, step: Decimal) -> bool:
    return (value / step) == (value / step).to_integral_value()


def _instrument(ledger: Ledger, params: dict[str, str]) -> dict[str, Any]:
    symbol = params.get("symbol", "")
    if not symbol:
        raise _mandatory("symbol")
    inst = ledger.instruments.get(symbol)
    if inst is None:
        raise BinanceError(-1121, "Invalid symbol.")
    return inst


def _flag(params: dict[str, str], name: str) -> bool:
    value = params.get(name, "false").lower()
    if value not in ("true", "false"):
        raise BinanceError(-1100, f"Illegal characters found in parameter '{name}'; legal range is 'true, false'.")
    return value == "true"


def _find(account: Account, params: dict[str, str]) -> dict[str, Any] | None:
    order_id, client_id = params.get("orderId", ""), params.get("origClientOrderId", "")
    if not order_id and not client_id:
        raise BinanceError(-1102, "Either orderId or origClientOrderId must be sent.")
    if order_id and not order_id.isdigit():
        raise BinanceError(-1100, "Illegal characters found in parameter 'orderId'; legal range is '^[0-9]{1,20}$'.")
    order = account.find(order_id or None, client_id or None, "binance")
    if order is not None and order["symbol"] != params.get("symbol"):
        return None
    return order


def _reply(value: Any) -> web.Response:
    return web.Response(text=json.dumps(value, separators=(",", ":")), content_type="application/json")


async def create_order(request: web.Request) -> Any:
    account, p = await signed_params(request)
    ledger: Ledger = request.app[CONTROL].ledger
    inst = _instrument(ledger, p)
    side = SIDES.get(p.get("side", ""))
    if side is None:
        raise BinanceError(-1117, "Invalid side.") if p.get("side") else _mandatory("side")
    kind = p.get("type", "")
    if kind in ALGO_TYPES:
        raise BinanceError(-4120, "Order type not supported for this endpoint. "
                                  "Please use the Algo Order API endpoints instead.")
    if kind not in ("LIMIT", "MARKET"):
        raise BinanceError(-1116, "Invalid orderType.") if kind else _mandatory("type")
    idx = POSITION_SIDES.get(p.get("positionSide", "BOTH"))
    if idx is None:
        raise BinanceError(-4006, "Invalid position side.")
    if (idx != 0) != account.keys.hedge:
        raise BinanceError(-4061, "Order's position side does not match user's setting.")
    qty = _number(p, "quantity")
    step = Decimal(inst["lotSizeFilter"]["qtyStep"])
    if qty <= 0:
        raise BinanceError(-4003, "Quantity less than or equal to zero.")
    if not _on_step(qty, step):
        raise BinanceError(-1111, "Precision is over the maximum defined for this asset.")
    if qty < Decimal(inst["lotSizeFilter"]["minOrderQty"]):
        raise BinanceError(-4004, "Quantity less than min quantity.")
    if qty > Decimal(inst["lotSizeFilter"]["maxOrderQty"]):
        raise BinanceError(-4005, "Quantity greater than max quantity.")
    reduce_only = _flag(p, "reduceOnly")
    body: dict[str, Any] = {"category": "linear", "symbol": inst["symbol"], "side": side, "qty": fmt(qty),
                            "positionIdx": idx, "reduceOnly": reduce_only}
    price = ledger.mark(inst["symbol"])
    if kind == "LIMIT":
        tif = TIMES_IN_FORCE.get(p.get("timeInForce", ""))
        if tif is None:
            raise BinanceError(-1115, "Invalid timeInForce.") if p.get("timeInForce") else _mandatory("timeInForce")
        price = _number(p, "price")
        if price <= 0:
            raise BinanceError(-4001, "Price less than 0.")
        if not _on_step(price, Decimal(inst["priceFilter"]["tickSize"])):
            raise BinanceError(-4014, "Price not increased by tick size.")
        takes = ledger.takes(inst["symbol"], side, price)
        if tif == "PostOnly" and takes:
            raise BinanceError(-5022, "Due to the order could not be executed as maker, the Post Only order "
                                      "will be rejected. The order will not be recorded in the order history")
        if tif == "FOK" and not takes:
            raise BinanceError(-5021, "Due to the order could not be filled immediately, the FOK order has been "
                                      "rejected. The order will not be recorded in the order history")
        body.update(orderType="Limit", price=fmt(price), timeInForce=tif)
    else:
        body.update(orderType="Market")
    if not reduce_only and qty * price < 5:
        raise BinanceError(-4164, "Order's notional must be no smaller than 5 (unless you choose reduce only).")
    client_id = p.get("newClientOrderId", "")
    if client_id and not CLIENT_ID.match(client_id):
        raise BinanceError(-1100, "Illegal characters found in parameter 'newClientOrderId'; "
                                  "legal range is '^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.")
    # Binance takes an id again once its order is no longer open.
    taken = account.find(None, client_id, "binance") if client_id else None
    if taken is not None and taken["orderStatus"] in OPEN_STATUSES:
        raise BinanceError(-4116, "ClientOrderId is duplicated.")
    body["orderLinkId"] = client_id or secrets.token_urlsafe(16).replace("-", "_")
    answer_type = p.get("newOrderRespType", "ACK")
    if answer_type not in ("ACK", "RESULT"):
        raise BinanceError(-1100, "Illegal characters found in parameter 'newOrderRespType'; "
                                  "legal range is 'ACK, RESULT'.")
    # What the order is when it is accepted: ACK answers that, RESULT its
    # state once it has met the book.
    accepted: dict[str, Any] = {}
    ledger.listeners.append(lambda _a, o: accepted or accepted.update(o))
    try:
        order = ledger.create(account, body, str(next(_order_ids)), "binance")
    except LedgerError as e:
        if e.code == 110017:
            raise BinanceError(-2022, "ReduceOnly Order is rejected.") from None
        raise BinanceError(-1102, e.message) from None
    finally:
        ledger.listeners.pop()
    return order_record(order if answer_type == "RESULT" else accepted, "create")


async def cancel_order(request: web.Request) -> Any:
    account, p = await signed_params(request)
    ledger: Ledger = request.app[CONTROL].ledger
    _instrument(ledger, p)
    order = _find(account, p)
    if order is None:
        raise BinanceError(-2011, "Unknown order sent.")
    try:
        ledger.cancel_order(account, order)
    except LedgerError:  # ended already, or filled at the cancel
        raise BinanceError(-2011, "Unknown order sent.") from None
    return order_record(order, "cancel")


async def query_order(request: web.Request) -> Any:
    account, p = await signed_params(request)
    _instrument(request.app[CONTROL].ledger, p)
    order = _find(account, p)
    if order is None:
        raise BinanceError(-2013, "Order does not exist.")
    return order_record(order)


async def open_orders(request: web.Request) -> Any:
    account, p = await signed_params(request)
    ledger: Ledger = request.app[CONTROL].ledger
    if p.get("symbol"):
        _instrument(ledger, p)
    return [order_record(o) for o in account.of_venue("binance")
            if o["orderStatus"] in OPEN_STATUSES and (not p.get("symbol") or o["symbol"] == p["symbol"])]


def _position_records(ledger: Ledger, account: Account, symbol: str | None) -> list[dict[str, Any]]:
    """One record per symbol and position side (BOTH one-way; LONG and SHORT
    in hedge mode), flat ones too, as Binance lists them."""
    now = ledger.now_ms()
    out = []
    for name in [symbol] if symbol else sorted(ledger.instruments):
        mark = ledger.mark(name)
        for idx in (1, 2) if account.keys.hedge else (0,):
            pos = account.positions.get((name, idx))
            size = Decimal(0) if pos is None else pos.size
            if idx == 2:
                size = -size
            entry = Decimal(0) if pos is None else pos.avg_price
            unrealised = (mark - entry) * size if size else Decimal(0)
            out.append({
                "entryPrice": fmt(entry), "breakEvenPrice": fmt(entry), "marginType": "cross",
                "isAutoAddMargin": "false", "isolatedMargin": "0", "leverage": "10", "liquidationPrice": "0",
                "markPrice": fmt(mark), "maxNotionalValue": "20000000", "positionAmt": fmt(size),
                "notional": fmt(size * mark), "isolatedWallet": "0", "symbol": name,
                "unRealizedProfit": fmt(unrealised), "positionSide": {0: "BOTH", 1: "LONG", 2: "SHORT"}[idx],
                "updateTime": now if pos is None else pos.updated_ms,
            })
    return out


async def position_risk(request: web.Request) -> Any:
    account, p = await signed_params(request)
    ledger: Ledger = request.app[CONTROL].ledger
    symbol = None
    if p.get("symbol"):
        symbol = _instrument(ledger, p)["symbol"]
    return _position_records(ledger, account, symbol)


async def account_information(request: web.Request) -> Any:
    account, _ = await signed_params(request)
    ledger: Ledger = request.app[CONTROL].ledger
    now = ledger.now_ms()
    positions = _position_records(ledger, account, None)
    assets = []
    for coin, amount in sorted(account.balances.items()):
        unrealised = sum((Decimal(r["unRealizedProfit"]) for r in positions
                          if ledger.instruments[r["symbol"]]["settleCoin"] == coin), Decimal(0))
        margin = amount + unrealised
        assets.append({
            "asset": coin, "walletBalance": fmt(amount), "unrealizedProfit": fmt(unrealised),
            "marginBalance": fmt(margin), "maintMargin": "0", "initialMargin": "0", "positionInitialMargin": "0",
            "openOrderInitialMargin": "0", "crossWalletBalance": fmt(amount), "crossUnPnl": fmt(unrealised),
            "availableBalance": fmt(margin), "maxWithdrawAmount": fmt(amount), "marginAvailable": True,
            "updateTime": now,
        })
    wallet = sum((Decimal(a["walletBalance"]) for a in assets), Decimal(0))
    unrealised = sum((Decimal(a["unrealizedProfit"]) for a in assets), Decimal(0))
    return {
        "feeTier": 0, "canTrade": True, "canDeposit": True, "canWithdraw": True, "updateTime": 0,
        "multiAssetsMargin": False, "tradeGroupId": -1, "totalInitialMargin": "0", "totalMaintMargin": "0",
        "totalWalletBalance": fmt(wallet), "totalUnrealizedProfit": fmt(unrealised),
        "totalMarginBalance": fmt(wallet + unrealised), "totalPositionInitialMargin": "0",
        "totalOpenOrderInitialMargin": "0", "totalCrossWalletBalance": fmt(wallet),
        "totalCrossUnPnl": fmt(unrealised), "availableBalance": fmt(wallet + unrealised),
        "maxWithdrawAmount": fmt(wallet), "assets": assets,
        "positions": [{
            "symbol": r["symbol"], "initialMargin": "0", "maintMargin": "0",
            "unrealizedProfit": r["unRealizedProfit"], "positionInitialMargin": "0",
            "openOrderInitialMargin": "0", "leverage": "10", "isolated": False, "entryPrice": r["entryPrice"],
            "maxNotional": "20000000", "bidNotional": "0", "askNotional": "0", "positionSide": r["positionSide"],
            "positionAmt": r["positionAmt"], "updateTime": r["updateTime"],
        } for r in positions],
    }


async def exchange_info(request: web.Request) -> web.Response:
    config: ExchangeConfig = request.app[CONFIG]
    pairs = config.pair_list()
    return _reply({
        "timezone": "UTC", "serverTime": config.now_ms(), "futuresType": "U_MARGINED",
        "rateLimits": RATE_LIMITS, "exchangeFilters": [],
        "assets": [{"asset": q, "marginAvailable": True, "autoAssetExchange": "-10000"}
                   for q in sorted({q for _, q in pairs})],
        "symbols": [linear_symbol(config.seed, b, q) for b, q in pairs],
    })


def _refusal(request: web.Request, e: BinanceError) -> web.Response:
    return web.Response(status=e.status, text=json.dumps({"code": e.code, "msg": e.msg}),
                        content_type="application/json")


def _handler(operation):
    return rest_handler(operation, (BinanceError,), lambda request, result: _reply(result), _refusal)


def add_routes(app: web.Application) -> None:
    app.router.add_post("/fapi/v1/order", _handler(create_order))
    app.router.add_delete("/fapi/v1/order", _handler(cancel_order))
    app.router.add_get("/fapi/v1/order", _handler(query_order))
    app.router.add_get("/fapi/v1/openOrders", _handler(open_orders))
    app.router.add_get("/fapi/v2/positionRisk", _handler(position_risk))
    app.router.add_get("/fapi/v2/account", _handler(account_information))
    app.router.add_get("/fapi/v1/exchangeInfo", exchange_info)


__all__ = ["add_routes", "order_record", "signed_params", "stream_record"]
