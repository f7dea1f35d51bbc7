"""The local service's Bitget contract list under the prefix /bitget."""

from __future__ import annotations

import json
from decimal import Decimal

import aiohttp
import pytest

from testing.datasource_service import start_service


@pytest.fixture
async def service():
    svc = await start_service("key-1", "secret-1")
    yield svc
    await svc.close()


async def _get(service, query: str) -> dict:
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/bitget/api/v2/mix/market/contracts" + query,
                            headers={"ACCESS-KEY": "key-1"}) as r:
            assert r.status == 200 and r.content_type == "application/json"
            return json.loads(await r.text())


async def test_contracts_list_the_usdt_pairs_with_numbers_as_texts(service):
    body = await _get(service, "?productType=usdt-futures")
    assert body["code"] == "00000" and body["msg"] == "success" and isinstance(body["requestTime"], int)
    contracts = {c["symbol"]: c for c in body["data"]}
    assert "BTCUSDT" in contracts and "ETHUSDT" in contracts
    for c in contracts.values():
        assert c["symbol"] == c["baseCoin"] + c["quoteCoin"] and c["quoteCoin"] == "USDT"
        assert len(c) == 31
        for key in ("minTradeNum", "sizeMultiplier", "maxPositionNum"):
            assert "e" not in c[key].lower() and Decimal(c[key]) > 0
        assert -128 <= int(c["volumePlace"]) <= 127 and -128 <= int(c["pricePlace"]) <= 127
    seen = service.control.requests[-1]
    assert seen["path"] == "/bitget/api/v2/mix/market/contracts" and seen["api_key"] == "key-1"


async def test_other_product_types_answer_a_parameter_error(service):
    body = await _get(service, "?productType=coin-futures")
    assert body["code"] == "40034" and body["data"] is None
