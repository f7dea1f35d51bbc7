"""Latency from a pushed order update to the strategy's ``on_order_update``.

The fake exchange runs in a process of its own and pushes `--count` Bybit
order updates on the account's private stream, one every `--interval-ms`,
logging the moment each frame is written (CLOCK_MONOTONIC, which is shared by
the processes of one machine). A Python strategy in Live mode (candles from
the local data service) notes the same clock when ``on_order_update`` is
entered. Each push carries its number in ``orderLinkId``, so every entry is
matched with its write; the script prints p50, p99 and the maximum of the
difference. Target: p99 under 1 ms.

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_order_update_latency.py [--count 10000] [--interval-ms 1]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from orvane.models import RuntimeConfig, RuntimeMode  # noqa: E402
from orvane.runtime import Runtime  # noqa: E402
from testing.datasource_service import start_service  # noqa: E402
from testing.fake_exchange import FakeExchangeProcess  # noqa: E402
from testing.quiet_strategy import QuietStrategy  # noqa: E402

DATA_KEY, DATA_SECRET = "bench-data-key", "bench-data-secret"
BYBIT_KEY, BYBIT_SECRET = "bench-bybit-key", "bench-bybit-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
PREFIX = "bench-"
TARGET_P99_US = 1000.0


class Recorder(QuietStrategy):
    """Notes when each order update arrives; nothing else."""

    def __init__(self, count: int):
        self.count = count
        self.entered: dict[str, int] = {}
        self.all_in = asyncio.Event()

    async def on_order_update(self, trader, update):
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        self.entered.setdefault(update.client_order_id, now)
        if len(self.entered) >= self.count:
            self.all_in.set()


def percentile(sorted_values: list[float], p: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[index]


async def measure(fake: FakeExchangeProcess, count: int, interval_ms: float) -> list[float]:
    recorder = Recorder(count)
    service = await start_service(DATA_KEY, DATA_SECRET)
    with tempfile.TemporaryDirectory() as tmp:
        keys = Path(tmp) / "exchange-keys.json"
        keys.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET,
                                     "environment": "mainnet"}]))
        os.environ.update(service.env)
        os.environ.update(fake.env)
        config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC], data_count=3,
                               active_order_interval=60, api_key=DATA_KEY, api_secret=DATA_SECRET,
                               exchange_keys=str(keys))
        runtime = Runtime()
        await runtime.connect(config, recorder)
        run = asyncio.ensure_future(runtime.start())
        try:
            await asyncio.to_thread(fake.admin, "wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
            order = {"orderLinkId": PREFIX}
            await asyncio.to_thread(fake.admin, "push_series", {
                "protocol": "bybit", "count": count, "interval_ms": interval_ms, "sequence_field": "orderLinkId",
                "orders": [_fixture(order)]})
            await asyncio.wait_for(recorder.all_in.wait(), count * interval_ms / 1000.0 + 60)
        finally:
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            await service.close()
    pushes = await asyncio.to_thread(fake.admin, "pushes", None, None, protocol="bybit")
    written: dict[str, int] = {}
    for p in pushes:
        for o in json.loads(p["data"])["data"]:
            written[o["orderLinkId"]] = p["mono_ns"]
    return [(recorder.entered[k] - written[k]) / 1000.0 for k in recorder.entered if k in written]


def _fixture(changes: dict) -> dict:
    record = json.loads((ROOT / "testing/fake_exchange/fixtures/bybit_order.json").read_text())
    record.update(changes)
    return record


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--interval-ms", type=float, default=1.0)
    args = parser.parse_args()
    with FakeExchangeProcess([(BYBIT_KEY, BYBIT_SECRET)]) as fake:
        latencies = asyncio.run(measure(fake, args.count, args.interval_ms))
    if len(latencies) != args.count:
        print(f"only {len(latencies)} of {args.count} updates were matched with their push", file=sys.stderr)
        return 1
    latencies.sort()
    p50, p99, worst = percentile(latencies, 50), percentile(latencies, 99), latencies[-1]
    print(f"updates: {len(latencies)} at one per {args.interval_ms} ms")
    print(f"push written -> on_order_update entered: p50 {p50:.1f} us, p99 {p99:.1f} us, max {worst:.1f} us")
    print(f"target p99 < {TARGET_P99_US:.0f} us: {'met' if p99 < TARGET_P99_US else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
