"""Bitget-shaped USDT-margined contract list under the prefix ``/bitget``, so
clients whose Bitget address points here
(``ORVANE_BITGET_REST_URL=<service>/bitget``) can load their symbol
information offline.

``GET /bitget/api/v2/mix/market/contracts?productType=usdt-futures``
    one contract per pair the service serves candles for that is quoted in
    USDT ("BTCUSDT"), in Bitget's envelope {"code": "00000", "msg",
    "requestTime", "data": [...]} with every number as a decimal text.  Any
    other product type answers Bitget's parameter error (code "40034").

The route does not check the signature headers; it records the key and
passphrase headers it saw.  Contracts are derived from each pair alone (and
the service's seed for bases without a known price), so every run answers
the same.
"""

from __future__ import annotations

import json

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .scales import pair_scale

PREFIX = "/bitget"
CONTRACTS_PATH = "/api/v2/mix/market/contracts"
REQUEST_TIME = 1700000000000


def contract(seed: int, base: str, quote: str) -> dict:
    """One USDT-margined contract record of the pair."""
    scale = pair_scale(seed, base, quote)
    size_exp = scale.size_exp()
    tick_exp = scale.tick_exp(4)
    return {
        "symbol": base + quote, "baseCoin": base, "quoteCoin": quote, "buyLimitPriceRatio": "0.01",
        "sellLimitPriceRatio": "0.01", "feeRateUpRatio": "0.005", "makerFeeRate": "0.0002", "takerFeeRate": "0.0006",
        "openCostUpRatio": "0.01", "supportMarginCoins": [quote], "minTradeNum": _decimal_text(size_exp),
        "priceEndStep": "1", "volumePlace": str(-size_exp), "pricePlace": str(max(0, -tick_exp)),
        "sizeMultiplier": _decimal_text(size_exp), "symbolType": "perpetual", "minTradeUSDT": "5",
        "maxSymbolOrderNum": "200", "maxProductOrderNum": "400", "maxPositionNum": "1000000",
        "symbolStatus": "normal", "offTime": "-1", "limitOpenTime": "-1", "deliveryTime": "",
        "deliveryStartTime": "", "launchTime": "", "fundInterval": "8", "minLever": "1", "maxLever": "125",
        "posLimit": "0.05", "maintainTime": "",
    }


def _json(body: dict) -> web.Response:
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def contracts(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("ACCESS-KEY"),
        "has_secret": False,
    })
    if request.rel_url.query.get("productType") != "usdt-futures":
        return _json({"code": "40034", "msg": "Parameter productType error", "requestTime": REQUEST_TIME,
                      "data": None})
    pairs = [(b, q) for b, q in default_pairs(config, request.app[SOURCE]) if q == "USDT"]
    data = [contract(config.seed, b, q) for b, q in pairs]
    return _json({"code": "00000", "msg": "success", "requestTime": REQUEST_TIME, "data": data})


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + CONTRACTS_PATH, contracts)
