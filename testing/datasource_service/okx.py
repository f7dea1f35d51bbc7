"""An OKX-shaped instruments endpoint, so clients whose OKX address points here
(``ORVANE_OKX_REST_URL``) can load symbol information offline.

``GET /api/v5/public/instruments?instType=SPOT[&instId=BASE-QUOTE]``
    the spot instruments of the pairs the service serves candles for, in
    OKX's reply envelope ``{"code", "msg", "data"}``.

``GET /api/v5/public/instruments?instType=SWAP[&instId=BASE-QUOTE-SWAP]``
    a linear perpetual swap of each of those pairs: ``ctValCcy`` the base,
    ``settleCcy`` the quote, one contract the spot lot size, whole contracts.  The route is public:
    the signing headers OKX clients always send are accepted and not checked.

Instruments are derived from each pair alone (and the service's seed for bases
without a known price), so every run answers the same.  Errors come, as OKX
sends them, with HTTP 200 and a non-zero ``code``.
"""

from __future__ import annotations

import json
import math

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price

PATH = "/api/v5/public/instruments"
PARAMS_ERROR = 51000
_LISTING_TIME_MS = 1_585_526_400_000


def instrument(seed: int, base: str, quote: str) -> dict:
    """One spot instrument record of the pair, with OKX's keys."""
    price = _base_price(seed, base)
    tick_exp = math.floor(math.log10(price)) - 5  # about six significant digits
    lot_exp = min(0, math.ceil(math.log10(5.0 / price)) - 2)
    lot = _decimal_text(lot_exp)
    return {
        "instType": "SPOT",
        "instId": f"{base}-{quote}",
        "uly": "",
        "instFamily": "",
        "category": "1",
        "baseCcy": base,
        "quoteCcy": quote,
        "settleCcy": "",
        "ctVal": "",
        "ctMult": "",
        "ctValCcy": "",
        "optType": "",
        "stk": "",
        "listTime": str(_LISTING_TIME_MS),
        "expTime": "",
        "lever": "10",
        "tickSz": _decimal_text(tick_exp),
        "lotSz": lot,
        "minSz": lot,
        "ctType": "",
        "alias": "",
        "state": "live",
        "maxLmtSz": _decimal_text(lot_exp + 9),
        "maxMktSz": "1000000",
        "maxTwapSz": "",
        "maxIcebergSz": "",
        "maxTriggerSz": "",
        "maxStopSz": "",
    }


def swap_instrument(seed: int, base: str, quote: str) -> dict:
    """One linear swap record of the pair, with OKX's keys."""
    spot = instrument(seed, base, quote)
    return {
        **spot,
        "instType": "SWAP",
        "instId": f"{base}-{quote}-SWAP",
        "uly": f"{base}-{quote}",
        "instFamily": f"{base}-{quote}",
        "baseCcy": "",
        "quoteCcy": "",
        "settleCcy": quote,
        "ctVal": spot["lotSz"],
        "ctMult": "1",
        "ctValCcy": base,
        "ctType": "linear",
        "lotSz": "1",
        "minSz": "1",
        "maxLmtSz": "1000000",
        "maxMktSz": "100000",
    }


_BUILDERS = {"SPOT": instrument, "SWAP": swap_instrument}


def _reply(code: int, message: str, data: list) -> web.Response:
    body = {"code": str(code), "msg": message, "data": data}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def instruments(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("OK-ACCESS-KEY"),
        "has_secret": False,
    })
    query = request.rel_url.query
    inst_type = query.get("instType")
    if inst_type is None:
        return _reply(PARAMS_ERROR, "Parameter instType can not be empty", [])
    build = _BUILDERS.get(inst_type)
    if build is None:
        return _reply(PARAMS_ERROR, f"instType {inst_type} is not served", [])
    records = [build(config.seed, b, q) for b, q in default_pairs(config, request.app[SOURCE])]
    inst_id = query.get("instId")
    if inst_id is not None:
        records = [r for r in records if r["instId"] == inst_id]
    return _reply(0, "", records)


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments)
