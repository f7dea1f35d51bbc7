"""Binance-shaped exchange-information endpoints, so clients whose Binance
address points here (``ORVANE_BINANCE_REST_URL``) can load symbol information
offline.

``GET /api/v3/exchangeInfo``
    the spot symbols of the pairs the service serves candles for, with their
    filters (price, lot size, market lot size, notional), in Binance's own
    camelCase form.  The route is public: no key headers, no signature.
``GET /fapi/v1/exchangeInfo``
    the USD-M perpetual of each pair (BTCUSDT), with price, lot size, market
    lot size, minimum notional and order-count filters.
``GET /dapi/v1/exchangeInfo``
    the COIN-M perpetual of each base (BTCUSD_PERP), quoted in USD, with its
    contract size.
``GET /eapi/v1/exchangeInfo``
    European options of each base, settled in USDT: a call and a put at three
    strikes around the base's price on each of the next three Friday expiries
    (BTC-240607-70000-C), with price, lot size and order-count filters.

Symbols are derived from each pair alone (and the service's seed for bases
without a known price), so every run answers the same.
"""

from __future__ import annotations

import json
import math
from decimal import Decimal

from aiohttp import web

from .bybit import _decimal_text, default_pairs, option_expiries
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _base_price
from .scales import pair_scale

PATH = "/api/v3/exchangeInfo"
LINEAR_PATH = "/fapi/v1/exchangeInfo"
INVERSE_PATH = "/dapi/v1/exchangeInfo"
OPTION_PATH = "/eapi/v1/exchangeInfo"
_OPTION_STRIKE_STEPS = (-1, 0, 1)
RATE_LIMITS = [
    {"rateLimitType": "REQUEST_WEIGHT", "interval": "MINUTE", "intervalNum": 1, "limit": 6000},
    {"rateLimitType": "ORDERS", "interval": "SECOND", "intervalNum": 10, "limit": 100},
]


def symbol(seed: int, base: str, quote: str) -> dict:
    """One spot symbol record of the pair."""
    scale = pair_scale(seed, base, quote)
    tick_exp = scale.tick_exp(5)
    qty_exp = scale.size_exp()
    tick = _decimal_text(tick_exp)
    step = _decimal_text(qty_exp)
    return {
        "symbol": base + quote,
        "status": "TRADING",
        "baseAsset": base,
        "baseAssetPrecision": 8,
        "quoteAsset": quote,
        "quotePrecision": 8,
        "quoteAssetPrecision": 8,
        "baseCommissionPrecision": 8,
        "quoteCommissionPrecision": 8,
        "orderTypes": ["LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS_LIMIT", "TAKE_PROFIT_LIMIT"],
        "icebergAllowed": True,
        "ocoAllowed": True,
        "quoteOrderQtyMarketAllowed": True,
        "allowTrailingStop": True,
        "cancelReplaceAllowed": True,
        "isSpotTradingAllowed": True,
        "isMarginTradingAllowed": True,
        "filters": [
            {"filterType": "PRICE_FILTER", "minPrice": tick,
             "maxPrice": _decimal_text(tick_exp, scale.max_price_mantissa(tick_exp)), "tickSize": tick},
            {"filterType": "LOT_SIZE", "minQty": step, "maxQty": _decimal_text(scale.bound_exp() + 6),
             "stepSize": step},
            {"filterType": "MARKET_LOT_SIZE", "minQty": "0", "maxQty": _decimal_text(scale.bound_exp() + 5),
             "stepSize": "0"},
            {"filterType": "NOTIONAL", "minNotional": "5", "applyMinToMarket": True,
             "maxNotional": "9000000", "applyMaxToMarket": False, "avgPriceMins": 5},
            {"filterType": "MAX_NUM_ORDERS", "maxNumOrders": 200},
        ],
        "permissions": [],
        "permissionSets": [["SPOT", "MARGIN"]],
        "defaultSelfTradePreventionMode": "EXPIRE_MAKER",
        "allowedSelfTradePreventionModes": ["EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"],
    }


def _futures_filters(tick: str, tick_exp: int, step: str, qty_exp: int, max_ticks: int = 19_999_998,
                     bound_exp: int | None = None) -> list:
    """The filters of a perpetual: prices up to ``max_ticks`` ticks,
    quantities up to 10**(``bound_exp`` + 6) (``bound_exp``: ``qty_exp``
    when not given)."""
    bound = qty_exp if bound_exp is None else bound_exp
    return [
        {"filterType": "PRICE_FILTER", "minPrice": tick, "maxPrice": _decimal_text(tick_exp, max_ticks),
         "tickSize": tick},
        {"filterType": "LOT_SIZE", "minQty": step, "maxQty": _decimal_text(bound + 6), "stepSize": step},
        {"filterType": "MARKET_LOT_SIZE", "minQty": step, "maxQty": _decimal_text(bound + 5), "stepSize": step},
        {"filterType": "MAX_NUM_ORDERS", "limit": 200},
        {"filterType": "MAX_NUM_ALGO_ORDERS", "limit": 10},
        {"filterType": "PERCENT_PRICE", "multiplierUp": "1.0500", "multiplierDown": "0.9500",
         "multiplierDecimal": "4"},
    ]


def linear_symbol(seed: int, base: str, quote: str) -> dict:
    """One USD-M perpetual record of the pair."""
    scale = pair_scale(seed, base, quote)
    tick_exp = scale.tick_exp(5)
    qty_exp = scale.size_exp()
    filters = _futures_filters(_decimal_text(tick_exp), tick_exp, _decimal_text(qty_exp), qty_exp,
                               scale.max_price_mantissa(tick_exp), scale.bound_exp())
    filters.insert(3, {"filterType": "MIN_NOTIONAL", "notional": "5"})
    return {
        "symbol": base + quote, "pair": base + quote, "contractType": "PERPETUAL",
        "deliveryDate": 4133404800000, "onboardDate": 1569398400000, "status": "TRADING",
        "maintMarginPercent": "2.5000", "requiredMarginPercent": "5.0000", "baseAsset": base, "quoteAsset": quote,
        "marginAsset": quote, "pricePrecision": max(0, -tick_exp), "quantityPrecision": max(0, -qty_exp),
        "baseAssetPrecision": 8, "quotePrecision": 8, "underlyingType": "COIN", "underlyingSubType": [],
        "settlePlan": 0, "triggerProtect": "0.0500", "liquidationFee": "0.012500", "marketTakeBound": "0.05",
        "maxMoveOrderLimit": 10000, "filters": filters,
        "orderTypes": ["LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                       "TRAILING_STOP_MARKET"],
        "timeInForce": ["GTC", "IOC", "FOK", "GTX", "GTD"],
    }


def inverse_symbol(seed: int, base: str) -> dict:
    """One COIN-M perpetual record of the base, quoted in USD."""
    scale = pair_scale(seed, base, "USD")
    tick_exp = scale.tick_exp(5)
    filters = _futures_filters(_decimal_text(tick_exp), tick_exp, "1", 0, scale.max_price_mantissa(tick_exp))
    return {
        "liquidationFee": "0.015000", "marketTakeBound": "0.05", "symbol": base + "USD_PERP", "pair": base + "USD",
        "contractType": "PERPETUAL", "deliveryDate": 4133404800000, "onboardDate": 1597042800000,
        "contractStatus": "TRADING", "contractSize": 100 if base == "BTC" else 10, "quoteAsset": "USD",
        "baseAsset": base, "marginAsset": base, "pricePrecision": max(0, -tick_exp), "quantityPrecision": 0,
        "baseAssetPrecision": 8, "quotePrecision": 8, "equalQtyPrecision": 4, "triggerProtect": "0.0500",
        "maintMarginPercent": "2.5000", "requiredMarginPercent": "5.0000", "underlyingType": "COIN",
        "underlyingSubType": [], "filters": filters,
        "orderTypes": ["LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                       "TRAILING_STOP_MARKET"],
    }


def option_symbols(seed: int, base: str, now_ms: int) -> list[dict]:
    """Calls and puts of the base around its price, strikes about 10% apart."""
    price = _base_price(seed, base)
    step = Decimal(10) ** (math.floor(math.log10(price)) - 1)
    at_money = (Decimal(repr(price)) / step).to_integral_value() * step
    tick_exp = math.floor(math.log10(price)) - 4
    records = []
    for expiry in option_expiries(now_ms):
        day = expiry.strftime("%y%m%d")
        for offset in _OPTION_STRIKE_STEPS:
            strike = at_money + offset * step
            if strike <= 0:
                continue
            for side, letter in (("CALL", "C"), ("PUT", "P")):
                records.append({
                    "contractId": 2, "expiryDate": int(expiry.timestamp() * 1000), "id": len(records) + 1,
                    "symbol": f"{base}-{day}-{strike.normalize():f}-{letter}", "side": side,
                    "strikePrice": f"{strike.normalize():f}", "underlying": base + "USDT", "unit": 1,
                    "makerFeeRate": "0.00020000", "takerFeeRate": "0.00020000", "minQty": "0.01",
                    "maxQty": "1000", "initialMargin": "0.15000000", "maintenanceMargin": "0.07500000",
                    "minInitialMargin": "0.10000000", "minMaintenanceMargin": "0.05000000",
                    "priceScale": max(0, -tick_exp), "quantityScale": 2, "quoteAsset": "USDT",
                    "filters": [
                        {"filterType": "PRICE_FILTER", "minPrice": _decimal_text(tick_exp),
                         "maxPrice": _decimal_text(tick_exp, 99_999_999), "tickSize": _decimal_text(tick_exp)},
                        {"filterType": "LOT_SIZE", "minQty": "0.01", "maxQty": "1000", "stepSize": "0.01"},
                        {"filterType": "MAX_NUM_ORDERS", "limit": 200},
                    ],
                })
    return records


def _record(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("X-MBX-APIKEY"),
        "has_secret": False,
    })


def _json(body: dict) -> web.Response:
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    return _json({
        "timezone": "UTC",
        "serverTime": config.now_ms(),
        "rateLimits": RATE_LIMITS,
        "exchangeFilters": [],
        "symbols": [symbol(config.seed, b, q) for b, q in pairs],
    })


async def linear_exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    return _json({
        "timezone": "UTC",
        "serverTime": config.now_ms(),
        "futuresType": "U_MARGINED",
        "rateLimits": RATE_LIMITS,
        "exchangeFilters": [],
        "assets": [{"asset": q, "marginAvailable": True, "autoAssetExchange": "-10000"}
                   for q in sorted({q for _, q in pairs})],
        "symbols": [linear_symbol(config.seed, b, q) for b, q in pairs],
    })


async def inverse_exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    bases = sorted({b for b, _ in default_pairs(config, request.app[SOURCE])})
    return _json({
        "timezone": "UTC",
        "serverTime": config.now_ms(),
        "rateLimits": RATE_LIMITS,
        "exchangeFilters": [],
        "symbols": [inverse_symbol(config.seed, b) for b in bases],
    })


async def option_exchange_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    now = config.now_ms()
    bases = sorted({b for b, _ in default_pairs(config, request.app[SOURCE])})
    return _json({
        "timezone": "UTC",
        "serverTime": now,
        "optionContracts": [{"id": i + 1, "baseAsset": b, "quoteAsset": "USDT", "underlying": b + "USDT",
                             "settleAsset": "USDT"} for i, b in enumerate(bases)],
        "optionAssets": [{"id": 1, "name": "USDT"}],
        "optionSymbols": [s for b in bases for s in option_symbols(config.seed, b, now)],
        "rateLimits": RATE_LIMITS,
    })


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, exchange_info)
    app.router.add_get(LINEAR_PATH, linear_exchange_info)
    app.router.add_get(INVERSE_PATH, inverse_exchange_info)
    app.router.add_get(OPTION_PATH, option_exchange_info)
