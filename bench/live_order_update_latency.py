"""Pushed order updates into the strategy: the engine against a bare Python floor.

The fake exchange runs in a process of its own and pushes Bybit order
updates on the account's private stream. Each contender runs in a process of
its own, pinned to the same cores (`--cpus`), one after the other against the
same fake, the order alternating from run to run:

- orvane: a Python strategy in a Live run of the engine (candles from the
  local data service, in a process of its own), whose ``on_order_update``
  notes the time;
- floor: a bare `websockets` client on the same private stream (Bybit's
  login and subscription), `json.loads` of each frame and an async handler
  per order that notes the time.

Modes:

- steady: `--count` pushes, one every `--interval-ms` (10,000 at 1 ms). The
  fake logs the moment each frame is written (CLOCK_MONOTONIC, shared by the
  processes of one machine); the handler notes the same clock when entered.
  Each push carries its number in ``orderLinkId``, so every entry is matched
  with its write: p50, p99 and max of the difference.
- burst: `--burst-count` pushes written back to back as fast as the socket
  takes them (200,000). The sustained rate into the handler (first to last
  entry), how many were lost or came out of order, whether the run goes on,
  and the peak resident memory over the start of the burst.

Both modes give each contender's CPU time (every thread, user and system)
per update and its voluntary context switches per update over the
measurement window, and its thread count. Every figure is the median of
`--runs` runs (3) and is printed with its ratio to the floor's and the
target the ratio is held to. `--round-trip` hands over to
bench/live_round_trip.py (sequential signed orders).

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_order_update_latency.py [--steady] [--burst]
        [--runs 3] [--count 10000] [--interval-ms 1] [--burst-count 200000] [--cpus 4-7] [--fake-cpus 0-3]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _live_bench as lb  # noqa: E402

CONTENDERS = ("orvane", "floor")
FLOOR = "floor"
PREFIX = "bench-"


def _orders() -> list[dict]:
    return [lb.fixture("bybit_order", {"orderLinkId": PREFIX})]


def _now() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


# ------------------------------------------------------------------ what the handlers note

class Steady:
    """The entry time of each update, by client order id."""

    def __init__(self, count: int):
        self.count = count
        self.entered: dict[str, int] = {}
        self.all_in = asyncio.Event()

    def note(self, client_order_id: str) -> None:
        self.entered.setdefault(client_order_id, _now())
        if len(self.entered) >= self.count:
            self.all_in.set()

    def result(self) -> dict:
        return {"entered": self.entered}


class Burst:
    """How many updates came, how many out of order, the first and last entry."""

    def __init__(self, count: int):
        self.count = count
        self.seen = 0
        self.out_of_order = 0
        self.first = self.last = 0
        self.all_in = asyncio.Event()

    def note(self, client_order_id: str) -> None:
        now = _now()
        if self.seen == 0:
            self.first = now
        self.last = now
        if client_order_id != f"{PREFIX}{self.seen}":
            self.out_of_order += 1
        self.seen += 1
        if self.seen >= self.count:
            self.all_in.set()

    def result(self) -> dict:
        return {"seen": self.seen, "out_of_order": self.out_of_order, "first": self.first, "last": self.last}


def _notes(mode: str, count: int) -> Steady | Burst:
    return Steady(count) if mode == "steady" else Burst(count)


def _timeout(mode: str, count: int, interval_ms: float) -> float:
    return 60 + (count * interval_ms / 1000.0 if mode == "steady" else count / 1000.0)


# ------------------------------------------------------------------ contenders (children)

async def orvane_child(mode: str, count: int, interval_ms: float) -> dict:
    from testing.quiet_strategy import QuietStrategy

    notes = _notes(mode, count)

    class Recorder(QuietStrategy):
        async def on_order_update(self, trader, update):
            notes.note(update.client_order_id)

    async with lb.orvane_live_run(Recorder()) as run:
        lb.ready()
        await lb.wait_go()
        window = lb.Window()
        try:
            await asyncio.wait_for(notes.all_in.wait(), _timeout(mode, count, interval_ms))
        except asyncio.TimeoutError:
            pass
        usage = window.close()
        going = not run.done()
    return {**notes.result(), **usage, "going": going}


async def floor_child(mode: str, count: int, interval_ms: float) -> dict:
    notes = _notes(mode, count)

    async def on_order_update(update: dict) -> None:
        notes.note(update["orderLinkId"])

    async with lb.bybit_order_stream() as ws:
        lb.ready()
        await lb.wait_go()
        window = lb.Window()
        reader = asyncio.ensure_future(lb.read_order_updates(ws, on_order_update))
        try:
            await asyncio.wait_for(notes.all_in.wait(), _timeout(mode, count, interval_ms))
        except asyncio.TimeoutError:
            pass
        usage = window.close()
        going = not reader.done()
        reader.cancel()
    return {**notes.result(), **usage, "going": going}


def child_main(argv: list[str]) -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--child", choices=CONTENDERS, required=True)
    p.add_argument("--mode", choices=("steady", "burst"), required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--interval-ms", type=float, default=1.0)
    a = p.parse_args(argv)
    body = orvane_child if a.child == "orvane" else floor_child
    lb.report(asyncio.run(body(a.mode, a.count, a.interval_ms)))
    return 0


# ------------------------------------------------------------------ parent

def measure(fake: lb.FakeExchange, service: lb.DataService, contender: str, mode: str, count: int,
            interval_ms: float, cpus: set[int] | None) -> dict:
    """One run of one contender; the raw figures."""
    fake.wait_closed()
    fake.admin("reset", {})
    env = {**fake.env, **(service.env if contender == "orvane" else {})}
    child = lb.Child(__file__, contender, ["--mode", mode, "--count", str(count), "--interval-ms", str(interval_ms)],
                     env, cpus)
    try:
        fake.admin("wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
        time.sleep(1.0)  # whatever a subscription starts (the engine's refresh of active orders) is over
        child.go()
        body = {"protocol": "bybit", "count": count, "sequence_field": "orderLinkId", "orders": _orders()}
        if mode == "steady":
            fake.admin("push_series", {**body, "interval_ms": interval_ms})
        else:
            fake.admin("push_burst", body)
        got = child.result(_timeout(mode, count, interval_ms) + 60)
    finally:
        child.close()
    n = max(count, 1)
    out = {"cpu_us": got["cpu_s"] * 1e6 / n, "voluntary": got["voluntary"] / n, "threads": got["threads"],
           "going": got["going"],
           # Each thread's part, to see which one sets the pace.
           "cpu_us_by_thread": {k: round(v * 1e6 / n, 2) for k, v in got.get("cpu_s_by_thread", {}).items()}}
    if mode == "steady":
        written: dict[str, int] = {}
        for p in fake.admin("pushes", protocol="bybit"):
            for o in json.loads(p["data"])["data"]:
                written[o["orderLinkId"]] = p["mono_ns"]
        lat = sorted((t - written[k]) / 1000.0 for k, t in got["entered"].items() if k in written)
        out.update(matched=len(lat), lost=count - len(got["entered"]))
        if lat:
            out.update(p50=lb.percentile(lat, 50), p99=lb.percentile(lat, 99), max=lat[-1],
                       over_2ms=sum(v > 2000 for v in lat))
    else:
        bursts = fake.admin("bursts")
        first_write = bursts[0]["first"]["mono_ns"] if bursts and bursts[0]["first"] else 0
        last_write = bursts[0]["last"]["mono_ns"] if bursts and bursts[0]["last"] else 0
        sustained = (got["last"] - got["first"]) / 1e9
        out.update(seen=got["seen"], lost=count - got["seen"], out_of_order=got["out_of_order"],
                   rate=(got["seen"] - 1) / sustained if sustained > 0 else 0.0,
                   total_s=(got["last"] - first_write) / 1e9 if first_write else 0.0,
                   # The entry of the last update after the fake wrote it: near 0 when the
                   # fake's writing, not the contender, set the pace.
                   behind_ms=(got["last"] - last_write) / 1e6 if last_write else 0.0,
                   rss_mib=got["rss_peak"] / (1 << 20), rss_over_mib=(got["rss_peak"] - got["rss_before"]) / (1 << 20))
    return out


def run_mode(fake: lb.FakeExchange, service: lb.DataService, mode: str, count: int, interval_ms: float,
             runs: int, cpus: set[int] | None, contenders: list[str]) -> list[lb.Row]:
    figures: dict[str, list[dict]] = {c: [] for c in contenders}
    for i in range(runs):
        order = contenders if i % 2 == 0 else list(reversed(contenders))
        for c in order:
            m = measure(fake, service, c, mode, count, interval_ms, cpus)
            figures[c].append(m)
            shown = {k: (round(v, 1) if isinstance(v, float) else v) for k, v in m.items()}
            print(f"  {mode} run {i + 1} {c}: {shown}  ({lb.load()})", flush=True)

    def values(key: str) -> dict[str, list[float]]:
        return {c: [m[key] for m in ms if key in m] for c, ms in figures.items()}

    common = [lb.Row("CPU per update", "us", values("cpu_us"), FLOOR),
              lb.Row("voluntary switches per update", "", values("voluntary"), FLOOR, fmt="{:.2f}"),
              lb.Row("threads", "", values("threads"), FLOOR)]
    if mode == "steady":
        return [lb.Row("p50", "us", values("p50"), FLOOR, at_most=1.5),
                lb.Row("p99", "us", values("p99"), FLOOR, at_most=1.1),
                lb.Row("max", "us", values("max"), FLOOR),
                lb.Row("over 2 ms", "updates", values("over_2ms"), FLOOR),
                lb.Row("lost", "updates", values("lost"), FLOOR), *common]
    return [lb.Row("rate into the handler", "/s", values("rate"), FLOOR, at_least=1.0),
            lb.Row("lost", "updates", values("lost"), FLOOR),
            lb.Row("out of order", "updates", values("out_of_order"), FLOOR),
            lb.Row("first write -> last entry", "s", values("total_s"), FLOOR, fmt="{:.2f}"),
            lb.Row("last write -> last entry", "ms", values("behind_ms"), FLOOR, fmt="{:.1f}"),
            lb.Row("peak RSS", "MiB", values("rss_mib"), FLOOR, fmt="{:.1f}"),
            lb.Row("peak RSS over the burst's start", "MiB", values("rss_over_mib"), FLOOR, fmt="{:+.1f}"),
            *common]


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--round-trip" in argv:
        import live_round_trip  # type: ignore[import-not-found]
        return live_round_trip.main([a for a in argv if a != "--round-trip"])
    if "--child" in argv:
        return child_main(argv)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steady", action="store_true", help="the steady mode (with --burst: both; default both)")
    parser.add_argument("--burst", action="store_true", help="the burst mode")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--count", type=int, default=10_000, help="steady: pushes")
    parser.add_argument("--interval-ms", type=float, default=1.0, help="steady: between pushes")
    parser.add_argument("--burst-count", type=int, default=200_000, help="burst: pushes")
    parser.add_argument("--cpus", default="4-7", help="cores of every contender ('' for none)")
    parser.add_argument("--fake-cpus", default="0-3", help="cores of the fake and the data service ('' for none)")
    parser.add_argument("--only", choices=CONTENDERS, action="append", help="run only these contenders")
    args = parser.parse_args(argv)
    modes = [m for m in ("steady", "burst") if getattr(args, m)] or ["steady", "burst"]
    contenders = [c for c in CONTENDERS if not args.only or c in args.only]
    cpus, fake_cpus = lb.parse_cpus(args.cpus), lb.parse_cpus(args.fake_cpus)
    available = os.sched_getaffinity(0)
    cpus = cpus & available if cpus else None
    fake_cpus = fake_cpus & available if fake_cpus else None
    print(f"contenders on cores {sorted(cpus) if cpus else 'any'}, the fake and the data service on "
          f"{sorted(fake_cpus) if fake_cpus else 'any'}; {lb.load()}")
    fake = lb.FakeExchange(fake_cpus)
    service = lb.DataService(fake_cpus)
    failed = False
    try:
        for mode in modes:
            count = args.count if mode == "steady" else args.burst_count
            rows = run_mode(fake, service, mode, count, args.interval_ms, args.runs, cpus, contenders)
            what = (f"{count:,} pushes at one per {args.interval_ms:g} ms" if mode == "steady"
                    else f"{count:,} pushes back to back")
            lb.print_table(f"{mode}: {what}; medians of {args.runs} runs; {lb.load()}", rows, contenders, FLOOR)
            lost = next(r for r in rows if r.name == "lost")
            failed |= any(v != 0 for v in lost.medians.values())
    finally:
        service.close()
        fake.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
