"""Which rows a backtest plays: a history of 3 one-minute candles before
start_time, then every candle of a 5-minute window, kept in a cache folder
(docs/backtest-data.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/window_and_history.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
import os
import tempfile

from noop_handlers import BacktestHandlers, Rows
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime

TOPIC = "candles-1m-BTC/USDT-bybit"


def span(row: dict[str, str]) -> str:
    start, end = (dt.datetime.fromtimestamp(int(row[k]) / 1000, dt.timezone.utc) for k in ("start_time", "end_time"))
    return f"{start:%H:%M}-{end:%H:%M}"


class Shown(BacktestHandlers):
    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        print("history:", " ".join(span(row) for row in data_map[TOPIC]))

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        print("played: ", span(rows[-1]), "close", rows[-1]["close"])


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    with tempfile.TemporaryDirectory() as cache:
        config = RuntimeConfig(
            mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=start,
            end_time=start + dt.timedelta(minutes=5), data_count=3, initial_capital=10_000.0,
            active_order_interval=60, cache_path=cache, api_key="demo-key", api_secret="demo-secret")
        runtime = Runtime()
        await runtime.connect(config, Shown())
        await runtime.setup_backtest()  # asks the data service (or the cache) for the history and the window
        await runtime.start()
        print("cache:  ", *sorted(os.listdir(cache)))


if __name__ == "__main__":
    asyncio.run(main())
