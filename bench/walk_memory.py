"""What a long walk of windows on one cache folder holds in memory.

The moving-average-cross example is backtested over `--windows` windows of
`--hours` hours of one-minute BTC/USDT candles (the local data service's own,
`--data-count` of history each), one after another in one process:

- without a cache (the floor);
- cold: an empty cache folder, filled window by window;
- warm: the walk again over the folder the cold walk filled.

Each walk runs in a fresh process and gives its resident memory (VmRSS,
after a garbage collection) every `--every` windows, at its end, and its
peak (VmHWM). A process that backtests window after window should hold at
its end about what the walk without a cache holds, whatever the cache.

    PYTHONPATH=build/dev/python .venv/bin/python bench/walk_memory.py
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import os
import sys
import tempfile
from pathlib import Path

from _child import child_result, timed_backtest, walk_main

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

KEY, SECRET = "bench-key", "bench-secret"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def resident_mib(field: str = "VmRSS") -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


async def walk(args) -> dict:
    from sma_cross import SmaCross, backtest_config

    extra = {} if args.cache is None else {"cache_path": args.cache}
    along = []
    for w in range(args.windows):
        lo = START + dt.timedelta(hours=args.hours * w)
        config = backtest_config(lo, lo + dt.timedelta(hours=args.hours), api_key=KEY, api_secret=SECRET, **extra)
        config.data_count = args.data_count
        await timed_backtest(config, SmaCross())
        if (w + 1) % args.every == 0 or w + 1 == args.windows:
            gc.collect()
            along.append([w + 1, resident_mib()])
    return {"along": along, "end_mib": along[-1][1],
            "peak_mib": resident_mib("VmHWM")}


def run_child(env: dict, args, cache: str | None) -> dict:
    cmd = [sys.executable, __file__, "--child", "--windows", str(args.windows), "--hours", str(args.hours),
           "--data-count", str(args.data_count), "--every", str(args.every)]
    if cache is not None:
        cmd += ["--cache", cache]
    return child_result(cmd, env, "the walk")


def measure(args) -> dict:
    from testing.datasource_service.process import ServiceProcess

    service = ServiceProcess(KEY, SECRET)
    try:
        env = dict(os.environ, **service.env)
        with tempfile.TemporaryDirectory(prefix="orvane-walk-memory-") as tmp:
            folder = os.path.join(tmp, "cache")
            return {"none": run_child(env, args, None), "cold": run_child(env, args, folder),
                    "warm": run_child(env, args, folder)}
    finally:
        service.close()


def report(out: dict, args) -> None:
    print(f"\n{args.windows} windows of {args.hours} hours of one-minute candles, one after another in one process")
    print(f"{'walk':8}{'end MiB':>9}{'peak MiB':>10}   MiB after n windows")
    for name, r in out.items():
        along = " ".join(f"{n}:{m}" for n, m in r["along"])
        print(f"{name:8}{r['end_mib']:>9}{r['peak_mib']:>10}   {along}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windows", type=int, default=160)
    parser.add_argument("--hours", type=int, default=12)
    parser.add_argument("--data-count", type=int, default=200)
    parser.add_argument("--every", type=int, default=20)
    walk_main(parser, walk, measure, report)


if __name__ == "__main__":
    main()
