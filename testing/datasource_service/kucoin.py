"""KuCoin-shaped symbol lists, so clients whose KuCoin address points here
(``ORVANE_KUCOIN_REST_URL``) can load their symbol information offline.

``GET /api/v2/symbols``
    the spot markets the service serves candles for ("BTC-USDT"), as KuCoin
    sends them: ``{"code": "200000", "data": [...]}``, sizes and increments as
    decimal texts.

The routes are public: no key headers are checked.  Records are derived from
each pair alone (and the service's seed for bases without a known price), so
every run answers the same.
"""

from __future__ import annotations

import json
import math

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price

SPOT_SYMBOLS_PATH = "/api/v2/symbols"


def spot_symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    price = _base_price(seed, base)
    size_places = max(0, -min(0, math.ceil(math.log10(5.0 / price))))
    price_places = max(0, 5 - math.floor(math.log10(price)))
    return {
        "symbol": f"{base}-{quote}",
        "name": f"{base}-{quote}",
        "baseCurrency": base,
        "quoteCurrency": quote,
        "feeCurrency": quote,
        "market": "USDS",
        "baseMinSize": _decimal_text(-size_places),
        "quoteMinSize": "0.1",
        "baseMaxSize": "10000000000",
        "quoteMaxSize": "99999999",
        "baseIncrement": _decimal_text(-size_places),
        "quoteIncrement": "0.000001",
        "priceIncrement": _decimal_text(-price_places),
        "priceLimitRate": "0.1",
        "minFunds": "0.1",
        "isMarginEnabled": True,
        "enableTrading": True,
    }


def _record(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("KC-API-KEY"),
        "has_secret": False,
    })


def _reply(data: list) -> web.Response:
    body = {"code": "200000", "data": data}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def spot_symbols(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    return _reply([spot_symbol(config.seed, b, q) for b, q in pairs])


def add_routes(app: web.Application) -> None:
    app.router.add_get(SPOT_SYMBOLS_PATH, spot_symbols)
