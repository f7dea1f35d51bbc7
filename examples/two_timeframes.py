"""Two timeframes of one pair: one-minute and one-hour BTC/USDT candles in
one backtest. The strategy trades the minutes in the hour's direction: long
while the last closed hour rose and the close is above the hour's open
(docs/guides/two-timeframes.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/two_timeframes.py
"""

from __future__ import annotations

import asyncio
import datetime as dt

from noop_handlers import BacktestHandlers, Rows
from orvane.models import Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

MINUTES = "candles-1m-BTC/USDT-bybit"
HOURS = "candles-1h-BTC/USDT-bybit"
MARKET = Exchange.BybitLinear


def hhmm(row: dict[str, str]) -> str:
    return f"{dt.datetime.fromtimestamp(int(row['end_time']) / 1000, dt.timezone.utc):%H:%M}"


class WithTheHour(BacktestHandlers):
    def __init__(self) -> None:
        self.hour: dict[str, str] = {}  # the last closed hourly candle
        self.minute: dict[str, str] = {}  # the last closed one-minute candle
        self.long = False
        self.shown = 0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        self.hour, self.minute = data_map[HOURS][-1], data_map[MINUTES][-1]

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == HOURS:
            self.hour = rows[-1]
        else:
            self.minute = rows[-1]

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        if topic == HOURS:
            # At the top of the hour both candles close; the minute's rows
            # and on_candle_closed come first, then the hour's.
            if self.shown < 3:
                self.shown += 1
                print(f"hour to {hhmm(self.hour)}: open {self.hour['open']} close {self.hour['close']}, "
                      f"minute to {hhmm(self.minute)}: close {self.minute['close']}")
            return
        rising = float(self.hour["close"]) > float(self.hour["open"])
        above = float(self.minute["close"]) > float(self.hour["close"])
        if not self.long and rising and above:
            await trader.order(OrderParams(symbol=symbol, quantity=0.01, side=OrderSide.Buy, exchange=MARKET))
            self.long = True
        elif self.long and not (rising and above):
            await trader.close(MARKET, symbol, OrderSide.Buy, 0.01)
            self.long = False


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[MINUTES, HOURS], start_time=start,
        end_time=start + dt.timedelta(days=1), data_count=2, initial_capital=10_000.0, active_order_interval=60,
        api_key="demo-key", api_secret="demo-secret")
    strategy = WithTheHour()
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    performance = await runtime.start()
    print(f"{len(performance.trades['BTCUSDT'])} fills")


if __name__ == "__main__":
    asyncio.run(main())
