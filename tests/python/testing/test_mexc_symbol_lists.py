"""The local service's MEXC symbol lists under the prefix /mexc."""

from __future__ import annotations

import json
from decimal import Decimal

import aiohttp
import pytest

from testing.datasource_service import start_service

KEY, SECRET = "key-1", "secret-1"
NOW = 1_717_200_000_000


@pytest.fixture
async def service():
    svc = await start_service(KEY, SECRET, now_ms=lambda: NOW)
    yield svc
    await svc.close()


async def test_spot_exchange_info_lists_the_served_pairs_in_mexc_form(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/mexc/api/v3/exchangeInfo") as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
        # Binance's module keeps the unprefixed spot path.
        async with http.get(service.rest_url + "/api/v3/exchangeInfo") as r:
            assert "filters" in json.loads(await r.text())["symbols"][0]
    assert list(body) == ["timezone", "serverTime", "rateLimits", "exchangeFilters", "symbols"]
    assert body["serverTime"] == NOW and body["rateLimits"] == [] and body["exchangeFilters"] == []
    symbols = {s["symbol"]: s for s in body["symbols"]}
    assert "BTCUSDT" in symbols and "ETHUSDT" in symbols
    for s in body["symbols"]:
        assert s["symbol"] == s["baseAsset"] + s["quoteAsset"]
        assert s["filters"] == []
        step = s["baseSizePrecision"]
        assert "e" not in step.lower() and Decimal(step) > 0
        assert Decimal(s["quoteAmountPrecisionMarket"]) < Decimal(s["maxQuoteAmountMarket"])
        assert isinstance(s["quoteAssetPrecision"], int)
    assert [r["path"] for r in service.control.requests][-2] == "/mexc/api/v3/exchangeInfo"


async def test_contract_detail_lists_the_served_pairs_as_futures_contracts(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/mexc/api/v1/contract/detail") as r:
            assert r.status == 200
            body = json.loads(await r.text())
    assert body["success"] is True and body["code"] == 0
    contracts = {c["symbol"]: c for c in body["data"]}
    assert "BTC_USDT" in contracts
    for c in body["data"]:
        assert c["symbol"] == c["baseCoin"] + "_" + c["quoteCoin"]
        assert len(c) == 52
        assert isinstance(c["contractSize"], float) and c["contractSize"] > 0
        assert isinstance(c["priceUnit"], float) and c["priceUnit"] > 0
        assert c["minVol"] < c["maxVol"]
