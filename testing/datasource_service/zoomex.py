"""Zoomex-shaped symbol lists, so clients whose Zoomex address points here
(``ORVANE_ZOOMEX_REST_URL``) can load symbol information offline.

``GET /cloud/trade/v3/market/instruments-info?category=linear[&symbol=S][&limit=N][&cursor=C]``
    the linear perpetual contracts of the pairs the service serves candles
    for, in the v3 reply envelope, paged through ``nextPageCursor``.

``GET /cloud/contract/v3/public/copytrading/symbol/list``
    the copy-trading contracts of the same pairs, in one reply.

``GET /public/v1/symbols``
    the inverse contracts (quote USD) of the same base coins, in the v1
    reply envelope ("ret_code", "ret_msg", "rate_limit_reset_ms").

The routes are public: no key headers.  Records follow from each pair alone
(and the service's seed), so every run answers the same.  Errors come with
HTTP 200 and a non-zero ``retCode``.
"""

from __future__ import annotations

import json

from aiohttp import web

from . import bybit
from .config import CONFIG, SOURCE, ServiceConfig

PATH = "/cloud/trade/v3/market/instruments-info"
COPY_TRADING_PATH = "/cloud/contract/v3/public/copytrading/symbol/list"
INVERSE_PATH = "/public/v1/symbols"


def instrument(seed: int, base: str, quote: str) -> dict:
    """One linear contract of the pair in the v3 list's shape."""
    linear = bybit.instrument(seed, base, quote)
    lot = linear["lotSizeFilter"]
    return {
        "symbol": linear["symbol"],
        "baseCoin": base,
        "quoteCoin": quote,
        "priceScale": linear["priceScale"],
        "leverageFilter": {"minLeverage": "1", "maxLeverage": "100.00"},
        "priceFilter": linear["priceFilter"],
        "lotSizeFilter": {k: lot[k] for k in ("maxOrderQty", "minOrderQty", "qtyStep")},
        "fundingInterval": linear["fundingInterval"],
        "settleCoin": quote,
    }


def instruments_reply(query, seed: int, pairs) -> tuple[int, str, dict]:
    """(retCode, retMsg, result) of a linear instruments query over ``pairs``."""
    if query.get("category") != "linear":
        return bybit.PARAMS_ERROR, "params error: category must be linear", {}
    limit_text = query.get("limit")
    limit = bybit.DEFAULT_LIMIT if limit_text is None else bybit._whole(limit_text)
    if limit is None or not 1 <= limit <= bybit.MAX_LIMIT:
        return bybit.PARAMS_ERROR, f"params error: limit must be a whole number from 1 to {bybit.MAX_LIMIT}", {}
    cursor_text = query.get("cursor", "")
    offset = 0 if cursor_text == "" else bybit._whole(cursor_text)
    if offset is None:
        return bybit.PARAMS_ERROR, "params error: invalid cursor", {}
    records = [instrument(seed, b, q) for b, q in pairs]
    symbol = query.get("symbol")
    if symbol is not None:
        records = [r for r in records if r["symbol"] == symbol]
    more = offset + limit < len(records)
    return 0, "OK", {
        "category": "linear",
        "list": records[offset:offset + limit],
        "nextPageCursor": str(offset + limit) if more else "",
    }


async def instruments_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    bybit._record_request(request)
    pairs = bybit.default_pairs(config, request.app[SOURCE])
    code, message, result = instruments_reply(request.rel_url.query, config.seed, pairs)
    return bybit._reply(config, code, message, result)


async def copy_trading_symbols(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    bybit._record_request(request)
    pairs = bybit.default_pairs(config, request.app[SOURCE])
    records = [bybit.copy_trading_instrument(config.seed, b, q) for b, q in pairs]
    return bybit._reply(config, 0, "OK", {"list": records})


def inverse_symbol(seed: int, base: str) -> dict:
    """One inverse contract of the base coin in the v1 list's shape."""
    linear = bybit.instrument(seed, base, "USD")
    price = linear["priceFilter"]
    lot = linear["lotSizeFilter"]
    return {
        "name": base + "USD",
        "alias": base + "USD",
        "status": "Trading",
        "base_currency": base,
        "quote_currency": "USD",
        "price_scale": int(linear["priceScale"]),
        "taker_fee": "0.0006",
        "maker_fee": "0.0001",
        "funding_interval": linear["fundingInterval"],
        "leverage_filter": {"min_leverage": 1, "max_leverage": 100, "leverage_step": "0.01"},
        "price_filter": {"min_price": price["minPrice"], "max_price": price["maxPrice"],
                         "tick_size": price["tickSize"]},
        "lot_size_filter": {
            "max_trading_qty": float(lot["maxOrderQty"]),
            "min_trading_qty": float(lot["minOrderQty"]),
            "qty_step": float(lot["qtyStep"]),
            "post_only_max_trading_qty": lot["postOnlyMaxOrderQty"],
        },
    }


async def inverse_symbols(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    bybit._record_request(request)
    bases = sorted({b for b, _ in bybit.default_pairs(config, request.app[SOURCE])})
    body = {"ret_code": 0, "ret_msg": "OK", "ext_code": "", "ext_info": "",
            "result": [inverse_symbol(config.seed, b) for b in bases],
            "time_now": f"{config.now_ms() / 1000:.6f}", "rate_limit_reset_ms": 0}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments_info)
    app.router.add_get(COPY_TRADING_PATH, copy_trading_symbols)
    app.router.add_get(INVERSE_PATH, inverse_symbols)
