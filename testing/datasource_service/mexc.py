"""MEXC-shaped symbol lists under the prefix ``/mexc``, so clients whose MEXC
address points here (``ORVANE_MEXC_REST_URL=<service>/mexc``) can load their
symbol information offline.

``GET /mexc/api/v3/exchangeInfo``
    the spot symbols of the pairs the service serves candles for, in MEXC's
    own camelCase form (filters, rate limits and exchange filters are lists
    of texts on MEXC; the order rules are the size and amount precisions).

``GET /mexc/api/v1/contract/detail``
    the futures contracts of the same pairs ("BTC_USDT"), in the contract
    envelope {"success", "code", "data"}; numbers are JSON numbers.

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
from .scales import pair_scale

PREFIX = "/mexc"
SPOT_PATH = "/api/v3/exchangeInfo"
CONTRACT_PATH = "/api/v1/contract/detail"


def spot_symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    scale = pair_scale(seed, base, quote)
    price = scale.generated
    qty_exp = scale.size_exp()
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


def contract(seed: int, base: str, quote: str) -> dict:
    """One futures contract record of the pair."""
    scale = pair_scale(seed, base, quote)
    size_exp = scale.size_exp()
    unit_exp = scale.tick_exp(4)
    return {
        "symbol": f"{base}_{quote}", "displayName": f"{base}_{quote}", "displayNameEn": f"{base}_{quote} PERPETUAL",
        "positionOpenType": 3, "baseCoin": base, "quoteCoin": quote, "baseCoinName": base,
        "quoteCoinName": quote, "futureType": 1, "settleCoin": quote, "contractSize": 10.0 ** size_exp,
        "minLeverage": 1, "maxLeverage": 200, "priceScale": max(0, -unit_exp), "volScale": 0, "amountScale": 4,
        "priceUnit": 10.0 ** unit_exp, "volUnit": 1, "minVol": 1, "maxVol": 1000000, "bidLimitPriceRate": 0.1,
        "askLimitPriceRate": 0.1, "takerFeeRate": 0.0002, "makerFeeRate": 0, "maintenanceMarginRate": 0.004,
        "initialMarginRate": 0.005, "riskBaseVol": 150000, "riskIncrVol": 150000, "riskIncrMmr": 0.004,
        "riskIncrImr": 0.004, "riskLevelLimit": 5, "priceCoefficientVariation": 0.1, "indexOrigin": [],
        "state": 0, "isNew": False, "isHot": False, "isHidden": False, "conceptPlate": [],
        "riskLimitType": "BY_VOLUME", "maxNumOrders": [200, 50], "marketOrderMaxLevel": 20,
        "marketOrderPriceLimitRate1": 0.2, "marketOrderPriceLimitRate2": 0.005, "triggerProtect": 0.1,
        "appraisal": 0, "showAppraisalCountdown": 0, "automaticDelivery": 0, "apiAllowed": True,
        "depthStepList": [], "limitMaxVol": 1000000, "threshold": None, "baseCoinIconUrl": "",
    }


def _record(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("X-MEXC-APIKEY"),
        "has_secret": False,
    })


async def spot_exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    body = {
        "timezone": "CST",
        "serverTime": config.now_ms(),
        "rateLimits": [],
        "exchangeFilters": [],
        "symbols": [spot_symbol(config.seed, b, q) for b, q in pairs],
    }
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def contract_detail(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    body = {"success": True, "code": 0, "data": [contract(config.seed, b, q) for b, q in pairs]}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + SPOT_PATH, spot_exchange_info)
    app.router.add_get(PREFIX + CONTRACT_PATH, contract_detail)
