"""The local service's Bitmart symbol lists under the prefix /bitmart."""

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


async def _get(service, path: str) -> dict:
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/bitmart" + path) as r:
            assert r.status == 200 and r.content_type == "application/json"
            return json.loads(await r.text())


async def test_spot_symbols_list_the_served_pairs_in_bitmart_form(service):
    body = await _get(service, "/spot/v1/symbols/details")
    assert body["code"] == 1000 and isinstance(body["trace"], str) and body["message"] == "OK"
    symbols = {s["symbol"]: s for s in body["data"]["symbols"]}
    assert "BTC_USDT" in symbols and "ETH_USDT" in symbols
    for s in symbols.values():
        assert s["symbol"] == s["base_currency"] + "_" + s["quote_currency"]
        for key in ("quote_increment", "base_min_size"):
            assert "e" not in s[key].lower() and Decimal(s[key]) > 0
        assert 0 <= s["price_min_precision"] <= s["price_max_precision"]
        # "quote_increment" is the quantity step: the smallest size is a whole number of it.
        assert Decimal(s["base_min_size"]) % Decimal(s["quote_increment"]) == 0
        assert s["trade_status"] == "trading"
    assert service.control.requests[-1]["path"] == "/bitmart/spot/v1/symbols/details"


async def test_contract_details_list_linear_and_inverse_contracts(service):
    body = await _get(service, "/contract/public/details")
    contracts = {c["symbol"]: c for c in body["data"]["symbols"]}
    assert "BTCUSDT" in contracts and "BTCUSD" in contracts
    for c in contracts.values():
        assert c["symbol"] == c["base_currency"] + c["quote_currency"]
        assert len(c) == 24  # the 23 read fields and "status"
        for key in ("contract_size", "price_precision"):
            assert "e" not in c[key].lower() and Decimal(c[key]) > 0
        assert Decimal(c["min_volume"]) < Decimal(c["max_volume"])
