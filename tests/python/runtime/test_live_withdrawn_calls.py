"""A trader call that failed sent nothing, and nothing goes out once the run
is over: a Python strategy in Live mode against the local data service and
the fake exchange, placing many orders at once while the engine serves them
one at a time.  The exchange's record of the requests it received says what
was sent, and when."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import signal
import sys
import time

import pytest

from orvane.models import Exchange, OrderSide, Symbol
from orvane.runtime import Runtime, _set_request_timeout
from testing.live_setup import bybit_keys_file, live_config, local_services, said, said_on_candles, stop
from testing.quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0077", "bybit-secret-0077"
BL = Exchange.BybitLinear
BTC = Symbol("BTC", "USDT")
CREATE = "/v5/order/create"


class OnFirstCandle(QuietStrategy):
    """Runs `scenario(trader)` in a task of its own from the first closed
    candle; `started` once it runs, `done` once it is over."""

    def __init__(self):
        self.started = asyncio.Event()
        self.done = asyncio.Event()
        self.task = None

    async def scenario(self, trader):
        raise NotImplementedError

    async def on_candle_closed(self, trader, topic, symbol):
        if self.task is not None:
            return

        async def run():
            await self.scenario(trader)
            self.done.set()

        self.task = asyncio.ensure_future(run())
        self.started.set()


class Placer(OnFirstCandle):
    """Places `count` limit buys at once, <prefix>0 to <prefix>(count-1); records
    what each call ended with (the client order id of its answer, or its
    failure text) and the moment it came (CLOCK_MONOTONIC, ns)."""

    def __init__(self, count, prefix="q"):
        super().__init__()
        self.count, self.prefix = count, prefix
        self.outcomes = {}

    async def place(self, trader, i):
        cid = f"{self.prefix}{i}"
        try:
            placed = await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0 + i, client_order_id=cid)
            answer, error = placed.client_order_id, None
        except Exception as e:  # noqa: BLE001 - the test reads it
            answer, error = None, str(e)
        self.outcomes[cid] = (answer, error, time.clock_gettime_ns(time.CLOCK_MONOTONIC))

    async def scenario(self, trader):
        await asyncio.gather(*(self.place(trader, i) for i in range(self.count)))


def sent_at(requests):
    """The client order id of each placement the exchange received, with the
    moment it came."""
    return {json.loads(r["body"])["orderLinkId"]: r["mono_ns"] for r in requests if r["path"] == CREATE}


@contextlib.asynccontextmanager
async def placing(monkeypatch, keys, strategy, late=None):
    """The local services, the fake answering the first `late` = (count,
    seconds) placements that late, and a live run of `strategy` whose
    scenario has begun: the fake's control and the run."""
    async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
        control = exchange.control
        control.set_mark("BTCUSDT", "50000")
        if late is not None:
            control.add_rest_fault("late", CREATE, count=late[0], delay=late[1])
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        await service.control.wait_subscribed(1, timeout=20)
        for _ in range(200):
            if strategy.started.is_set() or run.done():
                break
            await service.control.emit_now()
            await asyncio.sleep(0.1)
        assert strategy.started.is_set(), "no candle closed"
        yield control, run


def test_placements_answered_past_the_time_limit_are_unknown_or_not_sent(tmp_path, monkeypatch):
    """The exchange answers each placement after the client's time-out, so
    each holds the engine for that time-out: those the engine begins fail as
    unknown (they are on the book), and those still waiting when their call's
    time limit passes are withdrawn and fail as not sent; none reaches the
    exchange after its call failed."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = Placer(8)

    async def main():
        monkeypatch.setenv("ORVANE_REST_TIMEOUT_MS", "1000")
        async with placing(monkeypatch, keys, strategy, late=(8, 1.5)) as (control, run):
            await asyncio.wait_for(strategy.done.wait(), 60)
            await asyncio.sleep(2.0)  # anything still to go out would have by now
            sent = sent_at(control.requests)
            await stop(run)
            return sent, {o["orderLinkId"] for o in control.orders(BYBIT_KEY)}

    _set_request_timeout(4.5)
    try:
        sent, on_book = asyncio.run(main())
    finally:
        _set_request_timeout(60)

    unknown, unsent = [], []
    for cid, (_, error, failed_at) in sorted(strategy.outcomes.items()):
        assert error is not None, cid
        if f"Outcome of order {cid} on bybit_linear is unknown: " in error:
            unknown.append(cid)
            assert cid in sent and sent[cid] < failed_at and cid in on_book, (cid, error)
        else:
            assert f"The order {cid} on bybit_linear was not sent: it waited 4.5 s behind the strategy's earlier " \
                   "calls, which the engine serves one at a time" in error, (cid, error)
            assert "Timeout" not in error and "{" not in error, error
            unsent.append(cid)
            assert cid not in sent and cid not in on_book, cid
    # About four begin within the limit; the rest wait past it.
    assert unknown and unsent, (unknown, unsent)
    assert set(sent) == set(unknown)


@pytest.mark.parametrize("how", ["cancel", "sigint"])
def test_nothing_reaches_the_exchange_once_start_has_returned(tmp_path, monkeypatch, how):
    """200 placements awaited at once from a task, each answered a little
    late; the run is stopped (start() cancelled, or Ctrl-C) while they go
    out. Those not sent yet fail with "the run has ended", and no placement
    reaches the exchange after start() returned."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = Placer(200)

    async def main():
        async with placing(monkeypatch, keys, strategy, late=(200, 0.03)) as (control, run):
            async def ten_sent():
                while len(sent_at(control.requests)) < 10:
                    await asyncio.sleep(0.01)
            await asyncio.wait_for(ten_sent(), 60)
            if how == "cancel":
                await stop(run)
            else:
                signal.raise_signal(signal.SIGINT)
                await asyncio.wait_for(run, 60)
            returned = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            count_then = len(sent_at(control.requests))
            await asyncio.wait_for(strategy.done.wait(), 30)
            await asyncio.sleep(1.0)
            return returned, count_then, sent_at(control.requests)

    returned, count_then, sent = asyncio.run(main())
    assert count_then < 200  # stopped while they went out
    late = [cid for cid, at in sent.items() if at > returned]
    assert late == [] and len(sent) == count_then
    assert len(strategy.outcomes) == 200
    for cid, (_, error, _) in strategy.outcomes.items():
        if cid in sent:
            assert error is None, (cid, error)
        else:
            assert error is not None and "the run has ended" in error, (cid, error)


class GivingUp(OnFirstCandle):
    """u0 is placed and holds the engine (its answer comes late); behind it
    u1 and u2 are awaited with asyncio.wait_for's short limit and the task
    placing u3 is cancelled. Once u0 is answered, a placement made
    afterwards (u4) is awaited, so whatever was queued before it has had its
    turn; then u1 is placed again."""

    def __init__(self):
        super().__init__()
        self.outcomes = {}

    async def scenario(self, trader):
        def place(cid):
            return trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id=cid)

        async def outcome(cid, awaitable):
            try:
                await awaitable
                self.outcomes[cid] = "placed"
            except asyncio.TimeoutError:
                self.outcomes[cid] = "timed out"
            except asyncio.CancelledError:
                self.outcomes[cid] = "cancelled"
            except Exception as e:  # noqa: BLE001 - the test reads it
                self.outcomes[cid] = str(e)

        u0 = asyncio.ensure_future(outcome("u0", place("u0")))
        u3 = asyncio.ensure_future(place("u3"))

        async def cancel_u3():
            await asyncio.sleep(0.3)
            u3.cancel()
            await outcome("u3", u3)

        await asyncio.gather(outcome("u1", asyncio.wait_for(place("u1"), 0.3)),
                             outcome("u2", asyncio.wait_for(place("u2"), 0.3)), cancel_u3())
        await u0
        await outcome("u4", place("u4"))
        await outcome("u1 again", place("u1"))


def test_calls_given_up_before_their_turn_are_never_sent(tmp_path, monkeypatch):
    """Behind a placement the exchange answers late, u1 and u2 (their
    asyncio.wait_for limit passed) and u3 (its task cancelled) are given up
    before the engine begins them: none reaches the exchange, and placing u1
    again places exactly one order."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = GivingUp()

    async def main():
        async with placing(monkeypatch, keys, strategy, late=(1, 4.0)) as (control, run):
            await asyncio.wait_for(strategy.done.wait(), 60)
            created = [json.loads(r["body"])["orderLinkId"] for r in control.requests if r["path"] == CREATE]
            await stop(run)
            return created, [o["orderLinkId"] for o in control.orders(BYBIT_KEY)]

    created, on_book = asyncio.run(main())
    assert strategy.outcomes == {"u0": "placed", "u1": "timed out", "u2": "timed out", "u3": "cancelled",
                                 "u4": "placed", "u1 again": "placed"}
    assert created == ["u0", "u4", "u1"]
    assert sorted(on_book) == ["u0", "u1", "u4"]


def test_a_flood_of_gathered_placements_is_served_each_with_its_own_answer(tmp_path, monkeypatch):
    """5,000 placements gathered at once (more than any channel holds) all
    wait their turn: each is placed once and each caller gets its own
    order's answer."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    count = 5000
    strategy = Placer(count, "f")

    async def main():
        async with placing(monkeypatch, keys, strategy) as (control, run):
            await asyncio.wait_for(strategy.done.wait(), 300)
            created = [json.loads(r["body"])["orderLinkId"] for r in control.requests if r["path"] == CREATE]
            await stop(run)
            return created

    created = asyncio.run(main())
    answers = {cid: answer for cid, (answer, _, _) in strategy.outcomes.items()}
    assert answers == {f"f{i}": f"f{i}" for i in range(count)}
    assert sorted(created) == sorted(strategy.outcomes)



# The strategy's run, in a process of its own so that the fake exchange
# answers while the strategy's loop is busy: for each (how, busy_ms) of the
# table given as argument, h<k> is placed and holds the engine (its answer
# comes late); w<k>, placed right behind it, is cancelled (its task, or its
# future itself) shortly before h<k>'s answer comes, and the handler then
# blocks the loop for busy_ms (synchronous work) before it looks at w<k>'s
# end. It prints the outcomes, then ends its run.
CANCEL_THEN_BUSY = r"""
import asyncio, contextlib, json, sys, time
from orvane.models import Exchange, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import QuietStrategy

BTC = Symbol("BTC", "USDT")

class CancelThenBusy(QuietStrategy):
    def __init__(self, table):
        self.table, self.task, self.outcomes = table, None, {}
        self.done = asyncio.Event()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.task is None:
            self.task = asyncio.ensure_future(self.scenario(trader))

    async def scenario(self, trader):
        def place(cid):
            return trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id=cid)

        async def awaiting(future):
            return await future

        print("started {}", flush=True)
        for k, (how, busy_ms) in enumerate(self.table):
            held = place(f"h{k}")
            waiting = place(f"w{k}")
            task = asyncio.ensure_future(awaiting(waiting))
            await asyncio.sleep(0.2)  # h<k> is answered 0.3 s after it went out
            (task if how == "task" else waiting).cancel()
            until = time.monotonic() + busy_ms / 1000
            while time.monotonic() < until:
                pass
            try:
                await task
                self.outcomes[f"w{k}"] = "placed"
            except asyncio.CancelledError:
                self.outcomes[f"w{k}"] = "cancelled"
            await held
        self.done.set()

async def main(keys, table):
    strategy = CancelThenBusy(table)
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
    run = asyncio.ensure_future(runtime.start())
    await asyncio.wait_for(strategy.done.wait(), 120)
    print("outcomes " + json.dumps(strategy.outcomes), flush=True)
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run

asyncio.run(main(sys.argv[1], json.loads(sys.argv[2])))
"""


def test_a_call_cancelled_before_its_turn_is_withdrawn_at_the_cancel(tmp_path, monkeypatch):
    """A call cancelled while it waits behind another is withdrawn by the
    cancel itself: the handler's synchronous work after it, during which
    the call before it is answered and the engine takes the next one, never
    lets it be sent, whether its task or its future was cancelled."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    table = [[how, busy] for how in ("task", "future") for busy in (0, 50, 150, 300)]

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            control.add_rest_fault("late", CREATE, count=len(table), delay=0.3)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", CANCEL_THEN_BUSY, str(keys),
                                                         json.dumps(table), env=env, stdout=asyncio.subprocess.PIPE)
            try:
                await said_on_candles(child, service, "started")
                outcomes = await asyncio.wait_for(said(child, "outcomes"), 120)
                assert await asyncio.wait_for(child.wait(), 60) == 0
            finally:
                if child.returncode is None:
                    child.kill()
                    await child.wait()
            return outcomes, [json.loads(r["body"])["orderLinkId"] for r in control.requests if r["path"] == CREATE]

    outcomes, created = asyncio.run(main())
    assert outcomes == {f"w{k}": "cancelled" for k in range(len(table))}
    assert created == [f"h{k}" for k in range(len(table))]


class UpdatesBehindALatePlacement(OnFirstCandle):
    """Places e0, which rests; then h0, which the exchange answers late, and
    while h0 holds the engine fills e0: e0's fill and h0's creation are
    pushed and wait behind h0, past the calls' time limit. Records the
    updates and active-order lists the strategy is handed."""

    def __init__(self):
        super().__init__()
        self.control = None
        self.h0 = None
        self.updates = []
        self.lists = []

    async def scenario(self, trader):
        while self.control is None:  # handed over once the scenario has begun
            await asyncio.sleep(0.01)
        await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id="e0")
        self.control.add_rest_fault("late", CREATE, count=1, delay=2.5)
        held = asyncio.ensure_future(trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=41000.0, client_order_id="h0"))
        while "h0" not in sent_at(self.control.requests):
            await asyncio.sleep(0.01)
        self.control.fill(order_link_id="e0")
        try:
            self.h0 = (await held).client_order_id
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.h0 = str(e)

    async def on_order_update(self, trader, update):
        self.updates.append((update.client_order_id, update.status))

    async def on_active_order_interval(self, trader, orders):
        self.lists.append(sorted(o.client_order_id for o in orders))


def test_the_engines_own_updates_wait_their_turn_past_the_calls_limit(tmp_path, monkeypatch, caplog):
    """The engine's handling of order updates pushed while a placement holds
    it is its own bookkeeping, not a call: with the calls' limit (1.5 s)
    passing before their turn, the updates are still handled in their turn
    (none "not sent"), and the active orders follow them: e0 filled leaves
    them, h0 joins them."""
    from orvane.models import OrderStatus

    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = UpdatesBehindALatePlacement()

    async def main():
        async with placing(monkeypatch, keys, strategy) as (control, run):
            strategy.control = control
            await asyncio.wait_for(strategy.done.wait(), 60)
            for _ in range(300):
                if strategy.lists and strategy.lists[-1] == ["h0"] and ("e0", OrderStatus.Filled) in strategy.updates:
                    break
                await asyncio.sleep(0.05)
            await stop(run)

    _set_request_timeout(1.5)
    try:
        asyncio.run(main())
    finally:
        _set_request_timeout(60)

    assert strategy.h0 == "h0"
    assert ("e0", OrderStatus.Filled) in strategy.updates and ("h0", OrderStatus.Created) in strategy.updates
    assert strategy.lists[-1] == ["h0"], strategy.lists
    assert not [r.getMessage() for r in caplog.records if "not sent" in r.getMessage()]
