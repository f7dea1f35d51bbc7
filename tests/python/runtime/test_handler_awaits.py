"""What a backtest handler awaits behaves as in any task awaiting a
coroutine: a time budget, a task group or a wait_for of its own ends with
its own error, which the handler may take, the context variables it sets
reach the handlers after it, and the task it runs in is one."""

from __future__ import annotations

import asyncio
import contextvars

import pytest

from orvane.models import Exchange, OrderParams, OrderSide
from orvane.runtime import _set_handler_timeout
from test_runtime import candles, connected, run_with_service, strategy_loop  # noqa: F401
from testing.quiet_strategy import QuietStrategy as _Quiet



class QuietStrategy(_Quiet):
    async def on_backtest_complete(self, trader):
        pass


SEEN: contextvars.ContextVar[int] = contextvars.ContextVar("seen", default=0)


async def _fails():
    await asyncio.sleep(0)
    raise ValueError("child")


async def _timeout(strategy):
    try:
        async with asyncio.timeout(0.01):
            await asyncio.sleep(5)
    except TimeoutError:
        return "timed out"


async def _wait_for(strategy):
    try:
        await asyncio.wait_for(asyncio.sleep(5), 0.01)
    except TimeoutError:
        return "timed out"


async def _task_group(strategy):
    outcome = None
    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(_fails())
            await asyncio.sleep(5)
    except* ValueError:
        outcome = "child failed"
    return outcome


async def _task_group_after_its_body(strategy):
    # The child fails while the group waits for it at its end.
    outcome = None
    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(_fails())
    except* ValueError:
        outcome = "child failed"
    return outcome


async def _context_var(strategy):
    before = SEEN.get()
    await asyncio.sleep(0)
    SEEN.set(before + 1)  # set after the handler's first wait
    return before


async def _one_task(strategy):
    task = asyncio.current_task()
    await asyncio.sleep(0)
    return asyncio.current_task() is task


CASES = {
    "asyncio.timeout": (_timeout, ["timed out"] * 6),
    "wait_for": (_wait_for, ["timed out"] * 6),
    "task group": (_task_group, ["child failed"] * 6),
    "task group failing at its end": (_task_group_after_its_body, ["child failed"] * 6),
    "context variable": (_context_var, [0, 1, 2, 3, 4, 5]),
    "current task": (_one_task, [True] * 6),
}


@pytest.mark.parametrize("where", ["this loop", "another thread's loop"])
@pytest.mark.parametrize("case", CASES)
def test_a_handler_awaits_as_in_any_task(case, where, candles, monkeypatch):  # noqa: F811
    body_of, expected = CASES[case]
    if case == "context variable" and where != "this loop":
        # On another thread's loop each call runs in a copy of its own.
        expected = [0] * 6

    class Awaits(QuietStrategy):
        def __init__(self):
            self.outcomes = []

        async def on_candle_closed(self, trader, topic, symbol):
            self.outcomes.append(await body_of(self))

    strategy = Awaits()

    async def body():
        runtime = await connected(strategy, loop)
        return await runtime.start()

    with strategy_loop(where) as loop:
        performance = run_with_service(candles, body, monkeypatch)
    assert performance is not None
    assert strategy.outcomes == expected


@pytest.mark.parametrize("handler", ["lets the cancel through", "takes it in", "tidies up past its time limit"])
def test_a_cancel_of_start_reaches_the_awaiting_handler_and_stops_the_run(handler, candles, monkeypatch):  # noqa: F811
    """Whatever the handler does with the cancel, start() raises
    CancelledError once the row is played out: the updates of the order the
    handler placed are told, on_shutdown once."""

    class Waits(QuietStrategy):
        shutdowns = 0

        def __init__(self):
            self.seen = []
            self.waiting = asyncio.Event()

        async def on_candle_closed(self, trader, topic, symbol):
            self.seen.append("candle")
            await trader.order(OrderParams(symbol=symbol, quantity=1.0, side=OrderSide.Buy,
                                           exchange=Exchange.BybitLinear))
            self.waiting.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                self.seen.append("cancelled")
                if handler == "lets the cancel through":
                    raise
                if handler == "tidies up past its time limit":
                    await asyncio.sleep(1)

        async def on_order_update(self, trader, update):
            self.seen.append(str(update.status))

        def on_shutdown(self):
            self.shutdowns += 1

    strategy = Waits()

    async def body():
        runtime = await connected(strategy, None)
        run = asyncio.ensure_future(runtime.start())
        await asyncio.wait_for(strategy.waiting.wait(), 30)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    _set_handler_timeout(0.5)
    try:
        run_with_service(candles, body, monkeypatch)
    finally:
        _set_handler_timeout(60)
    assert strategy.seen == ["candle", "cancelled", "created", "filled"]
    assert strategy.shutdowns == 1


def test_a_handlers_cancel_of_its_own_task_is_its_own(candles, monkeypatch):  # noqa: F811
    """A handler that cancels the task it runs in and takes the cancel back,
    as a timeout of its own does, stops nothing."""

    class SelfCancelling(QuietStrategy):
        def __init__(self):
            self.candles = 0

        async def on_candle_closed(self, trader, topic, symbol):
            self.candles += 1
            me = asyncio.current_task()
            me.cancel()
            try:
                await asyncio.sleep(1)
            except asyncio.CancelledError:
                me.uncancel()

    strategy = SelfCancelling()

    async def body():
        runtime = await connected(strategy, None)
        return await runtime.start()

    assert run_with_service(candles, body, monkeypatch) is not None
    assert strategy.candles == 6
