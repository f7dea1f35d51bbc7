"""A signal is the program's where the program has taken it: the engine
stops its runs on SIGINT or SIGTERM only while the signal's disposition is
Python's own (or asyncio.run's Ctrl-C handler). Each case runs in a child
process, whose signal dispositions are its own."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]

# A day's backtest of one-minute candles. At its 10th row the strategy sends
# its own process argv[2] and gives the loop a turn; argv[1] says what the
# program did with that signal first. The child prints what the run came to.
CHILD = r"""
import asyncio, datetime as dt, json, logging, os, signal, sys
logging.disable(logging.CRITICAL)
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.quiet_strategy import QuietStrategy

how, signum = sys.argv[1], signal.Signals[sys.argv[2]]
T0 = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
seen = {"rows": 0, "complete": False, "shutdowns": 0, "program": 0}

class Signalled(QuietStrategy):
    async def on_candle_closed(self, trader, topic, symbol):
        seen["rows"] += 1
        if seen["rows"] == 10:
            os.kill(os.getpid(), signum)
            await asyncio.sleep(0.05)

    async def on_backtest_complete(self, trader):
        seen["complete"] = True

    def on_shutdown(self):
        seen["shutdowns"] += 1

async def main():
    service = await start_service("data-key", "data-secret")
    try:
        os.environ.update(service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
        runtime = Runtime()
        config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[],
                               candle_topics=["candles-1m-BTC/USDT-bybit"], active_order_interval=60, data_count=3,
                               start_time=T0, end_time=T0 + dt.timedelta(days=1), initial_capital=1e4,
                               api_key="data-key", api_secret="data-secret")
        await runtime.connect(config, Signalled())
        await runtime.setup_backtest()
        run = asyncio.ensure_future(runtime.start())

        def stop(*_):
            # The program's own handler stops its run by cancelling it.
            seen["program"] += 1
            run.cancel()

        if how == "ignored":
            signal.signal(signum, signal.SIG_IGN)
        elif how == "signal.signal":
            signal.signal(signum, stop)
        elif how == "loop handler":
            asyncio.get_running_loop().add_signal_handler(signum, stop)
        try:
            await run
            seen["end"] = "returned"
        except asyncio.CancelledError:
            seen["end"] = "cancelled"
        except KeyboardInterrupt:
            seen["end"] = "KeyboardInterrupt"
    finally:
        await service.close()

try:
    asyncio.run(main())
except KeyboardInterrupt:
    # The task of start() ended with it, which asyncio lets out of the loop.
    seen["end"] = "KeyboardInterrupt"
print(json.dumps(seen), flush=True)
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))


def ignoring(signum):
    return lambda: signal.signal(signum, signal.SIG_IGN)


def defaulting(signum):
    return lambda: signal.signal(signum, signal.SIG_DFL)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("how, end, program", [
    # Ignored by the program, or inherited ignored (as a shell starts a
    # background job): the run plays to its end.
    ("ignored", "returned", 0),
    ("inherited", "returned", 0),
    # The program's own handler runs, once, and its cancel stops the run as
    # a signal would have: on_shutdown once, start() cancelled.
    ("signal.signal", "cancelled", 1),
    ("loop handler", "cancelled", 1),
    # Python's own disposition: the engine stops the run, as it always has.
    ("default", "KeyboardInterrupt", 0),
])
def test_a_signal_the_program_has_taken_stays_the_programs(how, end, program, signum, tmp_path):
    # Each child starts from the system's disposition but for the inherited
    # case: a test run started in the background (`cmd &` in a script)
    # passes SIGINT on ignored, which the child would keep.
    preexec = ignoring(signum) if how == "inherited" else defaulting(signum)
    done = subprocess.run([sys.executable, "-c", CHILD, how, signum.name], cwd=tmp_path, env=child_env(),
                          capture_output=True, text=True, timeout=120, preexec_fn=preexec)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert (seen["end"], seen["program"], seen["shutdowns"]) == (end, program, 1), seen
    assert seen["complete"] == (end == "returned"), seen
    if end == "returned":
        assert seen["rows"] == 24 * 60, seen
    else:
        # Stopped before its next row (the one under way played out).
        assert seen["rows"] <= 11, seen


# An aiohttp application that runs a live-long backtest beside its requests:
# run_app stops on SIGTERM (its own loop handler), and its cleanup cancels
# the run.
AIOHTTP_CHILD = r"""
import asyncio, datetime as dt, logging, os, socket, sys
logging.disable(logging.CRITICAL)
from aiohttp import web
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
told = []

class Slow(QuietStrategy):
    rows = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.rows += 1
        if self.rows == 5:
            print("serving", flush=True)
        await asyncio.sleep(0.005)

    async def on_backtest_complete(self, trader):
        told.append("complete")

    def on_shutdown(self):
        told.append("on_shutdown")

async def run_beside(app):
    service = await start_service("data-key", "data-secret")
    os.environ.update(service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
    runtime = Runtime()
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                           active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(days=30),
                           initial_capital=1e4, api_key="data-key", api_secret="data-secret")
    await runtime.connect(config, Slow())
    await runtime.setup_backtest()
    run = asyncio.ensure_future(runtime.start())
    yield
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        told.append("cancelled")
    await service.close()

app = web.Application()
app.cleanup_ctx.append(run_beside)
sock = socket.socket()
sock.bind(("127.0.0.1", 0))
web.run_app(app, sock=sock, print=None, handle_signals=True)
print(",".join(told), flush=True)
"""


def test_an_aiohttp_application_stops_on_one_sigterm(tmp_path):
    pytest.importorskip("aiohttp")
    child = subprocess.Popen([sys.executable, "-c", AIOHTTP_CHILD], cwd=tmp_path, env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "serving\n"
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert (child.returncode, out) == (0, "on_shutdown,cancelled\n"), err
