"""A backtest on a data series of your own beside your own candles: an
hourly "sentiment" figure in a CSV file, served by the local data service
under a topic of a provider the engine knows, as
docs/guides/your-own-data.md ("A series of your own") describes.

With nothing else running:

    python examples/own_series.py examples/data/BTCUSDT-1h.csv
"""

from __future__ import annotations

import asyncio
import csv
import datetime as dt
import sys
import tempfile
from pathlib import Path

from noop_handlers import BacktestHandlers, Rows
from orvane.models import Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader
from own_data import KEY, SECRET, TOPIC, start_service, write_service_file

# A series is named as a topic of coinglass, cryptoquant or glassnode, with
# a path of your choosing: the engine asks the service for it by that name.
SENTIMENT = "coinglass|1h|my/sentiment"
MARKET = Exchange.BybitLinear


# The series' file: the topic without its paging parameters, "/" written as
# "_"; a header line, start_time in milliseconds since 1970 UTC, end_time
# optional (start_time plus the topic's interval), then the series' fields.
def write_series_file(starts: list[dt.datetime], folder: Path) -> Path:
    path = folder / (SENTIMENT.replace("/", "_") + ".csv")
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["start_time", "value"])
        for i, start in enumerate(starts):
            # A made-up figure: positive for 12 hours, then negative for 12.
            writer.writerow([int(start.timestamp() * 1000), 1 if (i // 12) % 2 == 0 else -1])
    return path


class WithTheMood(BacktestHandlers):
    """Long while the last sentiment row is positive, flat otherwise."""

    def __init__(self) -> None:
        self.mood = 0.0
        self.long = False
        self.series_rows = 0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        self.mood = float(data_map[SENTIMENT][-1]["value"])

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        if topic == SENTIMENT:  # a row of the series; the candles' rows come here too
            self.mood = float(rows[-1]["value"])

    async def on_datasource_interval(self, trader: StrategyTrader, topic: str, rows: Rows) -> None:
        self.series_rows += 1  # a run with datasource_topics needs this handler

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        if not self.long and self.mood > 0:
            await trader.order(OrderParams(symbol=symbol, quantity=0.1, side=OrderSide.Buy, exchange=MARKET))
            self.long = True
        elif self.long and self.mood < 0:
            await trader.close(MARKET, symbol, OrderSide.Buy, 0.1)
            self.long = False


async def main(own_csv: Path) -> None:
    with tempfile.TemporaryDirectory() as folder:
        first, last = write_service_file(own_csv, Path(folder))
        hours = int((last - first) / dt.timedelta(hours=1)) + 1
        write_series_file([first + dt.timedelta(hours=i) for i in range(hours)], Path(folder))
        service = start_service(Path(folder))
        try:
            strategy = WithTheMood()
            config = RuntimeConfig(
                mode=RuntimeMode.Backtest, datasource_topics=[SENTIMENT], candle_topics=[TOPIC],
                start_time=first + dt.timedelta(hours=24), end_time=last + dt.timedelta(hours=1),
                data_count=24, initial_capital=10_000.0, active_order_interval=60, api_key=KEY, api_secret=SECRET)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            await runtime.setup_backtest()
            performance = await runtime.start()
        finally:
            service.terminate()
            service.wait()
    fills = performance.trades["BTCUSDT"]
    print(f"{strategy.series_rows} rows of {SENTIMENT} played beside the candles")
    print(f"{len(fills)} fills")


if __name__ == "__main__":
    asyncio.run(main(Path(sys.argv[1])))
