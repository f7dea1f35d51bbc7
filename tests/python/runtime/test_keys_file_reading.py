"""What the exchange-keys file is read from and who may read it: a path that
names no regular file is refused at once, at the connect and during a live
run, and a file others may read or change is warned of once. A live run
against the local data service and the fake exchange."""

from __future__ import annotations

import asyncio
import logging
import os
import time

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.engine_logs import engine_records, engine_warnings
from testing.live_setup import bybit_keys_file, live_config, local_services, stop
from testing.quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "keys-file-key-0147", "keys-file-secret-0147"
BTC = Symbol("BTC", "USDT")
NOT_A_FILE = ", not a regular file; the exchange-keys file is read from a regular file only"


class HoldsTrader(QuietStrategy):
    """Keeps the trader, for the test to place an order from outside the
    handlers."""

    def __init__(self):
        self.trader = None

    async def on_init(self, trader):
        self.trader = trader


def nowhere(monkeypatch) -> None:
    """Every address the connect could reach to a loopback port where nothing
    listens: the file's refusal comes first."""
    for name in ("DATASOURCE_RESTFUL_HOST", "ORVANE_BYBIT_REST_URL"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    for name in ("DATASOURCE_WS_URL", "ORVANE_BYBIT_WS_URL"):
        monkeypatch.setenv(name, "ws://127.0.0.1:9")


@pytest.mark.parametrize("kind", ["named pipe", "device", "folder"])
def test_a_keys_path_that_names_no_regular_file_is_refused_at_once(kind, tmp_path, monkeypatch, caplog):
    """A pipe with no writer, /dev/zero (through a link) or a folder at the
    keys path: the connect is refused saying what the path is, well within
    the caller's time-out, where it used to wait on the pipe for good and
    read the device until memory ran out."""
    nowhere(monkeypatch)
    path = tmp_path / "exchange-keys.json"
    if kind == "named pipe":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/zero")
    else:
        path.mkdir()

    async def main():
        begun = time.monotonic()
        with pytest.raises(Exception) as refused:
            await asyncio.wait_for(Runtime().connect(live_config(path, DATA_KEY, DATA_SECRET), QuietStrategy()), 20)
        return refused.value, time.monotonic() - begun

    refused, took = asyncio.run(main())
    assert not isinstance(refused, asyncio.TimeoutError), f"the connect had not ended after {took:.1f} s"
    assert str(refused) == (f"Failed to create a runtime: Failed to open exchange-keys file from provided path "
                            f"{path}: it is a {kind}{NOT_A_FILE}")
    assert engine_warnings(caplog.records) == []


async def subscribed(exchange) -> None:
    """Until the run's private stream takes pushes on the fake exchange."""
    await exchange.control.streams.wait_for(lambda h: any(c.protocol.takes_pushes(c) for c in h.select("bybit")),
                                            timeout=30)


async def logged(caplog, predicate, timeout: float = 30.0) -> None:
    """Until a record the engine wrote satisfies `predicate`."""
    async def wait():
        while not any(predicate(r) for r in engine_records(caplog.records, logging.DEBUG)):
            await asyncio.sleep(0.05)
    await asyncio.wait_for(wait(), timeout)


def test_a_keys_file_replaced_by_a_pipe_in_a_live_run_keeps_the_keys_it_has(tmp_path, monkeypatch, caplog):
    """The re-reading every 5 s meets a named pipe: one warning says so and
    the run goes on with the keys it read (an order is signed and placed
    with them); the stop does not wait on the watcher. The file put back as
    it was reads again, its mode (0644) not warned of a second time."""
    caplog.set_level(logging.DEBUG, logger="orvane")
    keys = bybit_keys_file(tmp_path, KEY, SECRET)
    keys.chmod(0o644)
    exposed = (f"The exchange-keys file {keys} holds API keys and secrets, yet its mode 0644 lets other users read "
               f"it; run `chmod 600 {keys}` so that only its owner can read and change it")
    told = (f"Could not read the exchange-keys file {keys}, keeping the running streams: cannot open it: "
            f"it is a named pipe{NOT_A_FILE}")
    strategy = HoldsTrader()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await subscribed(exchange)
                kept = tmp_path / "kept.json"
                os.link(keys, kept)
                pipe = tmp_path / "pipe"
                os.mkfifo(pipe)
                os.replace(pipe, keys)
                await logged(caplog, lambda r: r.levelno == logging.WARNING and r.getMessage() == told)
                placed = await strategy.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy,
                                                                 limit=40000.0, exchange=Exchange.BybitLinear))
                # A further pass meets the pipe again, told at debug only.
                await logged(caplog, lambda r: r.levelno == logging.DEBUG and told in r.getMessage())
                os.replace(kept, keys)
                await logged(caplog, lambda r: r.getMessage().startswith(f"The exchange-keys file {keys} reads again"))
            finally:
                await stop(run)
            return placed, list(exchange.control.requests)

    placed, requests = asyncio.run(main())
    created = [r for r in requests if r["path"] == "/v5/order/create"]
    assert [r["headers"]["X-BAPI-API-KEY"] for r in created] == [KEY]
    assert placed.client_order_id in created[0]["body"]
    warnings = engine_warnings(caplog.records)
    assert warnings == [exposed, told, f"The exchange-keys file {keys} reads again"], warnings
    assert not [r for r in engine_records(caplog.records, logging.DEBUG) if "has not ended" in r.getMessage()]


@pytest.mark.parametrize("mode, may", [(0o644, "read"), (0o666, "read and change")])
def test_a_keys_file_others_may_read_or_change_gets_one_warning(mode, may, tmp_path, monkeypatch, caplog):
    """The run goes on with the file's keys; its mode is warned of once, at
    the connect, not again at each re-reading."""
    keys = bybit_keys_file(tmp_path, KEY, SECRET)
    keys.chmod(mode)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), QuietStrategy())
            run = asyncio.ensure_future(runtime.start())
            try:
                await subscribed(exchange)  # the re-reading's first pass has run
            finally:
                await stop(run)

    asyncio.run(main())
    assert engine_warnings(caplog.records) == [
        f"The exchange-keys file {keys} holds API keys and secrets, yet its mode {mode:04o} lets other users {may} "
        f"it; run `chmod 600 {keys}` so that only its owner can read and change it"]
