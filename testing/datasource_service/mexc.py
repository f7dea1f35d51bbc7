"""MEXC-shaped symbol lists under the prefix ``/mexc``, so clients whose MEXC
address points here (``ORVANE_MEXC_REST_URL=<service>/mexc``) can load their
symbol information offline.

``GET /mexc/api/v3/exchangeInfo``
    the spot symbols of the pairs the service serves candles for, in MEXC's
    own camelCase form (filters, rate limits and exchange filters are lists
    of texts on MEXC; the order rules are the size and amount precisions).

The routes are public: no key headers, no signature.  Symbols are derived
from each pair alone (and the service's seed for bases without a known
price), so every run answers the same.
"""

from __future__ import annotations

import json
import math

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price

PREFIX = "/mexc"
SPOT_PATH = "/api/v3/exchangeInfo"


def spot_symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    price = _base_price(seed, base)
    qty_exp = min(0, math.ceil(math.log10(5.0 / price)))
    price_places = max(0, 5 - math.floor(math.log10(price)))
    return {
        "symbol": base + quote,
        "status": "1",
        "baseAsset": base,
        "baseAssetPrecision": max(0, -qty_exp),
        "quoteAsset": quote,
        "quotePrecision": price_places,
        "quoteAssetPrecision": price_places,
        "baseCommissionPrecision": max(0, -qty_exp),
        "quoteCommissionPrecision": price_places,
        "orderTypes": ["LIMIT", "MARKET", "LIMIT_MAKER"],
        "isSpotTradingAllowed": True,
        "isMarginTradingAllowed": False,
        "quoteAmountPrecision": "1",
        "baseSizePrecision": _decimal_text(qty_exp),
        "permissions": ["SPOT"],
        "filters": [],
        "maxQuoteAmount": "2000000",
        "makerCommission": "0",
        "takerCommission": "0.0005",
        "quoteAmountPrecisionMarket": "1",
        "maxQuoteAmountMarket": "100000",
        "fullName": base,
        "tradeSideType": 1,
    }


def _record(request: web.Request, path: str) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("X-MEXC-APIKEY"),
        "has_secret": False,
    })


async def spot_exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request, SPOT_PATH)
    pairs = default_pairs(config, request.app[SOURCE])
    body = {
        "timezone": "CST",
        "serverTime": config.now_ms(),
        "rateLimits": [],
        "exchangeFilters": [],
        "symbols": [spot_symbol(config.seed, b, q) for b, q in pairs],
    }
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + SPOT_PATH, spot_exchange_info)
