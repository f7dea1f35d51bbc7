"""Processes that share an exchange-keys file and so the file of orders
whose end the exchange has not confirmed: the private stream never opens,
every order query answers 502, and each cancel is carried out by the
exchange but its answer is lost.  Two runs keep each other's orders in the
file; another process holding its lock stops nothing in this one; an
order whose answer the file cannot hold whole, and a file that cannot be
written, lose no other order and are told."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import os
import shutil
import signal
import stat
import subprocess
import sys

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import (bybit_keys_file, live_config, local_services, point_at, said, said_on_candles, stop,
                                unsettled_orders, unsettled_text)
from testing.quiet_strategy import QuietManagerHandler, QuietStrategy, RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0088", "bybit-secret-0088"
QUERY, CANCEL = "/v5/order/realtime", "/v5/order/cancel"

# A run in a process of its own: on its first closed candle it rests three
# limit buys and prints their ids; at the first line on its input it cancels
# them and prints what each cancel raised; at the second it stops.
CANCELLING_RUN = r"""
import asyncio, contextlib, json, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import RecordingStrategy

BTC = Symbol("BTC", "USDT")

class ThreeOrders(RecordingStrategy):
    def __init__(self):
        super().__init__()
        self.placed = None
        self.trader = None

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is not None:
            return
        self.trader, self.placed = trader, []
        for i in range(3):
            params = OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=48000.0 - i,
                                 exchange=Exchange.BybitLinear)
            self.placed.append((await trader.order(params)).client_order_id)
        print("placed " + json.dumps(self.placed), flush=True)

async def main(keys):
    strategy = ThreeOrders()
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
    run = asyncio.ensure_future(runtime.start())
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)
    errors = []
    for cid in strategy.placed:
        try:
            await strategy.trader.cancel(Exchange.BybitLinear, BTC, cid)
            errors.append(None)
        except Exception as e:
            errors.append(str(e))
    print("cancelled " + json.dumps(errors), flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run

asyncio.run(main(sys.argv[1]))
"""


async def tell(child):
    child.stdin.write(b"go\n")
    await child.stdin.drain()


def test_two_processes_on_one_keys_file_keep_each_others_unsettled_cancels(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        children = []
        try:
            control.set_mark("BTCUSDT", "50000")
            control.streams.faults.refusals.extend([403] * 10000)  # no private stream
            point_at(monkeypatch, service, exchange)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            for _ in range(2):
                children.append(await asyncio.create_subprocess_exec(
                    sys.executable, "-c", CANCELLING_RUN, str(keys), env=env,
                    stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE))
            await service.control.wait_subscribed(2, timeout=60)
            placing = [asyncio.ensure_future(said(c, "placed")) for c in children]
            for _ in range(600):
                if all(p.done() for p in placing):
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            placed = [await asyncio.wait_for(p, 1) for p in placing]

            for ids in placed:
                control.fill_on_cancel(order_link_id=ids[0], qty="0.005")
            control.add_rest_fault("bad_gateway", QUERY, count=100000, method="GET")
            control.add_rest_fault("bad_gateway", CANCEL, count=6, method="POST")
            for c in children:
                await tell(c)
            errors = [await asyncio.wait_for(said(c, "cancelled"), 60) for c in children]
            for c in children:
                await tell(c)
            for c in children:
                assert await asyncio.wait_for(c.wait(), 60) == 0
            between = unsettled_orders(carried)

            control.add_rest_fault("bad_gateway", QUERY, count=0, method="GET")
            control.streams.faults.refusals.clear()
            every = {cid for ids in placed for cid in ids}
            strategy = RecordingStrategy()
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            ended = lambda: {u.client_order_id for u in strategy.updates if u.status != OrderStatus.Created}
            try:
                await until(strategy, lambda: ended() >= every, timeout=60)
                await asyncio.sleep(0.5)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            reported = {cid: [(u.status, u.filled_size) for u in strategy.updates if u.client_order_id == cid]
                        for cid in every}
            booked = {o["orderLinkId"]: (o["orderStatus"], o["cumExecQty"]) for o in control.orders(BYBIT_KEY)}
            return placed, errors, between, reported, booked
        finally:
            for c in children:
                if c.returncode is None:
                    c.kill()
                    await c.wait()
            await exchange.close()
            await service.close()

    placed, errors, between, reported, booked = asyncio.run(main())
    for said_by_cancels in errors:
        assert all(e is not None and "is unknown" in e for e in said_by_cancels), said_by_cancels
    # Both processes' orders were kept, and are gone once the next run settled them.
    assert sorted(o["client_order_id"] for o in between) == sorted(cid for ids in placed for cid in ids)
    assert unsettled_orders(carried) == []
    for half, *whole in placed:
        assert booked[half] == ("Cancelled", "0.005")
        assert reported[half] == [(OrderStatus.Created, 0.0), (OrderStatus.PartiallyFilledCancelled, 0.005)]
        for cid in whole:
            assert booked[cid] == ("Cancelled", "0")
            assert reported[cid] == [(OrderStatus.Created, 0.0), (OrderStatus.Cancelled, 0.0)]


# Takes the lock given and says so; lets it go when its input ends.
LOCK_HOLDER = r"""
import sqlite3, sys
held = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
held.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
held.execute("ROLLBACK")
"""


class CandleCounter(RecordingStrategy):
    """Rests a limit buy on its first closed candle and counts the candles."""

    def __init__(self):
        super().__init__()
        self.trader = None
        self.placed = None
        self.candles = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        if self.placed is None:
            self.trader = trader
            params = OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy, limit=48000.0,
                                 exchange=Exchange.BybitLinear)
            self.placed = (await trader.order(params)).client_order_id
        self.changed.set()


def test_another_process_holding_the_files_lock_stops_no_row_call_or_cancel(tmp_path, monkeypatch, caplog):
    """A stopped process holds the database's write lock while a cancel's
    answer is lost: the cancel, a balance call and the next candle go on
    (each bound is far below the hold, which lasts until they are done), one
    warning names the database, and the order, in it from its placement, is
    there once the lock is let go."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    lock = carried
    strategy = CandleCounter()
    bound = 10.0

    def lock_warnings():
        return [r for r in caplog.records if r.levelname == "WARNING" and str(lock) in r.getMessage()]

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        holder = None
        run = None
        try:
            control.set_mark("BTCUSDT", "50000")
            control.streams.faults.refusals.extend([403] * 10000)  # no private stream
            point_at(monkeypatch, service, exchange)
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=60)
            for _ in range(600):
                if strategy.placed is not None:
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            assert strategy.placed is not None
            for _ in range(600):
                if strategy.placed in unsettled_text(carried):
                    break
                await asyncio.sleep(0.1)
            placed_in_file = strategy.placed in unsettled_text(carried)

            holder = await asyncio.create_subprocess_exec(
                sys.executable, "-c", LOCK_HOLDER, str(lock),
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
            assert (await asyncio.wait_for(holder.stdout.readline(), 60)).startswith(b"locked")
            os.kill(holder.pid, signal.SIGSTOP)
            control.add_rest_fault("bad_gateway", QUERY, count=100000, method="GET")
            control.add_rest_fault("bad_gateway", CANCEL, method="POST")

            cancel_error = None
            cancel = strategy.trader.cancel(Exchange.BybitLinear, Symbol("BTC", "USDT"), strategy.placed)
            try:
                await asyncio.wait_for(cancel, bound)
            except asyncio.TimeoutError:
                raise
            except Exception as e:  # noqa: BLE001 - the test reads it
                cancel_error = str(e)
            balance = await asyncio.wait_for(strategy.trader.get_balance_data(Exchange.BybitLinear,
                                                                              Symbol("BTC", "USDT")), bound)
            candles = strategy.candles
            await service.control.emit_now()
            await until(strategy, lambda: strategy.candles > candles, timeout=bound)
            # The trader has kept the order meanwhile, and met the lock held.
            for _ in range(600):
                if lock_warnings():
                    break
                await asyncio.sleep(0.1)
            held_warnings = [r.getMessage() for r in lock_warnings()]

            os.kill(holder.pid, signal.SIGCONT)
            holder.stdin.close()
            assert await asyncio.wait_for(holder.wait(), 60) == 0
            for _ in range(600):
                if strategy.placed in unsettled_text(carried):
                    break
                await asyncio.sleep(0.1)
            kept = unsettled_orders(carried)
            assert not run.done()
            return cancel_error, balance, held_warnings, placed_in_file, kept
        finally:
            if holder is not None and holder.returncode is None:
                os.kill(holder.pid, signal.SIGCONT)
                holder.kill()
                await holder.wait()
            if run is not None:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            await exchange.close()
            await service.close()

    cancel_error, balance, held_warnings, placed_in_file, kept = asyncio.run(main())
    assert cancel_error is not None and f"{strategy.placed} on bybit_linear is unknown" in cancel_error, cancel_error
    assert balance is not None
    assert len(held_warnings) == 1 and "held by another process" in held_warnings[0], held_warnings
    assert placed_in_file
    assert [o["client_order_id"] for o in kept] == [strategy.placed]


# A run in a process of its own: on its first closed candle it places COUNT
# resting limit buys at once (k0 to k<COUNT-1>), writes each answer's id and
# moment (CLOCK_MONOTONIC, ns) to the answers file as it comes, and once the
# last is answered writes the moment and kills its own process outright.
FLOOD_THEN_KILL = r"""
import asyncio, os, signal, sys, time
from orvane.models import Exchange, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import QuietStrategy

keys, count, answers = sys.argv[1], int(sys.argv[2]), os.open(sys.argv[3], os.O_WRONLY | os.O_CREAT | os.O_APPEND)

def note(line):
    os.write(answers, (line + " " + str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)) + "\n").encode())

class Flood(QuietStrategy):
    task = None

    async def place(self, trader, i):
        try:
            await trader.open(Exchange.BybitLinear, Symbol("BTC", "USDT"), OrderSide.Buy, 0.01, limit=40000.0,
                              client_order_id=f"k{i}")
            note(f"answered k{i}")
        except Exception as e:
            note(f"failed k{i} " + repr(str(e)).replace(" ", "_"))

    async def flood(self, trader):
        # In waves of 500 at once: the engine serves one call at a time, and
        # a call waiting past its limit behind thousands of others on busy
        # cores would be refused.
        for first in range(0, count, 500):
            await asyncio.gather(*(self.place(trader, i) for i in range(first, min(first + 500, count))))
        note("kill")
        os.kill(os.getpid(), signal.SIGKILL)

    async def on_candle_closed(self, trader, topic, symbol):
        if self.task is None:
            self.task = asyncio.ensure_future(self.flood(trader))

async def main():
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), Flood())
    await runtime.start()

asyncio.run(main())
"""


class EndsTold(QuietStrategy):
    """The ids of the orders told filled, and of those told at all."""

    def __init__(self):
        self.filled, self.told = set(), set()

    async def on_order_update(self, trader, update):
        self.told.add(update.client_order_id)
        if update.status == OrderStatus.Filled:
            self.filled.add(update.client_order_id)


def test_a_run_killed_after_its_last_of_10000_placements_leaves_every_answered_order_to_the_next(tmp_path,
                                                                                                monkeypatch):
    """A run places 10,000 resting orders in quick waves and its process is killed
    (SIGKILL) as soon as the last is answered: every order answered 0.2 s
    or more before the kill is in the unsettled file (with its journal).
    The exchange then fills them all with no run going, and the next run on
    the keys file tells the end of every one of them."""
    count = 10_000
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    answers = tmp_path / "answers"
    strategy = EndsTold()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        control = exchange.control
        child = None
        try:
            control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = await asyncio.create_subprocess_exec(
                sys.executable, "-c", FLOOD_THEN_KILL, str(keys), str(count), str(answers), env=env)
            await service.control.wait_subscribed(1, timeout=60)
            for _ in range(6000):
                if child.returncode is not None:
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            assert await asyncio.wait_for(child.wait(), 60) == -signal.SIGKILL
            kept = {o["client_order_id"] for o in unsettled_orders(carried)}

            booked = [o["orderLinkId"] for o in control.orders(BYBIT_KEY) if o["orderStatus"] == "New"]
            for cid in booked:
                control.fill(order_link_id=cid, api_key=BYBIT_KEY)
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                for _ in range(3000):
                    if kept <= strategy.filled or run.done():
                        break
                    await asyncio.sleep(0.1)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            return kept, booked
        finally:
            if child is not None and child.returncode is None:
                child.kill()
                await child.wait()
            await exchange.close()
            await service.close()

    kept, booked = asyncio.run(main())
    said = [line.split() for line in answers.read_text().splitlines()]
    assert not [s for s in said if s[0] == "failed"][:3]
    killed_at = int(said[-1][1])
    assert said[-1][0] == "kill"
    answered = {s[1]: int(s[2]) for s in said if s[0] == "answered"}
    assert len(answered) == count and sorted(booked) == sorted(answered)
    due = {cid for cid, at in answered.items() if killed_at - at >= 200_000_000}
    not_kept = sorted((killed_at - answered[cid]) / 1e6 for cid in set(answered) - kept)
    print(f"\n[ fact ] {len(due)} of {count} orders answered 0.2 s or more before the kill; {len(answered) - len(kept & set(answered))} "
          f"answered orders not in the file, the oldest answered {not_kept[-1] if not_kept else 0:.1f} ms before it")
    assert due and due <= kept, sorted(due - kept)[:5]
    assert due <= strategy.filled, (len(due - strategy.filled), sorted(due - strategy.filled)[:5])


# A run in a process of its own, its warnings on its standard error: on its
# first closed candle it rests a limit buy for each client order id it is
# given and prints "placed"; it runs until a signal ends it (SIGTERM stops
# it as Ctrl-C does), then prints "stopped".
RESTING_THEN_SIGNAL = r"""
import asyncio, json, logging, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import RecordingStrategy

logging.basicConfig(level=logging.WARNING, format="%(message)s")
logging.getLogger("orvane.trader.exchange_trader").setLevel(logging.INFO)
IDS = json.loads(sys.argv[2])

class Resting(RecordingStrategy):
    placed = False

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed:
            return
        self.placed = True
        for i, cid in enumerate(IDS):
            await trader.order(OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy,
                                           limit=47000.0 - i, exchange=Exchange.BybitLinear, client_order_id=cid))
        print("placed " + json.dumps(IDS), flush=True)

async def main(keys):
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), Resting())
    await runtime.start()
    print("stopped " + json.dumps(None), flush=True)

asyncio.run(main(sys.argv[1]))
"""


@contextlib.asynccontextmanager
async def resting_run(keys, ids, service):
    """The child run of RESTING_THEN_SIGNAL, once it has placed `ids`;
    killed on leaving if it has not ended."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", RESTING_THEN_SIGNAL, str(keys), json.dumps(ids), env=env,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        assert await said_on_candles(child, service, "placed") == ids
        yield child
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()


def resting_run_stopped(monkeypatch, keys, ids):
    """RESTING_THEN_SIGNAL run on the local services until it has placed
    `ids`, then stopped by SIGTERM: its exit code, output and log."""

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            async with resting_run(keys, ids, service) as child:
                child.send_signal(signal.SIGTERM)
                out, err = await asyncio.wait_for(child.communicate(), 60)
                return child.returncode, out.decode(), err.decode()

    return asyncio.run(main())


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_an_exchange_order_id_too_long_for_the_file_loses_no_order(tmp_path, monkeypatch, end):
    """Bybit answers the second of three resting orders with a 300-character
    order id, longer than an entry of the unsettled file holds, and the run
    is stopped by SIGTERM, or killed. The order is kept without that id (one
    warning says so as the answer comes), so the file reads whole: the exchange fills all three
    with no run going, and the next run asks for each by its client order id
    and tells every fill."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    ids = ["long-a-0301", "long-b-0301", "long-c-0301"]
    long_id = "7" * 300
    strategy = RecordingStrategy()

    def filled():
        return {u.client_order_id for u in strategy.updates if u.status == OrderStatus.Filled}

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            create = control.ledger.create

            def long_id_for_the_second(account, body, order_id=None, venue="bybit"):
                return create(account, body, long_id if body.get("orderLinkId") == ids[1] else order_id, venue)

            monkeypatch.setattr(control.ledger, "create", long_id_for_the_second)
            async with resting_run(keys, ids, service) as child:
                if end == "SIGTERM":
                    child.send_signal(signal.SIGTERM)
                    assert await asyncio.wait_for(said(child, "stopped"), 60) is None
                else:
                    # Written as they were placed: the file is looked at, not a time waited.
                    for _ in range(600):
                        if all(cid in unsettled_text(carried) for cid in ids):
                            break
                        await asyncio.sleep(0.1)
                    child.kill()
                _, err = await asyncio.wait_for(child.communicate(), 60)
            between = unsettled_orders(carried)
            booked = {o["orderLinkId"]: o["orderId"] for o in control.orders(BYBIT_KEY)}
            for cid in ids:
                control.fill(order_link_id=cid, api_key=BYBIT_KEY)

            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await until(strategy, lambda: filled() >= set(ids), timeout=60)
            finally:
                await stop(run)
            return err.decode(), between, booked

    err, between, booked = asyncio.run(main())
    assert booked[ids[1]] == long_id
    assert sorted(o["client_order_id"] for o in between) == ids
    assert all(len(o["exchange_order_id"]) <= 256 for o in between), between
    # Told once, as the placement's answer brought it: before a kill as well.
    assert err.count(f"Order {ids[1]} on bybit_linear is kept in {carried} without its exchange order id (its "
                     "exchange order id is 300 bytes long") == 1, err
    assert filled() == set(ids)
    assert unsettled_orders(carried) == []


def test_a_stop_that_cannot_write_the_file_names_the_orders_it_leaves(tmp_path, monkeypatch):
    """The keys file's folder is a full file system (a 128 KiB tmpfs), so
    none of the run's five resting orders can be written to the unsettled
    file, and SIGTERM stops the run: the stop says so, one warning naming
    each order, the file it could not be written to and the system's
    reason, and does not call them kept there; as the process ends, a last
    warning names them again."""
    folder = tmp_path / "keys"
    folder.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("a small tmpfs cannot be mounted here")
    try:
        keys = bybit_keys_file(folder, BYBIT_KEY, BYBIT_SECRET)
        carried = folder / "exchange-keys.json.unsettled.db"
        filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
        with contextlib.suppress(OSError):
            while True:
                os.write(filler, b"\0" * 4096)
        os.close(filler)
        ids = [f"full-{i}-0302" for i in range(5)]
        code, out, err = resting_run_stopped(monkeypatch, keys, ids)
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)
    assert code == 0 and "stopped" in out, (code, out, err)
    stopped = [line for line in err.splitlines() if line.startswith("The run has stopped")]
    assert len(stopped) == 1, err
    assert f"5 order(s) whose end is not confirmed ({', '.join(i + ' on bybit_linear' for i in ids)}) could not be " \
           f"written to {carried} (" in stopped[0], stopped[0]
    assert "No space left on device" in stopped[0], stopped[0]
    assert "the disk is full" in stopped[0], stopped[0]
    assert stopped[0].endswith("this process writes them as soon as it can, and a later process does not know of "
                               "the 5 order(s) whose end is not confirmed if this one ends first"), stopped[0]
    kept = [line for line in err.splitlines() if "have not been seen to end" in line]
    assert kept == [f"5 order(s) of the run have not been seen to end; they are not written to {carried} yet"], err
    ending = [line for line in err.splitlines() if line.startswith("As the process ends")]
    assert len(ending) == 1 and f"5 order(s) whose end is not confirmed ({', '.join(i + ' on bybit_linear' for i in ids)})" \
        in ending[0] and ending[0].endswith("a later process does not know of the 5 order(s) whose end is not "
                                            "confirmed"), err
    assert not any("the settling of" in line for line in err.splitlines()), err


def test_a_named_pipe_where_the_file_goes_is_set_aside_and_the_run_goes_on(tmp_path, monkeypatch):
    """A named pipe stands where the database goes: the run starts (the pipe
    is never waited on), sets it aside with one warning, keeps its resting
    orders in the database, says they are kept there, and stops on SIGTERM
    with exit code 0."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    os.mkfifo(carried)
    ids = ["pipe-a-0303", "pipe-b-0303"]
    code, out, err = resting_run_stopped(monkeypatch, keys, ids)
    assert code == 0 and "stopped" in out, (code, out, err)
    told = [line for line in err.splitlines() if "not a file" in line]
    assert told == [f"{carried} is a named pipe, not a file; it is set aside as {carried}.damaged and the orders "
                    "to ask for after a run are written in its place: the orders of a database it stood for, if "
                    "any, are not asked for (this process's own are written anew)"], err
    assert stat.S_ISFIFO(os.lstat(f"{carried}.damaged").st_mode)
    assert sorted(o["client_order_id"] for o in unsettled_orders(carried)) == ids
    kept = [line for line in err.splitlines() if "have not been seen to end" in line]
    assert kept == [f"2 order(s) of the run have not been seen to end; they are kept in {carried} for the next run, "
                    "which tells what became of them"], err
    assert "As the process ends" not in err and "could not be written" not in err, err


# A run in a process of its own that prints each end it is told ("ended
# <client order id> <status> <filled>") until a line on its input stops it.
ENDS_RUN = r"""
import asyncio, contextlib, sys
from orvane.models import OrderStatus
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import QuietStrategy

class Ends(QuietStrategy):
    async def on_order_update(self, trader, update):
        if update.status != OrderStatus.Created:
            print("ended", update.client_order_id, str(update.status).split(".")[-1], update.filled_size, flush=True)

async def main(keys):
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), Ends())
    run = asyncio.ensure_future(runtime.start())
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run

asyncio.run(main(sys.argv[1]))
"""


@pytest.mark.parametrize("kind", ["runtime", "manager"])
def test_a_run_connected_and_let_go_leaves_a_killed_runs_orders_to_another_process(tmp_path, monkeypatch, kind):
    """A run is killed with three orders resting; the exchange fills two and
    cancels one. A `Runtime` (or a `ManagerRuntime`) of this process connects
    on the keys file, which takes the killed run's rows, and is let go
    without a start: the rows are no one's at once, and a run of another
    process tells the three ends."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    carried = tmp_path / "exchange-keys.json.unsettled.db"
    ids = ["letgo-1", "letgo-2", "letgo-3"]

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET) as (service, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            async with resting_run(keys, ids, service) as child:
                child.kill()
                await child.wait()
            assert [o["client_order_id"] for o in unsettled_orders(carried)] == ids
            control.fill(order_link_id=ids[0], api_key=BYBIT_KEY)
            control.fill(order_link_id=ids[1], api_key=BYBIT_KEY)
            account = control.account(BYBIT_KEY)
            control.ledger.cancel_order(account, account.find(None, ids[2]))

            if kind == "runtime":
                runtime = Runtime()
                await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), QuietStrategy())
            else:
                runtime = ManagerRuntime()
                await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                                      QuietManagerHandler())
            taken = {o["owner"] for o in unsettled_orders(carried)}
            del runtime
            gc.collect()

            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            other = await asyncio.create_subprocess_exec(
                sys.executable, "-c", ENDS_RUN, str(keys), env=env,
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
            ended = {}
            try:
                while len(ended) < len(ids):
                    line = (await asyncio.wait_for(other.stdout.readline(), 60)).decode().split()
                    assert line, "the other process's run ended"
                    if line[0] == "ended":
                        ended[line[1]] = (line[2], float(line[3]))
                await tell(other)
                assert await asyncio.wait_for(other.wait(), 60) == 0
            finally:
                if other.returncode is None:
                    other.kill()
                    await other.wait()
            return taken, ended

    taken, ended = asyncio.run(main())
    assert len(taken) == 1 and None not in taken  # the connected run took them
    assert ended == {ids[0]: ("filled", 0.01), ids[1]: ("filled", 0.01), ids[2]: ("cancelled", 0.0)}
    assert unsettled_orders(carried) == []
