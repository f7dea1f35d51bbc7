"""A coinglass series' interval parameter is read by one table, live and in a
backtest: `m1`, `h1` and `8h` as well as `1m`, `1h`; a text the table does
not hold is refused naming the topic, in every mode."""

from __future__ import annotations

import time

import pytest

from test_backtest_history import (HOUR, LiveWatcher, at_t0, in_every_mode, live, series_rows_file, window_of)
from test_runtime import MINUTE, serve

PATH = "futures/openInterest/ohlc-history?symbol=BTC&interval="
# The topic's own interval field is one the data service reads; the
# parameter sets the length of the rows.
CASES = [(f"coinglass|1m|{PATH}m1", MINUTE), (f"coinglass|1h|{PATH}h1", HOUR), (f"coinglass|4h|{PATH}8h", 8 * HOUR)]
IDS = ["m1", "h1", "8h"]


@pytest.mark.parametrize("topic, bar", CASES, ids=IDS)
def test_a_live_series_of_a_table_interval_gets_its_history_an_interval_apart(topic, bar, tmp_path, monkeypatch):
    anchor = int(time.time() * 1000) // bar * bar
    folder = series_rows_file(tmp_path / "csv", topic,
                              [(anchor + i * bar, anchor + (i + 1) * bar) for i in range(-20, -1)])
    strategy = LiveWatcher()
    live(strategy, tmp_path, monkeypatch, [], [topic], data_count=5, csv_dir=str(folder))
    rows = strategy.history[topic]
    assert len(rows) == 5
    assert [e - s for s, e in rows] == [bar] * 5
    assert [b[0] - a[0] for a, b in zip(rows, rows[1:])] == [bar] * 4


@pytest.mark.parametrize("topic, bar", CASES, ids=IDS)
def test_a_backtest_of_a_table_interval_plays_alike_in_every_mode(topic, bar, tmp_path, monkeypatch):
    rows = [(i * bar, (i + 1) * bar) for i in range(-10, 12)]
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))

    async def body(service):
        return await in_every_mode(tmp_path, window_of(0, 10 * bar, data_count=3, topic=topic),
                                   [window_of(-2 * bar, 4 * bar, data_count=3, topic=topic)])

    seen = serve(folder, body, monkeypatch)
    for mode, (history, played) in seen.items():
        assert history == {topic: rows[7:10]}, mode
        assert played == [(topic, s, e) for s, e in rows[10:20]], mode
