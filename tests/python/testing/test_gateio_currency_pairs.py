"""The local service's Gate.io spot currency-pair list."""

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


async def test_currency_pairs_lists_the_served_pairs_as_a_bare_array(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/api/v4/spot/currency_pairs/") as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
    assert isinstance(body, list)
    pairs = {p["id"]: p for p in body}
    assert "BTC_USDT" in pairs and "ETH_USDT" in pairs
    for p in body:
        assert p["id"] == p["base"] + "_" + p["quote"]
        assert isinstance(p["amount_precision"], int) and isinstance(p["precision"], int)
        # The minimum base amount is one step of the amount precision.
        assert Decimal(p["min_base_amount"]) == Decimal(1).scaleb(-p["amount_precision"])
        assert "e" not in p["min_base_amount"].lower()
    assert service.control.requests[-1]["path"] == "/api/v4/spot/currency_pairs/"
