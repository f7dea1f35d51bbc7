"""A strategy reading a data series beside its candles
(docs/guides/data-series.md): hourly open interest of BTC, long while it is
above its six-hour average, flat otherwise, over two days of one-minute
candles.

    python examples/data_series.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
from collections import deque

from orvane.models import Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

from noop_handlers import BacktestHandlers, Rows

CANDLES = "candles-1m-BTC/USDT-bybit"
OPEN_INTEREST = "coinglass|1h|futures/open-interest?symbol=BTC"
MARKET = Exchange.BybitLinear


class OpenInterestTrend(BacktestHandlers):
    def __init__(self) -> None:
        self.interest: deque[float] = deque(maxlen=6)  # the last six hourly values
        self.rising = False
        self.long = False
        self.series_rows = 0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        history = data_map[OPEN_INTEREST]  # `count` rows of each topic, oldest first
        print(f"history of {OPEN_INTEREST}: {len(history)} rows, fields {', '.join(history[-1])}")
        self.interest.extend(float(row["value"]) for row in history)

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == OPEN_INTEREST:  # a new hourly row; candle rows come here too
            value = float(rows[-1]["value"])
            self.rising = value > sum(self.interest) / len(self.interest)
            self.interest.append(value)

    async def on_datasource_interval(self, trader: StrategyTrader, topic: str, rows: Rows) -> None:
        # Called after each data-series row, once update_ringbuffer has it.
        self.series_rows += 1
        if self.series_rows <= 3:
            hour = dt.datetime.fromtimestamp(int(rows[-1]["end_time"]) / 1000, dt.timezone.utc)
            print(f"{hour:%d %H:%M} {topic}: {float(rows[-1]['value']):.1f}, rising {self.rising}")

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        if self.rising and not self.long:
            await trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=symbol, exchange=MARKET))
            self.long = True
        elif not self.rising and self.long:
            await trader.close(MARKET, symbol, OrderSide.Buy, 0.01)
            self.long = False


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[OPEN_INTEREST], candle_topics=[CANDLES],
                           start_time=start, end_time=start + dt.timedelta(days=2), data_count=6,
                           initial_capital=10_000.0, active_order_interval=60,
                           api_key="demo-key", api_secret="demo-secret")
    strategy = OpenInterestTrend()
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    trades = (await runtime.start()).trades["BTCUSDT"]
    print(f"{strategy.series_rows} rows of open interest, {len(trades)} trades")


if __name__ == "__main__":
    asyncio.run(main())
