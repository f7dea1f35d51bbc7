"""A cache folder serves what it holds whole: a window extended, slid,
nested in, moved back from or moved at both ends of the one that filled the
folder asks the data service only for the stretches the folder lacks, and
plays the rows and gets the history a run without a cache gets."""

from __future__ import annotations

import datetime as dt
import random

import pytest

from test_backtest_history import HOUR, at_t0, series_rows_file, watched, window_of
from test_runtime import MINUTE, T0, T0_MS, serve

DAY = 24 * HOUR
DATA_COUNT = 10

# Series whose rows each last their interval: (topic, interval, the first
# window's length in intervals, a day in intervals).
KINDS = {
    "coinglass 1m": ("coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m", MINUTE, 3 * 1440, 1440),
    "glassnode 1h": ("glassnode|1h|market/price_usd_close?a=BTC&i=1h", HOUR, 2000, 24),
    "cryptoquant hour": ("cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour", HOUR, 2000, 24),
    "cryptoquant day": ("cryptoquant|1d|btc/market-data/price-ohlcv?exchange=binance&window=day", DAY, 200, 1),
}

# The second window, from the first [0, n] and a day d (in intervals), and
# the stretch it holds that the first does not (none: nested in it).
MOVES = {
    "extended by a day": (lambda n, d: (0, n + d), lambda n, d: (n, n + d)),
    "slid by a day": (lambda n, d: (d, n + d), lambda n, d: (n, n + d)),
    "nested": (lambda n, d: (d, n - d), None),
    "moved back a week": (lambda n, d: (-7 * d, n), lambda n, d: (-7 * d, 0)),
}
# Series whose history is asked by count: a window starting elsewhere may
# ask its history again, one request.
BY_COUNT = {"cryptoquant hour", "cryptoquant day"}


def requests_of(service):
    return sum(r["path"] == "/historical_data_normalized" for r in service.control.requests)


async def in_three_modes(service, changes, window, counted):
    """What a backtest of `window` (changes(window, cached) its config's
    changes) is given and asks (counted(service)) without a cache, from the
    folder and from it again."""
    seen = {}
    for mode, cached in (("no cache", False), ("cached", True), ("again", True)):
        service.control.requests.clear()
        strategy = await watched(changes(window, cached))
        seen[mode] = strategy.history, strategy.played, counted(service)
    return seen


def assert_played_as_without_a_cache(seen):
    alone_history, alone_played, _ = seen["no cache"]
    for mode in ("cached", "again"):
        history, played, _ = seen[mode]
        assert played == alone_played, mode
        assert history == alone_history, mode


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_moved_window_asks_only_what_the_folder_lacks_and_plays_as_without_a_cache(
        kind, move, tmp_path, monkeypatch):
    topic, bar, n, day = KINDS[kind]
    second, stretch = MOVES[move]
    first_window = (0, n)
    lo, hi = second(n, day)
    rows = [(i * bar, (i + 1) * bar) for i in range(-8 * day - 3 * DATA_COUNT, n + 2 * day)]
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    cache = str(tmp_path / "cache")

    def changes(window, cached):
        out = window_of(window[0] * bar, window[1] * bar, DATA_COUNT, topic)
        return dict(out, cache_path=cache) if cached else out

    async def body(service):
        seen = {}
        if stretch:
            # What the new stretch alone costs without a cache.
            service.control.requests.clear()
            await watched(changes(stretch(n, day), False))
            seen["stretch"] = requests_of(service)
        await watched(changes(first_window, True))
        return seen | await in_three_modes(service, changes, (lo, hi), requests_of)

    seen = serve(folder, body, monkeypatch)
    _, alone_played, cold = seen["no cache"]
    assert alone_played, "the window plays nothing: the case shows nothing"
    assert_played_as_without_a_cache(seen)
    asked, again = seen["cached"][2], seen["again"][2]
    # Only the stretch the folder lacks is asked (its history by count again
    # at most once more), never the window whole when it takes more.
    most = seen.get("stretch", 0) + (kind in BY_COUNT)
    assert asked <= most, (asked, most, cold)
    assert asked < cold or cold <= most, (asked, cold)
    assert again == 0


def test_a_row_across_the_edge_of_what_the_folder_holds_plays_as_without_a_cache(tmp_path, monkeypatch):
    # One-minute rows, and a row of four minutes across the end of the window
    # that filled the folder (in place of the four rows of its minutes): a
    # window reaching past that end plays it, from the folder as without one;
    # and so does a window reaching back across the start of one that holds
    # it.
    topic, bar, n, day = KINDS["coinglass 1m"]
    edge = n
    rows = [(i * bar, (i + 1) * bar) for i in range(-2 * day, n + 2 * day) if not edge - 3 <= i <= edge]
    rows = sorted(rows + [((edge - 3) * bar, (edge + 1) * bar)])
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    across = ((edge - 3) * bar, (edge + 1) * bar)

    def changes(window, cache):
        out = window_of(window[0] * bar, window[1] * bar, DATA_COUNT, topic)
        return dict(out, cache_path=str(tmp_path / cache)) if cache else out

    async def body(service):
        seen = {}
        for name, filler, window in (("forward", (0, edge), (0, edge + day)),
                                     ("back", (edge - 2, edge + day), (edge - 2 * 60, edge + day))):
            await watched(changes(filler, name))
            alone = await watched(changes(window, None))
            cached = await watched(changes(window, name))
            seen[name] = alone, cached
        return seen

    for name, (alone, cached) in serve(folder, body, monkeypatch).items():
        spans = [(s, e) for _, s, e, _ in alone.played]
        assert tuple(at_t0([across])[0]) in spans, name
        assert cached.played == alone.played, name
        assert cached.history == alone.history, name


CANDLES = "candles-1m-BTC/USDT-bybit"
# A candle window from the first, [0, 2) in days: moved at one end or both.
CANDLE_MOVES = {
    "extended by a day": (0, 3),
    "moved back a day": (-1, 2),
    "moved back and on a day": (-1, 3),
}


def candle_questions(service):
    """(start times of the first and the last candle asked) of each question
    for candles, relative to T0: a question asks the `count` latest candles
    that close by its `start`."""
    out = []
    for r in service.control.requests:
        if r["path"] == "/historical_candles_normalized":
            query = dict(r["query"])
            end, count = int(query["start"]) - T0_MS, int(query["count"])
            out.append((end - count * MINUTE, end - MINUTE))
    return out


@pytest.mark.parametrize("data_count", [1, 100, 5000])
@pytest.mark.parametrize("move", CANDLE_MOVES)
def test_a_moved_candle_window_asks_only_the_stretches_the_folder_lacks_and_plays_as_without_a_cache(
        move, data_count, tmp_path, monkeypatch):
    first = (0, 2 * DAY)
    lo, hi = (d * DAY for d in CANDLE_MOVES[move])
    cache = str(tmp_path / "cache")

    def changes(window, cached):
        out = dict(candle_topics=[CANDLES], datasource_topics=[], data_count=data_count,
                   start_time=T0 + dt.timedelta(milliseconds=window[0]),
                   end_time=T0 + dt.timedelta(milliseconds=window[1]))
        return dict(out, cache_path=cache) if cached else out

    async def body(service):
        await watched(changes(first, True))
        return await in_three_modes(service, changes, (lo, hi), candle_questions)

    seen = serve(None, body, monkeypatch)
    _, alone_played, cold = seen["no cache"]
    assert len(alone_played) == (hi - lo) // MINUTE
    assert_played_as_without_a_cache(seen)
    # The start times of the candles the folder holds (the first window's
    # history and its window) and those it lacks: before its first, back
    # over the new start and its history, and after its last.
    held = (first[0] - data_count * MINUTE, first[1] - MINUTE)
    lacked = []
    if lo < first[0]:
        lacked.append((lo - data_count * MINUTE, held[0] - MINUTE))
    if hi > first[1]:
        lacked.append((held[1] + MINUTE, hi - MINUTE))
    # Each question asks inside one of those stretches (a candle of the file
    # next to it may be asked again with it), whatever data_count.
    asked = seen["cached"][2]
    assert asked
    for a, b in asked:
        assert any(x - MINUTE <= a and b <= y for x, y in lacked), ((a, b), lacked)
    assert len(asked) <= sum((y - x) // MINUTE // 1000 + 1 for x, y in lacked), (asked, lacked)
    assert len(asked) < len(cold)
    assert seen["again"][2] == []


@pytest.mark.parametrize("seed", range(12))
def test_candle_windows_moved_at_random_play_as_without_a_cache_and_then_ask_nothing(seed, tmp_path, monkeypatch):
    # Seeded: windows of one-minute and five-minute candles off their grid,
    # each on the folder the windows before it filled.
    rng = random.Random(seed)
    topics = ["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"]
    cache = str(tmp_path / "cache")

    def changes(window, cached):
        out = dict(candle_topics=topics, datasource_topics=[], data_count=window[2],
                   start_time=T0 + dt.timedelta(milliseconds=window[0]),
                   end_time=T0 + dt.timedelta(milliseconds=window[1]))
        return dict(out, cache_path=cache) if cached else out

    windows = []
    for _ in range(8):
        lo = rng.randrange(-600, 600) * 30_000
        windows.append((lo, lo + rng.randrange(20, 900) * 30_000, rng.choice([0, 1, 7, 100])))

    async def body(service):
        return [await in_three_modes(service, changes, window, candle_questions) for window in windows]

    for window, seen in zip(windows, serve(None, body, monkeypatch)):
        assert_played_as_without_a_cache(seen)
        assert seen["again"][2] == [], window
