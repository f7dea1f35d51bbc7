"""The Python Runtime end to end against the local data service."""

from __future__ import annotations

import asyncio
import contextlib
import csv
import datetime as dt
import gc
import logging
import os
import re
import signal
import socket
import sys
import threading
import time
import traceback
import weakref
from pathlib import Path

import pytest

from orvane.models import (Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode,
                           Symbol)
from orvane.runtime import Runtime, _advance_failure_clock, _set_handler_timeout
from testing.datasource_service import start_service
from testing.engine_logs import engine_records, engine_warnings
from testing.quiet_strategy import QuietStrategy, RecordsLoops

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "examples"))
from sma_cross import SmaCross  # noqa: E402

KEY, SECRET = "test-key", "test-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
T0_MS = int(T0.timestamp() * 1000)
MINUTE = 60_000


@pytest.fixture
def candles(tmp_path):
    """Six one-minute candles played in a six-minute window from T0, three
    more before it for the warm-up. Candle i starts at T0 + i minutes and
    closes at 102 + 10 i."""
    with open(tmp_path / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-4, 8):
            base = 100 + 10 * i
            w.writerow([T0_MS + i * MINUTE, base + 1, base + 3, base - 3, base + 2, 1])
    return tmp_path


def config(**changes) -> RuntimeConfig:
    fields = dict(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
                  start_time=T0, end_time=T0 + dt.timedelta(minutes=6), initial_capital=10_000.0,
                  data_count=3, active_order_interval=60, api_key=KEY, api_secret=SECRET)
    made = RuntimeConfig(**fields)
    # Set afterwards: the constructor fills in some absent values and refuses
    # some modes itself.
    for name, value in changes.items():
        setattr(made, name, value)
    return made


async def backtest(strategy, **changes):
    """Connects, sets up and runs a backtest of `strategy`; its Performance."""
    runtime = Runtime()
    await runtime.connect(config(**changes), strategy)
    await runtime.setup_backtest()
    return await runtime.start()


def serve(csv_dir, body, monkeypatch, **options):
    """body(service) against a local data service serving the files of
    `csv_dir` (its generated rows when None), with further `options` of
    its settings."""

    async def main():
        service = await start_service(KEY, SECRET, csv_dir=None if csv_dir is None else str(csv_dir), **options)
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
            return await body(service)
        finally:
            await service.close()

    return asyncio.run(main())


def run_with_service(csv_dir, body, monkeypatch, **options):
    return serve(csv_dir, lambda service: body(), monkeypatch, **options)


class Recorder(SmaCross):
    """Records every call; buys 1 BTC on the 2nd closed candle and sells it
    on the 4th."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.closed = 0

    async def on_init(self, trader):
        self.calls.append("on_init")

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.calls.append(("initialize_ringbuffer", topics, count,
                           [r["close"] for r in data_map[TOPIC]]))

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        self.calls.append("initialize_split_ringbuffer")

    async def update_ringbuffer(self, topic, rows):
        self.calls.append(("update_ringbuffer", rows[-1]["close"]))

    async def update_split_ringbuffer(self, topic, rows):
        self.calls.append("update_split_ringbuffer")
        return True

    async def on_candle_closed(self, trader, topic, symbol):
        self.calls.append(("on_candle_closed", topic, symbol.base, symbol.quote))
        self.closed += 1
        if self.closed in (2, 4):
            buy = self.closed == 2
            await trader.order(OrderParams(
                symbol=Symbol(base="BTC", quote="USDT"), quantity=1.0,
                side=OrderSide.Buy if buy else OrderSide.Sell, reduce=not buy,
                exchange=Exchange.BybitLinear))

    async def on_order_update(self, trader, update):
        self.calls.append(("on_order_update", str(update.status), update.price))

    async def on_backtest_complete(self, trader):
        self.calls.append("on_backtest_complete")

    def on_shutdown(self):
        self.calls.append("on_shutdown")


def test_backtest_runs_handlers_in_order_fills_orders_and_reports_the_trades(candles, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    strategy = Recorder()

    async def body():
        runtime = Runtime()
        assert await runtime.connect(config(), strategy) is None
        assert await runtime.setup_backtest() is True
        assert await runtime.setup_backtest() is False  # loaded already
        return await runtime.start()

    performance = run_with_service(candles, body, monkeypatch)

    def candle(close):
        return [("update_ringbuffer", str(close)), "update_split_ringbuffer",
                ("on_candle_closed", TOPIC, "BTC", "USDT")]

    filled = lambda price: [("on_order_update", "created", price), ("on_order_update", "filled", price)]  # noqa: E731
    assert strategy.calls == [
        "on_init",
        ("initialize_ringbuffer", [TOPIC], 3, ["72", "82", "92"]),
        "initialize_split_ringbuffer",
        *candle(102),
        *candle(112), *filled(112.0),
        *candle(122),
        *candle(132), *filled(132.0),
        *candle(142), *candle(152),
        "on_backtest_complete",
        "on_shutdown",
    ]
    # Worked out by hand: bought 1 at the close of the candle a minute after
    # T0, sold at the close of the candle two minutes later, each stamped
    # with the time that candle closed.
    [(key, trades)] = performance.trades.items()
    assert key == "BTCUSDT"
    assert [(t.side, t.quantity, t.entry_price, t.entry_time) for t in trades] == [
        (OrderSide.Buy, 1.0, 112.0, T0_MS + 2 * MINUTE),
        (OrderSide.Sell, 1.0, 132.0, T0_MS + 4 * MINUTE),
    ]
    records = {(r.name, r.getMessage()) for r in caplog.records}
    assert ("orvane.runtime", "Connecting to runtime with mode Backtest...") in records
    assert ("orvane.runtime", "Starting Backtest Runtime...") in records


class Meddler(SmaCross):
    """Changes every row list and Symbol it is given and keeps every other
    trader and Symbol."""

    def __init__(self):
        super().__init__()
        self.seen = []
        self.kept = []
        self.symbols = []

    def _meddle(self, name, rows):
        self.seen.append((name, [dict(r) for r in rows]))
        rows[0]["close"] = "changed"
        rows[0]["extra"] = "x"
        rows.append({"added": "row"})

    async def update_ringbuffer(self, topic, rows):
        self._meddle("update", rows)

    async def update_split_ringbuffer(self, topic, rows):
        self._meddle("split", rows)
        return True

    async def on_candle_closed(self, trader, topic, symbol):
        self.symbols.append((symbol.base, symbol.quote))
        symbol.base = "ETH"
        if len(self.symbols) % 2:
            self.kept.append((trader, symbol))


def test_each_handler_gets_its_own_rows_trader_and_symbol(candles, monkeypatch):
    strategy = Meddler()

    run_with_service(candles, lambda: backtest(strategy), monkeypatch)
    closes = [str(c) for c in (102, 112, 122, 132, 142, 152)]
    assert [(name, [r["close"] for r in rows]) for name, rows in strategy.seen] == [
        (name, [close]) for close in closes for name in ("update", "split")]
    # A backtest's candle row carries what docs/writing-a-strategy.md lists, a closed candle's confirm too.
    for _, (row,) in strategy.seen:
        assert sorted(row) == ["close", "confirm", "end_time", "high", "low", "open", "start_time", "volume"]
        assert row["confirm"] == "true" and int(row["end_time"]) - int(row["start_time"]) == MINUTE
    assert strategy.symbols == [("BTC", "USDT")] * 6
    assert [s.base for _, s in strategy.kept] == ["ETH"] * 3
    assert len({id(t) for t, _ in strategy.kept}) == len({id(s) for _, s in strategy.kept}) == 3


class Keeper(SmaCross):
    """Reads every row, keeps some of the rows, dicts and texts it is given
    and interns others."""

    def __init__(self):
        super().__init__()
        self.steps = 0
        self.update_texts, self.split_texts = [], []
        self.kept = []  # (object, what it held when it was given)
        self.hashed = set()

    @staticmethod
    def _copy(rows):
        return [{k: v.encode() for k, v in row.items()} for row in rows]

    async def update_ringbuffer(self, topic, rows):
        self.steps += 1
        self.update_texts.append(self._copy(rows))
        close = rows[0]["close"]
        if self.steps % 2 == 0:
            self.kept.append((close, close.encode()))
            self.hashed.add(close)
        if self.steps % 3 == 0:
            self.kept.append((rows[0], self._copy(rows)[0]))
        if self.steps % 4 == 0:
            self.kept.append((rows, self._copy(rows)))
        if self.steps % 2 == 1:
            # Interned and let go: the interpreter's table of interned texts
            # holds it now without counting, and finds it by its text.
            sys.intern(rows[0]["close"])

    async def update_split_ringbuffer(self, topic, rows):
        self.split_texts.append(self._copy(rows))
        return True


def test_rows_handed_out_again_never_change_what_a_handler_kept(candles, monkeypatch):
    strategy = Keeper()

    run_with_service(candles, lambda: backtest(strategy), monkeypatch)
    closes = [str(c).encode() for c in (102, 112, 122, 132, 142, 152)]
    starts = [str(T0_MS + i * MINUTE).encode() for i in range(0, 6)]
    assert [(rows[0]["close"], rows[0]["start_time"]) for rows in strategy.update_texts] == list(zip(closes, starts))
    assert strategy.split_texts == strategy.update_texts
    assert len(strategy.kept) == 3 + 2 + 1
    for kept, held in strategy.kept:
        if isinstance(kept, str):
            assert kept.encode() == held
            assert hash(kept) == hash(held.decode())
            assert held.decode() in strategy.hashed
        elif isinstance(kept, dict):
            assert {k: v.encode() for k, v in kept.items()} == held
        else:
            assert Keeper._copy(kept) == held


def test_example_strategy_trades_over_generated_candles(monkeypatch):
    strategy = SmaCross(fast=3, slow=8)

    performance = run_with_service(
        None, lambda: backtest(strategy, end_time=T0 + dt.timedelta(hours=12), data_count=8), monkeypatch)
    trades = performance.trades["BTCUSDT"]
    assert strategy.candles == 12 * 60
    assert len(trades) >= 2
    assert [t.side for t in trades[:2]] == [OrderSide.Buy, OrderSide.Sell]
    # Every fill reached on_order_update: a created and a filled update each.
    assert len(strategy.updates) == 2 * len(trades)


@pytest.mark.parametrize("where, how, ends", [
    ("this loop", "awaits", "cancelled"), ("this loop", "blocks", "blocked"), ("this loop", "holds out", "cancelled"),
    ("another thread's loop", "awaits", None)])
def test_handlers_that_suspend_keep_the_order_and_a_handler_past_its_time_limit_ends_the_backtest(
        where, how, ends, candles, monkeypatch, caplog):
    """A backtest never goes on without its handler: the one that overruns
    the limit, awaiting or blocking the loop, ends the run, named with its
    row and the limit, and no later row is played. On this loop the handler
    has ended (cancelled if it awaits) before the updates of what it placed
    reach on_order_update, then on_shutdown is called once; one that holds
    out against its cancel, awaiting what only it refers to, is left
    running, held to its end; on another thread's loop its later calls
    fail."""

    class Slow(Recorder):
        run_over, done = threading.Event(), threading.Event()
        late = None
        wake = None

        async def update_ringbuffer(self, topic, rows):
            await asyncio.sleep(0)  # a real suspension
            await super().update_ringbuffer(topic, rows)

        async def on_candle_closed(self, trader, topic, symbol):
            if self.closed != 1:
                return await super().on_candle_closed(trader, topic, symbol)
            self.closed += 1
            self.calls.append("slow")
            await trader.order(OrderParams(symbol=symbol, quantity=1.0, side=OrderSide.Buy,
                                           exchange=Exchange.BybitLinear))
            try:
                if how == "blocks":
                    time.sleep(0.5)
                    self.calls.append("blocked")
                    return
                await asyncio.get_running_loop().run_in_executor(None, self.run_over.wait, 30)
                await trader.order(OrderParams(symbol=symbol, quantity=1.0, side=OrderSide.Buy,
                                               exchange=Exchange.BybitLinear))
                self.late = "placed"
            except asyncio.CancelledError:
                self.calls.append("cancelled")
                if how != "holds out":
                    raise
                event = asyncio.Event()  # nothing but this frame refers to it
                self.wake = weakref.ref(event)
                await event.wait()
                self.late = "woken"
            except Exception as exc:
                self.late = str(exc)
            finally:
                self.done.set()

    strategy = Slow()
    _set_handler_timeout(0.2)
    try:
        async def body():
            runtime = await connected(strategy, loop)
            with pytest.raises(Exception) as failure:
                await runtime.start()
            strategy.run_over.set()
            if how == "holds out":
                gc.collect()
                event = strategy.wake()
                assert event is not None, "the abandoned handler was collected"
                event.set()
            assert await asyncio.get_running_loop().run_in_executor(None, strategy.done.wait, 30)
            return failure.value

        with strategy_loop(where) as loop:
            failure = run_with_service(candles, body, monkeypatch)
    finally:
        _set_handler_timeout(60)
    assert str(failure).endswith(f"on_candle_closed of {TOPIC} (the row ending 2024-01-01T00:02:00.000Z) overran "
                                 "its time limit of 0.2 s: a backtest does not go on without its handler, so it "
                                 "ends here"), str(failure)
    told = [c[:2] if c[0] == "on_order_update" else c for c in strategy.calls[3:]]
    assert told == [("update_ringbuffer", "102"), "update_split_ringbuffer", ("on_candle_closed", TOPIC, "BTC", "USDT"),
                    ("update_ringbuffer", "112"), "update_split_ringbuffer", "slow", *([ends] if ends else []),
                    ("on_order_update", "created"), ("on_order_update", "filled"), "on_shutdown"]
    if where != "this loop":
        assert "the run has ended" in strategy.late, strategy.late
    if how == "holds out":
        assert strategy.late == "woken"
    assert not engine_records(caplog.records, logging.WARNING)


def _raises(exc):
    async def method(self, *args):
        raise exc
    return method


def handler_lines(caplog):
    """The error records of the handlers' failures, by first line."""
    return [r.getMessage() for r in caplog.records if r.name == "orvane.utils" and r.levelno == logging.ERROR]


@pytest.mark.parametrize("name", ["on_init", "initialize_ringbuffer", "initialize_split_ringbuffer"])
def test_a_failing_start_up_handler_ends_the_run_naming_it(candles, monkeypatch, caplog, name):
    """One report, the exception start() raises, with the handler's
    traceback, and the handler's exception itself as its cause; the run had
    begun, so on_shutdown follows, once."""
    raised = ValueError("bad data")
    strategy = type("Fails", (Recorder,), {name: _raises(raised)})()

    async def body():
        with pytest.raises(Exception) as info:
            await backtest(strategy)
        assert type(info.value) is Exception
        first, _, traceback = str(info.value).partition("\n")
        assert first == ("An error occurred while executing the runtime: An error occurred while calling "
                         f"Python's `{name}` handler: ValueError: bad data")
        assert traceback.startswith("Traceback (most recent call last):") and "raise exc" in traceback
        assert traceback.endswith("ValueError: bad data")
        assert info.value.__cause__ is raised and info.value.__suppress_context__

    caplog.set_level(logging.INFO)
    run_with_service(candles, body, monkeypatch)
    assert "method" in [f.name for f in traceback.extract_tb(raised.__traceback__)]
    assert engine_warnings(caplog.records) == []
    names = [c if isinstance(c, str) else c[0] for c in strategy.calls]
    assert "on_candle_closed" not in names
    assert names.count("on_shutdown") == 1 and names[-1] == "on_shutdown"


@pytest.mark.parametrize("name, failures", [
    ("update_ringbuffer", 6), ("update_split_ringbuffer", 6), ("on_candle_closed", 6), ("on_order_update", 4),
    ("on_backtest_complete", 1), ("on_shutdown", 1),
])
def test_any_other_failing_handler_is_told_once_with_its_traceback_and_the_run_goes_on(
        candles, monkeypatch, caplog, name, failures):
    class Fails(Recorder):
        pass

    original = getattr(Recorder, name)
    if name == "on_shutdown":
        def failing(self, *args):
            original(self, *args)
            raise RuntimeError("boom")
    else:
        async def failing(self, *args):
            await original(self, *args)
            raise RuntimeError("boom")
    setattr(Fails, name, failing)
    strategy = Fails()

    performance = run_with_service(candles, lambda: backtest(strategy), monkeypatch)
    # Every call was made and the orders filled as without the failures.
    assert [t.entry_price for t in performance.trades["BTCUSDT"]] == [112.0, 132.0]
    assert sum(1 for c in strategy.calls if (c if isinstance(c, str) else c[0]) == name) == failures
    lines = handler_lines(caplog)
    # One line; the record carries the exception, as logger.exception's do.
    assert lines[0] == f"An error occurred while calling Python's `{name}` handler: RuntimeError: boom"
    first = next(r for r in caplog.records if r.name == "orvane.utils" and r.getMessage() == lines[0])
    assert first.exc_info[0] is RuntimeError and str(first.exc_info[1]) == "boom"
    assert "in failing" in "".join(traceback.format_tb(first.exc_info[2]))
    repeats = [f"`{name}` failed {failures - 1} more time{'s' if failures > 2 else ''} before the run ended "
               "with: RuntimeError: boom"] if failures > 1 else []
    assert lines[1:] == repeats


def test_a_wrong_result_or_a_handler_that_cannot_be_awaited_is_a_failure_like_any_other(candles, monkeypatch, caplog):
    class Wrong(Recorder):
        async def update_split_ringbuffer(self, topic, rows):
            return 1

    strategy = Wrong()

    async def body():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        # Replaced after connect's check: a plain method where the engine awaits.
        strategy.on_backtest_complete = lambda trader: None
        await runtime.setup_backtest()
        return await runtime.start()

    performance = run_with_service(candles, body, monkeypatch)
    assert len(performance.trades["BTCUSDT"]) == 2
    assert handler_lines(caplog) == [
        "An error occurred while calling Python's `update_split_ringbuffer` handler: expected a bool, got 'int'",
        "An error occurred while calling Python's `on_backtest_complete` handler: TypeError: `on_backtest_complete` "
        "returned NoneType, which cannot be awaited: the engine awaits it, so write it as `async def`",
        "`update_split_ringbuffer` failed 5 more times before the run ended with: expected a bool, got 'int'",
    ]


def test_repeated_failures_are_counted_and_told_once_a_minute(candles, monkeypatch, caplog):
    class Fails(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.closed == 4:
                _advance_failure_clock(61)  # a minute after the first failure
            raise RuntimeError(f"candle {min(self.closed, 5)}" if self.closed >= 5 else "candle")

    run_with_service(candles, lambda: backtest(Fails()), monkeypatch)
    lines = handler_lines(caplog)
    assert [line.partition("\\n")[0] for line in lines] == [
        "An error occurred while calling Python's `on_candle_closed` handler: RuntimeError: candle",
        "`on_candle_closed` failed 3 more times in the last 61 s with: RuntimeError: candle",
        "An error occurred while calling Python's `on_candle_closed` handler: RuntimeError: candle 5",
        "`on_candle_closed` failed 1 more time before the run ended with: RuntimeError: candle 5",
    ]


def test_failures_past_the_texts_logged_are_counted_as_such(tmp_path, monkeypatch, caplog):
    """Each of the first 10 texts of a handler is logged; the failures with
    other texts are counted together, and the count line says so."""
    with open(tmp_path / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-4, 16):
            w.writerow([T0_MS + i * MINUTE, 101 + i, 103 + i, 97 + i, 102 + i, 1])

    class Fails(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            raise RuntimeError(f"candle {self.closed}")

    run_with_service(tmp_path, lambda: backtest(Fails(), end_time=T0 + dt.timedelta(minutes=14)), monkeypatch)
    assert handler_lines(caplog) == [
        f"An error occurred while calling Python's `on_candle_closed` handler: RuntimeError: candle {i}"
        for i in range(1, 11)] + [
        "`on_candle_closed` failed 4 more times before the run ended, with texts other than the 10 logged"]


NOT_CONNECTED = ("Runtime.{}() was called before Runtime.connect() completed: await connect() first "
                 "(connect once, start once per connect)")
STARTED_AGAIN = ("Runtime.start() was called again: connect once, start once per connect; create a new Runtime() and "
                 "connect it for another run")


def test_connect_once_start_once_per_connect(candles, monkeypatch, caplog):
    class Waits(Recorder):
        def __init__(self):
            super().__init__()
            self.release = asyncio.Event()

        async def on_init(self, trader):
            await self.release.wait()
            await super().on_init(trader)

    strategy = Waits()

    class HoldsTheEngine(logging.Handler):
        """Holds the engine's thread at its first record (the connect writes
        one before it ends) until let go, so the first connect is still
        running when the second is called, however the threads are
        scheduled. `handle`, not `emit`: the handler's lock stays free for
        this thread's records."""

        def __init__(self):
            super().__init__()
            self.go = threading.Event()

        def handle(self, record):
            if threading.current_thread() is not threading.main_thread():
                self.go.wait(30)
            return True

    async def body():
        caplog.set_level(logging.INFO, logger="orvane")
        holds = HoldsTheEngine()
        logging.getLogger("orvane").addHandler(holds)
        runtime = Runtime()
        try:
            # Both begin in one turn of the loop, the second while the first runs.
            first_call = asyncio.ensure_future(runtime.connect(config(), strategy))
            second = await asyncio.gather(runtime.connect(config(), Recorder()), return_exceptions=True)
            second = second[0]
            holds.go.set()
            first = await first_call
        finally:
            holds.go.set()
            logging.getLogger("orvane").removeHandler(holds)
        connecting = ("Runtime.connect() was called while the first connect() of this Runtime is still running: "
                      "connect once, start once per connect; create a new Runtime() for another configuration")
        assert first is None and type(second) is Exception and str(second) == connecting
        connected = ("Runtime.connect() was called on a Runtime that is connected already: connect once, start once "
                     "per connect; create a new Runtime() for another configuration")
        with pytest.raises(Exception, match="^" + re.escape(connected) + "$"):
            await runtime.connect(config(), Recorder())
        # A backtest's start() needs its data first; refused, it is not spent.
        with pytest.raises(Exception, match=re.escape("await runtime.setup_backtest() before runtime.start()")):
            await runtime.start()
        await runtime.setup_backtest()
        run = asyncio.ensure_future(runtime.start())
        await asyncio.sleep(0.05)
        with pytest.raises(Exception, match="^" + re.escape(STARTED_AGAIN) + "$"):
            await runtime.start()
        busy = "Runtime.set_param() cannot run while Runtime.start() of the same Runtime is running: await it first"
        with pytest.raises(Exception, match="^" + re.escape(busy) + "$"):
            await runtime.set_param("a", "b")
        assert await runtime.setup_backtest() is False
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        # A cancelled start() has given the runtime back as it returns.
        assert await runtime.set_param("a", "b") is None
        with pytest.raises(Exception, match="^" + re.escape(STARTED_AGAIN) + "$"):
            await runtime.start()
        # A new runtime runs the strategy again at once.
        strategy.release.set()
        return await backtest(strategy)

    performance = run_with_service(candles, body, monkeypatch)
    assert len(performance.trades["BTCUSDT"]) == 2
    # Each refusal is its exception alone (the strategy's failing set_param,
    # which the call swallows, keeps its record).
    assert [m for m in engine_warnings(caplog.records) if "handler: AttributeError" not in m] == []


@contextlib.contextmanager
def strategy_loop(where):
    """Where the strategy is connected: None for the loop that awaits
    start() (the backtest runs on it), or a loop running in another thread
    (the backtest runs on the engine's threads), stopped on leaving."""
    if where == "this loop":
        yield None
        return
    other = asyncio.new_event_loop()
    threading.Thread(target=other.run_forever, daemon=True).start()
    try:
        yield other
    finally:
        other.call_soon_threadsafe(other.stop)


async def connected(strategy, loop, **changes):
    """A runtime connected to `strategy` on `loop` (None: this one), its data set up."""
    runtime = Runtime()

    async def connect():
        await runtime.connect(config(**changes), strategy)

    if loop is None:
        await connect()
    else:
        asyncio.run_coroutine_threadsafe(connect(), loop).result(10)
    await runtime.setup_backtest()
    return runtime


def interrupted(strategy, where, candles, monkeypatch, told):
    """A backtest of `strategy` (connected on `where`'s loop) that Ctrl-C
    ends: start() raises KeyboardInterrupt. The log handler `told` watches
    the root logger meanwhile."""
    async def body():
        runtime = await connected(strategy, loop)
        with pytest.raises(KeyboardInterrupt):
            await runtime.start()

    logging.getLogger().addHandler(told)
    try:
        with strategy_loop(where) as loop:
            run_with_service(candles, body, monkeypatch)
    finally:
        logging.getLogger().removeHandler(told)


@pytest.mark.parametrize("where", ["this loop", "another thread's loop"])
def test_a_cancelled_backtest_calls_on_shutdown_once(where, monkeypatch):
    class Busy(SmaCross):
        shutdowns = 0

        async def on_candle_closed(self, trader, topic, symbol):
            self.candles += 1
            # Without it the whole week plays before the loop's next turn.
            time.sleep(0.0002)

        def on_shutdown(self):
            self.shutdowns += 1

    strategy = Busy()

    async def body():
        runtime = await connected(strategy, loop, end_time=T0 + dt.timedelta(days=7), data_count=8)
        run = asyncio.ensure_future(runtime.start())
        while strategy.candles == 0:
            await asyncio.sleep(0)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    with strategy_loop(where) as loop:
        run_with_service(None, body, monkeypatch)
    # Cancelled however busy its handlers keep it.
    assert 0 < strategy.candles < 7 * 24 * 60 and strategy.shutdowns == 1


def test_a_missing_cache_folder_is_made_and_a_later_run_reads_it_with_no_service_reachable(
        candles, tmp_path, monkeypatch, caplog):
    folder = tmp_path / "cache" / "btc"
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    first = run_with_service(candles, lambda: backtest(Recorder(), cache_path=str(folder)), monkeypatch)
    names = sorted(f.name for f in folder.iterdir())
    assert len(names) == 2 and re.fullmatch(r"\.candles-1m-BTC_USDT-bybit@([0-9a-f]{16})\.json", names[0]), names
    tag = names[0].split("@")[1]
    assert names[1] == ".symbol-info-bybit-linear@" + tag, names
    assert list(work.iterdir()) == []  # nothing written where no run looks

    # The data service's address still points at the stopped one, and
    # Bybit's at a port nothing listens on: the folder serves the rows and
    # the symbol information (older than what serves without asking Bybit).
    kept = folder / names[1]
    os.utime(kept, (kept.stat().st_atime, kept.stat().st_mtime - 7200))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}"
    monkeypatch.setenv("ORVANE_BYBIT_REST_URL", closed)
    strategy = Recorder()
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        assert asyncio.run(backtest(strategy, cache_path=str(folder))) == first and strategy.closed == 6
    told = [w for w in engine_warnings(caplog.records) if "symbol information" in w]
    assert told == [told[0]] and str(folder / names[1]) in told[0] and "Couldn't connect" in told[0], told

    # A cold folder cannot serve them: the set-up fails as without a cache,
    # saying that the folder keeps none.
    async def cold():
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", closed)
        with pytest.raises(Exception) as refused:
            await backtest(Recorder(), cache_path=str(tmp_path / "cold"))
        return str(refused.value)

    refused = run_with_service(candles, cold, monkeypatch)
    assert refused.startswith("Failed to setup backtest data: Could not fetch Bybit's symbol information (Bybit's "
                              "address is set by ORVANE_BYBIT_REST_URL): "), refused
    assert refused.endswith(".json does not serve: it does not exist"), refused

    # A folder that cannot be made fails the set-up at once, naming it.
    (tmp_path / "file").write_text("")
    with pytest.raises(Exception, match=re.escape(f"The cache folder {tmp_path}/file/cache cannot be made: "
                                                  "Not a directory")):
        asyncio.run(backtest(Recorder(), cache_path=str(tmp_path / "file" / "cache")))


def test_only_a_backtest_of_candles_asks_bybit_and_one_that_cannot_reach_it_names_its_variable(monkeypatch):
    with socket.socket() as s:  # a port nothing listens on once it is closed
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}"
    series = "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m"

    class Rows(QuietStrategy):
        played = 0

        async def update_ringbuffer(self, topic, rows):
            self.played += len(rows)

        async def on_backtest_complete(self, trader):
            pass

    strategy = Rows()
    got = {}

    async def body():
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", closed)
        await backtest(strategy, candle_topics=[], datasource_topics=[series])
        with pytest.raises(Exception) as refused:
            await backtest(Rows())
        got["candles"] = str(refused.value)

    run_with_service(None, body, monkeypatch)
    assert strategy.played == 6
    assert got["candles"].startswith("Failed to setup backtest data: Could not fetch Bybit's symbol information "
                                     "(Bybit's address is set by ORVANE_BYBIT_REST_URL): "), got["candles"]
    assert "Couldn't connect to server" in got["candles"]


def closes(strategy):
    """The close of each candle the strategy was given, in order."""
    return [call[1] for call in strategy.calls if call[0] == "update_ringbuffer"]


def write_candles(folder, closes_from, minutes):
    """One-minute candles from T0 - 4 minutes on, candle i closing at
    `closes_from` + i."""
    folder.mkdir(exist_ok=True)
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-4, minutes):
            w.writerow([T0_MS + i * MINUTE, closes_from, closes_from + minutes + 5, closes_from - 5, closes_from + i, 1])
    return folder


def runtime_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and r.name == "orvane.runtime"]


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("start, held", [
    # After the service's last candle, which it holds with older ones.
    (T0 + dt.timedelta(hours=1), "the data service's latest candle of this topic starts at 2024-01-01T00:07:00.000Z"),
    # Before its first.
    (T0 - dt.timedelta(hours=1), "the data service holds no candle of this topic that closes by the window's end; "
                                 "its latest starts at 2024-01-01T00:07:00.000Z"),
])
def test_a_window_without_candles_is_refused_at_set_up_naming_the_window_and_what_the_service_holds(
        start, held, cache, candles, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    end = start + dt.timedelta(minutes=6)
    strategy = Recorder()

    async def body():
        runtime = Runtime()
        await runtime.connect(config(start_time=start, end_time=end,
                                     cache_path=str(tmp_path / "cache") if cache else None), strategy)
        with pytest.raises(Exception) as refused:
            await runtime.setup_backtest()
        return str(refused.value)

    message = run_with_service(candles, body, monkeypatch)
    assert message == (f"Failed to setup backtest data: No candles of {TOPIC} in the backtest window "
                       f"{start:%Y-%m-%dT%H:%M}:00.000Z .. {end:%Y-%m-%dT%H:%M}:00.000Z: {held}")
    assert strategy.calls == []
    assert "[Runtime] Successfully retrieved backtest data" not in caplog.messages


@pytest.mark.parametrize("cache", [False, True])
def test_a_data_series_without_rows_in_the_window_is_refused_naming_its_latest_row_before_it(
        cache, candles, tmp_path, monkeypatch):
    series = "glassnode|1h|market/price_usd_close?a=BTC&i=1h"
    with open(candles / "glassnode|1h|market_price_usd_close?a=BTC&i=1h.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "v"])
        for hours in (3, 2, 1):
            w.writerow([T0_MS - hours * 60 * MINUTE, hours])

    async def body():
        runtime = Runtime()
        await runtime.connect(config(datasource_topics=[series],
                                     cache_path=str(tmp_path / "cache") if cache else None), Recorder())
        with pytest.raises(Exception) as refused:
            await runtime.setup_backtest()
        return str(refused.value)

    assert run_with_service(candles, body, monkeypatch) == (
        f"Failed to setup backtest data: No rows of {series} in the backtest window 2024-01-01T00:00:00.000Z .. "
        "2024-01-01T00:06:00.000Z: the data service's latest row of this topic before the window starts at "
        "2023-12-31T23:00:00.000Z")


@pytest.mark.parametrize("cache", [False, True])
def test_a_window_the_service_covers_in_part_plays_what_there_is_after_one_warning(cache, tmp_path, monkeypatch, caplog):
    # Candles up to T0 + 7 minutes; the window asks for twelve from T0 + 30 s,
    # which close after its start and by its end (the first across its start).
    folder = write_candles(tmp_path / "csv", 100, 8)
    strategy = Recorder()
    changes = dict(start_time=T0 + dt.timedelta(seconds=30), end_time=T0 + dt.timedelta(minutes=12))
    if cache:
        changes["cache_path"] = str(tmp_path / "cache")
    run_with_service(folder, lambda: backtest(strategy, **changes), monkeypatch)
    assert closes(strategy) == [str(100 + i) for i in range(0, 8)]
    assert runtime_warnings(caplog) == [
        f"Only 8 of the 12 candles of {TOPIC} in the backtest window 2024-01-01T00:00:30.000Z .. "
        "2024-01-01T00:12:00.000Z are available (the data service lacks 4); the backtest plays those"]

    # A window it covers warns of nothing.
    caplog.clear()
    full = Recorder()
    changes["end_time"] = T0 + dt.timedelta(minutes=8)
    run_with_service(folder, lambda: backtest(full, **changes), monkeypatch)
    assert len(closes(full)) == 8 and runtime_warnings(caplog) == []


def test_a_cache_folder_serves_each_data_service_its_own_candles(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    folder.mkdir()
    # A file of an earlier version, which does not say whose candles it holds.
    (folder / ".candles-1m-BTC_USDT-bybit.json").write_text(
        "[" + ",".join(f'{{"start_time":"{T0_MS + i * MINUTE}","end_time":"{T0_MS + (i + 1) * MINUTE}",'
                       f'"open":"1","high":"1","low":"1","close":"1","volume":"1"}}' for i in range(-4, 8)) + "]")
    first_csv = write_candles(tmp_path / "first", 100, 8)
    second_csv = write_candles(tmp_path / "second", 500, 8)

    async def main():
        first = await start_service(KEY, SECRET, csv_dir=str(first_csv))
        second = await start_service(KEY, SECRET, csv_dir=str(second_csv))
        got = []
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", second.rest_url)  # symbol information
            # The first service, another one, then the first's address again
            # with nothing answering there: its candles come from its file.
            for service in (first, second, None):
                if service is None:
                    await first.close()
                    service = first
                monkeypatch.setenv("DATASOURCE_RESTFUL_HOST", service.rest_url)
                strategy = Recorder()
                await backtest(strategy, cache_path=str(folder))
                got.append(closes(strategy))
            return got
        finally:
            await second.close()
            if len(got) < 3:
                await first.close()

    first, second, first_again = asyncio.run(main())
    assert first == first_again == [str(100 + i) for i in range(6)]
    assert second == [str(500 + i) for i in range(6)]
    # Each service's file beside the other's (and each one's symbol information).
    assert len([p for p in folder.iterdir() if p.name.startswith(".candles-")]) == 3


def test_create_task_takes_connect_setup_backtest_and_start(candles, monkeypatch):
    strategy = Recorder()

    async def body():
        runtime = Runtime()
        assert await asyncio.create_task(runtime.connect(config(), strategy)) is None
        assert await asyncio.create_task(runtime.setup_backtest()) is True
        return await asyncio.create_task(runtime.start())

    performance = run_with_service(candles, body, monkeypatch)
    assert len(performance.trades["BTCUSDT"]) == 2 and strategy.closed == 6


def test_set_param_passes_texts_and_drops_strategy_failures(candles, monkeypatch):
    class Params(Recorder):
        async def set_param(self, identifier, value):
            self.calls.append(("set_param", identifier, value, type(identifier), type(value)))
            if identifier == "boom":
                raise ValueError("no")

    class Text(str):
        pass

    strategy = Params()

    async def body():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        assert await runtime.set_param("risk", Text("0.5")) is None
        assert await runtime.set_param(identifier="boom", value="1") is None

    run_with_service(candles, body, monkeypatch)
    assert strategy.calls == [("set_param", "risk", "0.5", str, str), ("set_param", "boom", "1", str, str)]


def test_backtest_data_belongs_to_its_runtime(candles, monkeypatch):
    async def body():
        results = []
        for minutes in (6, 3):
            strategy = Recorder()
            runtime = Runtime()
            await runtime.connect(config(end_time=T0 + dt.timedelta(minutes=minutes)), strategy)
            assert await runtime.setup_backtest() is True
            await runtime.start()
            results.append(strategy.closed)
        return results

    assert run_with_service(candles, body, monkeypatch) == [6, 3]


@pytest.mark.parametrize("changes, message", [
    ({"start_time": None, "data_count": None},
     "Failed to parse config: `start_time` is required when `mode` is RuntimeMode.Backtest"),
    ({"end_time": None}, "Failed to parse config: `end_time` is required when `mode` is RuntimeMode.Backtest"),
    ({"data_count": None}, "Failed to parse config: `data_count` is required when `mode` is RuntimeMode.Backtest "
                           "(it is required in every mode)"),
    ({"mode": RuntimeMode.Live, "data_count": None},
     "Failed to parse config: `data_count` is required when `mode` is RuntimeMode.Live (it is required in every "
     "mode)"),
    # A live run without keys could place no order.
    *[({"mode": mode}, f"Failed to parse config: `exchange_keys` is required when `mode` is RuntimeMode.{mode.name}: "
                       "it names the exchange-keys file whose API keys the run signs its orders with")
      for mode in (RuntimeMode.Live, RuntimeMode.LiveTestnet)],
    # Assigned past the constructor's check: each row would be played twice.
    ({"candle_topics": [TOPIC, TOPIC]},
     f"Failed to parse config: candle topic {TOPIC} is listed twice in `candle_topics`; each topic is given once"),
    ({"mode": RuntimeMode.Live, "datasource_topics": ["glassnode|1h|/p", "glassnode|1h|/p"]},
     "Failed to parse config: datasource topic glassnode|1h|/p is listed twice in `datasource_topics` (its paging "
     "parameters aside, its parameters in any order, its empty parameters dropped); each topic is given once"),
    ({"mode": RuntimeMode.Live, "datasource_topics": ["glassnode|1h|/p?a=1", "glassnode|1h|/p?a=1&&"]},
     "Failed to parse config: datasource topic glassnode|1h|/p?a=1&& is listed twice, as glassnode|1h|/p?a=1 and "
     "as glassnode|1h|/p?a=1&& in `datasource_topics` (its paging parameters aside, its parameters in any order, "
     "its empty parameters dropped); each topic is given once"),
])
def test_config_errors_are_raised_by_the_call(changes, message, caplog):
    caplog.set_level(logging.DEBUG, logger="orvane")

    async def main():
        with pytest.raises(Exception) as info:
            await Runtime().connect(config(**changes), Recorder())
        assert type(info.value) is Exception and str(info.value) == message

    asyncio.run(main())
    # The exception is the report: the log has it at debug level only.
    assert engine_warnings(caplog.records) == []
    logged = [r.getMessage() for r in caplog.records if r.name == "orvane.utils"]
    assert logged == ["Exception: " + message]


class Incomplete:
    """Some handlers: two of the wrong kind, one that is no method."""
    async def on_init(self, trader):
        pass

    def on_order_update(self, trader, update):  # awaited by the run
        pass

    async def on_shutdown(self):  # called without being awaited
        pass

    on_candle_closed = None

    async def initialize_ringbuffer(self, topics, count, data_map):
        pass

    def update_ringbuffer(self, topic, rows):
        pass


@pytest.mark.parametrize("changes, message", [
    ({}, "The Incomplete object cannot be connected for a backtest: it lacks on_backtest_complete(trader), "
         "initialize_split_ringbuffer(topics, count, data_map) and update_split_ringbuffer(topic, rows); "
         "on_candle_closed is not callable; on_order_update and update_ringbuffer are awaited, so must be written "
         "`async def`; on_shutdown is called without being awaited, so must be written `def`, not `async def`. "
         "orvane.runtime.BacktestStrategy lists the handlers and their arguments."),
    ({"mode": RuntimeMode.Live, "datasource_topics": ["coinglass|1h|futures/open-interest"], "periodic_resync": True,
      "exchange_keys": "exchange-keys.json"},
     "The Incomplete object cannot be connected for a live run with datasource_topics and periodic_resync: it lacks "
     "on_active_order_interval(trader, orders), on_datasource_interval(trader, topic, rows), "
     "initialize_split_ringbuffer(topics, count, data_map), update_split_ringbuffer(topic, rows), "
     "resync_split_ringbuffer(topics, data_map), retrieve_data_map(), replace_data_map(data_map) and "
     "on_periodic_resync(trader); on_candle_closed is not callable; on_order_update and update_ringbuffer are "
     "awaited, so must be written `async def`; on_shutdown is called without being awaited, so must be written "
     "`def`, not `async def`. orvane.runtime.LiveStrategy lists the handlers and their arguments."),
])
def test_connect_names_every_missing_handler_and_every_one_of_the_wrong_kind_in_one_error(changes, message):
    async def main():
        runtime = Runtime()
        with pytest.raises(TypeError) as info:
            await runtime.connect(config(**changes), Incomplete())
        assert str(info.value) == message
        # Refused before anything began: the runtime takes a strategy that is whole.
        await runtime.connect(config(), Recorder())

    asyncio.run(main())


def test_argument_and_state_errors():
    runtime = Runtime()
    with pytest.raises(TypeError):
        Runtime(1)
    # Raised as each coroutine runs, as an `async def` method raises.
    for match, call in [("config", lambda: runtime.connect(object(), Recorder())),
                        ("identifier", lambda: runtime.set_param(1, "x")),
                        ("value", lambda: runtime.set_param("x", 1))]:
        with pytest.raises(TypeError, match=match):
            asyncio.run(call())
    for name, call in [("start", runtime.start), ("setup_backtest", runtime.setup_backtest),
                       ("set_param", lambda: runtime.set_param("a", "b"))]:
        with pytest.raises(Exception) as failure:
            asyncio.run(call())
        assert type(failure.value) is Exception and str(failure.value) == NOT_CONNECTED.format(name)


def test_paper_mode_is_refused_by_the_awaitable():
    async def main():
        runtime = Runtime()
        awaitable = runtime.connect(config(mode=RuntimeMode.Paper), Recorder())
        with pytest.raises(Exception, match="^Failed to create a runtime: Paper is currently not supported$"):
            await awaitable
        with pytest.raises(Exception, match=re.escape(NOT_CONNECTED.format("start"))):
            await runtime.start()
        # Whatever handlers the strategy lacks for a live run.
        with pytest.raises(Exception, match="^Failed to create a runtime: Paper is currently not supported$"):
            await runtime.connect(config(mode=RuntimeMode.Paper), object())
        # The failed connect left the runtime for another.
        await runtime.connect(config(), Recorder())

    asyncio.run(main())


@pytest.mark.parametrize("when, rows, how", [
    ("on_candle_closed", 3, "it did not complete, and on_backtest_complete is not called"),
    ("on_backtest_complete", 6, "it was interrupted in on_backtest_complete, which ran to its end"),
    ("on_shutdown", 6, "it was interrupted in on_shutdown")])
@pytest.mark.parametrize("where", ["this loop", "another thread's loop"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_ends_a_backtest_that_cannot_pass_for_a_finished_one(signum, where, when, rows, how, candles,
                                                                     monkeypatch, caplog):
    """Ctrl-C (or SIGTERM, which stops a run as Ctrl-C does) at any moment
    of start() lets the handler under way finish and makes start() raise
    KeyboardInterrupt: in a row, the playback stops, on_shutdown is called
    once and on_backtest_complete not at all; after the last row as well. A
    warning says how far the run got, the log names the signal, and the
    previous handlers are back."""
    caplog.set_level(logging.INFO)
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    received = f"Received {signum.name}, shutting down..."

    told = _Told(received)

    async def ctrl_c():
        signal.raise_signal(signum)
        # On the main thread Ctrl-C is taken as it is raised; a strategy on
        # another thread's loop waits until the main loop has taken it.
        if where != "this loop":
            assert await asyncio.get_running_loop().run_in_executor(None, told.seen.wait, 30)
        await asyncio.sleep(0.1)

    class Interrupted(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if when == "on_candle_closed" and self.closed == 3:
                await ctrl_c()

        async def on_backtest_complete(self, trader):
            await super().on_backtest_complete(trader)
            if when == "on_backtest_complete":
                await ctrl_c()
                self.calls.append("played out")

        def on_shutdown(self):
            super().on_shutdown()
            if when == "on_shutdown":
                signal.raise_signal(signum)
                if where != "this loop":
                    assert told.seen.wait(30)
                    time.sleep(0.1)
                self.calls.append("played out")

    strategy = Interrupted()

    interrupted(strategy, where, candles, monkeypatch, told)
    assert strategy.closed == rows and strategy.calls.count("on_shutdown") == 1
    assert ("on_backtest_complete" in strategy.calls) == (when != "on_candle_closed")
    assert ("played out" in strategy.calls) == (when != "on_candle_closed")
    assert all(signal.getsignal(s) is h for s, h in before.items())
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count(received) == 1 and "Shutting down runtime..." in messages
    # The time is the end of the last row played.
    assert engine_warnings(caplog.records) == [
        f"Backtest interrupted after {rows} of 6 rows (up to 2024-01-01 00:0{rows} UTC): {how}"]


def test_a_loop_handler_of_the_programs_own_takes_sigterm_while_a_backtest_runs(candles, monkeypatch, caplog):
    """A handler the program set with loop.add_signal_handler(SIGTERM, ...)
    is the program's while start() runs: SIGTERM runs it, and the backtest
    plays on to its end (the engine takes no signal the program handles)."""
    caplog.set_level(logging.INFO)
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    ran = []

    class Signalled(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.closed == 3:
                signal.raise_signal(signal.SIGTERM)
                # The loop's turns: its handler runs here.
                for _ in range(100):
                    if ran:
                        break
                    await asyncio.sleep(0.01)

    strategy = Signalled()

    async def body():
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, ran.append, "program")
        try:
            runtime = await connected(strategy, None)
            await runtime.start()
            assert signal.getsignal(signal.SIGTERM) is not before[signal.SIGTERM]
        finally:
            loop.remove_signal_handler(signal.SIGTERM)

    run_with_service(candles, body, monkeypatch)
    assert ran == ["program"]
    assert strategy.closed == 6 and strategy.calls.count("on_shutdown") == 1
    assert "on_backtest_complete" in strategy.calls
    assert all(signal.getsignal(s) is h for s, h in before.items())
    assert "Received SIGTERM, shutting down..." not in [r.getMessage() for r in caplog.records]


class Sleepy(SmaCross):
    """Spends a millisecond on every candle, in time.sleep or awaiting
    asyncio.sleep. Once it has had 50 rows a thread sends it `signum`; it
    counts the rows that reach it after the signal was sent."""

    def __init__(self, pause, signum):
        super().__init__()
        self.pause, self.signum = pause, signum
        self.rows = self.after = self.shutdowns = 0
        self.completed = False
        self.sent = threading.Event()

    def send(self):
        signal.pthread_kill(threading.main_thread().ident, self.signum)
        self.sent.set()

    async def update_ringbuffer(self, topic, rows):
        self.rows += 1
        self.after += self.sent.is_set()
        if self.rows == 50:
            threading.Thread(target=self.send).start()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.pause == "time.sleep":
            time.sleep(0.001)
        else:
            await asyncio.sleep(0.001)

    async def on_backtest_complete(self, trader):
        self.completed = True

    def on_shutdown(self):
        self.shutdowns += 1


@pytest.mark.parametrize("stop", ["Ctrl-C", "cancel"])
@pytest.mark.parametrize("pause", ["time.sleep", "asyncio.sleep"])
@pytest.mark.parametrize("where", ["this loop", "another thread's loop"])
def test_ctrl_c_or_a_cancel_stops_a_backtest_before_its_next_row_however_its_handlers_take_their_time(
        where, pause, stop, monkeypatch, caplog):
    """At most the row whose handlers run when the stop comes is played out:
    handlers that keep the loop busy do not hold the stop back. The cancel
    comes from a signal handler (as asyncio.run's Ctrl-C cancels its task),
    so while the rows are being played."""
    caplog.set_level(logging.INFO)
    before = signal.getsignal(signal.SIGINT)
    strategy = Sleepy(pause, signal.SIGINT if stop == "Ctrl-C" else signal.SIGUSR1)

    async def body():
        runtime = await connected(strategy, loop, end_time=T0 + dt.timedelta(days=7), data_count=8)
        if stop == "Ctrl-C":
            with pytest.raises(KeyboardInterrupt):
                await runtime.start()
            return
        run = asyncio.ensure_future(runtime.start())
        previous = signal.signal(signal.SIGUSR1, lambda *_: run.cancel())
        try:
            with pytest.raises(asyncio.CancelledError):
                await run
        finally:
            signal.signal(signal.SIGUSR1, previous)

    with strategy_loop(where) as loop:
        run_with_service(None, body, monkeypatch)
    assert strategy.sent.is_set() and strategy.after <= 1, (strategy.rows, strategy.after)
    assert strategy.shutdowns == 1 and not strategy.completed
    assert signal.getsignal(signal.SIGINT) is before
    if stop == "Ctrl-C":
        warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warned) == 1 and warned[0].startswith("Backtest interrupted after ")


class Laboured(SmaCross):
    """Spends a millisecond on every candle without ever awaiting."""

    def __init__(self):
        super().__init__()
        self.rows = self.shutdowns = 0

    async def update_ringbuffer(self, topic, rows):
        self.rows += 1

    async def on_candle_closed(self, trader, topic, symbol):
        time.sleep(0.001)

    def on_shutdown(self):
        self.shutdowns += 1


@pytest.mark.parametrize("stop", ["cancel", "wait_for"])
@pytest.mark.parametrize("where", ["this loop", "another thread's loop"])
def test_the_callers_other_tasks_keep_their_pace_while_a_backtest_plays(where, stop, monkeypatch):
    """A 50 ms ticker beside start() keeps its pace though the handlers never
    await, and a cancel made a second in (by another task, or by wait_for's
    limit) comes on time and stops the run before its next row."""
    strategy = Laboured()
    gaps, cancel = [], {}

    async def ticker():
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.05)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    async def canceller(run):
        due = time.monotonic() + 1.0
        await asyncio.sleep(1.0)
        cancel.update(late=time.monotonic() - due, rows=strategy.rows)
        run.cancel()

    async def body():
        runtime = await connected(strategy, loop, end_time=T0 + dt.timedelta(days=7), data_count=8)
        ticking = asyncio.ensure_future(ticker())
        began = time.monotonic()
        try:
            if stop == "cancel":
                run = asyncio.ensure_future(runtime.start())
                asyncio.ensure_future(canceller(run))
                with pytest.raises(asyncio.CancelledError):
                    await run
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(runtime.start(), 1.0)
                cancel.update(late=time.monotonic() - began - 1.0)
        finally:
            ticking.cancel()

    with strategy_loop(where) as loop:
        run_with_service(None, body, monkeypatch)
    # Seconds, when the playback kept the loop.
    assert len(gaps) >= 10 and max(gaps) < 0.15, gaps
    assert cancel["late"] < 0.15, cancel
    if stop == "cancel" and where == "this loop":
        assert strategy.rows == cancel["rows"], (strategy.rows, cancel)
    assert 0 < strategy.rows < 10080 and strategy.shutdowns == 1


@pytest.mark.parametrize("first_in, hangs_in, warning", [
    ("on_candle_closed", "on_candle_closed", "Backtest interrupted after 3 of 6 rows (up to 2024-01-01 00:03 UTC): it "
                                             "did not complete, and on_backtest_complete is not called"),
    ("on_backtest_complete", "on_backtest_complete", "Backtest interrupted after 6 of 6 rows (up to 2024-01-01 00:06 "
                                                     "UTC): on_backtest_complete was interrupted"),
    ("on_shutdown", "on_shutdown", "Backtest interrupted after 6 of 6 rows (up to 2024-01-01 00:06 UTC): on_shutdown "
                                   "was interrupted"),
    ("on_candle_closed", "on_shutdown", "Backtest interrupted after 3 of 6 rows (up to 2024-01-01 00:03 UTC): it did "
                                        "not complete, and on_backtest_complete is not called; on_shutdown was "
                                        "interrupted")])
def test_a_second_ctrl_c_stops_a_handler_that_hangs_at_once(first_in, hangs_in, warning, candles, monkeypatch, caplog):
    """The first Ctrl-C waits for the handler that runs; a second one raises
    KeyboardInterrupt in it, and the run ends as after one, with a warning
    that tells where it stopped and nothing told as a handler's failure. The
    on_shutdown that follows a stop in a row hangs as well as any."""
    before = signal.getsignal(signal.SIGINT)

    def press(times):
        # Each press once the handler has had time to hang.
        for _ in range(times):
            time.sleep(0.3)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def hang():
        # The first Ctrl-C came already when it came elsewhere.
        threading.Thread(target=press, args=(2 if first_in == hangs_in else 1,)).start()
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            strategy.calls.append("KeyboardInterrupt")
            raise

    class Hangs(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.closed == 3:
                if hangs_in == "on_candle_closed":
                    hang()
                elif first_in == "on_candle_closed":
                    signal.raise_signal(signal.SIGINT)

        async def on_backtest_complete(self, trader):
            await super().on_backtest_complete(trader)
            if hangs_in == "on_backtest_complete":
                hang()

        def on_shutdown(self):
            super().on_shutdown()
            if hangs_in == "on_shutdown":
                hang()

    strategy = Hangs()
    began = time.monotonic()

    async def body():
        runtime = await connected(strategy, None)
        with pytest.raises(KeyboardInterrupt):
            await runtime.start()

    run_with_service(candles, body, monkeypatch)
    assert time.monotonic() - began < 10
    assert strategy.closed == (3 if first_in == "on_candle_closed" else 6)
    assert strategy.calls.count("on_shutdown") == 1 and "KeyboardInterrupt" in strategy.calls
    assert ("on_backtest_complete" in strategy.calls) == (first_in != "on_candle_closed")
    assert signal.getsignal(signal.SIGINT) is before
    assert engine_warnings(caplog.records) == [warning]  # no handler failure told


@pytest.mark.parametrize("where, overrun", [("this loop", "awaits"), ("this loop", "blocks"),
                                            ("another thread's loop", "awaits")])
def test_ctrl_c_wins_over_the_time_limit_of_the_handler_under_way(where, overrun, candles, monkeypatch, caplog):
    """Ctrl-C during a row ends the backtest as Ctrl-C does also when the
    row's handler then overruns its time limit: start() raises
    KeyboardInterrupt, not the limit's Exception; no later row is played, the
    updates of the order the row placed reach on_order_update before
    on_shutdown, and the one warning says how far the run got and that the
    handler overran."""
    caplog.set_level(logging.INFO)
    told = _Told("Received SIGINT, shutting down...")

    class Overruns(Recorder):
        released, done = threading.Event(), threading.Event()

        async def update_split_ringbuffer(self, topic, rows):
            # On another thread's loop Ctrl-C reaches the run through the
            # main loop: it is pressed, and seen, before the handler's time
            # starts.
            if where != "this loop" and self.closed == 1:
                signal.raise_signal(signal.SIGINT)
                assert await asyncio.get_running_loop().run_in_executor(None, told.seen.wait, 30)
            return await super().update_split_ringbuffer(topic, rows)

        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)  # places an order on the 2nd
            if self.closed != 2:
                return
            if where == "this loop":
                signal.raise_signal(signal.SIGINT)
            try:
                if overrun == "blocks":
                    time.sleep(0.5)
                elif where == "this loop":
                    await asyncio.sleep(30)  # cancelled at the limit
                else:
                    # Left to run there, past the run.
                    await asyncio.get_running_loop().run_in_executor(None, self.released.wait, 30)
            finally:
                self.done.set()

    strategy = Overruns()

    async def body():
        runtime = await connected(strategy, loop)
        with pytest.raises(KeyboardInterrupt):
            await runtime.start()
        strategy.released.set()
        assert await asyncio.get_running_loop().run_in_executor(None, strategy.done.wait, 30)

    _set_handler_timeout(0.2)
    logging.getLogger().addHandler(told)
    try:
        with strategy_loop(where) as loop:
            run_with_service(candles, body, monkeypatch)
    finally:
        logging.getLogger().removeHandler(told)
        _set_handler_timeout(60)
    assert strategy.closed == 2 and ("update_ringbuffer", "122") not in strategy.calls
    updates = [c[:2] for c in strategy.calls if c[0] == "on_order_update"]
    assert updates == [("on_order_update", "created"), ("on_order_update", "filled")]
    assert strategy.calls[-1] == "on_shutdown" and strategy.calls.count("on_shutdown") == 1
    assert "on_backtest_complete" not in strategy.calls
    assert engine_warnings(caplog.records) == [
        "Backtest interrupted after 2 of 6 rows (up to 2024-01-01 00:02 UTC): it did not complete, and "
        "on_backtest_complete is not called; on_candle_closed overran its time limit of 0.2 s"]


class PlacesAtCtrlC(Recorder):
    """On its 3rd candle presses Ctrl-C, awaits `stop_seen()`, then places 20
    market orders one by one; then with `hang` it hangs until a second
    Ctrl-C comes: in an await ("await", the Ctrl-C from a loop callback while
    the loop waits) or computing ("compute", from another thread)."""

    def __init__(self, hang, stop_seen):
        super().__init__()
        self.hang, self.stop_seen = hang, stop_seen
        self.placed = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.calls.append("on_candle_closed")
        self.closed += 1
        if self.closed != 3:
            return
        signal.raise_signal(signal.SIGINT)
        await self.stop_seen()
        for i in range(20):
            await trader.order(OrderParams(symbol=symbol, quantity=0.01, side=OrderSide.Buy,
                                           exchange=Exchange.BybitLinear, client_order_id=f"c{i}"))
            self.placed += 1
        try:
            if self.hang == "await":
                asyncio.get_running_loop().call_later(0.1, signal.raise_signal, signal.SIGINT)
                await asyncio.sleep(60)
            elif self.hang == "compute":
                threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
                time.sleep(60)
        except KeyboardInterrupt:
            self.calls.append("KeyboardInterrupt")
            raise


class _Told(logging.Handler):
    """Sets `seen` once a record with `message` is logged."""

    def __init__(self, message):
        super().__init__()
        self.message, self.seen = message, threading.Event()

    def emit(self, record):
        if record.getMessage() == self.message:
            self.seen.set()


@pytest.mark.parametrize("where, hang", [("this loop", None), ("this loop", "await"), ("this loop", "compute"),
                                         ("another thread's loop", None)])
def test_ctrl_c_plays_out_the_row_under_way_and_tells_its_orders(where, hang, candles, monkeypatch, caplog):
    """After Ctrl-C the handler's calls succeed and its orders' updates
    reach on_order_update before on_shutdown, nothing is told as a handler
    failure, and the next row is not played; a second Ctrl-C raises
    KeyboardInterrupt in the handler that hangs, awaiting or computing after
    an await, and start() raises KeyboardInterrupt all the same."""
    caplog.set_level(logging.INFO)
    before = signal.getsignal(signal.SIGINT)
    told = _Told("Received SIGINT, shutting down...")

    async def stop_seen():
        # On the main thread Ctrl-C is taken as it is raised; a strategy on
        # another thread's loop waits until the main loop has taken it.
        if where != "this loop":
            assert await asyncio.get_running_loop().run_in_executor(None, told.seen.wait, 30)

    strategy = PlacesAtCtrlC(hang, stop_seen)
    began = time.monotonic()

    interrupted(strategy, where, candles, monkeypatch, told)
    assert time.monotonic() - began < 30
    assert strategy.placed == 20 and strategy.closed == 3
    calls = strategy.calls[strategy.calls.index("on_candle_closed", 0) :]
    tail = calls[calls.index(("update_ringbuffer", "122")):]
    updates = [c for c in tail if c[0] == "on_order_update"]
    assert [u[1] for u in updates] == ["created", "filled"] * 20
    assert tail[-1] == "on_shutdown" and strategy.calls.count("on_shutdown") == 1
    assert ("KeyboardInterrupt" in tail) == (hang is not None)
    assert "on_backtest_complete" not in strategy.calls
    assert signal.getsignal(signal.SIGINT) is before
    assert not engine_records(caplog.records, logging.ERROR)
    assert engine_warnings(caplog.records) == [
        "Backtest interrupted after 3 of 6 rows (up to 2024-01-01 00:03 UTC): it did not complete, and "
        "on_backtest_complete is not called"]


def test_a_backtest_on_a_loop_off_the_main_thread_runs_without_watching_ctrl_c(candles, monkeypatch):
    before = signal.getsignal(signal.SIGINT)
    strategy = Recorder()
    out = {}

    def other_thread():
        out["performance"] = run_with_service(candles, lambda: backtest(strategy), monkeypatch)

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join(30)
    assert len(out["performance"].trades["BTCUSDT"]) == 2 and "on_shutdown" in strategy.calls
    assert signal.getsignal(signal.SIGINT) is before


class LoopsOf(RecordsLoops, Recorder):
    """Records the loop every handler of the run (and a task on_init
    starts) runs on."""

    async def on_init(self, trader):
        self.saw("on_init")
        self.start_task()
        await super().on_init(trader)

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.saw("initialize_ringbuffer")
        await super().initialize_ringbuffer(topics, count, data_map)

    async def update_ringbuffer(self, topic, rows):
        self.saw("update_ringbuffer")
        await super().update_ringbuffer(topic, rows)

    async def on_candle_closed(self, trader, topic, symbol):
        self.saw("on_candle_closed")
        await super().on_candle_closed(trader, topic, symbol)

    async def on_order_update(self, trader, update):
        self.saw("on_order_update")
        await super().on_order_update(trader, update)

    async def on_backtest_complete(self, trader):
        self.saw("on_backtest_complete")
        await super().on_backtest_complete(trader)

    def on_shutdown(self):
        self.saw("on_shutdown")
        super().on_shutdown()


def test_a_strategy_bound_to_another_threads_loop_runs_wholly_there(candles, monkeypatch):
    """connect() on a loop running in another thread, start() on this one:
    every handler of the run, on_init to on_shutdown, and the tasks on_init
    starts run on the loop of connect()."""
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()
    strategy = LoopsOf()

    async def connect():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        return runtime

    async def body():
        runtime = asyncio.run_coroutine_threadsafe(connect(), other).result(10)
        await runtime.setup_backtest()
        return await runtime.start()

    try:
        performance = run_with_service(candles, body, monkeypatch)
    finally:
        other.call_soon_threadsafe(other.stop)
        thread.join(5)
    assert [(t.side, t.entry_price) for t in performance.trades["BTCUSDT"]] == [
        (OrderSide.Buy, 112.0), (OrderSide.Sell, 132.0)]
    assert strategy.calls[0] == "on_init" and strategy.calls[-1] == "on_shutdown"
    assert strategy.loops == {name: {other} for name in (
        "on_init", "task of on_init", "initialize_ringbuffer", "update_ringbuffer", "on_candle_closed",
        "on_order_update", "on_backtest_complete", "on_shutdown")}


def test_a_loop_closed_under_a_backtest_is_named_at_once(candles, monkeypatch, caplog):
    """The loop a backtest's strategy runs on (another thread's) is closed
    while on_candle_closed waits there: the wait ends at once with a failure
    naming the closed loop, not at the handler's time limit, and the rows
    left play on the loop awaiting start()."""
    caplog.set_level(logging.INFO)
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()
    waiting = threading.Event()

    class Stuck(Recorder):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.closed == 3:
                waiting.set()
                await asyncio.get_running_loop().create_future()  # never done

    strategy = Stuck()

    async def connect():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        return runtime

    def close_other():
        assert waiting.wait(30)
        other.call_soon_threadsafe(other.stop)
        thread.join(10)
        other.close()

    async def body():
        runtime = asyncio.run_coroutine_threadsafe(connect(), other).result(10)
        await runtime.setup_backtest()
        closing = asyncio.get_running_loop().run_in_executor(None, close_other)
        performance = await runtime.start()
        await closing
        return performance

    try:
        performance = run_with_service(candles, body, monkeypatch)
    finally:
        if not other.is_closed():
            other.call_soon_threadsafe(other.stop)
    assert strategy.closed == 6 and "on_shutdown" in strategy.calls
    told = [r.getMessage() for r in caplog.records if "on_candle_closed" in r.getMessage()]
    assert told == ["An error occurred while calling Python's `on_candle_closed` handler: its event loop was "
                    "closed while it ran, so it never ended"]
    assert len(performance.trades["BTCUSDT"]) == 2


def test_a_closed_connect_loop_falls_back_to_the_current_loop_with_one_line(candles, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    strategy = Recorder()

    async def connect():
        runtime = Runtime()
        await runtime.connect(config(), strategy)
        return runtime

    runtime = asyncio.run(connect())  # that loop is closed now

    async def body():
        await runtime.setup_backtest()
        return await runtime.start()

    performance = run_with_service(candles, body, monkeypatch)
    assert len(performance.trades["BTCUSDT"]) == 2 and strategy.closed == 6
    said = [(r.levelno, r.getMessage()) for r in caplog.records if "closed" in r.getMessage()]
    assert said == [(logging.INFO, "The captured event loop is closed; falling back to the current event loop")]


class TraderKeeper(SmaCross):
    """Keeps its trader past the run and places, on its first candle, the
    orders of REFUSED_ORDERS."""

    def __init__(self):
        super().__init__()
        self.trader = None
        self.refused = None

    async def on_candle_closed(self, trader, topic, symbol):
        self.trader = trader
        if self.refused is None:
            self.refused = []
            for order, _ in REFUSED_ORDERS:
                try:
                    await trader.order(order)
                    self.refused.append(None)
                except Exception as e:  # noqa: BLE001 - the text is what is checked
                    self.refused.append(str(e))


def order_on(exchange, quantity=1.0):
    return OrderParams(symbol=Symbol(base="BTC", quote="USDT"), quantity=quantity, side=OrderSide.Buy,
                       exchange=exchange)


# Orders a backtest refuses, and how their refusal ends.
REFUSED_ORDERS = [
    (order_on(Exchange.BinanceLinear), "no market data for BinanceLinear BTC/USDT in this backtest: orders fill only "
                                       "on the markets its candle topics feed, BTC/USDT on BybitLinear"),
    (order_on(Exchange.BybitLinear, 0.0001), "The quantity is invalid: 0.0001 BTC/USDT on bybit_linear rounds to 0 at "
                                             "the market's 3 decimals; its minimum order quantity is 0.001"),
    (order_on(Exchange.BybitLinear, 1e30), "The quantity is invalid: 1e30 BTC/USDT on "
                                           "bybit_linear cannot be held at the market's 3 decimals: could not convert "
                                           "1e+30 into the decimal type"),
]


def test_orders_need_the_runs_market_data_and_a_kept_trader_ends_with_its_run(candles, monkeypatch):
    strategy = TraderKeeper()

    async def body():
        performance = await backtest(strategy)
        with pytest.raises(Exception, match="the run has ended"):
            await strategy.trader.order(order_on(Exchange.BybitLinear))
        with pytest.raises(Exception, match="the run has ended"):
            await strategy.trader.get_current_price(Exchange.BybitLinear, Symbol(base="BTC", quote="USDT"))
        return performance

    performance = run_with_service(candles, body, monkeypatch)
    for (_, ending), told in zip(REFUSED_ORDERS, strategy.refused):
        assert told is not None and told.endswith(ending), (ending, told)
    assert not performance.trades.get("BTCUSDT")


BINANCE_TOPIC = "candles-1m-BTC/USDT-binance"


class TwoMarketTrader(SmaCross):
    """BTC/USDT from Bybit and Binance: on Binance's second candle a market
    buy on each market, on its fourth a close of the Binance long. Keeps each
    market's price when its order was placed, the fills and the positions."""

    def __init__(self):
        super().__init__()
        self.binance_candles = 0
        self.expected = []  # (client order id, the last close of its market when placed)
        self.fills = []
        self.positions = None
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if topic != BINANCE_TOPIC:
            return
        self.binance_candles += 1
        try:
            if self.binance_candles == 2:
                for exchange in (Exchange.BybitLinear, Exchange.BinanceLinear):
                    price = await trader.get_current_price(exchange, symbol)
                    placed = await trader.order(order_on(exchange))
                    self.expected.append((placed.client_order_id, price))
                self.positions = [await trader.position(e, symbol) for e in (Exchange.BybitLinear, Exchange.BinanceLinear)]
            elif self.binance_candles == 4:
                await trader.close(Exchange.BinanceLinear, symbol, OrderSide.Buy, 1.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e

    async def on_order_update(self, trader, update):
        if str(update.status) == "filled":
            self.fills.append((update.client_order_id, update.price))


def test_one_pair_on_two_markets_trades_each_market_at_its_own_prices(candles, monkeypatch):
    # Binance's candles close near 1000, Bybit's (the fixture's) near 100.
    with open(candles / "candles-1m-BTC_USDT-binance.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-4, 8):
            w.writerow([T0_MS + i * MINUTE, 1000 + i, 1005 + i, 995 + i, 1002 + i, 1])
    strategy = TwoMarketTrader()

    performance = run_with_service(candles, lambda: backtest(strategy, candle_topics=[TOPIC, BINANCE_TOPIC]),
                                   monkeypatch)
    assert strategy.failure is None, strategy.failure
    # Each market order filled at its own market's last close.
    assert strategy.fills[:2] == strategy.expected
    (bybit_id, bybit_price), (binance_id, binance_price) = strategy.expected
    assert bybit_price < 200 < binance_price
    bybit, binance = strategy.positions
    assert (bybit.long.quantity, bybit.long.avg_price) == (1.0, bybit_price)
    assert (binance.long.quantity, binance.long.avg_price) == (1.0, binance_price)
    # The Performance keeps one key per market of the pair.
    assert sorted(performance.trades) == ["BTCUSDT@binance_linear", "BTCUSDT@bybit_linear"]
    assert [(t.side, t.entry_price) for t in performance.trades["BTCUSDT@bybit_linear"]] == [
        (OrderSide.Buy, bybit_price)]
    binance_trades = performance.trades["BTCUSDT@binance_linear"]
    assert [t.side for t in binance_trades] == [OrderSide.Buy, OrderSide.Sell]
    assert binance_trades[0].entry_price == binance_price and binance_trades[1].entry_price > 900


@pytest.mark.parametrize("start, end, message", [
    (dt.datetime.min.replace(tzinfo=dt.timezone.utc), dt.datetime.max.replace(tzinfo=dt.timezone.utc),
     "The backtest window 0001-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z starts before 2009-01-01"),
    (T0, dt.datetime.max.replace(tzinfo=dt.timezone.utc),
     "more than the 10000000 a backtest may fetch per topic"),
    (T0, T0 - dt.timedelta(minutes=1),
     "Failed to setup backtest data: The backtest's end_time 2023-12-31T23:59:00.000Z is before its start_time "
     "2024-01-01T00:00:00.000Z"),
    (dt.datetime(2100, 1, 1, tzinfo=dt.timezone.utc), dt.datetime(2100, 1, 2, tzinfo=dt.timezone.utc),
     "Failed to setup backtest data: The backtest window 2100-01-01T00:00:00.000Z .. 2100-01-02T00:00:00.000Z "
     "starts after now ("),
])
def test_absurd_windows_are_refused_before_any_request(start, end, message, monkeypatch):
    assert_refused_before_any_request(dict(start_time=start, end_time=end), message, monkeypatch)


def test_a_backtest_without_any_topic_is_refused_for_having_nothing_to_play(monkeypatch):
    assert_refused_before_any_request(
        dict(candle_topics=[], datasource_topics=[]),
        "Failed to setup backtest data: The backtest has nothing to play: its candle_topics and datasource_topics "
        "are both empty; name at least one topic", monkeypatch)


def assert_refused_before_any_request(changes, message, monkeypatch):
    async def main():
        service = await start_service(KEY, SECRET)
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            runtime = Runtime()
            await runtime.connect(config(**changes), Recorder())
            with pytest.raises(Exception, match=re.escape(message)):
                await runtime.setup_backtest()
            return len(service.control.requests)
        finally:
            await service.close()

    assert asyncio.run(main()) == 0


# Texts of one column from row to row: same, shorter and longer lengths
# (taken in place while no one holds them, as far as a text's room goes),
# empty and long texts, and non-ASCII texts of the byte length of
# the text before them, with the bytes at the head, in the middle and at the
# tail, for short, middle and long texts.
NOTES = ["ab", "cd", "é", "xyz", "dé", "hello!", "héllo", "world!", "hellö",
         "twelve chars", "twelve-chars", "twelve chaé", "abcdefghijk", "ébcdefghij",
         "a" * 20, "b" * 20, "c" * 18 + "é", "d" * 21, "e" * 21,
         "f" * 8, "g" * 3 + "é" + "g" * 3, "i" * 16, "ü" * 8, "j" * 16, "",
         "k" * 30, "l" * 5, "m" * 24, "n" * 25, "o", "p" * 40]


def test_rows_carry_every_text_exactly_when_objects_are_refilled(tmp_path, monkeypatch):
    with open(tmp_path / "candles-1m-BTC_USDT-bybit.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume", "note"])
        for i in range(-4, len(NOTES)):
            note = NOTES[i] if i >= 0 else "warm"
            w.writerow([T0_MS + i * MINUTE, 101, 103 + len(NOTES), 95, 100 + i, 1, note])

    class Reader(SmaCross):
        def __init__(self):
            super().__init__()
            self.notes = []

        async def update_ringbuffer(self, topic, rows):
            # Nothing is kept, so the same objects serve every row.
            self.notes.append((rows[0]["note"].encode(), hash(rows[0]["note"])))

        async def update_split_ringbuffer(self, topic, rows):
            assert rows[0]["note"].encode() == self.notes[-1][0]
            return True

    strategy = Reader()
    run_with_service(tmp_path, lambda: backtest(strategy, end_time=T0 + dt.timedelta(minutes=len(NOTES))),
                     monkeypatch)
    assert strategy.notes == [(n.encode(), hash(n)) for n in NOTES]


def test_each_call_finds_the_method_a_fresh_lookup_finds(candles, monkeypatch):
    def tagged(log, name, tag, result=None):
        async def method(*args):
            log.append((name, tag))
            return result
        return method

    class Switcher(SmaCross):
        """Replaces its own handlers after every closed candle, on the
        instance, on its class and through a new class or its own dict."""

        def __init__(self):
            super().__init__()
            self.log = []
            self.closed = 0

        async def update_ringbuffer(self, topic, rows):
            self.log.append(("update", "class"))

        async def update_split_ringbuffer(self, topic, rows):
            self.log.append(("split", "class"))
            return True

        async def on_candle_closed(self, trader, topic, symbol):
            self.closed += 1
            log = self.log
            if self.closed == 1:  # a new instance attribute; a class change
                self.update_ringbuffer = tagged(log, "update", "instance")
                Switcher.update_split_ringbuffer = tagged(log, "split", "class-2", True)
            elif self.closed == 2:  # the instance attribute gone; the name stays known
                Switcher.update_ringbuffer = tagged(log, "update", "class-2")
                del self.update_ringbuffer
            elif self.closed == 3:  # set again under a known name; a lookup of the class's own
                self.update_ringbuffer = tagged(log, "update", "instance-2")
                split = tagged(log, "split", "getattribute", True)

                def getattribute(obj, name):
                    return split if name == "update_split_ringbuffer" else object.__getattribute__(obj, name)
                Switcher.__getattribute__ = getattribute
            elif self.closed == 4:  # another class, the attributes in a dict of their own
                del self.update_ringbuffer
                del Switcher.__getattribute__
                self.__class__ = Sub
            elif self.closed == 5:
                vars(self)["update_split_ringbuffer"] = tagged(log, "split", "dict", True)

    class Sub(Switcher):
        async def update_ringbuffer(self, topic, rows):
            self.log.append(("update", "sub"))

    strategy = Switcher()
    run_with_service(candles, lambda: backtest(strategy), monkeypatch)
    assert strategy.log == [
        ("update", "class"), ("split", "class"),
        ("update", "instance"), ("split", "class-2"),
        ("update", "class-2"), ("split", "class-2"),
        ("update", "instance-2"), ("split", "getattribute"),
        ("update", "sub"), ("split", "class-2"),
        ("update", "sub"), ("split", "dict"),
    ]


def test_rows_of_two_layouts_in_turn_carry_their_own_fields(tmp_path, monkeypatch):
    columns = {"BTC": ["start_time", "open", "high", "low", "close", "volume"],
               "ETH": ["start_time", "open", "high", "low", "close", "note"]}
    written = {}
    for base, names in columns.items():
        with open(tmp_path / f"candles-1m-{base}_USDT-bybit.csv", "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(names)
            for i in range(-4, 6):
                row = {"start_time": str(T0_MS + i * MINUTE), "open": str(100 + i), "high": str(110 + i),
                       "low": str(90 + i), "close": f"{100 + i}.{len(base)}", "volume": "1", "note": "n" * (i + 5)}
                w.writerow([row[n] for n in names])
                if i >= 0:
                    written.setdefault(base, []).append({n: row[n] for n in names})

    class Reader(SmaCross):
        def __init__(self):
            super().__init__()
            self.seen = {}

        async def initialize_ringbuffer(self, topics, count, data_map):
            pass

        async def update_ringbuffer(self, topic, rows):
            self.seen.setdefault(topic.split("-")[2][:3], []).append(dict(rows[0]))

        async def update_split_ringbuffer(self, topic, rows):
            assert dict(rows[0]) == self.seen[topic.split("-")[2][:3]][-1]
            return True

    strategy = Reader()
    topics = [f"candles-1m-{base}/USDT-bybit" for base in columns]
    run_with_service(tmp_path, lambda: backtest(strategy, candle_topics=topics), monkeypatch)
    for base, rows in written.items():
        seen = strategy.seen[base]
        assert [{n: r[n] for n in columns[base]} for r in seen] == rows
        assert len({tuple(r) for r in seen}) == 1  # one set of fields per topic


@contextlib.contextmanager
def service_on_a_thread(csv_dir, monkeypatch):
    """The local data service on a loop of its own thread, for a test that
    runs loops of its own."""
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    service = asyncio.run_coroutine_threadsafe(start_service(KEY, SECRET, csv_dir=str(csv_dir)), loop).result(30)
    try:
        for k, v in service.env.items():
            monkeypatch.setenv(k, v)
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
        yield
    finally:
        asyncio.run_coroutine_threadsafe(service.close(), loop).result(30)
        loop.call_soon_threadsafe(loop.stop)


@pytest.mark.parametrize("started", ["run_until_complete", "a thread's loop"])
def test_a_backtest_connected_on_a_loop_left_open_plays_on_the_loop_awaiting_start(started, candles, monkeypatch):
    """connect() run by loop_a.run_until_complete, loop_a left open (it runs
    no more), then setup_backtest() and start() on another loop: the run
    moves to the loop awaiting start() and plays every row there, rather
    than waiting for good on a callback of loop_a."""
    strategy = Recorder()
    runtime = Runtime()
    first = asyncio.new_event_loop()
    other = None
    try:
        with service_on_a_thread(candles, monkeypatch):
            first.run_until_complete(runtime.connect(config(), strategy))

            async def play():
                await runtime.setup_backtest()
                return await asyncio.wait_for(runtime.start(), 60)

            if started == "run_until_complete":
                second = asyncio.new_event_loop()
                try:
                    performance = second.run_until_complete(play())
                finally:
                    second.close()
            else:
                other = asyncio.new_event_loop()
                threading.Thread(target=other.run_forever, daemon=True).start()
                performance = asyncio.run_coroutine_threadsafe(play(), other).result(90)
    finally:
        first.close()
        if other is not None:
            other.call_soon_threadsafe(other.stop)
    assert performance is not None
    assert strategy.closed == 6 and "on_backtest_complete" in strategy.calls
    assert strategy.calls.count("on_shutdown") == 1
