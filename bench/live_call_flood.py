"""A flood of trader calls: placements gathered at once, all waiting together.

A live run (candles from the local data service, the fake exchange's Bybit
account, each in a process of its own) gathers `--sizes` signed limit
placements at once (``asyncio.gather`` of ``trader.open(...)``, each with a
client order id of its own) while the fake answers each placement
`--delay-ms` late. The engine serves them one at a time, so every call
waits for the ones before it; what is measured is the time from the
gather's start to its last answer, and how the calls ended (placed with
their own answer, or failed).

Each size runs in a fresh child process pinned to `--cpus`, the fake's book
reset first; the sizes are interleaved `--rounds` times and each figure is
the median of the rounds. The work grows with the count alone, so the time
of the largest size over the smallest's should be about the ratio of the
counts (5.0 for 5,000 / 1,000). The fake's own CPU time per call is printed
too: the fake looks a new order's client order id up among all of its
orders, so its share grows with the count, and the ratio of the time less
the fake's CPU time is the engine's side alone.

With `--cancel`, the first placement is answered `--hold-s` late, so the
others all wait behind it, and the tasks awaiting them are cancelled, newest
first: what is measured is the time from the first cancel until every
cancelled call is done (withdrawn and failed), which should grow with the
count alone (16,000 / 2,000: about 8).

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_call_flood.py [--sizes 1000 5000] [--rounds 1]
    PYTHONPATH=build/dev/python .venv/bin/python bench/live_call_flood.py --cancel --sizes 2000 16000
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import re
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _live_bench as lb  # noqa: E402

PRICE, QTY = 49000.0, 0.01


# ------------------------------------------------------------------- child

async def flood_child(args) -> dict:
    from orvane.models import Exchange, OrderSide, Symbol

    btc = Symbol("BTC", "USDT")
    outcomes = {"own answer": 0, "another's answer": 0, "failed": 0}
    failures: dict[str, int] = {}
    slowest_failure = 0.0

    async with lb.orvane_trader(args.fake_url) as trader:
        start = time.perf_counter()

        async def place(i: int) -> None:
            nonlocal slowest_failure
            cid = f"flood{i}"
            try:
                answer = await trader.open(Exchange.BybitLinear, btc, OrderSide.Buy, QTY, limit=PRICE,
                                           client_order_id=cid)
            except Exception as e:  # noqa: BLE001 - counted
                outcomes["failed"] += 1
                text = re.sub(r"flood\d+", "flood<i>", str(e))[:200]
                failures[text] = failures.get(text, 0) + 1
                slowest_failure = max(slowest_failure, time.perf_counter() - start)
                return
            outcomes["own answer" if answer.client_order_id == cid else "another's answer"] += 1

        if args.cancel:
            # The first holds the engine; the rest wait behind it until their
            # tasks are cancelled, newest first.
            held = asyncio.ensure_future(place(0))
            tasks = [asyncio.ensure_future(place(i)) for i in range(1, args.count)]
            await asyncio.sleep(1.0)
            start = time.perf_counter()
            for t in reversed(tasks):
                t.cancel()
            await asyncio.wait(tasks)
            elapsed = time.perf_counter() - start
            outcomes["failed"] = sum(1 for t in tasks if t.cancelled())
            await held
            return {"count": args.count, "seconds": elapsed, "outcomes": outcomes, "failures": {},
                    "slowest_failure_s": 0.0}
        await asyncio.gather(*(place(i) for i in range(args.count)))
        elapsed = time.perf_counter() - start
    return {"count": args.count, "seconds": elapsed, "outcomes": outcomes,
            "failures": dict(sorted(failures.items(), key=lambda kv: -kv[1])[:3]),
            "slowest_failure_s": slowest_failure}


def child_main(args) -> None:
    lb.run_pinned(args.cpus, lambda: flood_child(args))


# ------------------------------------------------------------------- parent

def cpu_seconds(pid: int) -> float:
    """The CPU time (user + system) process `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_child(count: int, args, env: dict) -> dict:
    cmd = [sys.executable, __file__, "--child", "--count", str(count), "--cpus", args.cpus,
           "--fake-url", env["ORVANE_BYBIT_REST_URL"]] + (["--cancel"] if args.cancel else [])
    return lb.result_of(cmd, env, f"the run of {count}", args.timeout)


def measure(args) -> dict[int, list[dict]]:
    runs: dict[int, list[dict]] = {n: [] for n in args.sizes}
    side = lb.parse_cpus(args.side_cpus)
    with contextlib.closing(lb.DataService(side)) as service, contextlib.closing(lb.FakeExchange(side)) as fake:
        env = dict(os.environ, **service.env, **fake.env)
        env.pop("ORVANE_BROKER_CODE", None)
        for r in range(args.rounds):
            for count in args.sizes:
                fake.admin("reset", {})
                fake.admin("mark", {"symbol": "BTCUSDT", "price": "50000"})
                if args.cancel:
                    fake.admin("rest_fault", {"mode": "late", "count": 1, "delay_ms": args.hold_s * 1000})
                else:
                    fake.admin("rest_fault", {"mode": "late", "count": count, "delay_ms": args.delay_ms})
                fake_cpu = cpu_seconds(fake.proc.pid)
                result = run_child(count, args, env)
                result["fake_cpu_s"] = cpu_seconds(fake.proc.pid) - fake_cpu
                runs[count].append(result)
                o = result["outcomes"]
                own, others, failed = o["own answer"], o["another's answer"], o["failed"]
                print(f"round {r + 1} {count:6,} calls: {result['seconds']:7.2f} s  "
                      f"{result['seconds'] / count * 1e3:6.2f} ms/call  own answer {own:,}  "
                      f"another's {others:,}  failed {failed:,}  fake CPU {result['fake_cpu_s'] / count * 1e3:.2f} ms/call"
                      + (f" (the last {result['slowest_failure_s']:.0f} s in)" if failed else "")
                      + f"  ({lb.load()})", flush=True)
                for text, n in result["failures"].items():
                    print(f"    {n:,} x {text}")
    return runs


def report(runs: dict[int, list[dict]], sizes: list[int]) -> None:
    secs = {n: statistics.median(r["seconds"] for r in runs[n]) for n in sizes}
    fake = {n: statistics.median(r["fake_cpu_s"] for r in runs[n]) for n in sizes}
    print(f"\ngathered calls, medians of {max(len(v) for v in runs.values())} rounds ({lb.load()}):")
    for n in sizes:
        print(f"{n:8,} calls: {secs[n]:8.2f} s  ({secs[n] / n * 1e3:.2f} ms/call; the fake's CPU "
              f"{fake[n] / n * 1e3:.2f} ms/call)")
    small, large = min(sizes), max(sizes)
    if small != large:
        print(f"time {large:,} / {small:,}: {secs[large] / secs[small]:.2f}x (counts {large / small:.1f}x); "
              f"less the fake's CPU: {(secs[large] - fake[large]) / (secs[small] - fake[small]):.2f}x")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000], help="calls gathered per run")
    parser.add_argument("--delay-ms", type=float, default=2.0, help="how late the fake answers each placement")
    parser.add_argument("--rounds", type=int, default=1, help="interleaved runs of each size")
    parser.add_argument("--cancel", action="store_true",
                        help="cancel the calls waiting behind a held one instead of awaiting them")
    parser.add_argument("--hold-s", type=float, default=10.0, help="with --cancel: how late the first is answered")
    parser.add_argument("--cpus", default="4-7", help="the cores the live run is pinned to")
    parser.add_argument("--side-cpus", default="0-3", help="the cores of the fake exchange and data service")
    parser.add_argument("--timeout", type=float, default=900, help="seconds a run may take at the most")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--fake-url", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(args)
        return 0
    report(measure(args), args.sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
