"""What an order update waiting for the strategy costs in memory.

A Live run of the engine (a Python strategy, candles from the local data
service, the fake exchange's Bybit account; each in a process of its own)
whose ``on_order_update`` never returns from the first update it is given:
every later one waits, held by the engine. The fake then pushes `--count`
updates back to back (short client order ids, "bench-0", "bench-1", ...;
with `--per-frame` N, N orders in each push, "bench-0-0" to "bench-{N-1}-0",
then "bench-0-1", ...).
The run's process notes its resident memory (VmRSS) and the bytes its C heap
holds in use (glibc's mallinfo2) before the pushes, and again once they have
all been written and its memory has stopped growing: the growth over the
count is the cost of one waiting update, as the engine's warning of them
reckons it.

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_waiting_memory.py [--count 200000] [--runs 3]
        [--per-frame 1] [--cpus 4-7] [--fake-cpus 0-3]

Only 127.0.0.1: the fake and the service listen on loopback.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _live_bench as lb  # noqa: E402

PREFIX = "bench-"


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap() -> int:
    """The bytes the C heap holds in use (0 without mallinfo2)."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return 0
    fn.restype = _MallInfo2
    m = fn()
    return int(m.uordblks + m.hblkhd)


# ------------------------------------------------------------------ child

async def child(count: int) -> dict:
    from testing.quiet_strategy import QuietStrategy

    class Stuck(QuietStrategy):
        """Takes the first update and never returns from it."""

        def __init__(self):
            self.never = asyncio.Event()
            self.first = asyncio.Event()

        async def on_order_update(self, trader, update):
            self.first.set()
            await self.never.wait()

    strategy = Stuck()
    async with lb.orvane_live_run(strategy):
        lb.ready()
        await lb.wait_go()
        await asyncio.sleep(1.0)  # what the subscription started is over
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:  # the peak starts over from here
            f.write("5")
        before = lb.memory("VmRSS"), _heap()
        print("GOING", flush=True)
        # The parent says when the fake has written every push.
        if (await asyncio.to_thread(sys.stdin.readline)).strip() != "WRITTEN":
            raise SystemExit("the parent went away")
        await asyncio.wait_for(strategy.first.wait(), 60)
        # Until the memory has stopped growing: three looks in a row within 0.1 MB.
        last, steady = lb.memory("VmRSS"), 0
        while steady < 3:
            await asyncio.sleep(0.5)
            now = lb.memory("VmRSS")
            steady = steady + 1 if abs(now - last) < 100_000 else 0
            last = now
        gc.collect()
        after = lb.memory("VmRSS"), _heap()
    return {"rss_before": before[0], "rss_after": after[0], "heap_before": before[1], "heap_after": after[1],
            "rss_peak": lb.memory("VmHWM")}


# ------------------------------------------------------------------ parent

def measure(fake: lb.FakeExchange, service: lb.DataService, count: int, per_frame: int,
            cpus: set[int] | None) -> dict:
    fake.wait_closed()
    fake.admin("reset", {})
    c = lb.Child(__file__, "orvane", ["--count", str(count)], {**fake.env, **service.env}, cpus)
    try:
        fake.admin("wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
        c.go()
        # `per_frame` orders in each push, each of its own id.
        orders = [lb.fixture("bybit_order", {"orderLinkId": f"{PREFIX}{j}-" if per_frame > 1 else PREFIX})
                  for j in range(per_frame)]
        frames = count // per_frame
        fake.admin("push_burst", {"protocol": "bybit", "count": frames, "sequence_field": "orderLinkId",
                                  "orders": orders})
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            bursts = fake.admin("bursts")
            if bursts and bursts[0]["last"] is not None:
                if bursts[0]["written"] != frames:
                    raise RuntimeError(f"the fake wrote {bursts[0]['written']} of {frames} pushes")
                break
            time.sleep(0.2)
        assert c.proc.stdin is not None
        c.proc.stdin.write("WRITTEN\n")
        c.proc.stdin.flush()
        return c.result(600)
    finally:
        c.close()


def main() -> int:
    if "--child" in sys.argv:
        p = argparse.ArgumentParser()
        p.add_argument("--child", required=True)
        p.add_argument("--count", type=int, required=True)
        a = p.parse_args()
        lb.report(asyncio.run(child(a.count)))
        return 0
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--count", type=int, default=200_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--per-frame", type=int, default=1, help="orders in each push (the count is rounded down to "
                                                              "a multiple of it)")
    p.add_argument("--cpus", default=None)
    p.add_argument("--fake-cpus", default=None)
    a = p.parse_args()
    fake = lb.FakeExchange(lb.parse_cpus(a.fake_cpus))
    service = lb.DataService(lb.parse_cpus(a.fake_cpus))
    a.count -= a.count % a.per_frame
    try:
        rss, heap, peak = [], [], []
        for run in range(a.runs):
            got = measure(fake, service, a.count, a.per_frame, lb.parse_cpus(a.cpus))
            rss.append((got["rss_after"] - got["rss_before"]) / a.count)
            heap.append((got["heap_after"] - got["heap_before"]) / a.count)
            peak.append((got["rss_peak"] - got["rss_before"]) / a.count)
            print(f"run {run + 1}: RSS {got['rss_before'] / 1e6:.1f} -> {got['rss_after'] / 1e6:.1f} MB "
                  f"({rss[-1]:.0f} bytes an update; peak {got['rss_peak'] / 1e6:.1f} MB, {peak[-1]:.0f}), "
                  f"heap in use {heap[-1]:.0f} bytes an update", flush=True)
        print(f"{a.count:,} waiting updates ({a.per_frame} a push), median of {a.runs}: {lb.median(rss):.0f} bytes an update (RSS), "
              f"{lb.median(peak):.0f} (peak RSS), {lb.median(heap):.0f} (heap in use); {lb.load()}")
    finally:
        fake.close()
        service.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
