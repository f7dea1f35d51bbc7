"""A cache folder that several processes fill at once keeps what each of
them fetched: a later run of any of their windows plays from the files,
the data service down. A name in a file's place that is not a file is never
waited on, and a file holds only rows a run plays."""

from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import json
import logging
import os
import sys
import threading

import pytest

from testing.datasource_service import start_service

from orvane.runtime import Runtime
from test_backtest_history import Watcher, candle_file, watched
from test_runtime import KEY, MINUTE, SECRET, T0_MS, TOPIC, config, run_with_service, runtime_warnings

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


def candle_cache_file(cache):
    """TOPIC's cache file in the folder `cache`."""
    [path] = cache.glob(".candles-1m-BTC_USDT-bybit@*.json")
    return path


def play_twice(folder, changes, strategies, monkeypatch, caplog, between=lambda: None):
    """Two backtests of config(**changes) against one data service (so on
    one cache file), `between()` called before the second: the engine's
    warnings of each."""

    async def body():
        warned = []
        for strategy in strategies:
            if warned:
                between()
            caplog.clear()
            runtime = Runtime()
            await runtime.connect(config(**changes), strategy)
            await runtime.setup_backtest()
            await runtime.start()
            warned.append(runtime_warnings(caplog))
        return warned

    return run_with_service(folder, body, monkeypatch)


def test_a_candle_off_its_grid_is_not_cached_and_the_next_run_finds_nothing_damaged(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    off_grid = dict(start_time=T0_MS + 2 * MINUTE + 30_000, open=100, high=220, low=90, close=200, volume=1)
    folder = candle_file(tmp_path / "csv", extra=[off_grid])
    cache = tmp_path / "cache"
    first, second = Watcher(), Watcher()
    written = []

    warned = play_twice(folder, dict(cache_path=str(cache)), [first, second], monkeypatch, caplog,
                        lambda: written.append(candle_cache_file(cache).stat()))
    # The second run plays from the file as the first fetched, finds nothing
    # damaged in it and leaves it as it was.
    assert warned == [
        [f"The data service gave 1 candle of {TOPIC} off its 1m grid, which is not played: 2024-01-01T00:02:30.000Z"],
        []]
    assert (second.history, second.played) == (first.history, first.played)
    again = candle_cache_file(cache).stat()
    assert (again.st_ino, again.st_mtime_ns) == (written[0].st_ino, written[0].st_mtime_ns)


@pytest.mark.parametrize("kind", ["pipe", "folder"])
def test_a_pipe_or_a_folder_in_a_cache_files_place_is_never_waited_on(kind, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    folder = candle_file(tmp_path / "csv")
    cache = tmp_path / "cache"
    fetched, strategy = Watcher(), Watcher()
    pipe = tmp_path / "pipe"
    names = []

    def replace_the_file():
        path = candle_cache_file(cache)
        names.append(path)
        path.unlink()
        if kind == "pipe":
            os.mkfifo(pipe)
            os.link(pipe, path)
        else:
            path.mkdir()

    # A set-up that waits on the pipe is let go (and fails the test) rather
    # than hanging the suite.
    done, waited = threading.Event(), []

    def let_go():
        if done.wait(120):
            return
        waited.append(True)
        while not done.wait(0.1):
            with contextlib.suppress(OSError):  # nobody at the reading end
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))

    guard = threading.Thread(target=let_go)
    guard.start()
    try:
        warned = play_twice(folder, dict(cache_path=str(cache)), [fetched, strategy], monkeypatch, caplog,
                            replace_the_file)
    finally:
        done.set()
        guard.join()
    assert not waited
    assert (strategy.history, strategy.played) == (fetched.history, fetched.played)
    [path] = names
    if kind == "pipe":
        assert warned[1] == [
            f"The cache file {path} of {TOPIC} is a named pipe, not a file; it is set aside as {path}.set-aside-1 "
            "and the file is written in its place"]
        assert path.is_file() and os.path.samefile(f"{path}.set-aside-1", pipe)
    else:
        assert warned[1] == [
            f"The cache file {path} of {TOPIC} is a folder, not a file; it is left as it was, without the rows this "
            "run fetched"]
        assert path.is_dir()
