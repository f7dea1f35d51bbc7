"""The strategy's order round trip: a signed limit order, call -> answer.

The same fake exchange (in a process of its own, its book reset before each
run) takes `--count` sequential signed Bybit limit orders from two
contenders, each in a fresh process pinned to the same cores (`--cpus`):

- orvane: a live run (candles from the local data service, also in a
  process of its own; the account's private stream subscribed) whose
  strategy awaits ``trader.open(...)`` for each order, one after the other;
- floor: a bare asyncio script, one ``aiohttp`` session, POSTing each order
  to ``/v5/order/create`` with Bybit's signature and reading the answer.

The fake pushes every new order on the account's private stream before it
answers, so orvane's figures include the handling of that update (on to the
strategy's ``on_order_update``); `--no-pushes` silences the stream once it
has subscribed, to see the round trip alone. The floor subscribes to no
stream, so the fake answers it without writing a push first;
`--floor-stream` has the floor subscribe to the private stream too and read
each pushed update (``json.loads`` and an async handler), so that both
contenders cost the fake the same and both handle their orders' updates.

Each contender first places `--warmup` orders that are not counted. For the
counted ones it prints p50 and p99 of call -> answer, and the CPU the whole
process spent over their span (getrusage: user + system time, voluntary and
involuntary context switches), per order. The runs are interleaved
(orvane, floor, orvane, ...) `--rounds` times and each figure is the median
of the rounds, printed with its ratio to the floor's. Targets: p50 at most
1.0x the floor, CPU per order at most the floor's.

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_round_trip.py [--count 2000] [--rounds 3] [--threads]
    PYTHONPATH=build/dev/python .venv/bin/python bench/live_order_update_latency.py --round-trip [same options]

`--threads` adds each kind of thread's CPU and voluntary switches per order
(the engine's threads are named: lx-pool, lx-rest-io, lx-ws-io).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import hashlib
import hmac
import json
import os
import resource
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _live_bench as lb  # noqa: E402

PRICE, QTY = 49000.0, 0.01
RECV_WINDOW = "5000"
TARGET_P50_RATIO = 1.0
TARGET_CPU_RATIO = 1.0


def thread_times() -> dict[int, tuple[str, int, int]]:
    """Per thread of this process: its name, CPU time (ns) and voluntary
    context switches so far."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            base = f"/proc/self/task/{tid}"
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            with open(f"{base}/status") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration, ValueError):
            continue  # a thread that ended meanwhile
        out[int(tid)] = (name, cpu_ns, switches)
    return out


class Span:
    """The process's CPU time and context switches from here to `stop()`,
    in all and per kind of thread (by thread name)."""

    def __init__(self):
        self.threads = thread_times()
        self.start = resource.getrusage(resource.RUSAGE_SELF)

    def stop(self, orders: int) -> dict:
        end = resource.getrusage(resource.RUSAGE_SELF)
        threads = thread_times()
        cpu = (end.ru_utime - self.start.ru_utime) + (end.ru_stime - self.start.ru_stime)
        per_kind: dict[str, list[float]] = {}
        for tid, (name, cpu_ns, switches) in threads.items():
            _, cpu0, switches0 = self.threads.get(tid, (name, 0, 0))
            kind = per_kind.setdefault("main" if tid == os.getpid() else name, [0.0, 0.0, 0])
            kind[0] += (cpu_ns - cpu0) / 1000.0 / orders
            kind[1] += (switches - switches0) / orders
            kind[2] += 1
        return {"cpu_us": cpu * 1e6 / orders,
                "vcsw": (end.ru_nvcsw - self.start.ru_nvcsw) / orders,
                "ivcsw": (end.ru_nivcsw - self.start.ru_nivcsw) / orders,
                "threads": {k: {"cpu_us": round(v[0], 1), "vcsw": round(v[1], 2), "count": v[2]}
                            for k, v in sorted(per_kind.items()) if v[0] >= 1.0 or v[1] >= 0.05}}


async def timed_orders(place, warmup: int, count: int) -> dict:
    """Places `warmup` orders, then `count` timed ones; their latencies (us)
    and the process's CPU over the timed span."""
    for i in range(warmup):
        await place(i)
    latencies = []
    span = Span()
    for i in range(warmup, warmup + count):
        t0 = time.perf_counter_ns()
        await place(i)
        latencies.append((time.perf_counter_ns() - t0) / 1000.0)
    result = span.stop(count)
    latencies.sort()
    result.update(p50=lb.percentile(latencies, 50), p99=lb.percentile(latencies, 99))
    return result


# ------------------------------------------------------------------- orvane

async def orvane_child(args) -> dict:
    from orvane.models import Exchange, OrderSide, Symbol

    btc = Symbol("BTC", "USDT")
    async with lb.orvane_trader(args.fake_url) as trader:
        if args.no_pushes:  # the connection stays open; nothing more reaches the engine on it
            await asyncio.to_thread(lb.admin, args.fake_url, "silence", {"protocol": "bybit"})

        async def place(i: int):
            answer = await trader.open(Exchange.BybitLinear, btc, OrderSide.Buy, QTY, limit=PRICE)
            if not answer.client_order_id:
                raise RuntimeError(f"order {i}: no client order id in {answer!r}")

        return await timed_orders(place, args.warmup, args.count)


# ------------------------------------------------------------------- floor

@contextlib.asynccontextmanager
async def private_stream(args):
    """With `--floor-stream`: the account's private stream, logged in and
    subscribed to its orders, each pushed update read by a task of its own
    until the block ends; nothing otherwise."""
    if not args.floor_stream:
        yield
        return
    updates = []

    async def on_order_update(update: dict) -> None:
        updates.append(update["orderLinkId"])

    async with lb.bybit_order_stream() as ws:
        reader = asyncio.ensure_future(lb.read_order_updates(ws, on_order_update))
        try:
            yield
        finally:
            reader.cancel()
        if not updates:
            raise RuntimeError("the floor's private stream brought no order update")


async def floor_child(args) -> dict:
    import aiohttp

    url = os.environ["ORVANE_BYBIT_REST_URL"].rstrip("/") + "/v5/order/create"
    secret = lb.BYBIT_SECRET.encode()
    prefix = f"floor{os.getpid()}-"
    async with private_stream(args), aiohttp.ClientSession() as session:

        async def place(i: int):
            body = json.dumps({"category": "linear", "orderLinkId": f"{prefix}{i}", "orderType": "Limit",
                               "positionIdx": "0", "price": "49000", "qty": "0.01", "reduceOnly": False,
                               "side": "Buy", "symbol": "BTCUSDT", "timeInForce": "GTC"}, separators=(",", ":"))
            ts = str(int(time.time() * 1000))
            sign = hmac.new(secret, (ts + lb.BYBIT_KEY + RECV_WINDOW + body).encode(), hashlib.sha256).hexdigest()
            headers = {"X-BAPI-API-KEY": lb.BYBIT_KEY, "X-BAPI-TIMESTAMP": ts, "X-BAPI-RECV-WINDOW": RECV_WINDOW,
                       "X-BAPI-SIGN": sign, "Content-Type": "application/json"}
            async with session.post(url, data=body, headers=headers) as r:
                answer = await r.json()
            if answer.get("retCode") != 0:
                raise RuntimeError(f"order {i} refused: {answer}")

        return await timed_orders(place, args.warmup, args.count)


def child_main(args) -> None:
    lb.run_pinned(args.cpus, lambda: (orvane_child if args.child == "orvane" else floor_child)(args))


# ------------------------------------------------------------------- parent

def run_child(kind: str, args, env: dict) -> dict:
    cmd = [sys.executable, __file__, "--child", kind, "--count", str(args.count), "--warmup", str(args.warmup),
           "--cpus", args.cpus, "--fake-url", env["ORVANE_BYBIT_REST_URL"]] + (["--no-pushes"] if args.no_pushes else []) \
        + (["--floor-stream"] if args.floor_stream else [])
    return lb.result_of(cmd, env, f"the {kind} run")


def measure(args) -> dict[str, list[dict]]:
    runs: dict[str, list[dict]] = {"orvane": [], "floor": []}
    side = lb.parse_cpus(args.side_cpus)
    with contextlib.closing(lb.DataService(side)) as service, contextlib.closing(lb.FakeExchange(side)) as fake:
        env = dict(os.environ, **service.env, **fake.env)
        env.pop("ORVANE_BROKER_CODE", None)
        kinds = [k for k in ("orvane", "floor") if args.only in (None, k)]
        for r in range(args.rounds):
            for kind in kinds:
                fake.admin("reset", {})
                fake.admin("mark", {"symbol": "BTCUSDT", "price": "50000"})
                result = run_child(kind, args, env)
                result["load"] = lb.load()
                runs[kind].append(result)
                print(f"round {r + 1} {kind:6}: p50 {result['p50']:7.0f} us  p99 {result['p99']:7.0f} us  "
                      f"CPU {result['cpu_us']:6.0f} us/order  {result['vcsw']:5.1f} vcsw  "
                      f"{result['ivcsw']:5.1f} ivcsw  ({result['load']})", flush=True)
                if args.threads:
                    for name, t in result["threads"].items():
                        print(f"    {name:16} x{t['count']:<2} CPU {t['cpu_us']:7.1f} us/order  "
                              f"{t['vcsw']:6.2f} vcsw/order")
    return runs


def report(runs: dict[str, list[dict]]) -> int:
    def median(kind: str, field: str) -> float:
        return statistics.median(r[field] for r in runs[kind])

    fields = [("p50", "call -> answer p50 (us)"), ("p99", "call -> answer p99 (us)"),
              ("cpu_us", "CPU per order (us)"), ("vcsw", "voluntary switches per order"),
              ("ivcsw", "involuntary switches per order")]
    have_floor = bool(runs["floor"])
    print(f"\nround trip, medians of {max(len(v) for v in runs.values())} interleaved rounds ({lb.load()}):")
    print(f"{'':32} {'orvane':>10} {'floor':>10} {'ratio':>7}")
    for field, name in fields:
        o = median("orvane", field) if runs["orvane"] else float("nan")
        f = median("floor", field) if have_floor else float("nan")
        ratio = o / f if have_floor and runs["orvane"] and f > 0 else float("nan")
        print(f"{name:32} {o:10.1f} {f:10.1f} {ratio:6.2f}x")
    if not (have_floor and runs["orvane"]):
        return 0
    p50_ok = median("orvane", "p50") <= TARGET_P50_RATIO * median("floor", "p50")
    cpu_ok = median("orvane", "cpu_us") <= TARGET_CPU_RATIO * median("floor", "cpu_us")
    print(f"target p50 <= {TARGET_P50_RATIO}x the floor: {'met' if p50_ok else 'missed'}; "
          f"CPU per order <= the floor's: {'met' if cpu_ok else 'missed'}")
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--count", type=int, default=2000, help="timed orders per run")
    parser.add_argument("--warmup", type=int, default=50, help="orders placed before the timed ones")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved runs of each contender")
    parser.add_argument("--cpus", default="4-7", help="the cores both contenders are pinned to")
    parser.add_argument("--side-cpus", default="0-3", help="the cores of the fake exchange and data service")
    parser.add_argument("--only", choices=["orvane", "floor"], help="run one contender only")
    parser.add_argument("--threads", action="store_true", help="also print CPU and switches per kind of thread")
    parser.add_argument("--no-pushes", action="store_true",
                        help="diagnostic: the fake stops pushing order updates to the engine once its stream has "
                             "subscribed, so orvane's figures hold the round trip alone, without the handling of "
                             "each order's pushed update")
    parser.add_argument("--floor-stream", action="store_true",
                        help="the floor subscribes to the account's private stream too and reads each order's "
                             "pushed update, so the fake writes the same pushes for both contenders")


def run(args) -> int:
    return report(measure(args))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_arguments(parser)
    parser.add_argument("--child", choices=["orvane", "floor"], help=argparse.SUPPRESS)
    parser.add_argument("--fake-url", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(args)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
