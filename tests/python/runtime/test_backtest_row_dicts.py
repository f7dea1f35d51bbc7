"""The rows a backtest hands its handlers, when candles of several pairs and
data series of other fields come in turn: every handler sees each row as the
data service sent it (every field a text, its keys in the same order), and
whatever a handler kept or changed stays as it was, whether or not the
strategy keeps the rows it is given."""

from __future__ import annotations

import datetime as dt
import sys

from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

from test_runtime import config, run_with_service

UTC = dt.timezone.utc
START = dt.datetime(2024, 3, 1, tzinfo=UTC)
CANDLES = ["candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit", "candles-5m-BTC/USDT-bybit"]
SERIES = ["glassnode|10m|market/price_usd_close?a=ETH&i=10m",
          "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m"]


class Seer(QuietStrategy):
    """Notes every row each handler is given, as texts; `keep`: holds every
    list, dict and text too; otherwise keeps every seventh dict and changes
    every eleventh list after noting it."""

    def __init__(self, keep):
        self.keep = keep
        self.seen = []  # (handler, topic, [(key, value), ...])
        self.kept = []  # (object, what it held when it was given)
        self.calls = 0

    def _note(self, handler, topic, rows):
        self.calls += 1
        (row,) = rows
        assert all(type(k) is str and type(v) is str for k, v in row.items())
        assert all(k is sys.intern(k) for k in row)
        self.seen.append((handler, topic, [(k, v.encode()) for k, v in row.items()]))
        if self.keep:
            self.kept.append((rows, [dict(r) for r in rows]))
            self.kept.append((row, dict(row)))
        elif self.calls % 7 == 0:
            self.kept.append((row, dict(row)))
        elif self.calls % 11 == 0:
            row["close"] = "changed"
            rows.append({"added": "row"})

    async def update_ringbuffer(self, topic, rows):
        self._note("update", topic, rows)

    async def update_split_ringbuffer(self, topic, rows):
        self._note("split", topic, rows)
        return False

    async def on_datasource_interval(self, trader, topic, rows):
        self._note("interval", topic, rows)

    async def on_backtest_complete(self, trader):
        pass


def play(strategy, monkeypatch, **changes):
    async def body():
        runtime = Runtime()
        await runtime.connect(config(candle_topics=CANDLES, datasource_topics=SERIES, start_time=START,
                                     end_time=START + dt.timedelta(hours=3), data_count=2, **changes), strategy)
        await runtime.setup_backtest()
        return await runtime.start()

    return run_with_service(None, body, monkeypatch)


def test_rows_of_alternating_topics_reach_every_handler_as_sent_and_never_change_what_was_kept(
        tmp_path, monkeypatch):
    keeping = Seer(keep=True)
    play(keeping, monkeypatch)
    topics = {topic for _, topic, _ in keeping.seen}
    assert len(topics) == len(CANDLES) + len(SERIES)
    # Rows of other fields in turn: a series row between candles.
    kinds = [topic.startswith("candles") for _, topic, _ in keeping.seen]
    assert sum(a != b for a, b in zip(kinds, kinds[1:])) > 20

    for cache in (False, True):
        letting_go = Seer(keep=False)
        play(letting_go, monkeypatch, **({"cache_path": str(tmp_path / "cache")} if cache else {}))
        assert letting_go.seen == keeping.seen
        for kept, held in letting_go.kept:
            assert kept == held
    for kept, held in keeping.kept:
        assert kept == held
