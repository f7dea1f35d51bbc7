"""Bitget's REST interface, version 2: USDT-margined futures ("mix",
product type ``usdt-futures``) on the same ledger as the other interfaces.

Signed (``ACCESS-KEY``, ``ACCESS-SIGN``, ``ACCESS-TIMESTAMP``,
``ACCESS-PASSPHRASE``):
    POST /api/v2/mix/order/place-order, POST /api/v2/mix/order/cancel-order,
    GET /api/v2/mix/order/detail, GET /api/v2/mix/order/orders-pending,
    GET /api/v2/mix/position/all-position, GET /api/v2/mix/position/single-position,
    GET /api/v2/mix/account/account
Public:
    GET /api/v2/mix/market/contracts (the local data service's contract list)

The signature is the Base64 HMAC-SHA256, keyed with the account's secret,
of time stamp (ms) + method + request path (with "?" and the query as sent,
when there is one) + body text; the time stamp must lie within 30 s of the
exchange's clock.  Every answer is Bitget's envelope ``{"code", "msg",
"requestTime", "data"}``, "00000" on success; a refusal comes with HTTP 400
(401 for a refused signature) and Bitget's code.  Sizes are in the base
coin; accounts are one-way ("one_way_mode").
"""

from __future__ import annotations

import itertools
import json
from decimal import Decimal
from typing import Any

from aiohttp import web

from ..datasource_service.bitget import contract
from ..datasource_service.config import same_text
from .config import CONFIG, CONTROL, ExchangeConfig
from .ledger import OPEN_STATUSES, Account, Fill, Ledger, LedgerError, dec, fmt
from .rest_frame import rest_handler, signed_object
from .signing import hmac_b64

VENUE = "bitget"
PRODUCT_TYPE = "usdt-futures"
MAX_AGE_MS = 30_000
SIDES = {"buy": "Buy", "sell": "Sell"}
FORCES = {"gtc": "GTC", "ioc": "IOC", "fok": "FOK", "post_only": "PostOnly"}
STATES = {"New": "live", "PartiallyFilled": "partially_filled", "Filled": "filled", "Cancelled": "canceled"}

_order_ids = itertools.count(1_182_848_157_946_953_728)


class BitgetError(Exception):
    def __init__(self, code: str, msg: str, status: int = 400):
        super().__init__(msg)
        self.code, self.msg, self.status = code, msg, status


def _param_error(name: str) -> BitgetError:
    return BitgetError("40034", f"Parameter {name} error")


# ------------------------------------------------------------------ records

def contracts(config: ExchangeConfig, ledger: Ledger) -> list[dict[str, Any]]:
    """The USDT-margined contracts of the served pairs, as the local data
    service lists them."""
    return [contract(config.seed, i["baseCoin"], i["quoteCoin"]) for i in ledger.instruments.values()
            if i["quoteCoin"] == "USDT"]


def _force(order: dict[str, Any]) -> str:
    return "ioc" if order["orderType"] == "Market" else {
        "PostOnly": "post_only", "IOC": "ioc", "FOK": "fok"}.get(order["timeInForce"], "gtc")


def _hold_side(order: dict[str, Any]) -> str:
    # A one-way account's order names the side it moves the position to.
    return "long" if order["side"] == "Buy" else "short"


def order_record(ledger: Ledger, order: dict[str, Any], state_key: str = "status") -> dict[str, Any]:
    """The order as the pending list (``status``) and the detail query
    (``state``) give it: sizes in the base coin, ``priceAvg`` "" until
    something filled."""
    filled = Decimal(order["cumExecQty"]) > 0
    return {
        "symbol": order["symbol"], "size": order["qty"], "orderId": order["orderId"],
        "clientOid": order["orderLinkId"], "baseVolume": order["cumExecQty"], "fee": "0",
        "price": order["price"] if order["orderType"] == "Limit" else "",
        "priceAvg": order["avgPrice"] if filled else "", state_key: STATES.get(order["orderStatus"], "live"),
        "side": order["side"].lower(), "force": _force(order), "totalProfits": "0", "posSide": "net",
        "marginCoin": ledger.instruments[order["symbol"]]["settleCoin"], "quoteVolume": order["cumExecValue"],
        "leverage": "10", "marginMode": "isolated", "reduceOnly": "YES" if order["reduceOnly"] else "NO",
        "enterPointSource": "API", "tradeSide": "sell_single" if order["side"] == "Sell" else "buy_single",
        "posMode": "one_way_mode", "orderType": order["orderType"].lower(), "orderSource": "normal",
        "cancelReason": "", "presetStopSurplusPrice": "", "presetStopLossPrice": "",
        "cTime": order["createdTime"], "uTime": order["updatedTime"],
    }


def stream_record(ledger: Ledger, order: dict[str, Any], fill: Fill | None) -> dict[str, Any]:
    """The order as the ``orders`` channel pushes it (``accBaseVolume`` the
    filled size, ``baseVolume`` the fill that made this state)."""
    qty, price = fill if fill is not None else (Decimal(0), None)
    notional = Decimal(order["qty"]) * Decimal(order["price"] if order["orderType"] == "Limit" else "0")
    record = {
        "accBaseVolume": order["cumExecQty"], "cTime": order["createdTime"], "clientOid": order["orderLinkId"],
        "enterPointSource": "API", "feeDetail": [{"feeCoin": "USDT", "fee": "0"}], "force": _force(order),
        "instId": order["symbol"], "leverage": "10", "marginCoin": ledger.instruments[order["symbol"]]["settleCoin"],
        "marginMode": "isolated", "notionalUsd": fmt(notional), "orderId": order["orderId"],
        "orderType": order["orderType"].lower(), "posMode": "one_way_mode", "posSide": "net",
        "price": order["price"], "priceAvg": order["avgPrice"], "reduceOnly": "yes" if order["reduceOnly"] else "no",
        "side": order["side"].lower(), "size": order["qty"], "status": STATES.get(order["orderStatus"], "live"),
        "tradeSide": "sell_single" if order["side"] == "Sell" else "buy_single", "uTime": order["updatedTime"],
    }
    if fill is not None:
        record.update({"baseVolume": fmt(qty), "fillPrice": fmt(price), "tradeId": order["updatedTime"],
                       "fillTime": order["updatedTime"], "fillFee": "0", "fillFeeCoin": "USDT",
                       "tradeScope": "M" if order["orderType"] == "Limit" else "T"})
    return record


# ---------------------------------------------------------------- requests

def check_signature(request: web.Request, body: str) -> Account:
    """The account whose key signed the request, or BitgetError (HTTP 401)."""
    config: ExchangeConfig = request.app[CONFIG]
    headers = request.headers
    account = request.app[CONTROL].ledger.accounts.get(headers.get("ACCESS-KEY", ""))
    if account is None:
        raise BitgetError("40037", "Apikey does not exist", 401)
    if not same_text(headers.get("ACCESS-PASSPHRASE", ""), account.keys.passphrase):
        raise BitgetError("40012", "apikey/password is incorrect", 401)
    stamp = headers.get("ACCESS-TIMESTAMP", "")
    if not stamp.isdigit() or len(stamp) > 15:
        raise BitgetError("40005", "Invalid ACCESS-TIMESTAMP", 401)
    if abs(config.now_ms() - int(stamp)) > MAX_AGE_MS:
        raise BitgetError("40008", "Request timestamp expired", 401)
    expected = hmac_b64(account.keys.api_secret, stamp + request.method + request.raw_path + body)
    if not same_text(headers.get("ACCESS-SIGN", ""), expected):
        raise BitgetError("40009", "sign signature error", 401)
    return account


async def _signed_body(request: web.Request) -> tuple[Account, dict[str, Any]]:
    return await signed_object(request, check_signature,
                               lambda why: BitgetError("40017", f"Parameter verification failed: {why}"))


def _text(params: dict[str, Any], name: str) -> str:
    value = params.get(name, "")
    if not isinstance(value, str):
        raise _param_error(name)
    return value


def _product_type(params: dict[str, Any]) -> None:
    if _text(params, "productType").lower() != PRODUCT_TYPE:
        raise BitgetError("40034", "Parameter productType error")


def _symbol(ledger: Ledger, params: dict[str, Any]) -> str:
    symbol = _text(params, "symbol")
    if not symbol:
        raise BitgetError("40019", "Parameter symbol cannot be empty")
    if symbol not in ledger.instruments or ledger.instruments[symbol]["quoteCoin"] != "USDT":
        raise BitgetError("40034", f"Parameter {symbol} does not exist")
    return symbol


def _places(value: Decimal) -> int:
    return max(0, -value.normalize().as_tuple().exponent)


async def place_order(request: web.Request) -> dict[str, Any]:
    account, body = await _signed_body(request)
    ledger: Ledger = request.app[CONTROL].ledger
    _product_type(body)
    symbol = _symbol(ledger, body)
    if _text(body, "marginCoin").upper() != ledger.instruments[symbol]["settleCoin"]:
        raise _param_error("marginCoin")
    if _text(body, "marginMode") not in ("isolated", "crossed"):
        raise _param_error("marginMode")
    if body.get("tradeSide") not in (None, ""):
        raise BitgetError("40774", "The order type for unilateral position must also be the unilateral "
                                   "position type.")
    if body.get("presetStopSurplusPrice") or body.get("presetStopLossPrice"):
        raise BitgetError("40034", "Parameter presetStopSurplusPrice error: this exchange books no plan orders")
    side = SIDES.get(_text(body, "side"))
    if side is None:
        raise _param_error("side")
    kind = _text(body, "orderType")
    if kind not in ("limit", "market"):
        raise _param_error("orderType")
    tif = FORCES.get(_text(body, "force") or "gtc")
    if tif is None:
        raise _param_error("force")
    reduce_text = _text(body, "reduceOnly") or "NO"
    if reduce_text not in ("YES", "NO"):
        raise _param_error("reduceOnly")
    spec = contract(request.app[CONFIG].seed, ledger.instruments[symbol]["baseCoin"], "USDT")
    try:
        size = dec(_text(body, "size"), "size")
    except LedgerError:
        raise _param_error("size") from None
    step = Decimal(spec["minTradeNum"])
    if size < step or _places(size) > int(spec["volumePlace"]):
        raise BitgetError("40808", f"Parameter verification exception size checkBDScale error "
                                   f"value={fmt(size)} checkScale={spec['volumePlace']}")
    order_body = {"category": "linear", "symbol": symbol, "side": side, "qty": fmt(size),
                  "orderType": "Limit" if kind == "limit" else "Market",
                  "timeInForce": "IOC" if kind == "market" else tif, "reduceOnly": reduce_text == "YES",
                  "orderLinkId": _text(body, "clientOid"), "positionIdx": 0}
    if kind == "limit":
        try:
            price = dec(_text(body, "price"), "price")
        except LedgerError:
            raise _param_error("price") from None
        if price <= 0 or _places(price) > int(spec["pricePlace"]):
            raise BitgetError("40808", f"Parameter verification exception price checkBDScale error "
                                       f"value={fmt(price)} checkScale={spec['pricePlace']}")
        order_body["price"] = fmt(price)
    try:
        order = ledger.create(account, order_body, str(next(_order_ids)), VENUE)
    except LedgerError as e:
        if e.code == 110017:
            raise BitgetError("22002", "No position to close") from None
        if e.code == 110072:
            raise BitgetError("40786", "Duplicate clientOid") from None
        raise BitgetError("40034", e.message) from None
    return {"clientOid": order["orderLinkId"], "orderId": order["orderId"]}


def _find(account: Account, ledger: Ledger, params: dict[str, Any]) -> dict[str, Any] | None:
    symbol = _symbol(ledger, params)
    order_id, client_id = _text(params, "orderId"), _text(params, "clientOid")
    if not order_id and not client_id:
        raise BitgetError("40019", "Either orderId or clientOid is required")
    order = account.find(order_id or None, client_id or None, VENUE)
    return order if order is not None and order["symbol"] == symbol else None


async def cancel_order(request: web.Request) -> dict[str, Any]:
    account, body = await _signed_body(request)
    ledger: Ledger = request.app[CONTROL].ledger
    _product_type(body)
    order = _find(account, ledger, body)
    if order is None:
        raise BitgetError("40768", "Order does not exist")
    try:
        ledger.cancel_order(account, order)
    except LedgerError:  # ended already, or filled whole at the cancel
        raise BitgetError("40768", "Order does not exist") from None
    return {"orderId": order["orderId"], "clientOid": order["orderLinkId"]}


def _query(request: web.Request) -> tuple[Account, dict[str, Any]]:
    account = check_signature(request, "")
    params = dict(request.rel_url.query)
    _product_type(params)
    return account, params


async def order_detail(request: web.Request) -> dict[str, Any]:
    account, params = _query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    order = _find(account, ledger, params)
    if order is None:
        raise BitgetError("40109", "The data of the order cannot be found, please confirm the order number")
    return order_record(ledger, order, "state")


async def pending_orders(request: web.Request) -> dict[str, Any]:
    """The open orders, newest first; ``entrustedList`` null when there are none."""
    account, params = _query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    symbol = _symbol(ledger, params) if params.get("symbol") else None
    limit_text = params.get("limit", "100")
    if not limit_text.isdigit() or not 1 <= int(limit_text) <= 100:
        raise _param_error("limit")
    orders = [o for o in reversed(account.of_venue(VENUE)) if o["orderStatus"] in OPEN_STATUSES
              and (symbol is None or o["symbol"] == symbol)][:int(limit_text)]
    return {"entrustedList": [order_record(ledger, o) for o in orders] or None,
            "endId": orders[-1]["orderId"] if orders else ""}


def _position_records(ledger: Ledger, account: Account, symbol: str | None) -> list[dict[str, Any]]:
    out = []
    for (name, _idx), pos in account.positions.items():
        if pos.size == 0 or name not in ledger.instruments or (symbol is not None and name != symbol):
            continue
        mark = ledger.mark(name)
        size = abs(pos.size)
        direction = 1 if pos.size > 0 else -1
        unrealised = (mark - pos.avg_price) * size * direction
        out.append({
            "marginCoin": ledger.instruments[name]["settleCoin"], "symbol": name,
            "holdSide": "long" if pos.size > 0 else "short", "openDelegateSize": "0",
            "marginSize": fmt(size * pos.avg_price / 10), "available": fmt(size), "locked": "0", "total": fmt(size),
            "leverage": "10", "achievedProfits": fmt(pos.realised), "openPriceAvg": fmt(pos.avg_price),
            "marginMode": "isolated", "posMode": "one_way_mode", "unrealizedPL": fmt(unrealised),
            "liquidationPrice": "0", "keepMarginRate": "0.004", "markPrice": fmt(mark), "marginRatio": "0",
            "breakEvenPrice": fmt(pos.avg_price), "totalFee": "0", "deductedFee": "0", "takeProfit": "",
            "stopLoss": "", "takeProfitId": "", "stopLossId": "", "autoMargin": "off",
            "cTime": str(pos.created_ms), "uTime": str(pos.updated_ms),
        })
    return out


async def all_positions(request: web.Request) -> list[dict[str, Any]]:
    account, _ = _query(request)
    return _position_records(request.app[CONTROL].ledger, account, None)


async def single_position(request: web.Request) -> list[dict[str, Any]]:
    account, params = _query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    return _position_records(ledger, account, _symbol(ledger, params))


async def account_info(request: web.Request) -> dict[str, Any]:
    """The futures account of the margin coin (USDT)."""
    account, params = _query(request)
    ledger: Ledger = request.app[CONTROL].ledger
    _symbol(ledger, params)
    coin = _text(params, "marginCoin").upper()
    if coin != "USDT":
        raise _param_error("marginCoin")
    record = next(iter(ledger.wallet(account, [coin], "CONTRACT")["list"][0]["coin"]), None)
    wallet = Decimal(record["walletBalance"]) if record else Decimal(0)
    unrealised = Decimal(record["unrealisedPnl"]) if record else Decimal(0)
    equity = fmt(wallet + unrealised)
    return {
        "marginCoin": coin, "locked": "0", "available": fmt(wallet), "crossedMaxAvailable": fmt(wallet),
        "isolatedMaxAvailable": fmt(wallet), "maxTransferOut": fmt(wallet), "accountEquity": equity,
        "usdtEquity": equity, "btcEquity": "0", "crossedRiskRate": "0", "crossedMarginLeverage": 10,
        "isolatedLongLever": 10, "isolatedShortLever": 10, "marginMode": "isolated", "posMode": "one_way_mode",
        "unrealizedPL": fmt(unrealised), "coupon": "0", "crossedUnrealizedPL": fmt(unrealised),
        "isolatedUnrealizedPL": "0", "grant": "", "assetMode": "single",
    }


def envelope(config: ExchangeConfig, data: Any, code: str = "00000", msg: str = "success",
             status: int = 200) -> web.Response:
    body = {"code": code, "msg": msg, "requestTime": config.now_ms(), "data": data}
    return web.Response(text=json.dumps(body, separators=(",", ":")), status=status,
                        content_type="application/json")


async def public_contracts(request: web.Request) -> web.Response:
    config: ExchangeConfig = request.app[CONFIG]
    if request.rel_url.query.get("productType", "").lower() != PRODUCT_TYPE:
        return envelope(config, None, "40034", "Parameter productType error", 400)
    return envelope(config, contracts(config, request.app[CONTROL].ledger))


def _handler(operation):
    return rest_handler(operation, (BitgetError,),
                        lambda request, result: envelope(request.app[CONFIG], result),
                        lambda request, e: envelope(request.app[CONFIG], None, e.code, e.msg, e.status))


def add_routes(app: web.Application) -> None:
    app.router.add_post("/api/v2/mix/order/place-order", _handler(place_order))
    app.router.add_post("/api/v2/mix/order/cancel-order", _handler(cancel_order))
    app.router.add_get("/api/v2/mix/order/detail", _handler(order_detail))
    app.router.add_get("/api/v2/mix/order/orders-pending", _handler(pending_orders))
    app.router.add_get("/api/v2/mix/position/all-position", _handler(all_positions))
    app.router.add_get("/api/v2/mix/position/single-position", _handler(single_position))
    app.router.add_get("/api/v2/mix/account/account", _handler(account_info))
    app.router.add_get("/api/v2/mix/market/contracts", public_contracts)


__all__ = ["add_routes", "order_record", "stream_record"]
