"""A cache folder that several processes fill at once keeps what each of
them fetched: a later run of any of their windows plays from the files,
the data service down."""

from __future__ import annotations

import asyncio
import datetime as dt
import json
import os
import sys

from testing.datasource_service import start_service

from test_backtest_history import Watcher, watched
from test_runtime import KEY, SECRET, TOPIC

UTC = dt.timezone.utc
SERIES = "glassnode|1h|market/price_usd_close?a=BTC&i=1h"
DAYS = [dt.datetime(2024, 3, d, tzinfo=UTC) for d in (1, 5, 9)]

# One backtest in a process of its own, begun when the parent says so: what
# it played and its history, as JSON.
CHILD = """
import asyncio, datetime as dt, json, sys
from test_backtest_history import watched
print("ready", flush=True)
sys.stdin.readline()
start = dt.datetime.fromisoformat(sys.argv[1])
changes = dict(candle_topics=[sys.argv[2]], datasource_topics=[sys.argv[3]], start_time=start,
               end_time=start + dt.timedelta(days=1), data_count=10, cache_path=sys.argv[4])
seen = asyncio.run(watched(changes))
print(json.dumps({"played": seen.played, "history": seen.history}))
"""


def changes_of(start, cache):
    return dict(candle_topics=[TOPIC], datasource_topics=[SERIES], start_time=start,
                end_time=start + dt.timedelta(days=1), data_count=10, cache_path=str(cache))


def seen_of(strategy: Watcher):
    """What a strategy was shown, as the child processes print it."""
    return json.loads(json.dumps({"played": strategy.played, "history": strategy.history}))


def test_processes_filling_one_cache_folder_at_once_keep_every_window_for_a_run_with_the_service_down(
        tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    here = os.path.dirname(os.path.abspath(__file__))

    async def main():
        service = await start_service(KEY, SECRET)
        try:
            for k, v in service.env.items():
                monkeypatch.setenv(k, v)
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", service.rest_url)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
            children = [await asyncio.create_subprocess_exec(
                sys.executable, "-c", CHILD, day.isoformat(), TOPIC, SERIES, str(cache), env=env,
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE) for day in DAYS]
            # All at once, their imports done.
            for child in children:
                assert await asyncio.wait_for(child.stdout.readline(), 60) == b"ready\n"
            outs = await asyncio.wait_for(asyncio.gather(*(child.communicate(b"go\n") for child in children)), 300)
            assert [child.returncode for child in children] == [0, 0, 0]
            up = [json.loads(out.splitlines()[-1]) for out, _ in outs]
        finally:
            await service.close()
        # The data service's address still names the stopped one; another
        # answers for Bybit's symbol list alone.
        bybit = await start_service(KEY, SECRET)
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", bybit.rest_url)
            down = [seen_of(await watched(changes_of(day, cache))) for day in DAYS]
        finally:
            await bybit.close()
        return up, down

    up, down = asyncio.run(main())
    for day, fetched, replayed in zip(DAYS, up, down, strict=True):
        candles = [row for row in fetched["played"] if row[0] == TOPIC]
        assert len(candles) == 1440, day
        assert len(fetched["played"]) == 1440 + 24, day
        assert {k: len(v) for k, v in fetched["history"].items()} == {TOPIC: 10, SERIES: 10}, day
        assert replayed == fetched, day
