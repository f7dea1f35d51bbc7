"""A run that is over lets go of its connections, whatever trader its
strategy keeps: runs one after another in one process against the local data
service and the fake exchange, the open files counted after each, and a kept
trader called after its run."""

from __future__ import annotations

import asyncio
import gc
import os

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import bybit_keys_file, live_config, local_services, stop
from testing.quiet_strategy import QuietManagerHandler, QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0077", "bybit-secret-0077"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")


def open_files():
    return len(os.listdir("/proc/self/fd"))


class KeepsTrader(QuietStrategy):
    """Keeps the trader it is handed, as most strategies do."""

    def __init__(self):
        self.ready = asyncio.Event()

    async def on_init(self, trader):
        self.trader = trader
        self.ready.set()


class KeepsManagerTrader(QuietManagerHandler):
    def __init__(self, trader=None):
        self.trader = trader
        self.ready = asyncio.Event()

    async def on_init(self):
        self.ready.set()


async def one_run(kind, keys):
    """One run that keeps its trader, started, stopped by a cancel and let go
    of: the strategy (or handler) that kept the trader."""
    if kind == "runtime":
        runtime, kept = Runtime(), KeepsTrader()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), kept)
    else:
        runtime, kept = ManagerRuntime(), KeepsManagerTrader()
        await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1), kept)
        kept.trader = runtime.retrieve_strategy_trader()
    await stop_when(asyncio.ensure_future(runtime.start()), kept.ready)
    return kept


async def stop_when(run, ready):
    await asyncio.wait_for(ready.wait(), 30)
    await stop(run)


@pytest.mark.parametrize("kind", ["runtime", "manager"])
def test_a_stopped_run_lets_go_of_its_connections_though_the_strategy_keeps_its_trader(tmp_path, monkeypatch, kind):
    """25 runs in one process, each strategy keeping its trader: what a run
    opened is closed as it is over (the manager's once it is let go of), so
    the open files stay flat after the first few runs; a kept trader fails
    each call with "the run has ended", and nothing of it reaches the
    exchange."""
    monkeypatch.chdir(tmp_path)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            kept, counts = [], []
            for _ in range(25):
                kept.append(await one_run(kind, keys))
                gc.collect()
                counts.append(open_files())
            settled = counts[4] + 2
            for _ in range(200):  # the peers' ends of the connections close a little later
                if open_files() <= settled:
                    break
                await asyncio.sleep(0.05)
            sent_before = len(exchange.control.requests)
            failures = []
            for call in (lambda t: t.get_user_config(),
                         lambda t: t.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id="late")):
                with pytest.raises(Exception) as failure:
                    await call(kept[0].trader)
                failures.append(str(failure.value))
            return counts, open_files(), settled, failures, list(exchange.control.requests)[sent_before:]

    counts, last, settled, failures, sent_after = asyncio.run(main())
    assert last <= settled, counts
    assert failures == ["Failed getting user config: the run has ended", "Failed strategy order: the run has ended"]
    assert sent_after == []
