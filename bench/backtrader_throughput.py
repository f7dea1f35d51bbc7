"""Backtrader on the candles of bench/backtest_throughput.py, for a figure
beside the engine's.

The same seeded random walk of one-minute BTC/USDT candles that
bench/backtest_throughput.py writes (`write_candles`, same seed) is read
into a pandas DataFrame and played by backtrader's Cerebro with its default
broker, a moving-average cross of the same 10 and 30 closes as
examples/sma_cross.py (long 0.01 when the fast average crosses above the
slow one, flat when it crosses back below, market orders). Timed: the whole
`cerebro.run()` (backtrader's load of the feed and its bar loop), candles
per second; each timing the fastest of `--repeat` runs, as noise only slows
a run down.

    .venv/bin/python bench/backtrader_throughput.py --candles 200000 1000000
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import backtrader as bt
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backtest_throughput import write_candles  # noqa: E402


class SmaCross(bt.Strategy):
    params = (("fast", 10), ("slow", 30), ("quantity", 0.01))

    def __init__(self):
        fast = bt.indicators.SimpleMovingAverage(self.data.close, period=self.p.fast)
        slow = bt.indicators.SimpleMovingAverage(self.data.close, period=self.p.slow)
        self.cross = bt.indicators.CrossOver(fast, slow)
        self.orders = 0

    def next(self):
        if not self.position and self.cross > 0:
            self.buy(size=self.p.quantity)
            self.orders += 1
        elif self.position and self.cross < 0:
            self.close()
            self.orders += 1


def frame(path: Path) -> pd.DataFrame:
    candles = pd.read_csv(path)
    candles.index = pd.to_datetime(candles["start_time"], unit="ms")
    return candles[["open", "high", "low", "close", "volume"]]


def run_once(candles: pd.DataFrame) -> tuple[float, int]:
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.PandasData(dataname=candles))
    cerebro.addstrategy(SmaCross)
    cerebro.broker.setcash(10_000.0)
    began = time.perf_counter()
    strategy = cerebro.run()[0]
    return time.perf_counter() - began, strategy.orders


def main() -> None:
    parser = argparse.ArgumentParser(description="backtrader's throughput on the engine bench's candles")
    parser.add_argument("--candles", type=int, nargs="+", default=[200_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for count in args.candles:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            path = Path(tmp) / "candles.csv"
            write_candles(path, count)
            candles = frame(path)
        runs = [run_once(candles) for _ in range(args.repeat)]
        best = min(t for t, _ in runs)
        print(f"--- {count:,} candles ({len(candles):,} played, {runs[0][1]} orders)")
        print(f"backtrader run: {best:7.3f} s = {len(candles) / best:>10,.0f} candles/s")


if __name__ == "__main__":
    main()
