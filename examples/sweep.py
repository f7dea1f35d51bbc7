"""A parameter sweep: the moving-average cross of examples/sma_cross.py with
50 pairs of averages, each a backtest of its own in a process pool, all over
one cache folder (docs/guides/a-parameter-sweep.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/sweep.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

from orvane.models import Exchange, Symbol
from orvane.runtime import StrategyTrader

sys.path.insert(0, str(Path(__file__).parent))  # the workers import sma_cross too
from sma_cross import SmaCross, backtest_config, run_backtest  # noqa: E402

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
DAYS = 3
PARAMETERS = [(fast, slow) for fast in (5, 10, 15, 20, 30) for slow in (40, 60, 90, 120, 180, 240, 300, 360, 480, 600)]


class Scored(SmaCross):
    """SmaCross, reading the account's equity at the end."""

    equity = 0.0

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        self.equity = (await trader.get_balance_data(Exchange.BybitLinear, Symbol("BTC", "USDT"))).equity


def one_backtest(fast: int, slow: int, cache: str | None) -> tuple[int, int, float, int, float]:
    """In a worker: one backtest; its parameters, equity, fills and seconds."""
    began = time.perf_counter()
    strategy = Scored(fast=fast, slow=slow)
    config = backtest_config(START, START + dt.timedelta(days=DAYS), cache_path=cache)
    performance = asyncio.run(run_backtest(config, strategy))
    fills = sum(len(t) for t in performance.trades.values())
    return fast, slow, strategy.equity, fills, time.perf_counter() - began


def main() -> None:
    workers = min(4, len(os.sched_getaffinity(0)))  # the cores this process may use
    with tempfile.TemporaryDirectory() as cache:
        # The first backtest fills the cache; the others read it. The
        # workers are forked from this process after its run (Linux's
        # default), and each runs its backtests as a fresh process would.
        first = one_backtest(*PARAMETERS[0], cache)
        began = time.perf_counter()
        with ProcessPoolExecutor(workers) as pool:
            rest = list(pool.map(one_backtest, *zip(*PARAMETERS[1:]), [cache] * (len(PARAMETERS) - 1)))
        took = time.perf_counter() - began
        files = sorted(p.name for p in Path(cache).iterdir())
    uncached = one_backtest(*PARAMETERS[0], None)  # for comparison: every row asked of the data service
    results = [first, *rest]
    print(f"{len(results)} backtests of {DAYS} days of one-minute candles, {workers} "
          f"worker{'s' if workers != 1 else ''}: {took:.1f} s after the first")
    print(f"the first (filling the cache): {first[4]:.2f} s; the others: {statistics.median(r[4] for r in rest):.2f} s "
          f"each (median); one without the cache: {uncached[4]:.2f} s")
    print(f"the cache folder: {', '.join(files)}")
    print("best by equity:")
    for fast, slow, equity, fills, _ in sorted(results, key=lambda r: -r[2])[:3]:
        print(f"  fast {fast:>2}, slow {slow:>3}: equity {equity:.2f} USDT, {fills} fills")


if __name__ == "__main__":
    main()
