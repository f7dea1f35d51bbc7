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


@pytest.mark.parametrize(
    "path,symbol,quote,keys",
    [
        ("/fapi/v1/exchangeInfo", "BTCUSDT", "USDT",
         ["timezone", "serverTime", "futuresType", "rateLimits", "exchangeFilters", "assets", "symbols"]),
        ("/dapi/v1/exchangeInfo", "BTCUSD_PERP", "USD",
         ["timezone", "serverTime", "rateLimits", "exchangeFilters", "symbols"]),
    ],
)
async def test_futures_exchange_info(service, path, symbol, quote, keys):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + path) as r:
            assert r.status == 200
            body = json.loads(await r.text())
    assert list(body) == keys and body["serverTime"] == NOW
    symbols = {s["symbol"]: s for s in body["symbols"]}
    record = symbols[symbol]
    assert record["quoteAsset"] == quote and record["contractType"] == "PERPETUAL"
    filters = {f["filterType"]: f for f in record["filters"]}
    assert {"PRICE_FILTER", "LOT_SIZE", "MARKET_LOT_SIZE", "MAX_NUM_ORDERS"} <= set(filters)
    # MIN_NOTIONAL is a USD-M filter only; COIN-M symbols carry a contract size.
    assert ("MIN_NOTIONAL" in filters) == (quote == "USDT")
    assert quote == "USDT" or record["contractSize"] == 100
    for s in body["symbols"]:
        lot = {f["filterType"]: f for f in s["filters"]}["LOT_SIZE"]
        assert "e" not in lot["minQty"].lower() and Decimal(lot["minQty"]) > 0
    assert service.control.requests[-1]["path"] == path


async def test_option_exchange_info_lists_calls_and_puts_per_base(service):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + "/eapi/v1/exchangeInfo") as r:
            assert r.status == 200
            body = json.loads(await r.text())
    assert list(body) == ["timezone", "serverTime", "optionContracts", "optionAssets", "optionSymbols",
                          "rateLimits"]
    symbols = body["optionSymbols"]
    btc = [s for s in symbols if s["symbol"].startswith("BTC-")]
    # Three Friday expiries (08:00 UTC, after NOW) x three strikes x call and put.
    assert len(btc) == 18
    assert len({s["expiryDate"] for s in btc}) == 3
    for s in symbols:
        base, day, strike, letter = s["symbol"].split("-")
        assert (letter, s["side"]) in {("C", "CALL"), ("P", "PUT")}
        assert s["expiryDate"] > NOW and s["expiryDate"] % 86_400_000 == 8 * 3_600_000
        assert Decimal(strike) == Decimal(s["strikePrice"]) > 0
        filters = {f["filterType"]: f for f in s["filters"]}
        assert {"PRICE_FILTER", "LOT_SIZE"} <= set(filters)
        assert "e" not in filters["PRICE_FILTER"]["minPrice"].lower()
    assert service.control.requests[-1]["path"] == "/eapi/v1/exchangeInfo"
