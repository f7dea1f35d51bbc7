"""An OKX-shaped instruments endpoint, so clients whose OKX address points here
(``ORVANE_OKX_REST_URL``) can load symbol information offline.

``GET /api/v5/public/instruments?instType=SPOT[&instId=BASE-QUOTE]``
    the spot instruments of the pairs the service serves candles for, in
    OKX's reply envelope ``{"code", "msg", "data"}``.

``GET /api/v5/public/instruments?instType=OPTION&instFamily=BTC-USD|ETH-USD``
    calls and puts of the family at three strikes around its price, for two
    expiries; one contract is worth ``ctMult`` of the base, settled in it.

``GET /api/v5/public/instruments?instType=SWAP[&instId=BASE-QUOTE-SWAP]``
    a linear perpetual swap of each of those pairs: ``ctValCcy`` the base,
    ``settleCcy`` the quote, one contract the spot lot size, whole contracts;
    then, as OKX lists both kinds under SWAP, an inverse swap ``BASE-USD-SWAP``
    settled in the base, one contract worth 10 USD (once per base, however
    many quotes the base is served in).  The route is public:
    the signing headers OKX clients always send are accepted and not checked.

Instruments are derived from each pair alone (and the service's seed for bases
without a known price), so every run answers the same.  Errors come, as OKX
sends them, with HTTP 200 and a non-zero ``code``.
"""

from __future__ import annotations

import json
import math
import time

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price
from .scales import pair_scale

PATH = "/api/v5/public/instruments"
PARAMS_ERROR = 51000
_LISTING_TIME_MS = 1_585_526_400_000


def instrument(seed: int, base: str, quote: str) -> dict:
    """One spot instrument record of the pair, with OKX's keys."""
    scale = pair_scale(seed, base, quote)
    tick_exp = scale.tick_exp(5)  # about six significant digits
    lot_exp = scale.size_exp(-2)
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


def inverse_swap_instrument(seed: int, base: str, quote: str) -> dict:
    """One inverse (coin-margined) swap record of the pair's base, with OKX's keys."""
    linear = swap_instrument(seed, base, quote)
    return {
        **linear,
        "instId": f"{base}-USD-SWAP",
        "uly": f"{base}-USD",
        "instFamily": f"{base}-USD",
        "settleCcy": base,
        "ctVal": "10",
        "ctValCcy": "USD",
        "ctType": "inverse",
    }


OPTION_FAMILIES = {"BTC-USD": "0.01", "ETH-USD": "0.1"}  # family -> ctMult
# 2025-03-28 and 2025-06-27, 08:00 UTC.
OPTION_EXPIRIES_MS = (1_743_148_800_000, 1_751_011_200_000)


def option_instruments(seed: int, family: str) -> list[dict]:
    """The options of a family ("BTC-USD"), with OKX's keys."""
    base = family.partition("-")[0]
    price = _base_price(seed, base)
    step = 10 ** max(0, math.floor(math.log10(price)) - 1)
    centre = round(price / step) * step
    out = []
    for expiry in OPTION_EXPIRIES_MS:
        day = time.strftime("%y%m%d", time.gmtime(expiry // 1000))
        for strike in (centre - step, centre, centre + step):
            for kind in ("C", "P"):
                stk = str(int(strike))
                out.append({
                    "instType": "OPTION",
                    "instId": f"{family}-{day}-{stk}-{kind}",
                    "uly": family,
                    "instFamily": family,
                    "category": "1",
                    "baseCcy": "",
                    "quoteCcy": "",
                    "settleCcy": base,
                    "ctVal": "1",
                    "ctMult": OPTION_FAMILIES[family],
                    "ctValCcy": base,
                    "optType": kind,
                    "stk": stk,
                    "listTime": str(_LISTING_TIME_MS),
                    "expTime": str(expiry),
                    "lever": "",
                    "tickSz": "0.0005",
                    "lotSz": "1",
                    "minSz": "1",
                    "ctType": "",
                    "alias": "",
                    "state": "live",
                    "maxLmtSz": "10000",
                    "maxMktSz": "5000",
                    "maxTwapSz": "",
                    "maxIcebergSz": "",
                    "maxTriggerSz": "",
                    "maxStopSz": "",
                })
    return out


_BUILDERS = {
    "SPOT": lambda seed, b, q: [instrument(seed, b, q)],
    "SWAP": lambda seed, b, q: [swap_instrument(seed, b, q), inverse_swap_instrument(seed, b, q)],
}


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
    if inst_type == "OPTION":
        family = query.get("instFamily") or query.get("uly")
        if family is None:
            return _reply(PARAMS_ERROR, "Parameter instFamily can not be empty", [])
        if family not in OPTION_FAMILIES:
            return _reply(PARAMS_ERROR, f"instFamily {family} is not served", [])
        return _reply(0, "", option_instruments(config.seed, family))
    build = _BUILDERS.get(inst_type)
    if build is None:
        return _reply(PARAMS_ERROR, f"instType {inst_type} is not served", [])
    records = []
    seen: set[str] = set()
    for base, quote in default_pairs(config, request.app[SOURCE]):
        for record in build(config.seed, base, quote):
            if record["instId"] not in seen:  # OKX lists each instrument once
                seen.add(record["instId"])
                records.append(record)
    inst_id = query.get("instId")
    if inst_id is not None:
        records = [r for r in records if r["instId"] == inst_id]
    return _reply(0, "", records)


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments)
