"""How a backtest fills orders, and what its end leaves: a market buy, a
limit buy below the close and a limit sell far above it, on one hour of
one-minute BTC/USDT candles; at the end the strategy reads the account and
then flattens it (docs/backtest-fills.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/fills.py
"""

from __future__ import annotations

import asyncio
import datetime as dt

from noop_handlers import BacktestHandlers
from orvane.models import Exchange, OrderParams, OrderSide, OrderUpdate, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET, BTC = Exchange.BybitLinear, Symbol("BTC", "USDT")


class ThreeOrders(BacktestHandlers):
    def __init__(self) -> None:
        self.closed = 0

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.closed += 1
        if self.closed == 3:
            await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Buy, exchange=MARKET))
            await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Buy, limit=39950.0,
                                           exchange=MARKET))
            await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Sell, limit=45000.0,
                                           exchange=MARKET))

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        print(f"{update.updated_time:%H:%M} {update.order_type.name.lower()} {update.side.name.lower()} "
              f"{update.size} at {update.price:.2f}: {update.status.name}")

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        balance = await trader.get_balance_data(MARKET, BTC)
        position = await trader.position(MARKET, BTC)
        waiting = await trader.get_open_orders(MARKET, BTC)
        print(f"end: long {position.long.quantity}, wallet {balance.wallet_balance:.2f}, "
              f"unrealised {balance.unrealised_pnl:.2f}, equity {balance.equity:.2f}, {len(waiting)} order waiting")
        # The end closes nothing: flatten here to end flat.
        for order in waiting:
            await trader.cancel(MARKET, BTC, order.client_order_id)
        if position.long.quantity > 0:
            await trader.close(MARKET, BTC, OrderSide.Buy, position.long.quantity)
        balance = await trader.get_balance_data(MARKET, BTC)
        print(f"flattened: wallet {balance.wallet_balance:.2f}, unrealised {balance.unrealised_pnl:.2f}")


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=start,
        end_time=start + dt.timedelta(hours=1), data_count=5, initial_capital=10_000.0, active_order_interval=60,
        api_key="demo-key", api_secret="demo-secret")
    runtime = Runtime()
    await runtime.connect(config, ThreeOrders())
    await runtime.setup_backtest()
    performance = await runtime.start()
    for fill in performance.trades["BTCUSDT"]:
        print(f"fill: {fill.side.name.lower()} {fill.quantity} at {fill.entry_price:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
