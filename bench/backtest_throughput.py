"""Backtest throughput and footprint: the engine against a bare asyncio loop.

For each `--candles` size and `--pairs` count, one seeded random walk of
`--candles` one-minute candles per pair (BTC/USDT, then ETH/USDT, ...) is
written as the CSV files the local data service serves, and the
moving-average cross of the example, one per pair, is backtested over them:

- set-up through the service: `setup_backtest` with an empty cache directory
  (the rows come page by page from the service, which runs in a process of
  its own, and the cache file is written);
- set-up from the primed cache: `setup_backtest` again on a new Runtime;
- the candle loop: `start`, candles per second;
- peak RSS of the engine's process (each size and side in a fresh process;
  from the primed cache both over the timed runs in one process and of one
  run alone).

The floor is a bare asyncio loop making the same three handler calls per
candle (update_ringbuffer and update_split_ringbuffer with a fresh one-row
list of a dict of texts, then on_candle_closed), its orders answered at once,
the candles of all pairs in the order of their closes. The loop's time a
candle is given per pair count, beside that of one pair. Each timing is the
fastest of `--repeat` runs in each of `--rounds` child processes, as noise
only slows a run down; the engine's children and the floor's take turns, so
that a slow spell of the machine falls on both.

    PYTHONPATH=build/dev/python .venv/bin/python bench/backtest_throughput.py --candles 200000 1000000
    PYTHONPATH=build/dev/python .venv/bin/python bench/backtest_throughput.py --candles 200000 --pairs 1 5 20
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import datetime as dt
import math
import os
import random
import sys
import tempfile
import time
from pathlib import Path

from _child import child_result, peak_mib, say_result, timed_backtest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

KEY, SECRET = "bench-key", "bench-secret"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
MINUTE_MS = 60_000
# Targets at 1,000,000 candles.
TARGETS = {"peak_mib": 600, "setup_cache_s": 1.5, "setup_service_s": 15.0, "rate": 600_000}


BASES = ["BTC", "ETH", "SOL", "XRP", "ADA", "DOGE", "LTC", "DOT", "LINK", "AVAX", "ATOM", "UNI", "NEAR", "APT",
         "ARB", "OP", "FIL", "ETC", "BCH", "TRX"]


def pair_topics(pairs: int) -> list[str]:
    """The candle topics of the first `pairs` pairs, BTC/USDT's first."""
    if not 1 <= pairs <= len(BASES):
        raise SystemExit(f"--pairs takes 1 to {len(BASES)}")
    return [f"candles-1m-{base}/USDT-bybit" for base in BASES[:pairs]]


class PairsSma:
    """The moving-average cross of examples/sma_cross.py, one per candle
    topic, each trading its own pair: the same work a candle whatever the
    pairs."""

    def __init__(self, topics, fast: int = 10, slow: int = 30, quantity: float = 0.01):
        from sma_cross import SmaCross
        self.by_topic = {t: SmaCross(fast, slow, quantity) for t in topics}
        self.candles = 0

    async def initialize_ringbuffer(self, topics, count, data_map):
        for topic, one in self.by_topic.items():
            for row in data_map.get(topic, []):
                one._push(float(row["close"]))

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        pass

    async def update_ringbuffer(self, topic, rows):
        self.by_topic[topic].last_close = float(rows[-1]["close"])

    async def update_split_ringbuffer(self, topic, rows):
        return True

    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        await self.by_topic[topic].on_candle_closed(trader, topic, symbol)

    async def on_order_update(self, trader, update):
        pass

    async def on_init(self, trader):
        pass

    async def on_backtest_complete(self, trader):
        pass

    async def on_active_order_interval(self, trader, orders):
        pass

    async def on_datasource_interval(self, trader, topic, rows):
        pass

    async def on_periodic_resync(self, trader):
        pass

    async def set_param(self, identifier, value):
        pass

    async def resync_ringbuffer(self, topics, data_map):
        return [True for _ in topics]

    async def resync_split_ringbuffer(self, topics, data_map):
        return [True for _ in topics]

    def on_shutdown(self):
        pass

    def retrieve_data_map(self):
        return {}


def write_candles(path: Path, count: int, seed: int = 7) -> None:
    """`count` one-minute candles whose closes end at START + count - 1
    minutes (the window the backtest asks for), a seeded random walk."""
    rnd = random.Random(seed)
    first = int(START.timestamp() * 1000) - 40 * MINUTE_MS  # room for the warm-up
    price = 40_000.0
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["start_time", "end_time", "open", "high", "low", "close", "volume"])
        for i in range(count + 40):
            start = first + i * MINUTE_MS
            op = price
            price = max(1.0, price * math.exp(rnd.gauss(0.0, 0.001)))
            hi = max(op, price) * (1 + abs(rnd.gauss(0.0, 0.0005)))
            lo = min(op, price) / (1 + abs(rnd.gauss(0.0, 0.0005)))
            out.writerow([start, start + MINUTE_MS, f"{op:.2f}", f"{hi:.2f}", f"{lo:.2f}", f"{price:.2f}",
                          f"{100 * (0.2 + rnd.random()):.3f}"])


# ----------------------------------------------------------------- children

async def engine_child(args) -> dict:
    from sma_cross import backtest_config

    end = START + dt.timedelta(minutes=args.candles - 1)
    topics = pair_topics(args.pairs)
    config = backtest_config(START, end, api_key=KEY, api_secret=SECRET, cache_path=args.cache)
    config.candle_topics = topics
    setups, loops, played, trades = [], [], 0, 0
    for _ in range(args.repeat):
        strategy = PairsSma(topics)
        setup_s, loop_s, performance = await timed_backtest(config, strategy)
        setups.append(setup_s)
        loops.append(loop_s)
        played = strategy.candles
        trades = sum(len(t) for t in performance.trades.values())
        del strategy, performance
    return {"setup": setups, "loop": loops, "candles": played, "trades": trades, "peak_mib": peak_mib()}


class InstantTrader:
    """Answers every order at once, like an engine with no latency."""

    def __init__(self):
        self.orders = 0

    async def order(self, params):
        self.orders += 1


async def bare_child(args) -> dict:
    from orvane.models import Symbol

    topics = pair_topics(args.pairs)
    first = int(START.timestamp() * 1000)
    last_end = int((START + dt.timedelta(minutes=args.candles - 1)).timestamp() * 1000)
    played = []
    for place, topic in enumerate(topics):
        with open(Path(args.csv) / (topic.replace("/", "_") + ".csv"), newline="") as f:
            read = list(csv.DictReader(f))
        symbol = Symbol(base=topic.split("-")[2].split("/")[0], quote="USDT")
        for c in read:
            if int(c["start_time"]) >= first and int(c["end_time"]) <= last_end:
                c["confirm"] = "true"
                played.append((int(c["end_time"]), place, topic, symbol, c))
    played.sort(key=lambda p: (p[0], p[1]))
    candles = [(topic, symbol, c) for _, _, topic, symbol, c in played]
    loops, orders = [], 0
    for _ in range(args.repeat):
        strategy = PairsSma(topics)
        trader = InstantTrader()
        update, split, closed = strategy.update_ringbuffer, strategy.update_split_ringbuffer, strategy.on_candle_closed
        began = time.perf_counter()
        for topic, symbol, c in candles:
            rows = [dict(c)]
            await update(topic, rows)
            await split(topic, rows)
            await closed(trader, topic, symbol)
        loops.append(time.perf_counter() - began)
        orders = trader.orders
    return {"loop": loops, "candles": len(candles), "orders": orders}


def child_main(args) -> None:
    run = engine_child if args.child == "engine" else bare_child
    say_result(asyncio.run(run(args)))


# ------------------------------------------------------------------- parent

def run_child(kind: str, candles: int, pairs: int, repeat: int, env: dict, **paths) -> dict:
    cmd = [sys.executable, __file__, "--child", kind, "--candles", str(candles), "--pairs", str(pairs),
           "--repeat", str(repeat)]
    for name, value in paths.items():
        cmd += [f"--{name}", str(value)]
    return child_result(cmd, env, f"the {kind} run")


def measure(candles: int, pairs: int, repeat: int, rounds: int) -> dict:
    from testing.datasource_service.process import ServiceProcess
    from testing.datasource_service.source import csv_file_name
    from testing.datasource_service.topics import parse_topic

    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        tmp = Path(tmp)
        data_dir, cache_dir = tmp / "data", tmp / "cache"
        data_dir.mkdir()
        cache_dir.mkdir()
        for place, topic in enumerate(pair_topics(pairs)):
            write_candles(data_dir / csv_file_name(parse_topic(topic)), candles, seed=7 + place)
        service = ServiceProcess(KEY, SECRET, "--csv-dir", str(data_dir))
        try:
            env = dict(os.environ, **service.env)
            # Through the service (the first run fills the cache), then from the primed cache.
            fresh = run_child("engine", candles, pairs, 1, env, cache=cache_dir)
            # The engine and the floor take turns, round after round: a slow
            # spell of the machine then falls on both sides alike.
            engines, bares = [], []
            for _ in range(rounds):
                engines.append(run_child("engine", candles, pairs, repeat, env, cache=cache_dir))
                bares.append(run_child("bare", candles, pairs, repeat, dict(os.environ), csv=data_dir))
            # One warm backtest alone in its process: the runs above share
            # one, and the allocator's holes between them add to its peak.
            alone = run_child("engine", candles, pairs, 1, env, cache=cache_dir)
        finally:
            service.close()
    cached = dict(engines[0], setup=[t for e in engines for t in e["setup"]], loop=[t for e in engines for t in e["loop"]])
    bare = dict(bares[0], loop=[t for b in bares for t in b["loop"]])
    by_round = [min(e["loop"]) / e["candles"] / (min(b["loop"]) / b["candles"]) for e, b in zip(engines, bares)]

    loop = min(cached["loop"])
    rate = cached["candles"] / loop
    bare_loop = min(bare["loop"])
    bare_rate = bare["candles"] / bare_loop
    print(f"--- {candles:,} candles of {pairs} pair{'s' if pairs > 1 else ''} ({cached['candles']:,} played, "
          f"{cached['trades']} trades; bare loop {bare['orders']} orders)")
    print(f"set-up through the service: {fresh['setup'][0]:7.3f} s   (target < {TARGETS['setup_service_s']} s "
          f"at 1,000,000)")
    print(f"set-up from primed cache:   {min(cached['setup']):7.3f} s   (target < {TARGETS['setup_cache_s']} s; "
          f"runs {', '.join(f'{t:.3f}' for t in cached['setup'])})")
    print(f"engine loop:                {loop:7.3f} s = {rate:>10,.0f} candles/s (target >= {TARGETS['rate']:,})")
    print(f"bare loop (floor):          {bare_loop:7.3f} s = {bare_rate:>10,.0f} candles/s; "
          f"engine within {bare_rate / rate:.2f}x of it"
          + (f" (round by round: {', '.join(f'{r:.2f}x' for r in by_round)})" if len(by_round) > 1 else ""))
    print(f"loop a candle:              {1e6 * loop / cached['candles']:7.3f} us, floor "
          f"{1e6 * bare_loop / bare['candles']:7.3f} us")
    print(f"peak RSS: {cached['peak_mib']:7.1f} MiB from primed cache ({repeat} run{'s' if repeat > 1 else ''} in one process; "
          f"{alone['peak_mib']:.1f} MiB one run alone), {fresh['peak_mib']:7.1f} MiB through "
          f"the service (target < {TARGETS['peak_mib']} MiB)")
    return {"loop_us": 1e6 * loop / cached["candles"], "floor_us": 1e6 * bare_loop / bare["candles"]}


def main() -> None:
    parser = argparse.ArgumentParser(description="backtest throughput against a bare asyncio loop")
    parser.add_argument("--candles", type=int, nargs="+", default=[200_000])
    parser.add_argument("--pairs", type=int, nargs="+", default=[1],
                        help="pair counts to measure, each with --candles candles a pair")
    parser.add_argument("--repeat", type=int, default=3, help="runs a child process makes of its loop")
    parser.add_argument("--rounds", type=int, default=3,
                        help="turns the engine's and the floor's children take, one after the other")
    parser.add_argument("--child", choices=["engine", "bare"], help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    parser.add_argument("--csv", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.repeat = max(1, args.repeat)
    args.rounds = max(1, args.rounds)
    if args.child:
        args.candles = args.candles[0]
        args.pairs = args.pairs[0]
        child_main(args)
        return
    for candles in args.candles:
        one = None
        for pairs in args.pairs:
            got = measure(candles, pairs, args.repeat, args.rounds)
            if pairs == 1:
                one = got
            elif one is not None:
                print(f"the loop a candle with {pairs} pairs: {got['loop_us'] / one['loop_us']:.2f}x one pair's "
                      f"(floor {got['floor_us'] / one['floor_us']:.2f}x)")


if __name__ == "__main__":
    main()
