"""A live run's records, every logger of the engine at DEBUG: from connect()
until the trader's end has said what the run left, each record carries the
run's label as orvane_run, whichever thread wrote it (the private stream's,
the REST I/O thread's, the pool's, the strategy's, the store's)."""

from __future__ import annotations

import asyncio

from orvane.models import Exchange, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.engine_logs import every_engine_record, unlabelled
from testing.live_setup import bybit_keys_file, live_config, local_services, stop
from testing.quiet_strategy import RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")
LABEL = "labelled-live"


class TwoOrders(RecordingStrategy):
    """On the first closed candle: a limit buy the test fills, and one left
    resting, which the run ends with."""

    def __init__(self):
        super().__init__()
        self.filled = None
        self.resting = None
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.filled is not None or self.failure is not None:
            return
        try:
            self.filled = await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0)
            self.resting = await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=48000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()

    def statuses(self, order):
        return [u.status for u in self.updates if order is not None and u.client_order_id == order.client_order_id]


def kept_line(records):
    return [r for r in records if "have not been seen to end" in r.getMessage()]


def test_every_record_of_a_live_run_carries_its_label(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = TwoOrders()

    async def main(records):
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            runtime = Runtime(label=LABEL)
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=20)
                for _ in range(200):
                    if strategy.resting is not None or strategy.failure is not None:
                        break
                    await service.control.emit_now()
                    await asyncio.sleep(0.1)
                assert strategy.failure is None, strategy.failure
                await until(strategy, lambda: OrderStatus.Created in strategy.statuses(strategy.resting))
                exchange.control.fill(order_link_id=strategy.filled.client_order_id)
                await until(strategy, lambda: OrderStatus.Filled in strategy.statuses(strategy.filled))
            finally:
                await stop(run)
            # The trader's end tells of the order left resting once its store
            # has written it.
            for _ in range(300):
                if kept_line(records):
                    break
                await asyncio.sleep(0.05)

    with every_engine_record() as records:
        asyncio.run(main(records))
        records = list(records)
    messages = [r.getMessage() for r in records]
    # The paths the run's records come by: the order updates through the
    # engine, the calls' answers, and the trader's end.
    for said in ("Entering verify order update", "Invoking handle order update", "Received response for"):
        assert any(said in m for m in messages), said
    assert [r.getMessage().split(";")[0] for r in kept_line(records)] == [
        "1 order(s) of the run have not been seen to end"]
    left = unlabelled(records, LABEL)
    assert left == [], "\n".join(left)
