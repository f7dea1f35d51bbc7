"""A Bybit-shaped instruments endpoint, so clients whose Bybit address points
here (``ORVANE_BYBIT_REST_URL``) can load symbol information offline.

``GET /v5/market/instruments-info?category=linear|spot|option[&symbol=S][&limit=N][&cursor=C]``
    the linear perpetual (or spot) instruments of the pairs the service serves
    candles for, in Bybit's reply envelope; for options, a call and a put at
    three strikes on each of the next three Friday expiries of every base.  The route is public: no key
    headers.

``GET /contract/v3/public/copytrading/symbol/list``
    the copy-trading contracts of the same pairs, in one reply without paging
    (public too).

Instruments are derived from each pair alone (and the service's seed for
bases without a known price), so every run answers the same.  Errors come, as
Bybit sends them, with HTTP 200 and a non-zero ``retCode``.
"""

from __future__ import annotations

import datetime as dt
import json
import math
import re
from decimal import Decimal

from aiohttp import web

from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _KNOWN_PRICES, _base_price
from .scales import pair_scale
from .source import CsvSource

PATH = "/v5/market/instruments-info"
COPY_TRADING_PATH = "/contract/v3/public/copytrading/symbol/list"
PARAMS_ERROR = 10001
DEFAULT_LIMIT = 500
MAX_LIMIT = 1000

_CANDLE_FILE_RE = re.compile(r"candles-[0-9]+[mhdwM]-(?P<pair>[^-]+)-[a-z]+\.csv")
_LAUNCH_TIME_MS = 1_585_526_400_000
_DEFAULT_QUOTE = "USDT"


def _decimal_text(exponent: int, mantissa: int = 1) -> str:
    """``mantissa * 10**exponent`` written out without an exponent."""
    return format(Decimal(mantissa).scaleb(exponent), "f")


def default_pairs(config: ServiceConfig, source) -> list[tuple[str, str]]:
    """The pairs the service serves candles for: those configured, else the
    pairs of the candle files of a CSV source, else every base with a known
    price against USDT (the generated source serves any pair)."""
    if config.instrument_pairs is not None:
        return [split_pair(p) for p in config.instrument_pairs]
    if isinstance(source, CsvSource):
        pairs: set[tuple[str, str]] = set()
        for path in source.directory.glob("candles-*.csv"):
            m = _CANDLE_FILE_RE.fullmatch(path.name)
            if m is not None and "_" in m["pair"]:
                base, quote = m["pair"].split("_", 1)
                pairs.add((base, quote))
        return sorted(pairs)
    return generated_pairs()


def generated_pairs() -> list[tuple[str, str]]:
    """Every base with a known price against USDT."""
    return sorted((b, _DEFAULT_QUOTE) for b in _KNOWN_PRICES if b not in ("USDT", "USDC"))


def split_pair(text: str) -> tuple[str, str]:
    base, sep, quote = text.partition("/")
    if not sep or not base or not quote:
        raise ValueError(f"instrument pair {text!r} is not written BASE/QUOTE")
    return base, quote


def instrument(seed: int, base: str, quote: str) -> dict:
    """One linear perpetual instrument record of the pair."""
    scale = pair_scale(seed, base, quote)
    tick_exp = scale.tick_exp(5)  # about six significant digits
    qty_exp = scale.size_exp()  # a step worth a few units of quote
    tick = _decimal_text(tick_exp)
    qty_step = _decimal_text(qty_exp)
    return {
        "symbol": base + quote,
        "contractType": "LinearPerpetual",
        "status": "Trading",
        "baseCoin": base,
        "quoteCoin": quote,
        "launchTime": str(_LAUNCH_TIME_MS),
        "deliveryTime": "0",
        "deliveryFeeRate": "",
        "priceScale": str(max(0, -tick_exp)),
        "leverageFilter": {"minLeverage": "1", "maxLeverage": "100.00", "leverageStep": "0.01"},
        "priceFilter": {
            "minPrice": tick,
            "maxPrice": _decimal_text(tick_exp, scale.max_price_mantissa(tick_exp)),
            "tickSize": tick,
        },
        "lotSizeFilter": {
            "maxOrderQty": _decimal_text(scale.bound_exp() + 6),
            "minOrderQty": qty_step,
            "qtyStep": qty_step,
            "postOnlyMaxOrderQty": _decimal_text(scale.bound_exp() + 7),
        },
        "unifiedMarginTrade": True,
        "fundingInterval": 480,
        "settleCoin": quote,
    }


def inverse_instrument(seed: int, base: str) -> dict:
    """One inverse perpetual instrument record of the base: quoted in USD,
    settled in the base coin."""
    record = instrument(seed, base, "USD")
    record.update(contractType="InversePerpetual", settleCoin=base)
    return record


def spot_instrument(seed: int, base: str, quote: str) -> dict:
    """One spot instrument record of the pair."""
    scale = pair_scale(seed, base, quote)
    tick_exp = scale.tick_exp(5)
    qty_exp = scale.size_exp()
    return {
        "symbol": base + quote,
        "baseCoin": base,
        "quoteCoin": quote,
        "innovation": "0",
        "status": "Trading",
        "marginTrading": "both",
        "lotSizeFilter": {
            "basePrecision": _decimal_text(qty_exp),
            "quotePrecision": "0.00000001",
            "minOrderQty": _decimal_text(qty_exp),
            "maxOrderQty": _decimal_text(scale.bound_exp() + 6),
            "minOrderAmt": "1",
            "maxOrderAmt": "2000000",
        },
        "priceFilter": {"tickSize": _decimal_text(tick_exp)},
    }


def copy_trading_instrument(seed: int, base: str, quote: str) -> dict:
    """One copy-trading contract of the pair: the linear contract in the
    copy-trading list's own shape."""
    linear = instrument(seed, base, quote)
    lot = linear["lotSizeFilter"]
    return {
        "symbol": linear["symbol"],
        "baseCurrency": base,
        "quoteCurrency": quote,
        "priceScale": linear["priceScale"],
        "takerFee": "0.0006",
        "makerFee": "0.0001",
        "fundingInterval": str(linear["fundingInterval"]),
        "leverageFilter": {"minLeverage": "1", "maxLeverage": "100.00"},
        "priceFilter": linear["priceFilter"],
        "lotSizeFilter": {k: lot[k] for k in ("maxOrderQty", "minOrderQty", "qtyStep")},
    }


_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
_OPTION_EXPIRIES = 3
_OPTION_STRIKE_STEPS = (-1, 0, 1)


def option_expiries(now_ms: int) -> list[dt.datetime]:
    """The next Fridays at 08:00 UTC after ``now_ms``."""
    now = dt.datetime.fromtimestamp(now_ms / 1000, tz=dt.timezone.utc)
    first = (now + dt.timedelta(days=(4 - now.weekday()) % 7)).replace(hour=8, minute=0, second=0, microsecond=0)
    if first <= now:
        first += dt.timedelta(days=7)
    return [first + dt.timedelta(days=7 * i) for i in range(_OPTION_EXPIRIES)]


def option_instruments(seed: int, base: str, quote: str, now_ms: int) -> list[dict]:
    """Calls and puts of the base, settled in USDC, around its price."""
    price = _base_price(seed, base)
    step = Decimal(10) ** (math.floor(math.log10(price)) - 1)  # strikes about 10% apart
    at_money = (Decimal(repr(price)) / step).to_integral_value() * step
    tick = _decimal_text(math.floor(math.log10(price)) - 4)
    records = []
    for expiry in option_expiries(now_ms):
        day = f"{expiry.day}{_MONTHS[expiry.month - 1]}{expiry.year % 100:02d}"
        for offset in _OPTION_STRIKE_STEPS:
            strike = at_money + offset * step
            if strike <= 0:
                continue
            for kind, letter in (("Call", "C"), ("Put", "P")):
                records.append({
                    "symbol": f"{base}-{day}-{strike.normalize():f}-{letter}",
                    "optionsType": kind,
                    "status": "Trading",
                    "baseCoin": base,
                    "quoteCoin": "USD",
                    "settleCoin": "USDC",
                    "launchTime": str(_LAUNCH_TIME_MS),
                    "deliveryTime": str(int(expiry.timestamp() * 1000)),
                    "deliveryFeeRate": "0.00015",
                    "priceFilter": {"minPrice": tick, "maxPrice": "10000000", "tickSize": tick},
                    "lotSizeFilter": {"maxOrderQty": "500", "minOrderQty": "0.01", "qtyStep": "0.01"},
                })
    return records


_RECORD_OF = {"linear": instrument, "spot": spot_instrument, "option": None, "inverse": None}


def _reply(config: ServiceConfig, code: int, message: str, result: dict) -> web.Response:
    body = {"retCode": code, "retMsg": message, "result": result, "retExtInfo": {},
            "time": config.now_ms()}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def _whole(text: str) -> int | None:
    return int(text) if re.fullmatch(r"[0-9]{1,9}", text) else None


def instruments_reply(query, seed: int, pairs, now_ms: int = _LAUNCH_TIME_MS) -> tuple[int, str, dict]:
    """(retCode, retMsg, result) of an instruments query over ``pairs``
    ((base, quote) tuples); other servers speaking Bybit use it too. Option
    expiries follow ``now_ms``."""
    category = query.get("category")
    if category is None:
        return PARAMS_ERROR, "params error: category is required", {}
    if category not in _RECORD_OF:
        return PARAMS_ERROR, f"params error: category {category} is not served", {}

    limit_text = query.get("limit")
    limit = DEFAULT_LIMIT if limit_text is None else _whole(limit_text)
    if limit is None or not 1 <= limit <= MAX_LIMIT:
        return PARAMS_ERROR, f"params error: limit must be a whole number from 1 to {MAX_LIMIT}", {}
    cursor_text = query.get("cursor", "")
    offset = 0 if cursor_text == "" else _whole(cursor_text)
    if offset is None:
        return PARAMS_ERROR, "params error: invalid cursor", {}

    if category == "option":
        bases = sorted({b for b, _ in pairs})
        records = [r for b in bases for r in option_instruments(seed, b, "USD", now_ms)]
    elif category == "inverse":
        records = [inverse_instrument(seed, b) for b in sorted({b for b, _ in pairs})]
    else:
        records = [_RECORD_OF[category](seed, b, q) for b, q in pairs]
    symbol = query.get("symbol")
    if symbol is not None:
        records = [r for r in records if r["symbol"] == symbol]
    page = records[offset:offset + limit]
    more = offset + limit < len(records)
    return 0, "OK", {
        "category": category,
        "list": page,
        "nextPageCursor": str(offset + limit) if more else "",
    }


def _record_request(request: web.Request) -> None:
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": None,
        "has_secret": False,
    })


async def instruments_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record_request(request)
    pairs = default_pairs(config, request.app[SOURCE])
    code, message, result = instruments_reply(request.rel_url.query, config.seed, pairs, config.now_ms())
    return _reply(config, code, message, result)


async def copy_trading_symbols(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    _record_request(request)
    pairs = default_pairs(config, request.app[SOURCE])
    records = [copy_trading_instrument(config.seed, b, q) for b, q in pairs]
    return _reply(config, 0, "OK", {"list": records})


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments_info)
    app.router.add_get(COPY_TRADING_PATH, copy_trading_symbols)
