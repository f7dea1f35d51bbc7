"""Live trading on streamed order updates: a Python strategy in Live mode
against the local data service and the fake exchange, its Bybit linear
orders reported over the exchange's private stream; a dropped stream is
logged into afresh and the fill missed while it was down is reported by the
refresh pass."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import hmac
import json
import logging
import os
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, OrderType, Symbol, TimeInForce
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, FakeExchangeProcess, start_exchange
from testing.live_setup import TOPIC, bybit_keys_file, live_config, point_at
from testing.quiet_strategy import QuietStrategy, RecordingStrategy, until
from testing.tls_proxy import TlsProxy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0002", "bybit-secret-0002"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")
# The fake's status texts.
STATUS = {"New": OrderStatus.Created, "Filled": OrderStatus.Filled, "Cancelled": OrderStatus.Cancelled}


class StreamTrader(RecordingStrategy):
    """On the first closed candle: two resting limit buys. Cancels the second
    once asked to (``cancel_second``) and the first has left the active
    orders."""

    def __init__(self):
        super().__init__()
        self.first = None
        self.second = None
        self.cancel_second = False
        self.cancelled = None
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.first is not None or self.failure is not None:
            return
        try:
            self.first = await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0)
            self.second = await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=48000.5)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        self.active.append([o.client_order_id for o in orders])
        if self.cancel_second and self.cancelled is None and self.first.client_order_id not in self.active[-1]:
            try:
                self.cancelled = await trader.cancel(BL, BTC, self.second.client_order_id)
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.failure = e
        self.changed.set()


def statuses(updates, client_order_id):
    return [u.status for u in updates if u.client_order_id == client_order_id]


def subscribed(hub):
    return sum(c.protocol.takes_pushes(c) for c in hub.select("bybit"))


async def emit_until(service, run, done):
    """Closes candles at once, every 0.1 s, until ``done()`` holds or the
    run has ended (10 s at most)."""
    for _ in range(100):
        if done() or run.done():
            return
        await service.control.emit_now()
        await asyncio.sleep(0.1)


async def cancel_and_wait(run):
    """Cancels the run and waits until it has returned."""
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass


@contextlib.asynccontextmanager
async def live_run(tmp_path, monkeypatch, strategy, hold_subscriptions=False, runtime=None, late_create=None,
                   on_exchange=None):
    """A live run of ``strategy`` against the local data service and the fake
    exchange (Bybit linear, BTCUSDT marked at 50000), started and its candle
    subscription made: yields the data service, the exchange and the run's
    task. A run still going on leaving is cancelled; then both services
    close. ``hold_subscriptions``: the exchange leaves the private stream's
    subscription unanswered until its hub releases it. ``runtime``: the
    Runtime to connect and start (a new one by default). ``late_create``:
    the first placement is answered that many seconds late. ``on_exchange``
    is given the exchange before the run starts."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    service = await start_service(DATA_KEY, DATA_SECRET)
    exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
    try:
        exchange.control.set_mark("BTCUSDT", "50000")
        exchange.control.streams.faults.hold_subscriptions = hold_subscriptions
        if late_create is not None:
            exchange.control.add_rest_fault("late", delay=late_create)
        if on_exchange is not None:
            on_exchange(exchange)
        point_at(monkeypatch, service, exchange)
        runtime = runtime or Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        try:
            await service.control.wait_subscribed(1, timeout=20)
            yield service, exchange, run
        finally:
            if not run.done():
                await cancel_and_wait(run)
    finally:
        await exchange.close()
        await service.close()


def test_streamed_order_updates_survive_a_dropped_stream(tmp_path, monkeypatch):
    strategy = StreamTrader()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            await emit_until(service, run, lambda: strategy.first is not None or strategy.failure is not None)
            first, second = strategy.first.client_order_id, strategy.second.client_order_id
            await until(strategy, lambda: statuses(strategy.updates, first) and statuses(strategy.updates, second))

            # The stream goes down and stays down for two refused handshakes;
            # meanwhile the first order fills, which no stream can report.
            hub.faults.refusals.extend([403, 403])
            await hub.drop("abort", "bybit")
            exchange.control.fill(order_link_id=first)
            await hub.flush()
            down_pushes = len(hub.pushes)
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            await until(strategy, lambda: OrderStatus.Filled in statuses(strategy.updates, first))
            strategy.cancel_second = True
            await until(strategy, lambda: OrderStatus.Cancelled in statuses(strategy.updates, second))
            await cancel_and_wait(run)
            return (list(exchange.control.requests), list(hub.frames), list(hub.pushes), down_pushes,
                    exchange.control.orders(BYBIT_KEY))

    requests, frames, pushes, down_pushes, orders = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    first, second = strategy.first.client_order_id, strategy.second.client_order_id
    exchange_ids = {o["orderLinkId"]: o["orderId"] for o in orders}

    # The creates went out signed.
    created = [r for r in requests if r["path"] == "/v5/order/create"]
    assert [json.loads(r["body"])["orderLinkId"] for r in created] == [first, second]
    for r in created:
        h = r["headers"]
        origin = h["X-BAPI-TIMESTAMP"] + h["X-BAPI-API-KEY"] + h["X-BAPI-RECV-WINDOW"] + r["body"]
        assert h["X-BAPI-SIGN"] == hmac.new(BYBIT_SECRET.encode(), origin.encode(), hashlib.sha256).hexdigest()

    # Each order's updates in order, the fill missed while down coming from
    # the refresh pass, the cancel from a push after the reconnection.
    assert statuses(strategy.updates, first) == [OrderStatus.Created, OrderStatus.Filled]
    assert statuses(strategy.updates, second) == [OrderStatus.Created, OrderStatus.Cancelled]
    created_update = strategy.updates[0]
    assert created_update.client_order_id == first
    assert created_update.exchange_order_id == exchange_ids[first]
    assert (created_update.symbol.base, created_update.symbol.quote) == ("BTC", "USDT")
    assert created_update.order_type == OrderType.Limit
    assert created_update.side == OrderSide.Buy
    assert created_update.time_in_force == TimeInForce.GTC
    assert (created_update.size, created_update.filled_size, created_update.remain_size) == (0.02, 0.0, 0.02)
    assert created_update.price == 49000.0
    assert created_update.exchange == BL
    assert not created_update.is_reduce_only and not created_update.is_hedge_mode
    filled = next(u for u in strategy.updates if u.client_order_id == first and u.status == OrderStatus.Filled)
    assert (filled.filled_size, filled.remain_size, filled.price) == (0.02, 0.0, 49000.0)
    cancelled = next(u for u in strategy.updates if u.client_order_id == second and u.status == OrderStatus.Cancelled)
    assert (cancelled.size, cancelled.filled_size, cancelled.price) == (0.01, 0.0, 48000.5)
    # The filled order left the active orders; the cancelled one followed.
    last_with_first = max(i for i, ids in enumerate(strategy.active) if first in ids)
    assert strategy.active[last_with_first] == [first, second]
    assert strategy.active[last_with_first + 1] == [second]

    # A fresh login on the new connection.
    logins = [(f["conn"], json.loads(f["data"])["args"]) for f in frames
              if f["protocol"] == "bybit" and f["dir"] == "in" and '"op":"auth"' in f["data"]]
    assert len(logins) == 2 and logins[0][0] != logins[1][0]
    assert logins[1][1][1] > logins[0][1][1]

    # Every push sent reached the strategy exactly once, in order; the
    # refresh pass's report is the one update no push carried.
    assert len(pushes) == down_pushes + 1
    pushed = []
    for p in pushes:
        for order in json.loads(p["data"])["data"]:
            pushed.append((order["orderLinkId"], STATUS[order["orderStatus"]]))
    streamed = [(u.client_order_id, u.status) for u in strategy.updates
                if not (u.client_order_id == first and u.status == OrderStatus.Filled)]
    assert streamed == pushed


class LateCallWatch(QuietStrategy):
    """Counts the handler calls that begin after the test saw start() return."""

    def __init__(self):
        self.updates = 0
        self.returned = False
        self.late = []
        self.changed = asyncio.Event()
        self.failure = None

    def _begin(self, name):
        if self.returned:
            self.late.append(name)

    async def on_order_update(self, trader, update):
        self._begin("on_order_update")
        self.updates += 1
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        self._begin("on_active_order_interval")

    async def on_candle_closed(self, trader, topic, symbol):
        self._begin("on_candle_closed")


def test_no_handler_begins_after_a_cancelled_start_has_returned(tmp_path, monkeypatch):
    strategy = LateCallWatch()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (_service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            # One frame of 300 order updates: most of them still wait for
            # on_order_update when start() is cancelled, and reach it before
            # start() returns.
            [record] = exchange.control.fixture_orders("bybit")
            await hub.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": f"late-{i}"} for i in range(300)])
            await until(strategy, lambda: strategy.updates >= 20)
            await cancel_and_wait(run)
            strategy.returned = True
            # The run's tasks wind down meanwhile.
            await asyncio.sleep(0.5)

    asyncio.run(main())
    assert strategy.updates == 300
    assert strategy.late == []


class TurnWatch(QuietStrategy):
    """Notes, for each update, how often the loop's other tasks had a turn
    so far (``ticks``, counted by a task of the test)."""

    def __init__(self):
        self.ticks = 0
        self.seen = []  # (client order id, ticks at its handler)
        self.changed = asyncio.Event()

    async def on_order_update(self, trader, update):
        self.seen.append((update.client_order_id, self.ticks))
        self.changed.set()


def test_updates_that_come_together_leave_the_loop_a_turn_every_few_updates(tmp_path, monkeypatch):
    # One frame of 300 updates whose handlers never wait: they reach the
    # strategy in order, and the loop's other tasks are not kept waiting for
    # all of them.
    strategy = TurnWatch()

    async def main():
        async def tick():
            while True:
                strategy.ticks += 1
                await asyncio.sleep(0)

        async with live_run(tmp_path, monkeypatch, strategy) as (_service, exchange, _run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            [record] = exchange.control.fixture_orders("bybit")
            ticker = asyncio.ensure_future(tick())
            try:
                await hub.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": f"turn-{i}"} for i in range(300)])
                await until(strategy, lambda: len(strategy.seen) >= 300)
            finally:
                ticker.cancel()

    asyncio.run(main())
    assert [i for i, _ in strategy.seen] == [f"turn-{i}" for i in range(300)]
    longest, run = 0, 0
    for (_, before), (_, now) in zip(strategy.seen, strategy.seen[1:]):
        run = run + 1 if now == before else 0
        longest = max(longest, run + 1)
    assert longest <= 16


class BurstRecorder(QuietStrategy):
    """Records the client order ids of its updates; now and then it takes its
    time over one, as a strategy awaiting a request of its own does."""

    def __init__(self, count):
        self.count = count
        self.ids = []
        self.all_in = asyncio.Event()

    async def on_order_update(self, trader, update):
        self.ids.append(update.client_order_id)
        if len(self.ids) % 5000 == 1:
            await asyncio.sleep(0.2)
        if len(self.ids) >= self.count:
            self.all_in.set()


@pytest.mark.parametrize("transport", ["ws", "wss"])
def test_a_burst_of_pushes_reaches_the_strategy_whole_and_in_order(tmp_path, monkeypatch, transport):
    """The pushes are written back to back, faster than the strategy takes
    them: none is lost or doubled, and the run goes on; in the clear, and
    over TLS as from a real exchange (many frames in one TLS record)."""
    count = 20_000
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = BurstRecorder(count)
    order = json.loads((Path(__file__).resolve().parents[3] / "testing/fake_exchange/fixtures/bybit_order.json")
                       .read_text())
    order["orderLinkId"] = "burst-"

    async def main(fake):
        service = await start_service(DATA_KEY, DATA_SECRET)
        try:
            for k, v in {**service.env, **fake.env, **tls_env}.items():
                monkeypatch.setenv(k, v)
            config = live_config(keys, DATA_KEY, DATA_SECRET, active_order_interval=60)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())
            await asyncio.to_thread(fake.admin, "wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 20})
            await asyncio.to_thread(fake.admin, "push_burst", {"protocol": "bybit", "count": count, "orders": [order],
                                                               "sequence_field": "orderLinkId"})
            all_in = asyncio.ensure_future(strategy.all_in.wait())
            await asyncio.wait({all_in, run}, timeout=60, return_when=asyncio.FIRST_COMPLETED)
            all_in.cancel()
            await asyncio.sleep(0.2)  # nothing more comes, and the run is still going
            still_going = not run.done()
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            except Exception as e:  # noqa: BLE001 - an ended run fails the test below
                print(f"the run ended: {e}")
            return still_going
        finally:
            await service.close()

    with FakeExchangeProcess([(BYBIT_KEY, BYBIT_SECRET)]) as fake, contextlib.ExitStack() as stack:
        tls_env = {}
        if transport == "wss":
            plain = urlsplit(fake.env["ORVANE_BYBIT_WS_URL"])
            proxy = stack.enter_context(TlsProxy(plain.hostname, plain.port))
            tls_env = {"ORVANE_BYBIT_WS_URL": plain._replace(scheme="wss", netloc=f"127.0.0.1:{proxy.port}").geturl()}
        still_going = asyncio.run(main(fake))
        bursts = fake.admin("bursts")
    assert still_going
    assert bursts[0]["written"] == count
    assert strategy.ids == [f"burst-{i}" for i in range(count)]


class PlacesOnCandles(RecordingStrategy):
    """A resting limit buy on a closed candle, as many as ``allowed``."""

    def __init__(self):
        super().__init__()
        self.allowed = 1
        self.placed = []
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if len(self.placed) >= self.allowed or self.failure is not None:
            return
        try:
            self.placed.append(await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()


@contextlib.asynccontextmanager
async def run_with_subscription_held(tmp_path, monkeypatch, strategy):
    """A live run of ``strategy`` whose private stream's subscription the
    fake exchange holds unanswered (released through the hub): yields the
    exchange, its stream hub, the run's task and ``placed(count)``, which
    lets candles close until the strategy has placed ``count`` orders and
    gives the last one's client order id. On leaving: two more active-order
    ticks (nothing further arrives meanwhile) and the run cancelled."""
    async with live_run(tmp_path, monkeypatch, strategy, hold_subscriptions=True) as (service, exchange, run):
        hub = exchange.control.streams

        async def placed(count):
            await emit_until(service, run, lambda: len(strategy.placed) >= count or strategy.failure is not None)
            assert strategy.failure is None, strategy.failure
            return strategy.placed[count - 1].client_order_id

        await hub.wait_for(lambda h: len(h.held) == 1, timeout=20)
        yield exchange, hub, run, placed
        ticks = len(strategy.active)
        await until(strategy, lambda: len(strategy.active) >= ticks + 2)


def test_an_order_filled_before_the_stream_subscribed_is_reported_once(tmp_path, monkeypatch):
    """The strategy starts at once, while the exchange still holds the private
    stream's subscription: an order it placed and the exchange filled
    meanwhile (no push could carry it) reaches on_order_update once, with its
    state; an order after the subscription comes by push, once each."""
    strategy = PlacesOnCandles()

    async def main():
        async with run_with_subscription_held(tmp_path, monkeypatch, strategy) as (exchange, hub, run, placed):
            first = await placed(1)
            exchange.control.fill(order_link_id=first)
            await hub.flush()
            pushed_while_held = len(hub.pushes)
            assert subscribed(hub) == 0
            assert await hub.release_subscriptions() == 1
            await until(strategy, lambda: statuses(strategy.updates, first))

            strategy.allowed = 2
            second = await placed(2)
            await until(strategy, lambda: statuses(strategy.updates, second))
            exchange.control.fill(order_link_id=second)
            await until(strategy, lambda: OrderStatus.Filled in statuses(strategy.updates, second))
        return pushed_while_held, list(hub.pushes)

    pushed_while_held, pushes = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    first, second = (o.client_order_id for o in strategy.placed)
    assert pushed_while_held == 0
    assert statuses(strategy.updates, first) == [OrderStatus.Filled]
    filled = next(u for u in strategy.updates if u.client_order_id == first)
    assert (filled.size, filled.filled_size, filled.remain_size, filled.price) == (0.02, 0.02, 0.0, 49000.0)
    assert filled.exchange == BL and (filled.symbol.base, filled.symbol.quote) == ("BTC", "USDT")
    assert statuses(strategy.updates, second) == [OrderStatus.Created, OrderStatus.Filled]
    assert first not in strategy.active[-1] and second not in strategy.active[-1]
    # Every push reached the strategy once, in order; the first order's fill
    # is the one update no push carried.
    pushed = [(order["orderLinkId"], STATUS[order["orderStatus"]])
              for p in pushes for order in json.loads(p["data"])["data"]]
    assert [(u.client_order_id, u.status) for u in strategy.updates[1:]] == pushed


def test_a_partial_fill_made_before_the_stream_subscribed_is_reported_once(tmp_path, monkeypatch):
    """An order partly filled while the exchange still holds the private
    stream's subscription (no push could carry its creation or the fill)
    reaches on_order_update once as created and once as partly filled, from
    the refresh, and its end later once by push."""
    strategy = PlacesOnCandles()

    async def main():
        async with run_with_subscription_held(tmp_path, monkeypatch, strategy) as (exchange, hub, run, placed):
            order = await placed(1)
            exchange.control.fill(order_link_id=order, qty="0.005")
            await hub.flush()
            assert await hub.release_subscriptions() == 1
            await until(strategy, lambda: statuses(strategy.updates, order))
            exchange.control.fill(order_link_id=order)
            await until(strategy, lambda: OrderStatus.Filled in statuses(strategy.updates, order))
        return order

    order = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert statuses(strategy.updates, order) == [OrderStatus.Created, OrderStatus.PartiallyFilled, OrderStatus.Filled]
    created, partly = strategy.updates[:2]
    assert (created.size, created.filled_size, created.remain_size, created.price) == (0.02, 0.0, 0.02, 49000.0)
    assert (partly.size, partly.filled_size, partly.remain_size) == (0.02, 0.005, 0.015)


class OpensAndCloses(RecordingStrategy):
    """On the first closed candle: a market buy, then the reduce-only market
    sell that closes it."""

    def __init__(self):
        super().__init__()
        self.placed = []
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed or self.failure is not None:
            return
        try:
            opened = await trader.open(BL, BTC, OrderSide.Buy, 0.02)
            await trader.close(BL, BTC, OrderSide.Buy, 0.02)
            self.placed.append(opened)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()


def test_a_market_and_a_reduce_only_order_placed_before_the_stream_subscribed_are_each_reported_once(
        tmp_path, monkeypatch):
    """Both fill at once while the exchange holds the private stream's
    subscription, so no push can carry them: each reaches on_order_update
    once, from the refresh after the subscription, and the filled market
    open leaves the active orders."""
    strategy = OpensAndCloses()

    async def main():
        async with run_with_subscription_held(tmp_path, monkeypatch, strategy) as (exchange, hub, run, placed):
            opened = await placed(1)
            orders = exchange.control.orders(BYBIT_KEY)
            assert [o["orderStatus"] for o in orders] == ["Filled", "Filled"]
            assert not hub.pushes
            assert await hub.release_subscriptions() == 1
            ids = [o["orderLinkId"] for o in orders]
            await until(strategy, lambda: all(statuses(strategy.updates, i) for i in ids))
            return opened, ids

    opened, ids = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert ids[0] == opened
    assert [(u.client_order_id, u.status, u.is_reduce_only) for u in strategy.updates] == [
        (ids[0], OrderStatus.Filled, False), (ids[1], OrderStatus.Filled, True)]
    assert [(u.order_type, u.side) for u in strategy.updates] == [
        (OrderType.Market, OrderSide.Buy), (OrderType.Market, OrderSide.Sell)]
    assert opened not in strategy.active[-1] and opened not in strategy.active[-2]


class CancelsItsOrder(PlacesOnCandles):
    """Places a resting limit buy; cancels it on the active-order tick after
    ``cancel`` is set."""

    def __init__(self):
        super().__init__()
        self.cancel = False
        self.cancelled = None

    async def on_active_order_interval(self, trader, orders):
        if self.cancel and self.cancelled is None:
            try:
                self.cancelled = await trader.cancel(BL, BTC, self.placed[0].client_order_id)
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.failure = e
        await super().on_active_order_interval(trader, orders)


def test_a_confirmed_cancel_ends_the_order_once_and_nothing_of_it_follows(tmp_path, monkeypatch):
    """The private stream has gone silent, so no push carries the end: the
    confirmed cancel reports the order Cancelled, once, as the exchange's
    order query answers it, and takes it off the active orders. Neither the
    refresh after the stream is back nor the exchange's own late report of
    the end reach the strategy; a late report of a fill the end did not
    carry follows as its correction."""
    strategy = CancelsItsOrder()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            await emit_until(service, run, lambda: strategy.placed or strategy.failure is not None)
            assert strategy.failure is None, strategy.failure
            order = strategy.placed[0].client_order_id
            await until(strategy, lambda: statuses(strategy.updates, order))
            assert hub.silence("bybit") == 1
            strategy.cancel = True
            await until(strategy, lambda: OrderStatus.Cancelled in statuses(strategy.updates, order))
            await until(strategy, lambda: strategy.active and order not in strategy.active[-1])

            # The stream comes back (the refresh asks for the order again),
            # then pushes the end it had and a late fill, and another order.
            asked = len(exchange.control.requests)
            await hub.drop("abort", "bybit")
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            for _ in range(100):
                if any(r["path"] == "/v5/order/realtime" and order in r["query"]
                       for r in list(exchange.control.requests)[asked:]):
                    break
                await asyncio.sleep(0.05)
            [record] = exchange.control.fixture_orders("bybit")
            late = [{**record, "orderLinkId": order, "orderStatus": "Cancelled"},
                    {**record, "orderLinkId": order, "orderStatus": "PartiallyFilled", "cumExecQty": "0.01",
                     "leavesQty": "0.01"},
                    {**record, "orderLinkId": "another", "orderStatus": "New"}]
            await hub.push("bybit", BYBIT_KEY, late)
            await until(strategy, lambda: statuses(strategy.updates, "another"))
            return order

    order = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert strategy.cancelled.client_order_id == order
    assert statuses(strategy.updates, order) == [OrderStatus.Created, OrderStatus.Cancelled,
                                                 OrderStatus.PartiallyFilledCancelled]
    cancelled = next(u for u in strategy.updates if u.status == OrderStatus.Cancelled)
    assert (cancelled.size, cancelled.filled_size, cancelled.remain_size, cancelled.price) == (0.02, 0.0, 0.02, 49000.0)
    assert (cancelled.order_type, cancelled.side, cancelled.exchange) == (OrderType.Limit, OrderSide.Buy, BL)
    corrected = next(u for u in strategy.updates if u.status == OrderStatus.PartiallyFilledCancelled)
    assert (corrected.client_order_id, corrected.filled_size) == (order, 0.01)


def test_a_resting_order_placed_before_the_stream_subscribed_is_reported_created_once_before_its_end(
        tmp_path, monkeypatch):
    """An order that rests on the book, placed while the exchange still holds
    the private stream's subscription (no push could carry its creation):
    its creation reaches on_order_update once, from the refresh after the
    subscription, with the order as placed; its cancel's end follows."""
    strategy = CancelsItsOrder()

    async def main():
        async with run_with_subscription_held(tmp_path, monkeypatch, strategy) as (exchange, hub, run, placed):
            order = await placed(1)
            await hub.flush()
            assert not hub.pushes
            assert await hub.release_subscriptions() == 1
            await until(strategy, lambda: statuses(strategy.updates, order))
            strategy.cancel = True
            await until(strategy, lambda: OrderStatus.Cancelled in statuses(strategy.updates, order))
        return order, exchange.control.orders(BYBIT_KEY)

    order, orders = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert statuses(strategy.updates, order) == [OrderStatus.Created, OrderStatus.Cancelled]
    created = strategy.updates[0]
    assert created.exchange_order_id == orders[0]["orderId"]
    assert (created.size, created.filled_size, created.remain_size, created.price) == (0.02, 0.0, 0.02, 49000.0)
    assert (created.order_type, created.side, created.time_in_force, created.exchange) == (
        OrderType.Limit, OrderSide.Buy, TimeInForce.GTC, BL)
    assert order not in strategy.active[-1]


class CountsShutdowns(RecordingStrategy):
    def __init__(self):
        super().__init__()
        self.shutdowns = 0
        self.failure = None
        self.params = []

    def on_shutdown(self):
        self.shutdowns += 1

    async def set_param(self, identifier, value):
        self.params.append((identifier, value))


def bybit_logins(hub):
    return sum(1 for f in hub.frames if f["protocol"] == "bybit" and f["dir"] == "in" and '"op":"auth"' in f["data"])


def test_a_cancelled_run_closes_its_private_stream_and_a_new_runtime_subscribes_again(tmp_path, monkeypatch):
    """Cancelling start() calls on_shutdown and ends the private stream; the
    cancelled start() returns once the run has ended and given the runtime
    back, and no connection is left open (nor opened again) 2 s later. The
    same Runtime is not started again (connect once, start once per connect); a new one,
    connected with the same configuration in the same process, logs in and
    subscribes afresh and gets the stream's pushes."""
    strategy = CountsShutdowns()
    runtime = Runtime()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy, runtime=runtime) as (service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            await cancel_and_wait(run)
            shutdowns = strategy.shutdowns
            await runtime.set_param("after", "the run")  # refused while start() holds the runtime
            # The ended run's connection closes (however busy the machine).
            with contextlib.suppress(asyncio.TimeoutError):
                await hub.wait_for(lambda h: not h.select("bybit"), timeout=20)
            left_open = len(hub.select("bybit"))
            logins = bybit_logins(hub)
            with pytest.raises(Exception, match=r"start\(\) was called again: connect once, start once per connect"):
                await runtime.start()

            second = CountsShutdowns()
            fresh = Runtime()
            await fresh.connect(live_config(bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET), DATA_KEY, DATA_SECRET),
                                second)
            again = asyncio.ensure_future(fresh.start())
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            relogins = bybit_logins(hub)
            [record] = exchange.control.fixture_orders("bybit")
            await hub.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": "pushed", "orderStatus": "New"}])
            await until(second, lambda: statuses(second.updates, "pushed"))
            await cancel_and_wait(again)
            return shutdowns, left_open, logins, relogins, second.shutdowns

    shutdowns, left_open, logins, relogins, second_shutdowns = asyncio.run(main())
    assert shutdowns == 1 and strategy.shutdowns == 1 and second_shutdowns == 1
    assert strategy.params == [("after", "the run")]
    assert left_open == 0
    assert (logins, relogins) == (1, 2)


def test_a_fill_made_while_the_subscription_went_unanswered_is_reported_once(tmp_path, monkeypatch):
    """The exchange never answers the first connection's subscription: the
    stream replaces that connection after its wait (it had been taken as
    subscribed and kept, with no push ever coming); the fill made meanwhile
    reaches on_order_update once, from the refresh once the new connection
    is subscribed."""
    strategy = PlacesOnCandles()

    async def main():
        async with run_with_subscription_held(tmp_path, monkeypatch, strategy) as (exchange, hub, run, placed):
            order = await placed(1)
            exchange.control.fill(order_link_id=order)
            await hub.flush()
            first_connection = hub.held[0][0]
            await hub.wait_for(lambda h: len(h.held) == 2, timeout=40)
            assert first_connection.ws.closed and subscribed(hub) == 0
            assert await hub.release_subscriptions() == 1
            await until(strategy, lambda: statuses(strategy.updates, order))
        return order, list(hub.pushes)

    order, pushes = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert statuses(strategy.updates, order) == [OrderStatus.Filled]
    assert pushes == []


class PlacesOnInit(RecordingStrategy):
    """A resting limit buy in on_init; ``while_placing()``, when set, runs
    beside the placement."""

    def __init__(self):
        super().__init__()
        self.placed = None
        self.failure = None
        self.while_placing = None
        self.beside = None

    async def on_init(self, trader):
        if self.while_placing is not None:
            self.beside = asyncio.ensure_future(self.while_placing())
        try:
            self.placed = await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()


async def filled_on_the_book(exchange):
    """Fills the one order on the exchange's book once it is there; gives its
    client order id."""
    for _ in range(250):
        orders = exchange.control.orders(BYBIT_KEY)
        if orders:
            order = orders[0]["orderLinkId"]
            exchange.control.fill(order_link_id=order)
            await exchange.control.streams.flush()
            return order
        await asyncio.sleep(0.02)
    raise AssertionError("no order reached the exchange")


def test_an_order_placed_in_on_init_answered_after_the_subscriptions_refresh_is_reported(tmp_path, monkeypatch):
    """An order placed in on_init, filled while the exchange holds the private
    stream's subscription (no push carries it), its placement answered only
    after the refresh that follows the subscription has run: its fill
    reaches on_order_update once, from the question the trader asks once
    the answer is known."""
    strategy = PlacesOnInit()
    exchanges = []

    async def while_placing():
        exchange = exchanges[0]
        hub = exchange.control.streams
        order = await filled_on_the_book(exchange)
        await hub.wait_for(lambda h: len(h.held) == 1, timeout=20)
        assert await hub.release_subscriptions() == 1
        await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
        return order, strategy.placed is None

    async def main():
        strategy.while_placing = while_placing
        async with live_run(tmp_path, monkeypatch, strategy, hold_subscriptions=True, late_create=3.0,
                            on_exchange=exchanges.append) as (service, exchange, run):
            order, before_the_answer = await asyncio.wait_for(strategy.beside, 30)
            assert before_the_answer  # the refresh ran while the answer was on its way
            await until(strategy, lambda: statuses(strategy.updates, order))
            await asyncio.sleep(0.5)  # and nothing more comes
        return order, list(exchange.control.streams.pushes)

    order, pushes = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert strategy.placed.client_order_id == order
    assert pushes == []
    assert statuses(strategy.updates, order) == [OrderStatus.Filled]


def test_a_slow_placement_answer_spanning_an_outage_and_the_refresh_after_it_loses_no_fill(tmp_path, monkeypatch):
    """A placement answered late: meanwhile the stream goes down, the order
    fills while it is down, the stream comes back and its refresh runs before
    the answer. The fill reaches on_order_update once."""
    strategy = PlacesOnCandles()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            exchange.control.add_rest_fault("late", delay=3.0)
            emitting = asyncio.ensure_future(emit_until(service, run, lambda: bool(strategy.placed)))
            for _ in range(250):
                if exchange.control.orders(BYBIT_KEY):
                    break
                await asyncio.sleep(0.02)
            hub.faults.refusals.extend([403] * 1000)
            await hub.drop("abort", "bybit")
            order = await filled_on_the_book(exchange)
            hub.faults.refusals.clear()
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            assert not strategy.placed  # the answer is still on its way
            await emitting
            await until(strategy, lambda: OrderStatus.Filled in statuses(strategy.updates, order))
            await asyncio.sleep(0.5)  # and nothing more comes
        return order

    order = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert strategy.placed[0].client_order_id == order
    reported = statuses(strategy.updates, order)
    assert reported in ([OrderStatus.Filled], [OrderStatus.Created, OrderStatus.Filled]), reported


def open_eventfds():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
    return count


def test_updates_spread_out_in_time_arrive_and_a_cancelled_run_leaves_nothing_waiting_for_them(tmp_path, monkeypatch):
    """Updates that each come while the strategy's loop waits for the next
    one arrive in order; a cancelled run leaves no wake-up of the loop open
    behind it, and the next run (a new Runtime) gets its own updates."""
    strategy = RecordingStrategy()

    async def push_one(exchange, client_order_id):
        [record] = exchange.control.fixture_orders("bybit")
        await exchange.control.streams.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": client_order_id}])
        await until(strategy, lambda: client_order_id in [u.client_order_id for u in strategy.updates])

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (_service, exchange, run):
            hub = exchange.control.streams
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            before = open_eventfds()
            for i in range(3):
                await push_one(exchange, f"spread-{i}")
                await asyncio.sleep(0.2)
            await cancel_and_wait(run)
            await asyncio.sleep(0.5)
            left = open_eventfds() - before
            await hub.wait_for(lambda h: subscribed(h) == 0, timeout=20)
            fresh = Runtime()
            await fresh.connect(live_config(bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET), DATA_KEY, DATA_SECRET),
                                strategy)
            again = asyncio.ensure_future(fresh.start())
            await hub.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            await push_one(exchange, "again-0")
            await cancel_and_wait(again)
            return left

    left = asyncio.run(main())
    assert left <= 0
    assert [u.client_order_id for u in strategy.updates] == ["spread-0", "spread-1", "spread-2", "again-0"]


class KnowsItsOrders(RecordingStrategy):
    """Runs ``plan(self, trader)`` on the first closed candle and keeps the
    client order id of every order a placement has given back (for close,
    which gives none, the exchange's newest order once it has returned). An
    update of an order it does not know yet is noted in ``early``;
    ``on_update(self, trader, update)``, when set, runs after each update is
    recorded."""

    def __init__(self, exchange, plan, on_update=None):
        super().__init__()
        self.exchange = exchange
        self.plan = plan
        self.on_update = on_update
        self.known = set()
        self.early = []
        self.started = False
        self.failure = None

    def newest_order(self):
        return self.exchange.control.orders(BYBIT_KEY)[-1]["orderLinkId"]

    async def on_candle_closed(self, trader, topic, symbol):
        if self.started:
            return
        self.started = True
        try:
            await self.plan(self, trader)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()

    async def on_order_update(self, trader, update):
        if update.client_order_id not in self.known:
            self.early.append((update.client_order_id, update.status))
        await super().on_order_update(trader, update)
        if self.on_update is not None:
            try:
                await self.on_update(self, trader, update)
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.failure = e


def fill_limit_orders_at_once(exchange):
    """Each limit order the exchange takes fills in full right after it is
    booked, before its create is answered."""
    loop = asyncio.get_running_loop()

    def listener(account, order):
        if order["orderType"] == "Limit" and order["orderStatus"] == "New":
            loop.call_soon(lambda: exchange.control.fill(order_link_id=order["orderLinkId"]))

    exchange.control.ledger.listeners.append(listener)


def run_plan(tmp_path, monkeypatch, strategy, filled):
    """A live run of ``strategy`` (a ``KnowsItsOrders``) once the exchange's
    private stream is subscribed, every create answered 0.3 s late (the
    order's updates pushed before) and limit orders filled at once; ends once
    ``filled(orders)`` holds for the exchange's orders and every filled order
    has reached on_order_update as filled. Returns the exchange's orders."""

    def all_reported(orders):
        return filled(orders) and all(
            OrderStatus.Filled in statuses(strategy.updates, o["orderLinkId"])
            for o in orders if o["orderStatus"] == "Filled")

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (service, exchange, run):
            strategy.exchange = exchange
            await exchange.control.streams.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            exchange.control.add_rest_fault("late", count=100, delay=0.3)
            fill_limit_orders_at_once(exchange)
            await emit_until(service, run, lambda: strategy.started)
            await until(strategy, lambda: all_reported(exchange.control.orders(BYBIT_KEY)), timeout=30)
            assert strategy.failure is None, strategy.failure
            return exchange.control.orders(BYBIT_KEY)

    return asyncio.run(main())


def test_updates_of_a_placed_order_follow_the_placement_that_returns_it(tmp_path, monkeypatch):
    """The exchange pushes an order's updates (Created, and the fill of a
    market order or of a limit order filled at once) before it answers the
    create: each reaches on_order_update only once open, order or close has
    given the order back to the strategy, and then all of them, in order."""

    async def plan(s, trader):
        opened = await trader.open(BL, BTC, OrderSide.Buy, 0.02)
        s.known.add(opened.client_order_id)
        limit = await trader.order(OrderParams(OrderSide.Buy, 0.01, BTC, BL, limit=50010.0))
        s.known.add(limit.client_order_id)
        await trader.close(BL, BTC, OrderSide.Buy, 0.03)
        s.known.add(s.newest_order())

    strategy = KnowsItsOrders(None, plan)
    orders = run_plan(tmp_path, monkeypatch, strategy, lambda orders: len(orders) == 3)
    assert strategy.early == []
    assert [(o["orderType"], o["orderStatus"], o["reduceOnly"]) for o in orders] == [
        ("Market", "Filled", False), ("Limit", "Filled", False), ("Market", "Filled", True)]
    for o in orders:
        assert statuses(strategy.updates, o["orderLinkId"])[-1] == OrderStatus.Filled


def test_placements_made_together_from_a_handler_dropped_failed_or_cancelled_hold_nothing_up(tmp_path, monkeypatch):
    """Placements awaited together (asyncio.gather), one awaited inside
    on_order_update, one never awaited (its id taken by a done-callback),
    one the exchange refuses and one cancelled at once: every update still
    arrives, none of an order before its placement has given it back. The
    one cancelled at once waits behind the placement before it (answered
    0.3 s late), so it is withdrawn: it never reaches the exchange."""

    async def plan(s, trader):
        a, b = await asyncio.gather(trader.open(BL, BTC, OrderSide.Buy, 0.01),
                                    trader.order(OrderParams(OrderSide.Buy, 0.02, BTC, BL, limit=50010.0)))
        s.known.update((a.client_order_id, b.client_order_id))
        s.first = a.client_order_id
        try:
            await trader.open(BL, BTC, OrderSide.Buy, 0.0001)  # off the quantity step
        except Exception as e:  # noqa: BLE001 - the refusal is the point
            s.refused = str(e)
        dropped = trader.open(BL, BTC, OrderSide.Buy, 0.03)
        dropped.add_done_callback(lambda f: s.known.add(f.result().client_order_id))
        trader.open(BL, BTC, OrderSide.Buy, 0.05).cancel()

    async def on_update(s, trader, update):
        # Placed from inside the handler of the first order's first update.
        if update.client_order_id == s.first and s.inner is None:
            s.inner = "placing"
            inner = await trader.open(BL, BTC, OrderSide.Buy, 0.04)
            s.known.add(inner.client_order_id)
            s.inner = inner.client_order_id

    strategy = KnowsItsOrders(None, plan, on_update)
    strategy.first = strategy.inner = strategy.refused = None
    orders = run_plan(tmp_path, monkeypatch, strategy,
                      lambda orders: sum(o["orderStatus"] == "Filled" for o in orders) == 4)
    assert strategy.refused is not None and strategy.refused.startswith("Failed strategy order: ")
    by_qty = {o["qty"]: o["orderLinkId"] for o in orders}
    assert sorted(by_qty) == ["0.01", "0.02", "0.03", "0.04"]
    assert strategy.inner == by_qty["0.04"]
    assert not strategy.early
    for order_id in by_qty.values():
        assert statuses(strategy.updates, order_id)[-1] == OrderStatus.Filled


def test_updates_wait_only_for_the_placements_begun_before_them(tmp_path, monkeypatch):
    """A strategy that always has a placement in flight (each begun before
    the one before it has returned) still gets its updates while it goes on
    placing: an update waits for the placements begun before the hand-over
    came to it, not for later ones."""

    async def plan(s, trader):
        async def place(quantity):
            placed = await trader.open(BL, BTC, OrderSide.Buy, quantity)
            s.known.add(placed.client_order_id)
            s.returned.append(placed.client_order_id)

        chain = []
        for k in range(8):
            chain.append(asyncio.ensure_future(place(0.001 * (k + 1))))
            await asyncio.sleep(0.1)
        await asyncio.gather(*chain)

    async def on_update(s, trader, update):
        if update.status == OrderStatus.Filled and s.first_filled_at is None:
            s.first_filled_at = len(s.returned)

    strategy = KnowsItsOrders(None, plan, on_update)
    strategy.returned = []
    strategy.first_filled_at = None
    run_plan(tmp_path, monkeypatch, strategy, lambda orders: sum(o["orderStatus"] == "Filled" for o in orders) == 8)
    assert strategy.early == []
    # Placements were in flight without a break until the last one returned;
    # the first fill reached the strategy before that.
    assert strategy.first_filled_at is not None and strategy.first_filled_at < 8


class HeldBehindAPlacement(RecordingStrategy):
    """Places one resting limit buy on the first closed candle (the exchange
    answers it late) and counts the updates of the orders named ``held-``."""

    def __init__(self):
        super().__init__()
        self.placing = False
        self.placed = None
        self.held = 0

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placing:
            return
        self.placing = True
        self.placed = await trader.open(BL, BTC, OrderSide.Buy, 0.02, limit=49000.0)
        self.changed.set()

    async def on_order_update(self, trader, update):
        if update.client_order_id.startswith("held-"):
            self.held += 1
        self.changed.set()


def test_updates_held_behind_a_placement_in_flight_are_warned_of_naming_it(tmp_path, monkeypatch, caplog):
    """The pushes that come while a placement of the strategy is in flight
    wait for its answer, which reaches the strategy first: held, none
    dropped. Past 10,000 one warning says so, naming on_order_update and the
    placement; once the answer has come they all reach on_order_update, and
    one line says they are back under the bound."""
    caplog.set_level(logging.INFO)
    count, late = 12_000, 10.0
    strategy = HeldBehindAPlacement()
    back = "[Runtime] The order updates waiting for on_order_update are back under 10,000 ("
    monkeypatch.setenv("ORVANE_REST_TIMEOUT_MS", "30000")  # the late answer is an answer

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy, late_create=late) as (service, exchange, run):
            control = exchange.control
            await emit_until(service, run, lambda: any(r["path"] == "/v5/order/create" for r in control.requests))
            [record] = control.fixture_orders("bybit")
            for start in range(0, count, 1000):
                await control.streams.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": f"held-{i}"}
                                                                 for i in range(start, start + 1000)])
            await until(strategy, lambda: strategy.held == count and strategy.placed is not None, timeout=60)
            for _ in range(100):
                if any(back in r.getMessage() for r in caplog.records):
                    break
                await asyncio.sleep(0.1)
            assert not run.done()

    asyncio.run(main())
    waiting = [r.getMessage() for r in caplog.records if "order updates wait for it" in r.getMessage()]
    assert len(waiting) == 1, waiting
    assert waiting[0].startswith("[Runtime] on_order_update has taken no order update for "), waiting[0]
    assert ("(they wait behind a placement of the strategy in flight, whose answer reaches it first): "
            in waiting[0]), waiting[0]
    assert [r.levelname for r in caplog.records if "order updates wait for it" in r.getMessage()] == ["WARNING"]
    # Said once at the first look under the bound, however many still wait then.
    assert [r.levelname for r in caplog.records if back in r.getMessage()] == ["INFO"]


class SlowHandler(RecordingStrategy):
    """Takes each update named ``slow-`` a couple of milliseconds late while
    ``slow`` holds, at once after."""

    def __init__(self):
        super().__init__()
        self.slow = True
        self.taken = 0

    async def on_order_update(self, trader, update):
        if update.client_order_id.startswith("slow-"):
            self.taken += 1
            if self.slow:
                await asyncio.sleep(0.002)
        self.changed.set()


def test_updates_waiting_for_a_handler_that_takes_them_slowly_are_told_as_falling_behind(tmp_path, monkeypatch,
                                                                                           caplog):
    """A handler that returns, but slower than the updates come, is told as
    falling behind, not as one that took none: the updates the engine has
    taken from the stream and not yet handed over count as waiting, and
    each one handed counts as taken."""
    caplog.set_level(logging.INFO)
    count = 14_000
    strategy = SlowHandler()

    async def main():
        async with live_run(tmp_path, monkeypatch, strategy) as (service, exchange, run):
            control = exchange.control
            await control.streams.wait_for(lambda h: subscribed(h) == 1, timeout=20)
            [record] = control.fixture_orders("bybit")
            for start in range(0, count, 1000):
                await control.streams.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": f"slow-{i}"}
                                                                 for i in range(start, start + 1000)])
            for _ in range(600):
                if any("order updates wait for it" in r.getMessage() for r in caplog.records):
                    break
                await asyncio.sleep(0.05)
            strategy.slow = False
            await until(strategy, lambda: strategy.taken == count, timeout=60)
            assert not run.done()

    asyncio.run(main())
    waiting = [r.getMessage() for r in caplog.records if "order updates wait for it" in r.getMessage()]
    assert len(waiting) == 1, waiting
    assert waiting[0].startswith("[Runtime] on_order_update is falling behind: "), waiting[0]
