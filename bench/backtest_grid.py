"""What a grid strategy's orders cost in a backtest, by how many orders rest.

Two measures, each on one-minute BTC/USDT candles written as the CSV file the
local data service serves (the service runs in a process of its own):

- placement: the strategy places `--batch` limit orders (half buys below the
  market, half sells above it, none ever reached) at each of `--batches`
  candles, so each batch is placed while 0, `--batch`, 2 x `--batch`, ...
  orders rest; then it cancels them `--batch` a candle, the oldest first.
  Timed inside the handler: the time per placement, and per cancel, by the
  count resting before the batch.
- candles: a grid of N resting orders (half buys, half sells, one tick
  apart), on candles that zigzag 20 ticks a candle, so that each candle fills
  about 20 orders and the strategy puts a new order one tick beyond each fill
  (N stays). Timed between the handlers of successive candles: the time per
  candle (the execution pass, its updates and the re-placements), median of
  the candles played after the grid is laid, for N = 1,000 and 10,000.

The targets: a placement with 9,000 resting at most 1.5x one with none; a
candle with 10,000 resting at most 1.5x one with 1,000.

    PYTHONPATH=build/dev/python .venv/bin/python bench/backtest_grid.py
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import datetime as dt
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

from backtest_throughput import KEY, SECRET  # noqa: E402

TOPIC = "candles-1m-BTC/USDT-bybit"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
MINUTE_MS = 60_000
WARM_UP = 5  # rows before START
TICK = 0.1
QUANTITY = 0.001
# Prices are counted in ticks from BASE: the orders sit on whole ticks, the
# candles on half ticks, so that no candle price equals an order's.
BASE = 40_000.0
STEP = 20  # ticks a candle of the zigzag moves
LEG = 10  # candles of one leg of the zigzag


def price(ticks: float) -> float:
    return round(BASE + ticks * TICK, 2)


def write_rows(path: Path, closes: list[float]) -> None:
    """One candle per close (in ticks from BASE, moved half a tick up), each
    opening at the close before it: its range is the two."""
    first = int(START.timestamp() * 1000) - WARM_UP * MINUTE_MS
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["start_time", "end_time", "open", "high", "low", "close", "volume"])
        previous = closes[0]
        for i, close in enumerate(closes):
            start = first + i * MINUTE_MS
            op, cl = price(previous + 0.5), price(close + 0.5)
            out.writerow([start, start + MINUTE_MS, f"{op:.2f}", f"{max(op, cl):.2f}", f"{min(op, cl):.2f}",
                          f"{cl:.2f}", "10.0"])
            previous = close


class Grid:
    """Lays `batches` batches of `batch` orders, one batch a candle; with
    `refill`, puts an order one tick beyond each fill."""

    def __init__(self, batch: int, batches: int, refill: bool):
        self.batch, self.batches, self.refill = batch, batches, refill
        self.laid = 0  # batches placed
        self.placement_times: list[tuple[int, float]] = []  # (resting before, seconds a placement)
        self.cancel_times: list[tuple[int, float]] = []  # (resting before, seconds a cancel)
        self.ids: list[str] = []  # without `refill`: the orders placed, to cancel once all are
        self.candle_marks: list[float] = []
        self.fills = 0
        self.errors: list[str] = []
        self.trader = None

    def _order(self, side, ticks: float):
        from orvane.models import Exchange, OrderParams, Symbol
        return OrderParams(symbol=Symbol(base="BTC", quote="USDT"), quantity=QUANTITY, side=side,
                           limit=price(ticks), exchange=Exchange.BybitLinear)

    async def on_candle_closed(self, trader, topic, symbol):
        from orvane.models import OrderSide
        self.candle_marks.append(time.perf_counter())
        if self.laid >= self.batches:
            if not self.refill and self.ids:
                await self._cancel_batch(trader, symbol)
            return
        half = self.batch // 2
        orders = []
        for i in range(self.laid * half, (self.laid + 1) * half):
            orders.append(self._order(OrderSide.Buy, -i))  # below the first close (0.5)
            orders.append(self._order(OrderSide.Sell, 1 + i))
        began = time.perf_counter()
        placed = [await trader.order(o) for o in orders]
        self.placement_times.append((self.laid * self.batch, (time.perf_counter() - began) / len(orders)))
        self.laid += 1
        if not self.refill:
            self.ids.extend(p.client_order_id for p in placed)

    async def _cancel_batch(self, trader, symbol):
        """Cancels the `batch` orders placed first of those still resting."""
        from orvane.models import Exchange
        resting = len(self.ids)
        batch, self.ids = self.ids[:self.batch], self.ids[self.batch:]
        began = time.perf_counter()
        for client_order_id in batch:
            await trader.cancel(Exchange.BybitLinear, symbol, client_order_id)
        self.cancel_times.append((resting, (time.perf_counter() - began) / len(batch)))

    async def on_order_update(self, trader, update):
        from orvane.models import OrderSide, OrderStatus
        if update.status != OrderStatus.Filled:
            return
        self.fills += 1
        if not self.refill:
            return
        ticks = round((update.price - BASE) / TICK)
        buy = update.side == OrderSide.Buy
        try:
            await trader.order(self._order(OrderSide.Sell if buy else OrderSide.Buy, ticks + (1 if buy else -1)))
        except Exception as e:  # noqa: BLE001 - reported by the bench
            self.errors.append(str(e))

    # --- the rest of the protocol ---
    async def initialize_ringbuffer(self, topics, count, data_map): pass
    async def initialize_split_ringbuffer(self, topics, count, data_map): pass
    async def update_ringbuffer(self, topic, rows): pass
    async def update_split_ringbuffer(self, topic, rows): return True
    async def on_init(self, trader): pass
    async def on_backtest_complete(self, trader): pass
    async def on_active_order_interval(self, trader, orders): pass
    async def on_datasource_interval(self, trader, topic, rows): pass
    async def on_periodic_resync(self, trader): pass
    async def set_param(self, identifier, value): pass
    async def resync_ringbuffer(self, topics, data_map): return [True for _ in topics]
    async def resync_split_ringbuffer(self, topics, data_map): return [True for _ in topics]
    def on_shutdown(self): pass
    def retrieve_data_map(self): return {}
    def replace_data_map(self, data_map): pass
    def replace_data_map_topic(self, data_map, topic): pass
    def replace_split_data_map_topic(self, data_map, topic): pass


async def backtest(closes: list[float], grid: Grid) -> None:
    """Backtests `grid` over candles of `closes`, served by a service of its
    own from a folder of its own, with a cache of its own."""
    from orvane.models import RuntimeConfig, RuntimeMode
    from orvane.runtime import Runtime
    from testing.datasource_service.process import ServiceProcess
    from testing.datasource_service.source import csv_file_name
    from testing.datasource_service.topics import parse_topic

    with tempfile.TemporaryDirectory(prefix="orvane-grid-") as tmp:
        data, cache = Path(tmp) / "data", Path(tmp) / "cache"
        data.mkdir()
        cache.mkdir()
        write_rows(data / csv_file_name(parse_topic(TOPIC)), closes)
        played = len(closes) - WARM_UP
        service = ServiceProcess(KEY, SECRET, "--csv-dir", str(data))
        try:
            os.environ.update(service.env)
            config = RuntimeConfig(
                mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=START,
                end_time=START + dt.timedelta(minutes=played - 1), initial_capital=1e9, data_count=1,
                active_order_interval=3600, api_key=KEY, api_secret=SECRET, cache_path=str(cache))
            runtime = Runtime()
            await runtime.connect(config, grid)
            await runtime.setup_backtest()
            await runtime.start()
        finally:
            service.close()
    if grid.errors:
        raise RuntimeError(f"{len(grid.errors)} orders refused, the first: {grid.errors[0]}")


def placement(args) -> None:
    grid = Grid(args.batch, args.batches, refill=False)
    asyncio.run(backtest([0.0] * (WARM_UP + 2 * args.batches + 1), grid))
    print(f"placement: {args.batch:,} orders a candle (half buys, half sells), none reached; then "
          f"{args.batch:,} of them cancelled a candle, the oldest first")
    print(f"{'resting':>8} {'us/placement':>13}   {'resting':>8} {'us/cancel':>10}")
    for (resting, each), (left, cancel) in zip(grid.placement_times, reversed(grid.cancel_times)):
        print(f"{resting:>8,} {each * 1e6:>13.1f}   {left:>8,} {cancel * 1e6:>10.1f}")
    times = dict(grid.placement_times)
    if 0 in times and 9_000 in times:
        ratio = times[9_000] / times[0]
        print(f"placement with 9,000 resting / with none: {ratio:.2f}x (target <= 1.5x)")
    cancels = dict(grid.cancel_times)
    if args.batch in cancels and 10_000 in cancels:
        print(f"cancel with 10,000 resting / with {args.batch:,}: {cancels[10_000] / cancels[args.batch]:.2f}x")


def zigzag(lay_candles: int, candles: int) -> list[float]:
    """Closes (in ticks): flat while the grid is laid, then legs of LEG
    candles down and up STEP ticks each."""
    closes = [0.0] * (WARM_UP + lay_candles + 1)
    at, down = 0.0, True
    for i in range(candles):
        if i and i % LEG == 0:
            down = not down
        at += -STEP if down else STEP
        closes.append(at)
    return closes


def candles(args) -> None:
    print(f"\ncandles: a grid zigzagging {STEP} ticks a candle, each fill replaced one tick beyond it")
    print(f"{'resting':>8} {'candles':>8} {'fills':>7} {'ms/candle (median)':>19}")
    medians = {}
    for resting in args.resting:
        batch = min(resting, args.batch)
        grid = Grid(batch, resting // batch, refill=True)
        asyncio.run(backtest(zigzag(grid.batches, args.candles), grid))
        marks = grid.candle_marks[-(args.candles + 1):]
        gaps = [b - a for a, b in zip(marks, marks[1:])]
        medians[resting] = statistics.median(gaps)
        print(f"{resting:>8,} {len(gaps):>8} {grid.fills:>7} {medians[resting] * 1e3:>19.3f}")
    if 1_000 in medians and 10_000 in medians:
        print(f"with 10,000 resting / with 1,000: {medians[10_000] / medians[1_000]:.2f}x (target <= 1.5x)")


def main() -> None:
    parser = argparse.ArgumentParser(description="grid order costs in a backtest, by the orders resting")
    parser.add_argument("--batch", type=int, default=1_000)
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--resting", type=int, nargs="+", default=[1_000, 10_000])
    parser.add_argument("--candles", type=int, default=40)
    args = parser.parse_args()
    placement(args)
    candles(args)


if __name__ == "__main__":
    main()
