"""A Binance-shaped spot exchange-information endpoint, so clients whose
Binance address points here (``ORVANE_BINANCE_REST_URL``) can load symbol
information offline.

``GET /api/v3/exchangeInfo``
    the spot symbols of the pairs the service serves candles for, with their
    filters (price, lot size, market lot size, notional), in Binance's own
    camelCase form.  The route is public: no key headers, no signature.

Symbols are derived from each pair alone (and the service's seed for bases
without a known price), so every run answers the same.
"""

from __future__ import annotations

import json
import math

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price

PATH = "/api/v3/exchangeInfo"


def symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    price = _base_price(seed, base)
    tick_exp = math.floor(math.log10(price)) - 5
    qty_exp = min(0, math.ceil(math.log10(5.0 / price)))
    tick = _decimal_text(tick_exp)
    step = _decimal_text(qty_exp)
    return {
        "symbol": base + quote,
        "status": "TRADING",
        "baseAsset": base,
        "baseAssetPrecision": 8,
        "quoteAsset": quote,
        "quotePrecision": 8,
        "quoteAssetPrecision": 8,
        "baseCommissionPrecision": 8,
        "quoteCommissionPrecision": 8,
        "orderTypes": ["LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS_LIMIT", "TAKE_PROFIT_LIMIT"],
        "icebergAllowed": True,
        "ocoAllowed": True,
        "quoteOrderQtyMarketAllowed": True,
        "allowTrailingStop": True,
        "cancelReplaceAllowed": True,
        "isSpotTradingAllowed": True,
        "isMarginTradingAllowed": True,
        "filters": [
            {"filterType": "PRICE_FILTER", "minPrice": tick, "maxPrice": _decimal_text(tick_exp, 19_999_998),
             "tickSize": tick},
            {"filterType": "LOT_SIZE", "minQty": step, "maxQty": _decimal_text(qty_exp + 6), "stepSize": step},
            {"filterType": "MARKET_LOT_SIZE", "minQty": "0", "maxQty": _decimal_text(qty_exp + 5),
             "stepSize": "0"},
            {"filterType": "NOTIONAL", "minNotional": "5", "applyMinToMarket": True,
             "maxNotional": "9000000", "applyMaxToMarket": False, "avgPriceMins": 5},
            {"filterType": "MAX_NUM_ORDERS", "maxNumOrders": 200},
        ],
        "permissions": [],
        "permissionSets": [["SPOT", "MARGIN"]],
        "defaultSelfTradePreventionMode": "EXPIRE_MAKER",
        "allowedSelfTradePreventionModes": ["EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"],
    }


async def exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("X-MBX-APIKEY"),
        "has_secret": False,
    })
    pairs = default_pairs(config, request.app[SOURCE])
    body = {
        "timezone": "UTC",
        "serverTime": config.now_ms(),
        "rateLimits": [
            {"rateLimitType": "REQUEST_WEIGHT", "interval": "MINUTE", "intervalNum": 1, "limit": 6000},
            {"rateLimitType": "ORDERS", "interval": "SECOND", "intervalNum": 10, "limit": 100},
        ],
        "exchangeFilters": [],
        "symbols": [symbol(config.seed, b, q) for b, q in pairs],
    }
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, exchange_info)
