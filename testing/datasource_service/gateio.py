"""A Gate.io-shaped spot currency-pair list, so clients whose Gate.io address
points here (``ORVANE_GATEIO_REST_URL``) can load their symbol information
offline.

``GET /api/v4/spot/currency_pairs/``
    the spot pairs the service serves candles for ("BTC_USDT"), as Gate.io
    sends them: a bare JSON array, minimums as decimal texts, precisions as
    numbers.

The route is public: no key headers, no signature.  Pairs are derived from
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

PAIRS_PATH = "/api/v4/spot/currency_pairs/"
_BUY_START = 1_585_526_400


def currency_pair(seed: int, base: str, quote: str) -> dict:
    """One spot currency-pair record of the pair."""
    price = _base_price(seed, base)
    amount_precision = max(0, -min(0, math.ceil(math.log10(5.0 / price))))
    precision = max(0, 5 - math.floor(math.log10(price)))
    return {
        "id": f"{base}_{quote}",
        "base": base,
        "quote": quote,
        "fee": "0.2",
        "min_base_amount": _decimal_text(-amount_precision),
        "min_quote_amount": "3",
        "amount_precision": amount_precision,
        "precision": precision,
        "trade_status": "tradable",
        "sell_start": 0,
        "buy_start": _BUY_START,
    }


def _record(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("KEY"),
        "has_secret": False,
    })


async def currency_pairs(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    body = [currency_pair(config.seed, b, q) for b, q in pairs]
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PAIRS_PATH, currency_pairs)
