"""A walk over many windows on one cache folder: what the cache costs and saves.

A seeded random walk of one-minute BTC/USDT candles is served by the local
data service (a process of its own); the moving-average-cross example is
backtested over `--windows` windows of `--days` days, one after another in
one process, each a set-up and its play:

- without a cache (the floor: every window asked of the data service);
- cold: an empty cache folder, filled window by window;
- warm: the walk again over the folder the cold walk filled.

Each walk runs in a fresh process and gives its time, the bytes it wrote to
the disk (/proc/self/io write_bytes, the cache's writes), its peak resident
memory, and the folder's size after it. Each time is the fastest of
`--repeat` walks (the cold one on a new folder each time); with more than
one, the last line gives each round's ratio to the floor of that round,
lowest to highest.

`--exchange-closed` points the exchange's address at a closed port for the
warm walk: a folder that holds what its windows need runs every window with
no network but the data service.

    PYTHONPATH=build/dev/python .venv/bin/python bench/cache_walk.py
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import shutil
import socket
import sys
import tempfile
import time
from pathlib import Path

from _child import child_result, peak_mib, timed_backtest, walk_main

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))

KEY, SECRET = "bench-key", "bench-secret"
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def write_bytes() -> int:
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def folder_bytes(folder: str) -> int:
    return sum(p.stat().st_size for p in Path(folder).iterdir() if p.is_file()) if os.path.isdir(folder) else 0


async def walk(args) -> dict:
    from sma_cross import SmaCross, backtest_config

    extra = {} if args.cache is None else {"cache_path": args.cache}
    written = write_bytes()
    began = time.perf_counter()
    setup_s = 0.0
    played = 0
    for w in range(args.windows):
        lo = START + dt.timedelta(days=args.days * w)
        hi = lo + dt.timedelta(days=args.days) - dt.timedelta(minutes=1)
        strategy = SmaCross()
        setup_s += (await timed_backtest(backtest_config(lo, hi, api_key=KEY, api_secret=SECRET, **extra), strategy))[0]
        played += strategy.candles
        del strategy
    return {"walk_s": time.perf_counter() - began, "setup_s": setup_s, "candles": played,
            "written": write_bytes() - written,
            "peak_mib": peak_mib()}


def run_child(env: dict, args, cache: str | None) -> dict:
    cmd = [sys.executable, __file__, "--child", "--windows", str(args.windows), "--days", str(args.days)]
    if cache is not None:
        cmd += ["--cache", cache]
    return child_result(cmd, env, "the walk")


def closed_port() -> str:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def measure(args) -> dict:
    from backtest_throughput import write_candles
    from testing.datasource_service.process import ServiceProcess
    from testing.datasource_service.source import csv_file_name
    from testing.datasource_service.topics import parse_topic
    from sma_cross import TOPIC

    minutes = args.windows * args.days * 1440
    out: dict = {}
    with tempfile.TemporaryDirectory(prefix="orvane-walk-") as tmp:
        data_dir = Path(tmp) / "data"
        data_dir.mkdir()
        write_candles(data_dir / csv_file_name(parse_topic(TOPIC)), minutes + 1440)
        service = ServiceProcess(KEY, SECRET, "--csv-dir", str(data_dir))
        try:
            env = dict(os.environ, **service.env)
            runs = {"none": [], "cold": [], "warm": []}
            for r in range(args.repeat):
                runs["none"].append(run_child(env, args, None))
                folder = os.path.join(tmp, f"cache-{r}")
                runs["cold"].append(run_child(env, args, folder))
                runs["cold"][-1]["folder"] = folder_bytes(folder)
                warm_env = dict(env)
                if args.exchange_closed:
                    warm_env["ORVANE_BYBIT_REST_URL"] = closed_port()
                runs["warm"].append(run_child(warm_env, args, folder))
                runs["warm"][-1]["folder"] = folder_bytes(folder)
                shutil.rmtree(folder, ignore_errors=True)
        finally:
            service.close()
    for name, results in runs.items():
        best = dict(min(results, key=lambda x: x["walk_s"]))
        # Each run's time against the floor's of the same round: how far
        # the ratio moves between runs, not only in the best.
        best["ratios"] = [r["walk_s"] / f["walk_s"] for r, f in zip(results, runs["none"])]
        out[name] = best
    return out


def report(out: dict, args) -> None:
    floor = out["none"]["walk_s"]
    print(f"\n{args.windows} windows of {args.days} days of one-minute candles, one after another in one process")
    print(f"{'walk':14}{'time s':>9}{'x floor':>9}{'set-up s':>10}{'written MB':>12}{'folder MB':>11}"
          f"{'x folder':>10}{'peak MiB':>10}")
    for name, r in out.items():
        folder = r.get("folder", 0)
        ratio = f"{r['written'] / folder:.2f}" if folder else "-"
        print(f"{name:14}{r['walk_s']:>9.2f}{r['walk_s'] / floor:>9.2f}{r['setup_s']:>10.2f}"
              f"{r['written'] / 1e6:>12.1f}{folder / 1e6:>11.1f}{ratio:>10}{r['peak_mib']:>10.0f}")
    if args.repeat > 1:
        spans = ", ".join(f"{name} {min(r['ratios']):.2f}-{max(r['ratios']):.2f}x"
                          for name, r in out.items() if name != "none")
        print(f"each round against its own floor: {spans}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windows", type=int, default=40)
    parser.add_argument("--days", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--exchange-closed", action="store_true",
                        help="the warm walk with the exchange's address a closed port")
    walk_main(parser, walk, measure, report)


if __name__ == "__main__":
    main()
