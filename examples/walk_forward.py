"""Walk-forward: a year of hourly candles in windows taken in turn, each
window's averages chosen on the eight weeks before it and then tried on its
own four weeks, every backtest over one cache folder
(docs/guides/walk-forward.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/walk_forward.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
import sys
import tempfile
import time
from pathlib import Path

from orvane.models import Exchange, Symbol
from orvane.runtime import StrategyTrader

sys.path.insert(0, str(Path(__file__).parent))
from sma_cross import Rows, SmaCross, backtest_config, run_backtest  # noqa: E402

HOURLY = "candles-1h-BTC/USDT-bybit"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
YEAR = dt.timedelta(days=366)  # 2024
CHOOSE_ON = dt.timedelta(weeks=8)
TRY_ON = dt.timedelta(weeks=4)
# The averages each window chooses from, in hours.
CANDIDATES = [(12, 48), (12, 168), (24, 96), (24, 168)]


class HourlyCross(SmaCross):
    """SmaCross on hourly candles, reading its profit at the end."""

    profit = 0.0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        for row in data_map.get(HOURLY, []):
            self._push(float(row["close"]))

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == HOURLY:
            self.last_close = float(rows[-1]["close"])

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        balance = await trader.get_balance_data(Exchange.BybitLinear, Symbol("BTC", "USDT"))
        self.profit = balance.equity - 10_000.0  # the initial capital of backtest_config


def profit(fast: int, slow: int, start: dt.datetime, end: dt.datetime, cache: str) -> float:
    """One backtest of the window: the equity it ends with less the capital."""
    strategy = HourlyCross(fast=fast, slow=slow)
    config = backtest_config(start, end, cache_path=cache)
    config.candle_topics = [HOURLY]
    asyncio.run(run_backtest(config, strategy))
    return strategy.profit


def main() -> None:
    with tempfile.TemporaryDirectory() as cache:
        began = time.perf_counter()
        # One backtest over the whole year fills the cache; every window
        # after it reads its rows from the file.
        profit(*CANDIDATES[0], START, START + YEAR, cache)
        print(f"the year's candles into the cache: {time.perf_counter() - began:.1f} s")
        print(f"{'tried on':<23} {'chosen':>8} {'chosen on':>10} {'tried':>8} {'seconds':>8}")
        total = 0.0
        tried = START + CHOOSE_ON
        while tried + TRY_ON <= START + YEAR:
            began = time.perf_counter()
            scores = {pair: profit(*pair, tried - CHOOSE_ON, tried, cache) for pair in CANDIDATES}
            fast, slow = max(scores, key=lambda pair: scores[pair])
            result = profit(fast, slow, tried, tried + TRY_ON, cache)
            total += result
            print(f"{tried:%Y-%m-%d} to {tried + TRY_ON:%Y-%m-%d} {fast:>3}/{slow:<4} "
                  f"{scores[fast, slow]:>+10.2f} {result:>+8.2f} {time.perf_counter() - began:>8.2f}")
            tried += TRY_ON
    print(f"out of sample, {(tried - START - CHOOSE_ON).days} days: profit {total:+.2f} USDT on 0.01 BTC")


if __name__ == "__main__":
    main()
