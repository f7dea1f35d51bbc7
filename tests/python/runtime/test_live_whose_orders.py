"""Whose orders a live run reports: those open on the account when its
private stream subscribes, taken over, and every order of the account from
then on; what happened before it started is not reported, but for the orders
an earlier run on the keys file had not seen end."""

from __future__ import annotations

import asyncio
from collections import Counter

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import bybit_keys_file, keys_file, live_config, point_at, stop
from testing.quiet_strategy import RecordingStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0003", "bybit-secret-0003"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")
C, F, P = OrderStatus.Created, OrderStatus.Filled, OrderStatus.PartiallyFilled


class Placer(RecordingStrategy):
    """On the first closed candle: a resting limit buy at each price."""

    def __init__(self, *prices, exchange=BL):
        super().__init__()
        self.prices = prices
        self.exchange = exchange
        self.placed = None
        self.failure = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.placed = []
        try:
            for price in self.prices:
                placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=price,
                                                        exchange=self.exchange))
                self.placed.append(placed.client_order_id)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.changed.set()

    def seen(self):
        return [(u.client_order_id, u.status) for u in self.updates]


async def until(strategies, predicate, timeout=20.0):
    async def wait():
        while not predicate():
            for s in strategies:
                assert s.failure is None, s.failure
            await asyncio.sleep(0.05)
    await asyncio.wait_for(wait(), timeout)


async def start(strategy, keys, service):
    runtime = Runtime()
    await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
    run = asyncio.ensure_future(runtime.start())
    for _ in range(200):
        if strategy.placed is not None and len(strategy.placed) == len(strategy.prices) or run.done():
            break
        await service.control.emit_now()
        await asyncio.sleep(0.1)
    return run


def test_a_run_takes_over_the_open_orders_and_hears_of_the_accounts_orders(tmp_path, monkeypatch):
    """A first run places a and b and stops; a fills while no run goes on.
    A second run takes over b (open), tells a's fill (the first run kept
    both, not having seen them end) and places c; a third, started beside
    it, takes over b and c and places d, and tells nothing of a (the second
    run follows it). From its start on each run hears of every order of the
    account, the other run's too."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    first, second, third = Placer(30000.0, 31000.0), Placer(32000.0), Placer(33000.0)

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            run = await start(first, keys, service)
            await until([first], lambda: len(first.seen()) == 2)
            await stop(run)
            a, b = first.placed
            exchange.control.fill(order_link_id=a)
            await exchange.control.streams.flush()

            run2 = await start(second, keys, service)
            await until([second], lambda: (b, C) in second.seen() and len(second.placed or []) == 1)
            c = second.placed[0]
            await until([second], lambda: (c, C) in second.seen())
            # The second run took b over: it is among its active orders.
            await until([second], lambda: second.active and b in second.active[-1])
            run3 = await start(third, keys, service)
            await until([third], lambda: (c, C) in third.seen() and len(third.placed or []) == 1)
            d = third.placed[0]
            await until([second, third], lambda: (d, C) in third.seen() and (d, C) in second.seen())
            exchange.control.fill(order_link_id=b)
            exchange.control.fill(order_link_id=d)
            await until([second, third], lambda: all((o, F) in s.seen() for o in (b, d) for s in (second, third)))
            # The taken-over order leaves the active orders with its fill.
            await until([second], lambda: b not in second.active[-1] and c in second.active[-1])
            await asyncio.sleep(0.5)  # anything else on its way arrives
            await stop(run3)
            await stop(run2)
            return a, b, c, d
        finally:
            await exchange.close()
            await service.close()

    a, b, c, d = asyncio.run(main())
    # Nothing of a after its run: its fill came between the runs, and the
    # next run tells it, after its creation.
    assert first.seen() == [(a, C), (b, C)]
    expected = Counter([(b, C), (c, C), (d, C), (b, F), (d, F)])
    assert Counter(second.seen()) == expected + Counter([(a, C), (a, F)])
    assert Counter(third.seen()) == expected
    assert second.seen().index((a, C)) < second.seen().index((a, F))
    for s in (second, third):
        assert s.seen().index((b, C)) < s.seen().index((b, F))


# A market with a private stream (its keys-file name), the request of the
# take-over that fails (the first one on its path) and how many times.
# Bybit's first GET of /v5/order/realtime is the list of open orders;
# Binance's order query (/fapi/v1/order) is apart from its list.
TAKE_OVER_FAULTS = [(BL, "bybit_linear", "/v5/order/realtime", 1),
                    (Exchange.BinanceLinear, "binance_linear", "/fapi/v1/openOrders", 1),
                    (Exchange.BinanceLinear, "binance_linear", "/fapi/v1/order", 2)]


@pytest.mark.parametrize("market,entry,failing,count", TAKE_OVER_FAULTS,
                         ids=["bybit list", "binance list", "binance order queries"])
def test_a_take_over_that_failed_reports_each_order_as_it_stands(tmp_path, monkeypatch, market, entry, failing,
                                                                 count):
    """Run A leaves a partly filled (0.004 of 0.01) and b open. Run B's first
    list of the open orders is answered 502 (it takes both over at a later
    tick, oldest first, stamped with the exchange's creation time, a's fill
    once right after its Created), or its order queries of both are (it
    takes both over as listed, and a's fill follows at the next tick); a's
    later fill follows either way."""
    keys = keys_file(tmp_path, [(entry, BYBIT_KEY, BYBIT_SECRET)])
    first, second = Placer(30000.0, 31000.0, exchange=market), Placer(exchange=market)

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange, ORVANE_BINANCE_REST_URL=exchange.rest_url,
                     ORVANE_BINANCE_WS_URL=exchange.ws_url)
            run = await start(first, keys, service)
            await until([first], lambda: len(first.seen()) == 2)
            await stop(run)
            a, b = first.placed
            exchange.control.fill(order_link_id=a, qty="0.004")
            exchange.control.add_rest_fault("bad_gateway", failing, count=count, method="GET")
            run2 = await start(second, keys, service)
            await until([second], lambda: {(a, C), (b, C)} <= set(second.seen()))
            await until([second], lambda: second.active and {a, b} <= set(second.active[-1]))
            exchange.control.fill(order_link_id=a, qty="0.002")
            await until([second], lambda: len(second.seen()) == 4)
            await asyncio.sleep(0.5)  # anything else on its way arrives
            await stop(run2)
            faults_left = exchange.control.state()["faults"]["rest"]
            return a, b, {o["orderLinkId"]: int(o["createdTime"]) for o in exchange.control.orders(BYBIT_KEY)}, \
                faults_left
        finally:
            await exchange.close()
            await service.close()

    a, b, created, faults_left = asyncio.run(main())
    assert not faults_left  # every fault was met
    assert [(u.filled_size, u.remain_size) for u in second.updates if u.client_order_id == a] == [
        (0.0, 0.01), (0.004, 0.006), (0.006, 0.004)]
    if count == 2:  # taken over as listed: the list tells no creation time
        assert second.seen() == [(a, C), (b, C), (a, P), (a, P)]
        return
    assert second.seen() == [(a, C), (a, P), (b, C), (a, P)]
    # The take-over's reports carry the exchange's creation time (a push
    # carries what its market's stream sends).
    for u in second.updates[:3]:
        assert int(u.order_time.timestamp() * 1000) == created[u.client_order_id], u


def test_an_order_first_heard_of_at_its_fill_is_reported_created_first(tmp_path, monkeypatch):
    """An order placed by hand while the run's private stream was down, so
    that neither its push nor the take-over told the run of it: its fill,
    the first the run hears of it, comes after its Created."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    watcher = Placer()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        hub = control.streams

        def pushing():
            return hub.wait_for(lambda h: any(c.protocol.takes_pushes(c) for c in h.select("bybit")), timeout=30)

        try:
            control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            run = await start(watcher, keys, service)
            await pushing()
            await until([watcher], lambda: watcher.active)
            hub.faults.refusals.extend([403] * 1000)
            await hub.drop("abort", "bybit")
            await hub.wait_for(lambda h: not h.select("bybit"), timeout=30)
            control.ledger.create(control.account(BYBIT_KEY),
                                  {"category": "linear", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit",
                                   "qty": "0.01", "price": "40000", "orderLinkId": "by-hand-1"})
            hub.faults.refusals.clear()
            await pushing()
            control.fill(order_link_id="by-hand-1")
            await until([watcher], lambda: ("by-hand-1", F) in watcher.seen())
            await asyncio.sleep(0.5)  # anything else on its way arrives
            await stop(run)
        finally:
            await exchange.close()
            await service.close()

    asyncio.run(main())
    assert watcher.seen() == [("by-hand-1", C), ("by-hand-1", F)]
    created, filled = watcher.updates
    assert (created.size, created.filled_size, created.price) == (0.01, 0.0, 40000.0)
    assert created.exchange_order_id == filled.exchange_order_id


# A run in a process of its own: on its first closed candle it rests a limit
# buy and prints its id, then runs until its input ends.
RESTING_RUN = r"""
import asyncio, contextlib, json, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import RecordingStrategy

class OneLimit(RecordingStrategy):
    placed = False

    async def on_candle_closed(self, trader, topic, symbol):
        if not self.placed:
            self.placed = True
            params = OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy, limit=34000.0,
                                 exchange=Exchange.BybitLinear)
            print("placed " + json.dumps((await trader.order(params)).client_order_id), flush=True)

async def main(keys):
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), OneLimit())
    run = asyncio.ensure_future(runtime.start())
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run

asyncio.run(main(sys.argv[1]))
"""


def test_a_run_takes_over_the_open_orders_of_a_run_going_on_in_another_process(tmp_path, monkeypatch):
    """The take-over reads the exchange's open orders, whoever placed them:
    another process's going run keeps its order, and this run lists it
    among its active orders and tells its fill, as the other run does."""
    import os
    import sys

    from testing.live_setup import said_on_candles

    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = RecordingStrategy()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        child = None
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            child = await asyncio.create_subprocess_exec(
                sys.executable, "-c", RESTING_RUN, str(keys), env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
            placed = await said_on_candles(child, service, "placed")
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await asyncio.wait_for(_until(lambda: strategy.active and placed in strategy.active[-1]), 60)
                exchange.control.fill(order_link_id=placed)
                await asyncio.wait_for(_until(lambda: (placed, F) in [(u.client_order_id, u.status)
                                                                      for u in strategy.updates]), 60)
            finally:
                await stop(run)
            child.stdin.close()
            assert await asyncio.wait_for(child.wait(), 60) == 0
            return placed
        finally:
            if child is not None and child.returncode is None:
                child.kill()
                await child.wait()
            await exchange.close()
            await service.close()

    placed = asyncio.run(main())
    assert [u.status for u in strategy.updates if u.client_order_id == placed] == [C, F]


async def _until(predicate):
    while not predicate():
        await asyncio.sleep(0.05)
