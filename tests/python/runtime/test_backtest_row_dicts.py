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


# Texts of every form a number cell holds and some it does not, in turn
# with rows held as text: each played row's dict, refilled in place, holds
# exactly the row's own texts.
ODD_TEXTS = ["1e-05", "0.10", "-0", "+1", "", "12345678901234567", "n/a", "1.5E+10", ".5", "-0.000", "43250.5",
             "7", "99999999.99999999", "1E-05", "2.5e-7"]


def test_rows_of_every_number_form_in_turn_are_handed_as_sent(tmp_path, monkeypatch):
    import csv
    import random

    from test_runtime import MINUTE, T0, T0_MS
    from testing.datasource_service.source import csv_file_name
    from testing.datasource_service.topics import parse_topic

    topic = "candles-1m-BTC/USDT-bybit"
    rnd = random.Random(11)
    rows = []
    for i in range(-3, 240):
        start = T0_MS + i * MINUTE
        price = f"{40000 + rnd.randint(-500, 500) / 100:.2f}"
        rows.append({"start_time": str(start), "end_time": str(start + MINUTE), "open": price,
                     "high": rnd.choice([price, "40100.00", "4.01e4"]), "low": rnd.choice([price, "39000.5"]),
                     "close": price, "volume": rnd.choice(ODD_TEXTS),
                     "confirm": rnd.choice(["true", "true", "yes", "TRUE"])})
    folder = tmp_path / "csv"
    folder.mkdir()
    with open(folder / csv_file_name(parse_topic(topic)), "w", newline="") as f:
        out = csv.DictWriter(f, fieldnames=list(rows[0]))
        out.writeheader()
        out.writerows(rows)

    class Texts(QuietStrategy):
        def __init__(self):
            self.seen = []

        async def update_ringbuffer(self, topic, rows):
            # Copies of the texts: the strs themselves stay the dict's
            # alone, free to be written over for the next row.
            self.seen.append({k: v.encode() for k, v in rows[-1].items()})

        async def on_backtest_complete(self, trader):
            pass

    want = None
    for cache in (None, tmp_path / "cache", tmp_path / "cache"):
        strategy = Texts()

        async def body():
            runtime = Runtime()
            await runtime.connect(config(candle_topics=[topic], start_time=T0, end_time=T0 + dt.timedelta(hours=3),
                                         data_count=2, **({"cache_path": str(cache)} if cache else {})), strategy)
            await runtime.setup_backtest()
            await runtime.start()

        run_with_service(folder, body, monkeypatch)
        by_start = {r["start_time"].encode(): {k: v.encode() for k, v in r.items()} for r in rows}
        assert len(strategy.seen) > 170
        for seen in strategy.seen:
            assert seen == by_start[seen["start_time"]]
        if want is None:
            want = strategy.seen
        assert strategy.seen == want
