"""Every row of a data series that starts in a backtest's window and closes by
its end is played, once, and the history holds the `data_count` rows that
closed last by the start (of rows sharing a start, the one that ends first),
whatever the data service's cap on an answer, the window's length and the
rows' shapes, without a cache, from a cold one, from a warm one and from one
other windows filled: a table of series against the local data service, each
case checked against what the rows of the file it wrote say."""

from __future__ import annotations

import asyncio
import random
from collections import Counter
from dataclasses import dataclass

import pytest

from testing.datasource_service.process import ServiceProcess

from test_backtest_history import HOUR, at_t0, in_every_mode, series_rows_file, window_of
from test_runtime import KEY, MINUTE, SECRET


@dataclass(frozen=True)
class Kind:
    topic: str
    bar: int  # the series' interval in ms; a block series' mean spacing
    irregular: bool = False  # rows start at irregular times (blocks)


KINDS = {
    "coinglass-interval": Kind("coinglass|1h|futures/openInterest/ohlc-history?symbol=BTC&interval=1h", HOUR),
    # No interval parameter: its interval is the topic's second field.
    "coinglass-no-interval": Kind("coinglass|1h|futures/fundingRate/history?symbol=ETH", HOUR),
    "glassnode": Kind("glassnode|1h|market/price_usd_close?a=BTC&i=1h", HOUR),
    # Its history is asked by count (`limit`).
    "cryptoquant-count": Kind("cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour", HOUR),
    "cryptoquant-block": Kind("cryptoquant|1m|btc/network-data/blockreward?window=block", 10 * MINUTE, True),
    "cryptoquant-day": Kind("cryptoquant|1d|btc/market-data/price-ohlcv?exchange=binance&window=day", 24 * HOUR),
}

DATA_COUNT = 20


def starts_of(kind, first, last, rng):
    """Start times (ms from T0) from interval `first` to `last`: one per
    interval, or a block series' at irregular whole seconds (half an
    interval to one and a half apart)."""
    if not kind.irregular:
        return [i * kind.bar for i in range(first, last)]
    starts, at = [], first * kind.bar
    while at < last * kind.bar:
        starts.append(at)
        at += rng.randrange(kind.bar // 2000, 3 * kind.bar // 2000) * 1000
    return starts


def shaped(shape, starts, rng):
    """The rows (start, end) of `shape` over `starts`:
    - regular: each row ends where the next starts;
    - long: each lasts until the next but one starts (two intervals);
    - overlapping: regular, but one in five lasts into the next few rows;
    - shared-end: regular, plus every seventh row a row from its middle to
      its end (another start, the same end);
    - twins: regular, plus every seventh row a second row of its start that
      ends later (at the next row's end, or in its middle);
    - exact-twins: regular, plus every seventh row a second row of its start
      and its end, listed after it (the first listed plays)."""
    regular = list(zip(starts, starts[1:]))
    if shape == "regular":
        return regular
    if shape == "long":
        return list(zip(starts, starts[2:]))
    if shape == "overlapping":
        return [(s, starts[min(j + 1 + rng.randrange(1, 4), len(starts) - 1)] + rng.randrange(1, 60) * 1000
                 if rng.random() < 0.2 else e) for j, (s, e) in enumerate(regular)]
    extra = []
    for j in range(3, len(regular) - 1, 7):
        s, e = regular[j]
        if shape == "shared-end":
            extra.append((s + (e - s) // 2, e))
        elif shape == "exact-twins":
            extra.append((s, e))
        else:
            later = regular[j + 1]
            extra.append((s, later[1] if j % 2 else later[0] + (later[1] - later[0]) // 2))
    return sorted(regular + extra)


def oracle(rows, start, end, data_count, window_from=None):
    """What docs/backtest-data.md says a backtest of [start, end] plays and holds: one
    row per start (the one that ends first); those that close after its start
    and by its end, starting from `window_from` (the start of the interval
    that holds the start; the start itself when None); the `data_count` that
    closed last by the start.
    None when rows sharing an end stand at the history's cut (which of them
    it holds is not told)."""
    first = {}
    for s, e in rows:
        if s not in first or e < first[s]:
            first[s] = e
    kept = sorted(first.items(), key=lambda r: (r[1], r[0]))
    lo = start if window_from is None else window_from
    played = sorted((s, e) for s, e in kept if s >= lo and start < e <= end)
    closed = [r for r in kept if r[1] <= start]
    if len(closed) > data_count and closed[-data_count - 1][1] == closed[-data_count][1]:
        return None
    return sorted(closed[-data_count:]), played


@dataclass(frozen=True)
class Case:
    kind: str
    shape: str
    cap: int
    length: int  # the window's length in intervals
    off_grid: bool  # the window starts a quarter interval and half a second after T0, not at it
    short_first: bool = False  # a row of 50 seconds from the window's start

    def __str__(self):
        return (f"{self.kind}/{self.shape}/cap{self.cap}/{self.length}{'/off-grid' * self.off_grid}"
                f"{'/short-first' * self.short_first}")


# Windows (length in intervals, off the grid) by the service's cap: a cap of
# one row on a short window only (a question a row), else windows within one
# page of 1,000 intervals and windows of several.
WINDOWS = {1: [(30, False)], 5: [(30, False), (240, False)], 400: [(600, False), (1500, True), (2500, False)],
           1000: [(1000, False), (3000, False)]}
SHAPES = {kind: ["regular", "overlapping", "shared-end", "twins", "exact-twins"] if KINDS[kind].irregular
          else ["regular", "long", "shared-end", "twins", "exact-twins"] for kind in KINDS}
# Left out: a cap of one row with rows that hold another row wholly (the
# earlier of two rows sharing an end, a long overlapping row). The data
# service answers the rows that start at or after a time and end by another,
# the latest by start: every question whose answer could hold such a row
# holds the row inside it too, which starts later and is answered in its
# place, so no question answers it (docs/backtest-data.md says so). Exact twins are
# asked of caps that cut between them (five rows and 400), so that a page
# holds only the later: a cap of one row never holds both, and the caps of
# 1,000 add nothing.
UNANSWERABLE = {(1, "shared-end"), (1, "overlapping"), (1, "exact-twins"), (1000, "exact-twins")}
CASES = [Case(kind, shape, cap, length, off_grid) for cap, windows in WINDOWS.items() for length, off_grid in windows
         for kind in KINDS if kind != "cryptoquant-day" for shape in SHAPES[kind] if (cap, shape) not in UNANSWERABLE]
# A daily series whose window starts off its grid with a row of 50 seconds:
# a first page the cap cut holds rows that start less than an interval
# after the window's start, the short row before them.
CASES += [Case("cryptoquant-day", shape, cap, 4, True, short_first=True)
          for cap in (3, 400) for shape in ("regular", "exact-twins")]
# On its grid, under a cap of two: with a row of 50 seconds the page at the
# window's start, as full as the one before it, holds the day's row of that
# start; with twins a window across this one's end fills the folder with the
# row of a start whose twin a question asked of a stretch gets.
CASES += [Case("cryptoquant-day", shape, 2, 10, False, short_first=short)
          for shape in ("regular", "twins") for short in (False, True)]
# Rows that overlap under caps of two and three rows: the paging's limits
# (docs/backtest-data.md) hide some of them from every question, the same from any folder.
ALIKE = [Case("cryptoquant-block", "overlapping", 2, 240, True), Case("cryptoquant-block", "overlapping", 3, 10, False)]


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    """The local data service for a cap (`--max-rows`), one per cap, each
    serving a folder of its own; a test writes its series' file there."""
    started = {}

    def get(cap):
        if cap not in started:
            folder = tmp_path_factory.mktemp(f"csv-cap{cap}")
            started[cap] = folder, ServiceProcess(KEY, SECRET, "--csv-dir", str(folder), "--max-rows", str(cap))
        return started[cap]

    yield get
    for _, service in started.values():
        service.close()


def spans(rows, bar, shown=6):
    """Rows as start..end in intervals from T0, the first `shown` of them."""
    return ", ".join([f"{s / bar:g}..{e / bar:g}" for s, e in rows[:shown]] + ["..."] * (len(rows) > shown))


def faults(seen, topic, history, played, bar, values):
    """What each mode got wrong, one line a fault (rows in intervals from T0;
    `values`: the value of the row due of each start and end)."""
    told = []
    for mode, got in seen.items():
        if isinstance(got, str):
            told.append(f"{mode}: failed: {got}")
            continue
        held, rows = got
        others = [(s, e) for t, s, e, v in rows if t == topic and v != values[(s, e)]]
        if others:
            told.append(f"{mode}: played {len(others)} rows of the wrong twin [{spans(others, bar)}]")
        rows = [(s, e) for t, s, e, _ in rows if t == topic]
        if sorted(rows) != played:
            missing = sorted((Counter(played) - Counter(rows)).elements())
            extra = sorted((Counter(rows) - Counter(played)).elements())
            told.append(f"{mode}: played {len(rows)} of {len(played)} rows; {len(missing)} missing "
                        f"[{spans(missing, bar)}], {len(extra)} not due or repeated [{spans(extra, bar)}]")
        if any(a[1] > b[1] for a, b in zip(rows, rows[1:])):
            told.append(f"{mode}: rows not played in the order of their end")
        got_history = sorted(held.get(topic, []))
        if got_history != history:
            lacks, besides = sorted(set(history) - set(got_history)), sorted(set(got_history) - set(history))
            told.append(f"{mode}: history of {len(got_history)} rows where {len(history)} are due; lacks "
                        f"{len(lacks)} [{spans(lacks, bar)}], holds {len(besides)} others [{spans(besides, bar)}]")
    return told


def every_mode(case, services, tmp_path, monkeypatch):
    """What each mode of a backtest of `case` got (see in_every_mode), the
    history and rows due, the value of each row, its interval."""
    kind = KINDS[case.kind]
    bar, length = kind.bar, case.length
    rng = random.Random(str(case))
    # Rows from well before the history and the earlier window to well
    # after the later window.
    rows = shaped(case.shape, starts_of(kind, -(length // 2 + DATA_COUNT + 60), length * 4 // 3 + 60, rng), rng)
    start = bar // 4 + 500 if case.off_grid else 0
    if case.short_first:
        rows = sorted(rows + [(start, start + 50_000)])
    data_count = DATA_COUNT
    # The row across the start is looked for from the start of its interval
    # (T0 is midnight).
    window_from = None if kind.irregular else start - start % bar
    while (expected := oracle(rows, start, start + length * bar, data_count, window_from)) is None:
        data_count += 1
    history, played = expected
    assert len(history) == data_count and played
    folder, service = services(case.cap)
    series_rows_file(folder, kind.topic, at_t0(rows))
    for name, value in service.env.items():
        monkeypatch.setenv(name, value)

    def window(first, last):  # intervals from the start
        return window_of(start + first * bar, start + last * bar, data_count, kind.topic)

    changes = window(0, length)
    # Caches other windows filled: one before this one, one across its end, and both.
    earlier, across = window(-(length // 2), -(length // 6)), window(length // 3, length * 4 // 3)
    fillers = {"filled by an earlier window": [earlier], "filled by a window across its end": [across],
               "filled by both": [earlier, across]}
    seen = asyncio.run(in_every_mode(tmp_path, changes, fillers, refusals=True, valued=True))
    values = {}
    for i, span in enumerate(rows):  # the file's value: the row's number
        values.setdefault(span, str(i))
    return seen, history, played, values, bar


@pytest.mark.parametrize("case", CASES, ids=str)
def test_every_row_is_played_and_the_history_is_the_rows_closed_last_in_every_mode(case, services, tmp_path,
                                                                                 monkeypatch):
    seen, history, played, values, bar = every_mode(case, services, tmp_path, monkeypatch)
    told = faults(seen, KINDS[case.kind].topic, history, played, bar, values)
    assert not told, "\n".join(told)


@pytest.mark.parametrize("case", ALIKE, ids=str)
def test_rows_no_question_answers_are_missed_alike_in_every_mode(case, services, tmp_path, monkeypatch):
    seen, history, played, values, bar = every_mode(case, services, tmp_path, monkeypatch)
    topic = KINDS[case.kind].topic
    assert faults(seen, topic, history, played, bar, values), "no row is missed: the case shows nothing"
    alone = seen.pop("no cache")
    assert not isinstance(alone, str), alone
    told = faults(seen, topic, sorted(alone[0].get(topic, [])),
                  sorted((s, e) for t, s, e, _ in alone[1] if t == topic), bar, values)
    assert not told, "as without a cache:\n" + "\n".join(told)
