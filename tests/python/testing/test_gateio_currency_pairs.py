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


async def test_options_contracts_by_underlying(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/api/v4/options/contracts", params={"underlying": "BTC_USDT"}) as r:
            assert r.status == 200
            btc = json.loads(await r.text())
        async with http.get(service.rest_url + "/api/v4/options/contracts", params={"underlying": "NOPE_USDT"}) as r:
            assert json.loads(await r.text()) == []
        async with http.get(service.rest_url + "/api/v4/options/contracts") as r:
            every = json.loads(await r.text())
    assert btc and all(c["underlying"] == "BTC_USDT" for c in btc)
    assert len(every) > len(btc)
    for c in btc:
        assert len(c) == 36
        _, day, strike, kind = c["name"].split("-")
        assert kind == ("C" if c["is_call"] else "P") and strike == c["strike_price"] and len(day) == 8
        assert isinstance(c["order_size_min"], int) and isinstance(c["expiration_time"], int)
    assert service.control.requests[-1]["path"] == "/api/v4/options/contracts"


@pytest.mark.parametrize(
    "path, quote, multiplier",
    [("/api/v4/futures/usdt/contracts", "USDT", None), ("/api/v4/futures/btc/contracts/", "USD", "0")],
)
async def test_futures_contracts_list_the_served_bases(service, path, quote, multiplier):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + path) as r:
            assert r.status == 200 and r.content_type == "application/json"
            body = json.loads(await r.text())
    contracts = {c["name"]: c for c in body}
    assert "BTC_" + quote in contracts
    for c in body:
        assert len(c) == 41  # the 40 keys and "contract_type"
        assert c["name"].endswith("_" + quote)
        # Today's shape: the kind under "type", "contract_type" empty.
        assert c["type"] == ("inverse" if quote == "USD" else "direct") and c["contract_type"] == ""
        assert Decimal(c["order_price_round"]) > 0
        assert isinstance(c["order_size_min"], int) and isinstance(c["funding_next_apply"], int)
        if multiplier is not None:
            assert c["quanto_multiplier"] == multiplier
        else:
            assert Decimal(c["quanto_multiplier"]) > 0 and "e" not in c["quanto_multiplier"].lower()
    assert service.control.requests[-1]["path"] == path
