"""Watching a live run's candles for staleness: on_active_order_interval
keeps firing while the data stream is silent, so it checks when the last
candle came. The example freezes the local data service for 5 seconds to
show what the strategy sees (docs/live-trading.md, "Stale data").

With the services of `scripts/demo --serve` running and the variables it
prints set (the data service's clock runs 60 times as fast there: a
one-minute candle closes every second):

    python examples/stale_data.py --exchange-keys exchange-keys.json
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import math
import os
import time
import urllib.request

from noop_handlers import LiveHandlers, Rows, stop
from orvane.models import ActiveOrder, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

TOPIC = "candles-1m-BTC/USDT-bybit"
EXPECTED_EVERY = 1.0  # seconds between candles (a minute, on a service on the wall clock)
GRACE = 1.5  # seconds a candle may be late before the data counts as stale


class Watched(LiveHandlers):
    def __init__(self) -> None:
        self.arrived = math.inf  # when the last candle reached the strategy (none yet)
        self.stale_since: float | None = None
        self.ends: list[tuple[float, int]] = []  # (arrival, end_time) of each candle
        self.changed = asyncio.Event()

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        self.arrived = time.monotonic()
        self.ends.append((self.arrived, int(rows[-1]["end_time"])))
        self.changed.set()

    async def on_active_order_interval(self, trader: StrategyTrader, orders: list[ActiveOrder]) -> None:
        now = time.monotonic()
        if self.stale_since is None:
            if now - self.arrived > EXPECTED_EVERY + GRACE:
                self.stale_since = self.arrived
                # A strategy would cancel its resting orders here, or stop opening new ones.
                print(f"stale: no candle for {now - self.arrived:.0f} s")
        else:
            late = [(arrived, end) for arrived, end in self.ends if arrived > self.stale_since]
            if late and now - late[0][0] > 0.2:  # candles came back, the burst of them is over
                burst = [end for arrived, end in late if arrived - late[0][0] < 0.2]
                first, last = (dt.datetime.fromtimestamp(e / 1000, dt.timezone.utc) for e in (burst[0], burst[-1]))
                print(f"back: {len(burst)} candles at once, closing {first:%H:%M} .. {last:%H:%M}")
                self.stale_since = None

    async def wait(self, count: int) -> None:
        while len(self.ends) < count:
            self.changed.clear()
            await self.changed.wait()


def freeze(on: bool) -> None:
    """The local data service's fault control: nothing sent or answered while frozen."""
    request = urllib.request.Request(f"{os.environ['DATASOURCE_RESTFUL_HOST']}/admin/freeze?on={str(on).lower()}",
                                     method="POST", headers={"x-orvane-api-key": "demo-key",
                                                             "x-orvane-api-secret": "demo-secret"})
    urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=10).close()


async def main(keys: str) -> None:
    strategy = Watched()
    runtime = Runtime()
    await runtime.connect(RuntimeConfig(
        mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC], data_count=5, active_order_interval=1,
        exchange_keys=keys, api_key="demo-key", api_secret="demo-secret"), strategy)
    run = asyncio.create_task(runtime.start())
    try:
        await asyncio.wait_for(strategy.wait(3), 30)
        freeze(True)
        await asyncio.sleep(5)
        freeze(False)
        await asyncio.wait_for(strategy.wait(len(strategy.ends) + 1), 30)
        await asyncio.sleep(2.5)
    finally:
        await stop(run)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--exchange-keys", required=True, help="the exchange-keys file")
    asyncio.run(main(parser.parse_args().exchange_keys))
