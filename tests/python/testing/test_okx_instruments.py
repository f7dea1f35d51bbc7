"""The local service's OKX instruments endpoint (spot and linear swaps)."""

from __future__ import annotations

import json
from decimal import Decimal

import pytest

from testing.datasource_service import start_service

PATH = "/api/v5/public/instruments"


@pytest.fixture
async def service():
    svc = await start_service("key-1", "secret-1")
    yield svc
    await svc.close()


async def instruments(http, svc, **params):
    # OKX clients sign every request; the route takes the headers and ignores them.
    headers = {"OK-ACCESS-KEY": "k", "OK-ACCESS-SIGN": "s", "OK-ACCESS-PASSPHRASE": "p"}
    async with http.get(svc.rest_url + PATH, params=params, headers=headers) as r:
        assert r.status == 200
        assert r.content_type == "application/json"
        return json.loads(await r.text())


async def test_spot_instruments_in_okx_envelope(service, http):
    body = await instruments(http, service, instType="SPOT")
    assert list(body) == ["code", "msg", "data"]
    assert (body["code"], body["msg"]) == ("0", "")
    ids = [r["instId"] for r in body["data"]]
    assert "BTC-USDT" in ids and "ETH-USDT" in ids
    for rec in body["data"]:
        assert len(rec) == 28
        assert rec["instId"] == f'{rec["baseCcy"]}-{rec["quoteCcy"]}'
        assert rec["instType"] == "SPOT" and rec["state"] == "live"
        # Every number is a decimal string without exponent; minimum below maximum.
        for key in ("tickSz", "lotSz", "minSz", "maxLmtSz", "maxMktSz"):
            assert "e" not in rec[key].lower() and Decimal(rec[key]) > 0
        assert Decimal(rec["minSz"]) < Decimal(rec["maxLmtSz"])
    # Two runs answer the same.
    assert await instruments(http, service, instType="SPOT") == body


async def test_filter_and_refusals(service, http):
    one = await instruments(http, service, instType="SPOT", instId="BTC-USDT")
    assert [r["instId"] for r in one["data"]] == ["BTC-USDT"]
    none = await instruments(http, service, instType="SPOT", instId="NOPE-USDT")
    assert none["data"] == []
    for params in ({}, {"instType": "FUTURES"}):
        refused = await instruments(http, service, **params)
        assert refused["code"] == "51000" and refused["data"] == [] and refused["msg"]


async def test_swap_instruments_count_whole_contracts(service, http):
    body = await instruments(http, service, instType="SWAP")
    assert body["code"] == "0" and body["data"]
    for rec in body["data"]:
        assert len(rec) == 28
        linear = rec["ctType"] == "linear"
        pair = (rec["ctValCcy"], rec["settleCcy"]) if linear else (rec["settleCcy"], rec["ctValCcy"])
        assert rec["instId"] == f"{pair[0]}-{pair[1]}-SWAP"
        assert linear or (rec["ctValCcy"], rec["ctType"]) == ("USD", "inverse")
        assert (rec["instType"], rec["lotSz"], rec["minSz"], rec["ctMult"]) == ("SWAP", "1", "1", "1")
        assert Decimal(rec["ctVal"]) > 0 and "e" not in rec["ctVal"].lower()
    assert {r["ctType"] for r in body["data"]} == {"linear", "inverse"}
    for inst_id in ("BTC-USDT-SWAP", "BTC-USD-SWAP"):
        one = await instruments(http, service, instType="SWAP", instId=inst_id)
        assert [r["instId"] for r in one["data"]] == [inst_id]


async def test_swap_list_names_each_instrument_once(http):
    # Two quotes of one base share its inverse swap.
    async with await start_service("key-1", "secret-1", instrument_pairs=["BTC/USDT", "BTC/USDC"]) as svc:
        body = await instruments(http, svc, instType="SWAP")
    ids = [r["instId"] for r in body["data"]]
    assert sorted(ids) == ["BTC-USD-SWAP", "BTC-USDC-SWAP", "BTC-USDT-SWAP"]


async def test_option_lists_by_family(service, http):
    for family in ("BTC-USD", "ETH-USD"):
        body = await instruments(http, service, instType="OPTION", instFamily=family)
        assert body["code"] == "0" and body["data"]
        for rec in body["data"]:
            assert len(rec) == 28
            assert (rec["instType"], rec["uly"], rec["instFamily"]) == ("OPTION", family, family)
            # BTC-USD-250328-90000-C: family, expiry day, strike, call or put.
            day, strike, kind = rec["instId"][len(family) + 1:].split("-")
            assert (strike, kind) == (rec["stk"], rec["optType"]) and kind in ("C", "P")
            assert len(day) == 6 and int(rec["expTime"]) % 1000 == 0
            assert Decimal(rec["ctMult"]) > 0 and int(rec["stk"]) > 0
        assert {r["optType"] for r in body["data"]} == {"C", "P"}
    for params in ({"instType": "OPTION"}, {"instType": "OPTION", "instFamily": "SOL-USD"}):
        refused = await instruments(http, service, **params)
        assert refused["code"] == "51000" and refused["data"] == []
