"""A portfolio: the moving-average cross of examples/sma_cross.py on two
pairs at once, BTC/USDT and ETH/USDT, in one backtest that pays for both
from one balance (docs/guides/a-portfolio.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/portfolio.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
import sys
from pathlib import Path

from orvane.models import Exchange, OrderSide, Performance, Symbol
from orvane.runtime import StrategyTrader

sys.path.insert(0, str(Path(__file__).parent))
from sma_cross import Rows, SmaCross, backtest_config, run_backtest  # noqa: E402

MARKET = Exchange.BybitLinear
# Each pair's candle topic and the quantity of each of its orders.
PAIRS = {"candles-1m-BTC/USDT-bybit": 0.01, "candles-1m-ETH/USDT-bybit": 0.2}


class Leg(SmaCross):
    """SmaCross on one pair's topic."""

    def __init__(self, topic: str, quantity: float) -> None:
        super().__init__(fast=30, slow=360, quantity=quantity)
        self.topic = topic

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        for row in data_map.get(self.topic, []):
            self._push(float(row["close"]))

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == self.topic:
            self.last_close = float(rows[-1]["close"])


class Portfolio(SmaCross):
    """A leg per pair; each candle goes to its pair's leg, all orders to
    the one account, whose balance is read after every candle."""

    def __init__(self) -> None:
        super().__init__()
        self.legs = {topic: Leg(topic, quantity) for topic, quantity in PAIRS.items()}
        self.most_held = 0.0  # the largest cost of the open positions at once
        self.available_then = 0.0
        self.equity = 0.0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        for leg in self.legs.values():
            await leg.initialize_ringbuffer(topics, count, data_map)

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic in self.legs:
            await self.legs[topic].update_ringbuffer(topic, rows)

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        await self.legs[topic].on_candle_closed(trader, topic, symbol)
        held = 0.0
        for leg_topic in self.legs:
            pair = Symbol(*leg_topic.split("-")[2].split("/"))
            position = await trader.position(MARKET, pair)
            held += position.long.quantity * position.long.avg_price
        if held > self.most_held:
            balance = await trader.get_balance_data(MARKET, symbol)
            self.most_held, self.available_then = held, balance.available_balance

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        self.equity = (await trader.get_balance_data(MARKET, Symbol("BTC", "USDT"))).equity


def pair_profit(performance: Performance, pair: str, last_close: float) -> tuple[int, float]:
    """A pair's fills, and its profit: what its sells brought less what its
    buys cost, its open position marked at its last close."""
    trades = performance.trades.get(pair, [])
    cash = sum((t.quantity if t.side == OrderSide.Sell else -t.quantity) * t.entry_price for t in trades)
    held = sum(t.quantity if t.side == OrderSide.Buy else -t.quantity for t in trades)
    return len(trades), cash + held * last_close


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = backtest_config(start, start + dt.timedelta(days=3))
    config.candle_topics = list(PAIRS)
    strategy = Portfolio()
    performance = await run_backtest(config, strategy)
    total = 0.0
    for topic, leg in strategy.legs.items():
        pair = topic.split("-")[2].replace("/", "")
        fills, profit = pair_profit(performance, pair, leg.last_close or 0.0)
        total += profit
        print(f"{pair}: {fills} fills of {leg.quantity:g}, profit {profit:+.2f} USDT")
    print(f"one balance: equity {strategy.equity:.2f} USDT, the pairs' profits {total:+.2f} together")
    print(f"both at once: at most {strategy.most_held:.2f} USDT in positions, "
          f"{strategy.available_then:.2f} USDT available then")


if __name__ == "__main__":
    asyncio.run(main())
