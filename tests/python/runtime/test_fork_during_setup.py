"""A fork from a thread of the program's own while a backtest is set up:
the engine's threads step aside for it and come back at once, with the
program's loop asleep waiting for the set-up and nothing else due."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]

# A 30-day set-up alone, then again with a fork from a thread 0.05 s into
# it (the child ends at once). The data service is a process of its own, so
# nothing but the set-up wakes the loop; a limit far past the set-up's time
# alone ends a stalled one.
SCRIPT = r"""
import asyncio, datetime as dt, json, logging, os, threading, time
logging.disable(logging.CRITICAL)
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service.process import ServiceProcess
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
CONFIG = dict(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
              active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(days=30),
              initial_capital=1e4, api_key="data-key", api_secret="data-secret")

class Backtested(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass

async def set_up(fork_after, limit):
    runtime = Runtime()
    await runtime.connect(RuntimeConfig(**CONFIG), Backtested())
    seen = {}
    def fork():
        time.sleep(fork_after)
        seen["during"] = not seen.get("done", False)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        seen["child"] = os.waitpid(pid, 0)[1]
    began = time.monotonic()
    forker = threading.Thread(target=fork)
    if fork_after is not None:
        forker.start()
    try:
        await asyncio.wait_for(runtime.setup_backtest(), limit)
        seen["took"] = time.monotonic() - began
    except asyncio.TimeoutError:
        seen["took"] = None
    seen["done"] = True
    if fork_after is not None:
        forker.join()
    return seen

service = ServiceProcess("data-key", "data-secret")
try:
    os.environ.update(service.env)
    alone = asyncio.run(set_up(None, 60))["took"]
    forked = asyncio.run(set_up(0.05, 3 * alone + 20))
    print(json.dumps({"alone": alone, "forked": forked}))
finally:
    service.close()
"""


def test_a_fork_from_a_thread_during_a_set_up_leaves_it_going(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    forked = seen["forked"]
    assert forked["during"] and forked["child"] == 0, seen
    # It ends within seconds of its time alone.
    assert forked["took"] is not None and forked["took"] < 2 * seen["alone"] + 5, seen
