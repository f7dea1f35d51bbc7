"""Backtest throughput: the engine against a bare asyncio loop.

Backtests the moving-average-cross example over 200,000 one-minute candles
served by the local data service, then runs a bare asyncio loop that awaits
the same `on_candle_closed` handler over the same candles (feeding it the
close the engine hands over through `update_ringbuffer`, and answering its
orders at once). Each side runs `--repeat` times (a new Runtime each time)
and the fastest run counts, as timing noise only ever slows a run down.
Prints candles per second for both and their ratio.

    PYTHONPATH=build/dev/python .venv/bin/python bench/backtest_throughput.py
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import os
import sys
import time
from pathlib import Path

import aiohttp

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

from sma_cross import TOPIC, SmaCross, backtest_config  # noqa: E402
from testing.datasource_service import start_service  # noqa: E402

from orvane.models import Symbol  # noqa: E402
from orvane.runtime import Runtime  # noqa: E402

KEY, SECRET = "bench-key", "bench-secret"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


class InstantTrader:
    """Answers every order at once, like an engine with no latency."""

    def __init__(self):
        self.orders = 0

    async def order(self, params):
        self.orders += 1


async def fetch_candles(rest_url: str, end: dt.datetime, count: int) -> list[dict[str, str]]:
    """The `count` candles ending at `end`, oldest first, in pages of 1000."""
    rows: list[dict[str, str]] = []
    hi = int(end.timestamp() * 1000)
    headers = {"x-orvane-api-key": KEY, "x-orvane-api-secret": SECRET}
    async with aiohttp.ClientSession(headers=headers) as session:
        while len(rows) < count:
            params = {"topics": json.dumps([TOPIC]), "count": str(min(1000, count - len(rows))), "start": str(hi)}
            async with session.get(f"{rest_url}/historical_candles_normalized", params=params) as r:
                answer = await r.json()
            if TOPIC not in answer:
                raise RuntimeError(f"the data service refused the candles: {answer}")
            page = answer[TOPIC]
            if not page:
                break
            rows[:0] = page
            hi = min(int(p["start_time"]) for p in page) - 1
    return rows[-count:]


async def bare_loop(candles: list[dict[str, str]]) -> tuple[float, int]:
    strategy = SmaCross()
    trader = InstantTrader()
    symbol = Symbol(base="BTC", quote="USDT")
    closes = [float(c["close"]) for c in candles]
    handler = strategy.on_candle_closed
    began = time.perf_counter()
    for close in closes:
        strategy.last_close = close
        await handler(trader, TOPIC, symbol)
    return time.perf_counter() - began, trader.orders


async def engine_run(config, candles: int) -> tuple[float, int, int]:
    strategy = SmaCross()
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    began = time.perf_counter()
    performance = await runtime.start()
    elapsed = time.perf_counter() - began
    return elapsed, strategy.candles, sum(len(t) for t in performance.trades.values())


async def main() -> None:
    parser = argparse.ArgumentParser(description="backtest throughput against a bare asyncio loop")
    parser.add_argument("--candles", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    service = await start_service(KEY, SECRET)
    try:
        os.environ.update(service.env)
        os.environ["ORVANE_BYBIT_REST_URL"] = service.rest_url
        end = START + dt.timedelta(minutes=args.candles - 1)
        config = backtest_config(START, end, api_key=KEY, api_secret=SECRET)
        engine = [await engine_run(config, args.candles) for _ in range(max(1, args.repeat))]
        candles = await fetch_candles(service.rest_url, end, args.candles)
    finally:
        await service.close()

    bare = [await bare_loop(candles) for _ in range(max(1, args.repeat))]
    engine_s, engine_candles, trades = min(engine)
    bare_s, orders = min(bare)
    engine_rate = engine_candles / engine_s
    bare_rate = len(candles) / bare_s
    runs = lambda times: ", ".join(f"{t:.3f}" for t in times)  # noqa: E731
    print(f"engine:    {engine_candles:>8} candles in {engine_s:7.3f} s = {engine_rate:>12,.0f} candles/s "
          f"({trades} trades; runs {runs(e[0] for e in engine)} s)")
    print(f"bare loop: {len(candles):>8} candles in {bare_s:7.3f} s = {bare_rate:>12,.0f} candles/s "
          f"({orders} orders; runs {runs(b[0] for b in bare)} s)")
    print(f"ratio (bare / engine): {bare_rate / engine_rate:.2f}x  (target: within 5x)")


if __name__ == "__main__":
    asyncio.run(main())
