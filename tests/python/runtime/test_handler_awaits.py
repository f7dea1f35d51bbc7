"""What a backtest handler awaits behaves as in any task awaiting a
coroutine: a time budget, a task group or a wait_for of its own ends with
its own error, which the handler may take, the context variables it sets
reach the handlers after it, and the task it runs in is one."""

from __future__ import annotations

import asyncio
import contextvars

import pytest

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


@pytest.mark.parametrize("handler", ["lets the cancel through", "takes it in"])
def test_a_cancel_of_start_reaches_the_awaiting_handler_and_stops_the_run(handler, candles, monkeypatch):  # noqa: F811
    class Waits(QuietStrategy):
        shutdowns = 0

        def __init__(self):
            self.seen = []
            self.waiting = asyncio.Event()

        async def on_candle_closed(self, trader, topic, symbol):
            self.seen.append("candle")
            self.waiting.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                self.seen.append("cancelled")
                if handler == "lets the cancel through":
                    raise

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

    run_with_service(candles, body, monkeypatch)
    # The run stops before its next row either way.
    assert strategy.seen == ["candle", "cancelled"] and strategy.shutdowns == 1
