"""A manager's records, every logger of the engine at DEBUG: from connect()
until its run has ended and its trader's end has said what the run left,
each record carries the manager's label ("manager <keys file>") as
orvane_run, whichever thread wrote it: its engine's, its handlers' failures,
calls refused during its run."""

from __future__ import annotations

import asyncio
import contextlib
import json

import pytest
from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, OrderStatus, Symbol
from testing.engine_logs import every_engine_record, unlabelled

BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")


class TwoOrders:
    """From on_init: a limit buy the test fills, and one left resting, which
    the run ends with; records the updates it is handed, and refuses the
    fill."""

    def __init__(self):
        self.trader = None
        self.filled = None
        self.resting = None
        self.failure = None
        self.updates = []

    async def on_init(self):
        try:
            self.filled = await self.trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0)
            self.resting = await self.trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=48000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e

    async def set_param(self, identifier, value):
        pass

    async def on_order_update(self, update):
        self.updates.append((update.client_order_id, update.status))
        if update.status == OrderStatus.Filled:
            raise ValueError("refused")

    async def on_active_order_interval(self, orders):
        pass

    def got(self, order, status):
        return order is not None and (order.client_order_id, status) in self.updates


async def until(predicate, seconds=20):
    for _ in range(int(seconds / 0.05)):
        if predicate():
            return
        await asyncio.sleep(0.05)
    raise AssertionError("not reached in time")


def test_every_record_of_a_manager_carries_its_label(tmp_path, monkeypatch):
    from testing.fake_exchange import AccountKeys, start_exchange

    monkeypatch.chdir(tmp_path)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET,
                                 "environment": "mainnet"}]))
    label = f"manager {keys}"
    handler = TwoOrders()

    async def main(records):
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
            monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
            monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
            exchange.control.set_mark("BTCUSDT", "50000")
            runtime = ManagerRuntime()
            await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                                  handler)
            handler.trader = runtime.retrieve_strategy_trader()
            await exchange.control.streams.wait_for(
                lambda hub: sum(c.protocol.takes_pushes(c) for c in hub.select("bybit")) == 1, timeout=20)
            run = asyncio.ensure_future(runtime.start())
            try:
                await until(lambda: handler.failure is not None or handler.got(handler.resting, OrderStatus.Created))
                assert handler.failure is None, handler.failure
                exchange.control.fill(order_link_id=handler.filled.client_order_id)
                await until(lambda: handler.got(handler.filled, OrderStatus.Filled))
                # Refused during the run, and logged so.
                with pytest.raises(Exception, match="cannot run while"):
                    await runtime.set_param("size", "1")
                with pytest.raises(Exception, match="cannot run while"):
                    runtime.retrieve_strategy_trader()
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            # The manager, let go of, ends its engine and with it its trader,
            # which tells of the order left resting.
            del runtime
            handler.trader = None
            await until(lambda: any("have not been seen to end" in r.getMessage() for r in records))
        finally:
            await exchange.close()

    with every_engine_record() as records:
        asyncio.run(main(records))
        records = list(records)
    messages = [r.getMessage() for r in records]
    for said in ("Entering verify order update", "Received response for", "`on_order_update` handler",
                 "set_param() cannot run while", "retrieve_strategy_trader() cannot run while"):
        assert any(said in m for m in messages), said
    assert [m.split(";")[0] for m in messages if "have not been seen to end" in m] == [
        "1 order(s) of the run have not been seen to end"]
    left = unlabelled(records, label)
    assert left == [], "\n".join(left)
