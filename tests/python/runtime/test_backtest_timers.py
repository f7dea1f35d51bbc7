"""A backtest whose handlers never wait leaves the event loop to other tasks
at each turn: a timer that has come due runs at the next turn, not turns
later."""

from __future__ import annotations

import asyncio
import datetime as dt
import statistics
import time

from orvane.runtime import Runtime

from test_runtime import config, run_with_service
from testing.quiet_strategy import QuietStrategy


class Busy(QuietStrategy):
    """Works 0.2 ms on each candle without waiting, noting when."""

    def __init__(self):
        self.stamps = []

    async def on_candle_closed(self, trader, topic, symbol):
        until = time.perf_counter() + 0.0002
        while time.perf_counter() < until:
            pass
        self.stamps.append(time.perf_counter())

    async def on_backtest_complete(self, trader):
        pass


def test_a_due_timer_runs_at_the_next_turn_beside_a_busy_backtest(monkeypatch):
    strategy = Busy()
    woke = []

    async def body():
        done = False

        async def sleeper():
            while not done:
                await asyncio.sleep(0.001)
                woke.append(time.perf_counter())

        start = dt.datetime(2024, 5, 1, tzinfo=dt.timezone.utc)
        runtime = Runtime()
        await runtime.connect(config(start_time=start, end_time=start + dt.timedelta(days=2)), strategy)
        await runtime.setup_backtest()
        task = asyncio.create_task(sleeper())
        try:
            await runtime.start()
        finally:
            done = True
            await task

    run_with_service(None, body, monkeypatch)
    # The candles played between two runs of the sleeper: one turn of the
    # driver (about 10 ms of them), not several.
    spans = []
    for a, b in zip(woke, woke[1:]):
        between = [t for t in strategy.stamps if a < t < b]
        if len(between) > 1:
            spans.append(between[-1] - between[0])
    assert len(spans) > 20
    assert statistics.median(spans) < 0.025, statistics.median(spans)
