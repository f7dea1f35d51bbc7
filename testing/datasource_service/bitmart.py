"""Bitmart-shaped symbol lists under the prefix ``/bitmart``, so clients whose
Bitmart address points here (``ORVANE_BITMART_REST_URL=<service>/bitmart``)
can load their symbol information offline.

``GET /bitmart/spot/v1/symbols/details``
    the spot symbols of the pairs the service serves candles for ("BTC_USDT"),
    in Bitmart's envelope {"code", "trace", "message", "data": {"symbols"}}
    with the exchange's own keys ("base_currency", "quote_currency",
    "trade_status"); sizes and steps are decimal texts. As on Bitmart,
    "quote_increment" is the quantity step and the price step is
    10^-"price_max_precision".

``GET /bitmart/contract/public/details``
    the futures contracts of the same pairs ("BTCUSDT") in the same envelope;
    the pairs quoted in USDT are linear contracts, and each base also has an
    inverse contract quoted in USD.

The routes are public: no key headers, no signature.  Symbols are derived
from each pair alone (and the service's seed for bases without a known
price), so every run answers the same.
"""

from __future__ import annotations

import json

from aiohttp import web

from .bybit import _decimal_text, default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .scales import pair_scale

PREFIX = "/bitmart"
SPOT_PATH = "/spot/v1/symbols/details"
CONTRACT_PATH = "/contract/public/details"
TRACE = "00000000-0000-0000-0000-000000000000"


def spot_symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    scale = pair_scale(seed, base, quote)
    size_exp = scale.size_exp()
    tick_exp = scale.tick_exp(4)
    return {
        "symbol": f"{base}_{quote}",
        "symbol_id": 1,
        "base_currency": base,
        "quote_currency": quote,
        "quote_increment": _decimal_text(size_exp),
        "base_min_size": _decimal_text(size_exp),
        "price_min_precision": max(0, -tick_exp - 1),
        "price_max_precision": max(0, -tick_exp),
        "expiration": "NA",
        "min_buy_amount": "5.00000000",
        "min_sell_amount": "5.00000000",
        "trade_status": "trading",
    }


def contract(seed: int, base: str, quote: str) -> dict:
    """One futures contract record of the pair (USD quotes are inverse)."""
    scale = pair_scale(seed, base, quote)
    price = scale.generated
    inverse = quote == "USD"
    size_exp = 1 if inverse else scale.size_exp()
    tick_exp = scale.tick_exp(4)
    return {
        "symbol": base + quote, "product_type": 1, "open_timestamp": 1594080000123, "expire_timestamp": 0,
        "settle_timestamp": 0, "base_currency": base, "quote_currency": quote, "last_price": _price_text(price),
        "volume_24h": "1000", "turnover_24h": "1000000", "index_price": _price_text(price), "index_name": base + quote,
        "contract_size": _decimal_text(size_exp), "min_leverage": "1", "max_leverage": "100",
        "price_precision": _decimal_text(tick_exp), "vol_precision": "1", "max_volume": "500000", "min_volume": "1",
        "funding_rate": "0.0001", "expected_funding_rate": "0.0001", "open_interest": "0", "open_interest_value": "0",
        "status": "Trading",
    }


def _price_text(price: float) -> str:
    return format(round(price, 8), "f")


def _record(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("X-MBX-APIKEY"),
        "has_secret": False,
    })


def _envelope(symbols: list[dict]) -> web.Response:
    body = {"code": 1000, "trace": TRACE, "message": "OK", "data": {"symbols": symbols}}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def spot_symbols(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    return _envelope([spot_symbol(config.seed, b, q) for b, q in pairs])


async def contract_details(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    bases = sorted({b for b, _ in pairs})
    contracts = [contract(config.seed, b, q) for b, q in pairs] + [contract(config.seed, b, "USD") for b in bases]
    return _envelope(contracts)


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + SPOT_PATH, spot_symbols)
    app.router.add_get(PREFIX + CONTRACT_PATH, contract_details)
