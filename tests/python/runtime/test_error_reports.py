"""Each error is reported once: one that reaches its caller as an exception
is not also logged as a warning or an error; the request and the answer
behind an exchange's refusal are debug records."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import textwrap
from pathlib import Path

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, Symbol
from testing.engine_logs import is_engine_record
from testing.quiet_strategy import QuietManagerHandler

ROOT = Path(__file__).resolve().parents[3]
KEY, SECRET = "bybit-key-0001", "bybit-secret-0001"
BTC = Symbol("BTC", "USDT")

# A program with Python's default logging (no configuration): it prints
# what each call raised, one JSON text a line, and nothing else.
CHILD = textwrap.dedent("""
    import asyncio, datetime as dt, json, os, sys
    from orvane.manager_runtime import ManagerRuntime
    from orvane.models import (Exchange, ManagerRuntimeConfig, OrderSide, RuntimeConfig, RuntimeMode, Symbol)
    from orvane.runtime import Runtime
    from testing.quiet_strategy import QuietManagerHandler, QuietStrategy

    keys, broken = sys.argv[1], sys.argv[2]
    BTC = Symbol("BTC", "USDT")
    TOPIC = "candles-1m-BTC/USDT-bybit"


    async def told(call):
        try:
            await call()
        except Exception as e:
            print(json.dumps(str(e)), flush=True)
        else:
            print(json.dumps(None), flush=True)

    async def main():
        no_start = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC],
                                 active_order_interval=60, data_count=3)
        await told(lambda: Runtime().connect(no_start, QuietStrategy()))
        missing = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC],
                                active_order_interval=1, data_count=3, exchange_keys=broken + ".missing")
        await told(lambda: Runtime().connect(missing, QuietStrategy()))
        await told(lambda: ManagerRuntime().connect(ManagerRuntimeConfig(keys, 0), QuietManagerHandler()))
        await told(lambda: ManagerRuntime().connect(ManagerRuntimeConfig(broken, 1), QuietManagerHandler()))
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(keys, 1), QuietManagerHandler())
        trader = runtime.retrieve_strategy_trader()
        placed = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                                   client_order_id="taken-1")
        await told(lambda: trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                                       client_order_id=placed.client_order_id))
        await told(lambda: trader.cancel(Exchange.BybitLinear, BTC, "no-such-order"))
        run = asyncio.ensure_future(runtime.start())
        await asyncio.sleep(0.2)
        await told(lambda: runtime.set_param("risk", "low"))
        run.cancel()
        try:
            await run
        except asyncio.CancelledError:
            pass
        await trader.cancel(Exchange.BybitLinear, BTC, placed.client_order_id)

    asyncio.run(main())
    sys.stdout.flush()
    # What the interpreter prints as it ends is not this program's to test.
    os._exit(0)
""")

TOLD = [
    "Failed to parse config: `start_time` is required when `mode` is RuntimeMode.Backtest",
    "Failed to create a runtime: Failed to open exchange-keys file from provided path {broken}.missing: "
    "No such file or directory",
    "Failed to create a runtime: active_order_interval must be at least 1 second",
    "Failed to create a runtime: invalid exchange-keys file {broken} at line 1 column 0: the file holds an object; it must "
    'hold a JSON array of entries, such as [{{"exchange": "bybit_linear", "api_key": "...", "api_secret": "...", '
    '"environment": "mainnet"}}]',
    "Failed strategy order: Bybit refused the order for BTC/USDT on bybit_linear: OrderLinkedID is duplicate "
    "(code 110072) | ",
    "Failed cancel order: Bybit refused the cancel for BTC/USDT on bybit_linear: ",
    "ManagerRuntime.set_param() cannot run while ManagerRuntime.start() of the same ManagerRuntime is running: "
    "await it first",
]


def keys_file(folder: Path) -> Path:
    path = folder / "keys.json"
    path.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": KEY, "api_secret": SECRET,
                                 "environment": "mainnet"}]))
    return path


async def with_exchange(body):
    from testing.fake_exchange import AccountKeys, start_exchange

    exchange = await start_exchange([AccountKeys(KEY, SECRET)], pairs=("BTC/USDT",))
    try:
        exchange.control.set_mark("BTCUSDT", "50000")
        return await body(exchange)
    finally:
        await exchange.close()


def test_with_the_default_logging_an_error_raised_to_its_caller_prints_nothing(tmp_path):
    keys = keys_file(tmp_path)
    broken = tmp_path / "broken.json"
    broken.write_text("{}")

    async def body(exchange):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
        env.update(PYTHONPATH=os.pathsep.join([str(ROOT)] + sys.path), ORVANE_BYBIT_REST_URL=exchange.rest_url,
                   ORVANE_BYBIT_WS_URL=exchange.ws_url)
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, str(keys), str(broken), cwd=tmp_path, env=env,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(child.communicate(), 120)
        return child.returncode, out.decode(), err.decode()

    code, out, err = asyncio.run(with_exchange(body))
    assert (code, err) == (0, ""), err
    told = [json.loads(line) for line in out.splitlines()]
    expected = [t.format(broken=broken) for t in TOLD]
    assert len(told) == len(expected), told
    for got, want in zip(told, expected):
        assert got is not None and got.startswith(want), (got, want)


def test_a_refused_order_leaves_its_request_and_answer_in_debug_records(tmp_path, monkeypatch, caplog):
    """The detail behind a refusal (the order asked for, the answer and its
    headers) is a debug record; no secret is in any record."""
    caplog.set_level(logging.DEBUG)
    monkeypatch.chdir(tmp_path)
    keys = keys_file(tmp_path)
    # The records made while the fake exchange served the run: as it closes,
    # the run's stream may yet tell that it lost the exchange.
    served = []

    async def body(exchange):
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
        monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
        monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(str(keys), 1), QuietManagerHandler())
        trader = runtime.retrieve_strategy_trader()
        placed = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0)
        try:
            await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                              client_order_id=placed.client_order_id)
        except Exception as e:  # noqa: BLE001 - compared below
            return placed.client_order_id, str(e)
        finally:
            await trader.cancel(Exchange.BybitLinear, BTC, placed.client_order_id)
            served.append(len(caplog.records))
        return placed.client_order_id, None

    placed, told = asyncio.run(with_exchange(body))
    assert told is not None and "OrderLinkedID is duplicate" in told
    engine = [r for r in caplog.records[:served[0]] if is_engine_record(r)]
    assert [r.getMessage() for r in engine if r.levelno >= logging.WARNING] == []
    [detail] = [r for r in engine if "Response has an error" in r.getMessage()]
    assert detail.levelno == logging.DEBUG and detail.name == "lx_core.domain.exchanges.common"
    text = detail.getMessage()
    for part in ('"retMsg":"OrderLinkedID is duplicate"', "header: {", "content-type",
                 f'client_order_id: Some(ClientOrderId("{placed}"))'):
        assert part in text, (part, text)
    assert not [r.getMessage() for r in caplog.records if SECRET in r.getMessage()]
