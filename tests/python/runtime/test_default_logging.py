"""What a program that configures no logging shows on standard error, where
Python's logging puts warnings and errors: one record per event, naming the
market it concerns, and nothing of the engine's internal steps.

Each scenario runs in a child process, as a user's program would, against
the local data service and the fake exchange; the child writes a "== <step>"
line before each step, so the records fall into the steps that caused them.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import orvane

ROOT = Path(__file__).resolve().parents[3]
MODULE_DIR = Path(orvane.__file__).parent

LIVE = r'''
import asyncio, json, os, sys
from pathlib import Path

from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import keys_file, live_config
from testing.quiet_strategy import QuietStrategy

ACCOUNTS = [("bybit_linear", "bybit-key-0001", "bybit-secret-0001"),
            ("binance_linear", "binance-key-0001", "binance-secret-0001")]


def step(name):
    print("== " + name, file=sys.stderr, flush=True)


def takers(hub):
    return sum(c.protocol.takes_pushes(c) for c in hub.select("bybit")) + \
        sum(c.protocol.takes_pushes(c) for c in hub.select("binance"))


async def main(folder, period):
    service = await start_service("data-key", "data-secret")
    exchange = await start_exchange([AccountKeys(k, s) for _, k, s in ACCOUNTS])
    os.environ.update(service.env)
    for name in ("BYBIT", "BINANCE"):
        os.environ[f"ORVANE_{name}_REST_URL"] = exchange.rest_url
        os.environ[f"ORVANE_{name}_WS_URL"] = exchange.ws_url
    keys = keys_file(folder, ACCOUNTS)
    good = keys.read_text()
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), QuietStrategy())
    run = asyncio.ensure_future(runtime.start())
    hub = exchange.control.streams
    await hub.wait_for(lambda h: takers(h) == 2, timeout=20)
    await asyncio.sleep(0.5)

    step("drop")
    await hub.drop("abort")
    await hub.wait_for(lambda h: takers(h) == 0, timeout=20)
    await hub.wait_for(lambda h: takers(h) == 2, timeout=20)
    await asyncio.sleep(0.5)

    step("unreadable")
    keys.write_text("[{")
    await asyncio.sleep(2 * period + 1)

    step("mended")
    keys.write_text(good)
    await asyncio.sleep(period + 1)

    step("refused")
    hub.faults.refuse(1, 403, "bybit")
    await hub.drop("abort", "bybit")
    await hub.wait_for(lambda h: takers(h) == 2 and not h.faults.protocol_refusals.get("bybit"), timeout=30)
    await asyncio.sleep(0.5)

    step("end")
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass
    await exchange.close()
    await service.close()


asyncio.run(main(Path(sys.argv[1]), float(sys.argv[2])))
'''

# A backtest's set-up against the data service, which also serves the
# instrument list of the Bybit client (as in scripts/demo); with `up` false
# the candles come but that list's address has nothing listening. `level` is
# Python's logging level ("" for no configuration at all).
SETUP = r'''
import asyncio, datetime as dt, logging, os, socket, sys

from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.quiet_strategy import QuietStrategy


def step(name):
    print("== " + name, file=sys.stderr, flush=True)


class Backtested(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass


async def main(up, level):
    if level:
        logging.basicConfig(level=getattr(logging, level), format="%(levelname)s %(name)s: %(message)s")
    service = await start_service("data-key", "data-secret")
    os.environ.update(service.env)
    os.environ["ORVANE_BYBIT_REST_URL"] = service.rest_url
    if not up:
        with socket.socket() as s:  # a port where nothing listens
            s.bind(("127.0.0.1", 0))
            os.environ["ORVANE_BYBIT_REST_URL"] = f"http://127.0.0.1:{s.getsockname()[1]}"
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                           active_order_interval=60, start_time=start, end_time=start + dt.timedelta(hours=1),
                           initial_capital=10_000.0, data_count=3, api_key="data-key", api_secret="data-secret")
    runtime = Runtime()
    await runtime.connect(config, Backtested())
    step("setup")
    try:
        await runtime.setup_backtest()
    except Exception as e:
        step("raised")
        print(e, file=sys.stderr, flush=True)
    step("end")


asyncio.run(main(sys.argv[1] == "up", sys.argv[2]))
'''


# The keys file is read again every 5 seconds.
KEYS_PERIOD = 5.0


def run_child(source: str, *args: str) -> dict[str, list[str]]:
    """The child's standard error, by step ("" before the first)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DATASOURCE_", "ORVANE_"))}
    # The module this suite runs on, whichever Python's build it is.
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(ROOT)])
    done = subprocess.run([sys.executable, "-c", source, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    steps: dict[str, list[str]] = {"": []}
    current = ""
    for line in done.stderr.splitlines():
        if line.startswith("== "):
            current = line[3:]
            steps[current] = []
        else:
            steps[current].append(line)
    return steps


def test_a_live_run_reports_each_event_once_naming_its_market(tmp_path):
    steps = run_child(LIVE, str(tmp_path), str(KEYS_PERIOD))
    # Connecting and subscribing are no news.
    assert steps[""] == [], steps[""]
    # Both streams lost at once: one record each, naming the market and why.
    drop = steps["drop"]
    assert len(drop) == 2, drop
    assert sorted(line.split(" (")[1].split(":")[0] for line in drop) == ["BinanceLinear", "BybitLinear"], drop
    assert all("Connection closed unexpectedly" in line or "Connection closed" in line for line in drop), drop
    # A keys file that stops reading: one warning however many passes meet
    # it, naming the file; one more once it reads again.
    unreadable = steps["unreadable"]
    assert len(unreadable) == 1, unreadable
    assert "Could not parse the exchange-keys file" in unreadable[0]
    assert str(tmp_path / "exchange-keys.json") in unreadable[0]
    assert steps["mended"] == [f"The exchange-keys file {tmp_path / 'exchange-keys.json'} reads again"]
    # A refused handshake names the answer's status.
    refused = steps["refused"]
    assert len([line for line in refused if "403" in line]) == 1, refused
    assert [line for line in refused if "403" in line][0].count("HTTP 403 Forbidden (BybitLinear)") == 1, refused
    assert steps["end"] == [], steps["end"]


def test_retries_that_end_in_an_error_leave_the_error_as_the_one_report():
    steps = run_child(SETUP, "down", "")
    assert steps["setup"] == [], steps["setup"]
    assert len(steps["raised"]) == 1 and "127.0.0.1" in steps["raised"][0], steps["raised"]
    assert steps["end"] == []


def test_at_info_each_reply_is_logged_once_on_one_line():
    steps = run_child(SETUP, "up", "INFO")
    assert "raised" not in steps, steps.get("raised")
    lines = steps["setup"]
    replies = [line for line in lines if "RESPONSE: [" in line]
    assert replies, lines
    assert not [line for line in lines if "Raw response" in line], lines
    # Every line is a record of its own: none continues the one before.
    assert all(line.startswith(("INFO ", "WARNING ", "ERROR ")) for line in lines), lines


TAKE_OVER = r'''
import asyncio, os, sys

from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import bybit_keys_file, live_config, point_at
from testing.quiet_strategy import QuietStrategy


def step(name):
    print("== " + name, file=sys.stderr, flush=True)


async def main(folder):
    service = await start_service("data-key", "data-secret")
    exchange = await start_exchange([AccountKeys("bybit-key-0001", "bybit-secret-0001")], pairs=("BTC/USDT",))
    os.environ.update(service.env)
    os.environ["ORVANE_BYBIT_REST_URL"] = exchange.rest_url
    os.environ["ORVANE_BYBIT_WS_URL"] = exchange.ws_url
    keys = bybit_keys_file(__import__("pathlib").Path(folder), "bybit-key-0001", "bybit-secret-0001")
    listing = "/v5/order/realtime"
    exchange.control.add_rest_fault("bad_gateway", listing, count=3, method="GET")
    step("failing")
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), QuietStrategy())
    run = asyncio.ensure_future(runtime.start())
    for _ in range(300):
        if not exchange.control.rest_faults.get("GET " + listing):
            break
        await asyncio.sleep(0.1)
    await asyncio.sleep(2.5)
    step("end")
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass
    await exchange.close()
    await service.close()

asyncio.run(main(sys.argv[1]))
'''


def test_a_take_over_that_fails_for_a_while_is_warned_as_it_begins_and_as_it_ends(tmp_path):
    steps = run_child(TAKE_OVER, str(tmp_path))
    failing = steps["failing"]
    begun = [line for line in failing if "Failed to list the open orders of BTC/USDT on bybit_linear" in line]
    ended = [line for line in failing if "The open orders of BTC/USDT on bybit_linear are listed again" in line]
    assert len(begun) == 1 and "502" in begun[0], failing
    assert len(ended) == 1, failing
