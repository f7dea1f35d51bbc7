"""A fork during a live run is a fork of a single-threaded process: the
engine's threads (its pools, its REST and WebSocket threads, the kept
orders' writer) step aside for it, so Python (3.12 on) does not warn of a
fork with threads running, and they come back after it: the run goes on and
the order it places next is kept."""

from __future__ import annotations

import json

from testing.live_setup import bybit_keys_file, child_run_says, unsettled_orders

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0146", "bybit-secret-0146"

# The names of the child's threads, read before the engine is imported: a
# fork hook registered then runs after the engine's, just before the fork.
THREADS = r"""
import os

def threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return sorted(names)
"""

# Registered before the engine's, the hook runs after it, just before the
# fork: it names the process's threads then. On its first closed candle the
# run rests an order (its writer keeps it), names its threads once the
# writer's is among them, forks (the child ends at once), rests a second
# order, says what it saw and stops.
CHILD = THREADS + r"""
import warnings

at_fork = []
os.register_at_fork(before=lambda: at_fork.append(threads()))
import asyncio, json, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from testing.live_setup import run_until_said
from testing.quiet_strategy import QuietStrategy

def buy(limit):
    return OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy, limit=limit,
                       exchange=Exchange.BybitLinear)

class Forking(QuietStrategy):
    done = False

    async def on_candle_closed(self, trader, topic, symbol):
        if self.done:
            return
        self.done = True
        ids = [(await trader.order(buy(47000.0))).client_order_id]
        for _ in range(1000):  # the writer names its thread as it starts
            running = threads()
            if "orvane-kept" in running:
                break
            await asyncio.sleep(0.01)
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            pid = os.fork()
            if pid == 0:
                os._exit(0)
        status = os.waitpid(pid, 0)[1]
        ids.append((await trader.order(buy(46000.0))).client_order_id)
        print("forked " + json.dumps({"running": running, "at fork": at_fork, "status": status, "ids": ids,
                                      "warned": [str(w.message) for w in warned]}), flush=True)
        self.said.set()

asyncio.run(run_until_said(Forking(), sys.argv[1], "data-key", "data-secret"))
"""


def test_a_fork_during_a_live_run_finds_no_thread_of_the_engine_and_the_run_goes_on(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    seen, code, err = child_run_says(monkeypatch, tmp_path, keys, CHILD, "forked", DATA_KEY, DATA_SECRET, BYBIT_KEY,
                                     BYBIT_SECRET)
    assert code == 0, err
    # The writer, the pools, the REST and WebSocket threads ran until the fork.
    assert "orvane-kept" in seen["running"] and len(seen["running"]) > 2, json.dumps(seen)
    # At the fork, only the thread that forked; no warning, and the child
    # ended as it should.
    assert ([len(names) for names in seen["at fork"]], seen["warned"], seen["status"]) == ([1], [], 0), json.dumps(seen)
    # The run went on after it: the order it rested next was kept, with the
    # first, as the run stopped with both open.
    kept = {o["client_order_id"] for o in unsettled_orders(tmp_path / "exchange-keys.json.unsettled.db")}
    assert kept == set(seen["ids"]), (kept, json.dumps(seen))


# A live run placing and cancelling an order after another while the program
# forks 100 times from the main thread, then 100 times from a thread of its
# own (each child ends at once). The hook, registered before the engine's and
# so run after it, names the engine's threads alive just before each fork.
BUSY = THREADS + r"""
import time

def engine_threads():
    return [name for name in threads() if name.startswith(("lx-", "orvane-"))]

at_fork = []
os.register_at_fork(before=lambda: at_fork.append(engine_threads()))
import asyncio, json, statistics, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from testing.live_setup import run_until_said
from testing.quiet_strategy import QuietStrategy

BTC = Symbol("BTC", "USDT")
took = []
children = []

def fork():
    began = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took.append(time.monotonic() - began)
    children.append(os.waitpid(pid, 0)[1])

def fork_from_a_thread(n):
    for _ in range(n):
        fork()
        time.sleep(0.01)

class Busy(QuietStrategy):
    started = False
    cycles = 0

    async def churn(self, trader):
        while True:
            placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy,
                                                    limit=40000.0 + self.cycles % 100, exchange=Exchange.BybitLinear))
            await trader.cancel(Exchange.BybitLinear, BTC, placed.client_order_id)
            self.cycles += 1

    async def on_candle_closed(self, trader, topic, symbol):
        if self.started:
            return
        self.started = True
        churn = asyncio.ensure_future(self.churn(trader))
        while self.cycles < 3:
            await asyncio.sleep(0.01)
        for _ in range(100):
            fork()
            await asyncio.sleep(0.01)
        await asyncio.to_thread(fork_from_a_thread, 100)
        before = self.cycles
        while self.cycles < before + 3 and not churn.done():
            await asyncio.sleep(0.01)
        churn.cancel()
        print("forked " + json.dumps({"at fork": at_fork, "children": children, "cycles": [before, self.cycles],
                                      "median": statistics.median(took), "slowest": max(took)}), flush=True)
        self.said.set()

asyncio.run(run_until_said(Busy(), sys.argv[1], "data-key", "data-secret"))
"""


def test_no_fork_beside_a_busy_live_run_finds_a_thread_of_the_engine(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    seen, code, err = child_run_says(monkeypatch, tmp_path, keys, BUSY, "forked", DATA_KEY, DATA_SECRET, BYBIT_KEY,
                                     BYBIT_SECRET)
    assert code == 0, err
    alive = [(i, names) for i, names in enumerate(seen["at fork"]) if names]
    assert (len(seen["at fork"]), alive) == (200, []), json.dumps(seen)
    assert seen["children"] == [0] * 200
    # The run went on placing and cancelling after the forks.
    before, after = seen["cycles"]
    assert after >= before + 3, json.dumps(seen)
    # A fork waits for nothing slow here: a few milliseconds, not the step
    # aside's grace.
    assert seen["median"] < 0.1 and seen["slowest"] < 0.9, json.dumps(seen)
