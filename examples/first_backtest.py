"""A first backtest: a 20-candle breakout on one day of one-minute BTC/USDT
candles, built up in the steps of docs/guides/first-backtest.md.

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/first_backtest.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
from collections import deque

from orvane.models import Exchange, OrderParams, OrderSide, OrderUpdate, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

# Step 1: what to play. One candle topic: one-minute BTC/USDT candles of Bybit.
TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET = Exchange.BybitLinear  # where the orders go
Rows = list[dict[str, str]]


# Step 2: the strategy, a class whose methods the engine calls by name.
class Breakout:
    def __init__(self, lookback: int = 20, quantity: float = 0.01) -> None:
        self.quantity = quantity
        self.closes: deque[float] = deque(maxlen=lookback)
        self.close = 0.0
        self.long = False
        self.fills = 0

    # The rows: the history first, then every new row, oldest first. Every
    # field of a row is a text.
    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        self.closes.extend(float(row["close"]) for row in data_map[TOPIC])

    async def initialize_split_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        pass

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        self.close = float(rows[-1]["close"])

    async def update_split_ringbuffer(self, topic: str, rows: Rows) -> bool:
        return False

    # Step 3: the decision, once per closed candle, after the rows above.
    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        highest, lowest = max(self.closes), min(self.closes)
        self.closes.append(self.close)
        if not self.long and self.close > highest:
            await trader.order(OrderParams(side=OrderSide.Buy, quantity=self.quantity, symbol=symbol,
                                           exchange=MARKET))
            self.long = True
        elif self.long and self.close < lowest:
            await trader.close(MARKET, symbol, OrderSide.Buy, self.quantity)
            self.long = False

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        if update.filled_size == update.size:
            self.fills += 1

    # The rest of what a backtest calls.
    async def on_init(self, trader: StrategyTrader) -> None:
        pass

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        balance = await trader.get_balance_data(MARKET, Symbol(base="BTC", quote="USDT"))
        print(f"wallet balance {balance.wallet_balance:.2f} {balance.coin}, equity {balance.equity:.2f}")

    def on_shutdown(self) -> None:
        pass


# Step 4: the run. connect, load the candles, play them.
async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
        start_time=start, end_time=start + dt.timedelta(days=1),
        data_count=20,             # rows of history before start_time
        initial_capital=10_000.0,  # USDT
        active_order_interval=60,  # required; a backtest calls no timer
        api_key="demo-key", api_secret="demo-secret")  # the data service's
    strategy = Breakout()
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    performance = await runtime.start()

    # Step 5: the result.
    trades = performance.trades["BTCUSDT"]
    print(f"{len(trades)} fills in Performance.trades, {strategy.fills} told by on_order_update")
    for trade in trades[:4]:
        when = dt.datetime.fromtimestamp(trade.entry_time / 1000, dt.timezone.utc)
        print(f"{when:%H:%M} {trade.side.name.lower():<4} {trade.quantity} at {trade.entry_price:.1f}")


if __name__ == "__main__":
    asyncio.run(main())
