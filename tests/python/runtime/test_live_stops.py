"""What a live strategy sees when the price reaches a stop order, or the
take-profit or stop-loss of an open(): a Python strategy in Live mode on
Bybit linear against the local data service and the fake exchange, whose
price the test moves."""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections import Counter

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, OrderType, StopParams, Symbol
from orvane.runtime import Runtime
from testing.live_setup import bybit_keys_file, live_config, local_services
from testing.quiet_strategy import RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "bybit-key-0003", "bybit-secret-0003"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")


class Places(RecordingStrategy):
    """On the first closed candle: places its order (``place(trader)``),
    then lists the market's open orders; lists them again once two orders
    wait for their trigger."""

    def __init__(self, place):
        super().__init__()
        self.place = place
        self.placed = None
        self.listed = None
        self.waiting = None
        self.failure = None
        self.active_prices = set()  # (client order id, price) of the active-order ticks

    async def on_active_order_interval(self, trader, orders):
        self.active_prices |= {(o.client_order_id, o.params.price) for o in orders}
        await super().on_active_order_interval(trader, orders)

    async def on_order_update(self, trader, update):
        if sum(u.status == OrderStatus.Untriggered for u in self.updates + [update]) == 2 and self.waiting is None:
            try:
                self.waiting = await trader.get_open_orders(BL, BTC)
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.failure = e
        await super().on_order_update(trader, update)

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None or self.failure is not None:
            return
        try:
            self.placed = await self.place(trader)
            self.listed = await trader.get_open_orders(BL, BTC)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()


@contextlib.asynccontextmanager
async def live_run(tmp_path, monkeypatch, strategy):
    """A live run of ``strategy`` with BTCUSDT at 50000 on the fake exchange,
    until its order is placed: yields the exchange."""
    keys = bybit_keys_file(tmp_path, KEY, SECRET)
    async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
        exchange.control.set_mark("BTCUSDT", "50000")
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        try:
            await service.control.wait_subscribed(1, timeout=20)
            for _ in range(100):
                if strategy.placed is not None or strategy.failure is not None:
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            await until(strategy, lambda: strategy.placed is not None)
            yield exchange
        finally:
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run


def seen(updates):
    return [(u.status, u.order_type, u.filled_size, u.price) for u in updates]


@pytest.mark.parametrize("side, stop, limit, moves, expected", [
    # A sell stop: nothing while the price stays above its trigger (it waits
    # at its trigger price); then it fires, still at its trigger price, and
    # its market order fills at the price that reached it.
    (OrderSide.Sell, StopParams(49000.0, Direction.Down), None, ["49500", "48500"],
     [(OrderStatus.Untriggered, OrderType.Market, 0.0, 49000.0),
      (OrderStatus.Triggered, OrderType.Market, 0.0, 49000.0),
      (OrderStatus.Filled, OrderType.Market, 0.01, 48500.0)]),
    # A buy stop-limit fires into a limit order that takes at once...
    (OrderSide.Buy, StopParams(50500.0, Direction.Up), 50600.0, ["50550"],
     [(OrderStatus.Untriggered, OrderType.Limit, 0.0, 50600.0), (OrderStatus.Triggered, OrderType.Limit, 0.0, 50600.0),
      (OrderStatus.Filled, OrderType.Limit, 0.01, 50550.0)]),
    # ...or rests at its limit.
    (OrderSide.Buy, StopParams(50500.0, Direction.Up), 50400.0, ["50550"],
     [(OrderStatus.Untriggered, OrderType.Limit, 0.0, 50400.0), (OrderStatus.Triggered, OrderType.Limit, 0.0, 50400.0),
      (OrderStatus.Created, OrderType.Limit, 0.0, 50400.0)]),
])
def test_a_stop_order_fires_when_the_price_reaches_its_trigger(tmp_path, monkeypatch, side, stop, limit, moves,
                                                               expected):
    def place(trader):
        return trader.order(OrderParams(side=side, quantity=0.01, symbol=BTC, exchange=BL, stop=stop, limit=limit))

    strategy = Places(place)

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as exchange:
            await until(strategy, lambda: strategy.updates)
            await until(strategy, lambda: strategy.active_prices)
            for price in moves:
                exchange.control.set_mark("BTCUSDT", price)
            await until(strategy, lambda: len(strategy.updates) >= len(expected))
            await asyncio.sleep(0.3)  # nothing more follows
            return exchange.control.orders(KEY)

    [order] = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert seen(strategy.updates) == expected
    assert {u.client_order_id for u in strategy.updates} == {strategy.placed.client_order_id}
    assert {(u.side, u.size, u.is_reduce_only) for u in strategy.updates} == {(side, 0.01, False)}
    # While it waits, its active order is at its limit, or at its trigger.
    assert (strategy.placed.client_order_id, limit or stop.trigger_price) in strategy.active_prices
    # The exchange's record agrees with the last update.
    status, _, filled, _ = expected[-1]
    assert (order["orderStatus"], float(order["cumExecQty"])) == (
        {OrderStatus.Filled: "Filled", OrderStatus.Created: "New"}[status], filled)


@pytest.mark.parametrize("move, fired, other", [
    ("52100", "take_profit", "stop_loss"),
    ("46900", "stop_loss", "take_profit"),
])
def test_an_opens_take_profit_and_stop_loss_reach_the_strategy_as_the_exchange_runs_them(
        tmp_path, monkeypatch, move, fired, other):
    """The take-profit and stop-loss travel on the entry (get_open_orders
    lists them with it); once the entry fills, the exchange makes two
    reduce-only closing orders of its own, without a client order id: the
    take-profit reported as a Limit order at its price, the stop-loss as a
    Market order at its trigger. The one the price reaches fires and
    fills; the other ends Cancelled."""
    def place(trader):
        return trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0, take_profit=52000.0, stop_loss=47000.0)

    strategy = Places(place)

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as exchange:
            await until(strategy, lambda: strategy.updates)
            exchange.control.fill(order_link_id=strategy.placed.client_order_id, api_key=KEY)
            await until(strategy, lambda: sum(u.status == OrderStatus.Untriggered for u in strategy.updates) == 2)
            # The closing orders wait among the active orders...
            await until(strategy, lambda: {("", 52000.0), ("", 47000.0)} <= strategy.active_prices)
            exchange.control.set_mark("BTCUSDT", move)
            await until(strategy, lambda: len(strategy.updates) >= 7)
            # ...until one fires and the other ends.
            ticks = len(strategy.active)
            await until(strategy, lambda: len(strategy.active) > ticks)
            await asyncio.sleep(0.3)  # nothing more follows
            return exchange.control.positions(KEY)

    positions = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    entry = strategy.placed.client_order_id
    [listed] = strategy.listed
    assert (listed.client_order_id, listed.params.take_profit, listed.params.stop_loss) == (entry, 52000.0, 47000.0)
    # The filled entry is gone from the open orders; the two closing orders wait there.
    assert sorted((o.client_order_id, o.params.side, o.params.reduce_only, o.params.quantity)
                  for o in strategy.waiting) == [("", OrderSide.Sell, True, 0.02)] * 2

    assert [u.status for u in strategy.updates if u.client_order_id == entry] == [
        OrderStatus.Created, OrderStatus.Filled]
    closing = [u for u in strategy.updates if u.client_order_id != entry]
    assert {u.client_order_id for u in closing} == {""}
    # Tied to the position the entry opened: its market, its pair, the
    # closing side, reduce-only, for the quantity the entry filled.
    assert {(u.exchange, u.symbol, u.side, u.is_reduce_only, u.size) for u in closing} == {
        (BL, BTC, OrderSide.Sell, True, 0.02)}
    kinds = {"take_profit": (OrderType.Limit, 52000.0), "stop_loss": (OrderType.Market, 47000.0)}
    by_order = {}
    for u in closing:
        by_order.setdefault(u.exchange_order_id, []).append(u)
    assert len(by_order) == 2
    [fired_updates] = [us for us in by_order.values() if (us[0].order_type, us[0].price) == kinds[fired]]
    [other_updates] = [us for us in by_order.values() if (us[0].order_type, us[0].price) == kinds[other]]
    kind, price = kinds[fired]
    assert seen(fired_updates) == [(OrderStatus.Untriggered, kind, 0.0, price), (OrderStatus.Triggered, kind, 0.0, price),
                                   (OrderStatus.Filled, kind, 0.02, float(move))]
    kind, price = kinds[other]
    assert seen(other_updates) == [(OrderStatus.Untriggered, kind, 0.0, price), (OrderStatus.Cancelled, kind, 0.0, price)]
    assert positions == []
    assert strategy.active[-1] == []


def test_closing_orders_report_untriggered_again_as_a_partly_filled_entry_grows_them(tmp_path, monkeypatch):
    """An entry filled in two parts: the exchange places its closing orders
    for the first part, then grows them to the whole; each report reaches
    the strategy, Untriggered with the quantity filled so far."""
    def place(trader):
        return trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0, take_profit=52000.0, stop_loss=47000.0)

    strategy = Places(place)

    def closing():
        return [(u.exchange_order_id, u.status, u.size, u.price) for u in strategy.updates if u.client_order_id == ""]

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as exchange:
            await until(strategy, lambda: strategy.updates)
            exchange.control.fill(order_link_id=strategy.placed.client_order_id, api_key=KEY, qty="0.01")
            await until(strategy, lambda: len(closing()) == 2)
            exchange.control.fill(order_link_id=strategy.placed.client_order_id, api_key=KEY, qty="0.01")
            await until(strategy, lambda: len(closing()) == 4)
            await asyncio.sleep(0.3)  # nothing more follows

    asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    by_order = {}
    for order_id, status, size, price in closing():
        by_order.setdefault(order_id, []).append((status, size, price))
    U = OrderStatus.Untriggered
    assert sorted(by_order.values()) == [[(U, 0.01, 47000.0), (U, 0.02, 47000.0)],
                                         [(U, 0.01, 52000.0), (U, 0.02, 52000.0)]]


@pytest.mark.parametrize("limit, expected, held", [
    # A stop-limit rests as its limit order.
    (50400.0, [(OrderStatus.Untriggered, OrderType.Limit, 0.0, 50400.0),
               (OrderStatus.Triggered, OrderType.Limit, 0.0, 50400.0),
               (OrderStatus.Created, OrderType.Limit, 0.0, 50400.0)], ("New", "50400")),
    # A stop-market is told fired at its trigger price, then filled at the
    # price that reached it.
    (None, [(OrderStatus.Untriggered, OrderType.Market, 0.0, 50500.0),
            (OrderStatus.Triggered, OrderType.Market, 0.0, 50500.0),
            (OrderStatus.Filled, OrderType.Market, 0.01, 50550.0)], ("Filled", None)),
], ids=["stop-limit", "stop-market"])
def test_a_stop_fired_while_the_stream_was_down_is_reported_triggered_then_as_it_stands_once_it_returns(
        tmp_path, monkeypatch, caplog, limit, expected, held):
    """The private stream drops and stays down while the price reaches the
    stop's trigger: its pushes are lost. Once the stream is back, the
    refresh finds it fired and the strategy sees Triggered, then the order
    as the exchange holds it, once each; its log says what it found."""
    caplog.set_level(logging.INFO, logger="orvane.trader.exchange_trader")
    def place(trader):
        return trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=BL,
                                        stop=StopParams(50500.0, Direction.Up), limit=limit))

    strategy = Places(place)

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as exchange:
            hub = exchange.control.streams
            await until(strategy, lambda: strategy.updates)
            hub.faults.refusals.extend([403] * 1000)
            await hub.drop("abort", "bybit")
            exchange.control.set_mark("BTCUSDT", "50550")
            hub.faults.refusals.clear()
            await until(strategy, lambda: len(strategy.updates) >= 3, timeout=40)
            await asyncio.sleep(1.0)  # nothing more follows
            return exchange.control.orders(KEY)

    [order] = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert seen(strategy.updates) == expected
    assert order["orderStatus"] == held[0]
    cid = strategy.placed.client_order_id
    found = [r.getMessage() for r in caplog.records if r.getMessage().startswith("[REFRESH]") and cid in r.getMessage()]
    assert found == [f"[REFRESH] Stop order {cid} on bybit_linear has fired, which no push told",
                     f"[REFRESH] Order {cid} on bybit_linear rests as its limit order since its trigger, which no push "
                     "told" if held[1] is not None else
                     f"[REFRESH] Order {cid} on bybit_linear has ended (Filled, 0.01 filled), which no push told"]
    if held[1] is not None:
        assert order["price"] == held[1]
        assert cid in strategy.active[-1]


@pytest.mark.parametrize("limit, expected, held, said", [
    # Told as a stream tells a stop that fires: waiting at its trigger price,
    # fired there, then filled at the price that reached it.
    (None, [(OrderStatus.Untriggered, OrderType.Market, 0.0, 50500.0),
            (OrderStatus.Triggered, OrderType.Market, 0.0, 50500.0),
            (OrderStatus.Filled, OrderType.Market, 0.01, 50550.0)], "Filled",
     ", kept by an earlier run that had not seen it end, ended (Filled, 0.01 filled) before this run followed it"),
    # A stop-limit that filled: the exchange's answer gives its fills' average
    # in place of its limit, so it waits and fires at its trigger price.
    (50600.0, [(OrderStatus.Untriggered, OrderType.Limit, 0.0, 50500.0),
               (OrderStatus.Triggered, OrderType.Limit, 0.0, 50500.0),
               (OrderStatus.Filled, OrderType.Limit, 0.01, 50550.0)], "Filled",
     ", kept by an earlier run that had not seen it end, ended (Filled, 0.01 filled) before this run followed it"),
    # A stop-limit resting at its limit since it fired is taken over so.
    (50400.0, [(OrderStatus.Untriggered, OrderType.Limit, 0.0, 50400.0),
               (OrderStatus.Triggered, OrderType.Limit, 0.0, 50400.0),
               (OrderStatus.Created, OrderType.Limit, 0.0, 50400.0)], "New",
     " had fired before the run took it over"),
], ids=["stop-market", "stop-limit", "stop-limit-resting"])
def test_a_stop_that_fired_between_two_runs_reaches_the_next_run_untriggered_then_triggered_then_as_it_stands(
        tmp_path, monkeypatch, caplog, limit, expected, held, said):
    """Run A places a stop and stops while it waits; the price reaches its
    trigger while no run goes, and the exchange fills it or rests its limit.
    The next run on the keys file learns of it from the exchange, whose
    record still names it a stop, and tells it as taken over (Untriggered),
    its trigger, then as it stands, once each; its log says what it found."""
    caplog.set_level(logging.INFO, logger="orvane.trader.exchange_trader")
    keys = bybit_keys_file(tmp_path, KEY, SECRET)

    def place(trader):
        return trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=BL,
                                        stop=StopParams(50500.0, Direction.Up), limit=limit))

    first, second = Places(place), RecordingStrategy()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            for strategy, ready in ((first, lambda: first.updates), (second, lambda: len(second.updates) >= 3)):
                runtime = Runtime()
                await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
                run = asyncio.ensure_future(runtime.start())
                try:
                    for _ in range(100):
                        if ready() or run.done():
                            break
                        await service.control.emit_now()
                        await asyncio.sleep(0.1)
                    await until(strategy, ready)
                    if strategy is second:
                        await asyncio.sleep(0.5)  # nothing more follows
                finally:
                    run.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await run
                if strategy is first:
                    exchange.control.set_mark("BTCUSDT", "50550")
            return exchange.control.orders(KEY)

    [order] = asyncio.run(main())
    assert first.failure is None, first.failure
    cid = first.placed.client_order_id
    assert [u.status for u in first.updates] == [OrderStatus.Untriggered]
    assert (order["orderStatus"], order["stopOrderType"], order["triggerPrice"]) == (held, "Stop", "50500")
    assert [u.client_order_id for u in second.updates] == [cid] * 3
    assert seen(second.updates) == expected
    lines = [r.getMessage() for r in caplog.records if cid in r.getMessage()]
    assert any(m.startswith("[REFRESH] ") and m.endswith(said) for m in lines), lines
    assert not any("stream was down" in m or "which no push told" in m for m in lines), lines


class Watches(RecordingStrategy):
    """Places nothing; records each active-order tick as (client order id,
    price, side, quantity)."""

    def __init__(self):
        super().__init__()
        self.failure = None
        self.ticks = []

    async def on_active_order_interval(self, trader, orders):
        self.ticks.append(sorted((o.client_order_id, o.params.price, o.params.side, o.params.quantity)
                                 for o in orders))
        await super().on_active_order_interval(trader, orders)


def test_a_restarted_run_takes_over_waiting_stops_and_closing_orders_as_they_stand(tmp_path, monkeypatch):
    """Run A places a stop-market, a stop-limit and an open() whose entry
    fills (so the exchange places its take-profit and stop-loss), then stops.
    Run B takes all four over, each Untriggered at its trigger price (the
    stop-limit at its limit) and in its active orders; then it follows them
    as the exchange fires them."""
    keys = bybit_keys_file(tmp_path, KEY, SECRET)
    up = Direction.Up

    async def place(trader):
        stop = await trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=BL,
                                              stop=StopParams(51000.0, up)))
        stop_limit = await trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=BL,
                                                    stop=StopParams(51500.0, up), limit=51400.0))
        entry = await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0, take_profit=52000.0,
                                  stop_loss=47000.0)
        return [stop.client_order_id, stop_limit.client_order_id, entry.client_order_id]

    first, second = Places(place), Watches()

    async def running(runtime_strategy, service, ready):
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), runtime_strategy)
        run = asyncio.ensure_future(runtime.start())
        for _ in range(200):
            if ready() or run.done():
                break
            await service.control.emit_now()
            await asyncio.sleep(0.1)
        return run

    async def stop(run):
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run

    def untriggered():
        return [(u.client_order_id, u.order_type, u.price) for u in second.updates
                if u.status == OrderStatus.Untriggered]

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            run = await running(first, service, lambda: first.placed is not None)
            await until(first, lambda: first.placed is not None)
            exchange.control.fill(order_link_id=first.placed[2], api_key=KEY)
            await until(first, lambda: sum(u.status == OrderStatus.Untriggered for u in first.updates) == 4)
            await stop(run)

            run = await running(second, service, lambda: len(untriggered()) == 4)
            await until(second, lambda: len(untriggered()) == 4)
            await until(second, lambda: second.ticks and len(second.ticks[-1]) == 4)
            taken = list(second.ticks[-1])
            exchange.control.set_mark("BTCUSDT", "51600")  # both stops fire
            exchange.control.set_mark("BTCUSDT", "52100")  # the take-profit fires, the stop-loss ends
            await until(second, lambda: len(second.updates) >= 11)
            ticks = len(second.ticks)
            await until(second, lambda: len(second.ticks) > ticks + 1)
            await asyncio.sleep(0.3)  # nothing more follows
            await stop(run)
            return taken

    taken = asyncio.run(main())
    assert first.failure is None and second.failure is None, (first.failure, second.failure)
    stop, stop_limit, _ = first.placed
    assert Counter(untriggered()) == Counter([
        (stop, OrderType.Market, 51000.0), (stop_limit, OrderType.Limit, 51400.0),
        ("", OrderType.Limit, 52000.0), ("", OrderType.Market, 47000.0)])
    assert taken == sorted([(stop, 51000.0, OrderSide.Buy, 0.01), (stop_limit, 51400.0, OrderSide.Buy, 0.01),
                            ("", 47000.0, OrderSide.Sell, 0.02), ("", 52000.0, OrderSide.Sell, 0.02)])

    def of(cid):
        return [(u.status, u.filled_size) for u in second.updates if u.client_order_id == cid]

    U, T = OrderStatus.Untriggered, OrderStatus.Triggered
    assert of(stop) == [(U, 0.0), (T, 0.0), (OrderStatus.Filled, 0.01)]
    assert of(stop_limit) == [(U, 0.0), (T, 0.0), (OrderStatus.Created, 0.0)]
    closing = {}
    for u in second.updates:
        if u.client_order_id == "":
            closing.setdefault(u.exchange_order_id, []).append((u.status, u.filled_size))
    assert Counter(tuple(us) for us in closing.values()) == Counter([
        ((U, 0.0), (T, 0.0), (OrderStatus.Filled, 0.02)), ((U, 0.0), (OrderStatus.Cancelled, 0.0))])
    # What waits is the stop-limit's resting limit.
    assert second.ticks[-1] == [(stop_limit, 51400.0, OrderSide.Buy, 0.01)]
