"""A moving-average-cross strategy.

It keeps the closes of its candle topic itself, compares a fast and a slow
simple moving average after every closed candle, and goes long when the fast
average crosses above the slow one and flat when it crosses back below, with
market orders through the StrategyTrader.

Run as a backtest (the local data service must be running, see README.md,
"Quick start: a backtest"):

    python examples/sma_cross.py --start 2024-01-01 --days 21
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import logging
from collections import deque
from typing import Any

from orvane.models import (ActiveOrder, Exchange, OrderParams, OrderSide, OrderUpdate, Performance, RuntimeConfig,
                           RuntimeMode, Symbol)
from orvane.runtime import Runtime, StrategyTrader

TOPIC = "candles-1m-BTC/USDT-bybit"
Rows = list[dict[str, str]]


class SmaCross:
    def __init__(self, fast: int = 10, slow: int = 30, quantity: float = 0.01):
        self.fast, self.slow, self.quantity = fast, slow, quantity
        self.closes: deque[float] = deque(maxlen=slow)
        self.fast_sum = 0.0
        self.slow_sum = 0.0
        self.last_close: float | None = None
        self.long = False
        self.was_above: bool | None = None
        self.updates: list[OrderUpdate] = []
        self.candles = 0

    # --- data ---------------------------------------------------------------
    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        for row in data_map.get(TOPIC, []):
            self._push(float(row["close"]))

    async def initialize_split_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        pass

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == TOPIC:
            self.last_close = float(rows[-1]["close"])

    async def update_split_ringbuffer(self, topic: str, rows: Rows) -> bool:
        return True

    def _push(self, close: float) -> None:
        closes = self.closes
        if len(closes) == self.slow:
            self.slow_sum -= closes[0]
        if len(closes) >= self.fast:
            self.fast_sum -= closes[-self.fast]
        closes.append(close)
        self.slow_sum += close
        self.fast_sum += close

    # --- trading ------------------------------------------------------------
    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.candles += 1
        if self.last_close is None:
            return
        self._push(self.last_close)
        if len(self.closes) < self.slow:
            return
        above = self.fast_sum / self.fast > self.slow_sum / self.slow
        crossed = self.was_above is not None and above != self.was_above
        self.was_above = above
        if not crossed or above == self.long:
            return
        side = OrderSide.Buy if above else OrderSide.Sell
        await trader.order(OrderParams(
            symbol=Symbol(base=symbol.base, quote=symbol.quote), quantity=self.quantity,
            side=side, reduce=not above, exchange=Exchange.BybitLinear))
        self.long = above

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        self.updates.append(update)

    # --- the rest of the protocol --------------------------------------------
    async def on_init(self, trader: StrategyTrader) -> None:
        pass

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        pass

    async def on_active_order_interval(self, trader: StrategyTrader, orders: list[ActiveOrder]) -> None:
        pass

    async def on_datasource_interval(self, trader: StrategyTrader, topic: str, rows: Rows) -> None:
        pass

    async def on_periodic_resync(self, trader: StrategyTrader) -> None:
        pass

    async def set_param(self, identifier: str, value: str) -> None:
        setattr(self, identifier, type(getattr(self, identifier))(value))

    async def resync_ringbuffer(self, topics: list[str], data_map: dict[str, Rows]) -> list[bool]:
        return [True for _ in topics]

    async def resync_split_ringbuffer(self, topics: list[str], data_map: dict[str, Rows]) -> list[bool]:
        return [True for _ in topics]

    def on_shutdown(self) -> None:
        pass

    def retrieve_data_map(self) -> dict[str, Rows]:
        return {}

    def replace_data_map(self, data_map: dict[str, Rows]) -> None:
        pass

    def replace_data_map_topic(self, data_map: dict[str, Rows], topic: str) -> None:
        pass

    def replace_split_data_map_topic(self, data_map: dict[str, Rows], topic: str) -> None:
        pass


def backtest_config(start: dt.datetime, end: dt.datetime, **extra: Any) -> RuntimeConfig:
    return RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
        start_time=start, end_time=end, initial_capital=10_000.0, data_count=30,
        active_order_interval=60, api_key=extra.pop("api_key", "demo-key"),
        api_secret=extra.pop("api_secret", "demo-secret"), **extra)


async def run_backtest(config: RuntimeConfig, strategy: SmaCross) -> Performance:
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    return await runtime.start()


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--start", default="2024-01-01")
    parser.add_argument("--days", type=int, default=21)
    parser.add_argument("--api-key", default="demo-key")
    parser.add_argument("--api-secret", default="demo-secret")
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    start = dt.datetime.fromisoformat(args.start).replace(tzinfo=dt.timezone.utc)
    end = start + dt.timedelta(days=args.days)
    strategy = SmaCross()
    config = backtest_config(start, end, api_key=args.api_key, api_secret=args.api_secret)
    performance = asyncio.run(run_backtest(config, strategy))
    print_report(performance, strategy, args.days)


def print_report(performance: Performance, strategy: SmaCross, days: int) -> None:
    """The trades, then a summary with the profit realised by the sells."""
    print(f"{'time (UTC)':<17} {'pair':<9} {'side':<5} {'quantity':>9} {'price':>11}")
    position = cost = realised = 0.0
    count = 0
    for pair, trades in performance.trades.items():
        for t in trades:
            when = dt.datetime.fromtimestamp(t.entry_time / 1000, dt.timezone.utc)
            side = "buy" if t.side == OrderSide.Buy else "sell"
            print(f"{when:%Y-%m-%d %H:%M}  {pair:<9} {side:<5} {t.quantity:>9.4f} {t.entry_price:>11.2f}")
            count += 1
            if t.side == OrderSide.Buy:
                position += t.quantity
                cost += t.quantity * t.entry_price
            elif position > 0:
                sold = min(t.quantity, position)
                average = cost / position
                realised += sold * (t.entry_price - average)
                cost -= sold * average
                position -= sold
    print(f"\n{days} days of one-minute candles ({strategy.candles} played): {count} fills, "
          f"{len(strategy.updates)} order updates, realised profit {realised:+.2f} USDT, "
          f"open position {position:.4f}")


if __name__ == "__main__":
    main()
