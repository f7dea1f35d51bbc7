"""Memory over a long live run: does it level off?

A Live run of the engine against the fake exchange (a Bybit linear account)
and the local data service, in a process of its own, under a steady load:

- orders at `--rate` a second, in a cycle of a market buy and a market sell
  (each filled at once) and a resting limit buy that the next cycle cancels;
- a one-minute candle topic and a one-minute data series, the service's clock
  running `--clock-speed` times as fast (60: a candle and a row a second).

The run warms up for `--warmup` seconds, keeps the load for `--minutes`, then
stays quiet for `--quiet` seconds (candles and rows, no orders). Every
`--sample` seconds the child notes its resident memory (VmRSS), the bytes
its C heap holds in use (glibc's mallinfo2: every arena and mapped block),
Python's own allocations (tracemalloc), its thread count and the orders,
order updates, candles and rows so far.

The figures: the growth per order over the last `--last` minutes of the load
(heap and RSS slopes against time, less what the rows account for at the
quiet phase's rate, over the orders' rate), and the growth per row over the
quiet phase, where only rows come. A run whose memory levels off shows a few
bytes per order at most; a per-order record kept for good shows hundreds.

The trader remembers what it reported of the last 16,384 orders (`--bound`):
a run that places more shows the growth per order before that many orders
(what each order costs while the record fills) and after it (flat: the
oldest order is forgotten as each new one comes). `--rate 50 --minutes 10`
goes well past it.

    PYTHONPATH=build/dev/python .venv/bin/python bench/live_memory.py [--minutes 3] [--rate 5]
        [--warmup 30] [--quiet 60] [--last MIN] [--sample 5] [--clock-speed 60] [--bound N] [--json FILE]

Only 127.0.0.1: the fake and the service listen on loopback.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import json
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _live_bench as lb  # noqa: E402

CANDLES = "candles-1m-BTC/USDT-bybit"
SERIES = "coinglass|1m|futures/open-interest?symbol=BTC"
RESTING_PRICE = 30000.0  # far below the fake's BTC mark: the limit rests until cancelled
QTY = 0.001


# ------------------------------------------------------------------ the child's figures

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_reader():
    """The bytes the C heap holds in use (allocated, not yet freed), or None
    where the C library has no mallinfo2."""
    libc = ctypes.CDLL(None)
    try:
        fn = libc.mallinfo2
    except AttributeError:
        return lambda: None
    fn.restype = _MallInfo2

    def read() -> int:
        m = fn()
        return int(m.uordblks + m.hblkhd)
    return read


class Counts:
    def __init__(self) -> None:
        self.orders = self.updates = self.candles = self.rows = self.failures = 0
        self.last_failure = ""


def _sample(t0: float, heap, counts: Counts, phase: str) -> dict:
    return {"t": time.monotonic() - t0, "phase": phase, "rss": lb.memory("VmRSS"), "heap": heap(),
            "py": tracemalloc.get_traced_memory()[0], "threads": len(os.listdir("/proc/self/task")),
            "orders": counts.orders, "updates": counts.updates, "candles": counts.candles, "rows": counts.rows}


async def child(args: argparse.Namespace) -> dict:
    from orvane.models import Exchange, OrderParams, OrderSide, RuntimeConfig, RuntimeMode, Symbol
    from orvane.runtime import Runtime
    from testing.live_setup import bybit_keys_file
    from testing.quiet_strategy import QuietStrategy

    counts = Counts()
    btc = Symbol("BTC", "USDT")
    traders: list = []

    class Load(QuietStrategy):
        async def on_init(self, trader):
            traders.append(trader)

        async def on_candle_closed(self, trader, topic, symbol):
            counts.candles += 1

        async def on_datasource_interval(self, trader, topic, rows):
            counts.rows += len(rows)

        async def on_order_update(self, trader, update):
            counts.updates += 1

    async def act(trader, step: int, resting: list[str]) -> None:
        kind = step % 3
        try:
            if kind == 0:
                await trader.order(OrderParams(symbol=btc, quantity=QTY, side=OrderSide.Buy,
                                               exchange=Exchange.BybitLinear))
            elif kind == 1:
                await trader.order(OrderParams(symbol=btc, quantity=QTY, side=OrderSide.Sell,
                                               exchange=Exchange.BybitLinear))
            else:
                if resting:
                    await trader.cancel(Exchange.BybitLinear, btc, resting.pop())
                placed = await trader.order(OrderParams(symbol=btc, quantity=QTY, side=OrderSide.Buy,
                                                        limit=RESTING_PRICE, exchange=Exchange.BybitLinear))
                resting.append(placed.client_order_id)
            counts.orders += 1
        except Exception as e:  # noqa: BLE001 - counted and shown, the load goes on
            counts.failures += 1
            counts.last_failure = str(e).splitlines()[0][:200] if str(e) else type(e).__name__

    heap = _heap_reader()
    samples: list[dict] = []
    with tempfile.TemporaryDirectory() as tmp:
        keys = bybit_keys_file(Path(tmp), lb.BYBIT_KEY, lb.BYBIT_SECRET)
        config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[SERIES], candle_topics=[CANDLES],
                               data_count=3, active_order_interval=1, api_key=lb.DATA_KEY,
                               api_secret=lb.DATA_SECRET, exchange_keys=str(keys))
        runtime = Runtime()
        await runtime.connect(config, Load())
        run = asyncio.ensure_future(runtime.start())
        try:
            lb.ready()
            await lb.wait_go()
            print("GOING", flush=True)
            deadline = time.monotonic() + 60
            while not traders and time.monotonic() < deadline and not run.done():
                await asyncio.sleep(0.05)
            if not traders:
                raise SystemExit("the run never called on_init")
            trader = traders[0]
            tracemalloc.start()
            t0 = time.monotonic()
            load_end = args.warmup + args.minutes * 60
            end = load_end + args.quiet
            resting: list[str] = []
            step = 0
            next_sample = 0.0
            while not run.done():
                now = time.monotonic() - t0
                if now >= end:
                    break
                phase = "warmup" if now < args.warmup else "load" if now < load_end else "quiet"
                if now >= next_sample:
                    samples.append(_sample(t0, heap, counts, phase))
                    next_sample += args.sample
                if phase != "quiet":
                    await act(trader, step, resting)
                    step += 1
                    await asyncio.sleep(max(0.0, t0 + step / args.rate - time.monotonic()))
                else:
                    if resting:  # the last resting order ends with the load
                        await act(trader, 2, resting)
                        resting.clear()
                    await asyncio.sleep(min(0.25, max(0.0, t0 + next_sample - time.monotonic())))
            samples.append(_sample(t0, heap, counts, "quiet"))
            going = not run.done()
        finally:
            run.cancel()
            try:
                await run
            except (asyncio.CancelledError, Exception):  # noqa: BLE001 - the run is over either way
                pass
    return {"samples": samples, "going": going, "failures": counts.failures,
            "last_failure": counts.last_failure}


# ------------------------------------------------------------------ parent

def slope(xs: list[float], ys: list[float]) -> float:
    """The least-squares slope of ys over xs (0 with fewer than two points)."""
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return 0.0 if sxx == 0 else sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


def per_order(window: list[dict], what: str) -> float | None:
    """The growth of ``what`` per order over a window of the load (its slope
    against the orders counted), or None for a window too short to tell."""
    if len(window) < 3 or window[-1]["orders"] == window[0]["orders"] or window[0][what] is None:
        return None
    return slope([s["orders"] for s in window], [s[what] for s in window])


def bound_figures(samples: list[dict], bound: int) -> dict:
    """The growth per order before ``bound`` orders (past the warm-up) and
    after it (from 10% past it, so the record is full), where the load went
    that far."""
    load = [s for s in samples if s["phase"] == "load"]
    before = [s for s in load if s["orders"] <= bound]
    after = [s for s in load if s["orders"] >= bound * 1.1]
    out: dict = {}
    for what in ("heap", "rss", "py"):
        for name, window in (("before", before), ("after", after)):
            figure = per_order(window, what)
            if figure is not None:
                out[f"{what}_per_order_{name}_bound"] = figure
    return out


def figures(samples: list[dict], last_s: float) -> dict:
    load = [s for s in samples if s["phase"] == "load"]
    load = [s for s in load if s["t"] >= load[-1]["t"] - last_s] if load else []
    quiet = [s for s in samples if s["phase"] == "quiet"]
    out: dict = {}

    def rate(window: list[dict], key: str) -> float:
        return slope([s["t"] for s in window], [s[key] for s in window])

    for what in ("heap", "rss", "py"):
        if any(s[what] is None for s in samples):
            continue
        per_row = 0.0
        if len(quiet) >= 2 and rate(quiet, "rows") + rate(quiet, "candles") > 0:
            per_row = rate(quiet, what) / (rate(quiet, "rows") + rate(quiet, "candles"))
            out[f"{what}_per_row"] = per_row
            out[f"{what}_quiet_per_s"] = rate(quiet, what)
        if len(load) >= 2 and rate(load, "orders") > 0:
            rows_per_s = rate(load, "rows") + rate(load, "candles")
            out[f"{what}_per_s"] = rate(load, what)
            out[f"{what}_per_order"] = (rate(load, what) - per_row * rows_per_s) / rate(load, "orders")
    if load:
        out["orders_per_s"] = rate(load, "orders")
        out["rows_per_s"] = rate(load, "rows") + rate(load, "candles")
        out["updates_per_order"] = rate(load, "updates") / out["orders_per_s"] if out["orders_per_s"] else 0.0
    return out


def show(samples: list[dict], f: dict, args: argparse.Namespace, result: dict) -> None:
    mib = 1 << 20
    print(f"{'t s':>6} {'phase':>6} {'RSS MiB':>8} {'heap MiB':>9} {'py KiB':>8} {'thr':>4} {'orders':>7} "
          f"{'updates':>8} {'candles':>8} {'rows':>6}")
    for s in samples:
        heap = "-" if s["heap"] is None else f"{s['heap'] / mib:9.2f}"
        print(f"{s['t']:6.0f} {s['phase']:>6} {s['rss'] / mib:8.2f} {heap:>9} {s['py'] / 1024:8.0f} "
              f"{s['threads']:4d} {s['orders']:7d} {s['updates']:8d} {s['candles']:8d} {s['rows']:6d}")
    print(f"\nload: {f.get('orders_per_s', 0):.2f} orders/s ({f.get('updates_per_order', 0):.2f} updates each), "
          f"{f.get('rows_per_s', 0):.2f} candles and rows/s; last {args.last:g} min of the load; "
          f"quiet {args.quiet:g} s; failed calls {result['failures']}"
          + (f" (last: {result['last_failure']})" if result["failures"] else "")
          + ("" if result["going"] else "; THE RUN ENDED"))
    for what, name in (("heap", "C heap in use"), ("rss", "resident (RSS)"), ("py", "Python (tracemalloc)")):
        if f"{what}_per_order" not in f and f"{what}_per_row" not in f:
            continue
        print(f"{name:>22}: {f.get(what + '_per_order', float('nan')):9.1f} B per order, "
              f"{f.get(what + '_per_row', float('nan')):9.1f} B per candle or row, "
              f"{f.get(what + '_per_s', float('nan')):9.1f} B/s under load, "
              f"{f.get(what + '_quiet_per_s', float('nan')):9.1f} B/s quiet")
    for what, name in (("heap", "C heap in use"), ("rss", "resident (RSS)"), ("py", "Python (tracemalloc)")):
        before, after = f.get(f"{what}_per_order_before_bound"), f.get(f"{what}_per_order_after_bound")
        if before is None and after is None:
            continue
        shown = [f"{v:9.1f} B per order {when} {args.bound} orders" for v, when in
                 ((before, "up to"), (after, "past")) if v is not None]
        print(f"{name:>22}: " + ", ".join(shown))


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--minutes", type=float, default=3.0, help="minutes of load (3)")
    p.add_argument("--rate", type=float, default=5.0, help="orders a second (5)")
    p.add_argument("--warmup", type=float, default=30.0, help="seconds of load before the figures (30)")
    p.add_argument("--quiet", type=float, default=60.0, help="seconds without orders at the end (60)")
    p.add_argument("--last", type=float, default=None, help="minutes of the load the figures cover (half of it)")
    p.add_argument("--sample", type=float, default=5.0, help="seconds between samples (5)")
    p.add_argument("--clock-speed", type=float, default=60.0, help="the data service's clock speed (60)")
    p.add_argument("--bound", type=int, default=16384,
                   help="orders the trader remembers: figures before and past it (16384)")
    p.add_argument("--json", help="write the samples and figures to this file")
    args = p.parse_args(argv)
    if args.minutes <= 0 or args.rate <= 0 or args.sample <= 0 or args.warmup < 0 or args.quiet < 0:
        p.error("--minutes, --rate and --sample must be positive; --warmup and --quiet not negative")
    if args.minutes > 24 * 60 or args.rate > 200:
        p.error("--minutes is at most a day and --rate at most 200 a second")
    if args.last is None:
        args.last = args.minutes / 2
    if args.child:
        lb.report(asyncio.run(child(args)))
        return 0

    print(f"{args.minutes:g} min of load at {args.rate:g} orders/s after {args.warmup:g} s of warm-up, then "
          f"{args.quiet:g} s quiet; {lb.load()}", flush=True)
    fake = lb.FakeExchange(None)
    service = lb._Process(["testing.datasource_service", "--port", "0", "--api-key", lb.DATA_KEY,
                           "--api-secret", lb.DATA_SECRET, "--clock-speed", str(args.clock_speed),
                           "--tick", "0.2"], None, "data service")
    try:
        env = {**fake.env, "DATASOURCE_RESTFUL_HOST": service.rest_url, "DATASOURCE_WS_URL": service.ws_url}
        c = lb.Child(__file__, "orvane", argv, env, None)
        try:
            fake.admin("wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
            c.go()
            result = c.result(args.warmup + args.minutes * 60 + args.quiet + 120)
        finally:
            c.close()
    finally:
        service.close()
        fake.close()
    samples = result["samples"]
    f = {**figures(samples, args.last * 60), **bound_figures(samples, args.bound)}
    show(samples, f, args, result)
    if args.json:
        Path(args.json).write_text(json.dumps({"args": vars(args), "figures": f, **result}, indent=1))
    return 0 if result["going"] else 1


if __name__ == "__main__":
    sys.exit(main())
