"""An entry with its take-profit and stop-loss, and its three orders found
in the order updates (docs/guides/take-profit-and-stop-loss.md).

A backtest of six hours of one-minute BTC/USDT candles: whenever flat, a
limit buy at the last close with a take-profit 0.2% above and a stop-loss
0.2% below; every update of the three orders printed with its role.

    python examples/take_profit_stop_loss.py
"""

from __future__ import annotations

import asyncio
import datetime as dt

from orvane.models import (Exchange, OrderSide, OrderStatus, OrderType, OrderUpdate, RuntimeConfig, RuntimeMode,
                           Symbol)
from orvane.runtime import Runtime, StrategyTrader

from noop_handlers import BacktestHandlers, Rows

TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET = Exchange.BybitLinear
ROUNDS = 3


def role(update: OrderUpdate, entry_id: str, entry_side: OrderSide) -> str:
    """Which order of the entry an update is of: the entry by the client
    order id open() returned; a leg by being reduce-only on the closing side,
    the take-profit a limit order and the stop-loss a market order."""
    if update.client_order_id == entry_id:
        return "entry"
    if update.is_reduce_only and update.side != entry_side:
        return "take-profit" if update.order_type == OrderType.Limit else "stop-loss"
    return "another order"


class Bracket(BacktestHandlers):
    def __init__(self) -> None:
        self.close = 0.0
        self.entry_id = ""  # the entry's client order id, from open()
        self.rounds = 0
        self.flat = True

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        if not self.flat or self.rounds == ROUNDS:
            return
        self.flat = False
        self.rounds += 1
        response = await trader.open(MARKET, symbol, OrderSide.Buy, 0.01, limit=self.close,
                                     take_profit=round(self.close * 1.002, 1),
                                     stop_loss=round(self.close * 0.998, 1))
        self.entry_id = response.client_order_id
        print(f"round {self.rounds}: open() returned {response.client_order_id} "
              f"(exchange order id {response.exchange_order_id})")

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        which = role(update, self.entry_id, OrderSide.Buy)
        kind = update.order_type.name.lower()
        print(f"  {which:<11} {kind:<6} {update.side.name.lower():<4} {update.status.name:<9} "
              f"price {update.price:.1f} filled {update.filled_size:g} "
              f"reduce-only {update.is_reduce_only} id {update.exchange_order_id}")
        if which != "entry" and update.status == OrderStatus.Filled:
            self.flat = True  # a leg closed the position; the other leg ends Cancelled

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        self.close = float(rows[-1]["close"])


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
                           start_time=start, end_time=start + dt.timedelta(hours=6), data_count=1,
                           initial_capital=10_000.0, active_order_interval=60,
                           api_key="demo-key", api_secret="demo-secret")
    runtime = Runtime()
    await runtime.connect(config, Bracket())
    await runtime.setup_backtest()
    trades = (await runtime.start()).trades["BTCUSDT"]
    print(f"{len(trades)} trades: " + ", ".join(f"{t.side.name.lower()} at {t.entry_price:.1f}" for t in trades))


if __name__ == "__main__":
    asyncio.run(main())
