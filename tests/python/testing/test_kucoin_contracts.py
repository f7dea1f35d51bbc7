"""The local service's KuCoin futures active-contract list."""

from __future__ import annotations

import json

import aiohttp
import pytest

from testing.datasource_service import start_service

KEY, SECRET = "key-1", "secret-1"


@pytest.fixture
async def service():
    svc = await start_service(KEY, SECRET)
    yield svc
    await svc.close()


async def test_active_contracts_name_bitcoin_xbt_and_carry_every_required_key(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/api/v1/contracts/active") as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
    assert body["code"] == "200000"
    contracts = {c["symbol"]: c for c in body["data"]}
    btc = contracts["XBTUSDTM"]
    assert (btc["baseCurrency"], btc["quoteCurrency"]) == ("XBT", "USDT")
    assert "ETHUSDTM" in contracts
    # USDT-margined and inverse contracts come in one list, as KuCoin sends them.
    inverse = contracts["XBTUSDM"]
    assert inverse["isInverse"] is True and inverse["multiplier"] == -1
    assert (inverse["quoteCurrency"], inverse["settleCurrency"]) == ("USD", "XBT")
    assert "ETHUSDM" in contracts
    for c in body["data"]:
        assert c["tickSize"] > 0 and c["lotSize"] >= 1
        assert (c["multiplier"] < 0) == c["isInverse"]
        # Keys whose value may be null must still be present.
        for key in ("expireDate", "settleDate", "settlementFee", "fundingFeeRate", "nextFundingRateTime"):
            assert key in c
        assert isinstance(c["openInterest"], str) and isinstance(c["maxLeverage"], int)
    assert service.control.requests[-1]["path"] == "/api/v1/contracts/active"
