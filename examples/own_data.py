"""A backtest on candles of your own: a CSV file of hourly BTC/USDT candles
(a time, open, high, low, close and volume per line) served by the local
data service, as docs/guides/your-own-data.md describes.

From the clone, with nothing else running:

    python examples/own_data.py examples/data/BTCUSDT-1h.csv
"""

from __future__ import annotations

import asyncio
import csv
import datetime as dt
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from noop_handlers import BacktestHandlers, Rows
from orvane.models import Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

TOPIC = "candles-1h-BTC/USDT-bybit"  # the candles the file holds: hourly BTC/USDT, traded on Bybit
MARKET = Exchange.BybitLinear
KEY, SECRET = "own-key", "own-secret"  # any pair: the local service checks that requests carry them


# Step 1: your file in the service's form: one file per topic, named after
# it ("/" written as "_"), its start_time in milliseconds since 1970 UTC.
def write_service_file(own_csv: Path, folder: Path) -> tuple[dt.datetime, dt.datetime]:
    """Writes `folder`/candles-1h-BTC_USDT-bybit.csv from a file of lines
    "date,open,high,low,close,volume" (dates in UTC); the first and last
    candle's start."""
    starts = []
    with open(own_csv, newline="") as source, open(folder / (TOPIC.replace("/", "_") + ".csv"), "w") as out:
        out.write("start_time,open,high,low,close,volume\n")
        for row in csv.DictReader(source):
            start = dt.datetime.fromisoformat(row["date"]).replace(tzinfo=dt.timezone.utc)
            starts.append(start)
            ms = int(start.timestamp() * 1000)
            out.write(f"{ms},{row['open']},{row['high']},{row['low']},{row['close']},{row['volume']}\n")
    return starts[0], starts[-1]


# Step 2: the local data service on that folder; the engine's addresses
# point at it (the data, and Bybit's symbol information for the backtest's
# market).
def start_service(folder: Path) -> subprocess.Popen[str]:
    # The service is the clone's testing/ package: started from the clone's
    # root, so the example runs from any directory.
    service = subprocess.Popen([sys.executable, "-m", "testing.datasource_service", "--csv-dir", str(folder.resolve()),
                                "--api-key", KEY, "--api-secret", SECRET, "--port", "0"],
                               stdout=subprocess.PIPE, text=True, cwd=Path(__file__).resolve().parent.parent)
    assert service.stdout is not None
    ready = service.stdout.readline().split()  # "READY <rest url> <ws url>"
    if len(ready) != 3:
        service.wait()
        sys.exit(f"the local data service did not start (exit status {service.returncode}): its error is above")
    _, rest, ws = ready
    os.environ.update(DATASOURCE_RESTFUL_HOST=rest, DATASOURCE_WS_URL=ws, ORVANE_BYBIT_REST_URL=rest)
    return service


class AboveTheDay(BacktestHandlers):
    """Long while the close is above the average of the last 24 closes."""

    def __init__(self) -> None:
        self.closes: list[float] = []
        self.long = False
        self.played = 0
        self.balance = 0.0

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        self.closes = [float(row["close"]) for row in data_map[TOPIC]]

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        self.closes.append(float(rows[-1]["close"]))
        self.played += 1

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        close, average = self.closes[-1], sum(self.closes[-24:]) / 24
        if not self.long and close > average:
            await trader.order(OrderParams(symbol=symbol, quantity=0.1, side=OrderSide.Buy, exchange=MARKET))
            self.long = True
        elif self.long and close < average:
            await trader.close(MARKET, symbol, OrderSide.Buy, 0.1)
            self.long = False

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        if self.long:  # the backtest's end leaves a position open: close it
            await trader.close(MARKET, Symbol("BTC", "USDT"), OrderSide.Buy, 0.1)
        self.balance = (await trader.get_balance_data(MARKET, Symbol("BTC", "USDT"))).wallet_balance


async def main(own_csv: Path) -> None:
    with tempfile.TemporaryDirectory() as folder:
        first, last = write_service_file(own_csv, Path(folder))
        service = start_service(Path(folder))
        try:
            # Step 3: the backtest. The first 24 candles are its history
            # (data_count), so it starts at the 25th; a candle plays when it
            # closes by end_time.
            strategy = AboveTheDay()
            config = RuntimeConfig(
                mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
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
    print(f"{strategy.played} hourly candles played, {first:%Y-%m-%d} .. {last:%Y-%m-%d %H:%M}")
    print(f"{len(fills)} fills, {len(fills) // 2} round trips, wallet balance {strategy.balance:.2f} USDT")


if __name__ == "__main__":
    asyncio.run(main(Path(sys.argv[1])))
