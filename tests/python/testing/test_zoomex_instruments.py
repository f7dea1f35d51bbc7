"""The local service's Zoomex symbol lists."""

from __future__ import annotations

import json

import aiohttp
import pytest

from testing.datasource_service import start_service

NOW = 1_717_200_000_000
LINEAR_KEYS = ["symbol", "baseCoin", "quoteCoin", "priceScale", "leverageFilter", "priceFilter",
               "lotSizeFilter", "fundingInterval", "settleCoin"]


@pytest.fixture
async def http():
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
        yield session


@pytest.fixture
async def service():
    svc = await start_service("key-1", "secret-1", now_ms=lambda: NOW)
    yield svc
    await svc.close()


async def get(http, svc, path, **params):
    async with http.get(svc.rest_url + path, params=params) as r:
        assert r.status == 200
        return json.loads(await r.text())


async def test_linear_list_pages_through_the_cursor(service, http):
    path = "/cloud/trade/v3/market/instruments-info"
    whole = (await get(http, service, path, category="linear"))["result"]
    assert whole["nextPageCursor"] == "" and whole["category"] == "linear"
    assert all(list(r) == LINEAR_KEYS for r in whole["list"])
    assert all(list(r["lotSizeFilter"]) == ["maxOrderQty", "minOrderQty", "qtyStep"] for r in whole["list"])

    pages, cursor = [], ""
    while True:
        result = (await get(http, service, path, category="linear", limit="2", cursor=cursor))["result"]
        pages += result["list"]
        cursor = result["nextPageCursor"]
        if not cursor:
            break
    assert pages == whole["list"]

    for bad in ({"category": "spot"}, {"category": "linear", "limit": "0"}, {"category": "linear", "cursor": "x"}):
        body = await get(http, service, path, **bad)
        assert body["retCode"] != 0 and body["result"] == {}


async def test_copy_trading_list_names_the_same_pairs(service, http):
    linear = (await get(http, service, "/cloud/trade/v3/market/instruments-info", category="linear"))["result"]
    copy = (await get(http, service, "/cloud/contract/v3/public/copytrading/symbol/list"))["result"]
    assert [r["symbol"] for r in copy["list"]] == [r["symbol"] for r in linear["list"]]
    assert all(r["symbol"] == r["baseCurrency"] + r["quoteCurrency"] for r in copy["list"])
