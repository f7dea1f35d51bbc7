"""The local service's KuCoin symbol lists."""

from __future__ import annotations

import json
from decimal import Decimal

import aiohttp
import pytest

from testing.datasource_service import start_service

KEY, SECRET = "key-1", "secret-1"


@pytest.fixture
async def service():
    svc = await start_service(KEY, SECRET)
    yield svc
    await svc.close()


async def test_spot_symbols_list_the_served_pairs_in_the_envelope(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/api/v2/symbols") as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
    assert body["code"] == "200000"
    markets = {m["symbol"]: m for m in body["data"]}
    assert "BTC-USDT" in markets and "ETH-USDT" in markets
    for m in body["data"]:
        assert m["symbol"] == m["baseCurrency"] + "-" + m["quoteCurrency"]
        for key in ("baseMinSize", "baseMaxSize", "baseIncrement", "priceIncrement", "quoteMinSize"):
            assert "e" not in m[key].lower() and Decimal(m[key]) > 0, key
        assert Decimal(m["baseMinSize"]) <= Decimal(m["baseMaxSize"])
    assert service.control.requests[-1]["path"] == "/api/v2/symbols"
