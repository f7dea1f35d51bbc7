"""Live trading when an order placement loses its answer: a Python strategy
in Live mode against the local data service and the fake exchange, whose
private stream stays down.  Each placement reaches the exchange and the
order is created there, but its answer is lost (502 from a proxy, no answer
within the client's time-out, an answer after it, the connection cut, broken
JSON).  The strategy is told that the outcome is unknown, with the order's
client order id, and learns of the order once the trader has found it on the
exchange; an order the exchange refuses stays a plain failure."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import sys

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import (bybit_keys_file, keys_file, live_config, local_services, point_at, stop, unsettled_orders,
                                 unsettled_text)
from testing.quiet_strategy import RecordingStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0042", "bybit-secret-0042"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")
TIMEOUT_MS = 800  # the REST client's time-out in this run
# Each placement's fault, in order; "late" answers well after the time-out.
FAULTS = [("bad_gateway", 0.0), ("hang", 0.0), ("late", 3.0), ("cut", 0.0), ("broken_json", 0.0)]
CREATE = "/v5/order/create"


class LostReplyTrader(RecordingStrategy):
    """On the first closed candle: one limit buy per fault, then a buy whose
    client order id repeats an earlier one (refused by the exchange)."""

    def __init__(self):
        super().__init__()
        self.errors = None
        self.refusal = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.errors is not None:
            return
        self.errors = []
        for i in range(len(FAULTS)):
            try:
                await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=48000.0 + i)
                self.errors.append(None)
            except Exception as e:  # noqa: BLE001 - the test reads it
                self.errors.append(str(e))
        try:
            await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=47000.0, client_order_id=self.refused_id)
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.refusal = str(e)
        self.changed.set()


async def until(strategy, predicate, timeout=30.0):
    async def wait():
        while not predicate():
            strategy.changed.clear()
            await strategy.changed.wait()
    await asyncio.wait_for(wait(), timeout)


@contextlib.asynccontextmanager
async def stream_down(monkeypatch):
    """The local services, BTCUSDT at 50000 and the account's private stream
    refusing every connection: yields the data service and the exchange's
    control."""
    async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
        exchange.control.set_mark("BTCUSDT", "50000")
        exchange.control.streams.faults.refusals.extend([403] * 1000)
        yield service, exchange.control


async def start_until(service, config, strategy, acted):
    """Connects a Runtime of `config` with `strategy` and starts it; plays
    candles until `acted()` holds or the run ends. The runtime and its run."""
    runtime = Runtime()
    await runtime.connect(config, strategy)
    run = asyncio.ensure_future(runtime.start())
    await service.control.wait_subscribed(1, timeout=20)
    for _ in range(100):
        if acted() or run.done():
            break
        await service.control.emit_now()
        await asyncio.sleep(0.1)
    return runtime, run


def test_orders_whose_placement_answer_was_lost_are_found_and_reported(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = LostReplyTrader()
    strategy.refused_id = "taken-0042"

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        try:
            control.set_mark("BTCUSDT", "50000")
            # An order already on the book holds the id the last placement repeats.
            control.ledger.create(control.account(BYBIT_KEY),
                                  {"category": "linear", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit",
                                   "qty": "0.01", "price": "40000", "orderLinkId": strategy.refused_id})
            control.streams.faults.refusals.extend([403] * 1000)  # the private stream never opens
            for mode, delay in FAULTS:
                control.add_rest_fault(mode, CREATE, delay=delay)
            point_at(monkeypatch, service, exchange, ORVANE_REST_TIMEOUT_MS=str(TIMEOUT_MS))
            config = live_config(keys, DATA_KEY, DATA_SECRET)
            runtime, run = await start_until(service, config, strategy, lambda: strategy.errors is not None)
            await until(strategy, lambda: strategy.refusal is not None)
            lost = {o["orderLinkId"] for o in control.orders(BYBIT_KEY)} - {strategy.refused_id}
            await until(strategy, lambda: {u.client_order_id for u in strategy.updates} >= lost)
            await until(strategy, lambda: bool(strategy.active) and set(strategy.active[-1]) >= lost)
            assert not run.done()
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            return list(control.requests), control.orders(BYBIT_KEY), len(control.streams.frames)
        finally:
            await exchange.close()
            await service.close()

    requests, orders, frames = asyncio.run(main())
    assert frames == 0  # the stream never carried anything

    # Each placement went out once, and each lost one is on the book.
    created = [json.loads(r["body"])["orderLinkId"] for r in requests if r["path"] == CREATE]
    assert len(created) == len(FAULTS) + 1 and created[-1] == strategy.refused_id
    lost_ids = created[:-1]
    assert len(set(lost_ids)) == len(FAULTS)
    on_book = {o["orderLinkId"]: o for o in orders}
    assert all(on_book[i]["orderStatus"] == "New" for i in lost_ids)

    # The strategy was told each outcome is unknown, naming the order.
    assert len(strategy.errors) == len(FAULTS)
    for (mode, _), error, cid in zip(FAULTS, strategy.errors, lost_ids):
        assert error is not None and f"Outcome of order {cid} on bybit_linear is unknown" in error, (mode, error)
    gateway = strategy.errors[0]
    assert "HTTP 502 Bad Gateway: <html>" in gateway and "ParsingError" not in gateway
    assert "Timeout" in strategy.errors[1] and "Timeout" in strategy.errors[2]

    # Each found order reached on_order_update once, as the exchange has it,
    # and is among the active orders.
    for cid in lost_ids:
        reports = [u for u in strategy.updates if u.client_order_id == cid]
        assert len(reports) == 1, (cid, reports)
        [u] = reports
        assert (u.status, u.exchange_order_id, u.exchange) == (OrderStatus.Created, on_book[cid]["orderId"], BL)
        assert (u.size, u.remain_size, u.side) == (0.01, 0.01, OrderSide.Buy)
    assert set(strategy.active[-1]) == set(lost_ids)

    # The refused placement is a plain failure: never reported, never kept.
    assert "Outcome" not in strategy.refusal and "OrderLinkedID is duplicate" in strategy.refusal
    assert all(u.client_order_id != strategy.refused_id for u in strategy.updates)
    assert all(strategy.refused_id not in ids for ids in strategy.active)


class Canceller(RecordingStrategy):
    """On the first closed candle: two resting limit buys; ``cancel(i)``
    then cancels the i-th and records what the call raised."""

    def __init__(self):
        super().__init__()
        self.placed = None
        self.trader = None
        self.errors = {}

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.trader = trader
        self.placed = []
        for price in (48000.0, 47000.0):
            placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=price,
                                                    exchange=BL))
            self.placed.append(placed.client_order_id)
        self.changed.set()

    async def cancel(self, i):
        try:
            await self.trader.cancel(BL, BTC, self.placed[i])
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.errors[i] = str(e)
        self.changed.set()


def test_a_cancel_whose_answer_was_lost_or_came_too_late_is_followed_by_a_question(tmp_path, monkeypatch):
    """The private stream is down. The first cancel is carried out after a
    fill of 0.004 and answered 502: the call says its outcome is unknown,
    and the order's end with that fill reaches the strategy once, from the
    question, not again when the stream returns. The second order fills on
    the exchange unseen; its cancel, refused as too late, asks too."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = Canceller()

    def of(cid):
        return [(u.status, u.filled_size) for u in strategy.updates if u.client_order_id == cid]

    async def main():
        async with stream_down(monkeypatch) as (service, control):
            runtime, run = await start_until(service, live_config(keys, DATA_KEY, DATA_SECRET), strategy,
                                             lambda: strategy.placed is not None and len(strategy.placed) == 2)
            first, second = strategy.placed
            control.fill_on_cancel(order_link_id=first, qty="0.004")
            control.add_rest_fault("bad_gateway", "/v5/order/cancel")
            await strategy.cancel(0)
            await until(strategy, lambda: of(first))
            control.fill(order_link_id=second)
            await strategy.cancel(1)
            await until(strategy, lambda: of(second))
            # The stream comes back with what it missed.
            control.streams.faults.refusals.clear()
            await control.streams.wait_for(lambda h: any(c.protocol.takes_pushes(c) for c in h.select("bybit")),
                                           timeout=30)
            await asyncio.sleep(2.0)
            assert not run.done()
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            return first, second

    first, second = asyncio.run(main())
    assert "outcome of the cancel of order " + first + " on bybit_linear is unknown" in strategy.errors[0]
    assert "502" in strategy.errors[0]
    assert of(first) == [(OrderStatus.PartiallyFilledCancelled, 0.004)]
    assert "too late to cancel" in strategy.errors[1]
    assert of(second) == [(OrderStatus.Filled, 0.01)]
    assert first not in strategy.active[-1] and second not in strategy.active[-1]


class OneOrder(RecordingStrategy):
    """On the first closed candle: a resting limit buy on `market`;
    ``cancel()`` then cancels it and records what the call raised."""

    def __init__(self, market):
        super().__init__()
        self.market = market
        self.placed = None
        self.trader = None
        self.error = None

    def params(self):
        return OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=48000.0, exchange=self.market)

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.trader = trader
        self.placed = (await trader.order(self.params())).client_order_id
        self.changed.set()

    async def cancel(self):
        try:
            await self.trader.cancel(self.market, BTC, self.placed)
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.error = str(e)
        self.changed.set()


@contextlib.asynccontextmanager
async def placed_without_stream(monkeypatch, keys, strategy):
    """The local services (Binance's addresses too), every private stream
    refused, and a live run whose `strategy` (a OneOrder) has placed its
    order: the fake's control and the run."""
    async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET,
                              binance=True) as (service, exchange):
        control = exchange.control
        control.set_mark("BTCUSDT", "50000")
        control.streams.faults.refusals.extend([403] * 1000)
        _, run = await start_until(service, live_config(keys, DATA_KEY, DATA_SECRET), strategy,
                                   lambda: strategy.placed is not None)
        yield control, run


class SpotCanceller(OneOrder):
    """A stop-limit buy waiting for its trigger on Bybit spot (a market with
    no order query and no private stream)."""

    def __init__(self):
        super().__init__(Exchange.BybitSpot)

    def params(self):
        return OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=60100.0,
                           stop=StopParams(60000.0, Direction.Up), exchange=Exchange.BybitSpot)


def test_a_lost_cancel_answer_on_a_market_without_order_query_is_settled_by_its_open_orders(
        tmp_path, monkeypatch, caplog):
    """The cancel of a Bybit spot order is carried out and answered 502; the
    market has no order query, so its open orders are asked at the following
    ticks. The first three listings fail too: one warning as the failure
    begins and one as it ends, not one per tick. Then the list no longer
    holds the order, and it leaves the active orders."""
    keys = keys_file(tmp_path, [("bybit_linear", BYBIT_KEY, BYBIT_SECRET), ("bybit_spot", BYBIT_KEY, BYBIT_SECRET)])
    strategy = SpotCanceller()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        try:
            control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            runtime, run = await start_until(service, live_config(keys, DATA_KEY, DATA_SECRET), strategy,
                                             lambda: strategy.placed is not None)
            await until(strategy, lambda: strategy.active and strategy.placed in strategy.active[-1])
            control.add_rest_fault("bad_gateway", "/v5/order/cancel")
            control.add_rest_fault("bad_gateway", "/v5/order/realtime", count=3, method="GET")
            await strategy.cancel()
            await until(strategy, lambda: strategy.placed not in strategy.active[-1])
            ticks = len(strategy.active)
            await until(strategy, lambda: len(strategy.active) > ticks + 1)
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            return [o["orderStatus"] for o in control.orders(BYBIT_KEY) if o["orderLinkId"] == strategy.placed]
        finally:
            await exchange.close()
            await service.close()

    assert asyncio.run(main()) == ["Cancelled"]
    assert "outcome of the cancel of order " + strategy.placed + " on bybit_spot is unknown" in strategy.error
    warned = [r.getMessage() for r in caplog.records if r.levelname == "WARNING" and strategy.placed in r.getMessage()]
    assert len(warned) == 2, warned
    assert "Failed to ask for order " + strategy.placed in warned[0] and "again" in warned[1]
    assert all(strategy.placed not in ids for ids in strategy.active[-2:])


class ManyOrders(RecordingStrategy):
    """On the first closed candle: five resting limit buys; ``cancel_all()``
    then cancels each, recording what the calls raised."""

    def __init__(self):
        super().__init__()
        self.placed = None
        self.trader = None
        self.errors = []

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.trader = trader
        self.placed = []
        for i in range(5):
            placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy,
                                                    limit=47000.0 + i, exchange=BL))
            self.placed.append(placed.client_order_id)
        self.changed.set()

    async def cancel_all(self):
        for cid in self.placed:
            try:
                await self.trader.cancel(BL, BTC, cid)
            except Exception as e:  # noqa: BLE001 - the test reads it
                self.errors.append(str(e))
        self.changed.set()


# A failure's first warning and its last, by kind: the questions after lost
# cancels, the asking for cancelled orders' ends, the take-over's listing.
OUTAGE_KINDS = {
    "questions": ("[CANCEL] Failed to ask for order ", "[CANCEL] The exchange answers again for "),
    "ends": ("[CANCEL] The final fill of cancelled order ", "[CANCEL] bybit_linear answers again for the end of "),
    "listing": ("[REFRESH] Failed to list the open orders of ", "[REFRESH] The open orders of "),
}


@pytest.mark.parametrize("cancel_answer,kind", [("lost", "questions"), ("ids only", "ends")])
def test_an_outage_of_the_order_queries_is_warned_once_as_it_begins_and_once_as_it_ends(
        tmp_path, monkeypatch, caplog, cancel_answer, kind):
    """The private stream is down and the run ticks each second. Five orders
    are cancelled while every order query (and, where the cancels' answers
    are lost, every cancel) has its connection cut for several ticks, each
    failure with words of its own (the request's id): however many orders
    and ticks the failure spans, its market has one warning as it begins
    and one as it ends, the ticks in between being debug records.
    Each order's end reaches the strategy once, and nothing is left
    unsettled."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    strategy = ManyOrders()
    query = "/v5/order/realtime"
    queries = 1000

    def ended():
        return [u.client_order_id for u in strategy.updates if u.status == OrderStatus.Cancelled]

    async def main():
        async with stream_down(monkeypatch) as (service, control):
            runtime, run = await start_until(service, live_config(keys, DATA_KEY, DATA_SECRET), strategy,
                                             lambda: strategy.placed is not None and len(strategy.placed) == 5)
            await until(strategy, lambda: strategy.active and set(strategy.placed) <= set(strategy.active[-1]))
            control.add_rest_fault("cut", query, count=queries, method="GET")
            if cancel_answer == "lost":
                control.add_rest_fault("cut", "/v5/order/cancel", count=5)
            await strategy.cancel_all()
            # Several ticks of failures for every order.
            for _ in range(600):
                if queries - len(control.rest_faults.get("GET " + query, ())) >= 20:
                    break
                await asyncio.sleep(0.1)
            ticks = len(strategy.active)
            await until(strategy, lambda: len(strategy.active) >= ticks + 3)
            failing = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
            control.add_rest_fault("cut", query, count=0, method="GET")
            await until(strategy, lambda: sorted(ended()) == sorted(strategy.placed)
                        and any(OUTAGE_KINDS[kind][1] in r.getMessage() for r in caplog.records), timeout=60)
            await until(strategy, lambda: not unsettled_orders(carried) and
                        not set(strategy.placed) & set(strategy.active[-1]), timeout=60)
            await asyncio.sleep(1.0)  # nothing more on its way
            await stop(run)
            return failing

    failing = asyncio.run(main())
    if cancel_answer == "lost":
        assert len(strategy.errors) == 5 and all("is unknown" in e for e in strategy.errors), strategy.errors
    else:
        assert strategy.errors == []
    # Each order's end once.
    assert sorted(ended()) == sorted(strategy.placed) and len(strategy.updates) == 5, strategy.updates
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING" and r.name.startswith("orvane")]
    for begins, ends in OUTAGE_KINDS.values():
        assert len([w for w in warnings if w.startswith(begins)]) <= 1, warnings
        assert len([w for w in warnings if w.startswith(ends)]) <= 1, warnings
    begun = [w for w in failing if w.startswith(OUTAGE_KINDS[kind][0])]
    assert len(begun) == 1 and "bybit_linear" in begun[0] and "Unable to send" in begun[0], failing
    [end] = [w for w in warnings if w.startswith(OUTAGE_KINDS[kind][1])]
    assert all(cid in end for cid in strategy.placed), end
    # Nothing else of these orders was warned: the ticks between were debug records.
    about = [w for w in warnings if any(cid in w for cid in strategy.placed)]
    assert len(about) == 2, about


# The next run, in a process of its own: prints what it reported of the order.
NEXT_RUN = r"""
import asyncio, contextlib, json, sys
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import RecordingStrategy, until

async def main(keys, cid, count):
    strategy = RecordingStrategy()
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
    run = asyncio.ensure_future(runtime.start())
    mine = lambda: [u for u in strategy.updates if u.client_order_id == cid]
    try:
        await until(strategy, lambda: len(mine()) >= count, timeout=30)
        await asyncio.sleep(0.5)
    finally:
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run
    print(json.dumps([[u.status.name, u.filled_size] for u in mine()]))

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
"""

# The market's cancel and order query.
PATHS = {"bybit_linear": (BL, "/v5/order/cancel", "POST", "/v5/order/realtime"),
         "binance_linear": (Exchange.BinanceLinear, "/fapi/v1/order", "DELETE", "/fapi/v1/order")}


@pytest.mark.parametrize("entry,cancel_answer,next_run", [
    ("bybit_linear", "ids only", "same process"),
    ("bybit_linear", "ids only", "new process"),
    ("bybit_linear", "lost", "same process"),
    ("binance_linear", "lost", "new process"),
])
def test_a_cancels_unconfirmed_fill_is_told_by_the_next_run(tmp_path, monkeypatch, caplog, entry, cancel_answer,
                                                           next_run):
    """Run A's private stream is down; the exchange fills 0.001 of the order
    as its cancel arrives, and either confirms the cancel with ids only (A
    then tells Cancelled with nothing filled) or the cancel's answer is
    lost; every order query answers 502 and A stops 3 s later. The next run
    with every answer healthy, in this process or a new one, asks for the
    order in its first refresh and tells its end with the fill: as a
    correction where A told an end, else after its Created. Its log says
    what the file told of the order (an end told, or none), and that the
    order taken over from it had not been reported to this run yet."""
    caplog.set_level(logging.INFO, logger="orvane.trader.exchange_trader")
    market, cancel_path, cancel_method, query_path = PATHS[entry]
    keys = keys_file(tmp_path, [(entry, BYBIT_KEY, BYBIT_SECRET)])
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    first = OneOrder(market)
    PFC = OrderStatus.PartiallyFilledCancelled

    async def main():
        async with placed_without_stream(monkeypatch, keys, first) as (control, run):
            cid = first.placed
            control.fill_on_cancel(order_link_id=cid, qty="0.001")
            control.add_rest_fault("bad_gateway", query_path, count=1000, method="GET")
            if cancel_answer == "lost":
                control.add_rest_fault("bad_gateway", cancel_path, method=cancel_method)
            await first.cancel()
            if cancel_answer == "ids only":
                await until(first, lambda: first.updates)
            await asyncio.sleep(3.0)
            await stop(run)
            between = unsettled_text(carried)
            control.add_rest_fault("bad_gateway", query_path, count=0, method="GET")
            control.streams.faults.refusals.clear()
            told = 2 if cancel_answer == "lost" else 1
            if next_run == "new process":
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
                child = await asyncio.create_subprocess_exec(sys.executable, "-c", NEXT_RUN, str(keys), cid,
                                                             str(told), env=env, stdout=asyncio.subprocess.PIPE)
                out, _ = await asyncio.wait_for(child.communicate(), 60)
                assert child.returncode == 0
                reported = [(getattr(OrderStatus, s), f) for s, f in json.loads(out.decode().splitlines()[-1])]
            else:
                second = RecordingStrategy()
                runtime = Runtime()
                await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), second)
                run = asyncio.ensure_future(runtime.start())
                await until(second, lambda: len([u for u in second.updates if u.client_order_id == cid]) >= told,
                            timeout=30)
                await asyncio.sleep(0.5)
                await stop(run)
                reported = [(u.status, u.filled_size) for u in second.updates if u.client_order_id == cid]
            [booked] = [o for o in control.orders(BYBIT_KEY) if o["orderLinkId"] == cid]
            return cid, between, reported, (booked["orderStatus"], booked["cumExecQty"])

    cid, between, reported, booked = asyncio.run(main())
    assert booked == ("Cancelled", "0.001")
    # What A could not settle was kept beside the keys file, without the key,
    # and is gone once settled.
    assert cid in between and BYBIT_KEY not in between and BYBIT_SECRET not in between
    assert unsettled_orders(carried) == []
    said = [r.getMessage() for r in caplog.records if cid in r.getMessage()]
    asked = "; the first refresh asks the exchange for it"
    if cancel_answer == "ids only":
        assert [(u.status, u.filled_size) for u in first.updates] == [(OrderStatus.Cancelled, 0.0)]
        assert reported == [(PFC, 0.001)]
        kept = f"Order {cid} on {entry} was kept by an earlier run after it told its end (filled 0), which the " \
               f"exchange had not confirmed{asked}"
    else:
        assert f"outcome of the cancel of order {cid} on {entry} is unknown" in first.error
        assert first.updates == []
        assert reported == [(OrderStatus.Created, 0.0), (PFC, 0.001)]
        kept = f"Order {cid} on {entry} was kept by an earlier run as not seen to end{asked}"
    if next_run == "same process":
        assert said.count(kept) == 1, said
        assert not any("was unknown to the run" in m for m in said), said
        if cancel_answer == "lost":
            assert f"Order {cid} on {entry}, kept by an earlier run, had not been reported to this run before its " \
                   "event PartiallyFilledCancelled; reporting it as taken over first" in said, said


@pytest.mark.parametrize("entry,refusal", [
    ("bybit_linear", "too late to cancel"),
    ("binance_linear", "Unknown order sent. (code -2011)"),
])
def test_a_cancel_refused_because_the_order_has_filled_asks_for_the_order(tmp_path, monkeypatch, entry, refusal):
    """The private stream is down and the order fills wholly as its cancel
    arrives: the exchange refuses the cancel in its own words, the call
    fails with them, and the trader asks for the order, so its fill reaches
    the strategy and it leaves the active orders."""
    market = PATHS[entry][0]
    keys = keys_file(tmp_path, [(entry, BYBIT_KEY, BYBIT_SECRET)])
    strategy = OneOrder(market)

    async def main():
        async with placed_without_stream(monkeypatch, keys, strategy) as (control, run):
            control.fill_on_cancel(order_link_id=strategy.placed, qty="0.01")
            await strategy.cancel()
            await until(strategy, lambda: strategy.updates and strategy.active and
                        strategy.placed not in strategy.active[-1])
            await stop(run)

    asyncio.run(main())
    assert refusal in strategy.error
    assert [(u.status, u.filled_size) for u in strategy.updates] == [(OrderStatus.Filled, 0.01)]


@pytest.mark.parametrize("content,warned,kept", [
    (json.dumps([{"market": "bybit_linear", "pair": "BTC/USDT", "client_order_id": "gone-0042",
                  "exchange_order_id": "", "size": 0.01, "end_filled": 0.0}]),
     "bybit_linear has no order gone-0042", False),
    ('[{"market": "bybit_linear", "pair": 7', "do not all read", False),
], ids=["an order the exchange does not know", "a file that does not read"])
def test_what_the_last_run_left_unsettled_is_read_with_care(tmp_path, monkeypatch, caplog, content, warned, kept):
    """The file an earlier version left beside the keys file names an order
    the exchange does not know, or does not read: it is carried over into
    the database with one warning, and the run goes on; the order is asked
    for no more (its row goes), and the old file is set aside."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    legacy = tmp_path / "exchange-keys.json.unsettled.json"
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    legacy.write_text(content)

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), RecordingStrategy())
            run = asyncio.ensure_future(runtime.start())
            try:
                await exchange.control.streams.wait_for(
                    lambda h: any(c.protocol.takes_pushes(c) for c in h.select("bybit")), timeout=30)
                for _ in range(100):
                    if any(warned in r.getMessage() for r in caplog.records) and bool(unsettled_orders(carried)) == kept:
                        break
                    await asyncio.sleep(0.1)
                await asyncio.sleep(1.0)
                assert not run.done()
            finally:
                await stop(run)

    asyncio.run(main())
    assert len([r for r in caplog.records if r.levelname == "WARNING" and warned in r.getMessage()]) == 1
    assert bool(unsettled_orders(carried)) == kept
    assert not legacy.exists() and (tmp_path / "exchange-keys.json.unsettled.json.carried-over").exists()
