"""The active orders of a live run (``on_active_order_interval``) against the
local data service and the fake exchange: every open order the strategy
placed, its stop orders waiting for their trigger included, on the markets
with a private stream and on those without one, as ``get_open_orders``
lists them; an order leaves them once cancelled."""

from __future__ import annotations

import asyncio
import contextlib
import json
import time

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config, local_services
from testing.quiet_strategy import RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "bybit-key-0075", "bybit-secret-0075"
BTC, BTC_USD = Symbol("BTC", "USDT"), Symbol("BTC", "USD")
BL, BS, BI = Exchange.BybitLinear, Exchange.BybitSpot, Exchange.BybitInverse
C = OrderStatus.Created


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
        self.listed_late: list[str] = []  # listed with the query's time as their creation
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
            placed_by = time.time() * 1000
            await asyncio.sleep(0.3)
            listed = set()
            for market, pair in ((BL, BTC), (BS, BTC), (BI, BTC_USD)):
                for o in await trader.get_open_orders(market, pair):
                    listed.add(o.client_order_id)
                    if o.created_time > placed_by:
                        self.listed_late.append(o.client_order_id)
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
    # Each listed order keeps its placement time, not the query's.
    assert not strategy.listed_late


class Placer(RecordingStrategy):
    """On the first closed candle: a resting limit buy at each price on
    `market`."""

    def __init__(self, market, *prices):
        super().__init__()
        self.market, self.prices = market, prices
        self.placed: list[str] | None = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.placed = []
        for price in self.prices:
            params = OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=self.market, limit=price)
            self.placed.append((await trader.order(params)).client_order_id)
        self.changed.set()


@pytest.mark.parametrize("market,entry,listing,protocol", [
    (BL, "bybit_linear", "/v5/order/realtime", "bybit"),
    (Exchange.BinanceLinear, "binance_linear", "/fapi/v1/openOrders", "binance"),
], ids=["bybit_linear", "binance_linear"])
def test_a_taken_over_order_filled_before_its_list_is_read_is_among_the_active_orders(
        tmp_path, monkeypatch, market, entry, listing, protocol):
    """Run A leaves x1 and x2 open. Run B's first list of open orders comes
    2 s late, and x1 is partly filled as soon as B's stream subscribes: its
    stream tells x1 first (Created, then the fill); x1 joins the active
    orders all the same once the list is read, and leaves them at its full
    fill."""
    keys = tmp_path / "exchange-keys.json"
    keys.write_text(json.dumps([{"exchange": entry, "api_key": KEY, "api_secret": SECRET,
                                 "environment": "mainnet"}]))
    first, second = Placer(market, 30000.0, 31000.0), Placer(market)

    async def run_until(strategy, predicate, service, exchange, before=None):
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        try:
            await service.control.wait_subscribed(1, timeout=20)
            await service.control.emit_now()
            if before is not None:
                await before()
            await until(strategy, predicate)
        finally:
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            control = exchange.control
            monkeypatch.setenv("ORVANE_BINANCE_REST_URL", exchange.rest_url)
            monkeypatch.setenv("ORVANE_BINANCE_WS_URL", exchange.ws_url)
            control.set_mark("BTCUSDT", "50000")
            await run_until(first, lambda: len(first.updates) == 2, service, exchange)
            x1, x2 = first.placed
            control.add_rest_fault("late", listing, delay=2.0, method="GET")

            async def fill_at_subscription():
                await control.streams.wait_for(
                    lambda h: any(c.protocol.takes_pushes(c) for c in h.select(protocol)), timeout=30)
                control.fill(order_link_id=x1, qty="0.004")

            def seen(*states):
                return [(u.client_order_id, u.status) for u in second.updates] == list(states)

            P, F = OrderStatus.PartiallyFilled, OrderStatus.Filled

            async def then_filled():
                await fill_at_subscription()
                await until(second, lambda: second.active and set(second.active[-1]) == {x1, x2})
                control.fill(order_link_id=x1)

            await run_until(second, lambda: seen((x1, C), (x1, P), (x2, C), (x1, F))
                            and second.active and set(second.active[-1]) == {x2}, service, exchange, then_filled)
            return x1, x2

    x1, x2 = asyncio.run(main())
    # Every tick from the list's reading to x1's fill listed both orders.
    both = [set(a) for a in second.active if x1 in a]
    assert both and all(a == {x1, x2} for a in both)
