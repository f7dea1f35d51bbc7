"""The closed rows of a live run reach the strategy as in a backtest: one row
added to the ring buffer, then its handler, row by row in time order, each
once, whatever a frame of the data service carries; rows the stream left out
are fetched from the service first, and what cannot be fetched is told."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import re
import threading
import time

import pytest

from orvane.models import Exchange, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime
from testing.live_setup import TOPIC, bybit_keys_file, live_config, local_services
from testing.quiet_strategy import QuietStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
SERIES = "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTCUSDT&interval=1m"
MINUTE = 60_000


class Clock:
    """The data service's clock: ten minutes (or `minutes_behind`) behind the
    real one (the engine takes no row ending after now), half-way through a
    minute, moved by the test."""

    def __init__(self, minutes_behind=10):
        behind = time.time_ns() // 1_000_000 - minutes_behind * MINUTE
        self.minute = behind // MINUTE * MINUTE  # the end of the newest closed minute
        self.now = self.minute + MINUTE // 2

    def __call__(self):
        return self.now

    def advance(self, minutes):
        self.minute += minutes * MINUTE
        self.now += minutes * MINUTE


class Recorder(QuietStrategy):
    """Every ring-buffer update and handler call, with the rows' end times."""

    def __init__(self):
        self.history = {}
        self.events = []
        self.replaced = 0
        self.changed = asyncio.Event()

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.history = {t: [int(r["end_time"]) for r in rows] for t, rows in data_map.items()}
        self.changed.set()

    async def update_ringbuffer(self, topic, rows):
        self.events.append(("rows", topic, [int(r["end_time"]) for r in rows]))

    async def on_candle_closed(self, trader, topic, symbol):
        self.events.append(("candle", topic))
        self.changed.set()

    async def on_datasource_interval(self, trader, topic, rows):
        self.events.append(("interval", topic, [int(r["end_time"]) for r in rows]))
        self.changed.set()

    def retrieve_data_map(self):
        return {t: [{"start_time": str(max(self.ends(t) + ends) - MINUTE), "end_time": str(max(self.ends(t) + ends))}]
                for t, ends in self.history.items()}

    def replace_data_map(self, data_map):
        self.replaced += 1
        self.changed.set()

    async def resync_split_ringbuffer(self, topics, data_map):
        return [True for _ in topics]

    def handled(self, kind, topic):
        return sum(1 for e in self.events if e[0] == kind and e[1] == topic)

    def ends(self, topic):
        """The end times handed over of `topic`, each checked to have come
        alone and to be followed by its handler."""
        out = []
        for i, event in enumerate(self.events):
            if event[0] == "rows" and event[1] == topic:
                assert len(event[2]) == 1, event
                after = self.events[i + 1] if i + 1 < len(self.events) else None
                assert after in (("candle", topic), ("interval", topic, event[2])), (event, after)
                out.extend(event[2])
        return out


def test_each_closed_row_reaches_the_strategy_once_in_order_and_gaps_are_filled(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock()
    strategy = Recorder()
    start = clock.minute

    def upto(minutes):
        return [start + k * MINUTE for k in range(1, minutes + 1)]

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            control = service.control
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=15, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys))
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                async def first_tick():
                    """The stream's first tick: it goes on from the service's now."""
                    for _ in range(600):
                        conns = list(control.connections)
                        if len(conns) == 1 and len(conns[0].sent_until) == 2:
                            return
                        await asyncio.sleep(0.05)

                await control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                await first_tick()

                async def handed(minutes):
                    await until(strategy, lambda: strategy.ends(TOPIC)[-1:] == [start + minutes * MINUTE]
                                and strategy.ends(SERIES)[-1:] == [start + minutes * MINUTE])

                # Three minutes close at once: one frame of three rows per topic.
                clock.advance(3)
                await handed(3)
                # The stream leaves out two rows of each: they are fetched.
                control.skip_rows(TOPIC, 2)
                control.skip_rows(SERIES, 2)
                clock.advance(4)
                await handed(7)
                # Rows the strategy holds, sent again, are left out.
                held = await control.push(TOPIC + "|Normalized-v2", [
                    {"start_time": str(start + 5 * MINUTE), "end_time": str(start + 6 * MINUTE), "close": "1",
                     "confirm": "true"}])
                assert held == 1
                # A candle left out while the service's history fails.
                control.skip_rows(TOPIC, 1)
                control.fail_rest(1, 400, '{"error":"no history now"}')
                clock.advance(2)
                await until(strategy, lambda: strategy.ends(TOPIC)[-1:] == [start + 9 * MINUTE]
                            and strategy.ends(SERIES)[-1:] == [start + 9 * MINUTE])
                # A reconnection whose resynchronisation brings no new row
                # calls no handler; the stream goes on after it.
                await control.drop_streams("close")
                await until(strategy, lambda: strategy.replaced == 1)
                await first_tick()
                clock.advance(1)
                await handed(10)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    # The history ends where the stream goes on.
    assert strategy.history[TOPIC][-1] == start and strategy.history[SERIES][-1] == start
    assert strategy.ends(SERIES) == upto(10)
    assert strategy.ends(TOPIC) == upto(7) + [start + 9 * MINUTE, start + 10 * MINUTE]
    for kind, topic in (("candle", TOPIC), ("interval", SERIES)):
        assert strategy.handled(kind, topic) == strategy.handled("rows", topic)
    gaps = [r.getMessage() for r in caplog.records if "missing from the data stream" in r.getMessage()]
    assert len(gaps) == 1, gaps
    assert TOPIC in gaps[0] and "no history now" in gaps[0]
    span = time.strftime("%Y-%m-%dT%H:%M:%S.000Z to ", time.gmtime((start + 7 * MINUTE) / 1000)) + \
        time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime((start + 8 * MINUTE) / 1000))
    assert span in gaps[0]


def test_a_handler_that_fails_as_the_run_is_cancelled_is_counted_with_its_other_failures(tmp_path, monkeypatch,
                                                                                          caplog):
    """on_candle_closed fails on every candle and, on the third, cancels the
    run before it fails: every failure is told, the last one too, whether
    its end reaches the engine before or after the run's count of them."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock()

    class Fails(Recorder):
        run = None

        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.handled("candle", TOPIC) == 3:
                self.run.cancel()
            raise RuntimeError("boom")

    strategy = Fails()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            strategy.run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                clock.advance(3)
                with pytest.raises(asyncio.CancelledError):
                    await asyncio.wait_for(asyncio.shield(strategy.run), 30)
            finally:
                strategy.run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await strategy.run

    def told():
        count = 0
        for record in list(caplog.records):
            if record.name != "orvane.utils" or record.levelno != logging.ERROR:
                continue
            first = record.getMessage().partition("\\n")[0]
            if first == "An error occurred while calling Python's `on_candle_closed` handler: RuntimeError: boom":
                count += 1
            else:
                counted = re.fullmatch(r"`on_candle_closed` failed (\d+) more times? before the run ended with: "
                                       r"RuntimeError: boom", first)
                assert counted, first
                count += int(counted.group(1))
        return count

    asyncio.run(main())
    assert strategy.handled("candle", TOPIC) == 3
    # A failure whose end reached the engine after the run's count is told on
    # its own as the engine takes it, which may be just after start() ended.
    deadline = time.monotonic() + 20
    while told() < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert told() == 3


class Ledger(Recorder):
    """A recorder that also keeps the maps a resynchronisation put in place."""

    def __init__(self):
        super().__init__()
        self.placed = []
        self.failure = None

    def handed(self, topic):
        """The end of the newest row handed over of ``topic`` (its history's
        at first); safe while a row's handler is still to come."""
        rows = [e[2][-1] for e in self.events if e[0] == "rows" and e[1] == topic]
        return rows[-1] if rows else self.history[topic][-1]

    def replace_data_map(self, data_map):
        placed = {t: [int(r["end_time"]) for r in rows] for t, rows in data_map.items()}
        for topic, ends in placed.items():
            if ends and ends[-1] > self.handed(topic):
                self.failure = f"the new map of {topic} ends at {ends[-1]}, after {self.handed(topic)}"
        self.placed.append(placed)
        super().replace_data_map(data_map)

    async def on_periodic_resync(self, trader):
        pass


def test_rows_closed_while_the_stream_was_away_or_a_resync_ran_reach_the_strategy_once(tmp_path, monkeypatch,
                                                                                       caplog):
    """At a fast clock (five minutes a second): the service frozen and
    its connection lost, the service killed and restarted on its port, and
    connections dropped in a row, while a periodic resynchronisation runs
    every half second: every candle and series row reaches the strategy
    once, in order, none missing, and no gap is told."""
    from orvane.runtime import _set_resync_period
    from testing.datasource_service.__main__ import fast_clock

    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = fast_clock(300)
    strategy = Ledger()
    count = 5

    def newest_closed():
        return clock() // MINUTE * MINUTE

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=count, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys), periodic_resync=True)
            _set_resync_period(0.5)
            runtime = Runtime()
            try:
                await runtime.connect(config, strategy)
            finally:
                _set_resync_period(3600)
            run = asyncio.ensure_future(runtime.start())

            async def caught_up():
                """Both topics handed over up to the service's newest closed row."""
                target = newest_closed()
                await until(strategy, lambda: all(strategy.handed(t) >= target for t in (TOPIC, SERIES)),
                            timeout=30)

            async def reconnected():
                await service.control.wait_subscribed(1, timeout=30)

            try:
                await reconnected()
                await until(strategy, lambda: strategy.history)
                await caught_up()
                # Frozen, and the connection lost meanwhile: about ten
                # minutes close; handshakes wait for the thaw.
                service.control.freeze()
                await service.control.drop_streams("abort")
                await asyncio.sleep(2)
                service.control.freeze(False)
                await reconnected()
                await caught_up()
                # Killed and restarted at the same address.
                await service.restart(down_seconds=1.5)
                await reconnected()
                await caught_up()
                # Dropped three times in a row.
                for mode in ("close", "abort", "close"):
                    await service.control.drop_streams(mode)
                    await asyncio.sleep(0.3)
                    await reconnected()
                await caught_up()
                # A few more minutes with the periodic resynchronisation.
                await asyncio.sleep(1.5)
                await caught_up()
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    # The fast clock's history: data_count rows of each topic (the series'
    # window asked by the wall clock, read by the service's).
    for topic in (TOPIC, SERIES):
        history = strategy.history[topic]
        assert history == [history[-1] - (count - 1 - k) * MINUTE for k in range(count)], (topic, history)
        handed = strategy.ends(topic)
        assert handed == [history[-1] + (k + 1) * MINUTE for k in range(len(handed))], (topic, handed)
        assert len(handed) > 30
    for kind, topic in (("candle", TOPIC), ("interval", SERIES)):
        assert strategy.handled(kind, topic) == strategy.handled("rows", topic)
    # The resynchronised maps held rows of both topics, never one not handed.
    assert strategy.replaced >= 3
    for placed in strategy.placed:
        for topic in (TOPIC, SERIES):
            assert placed[topic], placed
    warnings = [r.getMessage() for r in caplog.records if "missing from the data stream" in r.getMessage()
                or "No resynchronised rows" in r.getMessage() or "Cannot align" in r.getMessage()]
    assert not warnings, warnings


def test_rows_closed_while_the_stream_was_away_are_handed_over_as_soon_as_it_is_back(tmp_path, monkeypatch,
                                                                                      caplog):
    """The service's clock held still after each outage, so that no next row
    comes: the rows that closed while the stream was away reach the strategy
    all the same, once, in order, right after the reconnection (frozen with
    the connection lost; more rows than the resynchronisation fetches, the
    older ones fetched first; killed and restarted), and the next streamed
    row follows them with no gap."""
    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock(minutes_behind=60)
    strategy = Ledger()
    start = clock.minute
    count = 5

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=count, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys))
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())

            async def subscribed():
                """Subscribed, and the first tick taken (the stream goes on
                from the service's now)."""
                await service.control.wait_subscribed(1, timeout=30)
                for _ in range(600):
                    conns = list(service.control.connections)
                    if len(conns) == 1 and len(conns[0].sent_until) == 2:
                        return
                    await asyncio.sleep(0.05)

            async def handed(minutes):
                await until(strategy, lambda: all(strategy.handed(t) >= start + minutes * MINUTE
                                                  for t in (TOPIC, SERIES)), timeout=15)

            async def away(minutes):
                """Frozen with the connection lost while `minutes` close."""
                service.control.freeze()
                await service.control.drop_streams("abort")
                clock.advance(minutes)
                service.control.freeze(False)
                await subscribed()

            try:
                await subscribed()
                await until(strategy, lambda: strategy.history)
                await away(3)
                await handed(3)
                clock.advance(1)
                await handed(4)
                # More than the resynchronisation's data_count rows.
                await away(count + 3)
                await handed(count + 7)
                # Killed, the clock moving while it is down, and restarted.
                restart = asyncio.ensure_future(service.restart(down_seconds=1.0))
                await asyncio.sleep(0.3)
                clock.advance(2)
                await restart
                await subscribed()
                await handed(count + 9)
                clock.advance(1)
                await handed(count + 10)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    for topic in (TOPIC, SERIES):
        assert strategy.history[topic][-1] == start
        assert strategy.ends(topic) == [start + k * MINUTE for k in range(1, count + 11)], topic
    for kind, topic in (("candle", TOPIC), ("interval", SERIES)):
        assert strategy.handled(kind, topic) == strategy.handled("rows", topic)
    warnings = [r.getMessage() for r in caplog.records if "missing from the data stream" in r.getMessage()]
    assert not warnings, warnings


def test_a_periodic_resync_hands_over_a_row_the_stream_left_out(tmp_path, monkeypatch):
    """With no next row to reveal the gap, the periodic resynchronisation
    hands over the rows the stream left out, once."""
    from orvane.runtime import _set_resync_period

    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock()
    strategy = Ledger()
    start = clock.minute

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=5, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys), periodic_resync=True)
            _set_resync_period(0.3)
            runtime = Runtime()
            try:
                await runtime.connect(config, strategy)
            finally:
                _set_resync_period(3600)
            run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                for topic in (TOPIC, SERIES):
                    service.control.skip_rows(topic, 2)
                clock.advance(2)
                await until(strategy, lambda: all(strategy.handed(t) >= start + 2 * MINUTE for t in (TOPIC, SERIES)),
                            timeout=15)
                clock.advance(1)
                await until(strategy, lambda: all(strategy.handed(t) >= start + 3 * MINUTE for t in (TOPIC, SERIES)),
                            timeout=15)
                await asyncio.sleep(1)  # more resynchronisations: nothing handed twice
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    for topic in (TOPIC, SERIES):
        assert strategy.ends(topic) == [start + k * MINUTE for k in range(1, 4)], topic


class Stepper(Ledger):
    """A ledger whose ring-buffer update awaits a few milliseconds, and which
    records every resynchronisation handler among the rows' events: none may
    come between a row and its handler."""

    def __init__(self, raising=False):
        super().__init__()
        self.raising = raising

    async def update_ringbuffer(self, topic, rows):
        await super().update_ringbuffer(topic, rows)
        await asyncio.sleep(0.003)

    def retrieve_data_map(self):
        self.events.append(("resync", "retrieve_data_map"))
        if self.raising:
            raise RuntimeError("the strategy's map is not at hand")
        return super().retrieve_data_map()

    def replace_data_map(self, data_map):
        self.events.append(("resync", "replace_data_map"))
        super().replace_data_map(data_map)

    async def resync_split_ringbuffer(self, topics, data_map):
        self.events.append(("resync", "resync_split_ringbuffer"))
        return [True for _ in topics]

    async def on_periodic_resync(self, trader):
        self.events.append(("resync", "on_periodic_resync"))


def test_no_resynchronisation_comes_between_a_row_and_its_handler(tmp_path, monkeypatch, caplog):
    """At a fast clock, streams dropped and the service frozen while a
    periodic resynchronisation runs every fifth of a second and the ring
    buffer's update awaits: each row's update, market update and handler
    are one step; every resynchronisation handler runs between two steps,
    and every row reaches the strategy once, in order."""
    from orvane.runtime import _set_resync_period
    from testing.datasource_service.__main__ import fast_clock

    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = fast_clock(300)
    strategy = Stepper()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=5, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys), periodic_resync=True)
            _set_resync_period(0.2)
            runtime = Runtime()
            try:
                await runtime.connect(config, strategy)
            finally:
                _set_resync_period(3600)
            run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                for round_ in range(4):
                    await asyncio.sleep(0.6)
                    if round_ % 2:
                        service.control.freeze()
                        await service.control.drop_streams("abort")
                        await asyncio.sleep(0.5)
                        service.control.freeze(False)
                    else:
                        await service.control.drop_streams("close")
                    await service.control.wait_subscribed(1, timeout=30)
                target = clock() // MINUTE * MINUTE
                await until(strategy, lambda: all(strategy.handed(t) >= target for t in (TOPIC, SERIES)), timeout=30)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    # The run stopped in the middle of a step at most: its row has no handler.
    if strategy.events[-1][0] == "rows":
        strategy.events.pop()
    assert strategy.failure is None, strategy.failure
    resyncs = sum(1 for e in strategy.events if e == ("resync", "replace_data_map"))
    assert resyncs >= 5, resyncs
    for topic in (TOPIC, SERIES):
        handed = strategy.ends(topic)  # each row followed by its own handler
        assert handed == [strategy.history[topic][-1] + (k + 1) * MINUTE for k in range(len(handed))], topic
        assert len(handed) > 20, (topic, handed)
    warnings = [r.getMessage() for r in caplog.records if "missing from the data stream" in r.getMessage()]
    assert not warnings, warnings


def test_a_resync_far_behind_the_service_holds_its_rows_up_to_the_newest_handed(tmp_path, monkeypatch, caplog):
    """The strategy more rows behind than a resynchronisation fetches: the
    map put in place holds the service's last rows of each topic up to the
    newest the strategy was handed (its own map holds only that one), also
    when the strategy's map cannot be read, which is told once per
    resynchronisation; the rows after it follow one at a time."""
    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock(minutes_behind=60)
    strategy = Stepper()
    start = clock.minute
    count = 5
    placed = []

    def replace_data_map(data_map):
        placed.append(({t: strategy.handed(t) for t in (TOPIC, SERIES)},
                       {t: [int(r["end_time"]) for r in rows] for t, rows in data_map.items()}))
        Stepper.replace_data_map(strategy, data_map)

    strategy.replace_data_map = replace_data_map

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[TOPIC],
                                   data_count=count, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys))
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())

            async def away(minutes):
                service.control.freeze()
                await service.control.drop_streams("abort")
                clock.advance(minutes)
                service.control.freeze(False)
                await service.control.wait_subscribed(1, timeout=30)

            async def handed(minutes):
                await until(strategy, lambda: all(strategy.handed(t) >= start + minutes * MINUTE
                                                  for t in (TOPIC, SERIES)), timeout=15)

            try:
                await service.control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                await away(count + 3)
                await handed(count + 3)
                strategy.raising = True
                await away(count + 4)
                await handed(2 * count + 7)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert len(placed) == 2, placed
    for handed_then, ends in placed:
        for topic in (TOPIC, SERIES):
            newest = handed_then[topic]
            assert ends[topic] == [newest - (count - 1 - k) * MINUTE for k in range(count)], (topic, ends)
    for topic in (TOPIC, SERIES):
        assert strategy.ends(topic) == [start + k * MINUTE for k in range(1, 2 * count + 8)], topic
    unread = [r for r in caplog.records if "data map could not be read" in r.getMessage()]
    assert len(unread) == 1 and "not at hand" in unread[0].getMessage(), [r.getMessage() for r in unread]
    assert unread[0].levelno == logging.WARNING


ETH = "candles-1m-ETH/USDT-bybit"


def test_caught_up_rows_reach_the_strategy_in_time_order_across_topics(tmp_path, monkeypatch, caplog):
    """Two topics of one interval: the rows that closed while the service
    was frozen (sent in one frame per topic at the thaw), and those that
    closed while the stream was away (fetched by the resynchronisation),
    reach the strategy in time order across topics, BTC before ETH at each
    moment, each once. The stream's loss is one warning naming it and the
    wait, its return one record."""
    caplog.set_level(logging.INFO)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock(minutes_behind=60)
    strategy = Ledger()
    start = clock.minute

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  pairs=("BTC/USDT", "ETH/USDT"), now_ms=clock, tick_seconds=0.05) as (service, _):
            config = live_config(keys, DATA_KEY, DATA_SECRET, [TOPIC, ETH], data_count=5)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())

            async def handed(minutes):
                await until(strategy, lambda: all(strategy.handed(t) >= start + minutes * MINUTE
                                                  for t in (TOPIC, ETH)), timeout=15)

            try:
                await service.control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                # Frozen while eight minutes close: one frame of eight rows
                # per topic at the thaw.
                service.control.freeze()
                await asyncio.sleep(0.2)
                clock.advance(8)
                service.control.freeze(False)
                await handed(8)
                # Away while eight more close: the resynchronisation's rows.
                service.control.freeze()
                await service.control.drop_streams("abort")
                clock.advance(8)
                service.control.freeze(False)
                await service.control.wait_subscribed(1, timeout=30)
                await handed(16)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    rows = [(e[2][0], e[1]) for e in strategy.events if e[0] == "rows"]
    assert rows == [(start + k * MINUTE, t) for k in range(1, 17) for t in (TOPIC, ETH)], rows
    for topic in (TOPIC, ETH):
        strategy.ends(topic)  # each row followed by its handler
    lost = [r for r in caplog.records if "Lost the data stream" in r.getMessage()]
    assert len(lost) == 1 and lost[0].levelno == logging.WARNING, [r.getMessage() for r in lost]
    assert "reconnecting " in lost[0].getMessage()
    back = [r for r in caplog.records if "is back" in r.getMessage()]
    assert len(back) == 1 and back[0].levelno == logging.INFO
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR], \
        [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]


async def first_tick(control, topics=1):
    """Waits for the stream's first tick of its ``topics`` topics: it goes on
    from the service's now."""
    for _ in range(600):
        conns = list(control.connections)
        if len(conns) == 1 and len(conns[0].sent_until) == topics:
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the stream's first tick did not come")


class Mapper(Recorder):
    """A recorder that keeps its data map as a strategy does (its history,
    then each row handed over; a topic's resynchronised rows in place of its
    own), and asks for trader.resync_data_map(topic) from the handler of
    each row of TOPIC ending at a time of ``ask_at``."""

    def __init__(self):
        super().__init__()
        self.map = {}
        self.ask_at = set()
        self.placed = []  # (the ends put in place, the newest row handed then)

    def handed(self, topic):
        rows = [e[2][-1] for e in self.events if e[0] == "rows" and e[1] == topic]
        return rows[-1] if rows else None

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.map = {t: list(rows) for t, rows in data_map.items()}
        await super().initialize_ringbuffer(topics, count, data_map)

    async def update_ringbuffer(self, topic, rows):
        self.map[topic].extend(rows)
        await super().update_ringbuffer(topic, rows)

    def retrieve_data_map(self):
        return {t: list(rows) for t, rows in self.map.items()}

    def replace_data_map_topic(self, data_map, topic):
        self.map[topic] = list(data_map[topic])
        self.placed.append(([int(r["end_time"]) for r in data_map[topic]], self.handed(topic)))
        self.changed.set()

    async def on_candle_closed(self, trader, topic, symbol):
        end = self.handed(topic)
        if end in self.ask_at:
            self.ask_at.discard(end)
            await trader.resync_data_map(topic)
        await super().on_candle_closed(trader, topic, symbol)


def test_resync_data_map_asked_by_a_handler_places_each_row_handed_once_in_order(tmp_path, monkeypatch):
    """trader.resync_data_map awaited in the handler of the first row of a
    frame of three rows, then of four, then of a row the service's history
    does not hold yet (the rows it fetched end two rows before it): each map
    put in place ends at the row being handled, every minute once, in order,
    with no hole; the frame's other rows follow it, each once."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock()
    strategy = Mapper()
    start = clock.minute

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            control = service.control
            config = live_config(keys, DATA_KEY, DATA_SECRET, data_count=5)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())

            async def handed(minutes):
                await until(strategy, lambda: strategy.handed(TOPIC) == start + minutes * MINUTE, timeout=30)

            try:
                await control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                await first_tick(control)
                strategy.ask_at = {start + MINUTE, start + 4 * MINUTE}
                clock.advance(3)
                await handed(3)
                clock.advance(4)
                await handed(7)
                # Two rows ahead of the service's history.
                template = dict(strategy.map[TOPIC][-1], confirm="true")
                ahead = [dict(template, start_time=str(start + k * MINUTE), end_time=str(start + (k + 1) * MINUTE))
                         for k in (7, 8)]
                strategy.ask_at.add(start + 9 * MINUTE)
                assert await control.push(TOPIC + "|Normalized-v2", ahead) == 1
                await until(strategy, lambda: len(strategy.placed) == 3, timeout=30)
                # The service's own rows of those minutes are left out.
                clock.advance(3)
                await handed(10)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert [newest for _, newest in strategy.placed] == [start + m * MINUTE for m in (1, 4, 9)]
    for ends, newest in strategy.placed:
        assert len(ends) >= 5 and ends == [newest - (len(ends) - 1 - k) * MINUTE for k in range(len(ends))], ends
    assert strategy.ends(TOPIC) == [start + k * MINUTE for k in range(1, 11)]
    ends = [int(r["end_time"]) for r in strategy.map[TOPIC]]
    assert ends == [ends[-1] - (len(ends) - 1 - k) * MINUTE for k in range(len(ends))]
    assert ends[-1] == start + 10 * MINUTE


class Blocker(Recorder):
    """A recorder one of whose handlers (``blocking``), once armed, waits for
    the next closed candle, which cannot come while it holds the rows."""

    def __init__(self, blocking):
        super().__init__()
        self.blocking = blocking
        self.armed = False
        self.started = False
        self.next_candle = threading.Event()

    def _start(self, name):
        if name != self.blocking or not self.armed:
            return False
        self.armed = False
        self.started = True
        self.events.append(("blocked", name))
        self.changed.set()
        return True

    async def _wait(self, name):
        if self._start(name):
            while not self.next_candle.is_set():
                await asyncio.sleep(0.02)
            self.events.append(("released", name))

    async def on_candle_closed(self, trader, topic, symbol):
        await super().on_candle_closed(trader, topic, symbol)
        if self.started:
            self.next_candle.set()
        await self._wait("on_candle_closed")

    async def on_periodic_resync(self, trader):
        await self._wait("on_periodic_resync")

    async def resync_split_ringbuffer(self, topics, data_map):
        await self._wait("resync_split_ringbuffer")
        return [True for _ in topics]

    def retrieve_data_map(self):
        # A plain handler runs on the loop, as every handler does: while it
        # blocks, no candle can reach the strategy. It blocks past the limit.
        if self._start("retrieve_data_map"):
            time.sleep(3)
            self.events.append(("released", "retrieve_data_map"))
        return {}


@pytest.mark.parametrize("blocking", ["on_candle_closed", "on_periodic_resync", "retrieve_data_map",
                                      "resync_split_ringbuffer"])
def test_a_handler_past_the_time_limit_holds_no_row(tmp_path, monkeypatch, caplog, blocking):
    """A handler of the data loop (a row's, a periodic resynchronisation's,
    or one after a reconnection) that waits for the next closed candle is
    left to run past the handler time limit: the candle comes while it
    still waits, with one warning naming the handler, and it then ends. A
    plain retrieve_data_map that blocks the loop past the limit is left to
    run too: the candle follows once it has returned."""
    from orvane.runtime import _set_handler_timeout, _set_resync_period

    caplog.set_level(logging.WARNING)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    clock = Clock()
    strategy = Blocker(blocking)
    start = clock.minute

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=clock, tick_seconds=0.05) as (service, _):
            control = service.control
            config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC],
                                   data_count=5, active_order_interval=1, api_key=DATA_KEY,
                                   api_secret=DATA_SECRET, exchange_keys=str(keys),
                                   periodic_resync=blocking in ("on_periodic_resync", "retrieve_data_map"))
            _set_handler_timeout(2.0)
            _set_resync_period(0.3)
            runtime = Runtime()
            try:
                await runtime.connect(config, strategy)
            finally:
                _set_handler_timeout(60)
                _set_resync_period(3600)
            run = asyncio.ensure_future(runtime.start())
            try:
                await control.wait_subscribed(1, timeout=30)
                await until(strategy, lambda: strategy.history)
                await first_tick(control)
                strategy.armed = True
                if blocking == "on_candle_closed":
                    clock.advance(1)
                elif blocking == "resync_split_ringbuffer":
                    await control.drop_streams("close")
                await until(strategy, lambda: strategy.started, timeout=30)
                clock.advance(1)
                minutes = 2 if blocking == "on_candle_closed" else 1
                await until(strategy, lambda: strategy.handled("candle", TOPIC) == minutes, timeout=30)
                for _ in range(600):  # "released" may come from a thread of the engine's
                    if ("released", blocking) in strategy.events:
                        break
                    await asyncio.sleep(0.05)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    minutes = 2 if blocking == "on_candle_closed" else 1
    candles = [i for i, e in enumerate(strategy.events) if e[0] == "candle"]
    blocked = strategy.events.index(("blocked", blocking))
    released = strategy.events.index(("released", blocking))
    if blocking == "retrieve_data_map":
        assert any(released < i for i in candles), strategy.events
    else:
        # The next candle came while the handler still waited.
        assert any(blocked < i < released for i in candles), strategy.events
    assert strategy.ends(TOPIC) == [start + k * MINUTE for k in range(1, minutes + 1)]
    overran = [r for r in caplog.records if "time limit of 2 s" in r.getMessage() and blocking in r.getMessage()]
    assert len(overran) == 1 and overran[0].levelno == logging.WARNING, [r.getMessage() for r in overran]


class Pricer(QuietStrategy):
    """The pair's price as on_init sees it (the error) and as the history's
    handler sees it, with the close of the history's newest row."""

    def __init__(self):
        self.trader = None
        self.at_init = None
        self.at_history = None
        self.history_close = None
        self.changed = asyncio.Event()

    async def on_init(self, trader):
        self.trader = trader
        try:
            self.at_init = await trader.get_current_price(Exchange.BybitLinear, Symbol("BTC", "USDT"))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.at_init = e

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        self.history_close = float(data_map[TOPIC][-1]["close"])
        self.at_history = await self.trader.get_current_price(Exchange.BybitLinear, Symbol("BTC", "USDT"))
        self.changed.set()


def test_a_pairs_price_is_its_historys_last_close_before_the_first_live_candle(tmp_path, monkeypatch):
    """Before any candle the price is not known (an error, never 0.0); from
    the run's history on it is the close of the history's newest row, as in
    a backtest, with no live candle closed yet."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = Pricer()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                                  now_ms=Clock(), tick_seconds=0.05):
            config = live_config(keys, DATA_KEY, DATA_SECRET, data_count=5)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await until(strategy, lambda: strategy.at_history is not None)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert isinstance(strategy.at_init, Exception)
    assert "No current price for BTC/USDT on bybit_linear: no candle received yet" in str(strategy.at_init)
    assert strategy.at_history == strategy.history_close > 0.0
