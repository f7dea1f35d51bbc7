"""A Gate.io-shaped spot currency-pair list, so clients whose Gate.io address
points here (``ORVANE_GATEIO_REST_URL``) can load their symbol information
offline.

``GET /api/v4/spot/currency_pairs/``
    the spot pairs the service serves candles for ("BTC_USDT"), as Gate.io
    sends them: a bare JSON array, minimums as decimal texts, precisions as
    numbers.

``GET /api/v4/options/contracts?underlying=BTC_USDT``
    the option contracts of a served pair (all served pairs without
    ``underlying``; an unserved underlying has none): two expiries, three
    strikes around the pair's price, calls and puts, named as Gate.io names
    them ("BTC_USDT-20250328-60000-C").

``GET /api/v4/futures/usdt/contracts`` and ``GET /api/v4/futures/btc/contracts/``
    the USDT-settled contracts of the service's pairs ("BTC_USDT") and the
    BTC-settled contract of each base ("BTC_USD"), as Gate.io sends them
    today: the 40-key contract record, multipliers and prices as decimal
    texts, the kind under "type" ("direct", "inverse") with an empty
    "contract_type" beside it, the price step in "order_price_round".

The routes are public: no key headers, no signature.  Pairs are derived from
each pair alone (and the service's seed for bases without a known price), so
every run answers the same.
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

PAIRS_PATH = "/api/v4/spot/currency_pairs/"
OPTIONS_PATH = "/api/v4/options/contracts"
# 2025-03-28 and 2025-06-27, 08:00 UTC, in seconds.
OPTION_EXPIRIES = (1_743_148_800, 1_751_011_200)
LINEAR_CONTRACTS_PATH = "/api/v4/futures/usdt/contracts"
INVERSE_CONTRACTS_PATH = "/api/v4/futures/btc/contracts/"
_FUNDING_NEXT_APPLY = 1_700_000_000
_BUY_START = 1_585_526_400


def currency_pair(seed: int, base: str, quote: str) -> dict:
    """One spot currency-pair record of the pair."""
    scale = pair_scale(seed, base, quote)
    amount_precision = max(0, -scale.size_exp())
    precision = max(0, -scale.tick_exp(5))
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


def option_contracts(seed: int, base: str, quote: str) -> list[dict]:
    """The option contracts of one underlying pair, with Gate.io's 36 keys."""
    price = _base_price(seed, base)
    step = 10 ** max(0, math.floor(math.log10(price)) - 1)
    centre = round(price / step) * step
    multiplier = _decimal_text(-max(0, math.floor(math.log10(price)) - 2))
    underlying = f"{base}_{quote}"
    out = []
    for expiry in OPTION_EXPIRIES:
        day = time.strftime("%Y%m%d", time.gmtime(expiry))
        for strike in (centre - step, centre, centre + step):
            for is_call in (True, False):
                out.append({
                    "is_active": True, "mark_price_round": "0.1", "settle_fee_rate": "0.00015",
                    "bid1_size": 10, "taker_fee_rate": "0.0003", "price_limit_fee_rate": "0.1",
                    "order_price_round": "0.1", "tag": "month", "ref_rebate_rate": "0",
                    "name": f"{underlying}-{day}-{int(strike)}-{'C' if is_call else 'P'}",
                    "strike_price": str(int(strike)), "ask1_price": "0", "ref_discount_rate": "0",
                    "order_price_deviate": "0.5", "ask1_size": 0, "mark_price_down": "0.1",
                    "orderbook_id": 1, "is_call": is_call, "last_price": "0", "mark_price": "0",
                    "underlying": underlying, "create_time": expiry - 90 * 86_400,
                    "settle_limit_fee_rate": "0.1", "orders_limit": 50, "mark_price_up": "0",
                    "position_size": 0, "order_size_max": 10_000, "position_limit": 100_000,
                    "multiplier": multiplier, "order_size_min": 1, "trade_size": 0,
                    "underlying_price": repr(float(price)),
                    "maker_fee_rate": "0.0003", "expiration_time": expiry, "trade_id": 0,
                    "bid1_price": "0",
                })
    return out
def futures_contract(seed: int, base: str, quote: str, inverse: bool) -> dict:
    """One futures contract record of the pair; an inverse contract is worth
    one quote unit (multiplier "0")."""
    scale = pair_scale(seed, base, quote)
    price = scale.generated
    price_places = max(0, -scale.tick_exp(5))
    multiplier_places = max(0, -min(0, math.ceil(math.log10(1.0 / price))))
    price_text = format(round(price, price_places), "f")
    return {
        "name": f"{base}_{quote}",
        "type": "inverse" if inverse else "direct",
        "quanto_multiplier": "0" if inverse else _decimal_text(-multiplier_places),
        "ref_discount_rate": "0",
        "maintenance_rate": "0.005",
        "mark_type": "index",
        "last_price": price_text,
        "mark_price": price_text,
        "index_price": price_text,
        "funding_rate_indicative": "0.0001",
        "mark_price_round": _decimal_text(-price_places),
        "funding_offset": 0,
        "in_delisting": False,
        "risk_limit_base": "1000000",
        "interest_rate": "0.0003",
        "order_price_round": _decimal_text(-price_places),
        "order_size_min": 1,
        "order_price_deviate": "0.5",
        "ref_rebate_rate": "0.2",
        "funding_interval": 28800,
        "risk_limit_step": "1000000",
        "leverage_min": "1",
        "leverage_max": "100",
        "risk_limit_max": "8000000",
        "maker_fee_rate": "-0.00025",
        "taker_fee_rate": "0.00075",
        "funding_rate": "0.0001",
        "order_size_max": 1000000,
        "funding_next_apply": _FUNDING_NEXT_APPLY,
        "short_users": 0,
        "config_change_time": _BUY_START,
        "trade_size": 0,
        "position_size": 0,
        "long_users": 0,
        "funding_impact_value": "60000",
        "orders_limit": 50,
        "trade_id": 0,
        "orderbook_id": 0,
        "enable_bonus": True,
        "enable_credit": True,
        # Current replies carry both keys, the kind under "type" only.
        "contract_type": "",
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


async def options_contracts(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    wanted = request.rel_url.query.get("underlying")
    body = []
    for base, quote in default_pairs(config, request.app[SOURCE]):
        if wanted is None or wanted == f"{base}_{quote}":
            body.extend(option_contracts(config.seed, base, quote))
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def _contracts(request: web.Request, inverse: bool) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record(request)
    pairs = default_pairs(config, request.app[SOURCE])
    if inverse:
        bases = sorted({b for b, _ in pairs})
        body = [futures_contract(config.seed, b, "USD", True) for b in bases]
    else:
        body = [futures_contract(config.seed, b, q, False) for b, q in pairs if q == "USDT"]
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


async def linear_contracts(request: web.Request) -> web.StreamResponse:
    return await _contracts(request, False)


async def inverse_contracts(request: web.Request) -> web.StreamResponse:
    return await _contracts(request, True)


def add_routes(app: web.Application) -> None:
    app.router.add_get(PAIRS_PATH, currency_pairs)
    app.router.add_get(LINEAR_CONTRACTS_PATH, linear_contracts)
    app.router.add_get(INVERSE_CONTRACTS_PATH, inverse_contracts)
    app.router.add_get(OPTIONS_PATH, options_contracts)
