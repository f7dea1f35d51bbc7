"""Latency from a pushed order update to the strategy's ``on_order_update``.

The fake exchange runs in a process of its own and pushes `--count` Bybit
order updates on the account's private stream, one every `--interval-ms`,
logging the moment each frame is written (CLOCK_MONOTONIC, which is shared by
the processes of one machine). A Python strategy in Live mode (candles from
the local data service) notes the same clock when ``on_order_update`` is
entered. Each push carries its number in ``orderLinkId``, so every entry is
matched with its write; the script prints p50, p99 and the maximum of the
difference. Target: p99 under 1 ms.

With `--burst N` the fake writes N pushes at once instead, back to back as
fast as the socket takes them. The script prints the time from the first
write to the last ``on_order_update``, the sustained rate into the handler
(which only records), and the process's peak resident memory; every update
must arrive once and in order and the run must still be going. Target: at
least 10,000 updates per second.

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_order_update_latency.py [--count 10000] [--interval-ms 1]
    PYTHONPATH=build/dev/python .venv/bin/python bench/live_order_update_latency.py --burst 200000
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from orvane.runtime import Runtime  # noqa: E402
from testing.datasource_service import start_service  # noqa: E402
from testing.fake_exchange import FakeExchangeProcess  # noqa: E402
from testing.live_setup import bybit_keys_file, live_config  # noqa: E402
from testing.quiet_strategy import QuietStrategy  # noqa: E402

DATA_KEY, DATA_SECRET = "bench-data-key", "bench-data-secret"
BYBIT_KEY, BYBIT_SECRET = "bench-bybit-key", "bench-bybit-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
PREFIX = "bench-"
TARGET_P99_US = 1000.0
TARGET_BURST_RATE = 10_000.0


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


class BurstRecorder(QuietStrategy):
    """Counts the updates and checks their order; notes the first and last
    entry (CLOCK_MONOTONIC)."""

    def __init__(self, count: int):
        self.count = count
        self.seen = 0
        self.out_of_order = 0
        self.first = self.last = 0
        self.all_in = asyncio.Event()

    async def on_order_update(self, trader, update):
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if self.seen == 0:
            self.first = now
        self.last = now
        if update.client_order_id != f"{PREFIX}{self.seen}":
            self.out_of_order += 1
        self.seen += 1
        if self.seen >= self.count:
            self.all_in.set()


def _memory(field: str) -> int:
    """A field of /proc/self/status in bytes (VmRSS, VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def percentile(sorted_values: list[float], p: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[index]


@contextlib.asynccontextmanager
async def live_run(fake: FakeExchangeProcess, strategy):
    """A live run of `strategy` whose Bybit stream has subscribed at the fake
    exchange; cancelled (and any other end reported) on leaving."""
    service = await start_service(DATA_KEY, DATA_SECRET)
    with tempfile.TemporaryDirectory() as tmp:
        keys = bybit_keys_file(Path(tmp), BYBIT_KEY, BYBIT_SECRET)
        os.environ.update(service.env)
        os.environ.update(fake.env)
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET, TOPIC, active_order_interval=60), strategy)
        run = asyncio.ensure_future(runtime.start())
        try:
            await asyncio.to_thread(fake.admin, "wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
            yield run
        finally:
            run.cancel()
            try:
                await run
            except (asyncio.CancelledError, Exception) as e:  # noqa: BLE001 - an ended run is reported here
                if not isinstance(e, asyncio.CancelledError):
                    print(f"the run ended: {e}", file=sys.stderr)
            await service.close()


async def measure(fake: FakeExchangeProcess, count: int, interval_ms: float) -> list[float]:
    recorder = Recorder(count)
    async with live_run(fake, recorder):
        await asyncio.to_thread(fake.admin, "push_series", {
            "protocol": "bybit", "count": count, "interval_ms": interval_ms, "sequence_field": "orderLinkId",
            "orders": [_fixture({"orderLinkId": PREFIX})]})
        await asyncio.wait_for(recorder.all_in.wait(), count * interval_ms / 1000.0 + 60)
    pushes = await asyncio.to_thread(fake.admin, "pushes", None, None, protocol="bybit")
    written: dict[str, int] = {}
    for p in pushes:
        for o in json.loads(p["data"])["data"]:
            written[o["orderLinkId"]] = p["mono_ns"]
    return [(recorder.entered[k] - written[k]) / 1000.0 for k in recorder.entered if k in written]


async def measure_burst(fake: FakeExchangeProcess, count: int) -> dict:
    recorder = BurstRecorder(count)
    async with live_run(fake, recorder) as run:
        with open("/proc/self/clear_refs", "w") as f:  # the peak starts over from here
            f.write("5")
        before = _memory("VmRSS")
        await asyncio.to_thread(fake.admin, "push_burst", {
            "protocol": "bybit", "count": count, "sequence_field": "orderLinkId",
            "orders": [_fixture({"orderLinkId": PREFIX})]})
        try:
            await asyncio.wait_for(recorder.all_in.wait(), 60 + count / 1000)
        except asyncio.TimeoutError:
            pass
        peak = _memory("VmHWM")
        running = not run.done()
    bursts = await asyncio.to_thread(fake.admin, "bursts", None)
    return {"seen": recorder.seen, "out_of_order": recorder.out_of_order, "running": running,
            "first_write": bursts[0]["first"]["mono_ns"] if bursts and bursts[0]["first"] else 0,
            "first_entry": recorder.first, "last_entry": recorder.last, "rss_before": before, "rss_peak": peak}


def report_burst(count: int, m: dict) -> int:
    mib = 1 << 20
    print(f"burst: {count} pushes written back to back; {m['seen']} reached on_order_update, "
          f"{m['out_of_order']} out of order; run {'still going' if m['running'] else 'ENDED'}")
    if m["seen"] == 0:
        return 1
    total = (m["last_entry"] - m["first_write"]) / 1e9
    sustained = (m["last_entry"] - m["first_entry"]) / 1e9
    rate = (m["seen"] - 1) / sustained if sustained > 0 else float("inf")
    print(f"first write -> last on_order_update: {total:.2f} s")
    print(f"sustained rate into on_order_update: {rate:,.0f} updates/s")
    print(f"peak RSS: {m['rss_peak'] / mib:.1f} MiB ({(m['rss_peak'] - m['rss_before']) / mib:+.1f} MiB over the "
          f"start of the burst)")
    ok = m["seen"] == count and m["out_of_order"] == 0 and m["running"] and rate >= TARGET_BURST_RATE
    print(f"target >= {TARGET_BURST_RATE:,.0f}/s, none lost, run going on: {'met' if ok else 'missed'}")
    return 0 if m["seen"] == count and m["out_of_order"] == 0 and m["running"] else 1


def _fixture(changes: dict) -> dict:
    record = json.loads((ROOT / "testing/fake_exchange/fixtures/bybit_order.json").read_text())
    record.update(changes)
    return record


def main() -> int:
    if "--round-trip" in sys.argv[1:]:  # the order round trip: bench/live_round_trip.py, its options after the flag
        return __import__("live_round_trip").main([a for a in sys.argv[1:] if a != "--round-trip"])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--interval-ms", type=float, default=1.0)
    parser.add_argument("--burst", type=int, metavar="N", help="N pushes at once instead of a steady series")
    args = parser.parse_args()
    if args.burst is not None:
        with FakeExchangeProcess([(BYBIT_KEY, BYBIT_SECRET)]) as fake:
            return report_burst(args.burst, asyncio.run(measure_burst(fake, args.burst)))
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
