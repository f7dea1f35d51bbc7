"""The local data service: protocol, determinism, fault injection."""

from __future__ import annotations

import asyncio
import calendar
import csv
import io
import json
import os
import subprocess
import sys
import time
from decimal import Decimal
from pathlib import Path

import aiohttp
import pytest
import yarl
from hypothesis import given, settings, strategies as st

from testing.datasource_service import start_service
from testing.datasource_service.source import CsvSource, GeneratedSource, SourceError, csv_file_name
from testing.datasource_service.topics import parse_topic

KEY, SECRET = "key-1", "secret-1"
HEADERS = {"x-orvane-api-key": KEY, "x-orvane-api-secret": SECRET}
H = 3_600_000
DAY = 24 * H
T2024 = calendar.timegm((2024, 1, 1, 0, 0, 0)) * 1000
NOW = calendar.timegm((2024, 6, 1, 0, 0, 0)) * 1000
BTC_1H = "candles-1h-BTC/USDT-bybit|Normalized"
ROOT = Path(__file__).resolve().parents[3]


class Clock:
    def __init__(self, now: int = NOW):
        self.now = now

    def __call__(self) -> int:
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
async def service(clock):
    svc = await start_service(KEY, SECRET, now_ms=clock, tick_seconds=0.02)
    yield svc
    await svc.close()


@pytest.fixture
async def http():
    # A fresh connection per request, as the engine's client does (and no
    # silent retry on a reused connection that the service cut).
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
        yield session


async def get(http, service, path, params=None, headers=HEADERS):
    async with http.get(service.rest_url + path, params=params, headers=headers) as r:
        return r.status, json.loads(await r.text())


async def candles(http, service, topic, count, start):
    params = {"topics": json.dumps([topic], separators=(",", ":")), "count": str(count),
              "start": str(start)}
    return await get(http, service, "/historical_candles_normalized", params)


async def data(http, service, topic):
    params = {"topics": json.dumps([topic], separators=(",", ":"))}
    return await get(http, service, "/historical_data_normalized", params)


def ends(rows):
    return [int(r["end_time"]) for r in rows]


# ---------------------------------------------------------------- generated data

@settings(max_examples=60, deadline=None)
@given(topic=st.sampled_from([
           "candles-1m-BTC/USDT-bybit", "candles-1M-ETH/USDT-okx", "candles-4h-PEPE/USDT-binance",
           "coinglass|1h|futures/fundingRate/ohlc-history?symbol=BTC", "glassnode|1d|addresses/active"]),
       bar=st.integers(-10**6, 10**7), seed=st.integers(0, 3))
def test_generated_rows_are_consistent_and_deterministic(topic, bar, seed):
    t = parse_topic(topic)
    src = GeneratedSource(seed)
    hi = (bar + 3) * t.interval_ms
    window = src.rows(t, None, hi, 3)
    assert window == GeneratedSource(seed).rows(t, None, hi, 3)
    # the same bar asked through another window is the same row
    assert window[-1] == src.rows(t, bar * t.interval_ms, hi + 50 * t.interval_ms, 100)[2]
    for a, b in zip(window, window[1:]):
        assert int(b["start_time"]) == int(a["end_time"]) == int(a["start_time"]) + t.interval_ms
    for row in window:
        if "open" in row:
            o, h, lo, c = (float(row[k]) for k in ("open", "high", "low", "close"))
            assert 0 < lo <= min(o, c) and max(o, c) <= h
        if "volume" in row:
            assert float(row["volume"]) > 0
        assert all(isinstance(v, str) for v in row.values())


def test_seed_and_topic_change_the_series():
    t = parse_topic("candles-1h-BTC/USDT-bybit")
    rows = GeneratedSource(0).rows(t, None, T2024, 5)
    assert rows != GeneratedSource(1).rows(t, None, T2024, 5)
    assert rows != GeneratedSource(0).rows(parse_topic("candles-1h-BTC/USDT-okx"), None, T2024, 5)
    # consecutive candles join: each opens at the previous close
    assert all(a["close"] == b["open"] for a, b in zip(rows, rows[1:]))


@pytest.mark.parametrize("interval", ["5m", "1h", "4h", "1d"])
def test_a_pairs_coarser_candles_are_made_from_its_one_minute_candles(interval):
    coarse = parse_topic(f"candles-{interval}-BTC/USDT-bybit")
    minutes = parse_topic("candles-1m-BTC/USDT-bybit")
    src = GeneratedSource(0)
    bars = src.rows(coarse, None, T2024 + 2 * coarse.interval_ms, 2)
    assert [int(b["start_time"]) for b in bars] == [T2024, T2024 + coarse.interval_ms]
    for bar in bars:
        start, end = int(bar["start_time"]), int(bar["end_time"])
        fine = src.rows(minutes, start, end, 10**6)
        assert len(fine) == (end - start) // minutes.interval_ms
        assert bar["open"] == fine[0]["open"] and bar["close"] == fine[-1]["close"]
        assert float(bar["high"]) == max(float(r["high"]) for r in fine)
        assert float(bar["low"]) == min(float(r["low"]) for r in fine)
        assert float(bar["volume"]) == pytest.approx(sum(float(r["volume"]) for r in fine), abs=0.002)
    # The other pairs and a longer candle's walk stay apart.
    assert bars[0]["open"] != src.rows(parse_topic(f"candles-{interval}-ETH/USDT-bybit"), None, T2024 + coarse.interval_ms, 1)[0]["open"]


# ------------------------------------------------------------------ REST: candles

async def test_candle_pages_tile_exactly(service, http):
    # The engine asks for 2500 candles ending at E as pages of 1000, 1000 and
    # 500, each starting 1000 intervals before the last.
    end = T2024
    pages = []
    for k, count in enumerate((1000, 1000, 500)):
        status, body = await candles(http, service, BTC_1H, count, end - k * 1000 * H)
        assert status == 200 and list(body) == [BTC_1H]
        pages.append(body[BTC_1H])
    merged = pages[2] + pages[1] + pages[0]
    assert ends(merged) == [end - i * H for i in range(2499, -1, -1)]
    # the same candles in one go, and again: identical
    _, again = await candles(http, service, BTC_1H, 1000, end)
    assert again[BTC_1H] == pages[0]


async def test_candle_page_edges(service, http, clock):
    # "start" not on a bar boundary: candles that end at or before it
    _, body = await candles(http, service, BTC_1H, 2, T2024 + H // 2)
    assert ends(body[BTC_1H]) == [T2024 - H, T2024]
    # candles that have not closed by the service's clock do not exist yet
    clock.now = T2024 + 90 * 60_000
    _, body = await candles(http, service, BTC_1H, 3, T2024 + 10 * H)
    assert ends(body[BTC_1H]) == [T2024 - H, T2024, T2024 + H]
    _, body = await candles(http, service, BTC_1H, 0, T2024)
    assert body == {BTC_1H: []}
    # at most 1000 candles per page
    _, body = await candles(http, service, BTC_1H, 5000, T2024)
    assert len(body[BTC_1H]) == 1000


@pytest.mark.parametrize("params, message", [
    ({}, "Missing parameter: topics"),
    ({"topics": "candles-1h-BTC/USDT-bybit", "count": "1", "start": "0"}, "JSON array"),
    ({"topics": '[1]', "count": "1", "start": "0"}, "JSON array"),
    ({"topics": "[]", "count": "1", "start": "0"}, "empty"),
    ({"topics": f'["{BTC_1H}"]', "start": "0"}, "Missing parameter: count"),
    ({"topics": f'["{BTC_1H}"]', "count": "1.5", "start": "0"}, "count must be an integer"),
    ({"topics": f'["{BTC_1H}"]', "count": "-1", "start": "0"}, "must not be negative"),
    ({"topics": f'["{BTC_1H}"]', "count": "1"}, "Missing parameter: start"),
    ({"topics": f'["{BTC_1H}"]', "count": "1", "start": " 5"}, "start must be an integer"),
    ({"topics": f'["{BTC_1H}"]', "count": "1", "start": "9" * 40}, "start must be an integer"),
    ({"topics": '["candles-8h-BTC/USDT-bybit"]', "count": "1", "start": "0"}, "Invalid interval"),
    ({"topics": '["candles-1h-BTCUSDT-bybit"]', "count": "1", "start": "0"}, "Invalid topic"),
    ({"topics": '["candles-1h-BTC/USDT-kraken"]', "count": "1", "start": "0"}, "Unsupported exchange"),
    ({"topics": '["glassnode|1d|a"]', "count": "1", "start": "0"}, "not a candle topic"),
])
async def test_candle_requests_refused(service, http, params, message):
    status, body = await get(http, service, "/historical_candles_normalized", params)
    assert status == 400
    assert list(body) == ["error"] and message in body["error"]


@pytest.mark.parametrize("headers", [
    {}, {"x-orvane-api-key": KEY}, {"x-orvane-api-key": KEY, "x-orvane-api-secret": "x"},
    {"x-orvane-api-key": "x", "x-orvane-api-secret": SECRET},
])
async def test_wrong_keys_get_unauthorized(service, http, headers):
    for path in ("/historical_candles_normalized", "/historical_data_normalized", "/admin/state"):
        status, body = await get(http, service, path, {"topics": f'["{BTC_1H}"]'}, headers)
        assert (status, body) == (401, {"error": "Unauthorized"})


async def test_requests_are_logged_as_sent(service, http):
    raw = "topics=%5B%22candles-1h-BTC%2FUSDT-bybit%7CNormalized%22%5D&count=1&start=0"
    url = yarl.URL(f"{service.rest_url}/historical_candles_normalized?{raw}", encoded=True)
    async with http.get(url, headers=HEADERS) as r:
        assert r.status == 200
    [req] = service.control.requests
    assert req["raw_query"] == raw
    assert req["query"] == [["topics", f'["{BTC_1H}"]'], ["count", "1"], ["start", "0"]]
    assert req["api_key"] == KEY and req["has_secret"]


# --------------------------------------------------------------- REST: data series

OI = "coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&symbol=BTCUSDT&interval=1h"


async def test_coinglass_pages_tile_without_overlap(service, http):
    # The engine pages a 2500-hour window backwards: (E-1000h, E), (E-2000h,
    # E-1000h), then the remaining 500 hours.
    s, e = T2024 // 1000, T2024 // 1000 + 2500 * 3600
    windows = [(e - 1000 * 3600, e), (e - 2000 * 3600, e - 1000 * 3600), (s, e - 2000 * 3600)]
    rows = []
    for lo, hi in windows:
        topic = f"{OI}&startTime={lo}&endTime={hi}|Normalized"
        status, body = await data(http, service, topic)
        assert status == 200 and list(body) == [topic]
        rows += body[topic]
    assert sorted(ends(rows)) == [T2024 + (i + 1) * H for i in range(2500)]
    assert len(set(ends(rows))) == 2500
    assert {"open", "high", "low", "close", "value"} <= set(rows[0])


async def test_data_windows_by_provider(service, http, clock):
    cases = {
        # coinglass: seconds, rows starting at or after the start and ending by the end
        f"{OI}&startTime={T2024 // 1000}&endTime={T2024 // 1000 + 3 * 3600}":
            [T2024 + H, T2024 + 2 * H, T2024 + 3 * H],
        # the provider's own interval parameter sets the bar length
        f"{OI.replace('interval=1h', 'interval=4h')}&startTime={T2024 // 1000}&endTime={T2024 // 1000 + 8 * 3600}":
            [T2024 + 4 * H, T2024 + 8 * H],
        # limit keeps the latest rows
        f"{OI}&limit=2&startTime={T2024 // 1000}&endTime={T2024 // 1000 + 5 * 3600}":
            [T2024 + 4 * H, T2024 + 5 * H],
        f"glassnode|1d|addresses/active?a=BTC&s={T2024 // 1000}&u={T2024 // 1000 + 2 * 86400}":
            [T2024 + DAY, T2024 + 2 * DAY],
        "cryptoquant|1d|btc/market-data/price?window=day&from=20240101T000000&to=20240103T000000&limit=100000":
            [T2024 + DAY, T2024 + 2 * DAY],
        # a count-based window: the latest rows up to "to"
        "cryptoquant|1d|btc/market-data/price?window=day&to=20240103T000000&limit=1":
            [T2024 + 2 * DAY],
        # an empty or inverted window is an empty list, not an error
        f"{OI}&startTime={T2024 // 1000}&endTime={T2024 // 1000 - 3600}": [],
        # no window at all: rows up to the service's clock
        "glassnode|1h|market/price_usd_close?a=BTC&limit=2": [NOW - H, NOW],
        # a window past the service's clock (asked by a clock ahead of it):
        # as wide, ending at the service's now
        f"{OI}&startTime={NOW // 1000 + 3600}&endTime={NOW // 1000 + 3 * 3600}": [NOW - H, NOW],
    }
    for topic, expected in cases.items():
        status, body = await data(http, service, topic + "|Normalized")
        assert status == 200, body
        assert ends(body[topic + "|Normalized"]) == expected, topic


@pytest.mark.parametrize("topic, message", [
    (f"{OI}&startTime=abc&endTime=1", "startTime must be an integer"),
    ("glassnode|1d|a?s=1.5", "s must be an integer"),
    ("cryptoquant|1d|p?from=2024-01-01", "Parameter from"),
    ("cryptoquant|1d|p?to=20241301T000000", "Parameter to"),
    ("cryptoquant|1d|p?limit=-5", "must not be negative"),
    ("coinglass2|1h|p", "Unsupported provider"),
    ("coinglass|8h|p", "Invalid interval"),
    ("coinglass|1h", "Invalid topic"),
    ("coinglass|1h|p?a=1?b=2", "Invalid topic"),
    (BTC_1H, "not a data-series topic"),
])
async def test_data_requests_refused(service, http, topic, message):
    status, body = await data(http, service, topic)
    assert status == 400 and message in body["error"]


def provider_time(ms):
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime(ms // 1000))


async def test_cryptoquant_backward_paging_ends_and_covers_the_window(service, http):
    # The engine's loop: ask again with "to" moved to the end of the page's
    # first row until a first row starts at "from" (or repeats).
    base = "cryptoquant|1d|p?window=day&from=20240101T000000&limit=7"
    request, rows, last_first = base + "&to=20240201T000000|Normalized", [], 0
    for _ in range(20):
        status, body = await data(http, service, request)
        assert status == 200
        page = body[request]
        first_start = int(page[0]["start_time"])
        rows += page
        if first_start <= T2024 or first_start == last_first:
            break
        last_first = first_start
        request = f"{base}&to={provider_time(int(page[0]['end_time']))}|Normalized"
    else:
        raise AssertionError("paging did not end")
    assert first_start == T2024
    assert sorted(set(ends(rows))) == [T2024 + (i + 1) * DAY for i in range(31)]


# --------------------------------------------------------------------- CSV source

async def test_csv_directory_serves_its_rows(tmp_path, http, clock):
    topic = parse_topic("candles-1h-BTC/USDT-bybit")
    lines = ["start_time,open,high,low,close,volume"]
    lines += [f"{T2024 + i * H},{i},{i + 1},{i},{i},1" for i in (2, 0, 1)]  # unsorted
    (tmp_path / csv_file_name(topic)).write_text("\n".join(lines) + "\n")
    dq = parse_topic("glassnode|1d|addresses/active?a=BTC&s=1&u=2")
    assert csv_file_name(dq) == "glassnode|1d|addresses_active?a=BTC.csv"
    (tmp_path / csv_file_name(dq)).write_text("start_time,end_time,value\nx,1,2\n")
    async with await start_service(KEY, SECRET, csv_dir=str(tmp_path), now_ms=clock) as svc:
        _, body = await candles(http, svc, BTC_1H, 2, T2024 + 10 * H)
        assert ends(body[BTC_1H]) == [T2024 + 2 * H, T2024 + 3 * H]
        assert body[BTC_1H][0]["open"] == "1" and body[BTC_1H][0]["confirm"] == "true"
        status, body = await candles(http, svc, "candles-1h-ETH/USDT-bybit", 2, T2024)
        assert status == 400 and "no data file" in body["error"]
        status, body = await data(http, svc, "glassnode|1d|addresses/active?a=BTC&s=0&u=9")
        assert status == 500 and "must be integers" in body["error"]



async def test_pairs_of_csv_files_are_listed_with_the_tick_of_their_prices(tmp_path, http, clock):
    # PEPE written with 8 decimals, BTC at a million with one, SOL in whole
    # units (one with an exponent), ETH in a file without prices to go by.
    # Each keeps the tick of its usual price where that is finer.
    files = {
        "PEPE_USDT": [("0.00001234", "0.00001301", "0.00001200", "0.0000125")],
        "BTC_USDT": [("1000000", "1000100.5", "999000", "1000050")],
        "SOL_USDT": [("100", "2E+2", "90", "150")],
    }
    for pair, rows in files.items():
        with open(tmp_path / f"candles-1m-{pair}-bybit.csv", "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["start_time", "open", "high", "low", "close", "volume"])
            for i, row in enumerate(rows):
                w.writerow([T2024 + i * 60_000, *row, 1])
    (tmp_path / "candles-1m-ETH_USDT-bybit.csv").write_text("start_time,volume\n1,1\n")
    expected = {"PEPEUSDT": "0.00000001", "BTCUSDT": "0.1", "SOLUSDT": "0.001", "ETHUSDT": "0.01"}
    async with await start_service(KEY, SECRET, csv_dir=str(tmp_path), now_ms=clock) as svc:
        async def get(path, **params):
            async with http.get(svc.rest_url + path, params=params) as r:
                return json.loads(await r.text())

        bybit = (await get("/v5/market/instruments-info", category="linear"))["result"]["list"]
        binance = (await get("/fapi/v1/exchangeInfo"))["symbols"]
        okx = [r for r in (await get("/api/v5/public/instruments", instType="SWAP"))["data"]
               if r["instId"].endswith("-USDT-SWAP")]
    listed = {r["symbol"]: (r["priceFilter"], r["lotSizeFilter"]) for r in bybit}
    assert {s: f[0]["tickSize"] for s, f in listed.items()} == expected
    assert {r["symbol"]: r["filters"][0]["tickSize"] for r in binance} == expected
    assert {r["instId"].split("-")[0] + "USDT": r["tickSz"] for r in okx} == expected
    for pair, rows in files.items():
        price_filter, lot = listed[pair.replace("_", "")]
        tick = Decimal(price_filter["tickSize"])
        for text in (t for row in rows for t in row):
            # Every price of the data is a price an order can take.
            assert Decimal(text) % tick == 0, (pair, text)
            assert Decimal(price_filter["minPrice"]) <= Decimal(text) <= Decimal(price_filter["maxPrice"])
        # The quantity bounds match the price: a step worth little, a
        # maximum worth much.
        close = Decimal(rows[-1][3])
        assert Decimal(lot["qtyStep"]) * close <= 50 and Decimal(lot["maxOrderQty"]) * close >= 1_000_000, pair


@pytest.mark.parametrize("ends_in_order", [True, False])
def test_csv_pages_match_a_scan_of_the_file(tmp_path, ends_in_order):
    # Pages are found by binary search; they must be exactly the rows a scan
    # of the whole file picks: start >= lo, end <= hi, the latest `limit`.
    topic = parse_topic("candles-1h-BTC/USDT-bybit")
    starts = [T2024 + i * H for i in (5, 0, 3, 1, 4, 2, 6, 7, 8, 9)]
    lengths = [H] * 10 if ends_in_order else [H, 5 * H, H, H, 3 * H, H, H, 2 * H, H, H]
    lines = ["start_time,end_time,close"] + [f"{s},{s + n},{i}" for i, (s, n) in enumerate(zip(starts, lengths))]
    (tmp_path / csv_file_name(topic)).write_text("\n".join(lines) + "\n")
    source = CsvSource(tmp_path)
    table = sorted((s, s + n, str(i)) for i, (s, n) in enumerate(zip(starts, lengths)))
    times = [None, T2024 - H] + [T2024 + k * H for k in range(0, 13)]
    for lo in times:
        for hi in times[1:]:
            for limit in (0, 1, 3, 20):
                want = [c for s, e, c in table if (lo is None or s >= lo) and e <= hi][-limit:] if limit else []
                got = source.rows(topic, lo, hi, limit)
                assert [r["close"] for r in got] == want, (lo, hi, limit)
    got = source.rows(topic, None, T2024 + 20 * H, 2)
    got[0]["close"] = "changed"  # pages are copies
    assert source.rows(topic, None, T2024 + 20 * H, 2)[0]["close"] != "changed"


def _rows_of_a_dict_per_line(text: str, bar: int) -> list[list[tuple[str, str]]]:
    """The rows a CSV text gives when each line is read as a dict."""
    rows = []
    for raw in csv.DictReader(io.StringIO(text)):
        row = {k: v.strip() for k, v in raw.items()}
        if row.get("end_time", "") == "":
            row["end_time"] = str(int(row["start_time"]) + bar)
        row.setdefault("confirm", "true")
        rows.append(row)
    rows.sort(key=lambda r: int(r["start_time"]))
    return [list(r.items()) for r in rows]


@pytest.mark.parametrize("text, error", [
    ("start_time,end_time,v\n 7 , ,a\n\n2,5, b \n", None),  # stripped, end filled, blank line skipped
    ("v,start_time,close,v\n1,2,3,4\n0,1,2,9\n", None),  # a repeated name: last column, first place
    ("start_time,close,confirm\n1,2,false\n", None),  # a confirm column is served as it stands
    ('start_time,a%s,b\n1,"q""x",\\ \n2,é,"t\tab"\n3,x,y\n', None),  # texts JSON must escape
    ("start_time,v\n1,a\n\n2\n", "line 3: wrong number of fields"),
    ("start_time,v\n1,a,b\n", "line 2: wrong number of fields"),
    ("v\n1\n", "has no start_time column"),
    ("\nstart_time\n1\n", "has no start_time column"),
    ("start_time,end_time\n1,x\n", "line 2: times must be integers"),
])
def test_csv_rows_are_those_of_a_dict_per_line(tmp_path, text, error):
    topic = parse_topic("candles-1h-BTC/USDT-bybit")
    (tmp_path / csv_file_name(topic)).write_text(text)
    source = CsvSource(tmp_path)
    if error is not None:
        with pytest.raises(SourceError, match=error):
            source.rows(topic, None, 10**15, 100)
        return
    got = [list(r.items()) for r in source.rows(topic, None, 10**15, 100)]
    assert got == _rows_of_a_dict_per_line(text, H)
    # The JSON text of a page is the one json.dumps writes for its rows.
    for limit in (1, 100):
        rows = source.rows(topic, None, 10**15, limit)
        assert source.rows_json(topic, None, 10**15, limit) == json.dumps(rows, separators=(",", ":"))


# ------------------------------------------------------------------ REST faults

async def test_rest_faults(service, http):
    control = service.control
    control.fail_rest(1, 502, "<html>bad gateway</html>")
    async with http.get(service.rest_url + "/historical_data_normalized", headers=HEADERS) as r:
        assert (r.status, await r.text()) == (502, "<html>bad gateway</html>")

    control.drop_rest(1)  # raw request: aiohttp's client would quietly retry
    host, port = service.rest_url.removeprefix("http://").split(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    writer.write(b"GET /historical_data_normalized HTTP/1.1\r\nHost: x\r\n"
                 + "".join(f"{k}: {v}\r\n" for k, v in HEADERS.items()).encode() + b"\r\n")
    assert await asyncio.wait_for(reader.read(), 2) == b""  # closed without an answer
    writer.close()

    control.stall_rest(1, seconds=30)
    with pytest.raises(asyncio.TimeoutError):
        async with http.get(service.rest_url + "/historical_data_normalized", headers=HEADERS,
                            timeout=aiohttp.ClientTimeout(total=0.3)):
            pass
    # faults are used up: the next request is answered normally
    status, _ = await candles(http, service, BTC_1H, 1, T2024)
    assert status == 200

    control.stall_rest(1, seconds=0.05)  # a short stall still answers
    status, _ = await candles(http, service, BTC_1H, 1, T2024)
    assert status == 200


# ----------------------------------------------------------------------- stream

def subscription(topics, key=KEY, secret=SECRET):
    return json.dumps({"api_key": key, "api_secret": secret, "topics": topics},
                      separators=(",", ":"))


async def receive_kind(ws, kind, seconds=2.0):
    """The next message of this kind (others skipped), or None after ``seconds``."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while (left := deadline - loop.time()) > 0:
        try:
            msg = await ws.receive(timeout=left)
        except asyncio.TimeoutError:
            return None
        if msg.type == kind:
            return msg
    return None


async def closed_frames(ws, count, seconds=2.0):
    """The next ``count`` text frames that are not candles in progress."""
    found = []
    while len(found) < count:
        msg = await receive_kind(ws, aiohttp.WSMsgType.TEXT, seconds)
        assert msg is not None, f"only {found} arrived"
        if '"confirm":"false"' not in msg.data:
            found.append(msg.data)
    return found


async def next_json(ws, timeout=2.0):
    msg = await ws.receive(timeout=timeout)
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return json.loads(msg.data)


async def test_stream_sends_frames_for_the_subscribed_texts(service, http, clock):
    candle = "candles-1m-BTC/USDT-bybit|Normalized-v2"
    series = "glassnode|1h|market/price_usd_close?a=BTC|Normalized-v2"
    clock.now = NOW + 30_000  # half-way through a minute candle
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([candle, "coinglass|1h", series]))
        assert await next_json(ws) == {"error": "Invalid topic: coinglass|1h"}
        topic, rows = await next_json(ws)
        assert topic == candle and rows[0]["confirm"] == "false"
        assert rows[0]["start_time"] == str(NOW)
        # the minute and the hour close: each is sent once, as closed
        clock.now = NOW + H + 1
        got = dict(json.loads(text) for text in await closed_frames(ws, 2))
        assert got[series][-1]["end_time"] == str(NOW + H)
        assert got[candle][-1]["confirm"] == "true" and got[candle][-1]["end_time"] == str(NOW + H)
        assert len(got[candle]) == 10  # a long gap is caught up with the latest rows only
    assert list(service.control.subscriptions) == [
        {"api_key": KEY, "topics": [candle, "coinglass|1h", series]}]


async def test_stream_leaves_out_skipped_rows_and_goes_on_after_an_emitted_row(service, http, clock):
    candle = "candles-1m-BTC/USDT-bybit|Normalized-v2"
    m = 60_000
    clock.now = NOW + 30_000
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([candle]))
        await next_json(ws)  # the first tick: the minute in progress
        service.control.skip_rows("candles-1m-BTC/USDT-bybit", 2)
        clock.now = NOW + 5 * m + 1
        (frame,) = await closed_frames(ws, 1)
        assert [r["end_time"] for r in json.loads(frame)[1]] == [str(NOW + k * m) for k in (3, 4, 5)]
        # Emitted rows close one after another, ahead of the clock; the
        # stream goes on after the last.
        assert await service.control.emit_now() == 1
        assert await service.control.emit_now() == 1
        emitted = await closed_frames(ws, 2)
        assert [json.loads(f)[1][0]["end_time"] for f in emitted] == [str(NOW + 6 * m), str(NOW + 7 * m)]
        clock.now = NOW + 8 * m + 1
        (frame,) = await closed_frames(ws, 1)
        assert [r["end_time"] for r in json.loads(frame)[1]] == [str(NOW + 8 * m)]
    assert service.control.state()["pending_skips"] == {}


@pytest.mark.parametrize("hold", ["paused", "frozen"])
async def test_rows_that_close_after_the_subscription_are_sent_though_no_tick_came_between(service, http, clock,
                                                                                          hold):
    """The stream goes on from the subscription, not from its first tick:
    rows that close before that tick (the service paused or frozen from
    the start) come with it."""
    clock.now = NOW + 30_000
    service.control.set_streaming(False)
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([BTC_1H]))
        await service.control.wait_subscribed()
        if hold == "frozen":
            service.control.set_streaming(True)
            service.control.freeze()
        clock.now = NOW + 2 * H + 1  # two hours close
        service.control.freeze(False)
        service.control.set_streaming(True)
        # Candles in progress keep coming meanwhile: the wait is bounded.
        (frame,) = await asyncio.wait_for(closed_frames(ws, 1), 10)
        assert ends(json.loads(frame)[1]) == [NOW + H, NOW + 2 * H]


@pytest.mark.parametrize("first, reply", [
    (subscription([BTC_1H], secret="wrong"), {"error": "Unauthorized"}),
    ('{"api_key":"\\ud800","api_secret":"x","topics":[]}', {"error": "Unauthorized"}),
    ("not json", {"error": "Invalid subscription: not JSON"}),
    (json.dumps({"api_key": KEY, "api_secret": SECRET, "topics": "x"}),
     {"error": "Invalid subscription: topics must be an array of strings"}),
    (json.dumps([KEY, SECRET]), {"error": "Invalid subscription: expected an object"}),
])
async def test_refused_subscription_is_answered_then_closed(service, http, first, reply):
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(first)
        assert await next_json(ws) == reply
        msg = await ws.receive(timeout=2)
        assert msg.type == aiohttp.WSMsgType.CLOSE
    assert "wrong" not in json.dumps(service.control.state())  # the secret is never kept


async def test_pings_echoed_and_connection_silenced_on_demand(service, http):
    async with http.ws_connect(service.ws_url, autoping=False) as ws:
        await ws.send_str(subscription([BTC_1H]))
        await service.control.wait_subscribed()
        await ws.ping(b"abc")
        assert (await receive_kind(ws, aiohttp.WSMsgType.PONG)).data == b"abc"
        # no pong and no data: the connection falls silent
        service.control.set_answer_pings(False)
        service.control.set_streaming(False)
        await receive_kind(ws, None, 0.1)  # drain frames already under way
        await ws.ping(b"x")
        with pytest.raises(asyncio.TimeoutError):
            await ws.receive(timeout=0.3)
        service.control.set_streaming(True)
        assert await receive_kind(ws, aiohttp.WSMsgType.TEXT) is not None
        # the service's own pings reach the client; its pongs are recorded
        assert await service.control.ping_clients(b"hello") == 1
        assert (await receive_kind(ws, aiohttp.WSMsgType.PING)).data == b"hello"
        await ws.pong(b"hello")
        for _ in range(100):
            if service.control.pongs:
                break
            await asyncio.sleep(0.01)
        assert list(service.control.pongs) == [b"hello"]


@pytest.mark.parametrize("mode", ["close", "abort"])
async def test_dropped_streams_can_reconnect(service, http, mode):
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([BTC_1H]))
        await service.control.wait_subscribed()
        assert await service.control.drop_streams(mode) == 1
        while (msg := await ws.receive(timeout=2)).type == aiohttp.WSMsgType.TEXT:
            pass
        assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED,
                            aiohttp.WSMsgType.ERROR)
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([BTC_1H]))
        topic, _ = await next_json(ws)
        assert topic == BTC_1H


async def test_a_frozen_service_answers_nothing_until_thawed_and_a_restarted_one_serves_again(service, http,
                                                                                             clock):
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([BTC_1H]))
        await service.control.wait_subscribed()
        clock.now = NOW + 30_000
        await next_json(ws)
        service.control.freeze()
        asked = asyncio.ensure_future(candles(http, service, BTC_1H, 1, NOW))
        clock.now = NOW + 2 * H + 1  # two hours close while frozen
        with pytest.raises(asyncio.TimeoutError):  # silent, once frames on their way are read
            for _ in range(20):
                await ws.receive(timeout=0.3)
        assert not asked.done()
        service.control.freeze(False)
        assert (await asked)[0] == 200
        # what closed meanwhile comes on thawing
        _, rows = await next_json(ws)
        assert ends(rows) == [NOW + H, NOW + 2 * H]
    old = service.control
    await service.restart(down_seconds=0.1)
    assert service.control is not old
    status, body = await candles(http, service, BTC_1H, 1, NOW)
    assert status == 200 and ends(body[BTC_1H]) == [NOW]


async def test_handshake_rejection_and_injected_frames(service, http):
    service.control.reject_ws(1, 403, "forbidden")
    with pytest.raises(aiohttp.WSServerHandshakeError) as e:
        await http.ws_connect(service.ws_url)
    assert e.value.status == 403
    async with http.ws_connect(service.ws_url) as ws:
        await ws.send_str(subscription([BTC_1H]))
        await service.control.wait_subscribed()
        assert await service.control.push(BTC_1H, [{"a": "1"}]) == 1
        assert await service.control.push("other", [{"a": "1"}]) == 0
        assert await service.control.send_raw('["x", [{"a": 1}]]') == 1
        assert await service.control.emit_now() == 1
        seen = await closed_frames(ws, 3)
        assert seen[0] == json.dumps([BTC_1H, [{"a": "1"}]], separators=(",", ":"))
        assert seen[1] == '["x", [{"a": 1}]]'
        topic, rows = json.loads(seen[2])
        # the hour in progress, as closed
        assert topic == BTC_1H and rows[0]["end_time"] == str(NOW + H) and rows[0]["confirm"] == "true"


# ------------------------------------------------------------- admin and start-up

async def test_admin_endpoints_drive_the_control(service, http):
    url = service.rest_url + "/admin/"
    async with http.post(url + "fail_rest?count=2&status=500", data="oops", headers=HEADERS) as r:
        assert r.status == 200
    async with http.post(url + "pings?answer=maybe", headers=HEADERS) as r:
        assert r.status == 400 and "answer" in (await r.json())["error"]
    async with http.post(url + "explode", headers=HEADERS) as r:
        assert r.status == 404
    status, state = await get(http, service, "/admin/state")
    assert state["pending_rest_faults"] == 2
    async with http.post(url + "reset", headers=HEADERS) as r:
        assert r.status == 200
    assert service.control.state()["pending_rest_faults"] == 0
    # A 429 with its Retry-After, an HTML page, then an answer cut in half.
    for query, body in [("status=429&retry_after=2", '{"error":"slow"}'),
                        ("status=200&content_type=text/html", "<html></html>")]:
        async with http.post(url + "fail_rest?" + query, data=body, headers=HEADERS) as r:
            assert r.status == 200
    async with http.post(url + "cut_rest?how=text", headers=HEADERS) as r:
        assert r.status == 200
    async with http.post(url + "cut_rest?how=sideways", headers=HEADERS) as r:
        assert r.status == 400
    params = {"topics": f'["{BTC_1H}"]', "count": "2", "start": str(NOW)}
    page = service.rest_url + "/historical_candles_normalized"
    async with http.get(page, params=params, headers=HEADERS) as r:
        assert (r.status, r.headers["Retry-After"], await r.text()) == (429, "2", '{"error":"slow"}')
    async with http.get(page, params=params, headers=HEADERS) as r:
        assert (r.status, r.content_type, await r.text()) == (200, "text/html", "<html></html>")
    async with http.get(page, params=params, headers=HEADERS) as r:
        cut = await r.text()
    async with http.get(page, params=params, headers=HEADERS) as r:
        whole = await r.text()
    assert r.status == 200 and cut == whole[:len(whole) // 2]


async def test_in_process_start_refuses_non_loopback():
    with pytest.raises(ValueError, match="non-loopback"):
        await start_service(KEY, SECRET, host="0.0.0.0")


def test_command_line_start_prints_its_urls():
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    proc = subprocess.Popen(
        [sys.executable, "-m", "testing.datasource_service", "--port", "0",
         "--api-key", KEY, "--api-secret", SECRET, "--seed", "3"],
        cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        word, rest_url, ws_url = proc.stdout.readline().split()
        assert word == "READY" and rest_url.startswith("http://127.0.0.1:")
        assert ws_url == rest_url.replace("http://", "ws://") + "/ws"

        async def probe():
            async with aiohttp.ClientSession() as s:
                async with s.get(rest_url + "/historical_candles_normalized", headers=HEADERS,
                                 params={"topics": f'["{BTC_1H}"]', "count": "1",
                                         "start": str(T2024)}) as r:
                    return r.status, await r.json()
        status, body = asyncio.run(probe())
        assert status == 200 and ends(body[BTC_1H]) == [T2024]
    finally:
        proc.terminate()
        proc.wait(timeout=5)
    bad = subprocess.run(
        [sys.executable, "-m", "testing.datasource_service", "--host", "0.0.0.0",
         "--api-key", KEY, "--api-secret", SECRET],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2 and "not a loopback address" in bad.stderr
