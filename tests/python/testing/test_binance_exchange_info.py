"""The local service's Binance spot exchange-information endpoint."""

from __future__ import annotations

import json
from decimal import Decimal

import aiohttp
import pytest

from testing.datasource_service import start_service

KEY, SECRET = "key-1", "secret-1"
NOW = 1_717_200_000_000
PATH = "/api/v3/exchangeInfo"


@pytest.fixture
async def service():
    svc = await start_service(KEY, SECRET, now_ms=lambda: NOW)
    yield svc
    await svc.close()


async def test_exchange_info_lists_the_served_pairs_with_their_filters(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        # No key headers and no signature: the route is public.
        async with http.get(service.rest_url + PATH) as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
    assert list(body) == ["timezone", "serverTime", "rateLimits", "exchangeFilters", "symbols"]
    assert body["serverTime"] == NOW and body["exchangeFilters"] == []
    symbols = {s["symbol"]: s for s in body["symbols"]}
    assert "BTCUSDT" in symbols and "ETHUSDT" in symbols
    for s in body["symbols"]:
        assert s["symbol"] == s["baseAsset"] + s["quoteAsset"]
        filters = {f["filterType"]: f for f in s["filters"]}
        assert {"PRICE_FILTER", "LOT_SIZE", "MARKET_LOT_SIZE", "NOTIONAL"} <= set(filters)
        price, lot = filters["PRICE_FILTER"], filters["LOT_SIZE"]
        # Decimal texts without exponent; the lot minimum is the step.
        for text in (price["minPrice"], price["tickSize"], lot["minQty"], lot["maxQty"]):
            assert "e" not in text.lower() and Decimal(text) > 0
        assert lot["minQty"] == lot["stepSize"]
        assert Decimal(price["minPrice"]) < Decimal(price["maxPrice"])
    assert [r["path"] for r in service.control.requests][-1] == PATH
