"""Zoomex-shaped symbol lists, so clients whose Zoomex address points here
(``ORVANE_ZOOMEX_REST_URL``) can load symbol information offline.

``GET /cloud/trade/v3/market/instruments-info?category=linear[&symbol=S][&limit=N][&cursor=C]``
    the linear perpetual contracts of the pairs the service serves candles
    for, in the v3 reply envelope, paged through ``nextPageCursor``.

``GET /cloud/contract/v3/public/copytrading/symbol/list``
    the copy-trading contracts of the same pairs, in one reply.

Both routes are public: no key headers.  Records follow from each pair alone
(and the service's seed), so every run answers the same.  Errors come with
HTTP 200 and a non-zero ``retCode``.
"""

from __future__ import annotations

from aiohttp import web

from . import bybit
from .config import CONFIG, SOURCE, ServiceConfig

PATH = "/cloud/trade/v3/market/instruments-info"
COPY_TRADING_PATH = "/cloud/contract/v3/public/copytrading/symbol/list"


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


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments_info)
    app.router.add_get(COPY_TRADING_PATH, copy_trading_symbols)
