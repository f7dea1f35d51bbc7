"""A data service whose answers hold rows that do not answer the question:
the paging decides by the rows that do, a series whose answers stop short
is told of, and its cache file is not taken as answered, so that a run with
a sound service asks again."""

from __future__ import annotations

import csv
import datetime as dt

import pytest

from testing.engine_logs import engine_warnings

from test_backtest_history import (HOUR, by_the_rules, in_every_mode, series_rows_file, watched, window_of)
from test_runtime import MINUTE, T0, T0_MS, serve

HOURLY = "coinglass|1h|futures/openInterest/ohlc-history?symbol=BTC&interval=1h"
MINUTE_COINGLASS = "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m"
MINUTE_CRYPTOQUANT = "cryptoquant|1m|btc/market-data/price-ohlcv?exchange=binance"
HOURLY_CRYPTOQUANT = "cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour"
BLOCK_CRYPTOQUANT = "cryptoquant|1m|btc/network-data/blockreward?window=block"
TEN_MINUTE_GLASSNODE = "glassnode|10m|market/price_usd_close?a=ETH&i=10m"
SHORT = "none of them a row it had not given that answers it"


def spans(bar, first, last):
    return [(i * bar, (i + 1) * bar) for i in range(first, last)]


def at_t0(rows):
    return [(T0_MS + s, T0_MS + e) for s, e in rows]


def short_warnings(caplog):
    return [w for w in engine_warnings(caplog.records) if SHORT in w]


@pytest.mark.parametrize("topic, rows, window, data_count, bar", [
    # 60 hourly rows in the window and one of four hours off their grid, which
    # the first answer holds.
    (HOURLY, spans(HOUR, -5, 60) + [(55 * HOUR + 30 * MINUTE, 59 * HOUR + 30 * MINUTE)], (0, 60 * HOUR), 5, HOUR),
    (MINUTE_COINGLASS, spans(MINUTE, -20, 551), (0, 551 * MINUTE), 20, MINUTE),
    (MINUTE_CRYPTOQUANT, spans(MINUTE, -20, 551), (0, 551 * MINUTE), 20, MINUTE),
], ids=["1h coinglass", "1m coinglass", "1m cryptoquant"])
def test_answers_that_also_hold_the_previous_answers_rows_give_every_row_in_every_mode(
        topic, rows, window, data_count, bar, tmp_path, monkeypatch, caplog):
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    history, played = by_the_rules(rows, *window, data_count)
    # Another window, reaching into this one's history, filled a folder first.
    filler = window_of(-2 * bar, 30 * bar, data_count=data_count, topic=topic)

    async def body(service):
        return await in_every_mode(tmp_path, window_of(*window, data_count=data_count, topic=topic), [filler])

    seen = serve(folder, body, monkeypatch, max_rows=7, odd_answers="with_previous")
    assert len(played) == len(rows) - 5 if topic == HOURLY else len(played) == 551
    for mode, got in seen.items():
        assert got[1] == [(topic, s, e) for s, e in played], mode
    for mode, got in seen.items():
        assert got[0] == {topic: history}, mode
    # Near the series' first row an answer of rows given before and rows
    # outside the question cannot be told from a service that does not
    # answer: said, at most once per run (five runs). An answer holding a
    # row twice is told too.
    warned = short_warnings(caplog)
    assert len(warned) <= 5 and all(topic in w for w in warned), warned
    assert all(SHORT in w or "twice in one answer" in w for w in engine_warnings(caplog.records)), \
        engine_warnings(caplog.records)


def requests_of(service):
    return [r for r in service.control.requests if r["path"] == "/historical_data_normalized"]


def two_services(folder, tmp_path, changes, monkeypatch, odd, **options):
    """A backtest of `changes` against a service answering as `odd` says, then
    one against a sound service on the same cache folder: each one's
    (history, played, questions asked)."""
    changes = dict(changes, cache_path=str(tmp_path / "cache"))

    async def body(service):
        strategy = await watched(changes)
        return strategy.history, strategy.played, len(requests_of(service))

    faulty = serve(folder, body, monkeypatch, odd_answers=odd, **options)
    sound = serve(folder, body, monkeypatch, **options)
    return faulty, sound


def test_answers_of_rows_past_the_question_are_told_and_a_sound_service_is_asked_again(
        tmp_path, monkeypatch, caplog):
    # Two days of ten-minute rows under a cap of 50: after the first, every
    # answer holds only rows that end after the question's end.
    bar = 10 * MINUTE
    rows = spans(bar, -40, 288 + 10)
    folder = series_rows_file(tmp_path / "csv", TEN_MINUTE_GLASSNODE, at_t0(rows))
    changes = window_of(0, 288 * bar, data_count=20, topic=TEN_MINUTE_GLASSNODE)
    history, played = by_the_rules(rows, 0, 288 * bar, 20)
    assert len(played) == 288
    faulty, sound = two_services(folder, tmp_path, changes, monkeypatch, "past_question", max_rows=50)
    warned = short_warnings(caplog)
    assert len(warned) == 1 and warned[0].startswith(
        "The data service answered the question for the rows of " + TEN_MINUTE_GLASSNODE), warned
    assert len(faulty[1]) < 288
    # The sound service is asked again, and every row plays.
    assert sound[2] > 0
    assert [(s - T0_MS, e - T0_MS) for s, e in sound[0][TEN_MINUTE_GLASSNODE]] == history
    assert [(s - T0_MS, e - T0_MS) for _, s, e, _ in sound[1]] == played


@pytest.mark.parametrize("topic, bar, cap", [
    (HOURLY_CRYPTOQUANT, HOUR, 100_000),
    (BLOCK_CRYPTOQUANT, MINUTE, 100_000),
    (TEN_MINUTE_GLASSNODE, 10 * MINUTE, 50),
], ids=["cryptoquant hour", "cryptoquant block", "glassnode capped"])
def test_a_service_answering_every_question_with_the_first_page_is_told_and_not_taken_as_answered(
        topic, bar, cap, tmp_path, monkeypatch, caplog):
    rows = spans(bar, -60, 120)
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    changes = window_of(0, 100 * bar, data_count=20, topic=topic)
    history, played = by_the_rules(rows, 0, 100 * bar, 20)
    faulty, sound = two_services(folder, tmp_path, changes, monkeypatch, "first_page", max_rows=cap)
    warned = short_warnings(caplog)
    assert len(warned) == 1 and topic in warned[0], warned
    assert len(faulty[0][topic]) < 20 or len(faulty[1]) < 100
    assert sound[2] > 0
    assert [(s - T0_MS, e - T0_MS) for s, e in sound[0][topic]] == history
    assert [(s - T0_MS, e - T0_MS) for _, s, e, _ in sound[1]] == played


CANDLES = "candles-1m-BTC/USDT-bybit"
DAYS = 3


def minute_candles(folder, extra_every, doubled_every):
    """Three days of one-minute candles from T0 and ten before, an extra
    candle 20 s off the grid after every `extra_every`-th and every
    `doubled_every`-th given twice."""
    folder.mkdir(exist_ok=True)
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-10, DAYS * 1440):
            at = T0_MS + i * MINUTE
            w.writerow([at, 101, 103, 97, 102, 1])
            if i % doubled_every == 7:
                w.writerow([at, 101, 103, 97, 100, 1])
            if i % extra_every == 0:
                w.writerow([at + 20_000, 101, 103, 97, 102, 1])
    return folder


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("extra_every", [50, 3])
def test_candles_off_their_grid_or_doubled_use_up_no_count_and_are_told_once(
        extra_every, cache, tmp_path, monkeypatch, caplog):
    folder = minute_candles(tmp_path / "csv", extra_every, 97)
    changes = dict(candle_topics=[CANDLES], datasource_topics=[], data_count=10,
                   start_time=T0, end_time=T0 + dt.timedelta(days=DAYS))
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")

    async def body(service):
        return await watched(changes)

    strategy = serve(folder, body, monkeypatch)
    assert len(strategy.history[CANDLES]) == 10
    assert [s for t, s, _, _ in strategy.played] == [T0_MS + i * MINUTE for i in range(DAYS * 1440)]
    warnings = engine_warnings(caplog.records)
    assert not any("lacks" in w for w in warnings), warnings
    off = [w for w in warnings if "off their 1m grid" in w or "off its 1m grid" in w]
    assert len(off) == 1, warnings
    assert len(warnings) <= 3, warnings


def test_a_service_whose_every_candle_is_off_its_grid_costs_few_questions(tmp_path, monkeypatch, caplog):
    # Three days of candles 20 s off their grid and a two-hour window: the
    # rows that count toward no candle make each page ask for as many more,
    # so the service is not asked ten candles at a time back to its first.
    folder = tmp_path / "csv"
    folder.mkdir()
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        w.writerows([T0_MS + i * MINUTE + 20_000, 101, 103, 97, 102, 1] for i in range(-DAYS * 1440, 120))
    changes = dict(candle_topics=[CANDLES], datasource_topics=[], data_count=10, start_time=T0,
                   end_time=T0 + dt.timedelta(hours=2))

    async def body(service):
        with pytest.raises(Exception) as refused:
            await watched(changes)
        return str(refused.value), [r for r in service.control.requests if r["path"] == "/historical_candles_normalized"]

    refused, asked = serve(folder, body, monkeypatch)
    assert refused.startswith(f"Failed to setup backtest data: No candles of {CANDLES} in the backtest window"), refused
    assert len(asked) < 60, len(asked)
    off = [w for w in engine_warnings(caplog.records) if "off their 1m grid" in w]
    assert len(off) == 1 and int(off[0].split()[4]) > DAYS * 1440, off
