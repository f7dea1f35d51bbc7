"""What a backtest holds: peak RSS of a warm backtest of many pairs and data
series, beside its set-up and loop times.

One cold set-up through the local data service (its generated rows) fills a
cache folder with a window of `--days` of one-minute candles of `--pairs`
pairs and `--series` data series (coinglass 1m, glassnode 1h, cryptoquant
hourly, glassnode 1d); then, each in a fresh process, `--repeat` warm
backtests from that folder play every row with handlers that do nothing.
Peak RSS is the warm process's (ru_maxrss): the interpreter, the module, the
cache read, the rows and the playback all in. The floor is the same child
with nothing set up: the interpreter and the module alone.

    PYTHONPATH=build/dev/python .venv/bin/python bench/row_memory.py --pairs 5 --days 365

A kept folder (`--cache`) is warm for a service at the same address only:
give the service a fixed `--port` to measure it again with `--warm-only`,
and `--wrap` to run the warm child under a profiler ("heaptrack -o FILE").
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from testing.quiet_strategy import QuietStrategy  # noqa: E402

from _child import child_result, peak_mib, say_result, timed_backtest

KEY, SECRET = "bench-key", "bench-secret"
UTC = dt.timezone.utc
END = dt.datetime(2025, 1, 1, tzinfo=UTC)
BASES = ["BTC", "ETH", "SOL", "BNB", "XRP", "DOGE", "ADA", "LTC", "DOT", "AVAX",
         "LINK", "ATOM", "NEAR", "APT", "ARB", "OP", "SUI", "TRX", "UNI", "FIL"]
SERIES = [
    "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m",
    "glassnode|1h|market/price_usd_close?a=BTC&i=1h",
    "cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour",
    "glassnode|1d|market/price_usd_close?a=ETH&i=24h",
]


class Counting(QuietStrategy):
    def __init__(self):
        self.rows = 0

    async def update_ringbuffer(self, topic, rows):
        self.rows += 1

    async def on_backtest_complete(self, trader):
        pass


async def child(args) -> dict:
    import orvane.runtime  # noqa: F401  (the floor holds what the runs import)
    from orvane.models import RuntimeConfig, RuntimeMode

    if args.floor:
        return {"peak_mib": peak_mib()}
    start = END - dt.timedelta(days=args.days)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=SERIES[:args.series],
                           candle_topics=[f"candles-1m-{b}/USDT-bybit" for b in BASES[:args.pairs]],
                           start_time=start, end_time=END - dt.timedelta(minutes=1), initial_capital=10_000.0,
                           data_count=10, active_order_interval=60, api_key=KEY, api_secret=SECRET)
    config.cache_path = args.cache
    setups, loops, rows = [], [], 0
    for _ in range(args.repeat):
        strategy = Counting()
        setup_s, loop_s, _ = await timed_backtest(config, strategy)
        setups.append(setup_s)
        loops.append(loop_s)
        rows = strategy.rows
        del strategy
    return {"setup": setups, "loop": loops, "rows": rows, "peak_mib": peak_mib()}


def run_child(args, env: dict, cache: str, repeat: int, floor: bool = False, wrap: str = "") -> dict:
    cmd = [*wrap.split(), sys.executable, __file__, "--child", "--pairs", str(args.pairs), "--days", str(args.days),
           "--series", str(args.series), "--cache", cache, "--repeat", str(repeat)]
    if floor:
        cmd.append("--floor")
    return child_result(cmd, env, "the child")


async def serve(port: int) -> None:
    """The local data service, listing every pair of BASES among its
    instruments (it lists only those of a known price by default)."""
    from testing.datasource_service.app import start_service

    service = await start_service(KEY, SECRET, port=port, instrument_pairs=[f"{b}/USDT" for b in BASES])
    print(f"READY {service.rest_url} {service.ws_url}", flush=True)
    await asyncio.Event().wait()


class Service:
    """`serve` in a process of its own, so that the backtests measured share
    nothing with it."""

    def __init__(self, port: int):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", "--port", str(port)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "READY":
            self.close()
            raise RuntimeError("the data service did not start")
        self.env = {"DATASOURCE_RESTFUL_HOST": line[1], "DATASOURCE_WS_URL": line[2], "ORVANE_BYBIT_REST_URL": line[1]}

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def main() -> None:
    parser = argparse.ArgumentParser(description="peak RSS of a warm backtest of many pairs and series")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--days", type=float, default=365)
    parser.add_argument("--series", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--cache", help="a folder to fill (and keep); a fresh one by default")
    parser.add_argument("--port", type=int, default=0, help="the data service's port (0: any free one)")
    parser.add_argument("--warm-only", action="store_true", help="no cold run: the folder is filled already")
    parser.add_argument("--wrap", default="", help="a command the warm child runs under")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--floor", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        say_result(asyncio.run(child(args)))
        return
    if args.serve:
        asyncio.run(serve(args.port))
        return

    with tempfile.TemporaryDirectory(prefix="orvane-rows-") as tmp:
        cache = args.cache or os.path.join(tmp, "cache")
        os.makedirs(cache, exist_ok=True)
        service = Service(args.port)
        try:
            env = dict(os.environ, **service.env)
            cold = None
            if not args.warm_only:
                began = time.perf_counter()
                cold = run_child(args, env, cache, 1)
                cold_s = time.perf_counter() - began
            warm = run_child(args, env, cache, args.repeat, wrap=args.wrap)
        finally:
            service.close()
        floor = run_child(args, dict(os.environ), cache, 1, floor=True)
    print(f"--- {args.pairs} pairs, {args.series} series, {args.days:g} days: {warm['rows']:,} rows played")
    if cold is not None:
        print(f"cold set-up and run: {cold_s:7.1f} s (peak {cold['peak_mib']:.1f} MiB)")
    print(f"warm set-up:         {min(warm['setup']):7.3f} s; loop {min(warm['loop']):7.3f} s "
          f"({warm['rows'] / min(warm['loop']):,.0f} rows/s)")
    print(f"peak RSS warm:       {warm['peak_mib']:7.1f} MiB (floor: the interpreter and module, "
          f"{floor['peak_mib']:.1f} MiB)")


if __name__ == "__main__":
    main()
