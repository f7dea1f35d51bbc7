"""What a strategy is shown of the past: its history holds only rows that had
closed when the run began, each topic `data_count` of them; rows are played
no sooner than they close; a candle row that is not a candle is never played."""

from __future__ import annotations

import asyncio
import contextlib
import csv
import datetime as dt
import json
import logging
import os
import random
import re
import shutil
import sys
import time

import pytest

from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.datasource_service.control import RestFault
from testing.live_setup import bybit_keys_file, live_config, local_services
from testing.quiet_strategy import QuietStrategy, until

from test_runtime import (KEY, MINUTE, SECRET, T0, T0_MS, TOPIC, config, run_with_service, runtime_warnings,
                          serve)


def play(folder, strategy, changes, monkeypatch):
    """A backtest of config(**changes) against the local data service."""

    async def body():
        runtime = Runtime()
        await runtime.connect(config(**changes), strategy)
        await runtime.setup_backtest()
        return await runtime.start()

    return run_with_service(folder, body, monkeypatch)


def refusal(folder, strategy, changes, monkeypatch):
    """What setup_backtest of config(**changes) raised."""

    async def body():
        runtime = Runtime()
        await runtime.connect(config(**changes), strategy)
        with pytest.raises(Exception) as refused:
            await runtime.setup_backtest()
        return str(refused.value)

    return run_with_service(folder, body, monkeypatch)

UTC = dt.timezone.utc
CANDLES = [f"candles-{i}-BTC/USDT-bybit" for i in ("1m", "5m", "1h", "1d")]
SERIES = [
    "glassnode|1h|market/price_usd_close?a=BTC&i=1h",
    "glassnode|10m|market/price_usd_close?a=ETH&i=10m",
    "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m",
    "coinglass|15m|futures/openInterest/ohlc-history?symbol=BTC&interval=15m",
    "coinglass|1h|futures/openInterest/ohlc-history?symbol=BTC&interval=1h",
]


class Watcher(QuietStrategy):
    """Keeps the history it is given and every row handed to it after."""

    def __init__(self):
        self.history = None
        self.played = []  # (topic, start, end, close or a series row's value)
        self.ready = asyncio.Event()

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.history = {k: [(int(r["start_time"]), int(r["end_time"])) for r in rows] for k, rows in data_map.items()}
        self.ready.set()

    async def update_ringbuffer(self, topic, rows):
        self.played += [(topic, int(r["start_time"]), int(r["end_time"]), r.get("close", r.get("value")))
                        for r in rows]

    async def on_backtest_complete(self, trader):
        pass


def ms(t):
    return int(t.timestamp() * 1000)


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("start", [dt.datetime(2024, 5, 1, 0, 0, 30, tzinfo=UTC),
                                   dt.datetime(2024, 5, 1, 0, 7, tzinfo=UTC)])
def test_a_backtest_off_every_boundary_shows_only_what_had_closed(start, cache, tmp_path, monkeypatch):
    strategy = Watcher()
    end = start + dt.timedelta(days=2)
    changes = dict(candle_topics=CANDLES, datasource_topics=SERIES, start_time=start, end_time=end, data_count=4)
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")

    play(None, strategy, changes, monkeypatch)
    # Every topic's history: the four rows that closed last by the start.
    keys = CANDLES + SERIES
    assert sorted(strategy.history) == sorted(keys)
    for key, rows in strategy.history.items():
        bar = rows[-1][1] - rows[-1][0]
        assert len(rows) == 4, key
        assert rows[-1][1] <= ms(start) < rows[-1][1] + bar, key
    # Rows come as the backtest's time reaches their close, within the window:
    # the first of each topic the one across the start, as a live run
    # started then hands it over.
    ends = [e for _, _, e, _ in strategy.played]
    assert ends == sorted(ends)
    assert all(ms(start) < e <= ms(end) for _, s, e, _ in strategy.played)
    for key in keys:
        [(s, e), *later] = [(s, e) for t, s, e, _ in strategy.played if t == key]
        assert (s < ms(start)) == (ms(start) % (e - s) != 0) and ms(start) < e, key
        assert all(s >= ms(start) for s, _ in later), key
    assert {t for t, *_ in strategy.played} == set(keys)


def test_a_window_no_candle_fits_in_says_so_with_the_windows_own_candles(monkeypatch):
    start = dt.datetime(2024, 5, 1, 0, 0, 30, tzinfo=UTC)
    topic = "candles-1d-BTC/USDT-bybit"

    async def body():
        runtime = Runtime()
        await runtime.connect(config(candle_topics=[topic], start_time=start,
                                     end_time=start + dt.timedelta(hours=23, minutes=59)), Watcher())
        with pytest.raises(Exception) as refused:
            await runtime.setup_backtest()
        return str(refused.value)

    assert run_with_service(None, body, monkeypatch) == (
        f"Failed to setup backtest data: No candles of {topic} in the backtest window 2024-05-01T00:00:30.000Z .. "
        "2024-05-01T23:59:30.000Z: the first candle of this topic to close after the window's start starts at "
        "2024-05-01T00:00:00.000Z and closes at 2024-05-02T00:00:00.000Z, after its end (a candle plays when it "
        "closes after the window's start and by its end)")


def candle_file(folder, changed=(), extra=()):
    """One-minute candles from T0 - 4 minutes to T0 + 6 minutes (close 100 +
    i), row i replaced by `changed` {i: {field: text}}, `extra` rows added."""
    folder.mkdir(exist_ok=True)
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.DictWriter(f, ["start_time", "open", "high", "low", "close", "volume"])
        w.writeheader()
        for i in range(-4, 6):
            row = dict(start_time=T0_MS + i * MINUTE, open=100, high=120, low=90, close=100 + i, volume=1)
            row.update(dict(changed).get(i, {}))
            w.writerow(row)
        for row in extra:
            w.writerow(row)
    return folder


def played_closes(strategy):
    return [c for *_, c in strategy.played]


@pytest.mark.parametrize("at, fields, reason", [
    (2, {"close": "nan"}, 'close "nan" is not a number'),
    (2, {"close": ""}, "close is empty"),
    (2, {"open": "abc"}, 'open "abc" is not a number'),
    (2, {"low": "0"}, 'low "0" is not above zero'),
    (2, {"high": "inf"}, 'high "inf" is not finite'),
    (2, {"high": "-5"}, 'high "-5" is not above zero'),
    (2, {"high": "90", "low": "110"}, 'high "90" is below low "110"'),
    (2, {"open": "130"}, 'open "130" lies outside low .. high (90 .. 120)'),
    (3, {"close": "80"}, 'close "80" lies outside low .. high (90 .. 120)'),
    (-1, {"close": "nan"}, 'close "nan" is not a number'),  # in the warm-up
])
def test_a_candle_row_that_is_not_a_candle_refuses_the_backtest_naming_it(at, fields, reason, tmp_path, monkeypatch):
    folder = candle_file(tmp_path / "csv", {at: fields})
    strategy = Watcher()

    async def body():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        with pytest.raises(Exception) as refused:
            await runtime.setup_backtest()
        return str(refused.value)

    when = (T0 + dt.timedelta(minutes=at)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    assert run_with_service(folder, body, monkeypatch) == (
        f"Failed to setup backtest data: The candle of {TOPIC} starting at {when} is not a candle: {reason}")
    assert strategy.history is None and strategy.played == []


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("extra, closes, warning", [
    # A second row of 00:02: the first is played.
    ([dict(start_time=T0_MS + 2 * MINUTE, open=100, high=220, low=90, close=200, volume=1)],
     [100 + i for i in range(6)],
     f"The data service gave two or more candles of {TOPIC} at 1 start time: the first of each is kept: "
     "2024-01-01T00:02:00.000Z"),
    # A row half a minute off the grid: not played.
    ([dict(start_time=T0_MS + 2 * MINUTE + 30_000, open=100, high=220, low=90, close=200, volume=1)],
     [100 + i for i in range(6)],
     f"The data service gave 1 candle of {TOPIC} off its 1m grid, which is not played: 2024-01-01T00:02:30.000Z"),
])
def test_a_repeated_or_off_grid_candle_is_told_once(extra, closes, warning, cache, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = candle_file(tmp_path / "csv", extra=extra)
    strategy = Watcher()
    changes = dict(cache_path=str(tmp_path / "cache")) if cache else {}

    play(folder, strategy, changes, monkeypatch)
    assert [float(c) for c in played_closes(strategy)] == closes
    assert [r.getMessage() for r in caplog.records if r.name == "orvane.runtime"] == [warning]


SERIES_TOPIC = "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m"


def series_file_name(topic):
    """The data service's file of a data series: its key, parameters sorted."""
    body = topic.split("?")
    return (body[0] + "?" + "&".join(sorted(body[1].split("&")))).replace("/", "_") + ".csv"


def series_file(folder, topic=SERIES_TOPIC, changed=(), extra=()):
    """One-minute rows of a data series from T0 - 4 minutes to T0 + 6
    minutes (value i), row i's fields replaced by `changed` {i: {field:
    value}}, `extra` rows added; the candles beside them."""
    candle_file(folder)
    with open(folder / series_file_name(topic), "w", newline="") as f:
        w = csv.DictWriter(f, ["start_time", "end_time", "value"])
        w.writeheader()
        for i in range(-4, 6):
            row = dict(start_time=T0_MS + i * MINUTE, end_time=T0_MS + (i + 1) * MINUTE, value=i)
            row.update(dict(changed).get(i, {}))
            w.writerow(row)
        for row in extra:
            w.writerow(row)
    return folder


def played_series(strategy, topic=SERIES_TOPIC):
    return [(s - T0_MS, e - T0_MS) for t, s, e, _ in strategy.played if t == topic]


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("at", [2, -2])  # in the window, in the warm-up
def test_a_series_row_that_ends_before_it_starts_refuses_the_backtest_naming_it(at, cache, tmp_path, monkeypatch):
    # Row `at` ends half a minute before it starts.
    start = T0_MS + at * MINUTE
    folder = series_file(tmp_path / "csv", changed={at: dict(end_time=start - 30_000)})
    strategy = Watcher()
    changes = dict(datasource_topics=[SERIES_TOPIC])
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")

    when = (T0 + dt.timedelta(minutes=at)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    assert refusal(folder, strategy, changes, monkeypatch) == (
        f"Failed to setup backtest data: The row of {SERIES_TOPIC} starting at {when} is not a row: "
        f'end_time "{start - 30_000}" is before its start_time "{start}"')
    assert strategy.history is None and strategy.played == []


@pytest.mark.parametrize("cache", [False, True])
def test_of_two_series_rows_with_one_start_the_first_is_played_and_told_once(cache, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    # A second row of 00:02, ending half a minute after the first.
    folder = series_file(tmp_path / "csv", extra=[
        dict(start_time=T0_MS + 2 * MINUTE, end_time=T0_MS + 3 * MINUTE + 30_000, value=99)])
    strategy = Watcher()
    changes = dict(datasource_topics=[SERIES_TOPIC])
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")

    play(folder, strategy, changes, monkeypatch)
    assert played_series(strategy) == [(i * MINUTE, (i + 1) * MINUTE) for i in range(6)]
    assert [r.getMessage() for r in caplog.records if r.name == "orvane.runtime"] == [
        f"The data service gave two or more rows of {SERIES_TOPIC} at 1 start time: the first of each is played: "
        "2024-01-01T00:02:00.000Z"]
    if cache:
        # The file keeps the row played: a run from it plays the same, and
        # finds nothing to tell of it.
        async def body(service):
            await watched(changes)
            caplog.clear()
            return await watched(changes)

        again = serve(folder, body, monkeypatch)
        assert played_series(again) == played_series(strategy) and again.history == strategy.history
        assert [r.getMessage() for r in caplog.records if r.name == "orvane.runtime"] == []


@pytest.mark.parametrize("topic", ["coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC",
                                   "cryptoquant|1m|btc/market-data/price-ohlcv?exchange=binance"])
def test_a_series_without_an_interval_parameter_plays_alike_with_and_without_a_cache(topic, tmp_path, monkeypatch):
    folder = series_file(tmp_path / "csv", topic)
    seen = []
    for cache in (None, str(tmp_path / "cache"), str(tmp_path / "cache")):  # no cache, written, read
        strategy = Watcher()
        changes = dict(datasource_topics=[topic])
        if cache:
            changes["cache_path"] = cache

        play(folder, strategy, changes, monkeypatch)
        seen.append((strategy.history[topic], played_series(strategy, topic)))
    assert seen[0][1] == [(i * MINUTE, (i + 1) * MINUTE) for i in range(6)]
    assert seen[1] == seen[0] and seen[2] == seen[0]


async def watched(changes):
    """A Watcher after a whole backtest of config(**changes)."""
    strategy = Watcher()
    runtime = Runtime()
    await runtime.connect(config(**changes), strategy)
    await runtime.setup_backtest()
    await runtime.start()
    return strategy


_stamp = [time.time_ns()]


def minute_files(folder, minutes, missing=()):
    """One-minute candles of TOPIC and rows of SERIES_TOPIC starting at T0 + i
    minutes for i in `minutes`, but for those in `missing` (close and value
    100 + i)."""
    folder.mkdir(exist_ok=True)
    kept = [i for i in minutes if i not in set(missing)]
    candles = folder / "candles-1m-BTC_USDT-bybit.csv"
    series = folder / series_file_name(SERIES_TOPIC)
    with open(candles, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        w.writerows([T0_MS + i * MINUTE, 100, 2000, 90, 100 + i, 1] for i in kept)
    with open(series, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "end_time", "value"])
        w.writerows([T0_MS + i * MINUTE, T0_MS + (i + 1) * MINUTE, 100 + i] for i in kept)
    # The service reads a file again once its time changes: make it change.
    for path in (candles, series):
        _stamp[0] += 10**9
        os.utime(path, ns=(_stamp[0], _stamp[0]))
    return folder


def history_requests(service):
    """(path, query) of each request for rows the service was sent."""
    return [(r["path"], dict(r["query"])) for r in service.control.requests if r["path"].startswith("/historical")]


def cache_files(folder):
    """Each topic's cache file by its name before the tag (its parts, the
    later rows a run added beside it, are `cache_parts`; the symbol
    information is not a topic's)."""
    return {p.name.split("@")[0]: p for p in folder.iterdir()
            if re.fullmatch(r".*@[0-9a-f]{16}\.json", p.name) and not p.name.startswith(".symbol-info-")}


def cache_parts(path):
    """The parts of the cache file at `path`, in order."""
    stem = path.name[: -len(".json")]
    parts = [p for p in path.parent.iterdir() if re.fullmatch(re.escape(stem) + r"\.[0-9]+\.json", p.name)]
    return sorted(parts, key=lambda p: int(p.name[len(stem) + 1: -len(".json")]))


def file_rows(text):
    """The rows of a cache file's text: a candle file is a list of rows, a
    data series' file an object holding them beside its spans."""
    held = json.loads(text)
    return held["rows"] if isinstance(held, dict) else held


DAY_WINDOW = "2024-01-01T00:00:00.000Z .. 2024-01-02T00:00:00.000Z"
HOLE = range(600, 720)  # 10:00 to 12:00


def test_a_cache_filled_with_a_hole_asks_the_service_for_the_hole_again_and_keeps_what_it_gets(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    day = range(-10, 1440)
    changes = dict(datasource_topics=[SERIES_TOPIC], start_time=T0, end_time=T0 + dt.timedelta(days=1))
    cached = dict(changes, cache_path=str(cache))
    seen = {}

    async def body(service):
        minute_files(folder, day)
        seen["reference"] = await watched(changes)
        # The service has not back-filled 10:00 to 12:00 yet.
        minute_files(folder, day, missing=HOLE)
        caplog.clear()
        seen["holed"] = await watched(cached)
        seen["holed warnings"] = runtime_warnings(caplog)
        # It has now; then it cannot be asked, and only the file is left.
        minute_files(folder, day)
        caplog.clear()
        service.control.requests.clear()
        seen["mended"] = await watched(cached)
        seen["mended warnings"] = runtime_warnings(caplog)
        seen["requests"] = history_requests(service)
        service.control.requests.clear()
        seen["again"] = await watched(cached)
        seen["again requests"] = history_requests(service)

    serve(folder, body, monkeypatch)
    reference, holed, mended = seen["reference"], seen["holed"], seen["mended"]
    assert len([t for t, *_ in reference.played if t == TOPIC]) == 1440
    assert len([t for t, *_ in holed.played if t == TOPIC]) == 1320
    assert seen["holed warnings"] == [
        f"Only 1320 of the 1440 candles of {TOPIC} in the backtest window {DAY_WINDOW} are available (the data "
        "service lacks 120); the backtest plays those"]
    # The second run plays what a run without cache plays, and asks only
    # for the hole: 120 candles up to 12:00, the series' rows around it.
    assert mended.played == reference.played and mended.history == reference.history
    assert seen["mended warnings"] == []
    [(candle_path, candles), (series_path, series)] = sorted(seen["requests"])
    assert candle_path == "/historical_candles_normalized"
    assert (candles["count"], candles["start"]) == ("120", str(T0_MS + 720 * MINUTE))
    assert series_path == "/historical_data_normalized"
    [text] = json.loads(series["topics"])
    assert f"startTime={(T0_MS + 599 * MINUTE) // 1000}" in text and f"endTime={(T0_MS + 721 * MINUTE) // 1000}" in text
    # The files hold the whole day now: a third run asks nothing.
    for path in cache_files(cache).values():
        starts = [int(r["start_time"]) for r in file_rows(path.read_text())]
        assert starts == list(range(starts[0], T0_MS + 1440 * MINUTE, MINUTE)), path.name
    assert seen["again"].played == reference.played and seen["again requests"] == []


def test_a_hole_the_service_cannot_be_asked_for_is_played_from_the_file_saying_the_cache_lacked_it(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    hours = range(-10, 180)
    changes = dict(start_time=T0, end_time=T0 + dt.timedelta(hours=3), cache_path=str(cache))
    seen = {}

    async def body(service):
        minute_files(folder, hours, missing=range(60, 90))
        await watched(changes)
        minute_files(folder, hours)
        caplog.clear()
        seen["address"] = service.rest_url
        service.control.fail_rest(1, status=404, body='{"error":"down for maintenance"}')
        seen["played"] = await watched(changes)

    serve(folder, body, monkeypatch)
    [file] = cache_files(cache).values()
    assert len(seen["played"].played) == 150
    assert runtime_warnings(caplog) == [
        f"The data service could not be asked for the rows the cache file {file} of {TOPIC} lacks (from "
        f"2024-01-01T01:00:00.000Z to 2024-01-01T01:29:00.000Z): The data service at {seen['address']}"
        f"/historical_candles_normalized answered the question for {TOPIC} with 404 Not Found: \"down for "
        "maintenance\"; "
        "the backtest plays the rows the file holds",
        f"Only 150 of the 180 candles of {TOPIC} in the backtest window 2024-01-01T00:00:00.000Z .. "
        "2024-01-01T03:00:00.000Z are available (the cache lacks 30 and the data service could not be asked for "
        "them); the backtest plays those"]


def test_holes_the_service_cannot_be_asked_for_are_named_as_the_requests_it_would_have_been_asked(
        tmp_path, monkeypatch, caplog):
    # Three holes less than a page apart: a run with the service up asks them
    # in one request, and a run with it down names that one stretch.
    caplog.set_level(logging.WARNING)
    folder, cache, up = tmp_path / "csv", tmp_path / "cache", tmp_path / "up"
    minutes, holes = range(-10, 360), [*range(100, 110), *range(200, 210), *range(300, 310)]
    changes = dict(start_time=T0, end_time=T0 + dt.timedelta(hours=6), cache_path=str(cache))
    seen = {}

    async def body(service):
        minute_files(folder, minutes, missing=holes)
        await watched(changes)
        minute_files(folder, minutes)
        shutil.copytree(cache, up)
        service.control.requests.clear()
        await watched(dict(changes, cache_path=str(up)))
        seen["asked"] = history_requests(service)
        caplog.clear()
        service.control.fail_rest(1, status=404, body='{"error":"down for maintenance"}')
        await watched(changes)

    serve(folder, body, monkeypatch)
    [(path, query)] = seen["asked"]
    assert (path, query["count"], query["start"]) == ("/historical_candles_normalized", "210",
                                                       str(T0_MS + 310 * MINUTE))
    told = [w for w in runtime_warnings(caplog) if w.startswith("The data service could not be asked")]
    assert len(told) == 1 and " lacks (from 2024-01-01T01:40:00.000Z to 2024-01-01T05:09:00.000Z): " in told[0], told


@pytest.mark.parametrize("edit", ["deleted", "damaged", "doubled", "moved", "start moved", "end moved"])
def test_a_row_deleted_from_or_damaged_in_a_cache_file_is_fetched_again_and_the_file_mended(
        edit, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    changes = dict(datasource_topics=[SERIES_TOPIC], cache_path=str(cache))
    damage = {TOPIC: {"close": "nan"}, SERIES_TOPIC: {"end_time": str(T0_MS + MINUTE)}}
    # Another row of the same start before it, sound on its own but for its values.
    double = {TOPIC: {"close": "150"}, SERIES_TOPIC: {"value": "999"}}
    # A candle's times moved 30 s (a series' rows need not lie on a grid: left as they are).
    moved = {"moved": ("start_time", "end_time"), "start moved": ("start_time",), "end moved": ("end_time",)}
    seen = {}

    async def body(service):
        minute_files(folder, range(-4, 8))
        seen["first"] = await watched(changes)
        files = cache_files(cache)
        seen["texts"] = {name: path.read_text() for name, path in files.items()}
        # The row of 00:02 of each file.
        for topic, name in ((TOPIC, ".candles-1m-BTC_USDT-bybit"),
                            (SERIES_TOPIC, "." + series_file_name(SERIES_TOPIC)[:-4])):
            held = json.loads(seen["texts"][name])
            rows = file_rows(seen["texts"][name])
            [at] = [k for k, r in enumerate(rows) if r["start_time"] == str(T0_MS + 2 * MINUTE)]
            if edit == "deleted":
                del rows[at]
            elif edit == "damaged":
                rows[at].update(damage[topic])
            elif edit == "doubled":
                rows.insert(at, dict(rows[at], **double[topic]))
            elif topic == TOPIC:
                rows[at].update({key: str(int(rows[at][key]) + 30_000) for key in moved[edit]})
            else:
                continue
            # Written without its checksums (as an earlier version wrote it),
            # so that the rows' own checks judge the edit.
            if isinstance(held, dict):
                rows = {key: value for key, value in dict(held, rows=rows).items() if key != "sums"}
            files[name].write_text(json.dumps(rows, separators=(",", ":")))
        caplog.clear()
        service.control.requests.clear()
        seen["again"] = await watched(changes)
        seen["requests"] = history_requests(service)
        seen["after"] = {name: path.read_text() for name, path in cache_files(cache).items()}
        seen["files"] = files

    serve(folder, body, monkeypatch)
    assert seen["again"].played == seen["first"].played and seen["again"].history == seen["first"].history
    # The files are as the service filled them.
    assert seen["after"] == seen["texts"]
    [candles] = [query for path, query in seen["requests"] if path == "/historical_candles_normalized"]
    assert (candles["count"], candles["start"]) == ("1", str(T0_MS + 3 * MINUTE))
    series_file, candle_file = (seen["files"][name] for name in
                                ('.' + series_file_name(SERIES_TOPIC)[:-4], ".candles-1m-BTC_USDT-bybit"))
    told = {
        "deleted": [],
        "damaged": [
            f"{series_file} of {SERIES_TOPIC} holds 1 damaged row (the row starting at 2024-01-01T00:02:00.000Z is "
            f'not a row: end_time "{T0_MS + MINUTE}" is before its start_time "{T0_MS + 2 * MINUTE}")',
            f"{candle_file} of {TOPIC} holds 1 damaged row (the row starting at 2024-01-01T00:02:00.000Z is not a "
            '''candle: close "nan" is not a number)'''],
        "doubled": [
            f"{series_file} of {SERIES_TOPIC} holds 2 damaged rows (2 rows start at 2024-01-01T00:02:00.000Z)",
            f"{candle_file} of {TOPIC} holds 2 damaged rows (2 rows start at 2024-01-01T00:02:00.000Z)"],
        "moved": [f"{candle_file} of {TOPIC} holds 1 damaged row (the row starting at 2024-01-01T00:02:30.000Z is "
                  "off its interval's grid)"],
        "start moved": [f"{candle_file} of {TOPIC} holds 1 damaged row (the row starting at "
                        "2024-01-01T00:02:30.000Z is off its interval's grid)"],
        "end moved": [f"{candle_file} of {TOPIC} holds 1 damaged row (the row starting at 2024-01-01T00:02:00.000Z "
                      "ends at 2024-01-01T00:03:30.000Z, not one interval after it starts)"],
    }[edit]
    assert runtime_warnings(caplog) == [
        f"The cache file {text}; they are fetched again and the file is written anew" for text in told]


def test_a_cache_file_is_written_only_when_its_rows_change(tmp_path, monkeypatch):
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    changes = dict(datasource_topics=[SERIES_TOPIC], cache_path=str(cache))
    seen = {}

    def stamps():
        # A file is written beside and renamed over the old one: a write gives it a new inode, or a new part.
        return {name: tuple((p.stat().st_ino, p.stat().st_mtime_ns) for p in [path, *cache_parts(path)])
                for name, path in cache_files(cache).items()}

    async def body(service):
        # The service lacks the window's last two minutes: each run asks for them.
        minute_files(folder, range(-4, 4))
        await watched(changes)
        seen["first"] = stamps()
        service.control.requests.clear()
        await watched(changes)
        seen["asked"] = history_requests(service)
        seen["second"] = stamps()
        # Now it has them.
        minute_files(folder, range(-4, 8))
        seen["third"] = (await watched(changes)).played
        seen["after"] = stamps()

    serve(folder, body, monkeypatch)
    assert sorted(path for path, _ in seen["asked"]) == ["/historical_candles_normalized",
                                                        "/historical_data_normalized"]
    assert seen["second"] == seen["first"]
    assert len(seen["first"]) == 2 and all(seen["after"][name] != stamp for name, stamp in seen["first"].items())
    for path in cache_files(cache).values():
        last = [path, *cache_parts(path)][-1]
        assert file_rows(last.read_text())[-1]["start_time"] == str(T0_MS + 5 * MINUTE), path.name


@pytest.mark.parametrize("cache", [False, True])
def test_a_window_ending_after_now_warns_how_many_candles_close_after_now(cache, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    now = dt.datetime.now(UTC).replace(second=0, microsecond=0)
    start, end = now - dt.timedelta(hours=1), now + dt.timedelta(hours=1)
    changes = dict(start_time=start, end_time=end)
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")

    async def body(service):
        return await watched(changes)

    played = len(serve(None, body, monkeypatch).played)
    [warning] = runtime_warnings(caplog)
    found = re.fullmatch(
        rf"Only (\d+) of the 120 candles of {re.escape(TOPIC)} in the backtest window "
        rf"{start:%Y-%m-%dT%H:%M}:00.000Z .. {end:%Y-%m-%dT%H:%M}:00.000Z \(up to now, [0-9T:.-]+Z\) are available "
        r"\((\d+) close after now\); the backtest plays those", warning)
    assert found, warning
    assert int(found[1]) == played >= 60 and played + int(found[2]) == 120


def test_an_error_of_the_data_service_reads_as_its_message(tmp_path, monkeypatch):
    folder = candle_file(tmp_path / "csv")
    topic = "candles-1m-ETH/USDT-bybit"

    said = refusal(folder, Watcher(), dict(candle_topics=[topic]), monkeypatch)
    assert re.fullmatch(re.escape("Failed to setup backtest data: The data service at http://127.0.0.1:") + r"\d+" +
                        re.escape(f"/historical_candles_normalized answered the question for {topic} with 400 Bad "
                                  f'Request: "Invalid topic: {topic} (no data file)"'), said), said


DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"


class LiveWatcher(Watcher):
    def __init__(self):
        super().__init__()
        self.started_ms = None
        self.candles = asyncio.Event()

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.started_ms = int(time.time() * 1000)
        await super().initialize_ringbuffer(topics, count, data_map)

    async def update_ringbuffer(self, topic, rows):
        await super().update_ringbuffer(topic, rows)
        if len(self.played) >= 2:
            self.candles.set()


def live(strategy, tmp_path, monkeypatch, topics, series=(), then=None, data_count=4, before=None,
         **service_options):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  **service_options) as (service, _):
            if before is not None:
                before(service)
            made = live_config(keys, DATA_KEY, DATA_SECRET, topics)
            made.datasource_topics = list(series)
            made.data_count = data_count
            runtime = Runtime()
            await runtime.connect(made, strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await asyncio.wait_for(strategy.ready.wait(), 30)
                if then is not None:
                    await then(service)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())


def test_a_live_runs_history_holds_data_count_rows_that_closed_by_its_start(tmp_path, monkeypatch):
    strategy = LiveWatcher()
    live(strategy, tmp_path, monkeypatch, CANDLES[:3], SERIES)
    assert sorted(strategy.history) == sorted(CANDLES[:3] + SERIES)
    for key, rows in strategy.history.items():
        assert len(rows) == 4, key
        assert rows[-1][1] <= strategy.started_ms, key


def test_a_live_row_that_is_not_a_candle_is_skipped_with_one_warning(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    strategy = LiveWatcher()
    base = None

    def row(i, **fields):
        made = dict(start_time=str(base + i * MINUTE), end_time=str(base + (i + 1) * MINUTE), open="100",
                    high="120", low="90", close=str(100 + i), volume="1", confirm="true")
        made.update(fields)
        return made

    async def stream(service):
        nonlocal base
        # Rows after the history: those it holds are not handed over again.
        base = strategy.history[TOPIC][-1][1]
        broken = [row(1, close="nan"), row(2, high="80"), row(3, open="")]
        service.control.set_streaming(False)
        await service.control.wait_subscribed(1, timeout=20)
        await service.control.push(TOPIC + "|Normalized-v2", [row(0)])
        for r in broken:
            await service.control.push(TOPIC + "|Normalized-v2", [r])
        await service.control.push(TOPIC + "|Normalized-v2", [row(4)])
        await asyncio.wait_for(strategy.candles.wait(), 20)

    live(strategy, tmp_path, monkeypatch, [TOPIC], then=stream)
    assert [c for *_, c in strategy.played] == ["100", "104"]
    when = [dt.datetime.fromtimestamp((base + i * MINUTE) / 1000, UTC).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            for i in (1, 2, 3)]
    assert [r.getMessage() for r in caplog.records if r.name == "orvane.runtime"] == [
        f'The candle of {TOPIC} starting at {when[0]} is not a candle: close "nan" is not a number; it is skipped',
        f'The candle of {TOPIC} starting at {when[1]} is not a candle: high "80" is below low "90"; it is skipped',
        f"The candle of {TOPIC} starting at {when[2]} is not a candle: open is empty; it is skipped",
    ]


def test_a_live_series_row_that_ends_before_it_starts_or_repeats_a_start_is_skipped_with_one_warning(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    strategy = LiveWatcher()
    series = SERIES[2]  # five-minute rows
    step = 5 * MINUTE
    base = None

    async def stream(service):
        nonlocal base
        base = strategy.history[series][-1][1]
        service.control.set_streaming(False)
        await service.control.wait_subscribed(1, timeout=20)
        [text] = {t for c in service.control.connections for t in c.topic_texts if t.startswith(series)}
        for start, end in [(base, base + step),
                           (base, base + step + MINUTE),  # a second row of that start
                           (base + 3 * step, base + 2 * step),  # ends before it starts
                           (base + step, base + 2 * step)]:
            await service.control.push(text, [dict(start_time=str(start), end_time=str(end), value="1")])
        await asyncio.wait_for(strategy.candles.wait(), 20)

    live(strategy, tmp_path, monkeypatch, [TOPIC], [series], then=stream)
    assert [(t, s - base, e - base) for t, s, e, _ in strategy.played] == [(series, 0, step), (series, step, 2 * step)]

    def when(t):
        return dt.datetime.fromtimestamp(t / 1000, UTC).strftime("%Y-%m-%dT%H:%M:%S.000Z")

    assert [r.getMessage() for r in caplog.records if r.name == "orvane.runtime"] == [
        f"The data service gave two rows of {series} starting at {when(base)}: the first is played",
        f'The row of {series} starting at {when(base + 3 * step)} is not a row: end_time "{base + 2 * step}" is '
        f'before its start_time "{base + 3 * step}"; it is skipped',
    ]


HOUR = 60 * MINUTE
GLASSNODE_TOPIC = "glassnode|1h|market/price_usd_close?a=BTC&i=1h"
CRYPTOQUANT_TOPIC = "cryptoquant|1m|btc/market-data/price-ohlcv?exchange=binance"


def asked_end(text):
    """The end of the window a data-series question asks, in ms."""
    found = re.search(r"(endTime|u)=(\d+)", text)
    if found:
        return int(found[2]) * 1000
    found = re.search(r"to=(\d{8}T\d{6})", text)
    return int(dt.datetime.strptime(found[1], "%Y%m%dT%H%M%S").replace(tzinfo=UTC).timestamp() * 1000)


def series_rows_file(folder, topic, rows):
    """The data service's file of `topic`: `rows` as (start, end) in ms, value
    the row's number."""
    folder.mkdir(exist_ok=True)
    path = folder / series_file_name(topic)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "end_time", "value"])
        w.writerows([s, e, i] for i, (s, e) in enumerate(rows))
    _stamp[0] += 10**9
    os.utime(path, ns=(_stamp[0], _stamp[0]))
    return folder


@pytest.mark.parametrize("topic, bar, before, history, warm_asks", [
    # Two holes just before the start: the rows that closed last by it, further
    # back; a warm cache asks for the holes again (the service still lacks them).
    (SERIES_TOPIC, MINUTE, [-10, -9, -8, -7, -6, -4, -2, -1], [-7, -6, -4, -2, -1], 1),
    (GLASSNODE_TOPIC, HOUR, [-10, -9, -8, -7, -6, -4, -2, -1], [-7, -6, -4, -2, -1], 1),
    # A gap of a hundred intervals before the start.
    (SERIES_TOPIC, MINUTE, list(range(-200, -99)), [-104, -103, -102, -101, -100], 1),
    # A series with fewer rows than data_count gives what there is.
    (GLASSNODE_TOPIC, HOUR, [-3, -2, -1], [-3, -2, -1], 0),
    # Rows more than 1,000 intervals beyond data_count's are not looked for.
    # Its hole: two questions, four pages (the page at the second's start,
    # as full as the one before it, is followed by one for the rows of that
    # start).
    (SERIES_TOPIC, MINUTE, [-1006, -1005, -1], [-1005, -1], 4),
    (SERIES_TOPIC, MINUTE, [-2000, -1], [-1], 0),
    # A cryptoquant series is asked by count: however far back its rows lie.
    (CRYPTOQUANT_TOPIC, MINUTE, [-10, -9, -8, -7, -6, -4, -2, -1], [-7, -6, -4, -2, -1], 1),
    (CRYPTOQUANT_TOPIC, MINUTE, [-2000, -1999, -1998, -1997, -1], [-2000, -1999, -1998, -1997, -1], 1),
], ids=["1m two holes", "1h two holes", "1m long gap", "1h young series", "1m look-back's edge",
        "1m beyond the look-back", "1m by count, two holes", "1m by count, far back"])
def test_a_series_with_holes_before_the_start_still_gets_data_count_rows_of_history(
        topic, bar, before, history, warm_asks, tmp_path, monkeypatch):
    folder = series_rows_file(tmp_path / "csv", topic, [(T0_MS + i * bar, T0_MS + (i + 1) * bar)
                                                       for i in before + list(range(6))])
    changes = dict(candle_topics=[], datasource_topics=[topic], data_count=5, end_time=T0 + 6 * dt.timedelta(
        milliseconds=bar))
    cache = str(tmp_path / "cache")
    seen = {}

    async def body(service):
        seen["no cache"] = await watched(changes)
        seen["cold cache"] = await watched(dict(changes, cache_path=cache))
        service.control.requests.clear()
        seen["warm cache"] = await watched(dict(changes, cache_path=cache))
        seen["warm requests"] = history_requests(service)

    serve(folder, body, monkeypatch)
    for name in ("no cache", "cold cache", "warm cache"):
        strategy = seen[name]
        assert [(s - T0_MS) // bar for s, _ in strategy.history[topic]] == history, name
        assert [(s - T0_MS) // bar for t, s, _, _ in strategy.played] == list(range(6)), name
    # A warm cache asks for nothing in the window (a hole's question reaches
    # one row past it).
    assert len(seen["warm requests"]) == warm_asks
    for _, query in seen["warm requests"]:
        [text] = json.loads(query["topics"])
        assert asked_end(text) <= T0_MS + bar, text


@pytest.mark.parametrize("interval, bar", [("1m", MINUTE), ("5m", 5 * MINUTE), ("1h", HOUR)])
@pytest.mark.parametrize("gap", [990, 1001, 3000])
def test_a_coinglass_series_plays_every_row_and_gets_its_whole_history_across_any_gap(
        interval, bar, gap, tmp_path, monkeypatch):
    # Rows parted by `gap` intervals before the start (within the history's
    # reach) and in the window; a window ending after the second stretch and
    # one ending in the gap, each without a cache, from a cold and from a warm
    # one, and the second from the folder the first filled; a window from the
    # second stretch on, its history from before the gap, without a cache and
    # from that folder.
    topic = f"coinglass|{interval}|futures/openInterest/ohlc-history?symbol=BTC&interval={interval}"
    before = [*range(-gap - 10, -gap - 5), *range(-5, 0)]
    within = [*range(10), *range(10 + gap, 20 + gap)]
    folder = series_rows_file(tmp_path / "csv", topic, [(T0_MS + i * bar, T0_MS + (i + 1) * bar)
                                                       for i in before + within])
    windows = {"whole": 20 + gap, "ending in the gap": 10 + gap}
    seen = {}

    async def body(service):
        for name, length in windows.items():
            changes = dict(candle_topics=[], datasource_topics=[topic], data_count=gap + 100,
                           end_time=T0 + length * dt.timedelta(milliseconds=bar))
            seen[name, "no cache"] = await watched(changes)
            for mode in ("cold cache", "warm cache"):
                seen[name, mode] = await watched(dict(changes, cache_path=str(tmp_path / name)))
        seen["ending in the gap", "the whole window's cache"] = await watched(dict(
            changes, cache_path=str(tmp_path / "whole")))
        later = dict(changes, data_count=5, start_time=T0 + (10 + gap) * dt.timedelta(milliseconds=bar),
                     end_time=T0 + windows["whole"] * dt.timedelta(milliseconds=bar))
        seen["later"] = [await watched(later), await watched(dict(later, cache_path=str(tmp_path / "whole")))]

    serve(folder, body, monkeypatch)
    later = seen.pop("later")
    for (name, mode), strategy in seen.items():
        assert [(s - T0_MS) // bar for s, _ in strategy.history[topic]] == before, (name, mode)
        assert [(s - T0_MS) // bar for t, s, _, _ in strategy.played] == [
            i for i in within if i < windows[name]], (name, mode)
    # The rows that closed by its start within 5 + 1,000 intervals, the last 5.
    reach = [i for i in range(10) if i >= 10 + gap - 1005][-5:]
    for strategy in later:
        assert [(s - T0_MS) // bar for s, _ in strategy.history[topic]] == reach
        assert [(s - T0_MS) // bar for t, s, _, _ in strategy.played] == list(range(10 + gap, 20 + gap))


@pytest.mark.parametrize("topic, bar", [(GLASSNODE_TOPIC, HOUR),
                                        ("coinglass|1m|futures/oi?symbol=BTC&interval=1m", MINUTE)])
def test_a_window_of_more_rows_than_the_service_answers_at_once_plays_every_row(topic, bar, tmp_path, monkeypatch):
    # A service answering the latest 400 rows of any window asked: a window
    # of 2,500 rows and its history of 10 are asked for page after page,
    # alike without a cache, from a cold and from a warm one.
    folder = series_rows_file(tmp_path / "csv", topic, [(T0_MS + i * bar, T0_MS + (i + 1) * bar)
                                                       for i in range(-20, 2600)])
    changes = dict(candle_topics=[], datasource_topics=[topic], data_count=10,
                   end_time=T0 + 2500 * dt.timedelta(milliseconds=bar))
    seen = {}

    async def body(service):
        seen["no cache"] = await watched(changes)
        for mode in ("cold cache", "warm cache"):
            seen[mode] = await watched(dict(changes, cache_path=str(tmp_path / "cache")))

    serve(folder, body, monkeypatch, max_rows=400)
    for mode, strategy in seen.items():
        assert [(s - T0_MS) // bar for s, _ in strategy.history[topic]] == list(range(-10, 0)), mode
        assert [(s - T0_MS) // bar for t, s, _, _ in strategy.played] == list(range(2500)), mode


class Resynced(LiveWatcher):
    """Keeps its data map as a strategy does and, of one series, what each
    resynchronisation put in place: the map after a reconnection
    (replace_data_map), and the rows of trader.resync_data_map(topic), asked
    from its next active-order tick once `ask` is set."""

    def __init__(self, topic):
        super().__init__()
        self.topic = topic
        self.map = {}
        self.maps = []
        self.asked = []
        self.ask = False
        self.changed = asyncio.Event()

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.map = {t: list(rows) for t, rows in data_map.items()}
        await super().initialize_ringbuffer(topics, count, data_map)

    async def update_ringbuffer(self, topic, rows):
        self.map[topic].extend(rows)
        await super().update_ringbuffer(topic, rows)
        self.changed.set()

    def retrieve_data_map(self):
        return {t: list(rows) for t, rows in self.map.items()}

    def replace_data_map(self, data_map):
        self.maps.append([(int(r["start_time"]), int(r["end_time"])) for r in data_map[self.topic]])
        self.changed.set()

    def replace_data_map_topic(self, data_map, topic):
        self.asked.append([(int(r["start_time"]), int(r["end_time"])) for r in data_map[topic]])
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        if self.ask:
            self.ask = False
            await trader.resync_data_map(self.topic)


@pytest.mark.parametrize("topic, bar, before, history", [
    # Two holes just before the history's end: the rows that closed last, further back.
    (SERIES_TOPIC, MINUTE, [-10, -9, -8, -7, -6, -4, -2, -1], [-7, -6, -4, -2, -1]),
    (GLASSNODE_TOPIC, HOUR, [-10, -9, -8, -7, -6, -4, -2, -1], [-7, -6, -4, -2, -1]),
    # A gap of a hundred intervals.
    (SERIES_TOPIC, MINUTE, list(range(-200, -99)), [-104, -103, -102, -101, -100]),
    # A gap longer than the look-back's 1,000 intervals: an older row is not looked for.
    (SERIES_TOPIC, MINUTE, [-2000, -1], [-1]),
    # A series with fewer rows than data_count gives what there is.
    (GLASSNODE_TOPIC, HOUR, [-3, -2, -1], [-3, -2, -1]),
], ids=["1m two holes", "1h two holes", "1m long gap", "1m gap past the look-back", "1h young series"])
def test_a_live_series_with_holes_before_now_still_gets_data_count_rows_of_history_and_resyncs(
        topic, bar, before, history, tmp_path, monkeypatch):
    # `before` counts back from three intervals before now (the rows of the
    # last two of those are in the data-count window, whatever second it
    # starts in); three more rows come later, while the strategy is behind.
    anchor = int(time.time() * 1000) // bar * bar - 3 * bar
    folder = tmp_path / "csv"

    def rows_file(indices):
        series_rows_file(folder, topic, [(anchor + i * bar, anchor + (i + 1) * bar) for i in indices])

    def at(spans):
        return [(s - anchor) // bar for s, _ in spans]

    rows_file(before)
    strategy = Resynced(topic)

    async def settled(predicate):
        # What came by then is checked below.
        with contextlib.suppress(asyncio.TimeoutError):
            await until(strategy, predicate, timeout=30)

    async def resyncs(service):
        # Asked by the strategy, then after a reconnection: the same rows.
        strategy.ask = True
        await settled(lambda: strategy.asked)
        await service.control.drop_streams("close")
        await settled(lambda: strategy.maps)
        # Three newer rows closed while the stream was away: the map after the
        # next reconnection holds the history up to the row last handed over,
        # and they follow it.
        rows_file(before + list(range(3)))
        await service.control.drop_streams("close")
        await settled(lambda: len(strategy.maps) == 2 and len(strategy.played) == 3)

    live(strategy, tmp_path, monkeypatch, [], [topic], then=resyncs, data_count=5, csv_dir=str(folder))
    assert at(strategy.history[topic]) == history
    assert [at(rows) for rows in strategy.asked] == [history]
    assert [at(rows) for rows in strategy.maps] == [history, history]
    assert [(t, (s - anchor) // bar) for t, s, *_ in strategy.played] == [(topic, i) for i in range(3)]


def test_a_live_series_whose_further_look_back_fails_keeps_the_rows_found_and_warns(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    # Holes just before now: the data-count window holds two rows, and the
    # further look for the others is refused.
    bar = MINUTE
    anchor = int(time.time() * 1000) // bar * bar - 3 * bar
    folder = series_rows_file(tmp_path / "csv", SERIES_TOPIC,
                              [(anchor + i * bar, anchor + (i + 1) * bar) for i in (-10, -9, -8, -7, -6, -4, -2, -1)])

    def refuse_further_looks(service):
        control = service.control
        plain = control.take_rest_fault

        def take():
            asked = [r for r in control.requests if r["path"] == "/historical_data_normalized"]
            # The further look starts a thousand intervals before the data-count
            # window (whose own pages may be more than one).
            if asked:
                [text] = json.loads(dict(asked[-1]["query"])["topics"])
                if int(re.search(r"startTime=(\d+)", text)[1]) * 1000 < anchor - 100 * bar:
                    return RestFault("reply", status=400, body=json.dumps({"error": "window refused"}))
            return plain()

        control.take_rest_fault = take

    strategy = LiveWatcher()
    live(strategy, tmp_path, monkeypatch, [], [SERIES_TOPIC], data_count=5, before=refuse_further_looks,
         csv_dir=str(folder))
    assert [(s - anchor) // bar for s, _ in strategy.history[SERIES_TOPIC]] == [-2, -1]
    warned = [w for w in runtime_warnings(caplog) if "further back" in w]
    assert len(warned) == 1, warned
    assert SERIES_TOPIC in warned[0] and "window refused" in warned[0], warned


def test_a_row_both_the_data_count_window_and_the_look_back_hold_is_in_the_history_once(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    # Of a 1h series: a row from 5.9 to 5.1 hours before now starts in the
    # data-count window (the six hours before now) and ends in the look-back
    # (up to five hours before now); the window lacks rows.
    now = int(time.time() * 1000)
    rows = [(now - 30 * HOUR, now - 29 * HOUR), (now - 59 * HOUR // 10, now - 51 * HOUR // 10)]
    folder = series_rows_file(tmp_path / "csv", GLASSNODE_TOPIC, rows)
    strategy = LiveWatcher()

    live(strategy, tmp_path, monkeypatch, [], [GLASSNODE_TOPIC], data_count=5, csv_dir=str(folder))
    assert strategy.history[GLASSNODE_TOPIC] == rows
    assert [w for w in runtime_warnings(caplog) if GLASSNODE_TOPIC in w] == []


BLOCK_TOPIC = "cryptoquant|1m|btc/network-data/blockreward?window=block"


def block_rows(seed=5):
    """Rows of a series without a fixed interval, from T0 - 4 h to T0 + 4 h:
    each lasts 3 to 17 minutes and a few seconds, most begin where the one
    before ended, some a little later."""
    rng = random.Random(seed)
    rows, at = [], T0_MS - 4 * HOUR
    while at < T0_MS + 4 * HOUR:
        end = at + rng.randrange(3 * MINUTE, 17 * MINUTE) + rng.randrange(60_000)
        rows.append((at, end))
        at = end + (rng.randrange(5 * MINUTE) if rng.random() < 0.2 else 0)
    return rows


def block_run(strategy, topic=BLOCK_TOPIC):
    return strategy.history[topic], [(s, e) for t, s, e, _ in strategy.played if t == topic]


def block_changes(start, minutes, data_count=5, cache=None, topic=BLOCK_TOPIC):
    changes = dict(candle_topics=[], datasource_topics=[topic], start_time=start,
                   end_time=start + dt.timedelta(minutes=minutes), data_count=data_count)
    if cache is not None:
        changes["cache_path"] = cache
    return changes


# A cryptoquant block series (its history asked by count), and a coinglass
# one whose rows do not last its interval (its history asked by window).
IRREGULAR_COINGLASS = "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m"


@pytest.mark.parametrize("topic", [BLOCK_TOPIC, IRREGULAR_COINGLASS])
def test_a_series_without_a_fixed_interval_plays_from_the_cache_what_it_plays_without_one_whatever_filled_it(
        topic, tmp_path, monkeypatch):
    folder = series_rows_file(tmp_path / "csv", topic, block_rows())
    half = T0 + dt.timedelta(minutes=30)
    seen = {}

    def changes_of(start, minutes, data_count=5, cache=None):
        return block_changes(start, minutes, data_count, cache, topic)

    def run_of(strategy):
        return block_run(strategy, topic)

    async def body(service):
        # From a cold cache, then from the one it wrote: no question asked.
        reference = await watched(changes_of(T0, 60))
        cold = str(tmp_path / "cold")
        seen["cold"] = [run_of(reference), run_of(await watched(changes_of(T0, 60, cache=cold)))]
        service.control.requests.clear()
        seen["cold"].append(run_of(await watched(changes_of(T0, 60, cache=cold))))
        seen["asked again"] = history_requests(service)
        # A cache filled by a later window, twice, then the run at T0.
        filled = str(tmp_path / "filled")
        for _ in range(2):
            await watched(changes_of(half, 60, cache=filled))
        seen["filled"] = [run_of(reference), run_of(await watched(changes_of(T0, 60, cache=filled)))]
        # Windows at random (starts off any boundary, each data_count) on one folder.
        rng = random.Random(41)
        shared = str(tmp_path / "shared")
        seen["random"] = []
        for _ in range(10):
            start = T0 + dt.timedelta(seconds=rng.randrange(-3600, 7200))
            changes = changes_of(start, rng.randrange(5, 120), rng.randrange(1, 8))
            expected = run_of(await watched(changes))
            seen["random"].append((start, expected, run_of(await watched(dict(changes, cache_path=shared)))))

    serve(folder, body, monkeypatch)
    reference, cold, again = seen["cold"]
    assert len(reference[0]) == 5 and len(reference[1]) >= 4
    assert cold == reference and again == reference
    assert seen["asked again"] == []
    assert seen["filled"][1] == seen["filled"][0]
    for start, expected, cached in seen["random"]:
        assert cached == expected, start


def test_a_run_removes_the_temporary_files_of_cache_writers_that_died_never_a_live_ones(tmp_path, monkeypatch):
    folder = candle_file(tmp_path / "csv")
    cache = tmp_path / "cache"
    cache.mkdir()
    changes = dict(cache_path=str(cache))
    # A writer that holds its temporary file, as the engine's writers do, then is killed.
    holder = ("import fcntl, sys, time\n"
              "f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX); f.write('[{\"start'); f.flush()\n"
              "print('holding', flush=True); time.sleep(120)\n")
    left = cache / ".candles-1m-BTC_USDT-bybit@0123456789abcdef.json.tmp-4194301-7"  # its writer is gone
    left.write_text('[{"start_time":"1"')
    # Not a cache writer's: no tag of a data service, another kind of name.
    others = [cache / ".notes.json.tmp-1-2", cache / ".x@0123456789abcdef.json.tmp-12"]
    for path in others:
        path.write_text("kept")
    seen = {}

    async def body(service):
        live = cache / ".live@0123456789abcdef.json.tmp-1-0"
        child = await asyncio.create_subprocess_exec(sys.executable, "-c", holder, str(live),
                                                     stdout=asyncio.subprocess.PIPE)
        try:
            assert await asyncio.wait_for(child.stdout.readline(), 30) == b"holding\n"
            await watched(changes)
            seen["while held"] = sorted(p.name for p in cache.iterdir() if ".tmp-" in p.name)
        finally:
            child.kill()
            await child.wait()
        await watched(changes)
        seen["after"] = sorted(p.name for p in cache.iterdir() if ".tmp-" in p.name)

    serve(folder, body, monkeypatch)
    assert seen["while held"] == sorted([".live@0123456789abcdef.json.tmp-1-0"] + [p.name for p in others])
    assert seen["after"] == sorted(p.name for p in others)


def test_a_damaged_file_of_a_block_series_is_asked_again_and_plays_as_without_a_cache(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = series_rows_file(tmp_path / "csv", BLOCK_TOPIC, block_rows(seed=9))
    cache = tmp_path / "cache"
    changes = block_changes(T0, 90, cache=str(cache))
    junk = ["", "null", "-1", "[", "]", "{", "}", ",", '"', ":", "99999999999999999999", '"rows":[]', "[[1,2]]",
            '"windows":[[0,1]]', "[null,5]"]
    rng = random.Random(2207)
    seen = {"runs": []}

    async def body(service):
        seen["reference"] = block_run(await watched(block_changes(T0, 90)))
        await watched(changes)
        [path] = cache.iterdir()
        whole = path.read_text()
        seen["whole"] = whole
        for _ in range(25):
            text = whole
            for _ in range(rng.randrange(1, 4)):
                at = rng.randrange(len(text) + 1)
                kind = rng.randrange(4)
                if kind == 0:
                    text = text[:at]
                elif kind == 1:
                    text = text[:at] + rng.choice(junk) + text[at:]
                elif kind == 2:
                    text = text[:at] + text[at + rng.randrange(1, 9):]
                else:
                    text = text[:at] + chr(rng.randrange(32, 127)) + text[at + 1:]
            path.write_text(text)
            caplog.clear()
            try:
                run = block_run(await watched(changes))
            except Exception as e:  # noqa: BLE001 - any failure must say what it is
                run = str(e)
            seen["runs"].append((text, run, runtime_warnings(caplog)))
            path.write_text(whole)

    serve(folder, body, monkeypatch)
    # The object form: its spans (an answer by count kept as the window it holds whole), then its rows.
    assert seen["whole"].startswith('{"closed":[') and '"windows":[[' in seen["whole"]
    told = 0
    for text, run, warnings in seen["runs"]:
        # A file the run cannot read, or whose rows it finds damaged, is named
        # and asked again: the run plays what it plays without the cache. (A
        # file edited into another sound one is played as it reads.)
        assert isinstance(run, tuple) or run.startswith("Failed to setup backtest data: "), (text, run)
        if warnings:
            told += 1
            assert all(w.startswith("The cache file ") for w in warnings), warnings
            assert run == seen["reference"], text
    assert told >= 10


async def in_every_mode(tmp_path, changes, fillers, refusals=False, valued=False):
    """What a backtest of `changes` is given, its history and the rows played
    ((topic, start, end) relative to T0, with `valued` the row's value too),
    without a cache, from a cold one,
    from the warm one that run wrote, and from a cache the backtests of
    `fillers` (other windows' changes) filled first (or, `fillers` a dict,
    from one cache per entry, named by its key, that the entry's backtests
    filled); with `refusals`, the text of a set-up that failed in its
    place."""
    cold = str(tmp_path / "cold")
    runs = [("no cache", changes), ("cold", dict(changes, cache_path=cold)), ("warm", dict(changes, cache_path=cold))]
    seen = {}

    async def run(changes):
        try:
            strategy = await watched(changes)
        except Exception as e:  # noqa: BLE001 - compared as its text
            if not refusals:
                raise
            return str(e)
        history = {t: [(s - T0_MS, e - T0_MS) for s, e in rows] for t, rows in strategy.history.items()}
        return history, [(t, s - T0_MS, e - T0_MS) + ((v,) if valued else ()) for t, s, e, v in strategy.played]

    for name, changed in runs:
        seen[name] = await run(changed)
    for name, others in (fillers if isinstance(fillers, dict) else {"filled": fillers}).items():
        filled = str(tmp_path / name)
        for other in others:
            await run(dict(other, cache_path=filled))
        seen[name] = await run(dict(changes, cache_path=filled))
    return seen


FIVE_MINUTES = 5 * MINUTE
FIVE_MINUTE_TOPIC = "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m"
GRID = [(i * FIVE_MINUTES, (i + 1) * FIVE_MINUTES) for i in range(-12, 12)]


def at_t0(spans):
    return [(T0_MS + s, T0_MS + e) for s, e in spans]


def window_of(start_ms, end_ms, data_count=3, topic=FIVE_MINUTE_TOPIC):
    """The changes of a backtest of `topic` alone from T0 + start_ms to T0 + end_ms."""
    return dict(candle_topics=[], datasource_topics=[topic], data_count=data_count,
                start_time=T0 + dt.timedelta(milliseconds=start_ms), end_time=T0 + dt.timedelta(milliseconds=end_ms))


@pytest.mark.parametrize("rows, window, filler, played", [
    # The row of 00:20 ends at 00:24:30, before the window's end; another
    # window that ends before it filled the folder.
    ([(s, e - 30_000 if s == 4 * FIVE_MINUTES else e) for s, e in GRID], (0, 24 * MINUTE + 45_000),
     (MINUTE, 23 * MINUTE + 45_000), [(i * FIVE_MINUTES, (i + 1) * FIVE_MINUTES) for i in range(4)] +
     [(4 * FIVE_MINUTES, 4 * FIVE_MINUTES + 4 * MINUTE + 30_000)]),
    # A row of 00:01 to 00:06 among rows on the grid; another window, ending
    # before it, filled the folder.
    # (The row of 00:00 to 00:05, across the start, is played first.)
    (sorted(GRID + [(MINUTE, 6 * MINUTE)]), (15_000, 7 * MINUTE), (-10 * MINUTE + 15_000, 5 * MINUTE + 15_000),
     [(0, FIVE_MINUTES), (MINUTE, 6 * MINUTE)]),
], ids=["shorter than its interval", "off its grid"])
def test_a_row_shorter_than_its_interval_or_off_its_grid_plays_in_every_mode(
        rows, window, filler, played, tmp_path, monkeypatch):
    folder = series_rows_file(tmp_path / "csv", FIVE_MINUTE_TOPIC, at_t0(rows))

    async def body(service):
        return await in_every_mode(tmp_path, window_of(*window), [window_of(*filler)])

    seen = serve(folder, body, monkeypatch)
    for mode, (history, rows_played) in seen.items():
        assert rows_played == [(FIVE_MINUTE_TOPIC, s, e) for s, e in played], mode
        assert history == seen["no cache"][0], mode
    assert len(seen["no cache"][0][FIVE_MINUTE_TOPIC]) == 3


@pytest.mark.parametrize("twin", [(-MINUTE, 0), (-2 * MINUTE, -MINUTE + 30_000)], ids=["same end", "ends later"])
def test_two_rows_with_one_start_in_the_historys_reach_count_once_in_every_mode(twin, tmp_path, monkeypatch):
    rows = [(i * MINUTE, (i + 1) * MINUTE) for i in range(-10, 6)]
    folder = series_rows_file(tmp_path / "csv", SERIES_TOPIC, at_t0(rows + [twin]))

    async def body(service):
        return await in_every_mode(tmp_path, window_of(0, 6 * MINUTE, topic=SERIES_TOPIC),
                                   [window_of(-2 * MINUTE, 3 * MINUTE, topic=SERIES_TOPIC)])

    seen = serve(folder, body, monkeypatch)
    for mode, (history, played) in seen.items():
        # The one that ends first: the history holds three distinct rows.
        assert history == {SERIES_TOPIC: [(-3 * MINUTE, -2 * MINUTE), (-2 * MINUTE, -MINUTE), (-MINUTE, 0)]}, mode
        assert played == [(SERIES_TOPIC, s, e) for s, e in rows[10:]], mode


def random_series(rng, bar):
    """Rows of a series of interval `bar` around T0 (ms from T0): holes, gaps
    of up to 40 intervals, rows shorter than the interval, rows off its grid
    and second rows of a start time that end with the first or later."""
    gaps = set()
    for _ in range(rng.randrange(3)):
        first = rng.randrange(-60, 60)
        gaps.update(range(first, first + rng.randrange(1, 40)))
    rows = []
    for i in range(-80, 60):
        if i in gaps or rng.random() < 0.1:
            continue
        start, end, kind = i * bar, (i + 1) * bar, rng.random()
        if kind < 0.1:
            end = start + rng.randrange(1, bar)
        elif kind < 0.15:
            start += rng.randrange(1, bar)
            end = start + bar
        rows.append((start, end))
        if rng.random() < 0.1:
            rows.append((start, end + rng.randrange(bar)))
    return sorted(rows)


@pytest.mark.parametrize("topic, bar", [(SERIES_TOPIC, MINUTE), (FIVE_MINUTE_TOPIC, FIVE_MINUTES),
                                        (GLASSNODE_TOPIC, HOUR), (CRYPTOQUANT_TOPIC, MINUTE),
                                        ("cryptoquant|1m|btc/network-data/blockreward?window=block", 10 * MINUTE)])
def test_a_random_series_plays_and_gets_its_history_alike_in_every_mode(topic, bar, tmp_path, monkeypatch):
    rng = random.Random(topic)
    folder = tmp_path / "csv"

    def window(rows):
        start = rng.randrange(-30 * bar, 20 * bar) // 1000 * 1000 + rng.choice([0, rng.randrange(1000)])
        if rng.random() < 0.2:
            start = rng.choice(rows)[1]  # where a row ends
        return window_of(start, start + rng.randrange(bar, 30 * bar), rng.randrange(1, 30), topic)

    async def body(service):
        for n in range(12):
            rows = random_series(rng, bar)
            series_rows_file(folder, topic, at_t0(rows))
            changes = window(rows)
            fillers = [window(rows) for _ in range(rng.randrange(1, 4))]
            seen = await in_every_mode(tmp_path / str(n), changes, fillers, refusals=True)
            for mode, got in seen.items():
                assert got == seen["no cache"], (n, mode, changes, fillers)

    folder.mkdir()
    serve(folder, body, monkeypatch)


CRYPTOQUANT_DAY_TOPIC = "cryptoquant|1d|btc/market-data/price-ohlcv?exchange=binance&window=day"
DAY = 24 * HOUR


@pytest.mark.parametrize("case", ["start at a row's end", "earliest time"])
def test_the_history_at_any_start_is_the_same_in_every_mode(case, tmp_path, monkeypatch):
    if case == "start at a row's end":
        # Rows of a 5m series that last 4 min 30.250 s: the start is where
        # the row of 00:00 ends, to the millisecond.
        length = 4 * MINUTE + 30_250
        topic, rows = FIVE_MINUTE_TOPIC, [(s, s + length) for s, _ in GRID]
        changes = window_of(length, length + 30 * MINUTE, data_count=9)
        fillers = [window_of(-30 * MINUTE, length + 10 * MINUTE, data_count=9)]
        history = rows[4:13]
    else:
        # Daily rows from 2005 on: 5,000 days before 2021 reach back past
        # 2009-01-01, which no row of the history starts before.
        first = int(dt.datetime(2005, 1, 1, tzinfo=UTC).timestamp() * 1000) - T0_MS
        topic = CRYPTOQUANT_DAY_TOPIC
        rows = [(first + i * DAY, first + (i + 1) * DAY) for i in range(16 * 366)]
        start = int(dt.datetime(2021, 1, 1, tzinfo=UTC).timestamp() * 1000) - T0_MS
        changes = window_of(start, start + 7 * DAY, data_count=5000, topic=topic)
        fillers = [window_of(start + 2 * DAY, start + 5 * DAY, data_count=5000, topic=topic)]
        earliest = int(dt.datetime(2009, 1, 1, tzinfo=UTC).timestamp() * 1000) - T0_MS
        history = [(s, e) for s, e in rows if s >= earliest and e <= start]
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    start, end = (ms(changes[k]) - T0_MS for k in ("start_time", "end_time"))

    async def body(service):
        return await in_every_mode(tmp_path, changes, fillers)

    seen = serve(folder, body, monkeypatch)
    for mode, (held, played) in seen.items():
        assert held == {topic: history}, mode
        assert played == [(topic, s, e) for s, e in rows if s >= start and e <= end], mode


HOURLY_SERIES = ["coinglass|1h|futures/openInterest/ohlc-history?symbol=BTC&interval=1h", GLASSNODE_TOPIC]
HOURLY_CANDLES = "candles-1h-BTC/USDT-bybit"


def with_the_service_then_down(monkeypatch, caplog, folder, first, then, *again):
    """Backtests `first` (a config's changes) with the local data service
    serving `folder`, then `then` with that service stopped (its address
    still named) and another answering for Bybit's symbol list alone, the
    log cleared between: what each run saw. With `again`, each of those
    runs follows with the data service started again on its port, and is
    seen as (what it saw, the questions for rows it asked)."""

    async def main():
        service = await start_service(KEY, SECRET, csv_dir=str(folder))
        port = int(service.rest_url.rsplit(":", 1)[1])
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
            up = await watched(first)
        finally:
            await service.close()
        bybit = await start_service(KEY, SECRET)
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", bybit.rest_url)
            caplog.clear()
            down = await watched(then)
        finally:
            await bybit.close()
        if not again:
            return up, down
        service = await start_service(KEY, SECRET, csv_dir=str(folder), port=port)
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
            seen = []
            for changes in again:
                service.control.requests.clear()
                seen.append((await watched(changes), history_requests(service)))
            return up, down, seen
        finally:
            await service.close()

    return asyncio.run(main())


@pytest.mark.parametrize("hole", [23, 5, 0], ids=["last hour", "mid-window", "first hour"])
def test_a_warm_cache_plays_its_files_with_the_data_service_down_wherever_the_window_has_a_hole(
        hole, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    hours = [h for h in range(-8, 24) if h != hole]  # the data service never had the hole's hour
    folder.mkdir()
    with open(folder / "candles-1h-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        w.writerows([T0_MS + h * HOUR, 100, 200, 90, 100 + h, 1] for h in hours)
    for topic in HOURLY_SERIES:
        series_rows_file(folder, topic, [(T0_MS + h * HOUR, T0_MS + (h + 1) * HOUR) for h in hours])
    changes = dict(candle_topics=[HOURLY_CANDLES], datasource_topics=HOURLY_SERIES, start_time=T0,
                   end_time=T0 + dt.timedelta(days=1), cache_path=str(cache))

    up, down = with_the_service_then_down(monkeypatch, caplog, folder, changes, changes)
    assert len(up.played) == 3 * 23
    assert down.played == up.played and down.history == up.history
    *told, count = runtime_warnings(caplog)
    files = {name.lstrip("."): str(path) for name, path in cache_files(cache).items()}
    when = re.escape((T0 + dt.timedelta(hours=hole)).strftime("%Y-%m-%dT%H:%M:%S.000Z"))
    # One warning per file, naming it, the hour it lacks and the error.
    for warning, topic in zip(told, HOURLY_SERIES + [HOURLY_CANDLES], strict=True):
        file = files[series_file_name(topic)[:-4] if topic != HOURLY_CANDLES else "candles-1h-BTC_USDT-bybit"]
        found = re.fullmatch(rf"The data service could not be asked for the rows the cache file {re.escape(file)} of "
                             rf"{re.escape(topic)} lacks \(from {when} to {when}\): error sending request: Failed to "
                             rf"connect to 127\.0\.0\.1 .*; the backtest plays the rows the file holds", warning)
        assert found, warning
    assert count == (f"Only 23 of the 24 candles of {HOURLY_CANDLES} in the backtest window {DAY_WINDOW} are "
                     "available (the cache lacks 1 and the data service could not be asked for them); the backtest "
                     "plays those")


def test_a_longer_window_with_the_service_down_names_every_stretch_the_files_lack_and_a_short_history(
        tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder, cache = tmp_path / "csv", tmp_path / "cache"
    minute_candles, series = "candles-1m-BTC/USDT-bybit", HOURLY_SERIES[0]
    folder.mkdir()
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        w.writerows([T0_MS + m * MINUTE, 100, 200, 90, 100, 1] for m in range(-1440, 3 * 1440))
    series_rows_file(folder, series, [(T0_MS + h * HOUR, T0_MS + (h + 1) * HOUR) for h in range(-24, 72)])
    two_days = dict(candle_topics=[minute_candles], datasource_topics=[series], data_count=5, start_time=T0,
                    end_time=T0 + dt.timedelta(days=2), cache_path=str(cache))
    # Three days from an hour earlier: the file lacks its first hour, its
    # history and its third day.
    three_days = dict(two_days, start_time=T0 - dt.timedelta(hours=1),
                      end_time=T0 + dt.timedelta(days=3, hours=-1))

    _, down = with_the_service_then_down(monkeypatch, caplog, folder, two_days, three_days)
    played = {t: [s for u, s, _, _ in down.played if u == t] for t in (minute_candles, series)}
    # What the files hold of the window: the first run's history and its window.
    assert played[minute_candles] == [T0_MS + m * MINUTE for m in range(-6, 2 * 1440)]
    assert played[series] == [T0_MS + h * HOUR for h in range(-1, 48)]
    assert len(down.history[minute_candles]) == 0 and len(down.history[series]) == 5

    def at(minutes):
        return (T0 + dt.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%S.000Z")

    warnings = runtime_warnings(caplog)
    lacks = {t: [w for w in warnings if w.startswith("The data service could not be asked") and f" of {t} lacks" in w]
             for t in (minute_candles, series)}
    # The candles: the history and the first hour, and the third day.
    [candles] = lacks[minute_candles]
    assert f"lacks (from {at(-65)} to {at(-7)}, from {at(2 * 1440)} to {at(3 * 1440 - 61)}): " in candles, candles
    # The series: from the stretch before its history up to the window's
    # end, one question (a row that starts before what the file holds may
    # end anywhere in it).
    [rows] = lacks[series]
    assert f"lacks (from {at(-7 * 60)} to {at(3 * 1440 - 60)}): " in rows, rows
    # The candles' history is short, and said; the series' is whole.
    assert [w for w in warnings if "rows of history" in w] == [
        f"Only 0 of the 5 rows of history (data_count) of {minute_candles} before {at(-60)} are available (the "
        "cache holds no more and the data service could not be asked for them); the strategy's history holds those"]


HOURLY_ROWS = [(h * HOUR, (h + 1) * HOUR) for h in range(-30, 40)]
CRYPTOQUANT_HOURLY = "cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour"


def hourly_folder(folder, hours):
    """The data service's files of HOURLY_CANDLES, HOURLY_SERIES and
    CRYPTOQUANT_HOURLY: a row of each hour from T0 in `hours`."""
    folder.mkdir()
    with open(folder / "candles-1h-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        w.writerows([T0_MS + h * HOUR, 100, 200, 1, 100 + h, 1] for h in hours)
    for topic in HOURLY_SERIES + [CRYPTOQUANT_HOURLY]:
        series_rows_file(folder, topic, [(T0_MS + h * HOUR, T0_MS + (h + 1) * HOUR) for h in hours])
    return folder


def seen_of(strategy):
    return strategy.history, strategy.played


@pytest.mark.parametrize("topic", [HOURLY_CANDLES, *HOURLY_SERIES, CRYPTOQUANT_HOURLY])
def test_a_run_that_could_not_ask_the_data_service_marks_nothing_and_the_next_run_asks_again(
        topic, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = hourly_folder(tmp_path / "csv", range(-80, 72))
    cache = str(tmp_path / "cache")
    topics = dict(candle_topics=[topic], datasource_topics=[]) if topic == HOURLY_CANDLES else dict(
        candle_topics=[], datasource_topics=[topic])
    # A later window fills the folder; an earlier one, with the data service
    # down, plays the file's rows (from six hours before the later window).
    later = dict(topics, data_count=5, start_time=T0, end_time=T0 + dt.timedelta(days=2), cache_path=cache)
    earlier = dict(later, start_time=T0 - dt.timedelta(days=1), end_time=T0 + dt.timedelta(days=1))
    longer = dict(later, start_time=T0 - dt.timedelta(days=2))
    runs = [earlier, longer, dict(earlier, cache_path=None), dict(longer, cache_path=None)]

    _, down, seen = with_the_service_then_down(monkeypatch, caplog, folder, later, earlier, *runs)
    assert [s for _, s, _, _ in down.played] == [T0_MS + h * HOUR for h in range(-6, 24)]
    [(again, _), (wider, _), (alone, _), (alone_wider, _)] = seen
    # With the data service back, both windows play and get the history a
    # run without a cache does: the earlier run recorded nothing it could
    # not ask.
    assert len(alone.played) == 48 and len(alone.history[topic]) == 5
    assert seen_of(again) == seen_of(alone)
    assert seen_of(wider) == seen_of(alone_wider)


def asked_window(text):
    """The window [start, end] in ms a coinglass or glassnode question asks."""
    found = re.search(r"[?&](startTime|s)=(\d+)", text)
    return int(found[2]) * 1000, asked_end(text)


@pytest.mark.parametrize("topic", HOURLY_SERIES)
def test_a_run_with_the_service_down_names_only_the_stretches_it_would_have_asked(
        topic, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = hourly_folder(tmp_path / "csv", range(-200, 72))
    # A later window fills the folder, its history of 50 rows from 51 hours
    # before T0; an earlier window's history reaches a day further back,
    # and what the file lacks of it is one question.
    later = dict(candle_topics=[], datasource_topics=[topic], data_count=50, start_time=T0,
                 end_time=T0 + dt.timedelta(days=3), cache_path=str(tmp_path / "cache"))
    earlier = dict(later, start_time=T0 - dt.timedelta(days=1), end_time=T0 + dt.timedelta(days=1))
    elsewhere = str(tmp_path / "filled alike")
    runs = [dict(later, cache_path=elsewhere), dict(earlier, cache_path=elsewhere)]

    _, down, [_, (up, asked)] = with_the_service_then_down(monkeypatch, caplog, folder, later, earlier, *runs)
    assert len(up.history[topic]) == 50 and len(down.history[topic]) == 27

    def at(hours):
        return (T0 + dt.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.000Z")

    # With the service up the same run asks that one question, reaching 60
    # intervals into what the file holds (a row across the edge is asked
    # with it); down, the warning names it alone, not the further stretch
    # that run would ask only had the question's answer held fewer than 50
    # rows.
    assert [asked_window(json.loads(query["topics"])[0]) for _, query in asked] == [
        (T0_MS - 75 * HOUR, T0_MS + 9 * HOUR)]
    [told] = [w for w in runtime_warnings(caplog) if w.startswith("The data service could not be asked")]
    assert f" of {topic} lacks (from {at(-75)} to {at(9)}): " in told, told


@pytest.mark.parametrize("extra, filler", [
    # A row of 50 seconds at the window's start, which the folder of a later
    # window (rows of its interval alone) did not hold.
    ([(0, 50_000)], (8 * HOUR, 30 * HOUR)),
    # A row of two hours off the grid, in the stretch the folder of an
    # earlier window lacked.
    ([(5 * HOUR + 30 * MINUTE, 7 * HOUR + 30 * MINUTE)], (-10 * HOUR, 2 * HOUR)),
], ids=["short row at the start", "long row off the grid"])
@pytest.mark.parametrize("topic", [HOURLY_SERIES[0], CRYPTOQUANT_HOURLY], ids=["by window", "history by count"])
def test_a_window_from_another_windows_folder_is_answered_whole_and_then_asks_nothing_offline_or_online(
        extra, filler, topic, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(sorted(HOURLY_ROWS + extra)))
    window, cache = window_of(0, 24 * HOUR, topic=topic), str(tmp_path / "cache")

    def seen(strategy):
        return strategy.history, strategy.played

    async def main():
        service = await start_service(KEY, SECRET, csv_dir=str(folder))
        port = int(service.rest_url.rsplit(":", 1)[1])
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            alone = seen(await watched(window))
            await watched(dict(window_of(*filler, topic=topic), cache_path=cache))
            cold = seen(await watched(dict(window, cache_path=cache)))
        finally:
            await service.close()
        # The data service's address names the stopped one.
        caplog.clear()
        offline = seen(await watched(dict(window, cache_path=cache)))
        told = runtime_warnings(caplog)
        service = await start_service(KEY, SECRET, csv_dir=str(folder), port=port)
        try:
            warm = seen(await watched(dict(window, cache_path=cache)))
            return alone, cold, offline, told, warm, history_requests(service)
        finally:
            await service.close()

    alone, cold, offline, told, warm, asked = asyncio.run(main())
    assert cold == alone and offline == alone and warm == alone
    assert told == [] and asked == []


def by_the_rules(rows, start, end, data_count):
    """The rows a backtest of [start, end] plays and its history, as the
    docs/backtest-data.md says: of rows of one start time the one that ends first; played,
    those that start in the window and close by its end; the history, the
    `data_count` that closed last by the start."""
    own = {}
    for s, e in sorted(rows, key=lambda r: (r[1], r[0])):
        own.setdefault(s, (s, e))
    kept = sorted(own.values(), key=lambda r: (r[1], r[0]))
    return ([r for r in kept if r[1] <= start][-data_count:], [r for r in kept if r[0] >= start and r[1] <= end])


@pytest.mark.parametrize("topic", HOURLY_SERIES)
@pytest.mark.parametrize("hours", [range(-5, 100), [h for h in range(-5, 100) if h != 50]],
                         ids=["sharing its start and its end", "sharing its end alone"])
@pytest.mark.parametrize("start", [0, 52 * HOUR], ids=["played", "in the history"])
def test_rows_sharing_an_end_are_played_and_in_the_history_in_every_mode(topic, hours, start, tmp_path, monkeypatch,
                                                                          caplog):
    # Hourly rows and one of 50 h to 52 h, which ends with the row of 51 h:
    # the cache keeps both, its files read as sound.
    caplog.set_level(logging.WARNING)
    rows = [(h * HOUR, (h + 1) * HOUR) for h in hours] + [(50 * HOUR, 52 * HOUR)]
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(sorted(rows)))
    history, played = by_the_rules(rows, start, 100 * HOUR, 3)

    async def body(service):
        return await in_every_mode(tmp_path, window_of(start, 100 * HOUR, topic=topic),
                                   [window_of(40 * HOUR, 60 * HOUR, topic=topic)])

    seen = serve(folder, body, monkeypatch)
    for mode, got in seen.items():
        assert got == ({topic: history}, [(topic, s, e) for s, e in played]), mode
    assert not [w for w in runtime_warnings(caplog) if "damaged" in w]


def test_a_history_of_overlapping_rows_holds_those_that_closed_last_in_every_mode(tmp_path, monkeypatch):
    # Rows of a block series that overlap: by 00:02:00, (00:00:10, 00:01:00)
    # closed after (00:00:20, 00:00:55), though it started before it.
    s = 1000
    rows = [(-31_001, 58_999), (0, 20 * s), (10 * s, 60 * s), (20 * s, 55 * s), (55 * s, 75 * s), (75 * s, 90 * s),
            (130 * s, 150 * s), (150 * s, 170 * s)]
    folder = series_rows_file(tmp_path / "csv", BLOCK_TOPIC, at_t0(rows))
    history, played = by_the_rules(rows, 120 * s, 200 * s, 3)
    assert history == [(10 * s, 60 * s), (55 * s, 75 * s), (75 * s, 90 * s)]

    async def body(service):
        return await in_every_mode(tmp_path, window_of(120 * s, 200 * s, topic=BLOCK_TOPIC),
                                   [window_of(60 * s, 160 * s, topic=BLOCK_TOPIC)])

    seen = serve(folder, body, monkeypatch)
    for mode, got in seen.items():
        assert got == ({BLOCK_TOPIC: history}, [(BLOCK_TOPIC, s, e) for s, e in played]), mode


@pytest.mark.parametrize("topic", [HOURLY_CANDLES, GLASSNODE_TOPIC])
def test_a_window_the_cache_lacks_with_the_data_service_down_names_the_service_its_error_and_its_variable(
        topic, tmp_path, monkeypatch):
    cache = str(tmp_path / "cache")
    kind = "candle_topics" if topic == HOURLY_CANDLES else "datasource_topics"
    other = "datasource_topics" if kind == "candle_topics" else "candle_topics"

    def changes(day, cached):
        made = {kind: [topic], other: [], "data_count": 3, "start_time": T0 + dt.timedelta(days=day),
                "end_time": T0 + dt.timedelta(days=day, hours=6)}
        return dict(made, cache_path=cache) if cached else made

    async def main():
        service = await start_service(KEY, SECRET)
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
            await watched(changes(0, True))
        finally:
            await service.close()
        refused = []
        for cached in (True, False):  # a cache holding another window, and none
            with pytest.raises(Exception) as e:
                await watched(changes(2, cached))
            refused.append(str(e.value))
        return service.rest_url, refused

    address, refused = asyncio.run(main())
    for text in refused:
        assert "error sending request" in text and f"the data service at {address}, from DATASOURCE_RESTFUL_HOST" in text
        assert "latest row" not in text and "latest candle" not in text
    what = "candles" if topic == HOURLY_CANDLES else "rows"
    assert refused[0].startswith(f"Failed to setup backtest data: No {what} of {topic} in the backtest window "
                                 "2024-01-03T00:00:00.000Z .. 2024-01-03T06:00:00.000Z: the cache holds none and the "
                                 "data service could not be asked for them: error sending request"), refused[0]


@pytest.mark.parametrize("cap", [1, 5, 400])
def test_a_history_by_count_is_whole_whatever_the_data_services_cap_in_every_mode(cap, tmp_path, monkeypatch):
    # The data service answers at most `cap` rows: a question by count for
    # the history is followed by one for the rows it still lacks.
    rows = [(i * MINUTE, (i + 1) * MINUTE) for i in range(-40, 30)]
    folder = series_rows_file(tmp_path / "csv", CRYPTOQUANT_TOPIC, at_t0(rows))
    history, played = by_the_rules(rows, 0, 20 * MINUTE, 20)

    async def body(service):
        return await in_every_mode(tmp_path, window_of(0, 20 * MINUTE, data_count=20, topic=CRYPTOQUANT_TOPIC),
                                   [window_of(-10 * MINUTE, 5 * MINUTE, data_count=20, topic=CRYPTOQUANT_TOPIC)])

    seen = serve(folder, body, monkeypatch, max_rows=cap)
    for mode, got in seen.items():
        assert got[0] == {CRYPTOQUANT_TOPIC: history}, mode
        if cap > 1:  # (the window's pages, cut at one row, are the data-series paging's to follow)
            assert got[1] == [(CRYPTOQUANT_TOPIC, s, e) for s, e in played], mode


def test_a_backtest_started_inside_an_interval_plays_first_the_rows_a_live_run_started_then_hands_over(
        tmp_path, monkeypatch):
    """Started 2.5 minutes into a five-minute interval, a live run hands over
    the 1m candle across its start, then the 5m candle and series row across
    it; a backtest from that moment plays the same rows first, after the
    same history."""
    candles = ["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"]
    series = ["coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m"]
    topics = candles + series
    five = 5 * MINUTE
    # An hour behind the real clock, 2.5 minutes into an interval of five.
    start_ms = (time.time_ns() // 1_000_000 - 60 * MINUTE) // five * five + 150_000

    class Clock:
        now = start_ms

        def __call__(self):
            return self.now

    class Handed(LiveWatcher):
        def __init__(self):
            super().__init__()
            self.changed = asyncio.Event()

        async def update_ringbuffer(self, topic, rows):
            await super().update_ringbuffer(topic, rows)
            self.changed.set()

    clock = Clock()
    live_run, backtest = Handed(), Watcher()

    def firsts(strategy):
        return {t: min((e, s) for tt, s, e, _ in strategy.played if tt == t)[::-1] for t in topics
                if any(tt == t for tt, *_ in strategy.played)}

    async def handed(service):
        await service.control.wait_subscribed(1, timeout=30)
        clock.now = start_ms + 3 * MINUTE  # 00:05:30 of the interval
        await until(live_run, lambda: len(firsts(live_run)) == len(topics))

    live(live_run, tmp_path, monkeypatch, candles, series, then=handed, data_count=3, now_ms=clock,
         tick_seconds=0.05)
    at = dt.datetime.fromtimestamp(start_ms / 1000, UTC)
    play(None, backtest, dict(candle_topics=candles, datasource_topics=series, start_time=at,
                              end_time=at + dt.timedelta(minutes=3)), monkeypatch)
    into = start_ms - start_ms % five
    assert firsts(live_run) == {candles[0]: (into + 2 * MINUTE, into + 3 * MINUTE),
                                candles[1]: (into, into + five), series[0]: (into, into + five)}
    assert firsts(backtest) == firsts(live_run)
    assert backtest.history == live_run.history
