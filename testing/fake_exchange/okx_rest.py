"""OKX's REST interface, version 5: linear (USDT-margined) perpetual swaps
on the same ledger as the Bybit and Binance ones.

Signed (``OK-ACCESS-KEY``, ``OK-ACCESS-SIGN``, ``OK-ACCESS-TIMESTAMP``,
``OK-ACCESS-PASSPHRASE``):
    POST /api/v5/trade/order, POST /api/v5/trade/cancel-order,
    GET /api/v5/trade/order, GET /api/v5/trade/orders-pending,
    GET /api/v5/account/positions, GET /api/v5/account/balance
Public:
    GET /api/v5/public/instruments (instType SWAP)

The signature is the Base64 HMAC-SHA256, keyed with the account's secret,
of time stamp + method + request path (with "?" and the query as sent, when
there is one) + body text; the time stamp is ISO 8601 with milliseconds in
UTC and must lie within 30 s of the exchange's clock.  Every answer is
OKX's envelope ``{"code", "msg", "data"}``; a refused signature comes with
HTTP 401, an operation's refusal with HTTP 200 and a non-zero code (a
refused placement or cancel: code "1" and the entry's ``sCode``).

Sizes are counted in contracts: one contract of ``BASE-QUOTE-SWAP`` is
worth the ledger's quantity step of the pair (``ctVal``), so every size in
contracts is a quantity the ledger takes.
"""

from __future__ import annotations

import itertools
import json
from datetime import datetime, timezone
from decimal import Decimal
from typing import Any

from aiohttp import web

from ..datasource_service.config import same_text
from ..datasource_service.okx import swap_instrument
from .config import CONFIG, CONTROL, ExchangeConfig
from .ledger import OPEN_STATUSES, Account, Fill, Ledger, LedgerError, dec, fmt, qty_step
from .rest_frame import rest_handler, signed_object
from .signing import hmac_b64

VENUE = "okx"
INST_TYPE = "SWAP"
MAX_AGE_MS = 30_000
MAX_PAGE = 100
SIDES = {"buy": "Buy", "sell": "Sell"}
# ordType -> the ledger's order type and time in force.
ORDER_TYPES = {"market": ("Market", "IOC"), "limit": ("Limit", "GTC"), "post_only": ("Limit", "PostOnly"),
               "ioc": ("Limit", "IOC"), "fok": ("Limit", "FOK")}
STATES = {"New": "live", "PartiallyFilled": "partially_filled", "Filled": "filled", "Cancelled": "canceled"}
# cancelSource of an ended order, by the ledger's reason: the user, IOC and
# FOK orders that could not fill, a post-only order that would take.
CANCEL_SOURCES = {"EC_NoImmediateQtyToFill": "14", "EC_FOKOrderCannotBeFilled": "15",
                  "EC_PostOnlyWillTakeLiquidity": "31"}
POSITION_SIDES = {"net": 0, "long": 1, "short": 2}

_order_ids = itertools.count(680_800_019_749_904_384)
_trade_ids = itertools.count(1_000_001)


class OkxError(Exception):
    def __init__(self, code: str, msg: str, status: int = 200, entry: bool = False):
        super().__init__(msg)
        self.code, self.msg, self.status = code, msg, status
        # A refusal of a placement or cancel: OKX answers code "1" with the
        # entry's own sCode and sMsg.
        self.entry = entry
        self.ids: dict[str, str] = {}


def _param_error(name: str) -> OkxError:
    return OkxError("51000", f"Parameter {name} error")


# ------------------------------------------------------------------ records

def inst_id(ledger: Ledger, symbol: str) -> str:
    inst = ledger.instruments[symbol]
    return f"{inst['baseCoin']}-{inst['quoteCoin']}-SWAP"


def symbol_of(ledger: Ledger, text: Any) -> str:
    """The ledger's symbol of an instrument id ("BTC-USDT-SWAP"), or OkxError."""
    if not isinstance(text, str) or not text:
        raise _param_error("instId")
    for symbol in ledger.instruments:
        if inst_id(ledger, symbol) == text:
            return symbol
    raise OkxError("51001", "Instrument ID does not exist")


def contract_value(ledger: Ledger, symbol: str) -> Decimal:
    return qty_step(ledger.instruments[symbol])


def instruments(config: ExchangeConfig, ledger: Ledger) -> list[dict[str, Any]]:
    """The linear swaps, as OKX lists them under instType SWAP: the tick of
    the ledger's instrument, one contract its quantity step, whole contracts."""
    out = []
    for symbol, inst in ledger.instruments.items():
        record = swap_instrument(config.seed, inst["baseCoin"], inst["quoteCoin"])
        record.update(tickSz=inst["priceFilter"]["tickSize"], ctVal=fmt(contract_value(ledger, symbol)),
                      lotSz="1", minSz="1")
        out.append(record)
    return out


def _contracts(ledger: Ledger, order: dict[str, Any], qty: str | Decimal) -> str:
    return fmt(Decimal(qty) / contract_value(ledger, order["symbol"]))


def _ord_type(order: dict[str, Any]) -> str:
    if order["orderType"] == "Market":
        return "market"
    return {"PostOnly": "post_only", "IOC": "ioc", "FOK": "fok"}.get(order["timeInForce"], "limit")


def _pos_side(order: dict[str, Any]) -> str:
    return {1: "long", 2: "short"}.get(order["positionIdx"], "net")


def _cancel_source(order: dict[str, Any]) -> str:
    if order["orderStatus"] != "Cancelled":
        return ""
    if order["cancelType"] == "CancelByUser":
        return "1"
    return CANCEL_SOURCES.get(order["rejectReason"], "0")


def order_record(ledger: Ledger, order: dict[str, Any], last_fill: dict[str, str] | None = None) -> dict[str, Any]:
    """The order as GET /api/v5/trade/order and the pending list give it:
    sizes in contracts, ``avgPx`` "" until something filled, the last fill's
    price, size, trade id and time (``last_fill``) where there was one."""
    filled = Decimal(order["cumExecQty"]) > 0
    fill = last_fill or {}
    price = order["price"] if order["orderType"] == "Limit" else ""
    return {
        "instType": INST_TYPE, "instId": inst_id(ledger, order["symbol"]), "tgtCcy": "", "ccy": "",
        "ordId": order["orderId"], "clOrdId": order["orderLinkId"], "tag": "", "px": price, "pxUsd": "",
        "pxVol": "", "pxType": "", "sz": _contracts(ledger, order, order["qty"]), "pnl": "0",
        "ordType": _ord_type(order), "side": order["side"].lower(), "posSide": _pos_side(order),
        "tdMode": "cross", "accFillSz": _contracts(ledger, order, order["cumExecQty"]),
        "fillPx": fill.get("px", ""), "tradeId": fill.get("trade_id", ""),
        "fillSz": fill.get("sz", "0"), "fillTime": fill.get("time", ""),
        "avgPx": order["avgPrice"] if filled else "", "state": STATES.get(order["orderStatus"], "live"),
        "stpId": "", "stpMode": "cancel_maker", "lever": "10", "attachAlgoClOrdId": "",
        "tpTriggerPx": "", "tpTriggerPxType": "", "tpOrdPx": "", "slTriggerPx": "", "slTriggerPxType": "",
        "slOrdPx": "", "attachAlgoOrds": [], "linkedAlgoOrd": {"algoId": ""},
        "feeCcy": ledger.instruments[order["symbol"]]["settleCoin"], "fee": "0", "rebateCcy": "", "rebate": "0",
        "source": "", "category": "normal", "reduceOnly": "true" if order["reduceOnly"] else "false",
        "isTpLimit": "false", "cancelSource": _cancel_source(order), "cancelSourceReason": "",
        "quickMgnType": "", "algoClOrdId": "", "algoId": "", "tradeQuoteCcy": "",
        "uTime": order["updatedTime"], "cTime": order["createdTime"],
    }


def stream_record(ledger: Ledger, order: dict[str, Any], fill: Fill | None, trade_id: str = "") -> dict[str, Any]:
    """The order as the ``orders`` channel pushes it: the record of the
    query, ``avgPx`` "0" until something filled, and the fill that made
    this state (``fillPx``, ``fillSz`` in contracts, ``tradeId``)."""
    record = order_record(ledger, order)
    qty, price = fill if fill is not None else (Decimal(0), None)
    notional = Decimal(order["qty"]) * Decimal(order["price"] if order["orderType"] == "Limit" else "0")
    record.update({
        "avgPx": order["avgPrice"], "fillPx": fmt(price) if price is not None else "",
        "fillSz": _contracts(ledger, order, qty), "tradeId": trade_id,
        "fillTime": order["updatedTime"] if fill is not None else "", "notionalUsd": fmt(notional),
        "fillNotionalUsd": fmt(qty * price) if price is not None else "", "fillPnl": "0", "fillFee": "0",
        "fillFeeCcy": "", "execType": ("M" if order["orderType"] == "Limit" else "T") if fill is not None else "",
        "lastPx": fmt(ledger.mark(order["symbol"])), "fillPxVol": "", "fillPxUsd": "", "fillMarkVol": "",
        "fillFwdPx": "", "fillMarkPx": "", "amendSource": "", "reqId": "", "amendResult": "", "code": "0",
        "msg": "", "quickMgnType": "",
    })
    return record


def new_trade_id() -> str:
    return str(next(_trade_ids))


# ---------------------------------------------------------------- requests

def _parse_time(text: str) -> int | None:
    """Milliseconds of "YYYY-MM-DDTHH:MM:SS.mmmZ", None for another form."""
    if len(text) != 24 or not text.endswith("Z") or text[19] != ".":
        return None
    try:
        when = datetime.strptime(text[:-1], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
    except ValueError:
        return None
    return int(when.timestamp() * 1000 + 0.5)


def check_signature(request: web.Request, body: str) -> Account:
    """The account whose key signed the request, or OkxError (HTTP 401)."""
    config: ExchangeConfig = request.app[CONFIG]
    headers = request.headers
    key = headers.get("OK-ACCESS-KEY", "")
    if not key:
        raise OkxError("50103", "Request header OK-ACCESS-KEY can not be empty.", 401)
    account = request.app[CONTROL].ledger.accounts.get(key)
    if account is None:
        raise OkxError("50111", "Invalid OK-ACCESS-KEY.", 401)
    if not same_text(headers.get("OK-ACCESS-PASSPHRASE", ""), account.keys.passphrase):
        raise OkxError("50105", "Invalid OK-ACCESS-PASSPHRASE.", 401)
    stamp = headers.get("OK-ACCESS-TIMESTAMP", "")
    millis = _parse_time(stamp)
    if millis is None:
        raise OkxError("50112", "Invalid OK-ACCESS-TIMESTAMP.", 401)
    if abs(config.now_ms() - millis) > MAX_AGE_MS:
        raise OkxError("50102", "Timestamp request expired.", 401)
    if headers.get("x-simulated-trading", "0") != "0":
        raise OkxError("50101", "APIKey does not match current environment.", 401)
    expected = hmac_b64(account.keys.api_secret, stamp + request.method + request.raw_path + body)
    if not same_text(headers.get("OK-ACCESS-SIGN", ""), expected):
        raise OkxError("50113", "Invalid Sign.", 401)
    return account


async def _signed_body(request: web.Request) -> tuple[Account, dict[str, Any]]:
    return await signed_object(request, check_signature, lambda why: OkxError("50002", f"JSON syntax error: {why}"))


def _text(body: dict[str, Any], name: str) -> str:
    value = body.get(name, "")
    if not isinstance(value, str):
        raise _param_error(name)
    return value


def _flag(body: dict[str, Any], name: str) -> bool:
    value = body.get(name, False)
    if value in (True, False, "true", "false"):
        return value in (True, "true")
    raise _param_error(name)


def _ledger_error(e: LedgerError, body: dict[str, Any]) -> OkxError:
    """OKX's refusal of a placement the ledger refused."""
    words = {110017: ("51169", "Order failed because you don't have any positions in this direction for this "
                               "contract to reduce or close."),
             110072: ("51016", "Duplicated clOrdId")}
    code, msg = words.get(e.code, ("51000", e.message))
    refused = OkxError(code, msg, entry=True)
    refused.ids = {"clOrdId": _text(body, "clOrdId")}
    return refused


async def place_order(request: web.Request) -> list[dict[str, Any]]:
    account, body = await _signed_body(request)
    ledger: Ledger = request.app[CONTROL].ledger
    client_id = body.get("clOrdId") if isinstance(body.get("clOrdId"), str) else ""
    try:
        symbol = symbol_of(ledger, body.get("instId"))
        if _text(body, "tdMode") not in ("cross", "isolated"):
            raise _param_error("tdMode")
        side = SIDES.get(_text(body, "side"))
        if side is None:
            raise _param_error("side")
        kind = ORDER_TYPES.get(_text(body, "ordType"))
        if kind is None:
            raise _param_error("ordType")
        if body.get("attachAlgoOrds") or any(body.get(k) for k in ("tpTriggerPx", "slTriggerPx")):
            raise OkxError("51000", "Parameter attachAlgoOrds error: this exchange books no algo orders")
        if client_id != body.get("clOrdId", ""):
            raise _param_error("clOrdId")
        if client_id and not (len(client_id) <= 32 and client_id.isascii() and client_id.isalnum()):
            raise _param_error("clOrdId")
        pos_side = POSITION_SIDES.get(_text(body, "posSide") or "net")
        if pos_side is None or (pos_side != 0) != account.keys.hedge:
            raise OkxError("51000", "Parameter posSide error")
        try:
            contracts = dec(_text(body, "sz"), "sz")
        except LedgerError:
            raise _param_error("sz") from None
        if contracts <= 0 or contracts != contracts.to_integral_value():
            raise OkxError("51121", "Order quantity must be a multiple of the lot size.")
        qty = contracts * contract_value(ledger, symbol)
        order_type, tif = kind
        order_body = {"category": "linear", "symbol": symbol, "side": side, "orderType": order_type,
                      "qty": fmt(qty), "timeInForce": tif, "positionIdx": pos_side,
                      "reduceOnly": _flag(body, "reduceOnly"), "orderLinkId": client_id}
        if order_type == "Limit":
            px = _text(body, "px")
            try:
                price = dec(px, "px")
            except LedgerError:
                raise _param_error("px") from None
            tick = Decimal(ledger.instruments[symbol]["priceFilter"]["tickSize"])
            if price <= 0 or (price / tick) != (price / tick).to_integral_value():
                raise _param_error("px")
            order_body["price"] = fmt(price)
    except OkxError as e:
        e.entry, e.ids = True, {"clOrdId": client_id}
        raise
    try:
        order = ledger.create(account, order_body, str(next(_order_ids)), VENUE)
    except LedgerError as e:
        raise _ledger_error(e, body) from None
    return [{"ordId": order["orderId"], "clOrdId": order["orderLinkId"], "tag": "",
             "ts": str(request.app[CONFIG].now_ms()), "sCode": "0", "sMsg": "Order placed"}]


def _find(account: Account, ledger: Ledger, params: dict[str, Any]) -> dict[str, Any] | None:
    symbol = symbol_of(ledger, params.get("instId"))
    order_id, client_id = params.get("ordId") or "", params.get("clOrdId") or ""
    if not isinstance(order_id, str) or not isinstance(client_id, str):
        raise _param_error("ordId")
    if not order_id and not client_id:
        raise OkxError("51000", "Parameter ordId error")
    order = account.find(order_id or None, client_id or None, VENUE)
    return order if order is not None and order["symbol"] == symbol else None


async def cancel_order(request: web.Request) -> list[dict[str, Any]]:
    account, body = await _signed_body(request)
    ledger: Ledger = request.app[CONTROL].ledger
    ids = {"ordId": _text(body, "ordId"), "clOrdId": _text(body, "clOrdId")}
    try:
        order = _find(account, ledger, body)
        if order is None:
            raise OkxError("51400", "Order cancellation failed as the order has been filled, canceled or does "
                                    "not exist.")
        ids = {"ordId": order["orderId"], "clOrdId": order["orderLinkId"]}
        try:
            ledger.cancel_order(account, order)
        except LedgerError:  # ended already, or filled whole at the cancel
            if order["orderStatus"] == "Filled":
                raise OkxError("51402", "Order cancellation failed as the order has been completed.") from None
            raise OkxError("51401", "Order cancellation failed as the order has been canceled.") from None
    except OkxError as e:
        e.entry, e.ids = True, ids
        raise
    return [{**ids, "ts": str(request.app[CONFIG].now_ms()), "sCode": "0", "sMsg": ""}]


def _signed_query(request: web.Request) -> Account:
    return check_signature(request, "")


def _inst_type(query) -> None:
    if query.get("instType", INST_TYPE) != INST_TYPE:
        raise OkxError("51000", "Parameter instType error")


async def query_order(request: web.Request) -> list[dict[str, Any]]:
    account = _signed_query(request)
    control = request.app[CONTROL]
    order = _find(account, control.ledger, dict(request.rel_url.query))
    if order is None:
        raise OkxError("51603", "Order does not exist")
    return [order_record(control.ledger, order, control.last_fills.get(order["orderId"]))]


async def pending_orders(request: web.Request) -> list[dict[str, Any]]:
    """The open orders, newest first (``limit`` up to 100)."""
    account = _signed_query(request)
    control = request.app[CONTROL]
    q = request.rel_url.query
    _inst_type(q)
    symbol = symbol_of(control.ledger, q["instId"]) if q.get("instId") else None
    limit_text = q.get("limit", str(MAX_PAGE))
    if not limit_text.isdigit() or not 1 <= int(limit_text) <= MAX_PAGE:
        raise _param_error("limit")
    orders = [o for o in reversed(account.of_venue(VENUE)) if o["orderStatus"] in OPEN_STATUSES
              and (symbol is None or o["symbol"] == symbol)]
    return [order_record(control.ledger, o, control.last_fills.get(o["orderId"]))
            for o in orders[:int(limit_text)]]


async def positions(request: web.Request) -> list[dict[str, Any]]:
    """The open positions of the account's swaps: ``pos`` in contracts,
    signed on a one-way ("net") account."""
    account = _signed_query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    q = request.rel_url.query
    _inst_type(q)
    symbol = symbol_of(ledger, q["instId"]) if q.get("instId") else None
    now = str(ledger.now_ms())
    out = []
    for (name, idx), pos in account.positions.items():
        if pos.size == 0 or name not in ledger.instruments or (symbol is not None and name != symbol):
            continue
        mark = ledger.mark(name)
        value = contract_value(ledger, name)
        size = abs(pos.size)
        direction = -1 if pos.size < 0 or idx == 2 else 1
        unrealised = (mark - pos.avg_price) * size * direction
        out.append({
            "adl": "1", "availPos": fmt(size / value) if idx else "", "avgPx": fmt(pos.avg_price),
            "cTime": str(pos.created_ms), "ccy": ledger.instruments[name]["settleCoin"], "deltaBS": "",
            "deltaPA": "", "gammaBS": "", "gammaPA": "", "imr": fmt(size * mark / 10), "instId": inst_id(ledger, name),
            "instType": INST_TYPE, "interest": "", "idxPx": fmt(mark), "last": fmt(mark), "usdPx": "",
            "bePx": fmt(pos.avg_price), "lever": "10", "liab": "", "liabCcy": "", "liqPx": "", "markPx": fmt(mark),
            "margin": "", "mgnMode": "cross", "mgnRatio": "", "mmr": fmt(size * mark / 200),
            "notionalUsd": fmt(size * mark), "optVal": "", "pTime": now, "pendingCloseOrdLiabVal": "",
            "pos": fmt(pos.size / value) if idx == 0 else fmt(size / value), "baseBorrowed": "",
            "baseInterest": "", "quoteBorrowed": "", "quoteInterest": "", "posCcy": "", "posId": f"{name}-{idx}",
            "posSide": {0: "net", 1: "long", 2: "short"}[idx], "spotInUseAmt": "", "spotInUseCcy": "",
            "bizRefId": "", "bizRefType": "", "thetaBS": "", "thetaPA": "", "tradeId": "",
            "uTime": str(pos.updated_ms), "upl": fmt(unrealised), "uplLastPx": fmt(unrealised), "uplRatio": "",
            "uplRatioLastPx": "", "vegaBS": "", "vegaPA": "", "realizedPnl": fmt(pos.realised),
            "pnl": fmt(pos.realised), "fee": "0", "fundingFee": "0", "liqPenalty": "0", "closeOrderAlgo": [],
        })
    return out


async def balance(request: web.Request) -> list[dict[str, Any]]:
    """The trading account: one detail per currency (those of ``ccy`` only,
    when given), equity counting the swaps' unrealised profit."""
    account = _signed_query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    q = request.rel_url.query
    coins = q["ccy"].split(",") if q.get("ccy") else None
    now = str(ledger.now_ms())
    wallet = ledger.wallet(account, coins, "UNIFIED")["list"][0]
    details = [{
        "ccy": c["coin"], "eq": c["equity"], "cashBal": c["walletBalance"], "uTime": now, "isoEq": "0",
        "availEq": c["equity"], "disEq": c["equity"], "availBal": c["walletBalance"], "frozenBal": "0",
        "ordFrozen": "0", "liab": "0", "upl": c["unrealisedPnl"], "uplLiab": "0", "crossLiab": "0",
        "isoLiab": "0", "mgnRatio": "", "interest": "0", "twap": "0", "maxLoan": "", "eqUsd": c["usdValue"],
        "notionalLever": "0", "stgyEq": "0", "isoUpl": "0", "spotInUseAmt": "",
    } for c in wallet["coin"]]
    return [{"uTime": now, "totalEq": wallet["totalEquity"], "isoEq": "0", "adjEq": wallet["totalEquity"],
             "ordFroz": "0", "imr": "0", "mmr": "0", "mgnRatio": "", "notionalUsd": "0", "details": details}]


def envelope(data: Any, code: str = "0", msg: str = "", status: int = 200) -> web.Response:
    return web.Response(text=json.dumps({"code": code, "msg": msg, "data": data}, separators=(",", ":")),
                        status=status, content_type="application/json")


async def public_instruments(request: web.Request) -> web.Response:
    q = request.rel_url.query
    if q.get("instType") != INST_TYPE:
        return envelope([], "51000", "Parameter instType error")
    records = instruments(request.app[CONFIG], request.app[CONTROL].ledger)
    if q.get("instId"):
        records = [r for r in records if r["instId"] == q["instId"]]
    return envelope(records)


def _refusal(request: web.Request, e: OkxError) -> web.Response:
    if e.entry:
        entry = {"ordId": "", "clOrdId": "", **e.ids, "tag": "", "ts": str(request.app[CONFIG].now_ms()),
                 "sCode": e.code, "sMsg": e.msg}
        return envelope([entry], "1", "All operations failed")
    return envelope([], e.code, e.msg, e.status)


def _handler(operation):
    return rest_handler(operation, (OkxError,), lambda request, result: envelope(result), _refusal)


def add_routes(app: web.Application) -> None:
    app.router.add_post("/api/v5/trade/order", _handler(place_order))
    app.router.add_post("/api/v5/trade/cancel-order", _handler(cancel_order))
    app.router.add_get("/api/v5/trade/order", _handler(query_order))
    app.router.add_get("/api/v5/trade/orders-pending", _handler(pending_orders))
    app.router.add_get("/api/v5/account/positions", _handler(positions))
    app.router.add_get("/api/v5/account/balance", _handler(balance))
    app.router.add_get("/api/v5/public/instruments", public_instruments)


__all__ = ["add_routes", "order_record", "stream_record"]
