"""The active orders of a live run (``on_active_order_interval``) against the
local data service and the fake exchange: every open order the strategy
placed, its stop orders waiting for their trigger included, on the markets
with a private stream and on those without one, as ``get_open_orders``
lists them; an order leaves them once cancelled."""

from __future__ import annotations

import asyncio
import contextlib
import json

from orvane.models import Direction, Exchange, OrderParams, OrderSide, StopParams, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config, local_services
from testing.quiet_strategy import RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "bybit-key-0075", "bybit-secret-0075"
BTC, BTC_USD = Symbol("BTC", "USDT"), Symbol("BTC", "USD")
BL, BS, BI = Exchange.BybitLinear, Exchange.BybitSpot, Exchange.BybitInverse


def placed_orders() -> dict[str, OrderParams]:
    """A resting limit and the stops that wait above the mark (40000): a
    stop-market and a stop-limit on the linear market, a stop-limit on the
    spot and the inverse markets (no private stream there)."""
    up = StopParams(50000.0, Direction.Up)
    return {
        "limit-l": OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BL, limit=30000.0),
        "stop-l": OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BL, stop=up),
        "stop-limit-l": OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BL, stop=up,
                                    limit=50100.0),
        "stop-limit-s": OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BS, stop=up,
                                    limit=50100.0),
        "stop-limit-i": OrderParams(symbol=BTC_USD, quantity=100.0, side=OrderSide.Buy, exchange=BI, stop=up,
                                    limit=50100.0),
    }


class PlacesStops(RecordingStrategy):
    """Places the orders on the first closed candle and reads each market's
    open orders; once an active-order tick lists every one of them, cancels
    `cancelled`."""

    cancelled = ("stop-l", "stop-limit-s")

    def __init__(self):
        super().__init__()
        self.ids: dict[str, str] | None = None
        self.open_orders: set[str] | None = None
        self.failure: Exception | None = None
        self.full: set[str] | None = None  # the first tick that listed them all
        self.cancelled_ids: set[str] = set()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.ids is not None:
            return
        self.ids = {}
        try:
            for name, params in placed_orders().items():
                params.client_order_id = "t-" + name
                self.ids[name] = (await trader.order(params)).client_order_id
            listed = set()
            for market, pair in ((BL, BTC), (BS, BTC), (BI, BTC_USD)):
                listed |= {o.client_order_id for o in await trader.get_open_orders(market, pair)}
            self.open_orders = listed
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        await super().on_active_order_interval(trader, orders)
        if self.full is not None or not self.ids or len(self.ids) < 5 or set(self.active[-1]) != set(self.ids.values()):
            return
        self.full = set(self.active[-1])
        try:
            orders = placed_orders()
            for name in self.cancelled:
                await trader.cancel(orders[name].exchange, orders[name].symbol, self.ids[name])
                self.cancelled_ids.add(self.ids[name])
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()


def test_the_active_orders_list_every_open_order_stops_waiting_for_their_trigger_included(tmp_path, monkeypatch):
    keys = tmp_path / "exchange-keys.json"
    keys.write_text(json.dumps([{"exchange": name, "api_key": KEY, "api_secret": SECRET, "environment": "mainnet"}
                                for name in ("bybit_linear", "bybit_spot", "bybit_inverse")]))
    strategy = PlacesStops()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "40000")
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=20)
                await service.control.emit_now()
                await until(strategy, lambda: len(strategy.cancelled_ids) == 2)
                await until(strategy, lambda: set(strategy.active[-1]) == set(strategy.ids.values())
                            - strategy.cancelled_ids)
                return exchange.control.orders(KEY)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    booked = asyncio.run(main())
    # The stops left were waiting for their trigger, the cancelled ones
    # ended; the active orders were what the markets list as open.
    status = {o["orderLinkId"]: o["orderStatus"] for o in booked}
    assert {n: status[i] for n, i in strategy.ids.items()} == {
        "limit-l": "New", "stop-l": "Cancelled", "stop-limit-l": "Untriggered", "stop-limit-s": "Cancelled",
        "stop-limit-i": "Untriggered"}
    assert strategy.full == strategy.open_orders == set(strategy.ids.values())
