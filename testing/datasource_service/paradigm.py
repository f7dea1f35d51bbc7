"""Paradigm-shaped strategy lists under the prefix ``/paradigm``, so clients
whose Paradigm address points here (``ORVANE_PARADIGM_REST_URL=<service>/paradigm``)
can load their strategies offline.

``GET /paradigm/v1/fs/strategies``
    one future spread per base the service serves candles for
    ("BTC-PERPETUAL/BTC-FUTURE"), each of two legs quoted in USD, in pages of
    ``PAGE_SIZE`` strategies: ``{"prev", "next", "results"}``, where "next"
    is the cursor of the following page (null on the last) and a request
    names its page with ``?cursor=<next>``. Sizes are decimal texts.

The route records the bearer key and the signature headers it was given;
it checks neither.  Strategies are derived from the pairs alone, so every
run answers the same.
"""

from __future__ import annotations

import json

from aiohttp import web

from .bybit import default_pairs
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig

PREFIX = "/paradigm"
STRATEGIES_PATH = "/v1/fs/strategies"
PAGE_SIZE = 1
CREATED_AT = 1700000000000


def leg(base: str, name: str, index: int, side: str) -> dict:
    """One leg of a strategy, in the exchange's camel-case form."""
    return {
        "instrumentId": f"{base}-{index}", "instrumentName": name, "venueInstrumentName": name, "kind": "FUTURE",
        "baseCurrency": base, "clearingCurrency": base, "quoteCurrency": "USD", "settlementCurrency": base,
        "minTickSize": "0.5", "minOrderSizeDecimal": "10", "minBlockSizeDecimal": "100000", "marginType": "INVERSE",
        "state": "ACTIVE", "expiresAt": -1 if index == 1 else CREATED_AT + 86_400_000, "createdAt": CREATED_AT,
        "ratio": "1", "side": side, "contractSize": 10, "productCode": base[:2] + "F",
    }


def strategy(base: str) -> dict:
    """The future spread of one base: its perpetual against a dated future."""
    perpetual, future = f"{base}-PERPETUAL", f"{base}-FUTURE"
    return {
        "id": f"sf_{base.lower()}", "venue": "DBT", "name": f"{perpetual}/{future}", "state": "ACTIVE",
        "kind": "FUTURE", "baseCurrency": base, "clearingCurrency": base, "quoteCurrency": "USD",
        "settlementCurrency": base, "minTickSize": "0.5", "minOrderSizeDecimal": "0.01", "minBlockSizeDecimal": "25",
        "createdAt": CREATED_AT, "expiresAt": CREATED_AT + 86_400_000, "lastUpdated": CREATED_AT,
        "marginType": "INVERSE", "legs": [leg(base, perpetual, 1, "SELL"), leg(base, future, 2, "BUY")],
    }


def strategies_page(bases: list[str], cursor: str | None) -> dict:
    """The page that starts at ``cursor`` (a strategy index), or the first."""
    start = int(cursor) if cursor and cursor.isdigit() else 0
    end = start + PAGE_SIZE
    return {
        "prev": str(max(0, start - PAGE_SIZE)) if start else None,
        "next": str(end) if end < len(bases) else None,
        "results": [strategy(b) for b in bases[start:end]],
    }


async def strategies(request: web.Request) -> web.StreamResponse:
    config: ServiceConfig = request.app[CONFIG]
    request.app[CONTROL].requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],
        "api_key": request.headers.get("Authorization"),
        "has_secret": "Paradigm-API-Signature" in request.headers,
    })
    bases = sorted({b for b, _ in default_pairs(config, request.app[SOURCE])})
    body = strategies_page(bases, request.rel_url.query.get("cursor"))
    return web.Response(text=json.dumps(body, separators=(",", ":")), content_type="application/json")


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + STRATEGIES_PATH, strategies)
