"""The local service's Bybit instruments endpoint."""

from __future__ import annotations

import json
from decimal import Decimal
from pathlib import Path

import aiohttp
import pytest

from testing.datasource_service import start_service

KEY, SECRET = "key-1", "secret-1"
NOW = 1_717_200_000_000
PATH = "/v5/market/instruments-info"
RECORD_KEYS = [
    "symbol", "contractType", "status", "baseCoin", "quoteCoin", "launchTime", "deliveryTime",
    "deliveryFeeRate", "priceScale", "leverageFilter", "priceFilter", "lotSizeFilter",
    "unifiedMarginTrade", "fundingInterval", "settleCoin",
]


@pytest.fixture
async def http():
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
        yield session


@pytest.fixture
async def service():
    svc = await start_service(KEY, SECRET, now_ms=lambda: NOW)
    yield svc
    await svc.close()


async def instruments(http, svc, **params):
    # No key headers: the route is public.
    async with http.get(svc.rest_url + PATH, params=params) as r:
        assert r.status == 200
        assert r.content_type == "application/json"
        return json.loads(await r.text())


async def test_generated_service_lists_linear_perpetuals_in_the_envelope(service, http):
    body = await instruments(http, service, category="linear")
    assert list(body) == ["retCode", "retMsg", "result", "retExtInfo", "time"]
    assert (body["retCode"], body["retMsg"], body["retExtInfo"], body["time"]) == (0, "OK", {}, NOW)
    result = body["result"]
    assert result["category"] == "linear" and result["nextPageCursor"] == ""
    symbols = [r["symbol"] for r in result["list"]]
    assert symbols == sorted(symbols) and "BTCUSDT" in symbols and "ETHUSDT" in symbols

    for rec in result["list"]:
        assert list(rec) == RECORD_KEYS
        assert rec["symbol"] == rec["baseCoin"] + rec["quoteCoin"]
        assert rec["settleCoin"] == rec["quoteCoin"]
        assert isinstance(rec["unifiedMarginTrade"], bool) and isinstance(rec["fundingInterval"], int)
        price, lot = rec["priceFilter"], rec["lotSizeFilter"]
        tick, step = Decimal(price["tickSize"]), Decimal(lot["qtyStep"])
        assert Decimal(price["minPrice"]) == tick < Decimal(price["maxPrice"])
        assert Decimal(price["maxPrice"]) % tick == 0
        assert Decimal(lot["minOrderQty"]) == step and Decimal(lot["maxOrderQty"]) % step == 0
        assert Decimal(lot["maxOrderQty"]) <= Decimal(lot["postOnlyMaxOrderQty"])
        assert int(rec["priceScale"]) == max(0, -tick.as_tuple().exponent)

    btc = next(r for r in result["list"] if r["symbol"] == "BTCUSDT")
    assert (btc["priceFilter"]["tickSize"], btc["lotSizeFilter"]["qtyStep"], btc["priceScale"]) == \
        ("0.1", "0.001", "1")

    log = list(service.control.requests)
    assert log[-1]["path"] == PATH and log[-1]["api_key"] is None


async def test_answers_are_deterministic_across_services(service, http):
    first = await instruments(http, service, category="linear")
    async with await start_service("other", "keys", now_ms=lambda: NOW) as again:
        assert await instruments(http, again, category="linear") == first


async def test_symbol_filter_and_cursor_pages_tile_the_list(service, http):
    full = (await instruments(http, service, category="linear"))["result"]["list"]
    assert len(full) > 2
    pages, cursor = [], ""
    while True:
        params = {"category": "linear", "limit": "2"}
        if cursor:
            params["cursor"] = cursor
        result = (await instruments(http, service, **params))["result"]
        assert len(result["list"]) <= 2
        pages += result["list"]
        cursor = result["nextPageCursor"]
        if not cursor:
            break
    assert pages == full

    one = (await instruments(http, service, category="linear", symbol="ETHUSDT"))["result"]["list"]
    assert [r["symbol"] for r in one] == ["ETHUSDT"]
    for missing in ("NOPEUSDT", "ethusdt"):
        assert (await instruments(http, service, category="linear", symbol=missing))["result"]["list"] == []


async def test_pages_cover_a_list_longer_than_the_largest_page(http):
    # More pairs than one reply may carry: every limit walks the whole list,
    # in order, each page full but the last, which names no further cursor.
    pairs = [f"C{i:04d}/USDT" for i in range(1203)]
    expected = [f"C{i:04d}USDT" for i in range(1203)]
    async with await start_service(KEY, SECRET, instrument_pairs=pairs, now_ms=lambda: NOW) as svc:
        for limit, size in ((None, 500), ("1000", 1000), ("250", 250)):
            symbols, cursor, sizes = [], "", []
            while True:
                params = {"category": "linear"}
                if limit is not None:
                    params["limit"] = limit
                if cursor:
                    params["cursor"] = cursor
                result = (await instruments(http, svc, **params))["result"]
                sizes.append(len(result["list"]))
                symbols += [r["symbol"] for r in result["list"]]
                cursor = result["nextPageCursor"]
                if not cursor:
                    break
            assert symbols == expected, limit
            assert sizes[:-1] == [size] * (len(sizes) - 1) and 0 < sizes[-1] <= size, limit

        beyond = (await instruments(http, svc, category="linear", cursor="5000"))["result"]
        assert (beyond["list"], beyond["nextPageCursor"]) == ([], "")


@pytest.mark.parametrize("params, detail", [
    ({}, "category is required"),
    ({"category": "option_spread"}, "category option_spread is not served"),
    ({"category": "linear", "limit": "0"}, "limit must be"),
    ({"category": "linear", "limit": "1001"}, "limit must be"),
    ({"category": "linear", "limit": "-1"}, "limit must be"),
    ({"category": "linear", "cursor": "abc"}, "invalid cursor"),
])
async def test_bad_parameters_answer_a_params_error(service, http, params, detail):
    body = await instruments(http, service, **params)
    assert body["retCode"] == 10001
    assert body["retMsg"].startswith("params error: ") and detail in body["retMsg"]
    assert body["result"] == {}


async def test_pairs_follow_the_candle_files_or_the_configuration(tmp_path, http):
    for name in ("candles-1h-SOL_USDT-bybit.csv", "candles-1d-SOL_USDT-binance.csv",
                 "candles-1h-ADA_USDC-okx.csv", "glassnode|1d|x.csv"):
        (tmp_path / name).write_text("start_time,open\n")
    async with await start_service(KEY, SECRET, csv_dir=str(tmp_path), now_ms=lambda: NOW) as svc:
        listed = (await instruments(http, svc, category="linear"))["result"]["list"]
        assert [r["symbol"] for r in listed] == ["ADAUSDC", "SOLUSDT"]
        assert listed[0]["settleCoin"] == "USDC"

    async with await start_service(KEY, SECRET, instrument_pairs=["PEPE/USDT"], now_ms=lambda: NOW) as svc:
        listed = (await instruments(http, svc, category="linear"))["result"]["list"]
        assert [(r["symbol"], r["baseCoin"]) for r in listed] == [("PEPEUSDT", "PEPE")]

    for bad in (["BTCUSDT"], ["/USDT"], ["BTC/"], ["A/B/C"]):
        with pytest.raises(ValueError, match="BASE/QUOTE"):
            await start_service(KEY, SECRET, instrument_pairs=bad)


async def test_reply_matches_the_fixture_the_cpp_tests_replay(http):
    # The C++ factory tests serve this file as the exchange's reply; it must
    # stay what the service really sends.
    fixture = Path(__file__).resolve().parents[2] / "data" / "bybit" / "service_instruments_linear.json"
    async with await start_service(KEY, SECRET, instrument_pairs=["BTC/USDT", "DOGE/USDT"],
                                   now_ms=lambda: 1_700_000_000_000) as svc:
        async with http.get(svc.rest_url + PATH, params={"category": "linear"}) as r:
            assert await r.text() == fixture.read_text().rstrip("\n")


async def test_spot_list_carries_the_spot_records_of_the_same_pairs(service, http):
    linear = (await instruments(http, service, category="linear"))["result"]["list"]
    result = (await instruments(http, service, category="spot"))["result"]
    assert result["category"] == "spot" and result["nextPageCursor"] == ""
    assert [r["symbol"] for r in result["list"]] == [r["symbol"] for r in linear]
    for rec in result["list"]:
        assert list(rec) == ["symbol", "baseCoin", "quoteCoin", "innovation", "status", "marginTrading",
                             "lotSizeFilter", "priceFilter"]
        lot = rec["lotSizeFilter"]
        assert Decimal(lot["minOrderQty"]) == Decimal(lot["basePrecision"]) < Decimal(lot["maxOrderQty"])
        assert Decimal(lot["minOrderAmt"]) < Decimal(lot["maxOrderAmt"])
    btc = next(r for r in result["list"] if r["symbol"] == "BTCUSDT")
    assert (btc["priceFilter"]["tickSize"], btc["lotSizeFilter"]["minOrderQty"]) == ("0.1", "0.001")
    # A page of one, followed by its cursor.
    first = (await instruments(http, service, category="spot", limit="1"))["result"]
    assert len(first["list"]) == 1 and first["nextPageCursor"] == "1"


async def test_copy_trading_list_carries_the_linear_contracts_in_its_own_shape(service, http):
    linear = (await instruments(http, service, category="linear"))["result"]["list"]
    async with http.get(service.rest_url + "/contract/v3/public/copytrading/symbol/list") as r:
        assert r.status == 200
        body = json.loads(await r.text())
    assert (body["retCode"], body["retMsg"], body["time"]) == (0, "OK", NOW)
    assert list(body["result"]) == ["list"]
    records = body["result"]["list"]
    assert [r["symbol"] for r in records] == [r["symbol"] for r in linear]
    for rec, lin in zip(records, linear):
        assert list(rec) == ["symbol", "baseCurrency", "quoteCurrency", "priceScale", "takerFee", "makerFee",
                             "fundingInterval", "leverageFilter", "priceFilter", "lotSizeFilter"]
        assert isinstance(rec["fundingInterval"], str)
        assert rec["priceFilter"] == lin["priceFilter"]
        assert list(rec["lotSizeFilter"]) == ["maxOrderQty", "minOrderQty", "qtyStep"]
        assert rec["lotSizeFilter"]["minOrderQty"] == lin["lotSizeFilter"]["minOrderQty"]
    log = list(service.control.requests)
    assert log[-1]["path"] == "/contract/v3/public/copytrading/symbol/list" and log[-1]["raw_query"] == ""


async def test_inverse_list_has_one_usd_contract_per_base_settled_in_it(service, http):
    linear = (await instruments(http, service, category="linear", limit="1000"))["result"]["list"]
    inverse = (await instruments(http, service, category="inverse", limit="1000"))["result"]["list"]
    assert [r["symbol"] for r in inverse] == sorted({r["baseCoin"] + "USD" for r in linear})
    for rec in inverse:
        assert rec["contractType"] == "InversePerpetual"
        assert (rec["quoteCoin"], rec["settleCoin"]) == ("USD", rec["baseCoin"])


async def test_option_list_pages_calls_and_puts_on_coming_fridays(service, http):
    first = (await instruments(http, service, category="option", limit="10"))["result"]
    assert first["category"] == "option" and first["nextPageCursor"] == "10" and len(first["list"]) == 10
    records = list(first["list"])
    cursor = first["nextPageCursor"]
    while cursor:
        page = (await instruments(http, service, category="option", limit="10", cursor=cursor))["result"]
        records += page["list"]
        cursor = page["nextPageCursor"]
    whole = (await instruments(http, service, category="option", limit="1000"))["result"]["list"]
    assert records == whole
    bases = {r["baseCoin"] for r in whole}
    assert "BTC" in bases and len(whole) == len(bases) * 3 * 3 * 2
    for rec in whole:
        base, day, strike, letter = rec["symbol"].split("-")
        assert base == rec["baseCoin"] and letter == {"Call": "C", "Put": "P"}[rec["optionsType"]]
        assert not day.startswith("0") and Decimal(strike) > 0
        assert (rec["quoteCoin"], rec["settleCoin"]) == ("USD", "USDC")
        assert int(rec["deliveryTime"]) > NOW
    btc_days = {r["symbol"].split("-")[1] for r in whole if r["baseCoin"] == "BTC"}
    assert btc_days == {"7JUN24", "14JUN24", "21JUN24"}  # NOW is Saturday 1 June 2024
