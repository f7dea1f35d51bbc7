"""GMEX-shaped market lists under the prefix ``/gmex``, so clients whose GMEX
address points here (``ORVANE_GMEX_REST_URL=<service>/gmex``) can load their
symbol information offline.

``GET /gmex/api/open/exchange/getMarketList``
    the spot markets of the pairs the service serves candles for
    ("BTC/USDT"), grouped by quote coin in GMEX's envelope
    ``{"code": 0, "message", "data": [{"coin_name", ..., "marketInfoList"}]}``
    with the exchange's own mix of numbers and decimal texts.

The route records the "api-key" header it was given; it checks nothing.
Markets are derived from each pair alone (and the service's seed for bases
without a known price), so every run answers the same.
"""

from __future__ import annotations

import json

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .scales import pair_scale

PREFIX = "/gmex"
MARKET_LIST_PATH = "/api/open/exchange/getMarketList"


def market(seed: int, base: str, quote: str, pair_id: int) -> dict:
    """One market record of the pair."""
    scale = pair_scale(seed, base, quote)
    price = scale.generated
    size_exp = scale.size_exp()
    tick_exp = scale.tick_exp(4)
    price_text = format(round(price, 8), "f")
    return {
        "open": price_text, "high": price_text, "low": price_text, "close": price_text, "amount": "0", "vol": "0",
        "bid": None, "bidSize": None, "ask": None, "askSize": None, "lastPrice": price_text, "lastSize": "0",
        "increase": 0, "increaseStr": "0.00%", "prices": [], "price": price_text,
        "qty_decimals": str(-size_exp), "price_decimals": max(0, -tick_exp), "min_qty": _decimal_text(size_exp),
        "min_total": "5", "coin_name": base, "coin_icon": "", "pair_id": str(pair_id), "pair_name": f"{base}/{quote}",
        "symbol": base + quote, "base_vol": 0, "tickSize": _decimal_text(tick_exp),
    }


def market_list(seed: int, pairs: list[tuple[str, str]]) -> dict:
    """The reply: one group per quote coin, in the order of first appearance."""
    groups: dict[str, list[dict]] = {}
    for i, (base, quote) in enumerate(pairs, start=1):
        groups.setdefault(quote, []).append(market(seed, base, quote, i))
    data = [{"coin_name": quote, "full_name": quote, "coin_icon": None, "coin_content": None,
             "marketInfoList": markets, "qty_decimals": 8, "price_decimals": "8"} for quote, markets in groups.items()]
    return {"code": 0, "message": "success", "data": data}


async def market_list_route(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("api-key"),
        "has_secret": False,
    })
    body = market_list(config.seed, default_pairs(config, request.app[SOURCE]))
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + MARKET_LIST_PATH, market_list_route)
