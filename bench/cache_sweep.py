"""What the backtest cache costs when a window moves: requests and bytes asked
of the data service.

A cold window of `--days` days (a year by default) of one-minute candles and
three data series (coinglass 1m, glassnode 1h, cryptoquant hourly) fills a
cache folder; then, each from a copy of that folder, the same window again,
the window extended by a day, slid by a day, nested a month inside it at
either end, its start moved back a week, and both (its start a week back
and its end a day on). A counting proxy in front of the
local data service (a process of its own, its generated rows) counts the
requests and the bytes of each kind of topic; each set-up's time is given too.

    PYTHONPATH=build/dev/python .venv/bin/python bench/cache_sweep.py --days 365
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import os
import shutil
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from aiohttp import ClientSession, web  # noqa: E402

from testing.datasource_service.process import ServiceProcess  # noqa: E402
from testing.quiet_strategy import QuietStrategy  # noqa: E402

KEY, SECRET = "bench-key", "bench-secret"


class Idle(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass


UTC = dt.timezone.utc
END = dt.datetime(2025, 1, 1, tzinfo=UTC)
CANDLES = "candles-1m-BTC/USDT-bybit"
SERIES = {
    "coinglass 1m": "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m",
    "glassnode 1h": "glassnode|1h|market/price_usd_close?a=BTC&i=1h",
    "cryptoquant hour": "cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance&window=hour",
}
KINDS = ["candles", *SERIES]


def kind_of(query: str) -> str:
    topics = parse_qs(query).get("topics", [""])[0]
    if topics.startswith('["candles-') or topics.startswith("candles-"):
        return "candles"
    for name, topic in SERIES.items():
        if topic.split("|")[0] in topics and topic.split("|")[2].split("?")[0] in topics:
            return name
    return "other"


class CountingProxy:
    """Forwards every request to the data service, counting requests and
    answer bytes by kind of topic."""

    def __init__(self, target: str):
        self.target = target.rstrip("/")
        self.requests: Counter = Counter()
        self.bytes: Counter = Counter()
        self.session: ClientSession | None = None

    def reset(self) -> None:
        self.requests.clear()
        self.bytes.clear()

    async def handle(self, request: web.Request) -> web.Response:
        url = self.target + request.rel_url.path_qs
        async with self.session.get(url, headers={k: v for k, v in request.headers.items()
                                                  if k.lower().startswith("x-")}) as answer:
            body = await answer.read()
            kind = kind_of(urlsplit(str(request.rel_url)).query)
            self.requests[kind] += 1
            self.bytes[kind] += len(body)
            return web.Response(body=body, status=answer.status,
                                content_type=answer.content_type or "application/json")

    async def start(self) -> tuple[web.AppRunner, str]:
        self.session = ClientSession()
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("GET", "/{tail:.*}", self.handle)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        host, port = runner.addresses[0][:2]
        return runner, f"http://{host}:{port}"


async def set_up(start: dt.datetime, end: dt.datetime, cache: str, data_count: int) -> float:
    from orvane.models import RuntimeConfig, RuntimeMode
    from orvane.runtime import Runtime

    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=list(SERIES.values()),
                           candle_topics=[CANDLES], start_time=start, end_time=end, initial_capital=10_000.0,
                           data_count=data_count, active_order_interval=60, api_key=KEY, api_secret=SECRET)
    config.cache_path = cache
    runtime = Runtime()
    await runtime.connect(config, Idle())
    began = time.perf_counter()
    await runtime.setup_backtest()
    return time.perf_counter() - began


async def sweep(days: int, data_count: int) -> dict:
    service = ServiceProcess(KEY, SECRET)
    proxy = CountingProxy(service.rest_url)
    runner, address = await proxy.start()
    os.environ.update(service.env)
    os.environ["DATASOURCE_RESTFUL_HOST"] = address
    start = END - dt.timedelta(days=days)
    day, week = dt.timedelta(days=1), dt.timedelta(days=7)
    month = dt.timedelta(days=max(1, min(30, days // 12)))
    windows = {
        "again": (start, END),
        "extended by a day": (start, END + day),
        "slid by a day": (start + day, END + day),
        "nested": (start + month, END - month),
        "start moved back a week": (start - week, END),
        "back a week and on a day": (start - week, END + day),
    }
    out = {}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            held = os.path.join(tmp, "held")
            proxy.reset()
            took = await set_up(start, END, held, data_count)
            out["cold"] = {"requests": dict(proxy.requests), "bytes": dict(proxy.bytes), "setup_s": took}
            for name, (lo, hi) in windows.items():
                folder = os.path.join(tmp, name.replace(" ", "-"))
                shutil.copytree(held, folder)
                proxy.reset()
                took = await set_up(lo, hi, folder, data_count)
                out[name] = {"requests": dict(proxy.requests), "bytes": dict(proxy.bytes), "setup_s": took}
    finally:
        await proxy.session.close()
        await runner.cleanup()
        service.close()
    return out


def report(results: dict, days: int, data_count: int) -> None:
    cold = results["cold"]["requests"]
    print(f"\n{days} days, data_count {data_count}: requests (share of the cold window's), "
          f"MB, set-up s")
    head = f"{'window':26}" + "".join(f"{k:>20}" for k in KINDS) + f"{'all':>16}{'MB':>8}{'set-up s':>10}"
    print(head)
    for name, r in results.items():
        cells = ""
        for k in KINDS:
            n = r["requests"].get(k, 0)
            share = f"{100 * n / cold[k]:.1f}%" if cold.get(k) else "-"
            cells += f"{n:>12} {share:>7}"
        total, total_cold = sum(r["requests"].get(k, 0) for k in KINDS), sum(cold.get(k, 0) for k in KINDS)
        mb = sum(r["bytes"].values()) / 1e6
        print(f"{name:26}{cells}{total:>8} {100 * total / max(total_cold, 1):>6.1f}%{mb:>8.1f}{r['setup_s']:>10.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--data-count", type=int, default=100)
    parser.add_argument("--json", help="write the figures to this file too")
    args = parser.parse_args()
    results = asyncio.run(sweep(args.days, args.data_count))
    report(results, args.days, args.data_count)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
