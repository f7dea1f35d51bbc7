"""A walk of windows over one cache folder writes each row of a data series
once: a window that carries the series on past what its file holds adds its
rows and the spans it learned as the file's next part, and every window
plays, from the folder as without one, the same rows and fills."""

from __future__ import annotations

import csv
import datetime as dt
import hashlib
import json
import random

import pytest

from test_backtest_history import cache_files, cache_parts, series_file_name
from test_runtime import MINUTE, T0, T0_MS, TOPIC, SmaCross, backtest, runtime_warnings, serve

HOUR = 60 * MINUTE
# Series whose rows each last their interval: a minute's, and an hour's
# whose history is asked by count (its file keeps the questions asked).
KINDS = {
    "coinglass 1m": ("coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m", MINUTE),
    "cryptoquant hour": ("cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour", HOUR),
}
DATA_COUNT = 20


def service_files(folder, series, bar, seed):
    """The data service's files: one-minute candles from two days before T0
    to three after, with a seeded random walk of closes, and the rows of
    `series` over the same stretch."""
    rng = random.Random(seed)
    folder.mkdir(exist_ok=True)
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        price = 100.0
        for i in range(-2 * 1440, 3 * 1440):
            nxt = max(1.0, price + rng.choice((-1, 1)) * rng.random())
            w.writerow([T0_MS + i * MINUTE, f"{price:.2f}", f"{max(price, nxt) + 0.5:.2f}",
                        f"{min(price, nxt) - 0.5:.2f}", f"{nxt:.2f}", "1"])
            price = nxt
    with open(folder / series_file_name(series), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "end_time", "value"])
        for i in range(-2 * 1440 * MINUTE // bar, 3 * 1440 * MINUTE // bar):
            w.writerow([T0_MS + i * bar, T0_MS + (i + 1) * bar, rng.randrange(10**6)])
    return folder


class Trader(SmaCross):
    """A quick moving-average cross that hashes every row it is handed."""

    def __init__(self):
        super().__init__(fast=3, slow=8, quantity=0.01)
        self.seen = hashlib.sha256()
        self.rows = 0

    async def initialize_ringbuffer(self, topics, count, data_map):
        await super().initialize_ringbuffer(topics, count, data_map)
        for topic in sorted(data_map):
            self.seen.update(repr(("history", topic, [sorted(r.items()) for r in data_map[topic]])).encode())

    async def update_ringbuffer(self, topic, rows):
        await super().update_ringbuffer(topic, rows)
        self.rows += len(rows)
        self.seen.update(repr((topic, [sorted(r.items()) for r in rows])).encode())


async def played(series, window, cache=None):
    """What a backtest of `window` (minutes from T0) is handed and fills."""
    strategy = Trader()
    changes = dict(candle_topics=[TOPIC], datasource_topics=[series], data_count=DATA_COUNT,
                   start_time=T0 + dt.timedelta(minutes=window[0]), end_time=T0 + dt.timedelta(minutes=window[1]))
    if cache is not None:
        changes["cache_path"] = str(cache)
    perf = await backtest(strategy, **changes)
    fills = sorted((k, str(t.entry_time), str(t.side), t.quantity, t.entry_price)
                   for k, v in perf.trades.items() for t in v)
    assert strategy.rows > 0, window
    return strategy.seen.hexdigest(), fills


def requests_of(service):
    return sum(r["path"] == "/historical_data_normalized" for r in service.control.requests)


def series_file(cache):
    return next(p for name, p in cache_files(cache).items() if not name.startswith(".candles-"))


def file_state(path):
    """Each of the file's and its parts' (inode, bytes)."""
    return [(p.stat().st_ino, p.read_bytes()) for p in [path, *cache_parts(path)]]


@pytest.mark.parametrize("kind", KINDS)
def test_a_series_window_that_moved_on_writes_a_part_and_never_the_file_again(kind, tmp_path, monkeypatch, caplog):
    series, bar = KINDS[kind]
    folder = service_files(tmp_path / "csv", series, bar, seed=1)
    cache = tmp_path / "cache"
    length = 360 if bar == MINUTE else 1440
    windows = [(i * length // 2, (i + 1) * length // 2) for i in range(4)]

    async def body(service):
        states = []
        for w in windows:
            alone = await played(series, w)
            assert await played(series, w, cache) == alone, w
            states.append(file_state(series_file(cache)))
        return states

    states = serve(folder, body, monkeypatch)
    # Each window leaves what the folder held as it was and adds one part.
    for before, after in zip(states, states[1:]):
        assert after[: len(before)] == before
        assert len(after) == len(before) + 1
    # A part holds the rows the window added and the spans it learned.
    path = series_file(cache)
    whole = json.loads(path.read_text())
    first_rows = {r["start_time"] for r in whole["rows"]}
    for part in cache_parts(path):
        text = json.loads(part.read_text())
        assert "windows" in text and "closed" in text and text["rows"]
        assert not first_rows & {r["start_time"] for r in text["rows"]}
    assert not [m for m in runtime_warnings(caplog) if "passed over" in m or "damaged" in m]


# The next window, from the last (lo, hi) and a length n (minutes).
MOVES = {
    "moved on": lambda lo, hi, n, r: (hi, hi + n),
    "extended": lambda lo, hi, n, r: (lo, hi + r.randrange(1, n)),
    "slid": lambda lo, hi, n, r: (lo + r.randrange(1, n), hi + r.randrange(1, n)),
    "nested": lambda lo, hi, n, r: (lo + (hi - lo) // 4, hi - (hi - lo) // 4),
    "moved back": lambda lo, hi, n, r: (lo - r.randrange(1, n), hi),
    "apart": lambda lo, hi, n, r: (hi + n, hi + 2 * n),
}


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("kind", KINDS)
def test_a_random_walk_of_moved_extended_and_nested_windows_plays_as_without_a_cache(
        kind, seed, tmp_path, monkeypatch, caplog):
    series, bar = KINDS[kind]
    folder = service_files(tmp_path / "csv", series, bar, seed)
    cache = tmp_path / "cache"
    rng = random.Random(seed)
    n = 240 if bar == MINUTE else 1440
    windows = [(0, n)]
    while len(windows) < 10:
        lo, hi = MOVES[rng.choice(sorted(MOVES))](*windows[-1], n, rng)
        if -1440 <= lo < hi <= 2 * 1440 and hi - lo >= bar // MINUTE * 3:
            windows.append((lo, hi))

    async def body(service):
        alone = [await played(series, w) for w in windows]
        cold = [await played(series, w, cache) for w in windows]
        service.control.requests.clear()
        warm = [await played(series, w, cache) for w in reversed(windows)][::-1]
        return alone, cold, warm, requests_of(service)

    alone, cold, warm, warm_asks = serve(folder, body, monkeypatch)
    for w, a, c, h in zip(windows, alone, cold, warm):
        assert c == a, ("cold", w)
        assert h == a, ("warm", w)
    assert any(fills for _, fills in alone), "no window fills: the case shows nothing of fills"
    # The folder keeps what every window learned: warm, nothing is asked.
    assert warm_asks == 0
    assert not [m for m in runtime_warnings(caplog) if "passed over" in m or "damaged" in m]
