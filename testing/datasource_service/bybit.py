"""A Bybit-shaped instruments endpoint, so clients whose Bybit address points
here (``ORVANE_BYBIT_REST_URL``) can load symbol information offline.

``GET /v5/market/instruments-info?category=linear[&symbol=S][&limit=N][&cursor=C]``
    the linear perpetual instruments of the pairs the service serves candles
    for, in Bybit's reply envelope.  The route is public: no key headers.

Instruments are derived from each pair alone (and the service's seed for
bases without a known price), so every run answers the same.  Errors come, as
Bybit sends them, with HTTP 200 and a non-zero ``retCode``.
"""

from __future__ import annotations

import json
import math
import re
from decimal import Decimal

from aiohttp import web

from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .generator import _KNOWN_PRICES, _base_price
from .source import CsvSource

PATH = "/v5/market/instruments-info"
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
    price = _base_price(seed, base)
    tick_exp = math.floor(math.log10(price)) - 5  # about six significant digits
    qty_exp = min(0, math.ceil(math.log10(5.0 / price)))  # a step worth a few units of quote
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
            "maxPrice": _decimal_text(tick_exp, 19_999_998),
            "tickSize": tick,
        },
        "lotSizeFilter": {
            "maxOrderQty": _decimal_text(qty_exp + 6),
            "minOrderQty": qty_step,
            "qtyStep": qty_step,
            "postOnlyMaxOrderQty": _decimal_text(qty_exp + 7),
        },
        "unifiedMarginTrade": True,
        "fundingInterval": 480,
        "settleCoin": quote,
    }


def _reply(config: ServiceConfig, code: int, message: str, result: dict) -> web.Response:
    body = {"retCode": code, "retMsg": message, "result": result, "retExtInfo": {},
            "time": config.now_ms()}
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def _whole(text: str) -> int | None:
    return int(text) if re.fullmatch(r"[0-9]{1,9}", text) else None


def instruments_reply(query, seed: int, pairs) -> tuple[int, str, dict]:
    """(retCode, retMsg, result) of an instruments query over ``pairs``
    ((base, quote) tuples); other servers speaking Bybit use it too."""
    category = query.get("category")
    if category is None:
        return PARAMS_ERROR, "params error: category is required", {}
    if category != "linear":
        return PARAMS_ERROR, f"params error: category {category} is not served", {}

    limit_text = query.get("limit")
    limit = DEFAULT_LIMIT if limit_text is None else _whole(limit_text)
    if limit is None or not 1 <= limit <= MAX_LIMIT:
        return PARAMS_ERROR, f"params error: limit must be a whole number from 1 to {MAX_LIMIT}", {}
    cursor_text = query.get("cursor", "")
    offset = 0 if cursor_text == "" else _whole(cursor_text)
    if offset is None:
        return PARAMS_ERROR, "params error: invalid cursor", {}

    records = [instrument(seed, b, q) for b, q in pairs]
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


async def instruments_info(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": None,
        "has_secret": False,
    })
    pairs = default_pairs(config, request.app[SOURCE])
    code, message, result = instruments_reply(request.rel_url.query, config.seed, pairs)
    return _reply(config, code, message, result)


def add_routes(app: web.Application) -> None:
    app.router.add_get(PATH, instruments_info)
