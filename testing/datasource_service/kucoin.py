"""KuCoin-shaped symbol lists, so clients whose KuCoin address points here
(``ORVANE_KUCOIN_REST_URL``) can load their symbol information offline.

``GET /api/v2/symbols``
    the spot markets the service serves candles for ("BTC-USDT"), as KuCoin
    sends them: ``{"code": "200000", "data": [...]}``, sizes and increments as
    decimal texts.

``GET /api/v1/contracts/active``
    as KuCoin lists them today, the USDT-margined and the inverse contracts
    together: a perpetual contract per pair ("XBTUSDTM": bitcoin is XBT, USDT-
    and USD-margined symbols end in "M", ``"isInverse": false``) and one
    inverse contract per base, margined and settled in the base ("XBTUSDM",
    ``"isInverse": true``, ``"multiplier": -1``, sizes in whole USD
    contracts); every key of KuCoin's contract record, numbers as JSON
    numbers.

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
from .scales import pair_scale

SPOT_SYMBOLS_PATH = "/api/v2/symbols"


def spot_symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    scale = pair_scale(seed, base, quote)
    size_places = max(0, -scale.size_exp())
    price_places = max(0, -scale.tick_exp(5))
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


# ---------------------------------------------------------------- futures

CONTRACTS_PATH = "/api/v1/contracts/active"
_FIRST_OPEN_MS = 1_585_555_200_000


def futures_symbol(base: str, quote: str) -> str:
    """KuCoin's futures symbol of a pair: bitcoin is XBT, USDT- and
    USD-margined contracts end in "M"."""
    base = "XBT" if base == "BTC" else base
    return base + quote + ("M" if quote in ("USDT", "USD") else "")


def contract(seed: int, base: str, quote: str) -> dict:
    """One active futures contract of the pair, numbers as JSON numbers."""
    scale = pair_scale(seed, base, quote)
    price = scale.generated
    multiplier = float(_decimal_text(-max(0, math.ceil(math.log10(price / 10.0)))))
    tick = float(_decimal_text(scale.tick_exp(4)))
    kbase = "XBT" if base == "BTC" else base
    symbol = futures_symbol(base, quote)
    return {
        "symbol": symbol, "rootSymbol": quote, "type": "FFWCSX", "firstOpenDate": _FIRST_OPEN_MS,
        "expireDate": None, "settleDate": None, "baseCurrency": kbase, "quoteCurrency": quote,
        "settleCurrency": quote, "maxOrderQty": 1000000, "maxPrice": 1000000.0, "lotSize": 1, "tickSize": tick,
        "indexPriceTickSize": tick, "multiplier": multiplier, "initialMargin": 0.01, "maintainMargin": 0.005,
        "maxRiskLimit": 100000, "minRiskLimit": 100000, "riskStep": 50000, "makerFeeRate": 0.0002,
        "takerFeeRate": 0.0006, "takerFixFee": 0.0, "makerFixFee": 0.0, "settlementFee": None,
        "isDeleverage": True, "isQuanto": False, "isInverse": False, "markMethod": "FairPrice",
        "fairMethod": "FundingRate", "fundingBaseSymbol": f".{kbase}INT8H", "fundingQuoteSymbol": f".{quote}INT8H",
        "fundingRateSymbol": f".{symbol}FPI8H", "indexSymbol": f".K{kbase}{quote}", "settlementSymbol": "",
        "status": "Open", "fundingFeeRate": 0.0001, "predictedFundingFeeRate": 0.0001, "openInterest": "0",
        "turnoverOf24h": 0.0, "volumeOf24h": 0.0, "markPrice": price, "indexPrice": price, "lastTradePrice": price,
        "nextFundingRateTime": 28_800_000, "maxLeverage": 100, "sourceExchanges": ["binance", "okex", "kucoin"],
        "premiumsSymbol1M": f".{symbol}PI", "premiumsSymbol8H": f".{symbol}PI8H",
        "fundingBaseSymbol1M": f".{kbase}INT", "fundingQuoteSymbol1M": f".{quote}INT",
        "lowPrice": price, "highPrice": price, "priceChgPct": 0.0, "priceChg": 0.0,
    }


def inverse_contract(seed: int, base: str) -> dict:
    """The inverse (coin-margined) perpetual of a base: quoted in USD, settled
    in the base, one USD a contract; KuCoin sends its multiplier as -1."""
    record = contract(seed, base, "USD")
    kbase = record["baseCurrency"]
    record.update({
        "rootSymbol": kbase, "settleCurrency": kbase, "multiplier": -1, "lotSize": 1, "maxOrderQty": 10000000,
        "isQuanto": False, "isInverse": True, "fundingBaseSymbol": f".{kbase}INT8H", "fundingQuoteSymbol": ".USDINT8H",
        "indexSymbol": f".B{kbase}", "fundingQuoteSymbol1M": ".USDINT",
    })
    return record


async def active_contracts(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    linear = [contract(config.seed, b, q) for b, q in pairs]
    bases = sorted({b for b, _ in pairs})
    return _reply(linear + [inverse_contract(config.seed, b) for b in bases])


def add_routes(app: web.Application) -> None:
    app.router.add_get(SPOT_SYMBOLS_PATH, spot_symbols)
    app.router.add_get(CONTRACTS_PATH, active_contracts)
