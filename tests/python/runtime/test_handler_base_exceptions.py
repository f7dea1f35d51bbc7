"""What a run does with the exceptions asyncio does not take for a failure:
a handler's own KeyboardInterrupt or SystemExit, or the debugger's quit
(pdb's `q` raises BdbQuit), stops the run as Ctrl-C does and leaves start()
as it was raised; a CancelledError that a handler ends
with, the run's task not cancelled, is the handler's failure."""

from __future__ import annotations

import asyncio
import bdb
import datetime as dt
import logging

import pytest

from orvane.models import Performance, RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.live_setup import bybit_keys_file, live_config, local_services, point_at
from testing.quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def backtest(strategy, candles, monkeypatch):
    """start()'s outcome: what it returned or raised."""

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))
        try:
            point_at(monkeypatch, service, ORVANE_BYBIT_REST_URL=service.rest_url)
            runtime = Runtime()
            await runtime.connect(
                RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=T0,
                              end_time=T0 + dt.timedelta(minutes=6), initial_capital=10_000.0, data_count=3,
                              active_order_interval=60, api_key=DATA_KEY, api_secret=DATA_SECRET), strategy)
            await runtime.setup_backtest()
            try:
                return await runtime.start()
            except BaseException as exc:
                return exc
        finally:
            await service.close()

    return asyncio.run(main())


class Raising(QuietStrategy):
    """Raises `exception` in its second candle's handler (at once, or
    after an await) or in on_shutdown."""

    def __init__(self, exception, where):
        self.exception = exception
        self.where = where
        self.candles = 0
        self.shutdowns = 0
        self.completed = False

    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        if self.where == "after an await":
            await asyncio.sleep(0.01)
        if self.candles == 2 and self.where != "on_shutdown":
            raise self.exception

    async def on_backtest_complete(self, trader):
        self.completed = True

    def on_shutdown(self):
        self.shutdowns += 1
        if self.where == "on_shutdown":
            raise self.exception


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, bdb.BdbQuit])
@pytest.mark.parametrize("where", ["at once", "after an await", "on_shutdown"])
def test_a_handlers_own_keyboard_interrupt_or_system_exit_stops_the_run_and_leaves_start(kind, where, candles,
                                                                                       monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    raised = kind("asked by the strategy")
    strategy = Raising(raised, where)
    outcome = backtest(strategy, candles, monkeypatch)
    assert outcome is raised
    assert strategy.shutdowns == 1
    # Nothing of it is a failure of the handler's.
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    if where == "on_shutdown":
        assert strategy.candles == 6 and strategy.completed
    else:
        assert strategy.candles == 2 and not strategy.completed
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
            "Backtest interrupted after 2 of 6 rows (up to 2024-01-01 00:02 UTC): it did not complete, and "
            "on_backtest_complete is not called"]


class Cancelled(QuietStrategy):
    """Its second candle's handler ends with a CancelledError of its own,
    raised, or from a future it awaits that is cancelled."""

    def __init__(self, how):
        self.how = how
        self.candles = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        if self.candles != 2:
            return
        await asyncio.sleep(0.01)
        if self.how == "raised":
            raise asyncio.CancelledError("given up by the strategy")
        awaited = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(awaited.cancel, "given up by the strategy")
        await awaited

    async def on_backtest_complete(self, trader):
        pass


@pytest.mark.parametrize("how", ["raised", "what it awaited was cancelled"])
def test_a_handlers_own_cancelled_error_is_its_failure_and_the_run_goes_on(how, candles, monkeypatch, caplog):
    strategy = Cancelled(how)
    outcome = backtest(strategy, candles, monkeypatch)
    assert type(outcome) is Performance and strategy.candles == 6
    failures = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert failures == ["An error occurred while calling Python's `on_candle_closed` handler: CancelledError: "
                        "given up by the strategy"]


class RaisingLive(QuietStrategy):
    """Raises `exception` in its first order-interval tick, at once or
    after an await."""

    def __init__(self, exception, where):
        self.exception = exception
        self.where = where
        self.ticks = 0
        self.shutdowns = 0

    async def on_active_order_interval(self, trader, orders):
        self.ticks += 1
        if self.where == "after an await":
            await asyncio.sleep(0.01)
        raise self.exception

    def on_shutdown(self):
        self.shutdowns += 1


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, bdb.BdbQuit])
@pytest.mark.parametrize("where", ["at once", "after an await"])
def test_a_live_handlers_own_keyboard_interrupt_or_system_exit_stops_the_run_and_leaves_start(kind, where, tmp_path,
                                                                                            monkeypatch, caplog):
    raised = kind("asked by the strategy")
    strategy = RaisingLive(raised, where)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, "bybit-key-0001", "bybit-secret-0001"):
            runtime = Runtime()
            keys = bybit_keys_file(tmp_path, "bybit-key-0001", "bybit-secret-0001")
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            # Awaited here, not as a task of its own: asyncio lets a
            # KeyboardInterrupt out of the loop from the task it ends.
            try:
                async with asyncio.timeout(30):
                    return await runtime.start()
            except BaseException as exc:
                return exc

    assert asyncio.run(main()) is raised
    assert strategy.ticks == 1 and strategy.shutdowns == 1
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
