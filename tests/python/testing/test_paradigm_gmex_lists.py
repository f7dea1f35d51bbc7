"""The local service's Paradigm strategy pages under /paradigm and GMEX
market list under /gmex."""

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


async def _get(service, path: str, headers: dict | None = None) -> dict:
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as http:
        async with http.get(service.rest_url + path, headers=headers or {}) as r:
            assert r.status == 200 and r.content_type == "application/json"
            return json.loads(await r.text())


async def test_paradigm_strategies_come_in_cursor_linked_pages(service):
    pages, cursor = [], None
    while True:
        path = "/paradigm/v1/fs/strategies" + (f"?cursor={cursor}" if cursor else "")
        page = await _get(service, path, {"Authorization": "Bearer k"})
        pages.append(page)
        cursor = page["next"]
        if cursor is None:
            break
        assert len(pages) < 100
    assert len(pages) >= 2 and pages[0]["prev"] is None
    strategies = [s for p in pages for s in p["results"]]
    names = {s["name"] for s in strategies}
    assert "BTC-PERPETUAL/BTC-FUTURE" in names and len(names) == len(strategies)
    for s in strategies:
        assert s["legs"] and s["legs"][0]["baseCurrency"] == s["baseCurrency"]
        assert Decimal(s["minTickSize"]) > 0 and Decimal(s["minBlockSizeDecimal"]) > 0
    first = service.control.requests[0]
    assert first["path"] == "/paradigm/v1/fs/strategies" and first["raw_query"] == ""
    assert service.control.requests[1]["query"] == [["cursor", pages[0]["next"]]]


async def test_gmex_market_list_groups_the_served_pairs_by_quote(service):
    body = await _get(service, "/gmex/api/open/exchange/getMarketList", {"api-key": "gk"})
    assert body["code"] == 0 and body["data"]
    markets = {m["pair_name"]: m for g in body["data"] for m in g["marketInfoList"]}
    assert "BTC/USDT" in markets
    for m in markets.values():
        assert m["pair_name"] == m["coin_name"] + "/" + m["pair_name"].split("/")[1]
        assert "e" not in m["min_qty"].lower() and Decimal(m["min_qty"]) > 0
        assert Decimal(m["tickSize"]) > 0 and int(m["qty_decimals"]) >= 0
    assert service.control.requests[-1]["api_key"] == "gk"
