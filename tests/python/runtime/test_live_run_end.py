"""What was in flight when a live run stops: order events held back behind
a placement whose answer has not come reach on_order_update before
on_shutdown, and what the run could not learn is told by the next one; the
stop's last hand-over and what cuts it short; a handler left waiting is the
engine's to hold until it ends.  A Python strategy in Live mode against the
local data service and the fake exchange (Bybit and Binance), live and
manager runs."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import logging
import os
import signal
import sys
import threading
import time
import weakref

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.live_setup import (keys_file, live_config, local_services, said, said_on_candles, stop, unsettled_orders,
                                 unsettled_text)
from testing.quiet_strategy import QuietManagerHandler, RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "held-key-0051", "held-secret-0051"
BTC = Symbol("BTC", "USDT")
# Each market's placement and cancel (path, method).
PATHS = {"bybit_linear": (Exchange.BybitLinear, ("/v5/order/create", "POST"), ("/v5/order/cancel", "POST")),
         "binance_linear": (Exchange.BinanceLinear, ("/fapi/v1/order", "POST"), ("/fapi/v1/order", "DELETE"))}
# How late the placement in flight at the stop is answered.
LATE = 6.0


class StoppedMidPlacement(RecordingStrategy):
    """Rests order `first` (on its first closed candle in a live run, at once
    in a manager run); the test then cancels it or places `second` from
    outside the handlers. Records every update and on_shutdown in one log, in
    the order they came."""

    def __init__(self, market):
        super().__init__()
        self.market = market
        self.trader = None
        self.first = None
        self.log = []
        self.errors = {}

    async def place_first(self, trader):
        self.trader = trader
        placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=48000.0,
                                                exchange=self.market))
        self.first = placed.client_order_id
        self.changed.set()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.trader is None:
            await self.place_first(trader)

    async def on_order_update(self, trader, update):
        self.log.append((update.client_order_id, update.status))
        await super().on_order_update(trader, update)

    def on_shutdown(self):
        # On the loop's thread, as the strategy's other handlers.
        self.log.append(("on_shutdown", threading.current_thread() is threading.main_thread()))

    async def cancel_first(self):
        try:
            await self.trader.cancel(self.market, BTC, self.first)
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.errors["cancel"] = str(e)

    async def place_second(self):
        try:
            await self.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=47000.0,
                                                exchange=self.market, client_order_id="second-0051"))
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.errors["place"] = str(e)


class ManagerSide(QuietManagerHandler):
    """The manager runtime's handler: hands each update to `strategy`."""

    def __init__(self, strategy):
        self.strategy = strategy

    async def on_order_update(self, update):
        await self.strategy.on_order_update(None, update)


async def started(mode, keys, strategy, service):
    """The runtime of `mode` started with order `first` resting: its run."""
    if mode == "live":
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        await service.control.wait_subscribed(1, timeout=20)
        for _ in range(200):
            if strategy.first is not None or run.done():
                break
            await service.control.emit_now()
            await asyncio.sleep(0.1)
    else:
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                              ManagerSide(strategy))
        trader = runtime.retrieve_strategy_trader()
        run = asyncio.ensure_future(runtime.start())
        await strategy.place_first(trader)
    assert strategy.first is not None
    await until(strategy, lambda: (strategy.first, OrderStatus.Created) in strategy.log)
    return runtime, run


async def pushed(control, cid, since, timeout=30.0):
    """Until the exchange has written a push of order `cid` after the first
    `since` pushes."""
    async def wait():
        while not any(cid in p["data"] for p in list(control.streams.pushes)[since:]):
            await asyncio.sleep(0.02)
    await asyncio.wait_for(wait(), timeout)


async def on_book(control, cid, timeout=30.0):
    async def wait():
        while not any(o["orderLinkId"] == cid for o in control.orders(KEY)):
            await asyncio.sleep(0.02)
    await asyncio.wait_for(wait(), timeout)


CASES = [("fill", OrderStatus.Filled), ("lost cancel answer", OrderStatus.Cancelled),
         ("confirmed cancel", OrderStatus.Cancelled)]


@pytest.mark.parametrize("mode,how", [("live", "cancel"), ("manager", "cancel"), ("live", "Ctrl-C")])
@pytest.mark.parametrize("entry", ["bybit_linear", "binance_linear"])
@pytest.mark.parametrize("case,end", CASES)
def test_events_held_behind_a_placement_reach_the_strategy_before_the_run_ends(tmp_path, monkeypatch, caplog, mode,
                                                                               how, entry, case, end):
    """Order `first` rests; then it fills, or its cancel's answer is lost, or
    its cancel is confirmed, and its end comes while the next placement waits
    for its (late) answer, which holds order events back. The run is
    cancelled (or Ctrl-C stops it) then: the end of `first`, and `second`'s
    creation, reach on_order_update once each before start() returns (a live
    run's before on_shutdown), and handing them over is no failure."""
    caplog.set_level(logging.INFO)
    market, (create, _), (cancel_path, cancel_method) = PATHS[entry]
    keys = keys_file(tmp_path, [(entry, KEY, SECRET)])
    strategy = StoppedMidPlacement(market)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, binance=True) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            _runtime, run = await started(mode, keys, strategy, service)
            first = strategy.first
            since = len(control.streams.pushes)
            control.add_rest_fault("late", create, delay=LATE, method="POST")
            if case == "fill":
                placing = asyncio.ensure_future(strategy.place_second())
                await on_book(control, "second-0051")
                control.fill(order_link_id=first)
            else:
                # The cancel's push leaves once the placement is out.
                control.streams.set_push_delay(1.0)
                if case == "lost cancel answer":
                    control.add_rest_fault("bad_gateway", cancel_path, method=cancel_method)
                await strategy.cancel_first()
                placing = asyncio.ensure_future(strategy.place_second())
                await on_book(control, "second-0051")
            await pushed(control, first, since)
            assert not placing.done()  # the placement is still in flight
            if how == "cancel":
                await stop(run)
            else:
                signal.raise_signal(signal.SIGINT)
                await asyncio.wait_for(run, 60)
            strategy.log.append(("returned", None))
            await placing
            return [o for o in control.orders(KEY) if o["orderLinkId"] == first]

    [booked] = asyncio.run(main())
    assert booked["orderStatus"] == ("Filled" if end == OrderStatus.Filled else "Cancelled")
    if case == "lost cancel answer":
        assert "is unknown" in strategy.errors["cancel"]
    assert "place" not in strategy.errors
    log = strategy.log
    assert log[-1] == ("returned", None), log
    if mode == "live":
        assert log[-2] == ("on_shutdown", True) and [e for e in log if e[0] == "on_shutdown"] == [log[-2]], log
    mine = [s for cid, s in log if cid == strategy.first]
    assert mine == [OrderStatus.Created, end], log
    assert [s for cid, s in log if cid == "second-0051"] == [OrderStatus.Created], log
    failed = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert [m for m in failed if "run has ended" in m] == [], failed


# A run in a process of its own that ends as multiprocessing's children do:
# on its first closed candle it places order `unknown-0051` and prints what
# the call raised; at the first line on its input it cancels start() and
# leaves with os._exit(0) as soon as start() has returned. It stops the run
# by a cancel of start(), or by Ctrl-C when its second argument says so.
# The head of a run in a process of its own: a strategy that places its
# orders (its `place`) on its first closed candle.
CHILD_HEAD = r"""
import asyncio, contextlib, json, os, signal, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import RecordingStrategy

class PlacesOnce(RecordingStrategy):
    placed = False

    async def on_candle_closed(self, trader, topic, symbol):
        if not self.placed:
            self.placed = True
            await self.place(trader)
"""
UNKNOWN_THEN_EXIT = CHILD_HEAD + r"""
class OnePlacement(PlacesOnce):
    async def place(self, trader):
        try:
            await trader.order(OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy,
                                           limit=48000.0, exchange=Exchange.BybitLinear,
                                           client_order_id="unknown-0051"))
            print("placed " + json.dumps(None), flush=True)
        except Exception as e:
            print("placed " + json.dumps(str(e)), flush=True)

async def main(keys, stop):
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), OnePlacement())
    run = asyncio.ensure_future(runtime.start())
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    if stop == "Ctrl-C":
        signal.raise_signal(signal.SIGINT)
    else:
        run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run
    os._exit(0)

asyncio.run(main(*sys.argv[1:]))
"""


async def placed_by(child, service):
    """What the child run says once it has placed its orders, on the first
    candle it closes (the service's candles are closed until it has)."""
    return await said_on_candles(child, service, "placed")


@pytest.mark.parametrize("how", ["cancel", "Ctrl-C"])
def test_a_placement_of_unknown_outcome_at_the_stop_is_told_by_the_next_run(tmp_path, monkeypatch, how):
    """The placement's answer never comes (its outcome is unknown) and every
    order query fails, so the run cannot learn that the exchange has the
    order; it fills, and the run stops (a cancel or Ctrl-C), in a process
    that exits at once after start() returned. The order is in the unsettled file by then, and
    the next run tells its fill once, after its creation."""
    keys = keys_file(tmp_path, [("bybit_linear", KEY, SECRET)])
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    cid = "unknown-0051"

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            control.streams.faults.refusals.extend([403] * 1000)  # no private stream
            control.add_rest_fault("hang", "/v5/order/create")
            control.add_rest_fault("bad_gateway", "/v5/order/realtime", count=1000, method="GET")
            monkeypatch.setenv("ORVANE_REST_TIMEOUT_MS", "800")
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", UNKNOWN_THEN_EXIT, str(keys), how,
                                                         env=env, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
            error = await placed_by(child, service)
            control.fill(order_link_id=cid)
            child.stdin.write(b"stop\n")
            await child.stdin.drain()
            assert await asyncio.wait_for(child.wait(), 60) == 0
            between = unsettled_text(carried)

            control.add_rest_fault("bad_gateway", "/v5/order/realtime", count=0, method="GET")
            control.streams.faults.refusals.clear()
            second = RecordingStrategy()
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), second)
            run = asyncio.ensure_future(runtime.start())
            try:
                await until(second, lambda: any(u.client_order_id == cid and u.status == OrderStatus.Filled
                                                for u in second.updates), timeout=30)
                await asyncio.sleep(0.5)  # nothing more of it follows
            finally:
                await stop(run)
            return error, between, [(u.status, u.filled_size) for u in second.updates if u.client_order_id == cid]

    error, between, told = asyncio.run(main())
    assert error is not None and f"Outcome of order {cid} on bybit_linear is unknown" in error
    assert cid in between and KEY not in between and SECRET not in between
    assert told == [(OrderStatus.Created, 0.0), (OrderStatus.Filled, 0.01)]
    assert unsettled_orders(carried) == []


PROTOCOL = {"bybit_linear": "bybit", "binance_linear": "binance"}
# Each market's order query (path, method).
QUERY = {"bybit_linear": ("/v5/order/realtime", "GET"), "binance_linear": ("/fapi/v1/order", "GET")}


class OrderLog(RecordingStrategy):
    """Keeps the trader of its first closed candle (a live run's; a manager
    run's is set by the test) and records each update."""

    trader = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.trader is None:
            self.trader = trader
            self.changed.set()

    def told(self, cid):
        return [(u.status, u.filled_size) for u in self.updates if u.client_order_id == cid]


async def run_on(mode, keys, strategy, service, pause=0.0):
    """A run of `mode` on the keys file, with the trader in
    `strategy.trader`: the runtime and the task of its start(), begun
    `pause` seconds after its connect() (a live run)."""
    if mode == "live":
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        await asyncio.sleep(pause)
        run = asyncio.ensure_future(runtime.start())
        for _ in range(300):
            if strategy.trader is not None or run.done():
                break
            await service.control.emit_now()
            await asyncio.sleep(0.1)
    else:
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                              ManagerSide(strategy))
        strategy.trader = runtime.retrieve_strategy_trader()
        run = asyncio.ensure_future(runtime.start())
    assert strategy.trader is not None and not run.done()
    return runtime, run


async def next_run_tells(mode, keys, strategy, service, control, ids, pause=0.0):
    """A run of `mode` on the keys file that tells the market order and the
    filled one of `ids`, and the resting one, which the exchange then fills:
    awaited until all are told, and a refresh and a tick more."""
    _runtime, run = await run_on(mode, keys, strategy, service, pause)
    try:
        await until(strategy, lambda: len(strategy.told(ids["market"])) == 2
                    and len(strategy.told(ids["filled"])) == 2 and strategy.told(ids["resting"]), timeout=60)
        control.fill(order_link_id=ids["resting"])
        await until(strategy, lambda: len(strategy.told(ids["resting"])) == 2, timeout=30)
        await asyncio.sleep(1.5)  # a refresh and a tick: nothing more of them follows
    finally:
        await stop(run)


@pytest.mark.parametrize("mode,how", [("live", "cancel"), ("live", "Ctrl-C"), ("manager", "cancel")])
@pytest.mark.parametrize("entry", ["bybit_linear", "binance_linear"])
def test_orders_a_stopped_run_did_not_see_end_are_told_by_the_next_run(tmp_path, monkeypatch, mode, how, entry):
    """The private stream goes down and stays down, and the order queries
    fail; then a market order fills at once, a limit order is filled by the
    exchange, and another limit order rests, none of which the run learns,
    and the run stops (a cancel or Ctrl-C). The three are in the unsettled
    file when start() returns; the next run on the keys file tells each
    once, after its creation: the fills as they were, the resting order as
    open (a live run takes it over, a manager run finds it by its order
    query) and then its fill. Once all have ended the file is gone."""
    market, *_ = PATHS[entry]
    protocol = PROTOCOL[entry]
    query, method = QUERY[entry]
    keys = keys_file(tmp_path, [(entry, KEY, SECRET)])
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    first, second = OrderLog(), OrderLog()
    ids = {"market": "gone-market-0102", "filled": "gone-filled-0102", "resting": "gone-resting-0102"}

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, binance=True) as (service, exchange):
            control = exchange.control
            hub = control.streams
            control.set_mark("BTCUSDT", "50000")
            takes = lambda h: sum(c.protocol.takes_pushes(c) for c in h.select(protocol))  # noqa: E731
            _runtime, run = await run_on(mode, keys, first, service)
            await hub.wait_for(lambda h: takes(h) == 1, timeout=30)
            hub.faults.refuse(100000, protocol=protocol)
            control.add_rest_fault("bad_gateway", query, count=100000, method=method)
            await hub.drop("abort", protocol)
            await hub.wait_for(lambda h: not h.select(protocol), timeout=30)

            def order(cid, limit=None):
                return first.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=limit,
                                                      exchange=market, client_order_id=cid))
            await order(ids["market"])
            await order(ids["filled"], 48000.0)
            await order(ids["resting"], 47000.0)
            control.fill(order_link_id=ids["filled"])
            if how == "cancel":
                await stop(run)
            else:
                signal.raise_signal(signal.SIGINT)
                await asyncio.wait_for(run, 60)
            between = unsettled_text(carried)

            hub.faults.refuse(0, protocol=protocol)
            control.add_rest_fault("bad_gateway", query, count=0, method=method)
            await next_run_tells(mode, keys, second, service, control, ids)
            booked = {o["orderLinkId"]: o["orderStatus"] for o in control.orders(KEY)}
            return between, booked

    between, booked = asyncio.run(main())
    assert {booked[cid] for cid in ids.values()} == {"Filled"}
    for cid in ids.values():
        assert cid in between, between
        assert first.told(cid) == []
        assert second.told(cid) == [(OrderStatus.Created, 0.0), (OrderStatus.Filled, 0.01)], (cid, second.updates)
    assert KEY not in between and SECRET not in between
    assert unsettled_orders(carried) == []


# A run in a process of its own whose private stream never opens and whose
# order queries fail: on its first closed candle it places a market order, a
# limit order and a resting limit order and prints their ids; then it runs
# until a signal ends it. Once start() has returned it prints "stopped" and
# ends as a program does.
UNSEEN_THEN_SIGNAL = CHILD_HEAD + r"""
IDS = json.loads(sys.argv[2])

class ThreeOrders(PlacesOnce):
    async def place(self, trader):
        for cid, limit in ((IDS["market"], None), (IDS["filled"], 48000.0), (IDS["resting"], 47000.0)):
            await trader.order(OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy,
                                           limit=limit, exchange=Exchange.BybitLinear, client_order_id=cid))
        print("placed " + json.dumps(sorted(IDS.values())), flush=True)

async def main(keys):
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), ThreeOrders())
    await runtime.start()
    print("stopped " + json.dumps(None), flush=True)

asyncio.run(main(sys.argv[1]))
"""


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL mid-run", "SIGKILL 0.05 s into a Ctrl-C stop",
                                 "SIGKILL 0.5 s into a Ctrl-C stop",
                                 "SIGKILL mid-run, the next run started 2 s after its connect()"])
def test_fills_unseen_before_a_signal_or_a_kill_are_told_by_the_next_run(tmp_path, monkeypatch, end):
    """With the private stream down and the order queries failing, a run
    places three orders, two of which fill unseen (a market order, and a
    limit order the exchange fills); the third rests. Then its process is
    ended as services are: SIGTERM stops the run as Ctrl-C does (start()
    returns and the program goes on), and a process killed outright, mid-run
    or during a Ctrl-C stop (or just after it, should the stop be quicker),
    leaves in the unsettled file every order it had placed and not seen end
    (written as they were placed). The next run on
    the keys file tells each once, after its creation: the fills as they
    were, the resting order as open and then its fill; so does a next run
    whose start() comes 2 s after its connect(), whose first refresh finds
    them all before its start()."""
    keys = keys_file(tmp_path, [("bybit_linear", KEY, SECRET)])
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    ids = {"market": "sig-market-0107", "filled": "sig-filled-0107", "resting": "sig-resting-0107"}
    second = OrderLog()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            control.streams.faults.refusals.extend([403] * 100000)  # no private stream
            control.add_rest_fault("bad_gateway", "/v5/order/realtime", count=100000, method="GET")
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = await asyncio.create_subprocess_exec(
                sys.executable, "-c", UNSEEN_THEN_SIGNAL, str(keys), json.dumps(ids), env=env,
                stdout=asyncio.subprocess.PIPE)
            try:
                assert await placed_by(child, service) == sorted(ids.values())
                control.fill(order_link_id=ids["filled"])
                if end == "SIGTERM":
                    child.send_signal(signal.SIGTERM)
                    assert await asyncio.wait_for(said(child, "stopped"), 60) is None
                    assert await asyncio.wait_for(child.wait(), 60) == 0
                else:
                    # A kill mid-run finds the orders written as they were
                    # placed: the file is looked at, not a time waited.
                    for _ in range(600):
                        if all(cid in unsettled_text(carried) for cid in ids.values()):
                            break
                        await asyncio.sleep(0.1)
                    if not end.startswith("SIGKILL mid-run"):
                        child.send_signal(signal.SIGINT)
                        await asyncio.sleep(float(end.split()[1]))
                    with contextlib.suppress(ProcessLookupError):
                        child.kill()
                    await asyncio.wait_for(child.wait(), 60)
            finally:
                if child.returncode is None:
                    child.kill()
                    await child.wait()
            between = unsettled_text(carried)
            left_owners = owner_files()
            # Whether start() had returned: the process was on its way out.
            stopped = b"stopped " in await child.stdout.read()

            control.streams.faults.refusals.clear()
            control.add_rest_fault("bad_gateway", "/v5/order/realtime", count=0, method="GET")
            pause = 2.0 if end.endswith("after its connect()") else 0.0
            await next_run_tells(mode="live", keys=keys, strategy=second, service=service, control=control, ids=ids,
                                 pause=pause)
            return between, left_owners, child.returncode, stopped

    def owner_files():
        return {p.name for p in tmp_path.iterdir() if ".owner-" in p.name}

    between, left_owners, returncode, stopped = asyncio.run(main())
    for cid in ids.values():
        assert cid in between, between
        assert second.told(cid) == [(OrderStatus.Created, 0.0), (OrderStatus.Filled, 0.01)], (cid, second.updates)
    assert KEY not in between and SECRET not in between
    assert unsettled_orders(carried) == []
    # A process that ends removes its owner file as it exits; one killed
    # before (its start() had not returned) leaves it to the next writer,
    # which removes it.
    if returncode == 0:
        assert left_owners == set()
    elif not stopped:
        assert left_owners, returncode
    assert returncode == 0 if end == "SIGTERM" else returncode in (0, -signal.SIGKILL)
    assert not left_owners & owner_files()


@pytest.mark.parametrize("moment", ["as its query is sent", "as its answer is due", "once its end is told"])
def test_a_kept_order_leaves_the_file_only_once_its_end_is_told(tmp_path, monkeypatch, moment):
    """A run cancels a resting order whose cancel the exchange carries out
    but answers 502, with no private stream and its order queries failing:
    the order is kept for the next run. That run's refresh asks for it and
    is answered late; the run is stopped at a moment of that refresh. Its
    end is told once over that run and the one after: the order leaves the
    unsettled file only once its end has reached the strategy, or stays for
    the next run, which tells it."""
    keys = keys_file(tmp_path, [("bybit_linear", KEY, SECRET)])
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    cid = "kept-cancel-0107"
    query, late = "/v5/order/realtime", 1.5
    first, second, third = OrderLog(), OrderLog(), OrderLog()

    def asked(control, since):
        return any(r["path"] == query and cid in r["query"] for r in list(control.requests)[since:])

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            control.streams.faults.refusals.extend([403] * 100000)  # no private stream
            control.add_rest_fault("bad_gateway", query, count=100000, method="GET")
            _runtime, run = await run_on("live", keys, first, service)
            try:
                await first.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=47000.0,
                                                     exchange=Exchange.BybitLinear, client_order_id=cid))
                control.add_rest_fault("bad_gateway", "/v5/order/cancel", method="POST")
                with pytest.raises(Exception, match="is unknown"):
                    await first.trader.cancel(Exchange.BybitLinear, BTC, cid)
            finally:
                await stop(run)
            assert cid in unsettled_text(carried)

            control.streams.faults.refusals.clear()
            control.add_rest_fault("bad_gateway", query, count=0, method="GET")
            control.add_rest_fault("late", query, count=100000, delay=late, method="GET")
            since = len(control.requests)
            _runtime, run = await run_on("live", keys, second, service)
            try:
                if moment == "once its end is told":
                    await until(second, lambda: len(second.told(cid)) == 2, timeout=60)
                else:
                    for _ in range(600):
                        if asked(control, since):
                            break
                        await asyncio.sleep(0.05)
                    assert asked(control, since)
                    if moment == "as its answer is due":
                        await asyncio.sleep(late)
            finally:
                await stop(run)
            between = unsettled_text(carried)

            control.add_rest_fault("late", query, count=0, method="GET")
            _runtime, run = await run_on("live", keys, third, service)
            try:
                await until(third, lambda: len(second.told(cid) + third.told(cid)) >= 2, timeout=60)
                await asyncio.sleep(1.5)  # a refresh and a tick: nothing more of it follows
            finally:
                await stop(run)
            return between

    between = asyncio.run(main())
    assert first.told(cid) == []  # no stream told it
    assert second.told(cid) + third.told(cid) == [(OrderStatus.Created, 0.0), (OrderStatus.Cancelled, 0.0)], (
        second.updates, third.updates)
    # Kept until told: an end the second run did not tell was in the file for the third.
    assert (cid in between) == (len(second.told(cid)) < 2)
    assert unsettled_orders(carried) == []


class SlowOnFlood(RecordingStrategy):
    """Takes each update named ``flood-`` 20 ms late; counts the calls begun
    and on_shutdown."""

    def __init__(self):
        super().__init__()
        self.begun = 0
        self.shutdowns = 0

    async def on_order_update(self, trader, update):
        if update.client_order_id.startswith("flood-"):
            self.begun += 1
            self.changed.set()
            await asyncio.sleep(0.02)

    def on_shutdown(self):
        self.shutdowns += 1


@pytest.mark.parametrize("first,second", [("SIGTERM", "SIGTERM"), ("SIGINT", "SIGINT"), ("SIGTERM", "SIGINT")])
def test_a_second_signal_cuts_the_stops_hand_over_short_and_says_what_it_leaves(tmp_path, monkeypatch, caplog, first,
                                                                                 second):
    """A flood of pushes waits behind a slow on_order_update when a signal
    stops the run; its last hand-over would take minutes. A second signal
    during it ends it: a warning says how many updates the run leaves and
    why, start() returns within a second of it, and on_shutdown is called
    once."""
    caplog.set_level(logging.INFO)
    count = 3000
    keys = keys_file(tmp_path, [("bybit_linear", KEY, SECRET)])
    strategy = SlowOnFlood()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            await control.streams.wait_for(lambda h: sum(c.protocol.takes_pushes(c) for c in h.select("bybit")) == 1,
                                           timeout=30)
            [record] = control.fixture_orders("bybit")
            for start in range(0, count, 1000):
                await control.streams.push("bybit", KEY, [{**record, "orderLinkId": f"flood-{i}"}
                                                          for i in range(start, start + 1000)])
            await until(strategy, lambda: strategy.begun >= 5)
            signal.raise_signal(getattr(signal, first))
            # The stop's hand-over is under way: the handler goes on taking updates.
            stopped_at = strategy.begun
            await until(strategy, lambda: strategy.begun >= stopped_at + 20)
            assert not run.done()
            signal.raise_signal(getattr(signal, second))
            await asyncio.wait_for(run, 20)
            return time.time()

    returned = asyncio.run(main())
    assert strategy.shutdowns == 1
    left = [r for r in caplog.records if r.getMessage().startswith("The run stopped with ")]
    assert [r.levelname for r in left] == ["WARNING"], [r.getMessage() for r in left]
    assert returned - left[0].created < 1.0, returned - left[0].created
    message = left[0].getMessage()
    assert message.endswith(f" order update(s) not handed to the strategy: {second} cut short the hand-over of "
                            "those waiting as it stopped"), message
    assert 0 < int(message.split()[4].replace(",", "")) <= count - strategy.begun, message


class AwaitsItsOwnEvent(OrderLog):
    """Each on_order_update awaits an asyncio.Event it makes and keeps no
    strong reference to: the test wakes it through `waiting`, which holds
    each weakly."""

    def __init__(self):
        super().__init__()
        self.waiting = []  # a weak reference to the Event of each handler, in call order
        self.handled = []
        self.shutdowns = 0

    async def on_order_update(self, trader, update):
        event = asyncio.Event()
        self.waiting.append(weakref.ref(event))
        self.changed.set()
        await event.wait()
        self.handled.append((update.client_order_id, update.status))
        self.changed.set()

    def on_shutdown(self):
        self.shutdowns += 1


@pytest.mark.parametrize("mode", ["live", "manager"])
def test_a_handler_awaiting_what_only_it_refers_to_is_held_and_the_run_goes_on(tmp_path, monkeypatch, caplog, mode):
    """Twenty resting orders are placed one by one; each Created update's
    handler awaits an Event only it refers to, and the collector runs while
    it waits. Each handler is still there to be woken, every update reaches
    one, the run goes on, and a cancel stops it as usual."""
    caplog.set_level(logging.INFO)
    count = 20
    keys = keys_file(tmp_path, [("bybit_linear", KEY, SECRET)])
    strategy = AwaitsItsOwnEvent()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            _runtime, run = await run_on(mode, keys, strategy, service)
            try:
                for i in range(count):
                    await strategy.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy,
                                                            limit=40000.0 + i, exchange=Exchange.BybitLinear,
                                                            client_order_id=f"alone-{i}"))
                    await until(strategy, lambda n=i + 1: len(strategy.waiting) == n)
                    gc.collect()
                    event = strategy.waiting[i]()
                    assert event is not None, f"the handler of update {i} was collected while it waited"
                    event.set()
                    del event
                    await until(strategy, lambda n=i + 1: len(strategy.handled) == n)
                    assert not run.done()
            finally:
                await stop(run)

    asyncio.run(main())
    assert strategy.handled == [(f"alone-{i}", OrderStatus.Created) for i in range(count)]
    if mode == "live":
        assert strategy.shutdowns == 1
    lines = [r.getMessage() for r in caplog.records]
    assert not [m for m in lines if "destroyed but it is pending" in m or "closed unexpectedly" in m], lines
