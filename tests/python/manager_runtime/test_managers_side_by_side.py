"""Several ManagerRuntimes in one process, one per keys file, on one market of
the fake exchange: a stop of their runs waits for the call under way only,
what a manager made for its keys file goes with it, and its records name
the manager they are of."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import logging
import os
from pathlib import Path

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, Symbol
from testing.quiet_strategy import QuietManagerHandler

BTC = Symbol("BTC", "USDT")


def account(i):
    return f"side-key-{i:04d}", f"side-secret-{i:04d}"


def keys_file(folder: Path, i: int) -> Path:
    key, secret = account(i)
    path = folder / f"keys-{i}.json"
    path.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": key, "api_secret": secret,
                                 "environment": "mainnet"}]))
    return path


def config(path):
    return ManagerRuntimeConfig(exchange_keys_path=str(path), active_order_interval=1)


def subscribed(hub, key=None):
    return sum(c.protocol.takes_pushes(c) for c in hub.select("bybit", key))


async def with_exchange(monkeypatch, accounts, body):
    from testing.fake_exchange import AccountKeys, start_exchange

    exchange = await start_exchange([AccountKeys(*account(i)) for i in range(accounts)], pairs=("BTC/USDT",))
    try:
        for name, url in (("REST", exchange.rest_url), ("WS", exchange.ws_url)):
            monkeypatch.setenv(f"ORVANE_BYBIT_{name}_URL", url)
        monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
        exchange.control.set_mark("BTCUSDT", "50000")
        return await body(exchange)
    finally:
        await exchange.close()


async def connected(paths):
    managers = []
    for path in paths:
        runtime = ManagerRuntime()
        await runtime.connect(config(path), QuietManagerHandler())
        managers.append((runtime, runtime.retrieve_strategy_trader()))
    return managers


async def stop(run):
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run


def creations(control):
    return [(r["headers"].get("X-BAPI-API-KEY"), json.loads(r["body"])["orderLinkId"])
            for r in control.requests if r["path"] == "/v5/order/create"]


LATE = 0.4  # each placement's answer, in seconds
QUEUED = 50


def test_a_stop_waits_for_the_placement_under_way_and_sends_none_of_those_queued(tmp_path, monkeypatch):
    """Three managers, 50 placements queued on each and every answer 0.4 s
    late, their runs cancelled once each manager's first placement is at the
    exchange: every start() is back within moments of the placements under
    way (not after the queue's 20 s), those are placed, and the rest fail
    naming the stop, never sent, then or after. A call made after start()
    has returned is served."""
    monkeypatch.chdir(tmp_path)
    paths = [keys_file(tmp_path, i) for i in range(3)]
    keys = [account(i)[0] for i in range(3)]

    async def body(exchange):
        control = exchange.control
        loop = asyncio.get_running_loop()
        managers = await connected(paths)
        runs = [asyncio.ensure_future(runtime.start()) for runtime, _ in managers]
        await control.streams.wait_for(lambda h: subscribed(h) == 3, timeout=30)
        control.add_rest_fault("late", count=3 * QUEUED, delay=LATE)
        told = {}

        async def place(trader, name):
            try:
                await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                                  client_order_id=name)
                told[name] = None
            except Exception as e:  # noqa: BLE001 - the test reads it
                told[name] = str(e)

        placing = [asyncio.ensure_future(place(trader, f"a{i}x{n}"))
                   for i, (_, trader) in enumerate(managers) for n in range(QUEUED)]
        for _ in range(3000):
            if {key for key, _ in creations(control)} == set(keys):
                break
            await asyncio.sleep(0.01)
        stopped = loop.time()
        await asyncio.wait_for(asyncio.gather(*(stop(run) for run in runs)), 60)
        took = loop.time() - stopped
        sent_by_then = creations(control)
        await asyncio.wait_for(asyncio.gather(*placing), 60)
        await asyncio.sleep(LATE * 2)  # a placement wrongly sent after the stop would have reached it by now
        sent = creations(control)
        control.add_rest_fault("late", count=0)
        after = await managers[0][1].open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                                          client_order_id="after")
        return took, told, sent_by_then, sent, after

    took, told, sent_by_then, sent, after = asyncio.run(with_exchange(monkeypatch, 3, body))
    # Generous on busy cores; the queue's wait was 50 x 0.4 s.
    assert took < 5, took
    assert sent == sent_by_then, "a placement queued at the stop was sent after start() returned"
    sent_names = {name for _, name in sent}
    assert all(1 <= sum(name.startswith(f"a{i}x") for name in sent_names) <= 2 for i in range(3)), sent
    assert {name for name, error in told.items() if error is None} == sent_names
    withdrawn = {name: error for name, error in told.items() if name not in sent_names}
    assert len(withdrawn) == 3 * QUEUED - len(sent_names)
    for name, error in withdrawn.items():
        assert error == (f"Failed strategy order: The order {name} on bybit_linear was not sent: the manager's "
                         "run stopped before the engine began it"), error
    assert after.client_order_id == "after"


def threads_and_descriptors():
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
    return len(os.listdir("/proc/self/task")), fds


def test_managers_on_new_keys_files_made_run_and_dropped_leave_nothing_behind(tmp_path, monkeypatch):
    """15 managers on 15 new keys files, each made, run (an order placed and
    cancelled) and dropped in turn, after one that started the process's own
    threads: the threads and the descriptors are back to where they began."""
    monkeypatch.chdir(tmp_path)

    async def one(exchange, i):
        path = keys_file(tmp_path, i)
        key = account(i)[0]
        (runtime, trader), = await connected([path])
        run = asyncio.ensure_future(runtime.start())
        await exchange.control.streams.wait_for(lambda h: subscribed(h, key) == 1, timeout=30)
        placed = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0)
        await trader.cancel(Exchange.BybitLinear, BTC, placed.client_order_id)
        await stop(run)
        del runtime, trader, run
        gc.collect()
        # Its private stream goes with its engine.
        await exchange.control.streams.wait_for(lambda h: not h.select("bybit", key), timeout=30)

    def stores_open():
        return [t for t in threads_and_descriptors()[1].values()
                if t.startswith(str(tmp_path)) and ".json.unsettled.db" in t]

    async def settled():
        # A manager's store goes on a thread of its own once its last user
        # is gone: the moments after it, its files and writer thread go.
        for _ in range(300):
            if not stores_open():
                break
            await asyncio.sleep(0.05)
        return threads_and_descriptors()

    async def body(exchange):
        await one(exchange, 0)
        began = await settled()
        for i in range(1, 16):
            await one(exchange, i)
        ended = await settled()
        for _ in range(200):  # the last engine's end, and the sockets it closed, settle
            new = {fd for fd, target in ended[1].items() if began[1].get(fd) != target}
            if ended[0] <= began[0] and len(ended[1]) <= len(began[1]) and not new:
                break
            await asyncio.sleep(0.05)
            ended = threads_and_descriptors()
        return began, ended

    (threads_before, fds_before), (threads_after, fds_after) = asyncio.run(with_exchange(monkeypatch, 16, body))
    left = {fd: target for fd, target in fds_after.items() if fds_before.get(fd) != target}
    assert left == {}
    # Fewer is no leak: what the first manager left closing as `began` was
    # taken may have closed since.
    assert threads_after <= threads_before
    assert len(fds_after) <= len(fds_before)


def test_each_managers_records_name_it_where_several_share_a_market(tmp_path, monkeypatch, caplog):
    """Three managers on one Bybit linear market: their streams dropped, each
    manager's line of it carries its keys file as the record's orvane_run;
    config.json made a folder, so does each manager's warning of it, told as
    a folder."""
    caplog.set_level(logging.WARNING, logger="orvane")
    monkeypatch.chdir(tmp_path)
    paths = [keys_file(tmp_path, i) for i in range(3)]
    runs_of = {f"manager {path}" for path in paths}

    def lines(text):
        return [r for r in caplog.records if text in r.getMessage()]

    async def until(predicate, seconds):
        for _ in range(int(seconds / 0.05)):
            if predicate():
                return
            await asyncio.sleep(0.05)

    async def body(exchange):
        control = exchange.control
        managers = await connected(paths)
        runs = [asyncio.ensure_future(runtime.start()) for runtime, _ in managers]
        try:
            await control.streams.wait_for(lambda h: subscribed(h) == 3, timeout=30)
            await control.streams.drop("close", "bybit")
            dropped = "WS has been disconnected, reconnecting..."
            await until(lambda: {getattr(r, "orvane_run", None) for r in lines(dropped)} >= runs_of, 30)
            os.remove("config.json")
            os.mkdir("config.json")
            # Read again every 10 s.
            folder = "./config.json is a directory, not a file"
            await until(lambda: {getattr(r, "orvane_run", None) for r in lines(folder)} >= runs_of, 40)
        finally:
            for run in runs:
                await stop(run)
        return [(r.getMessage(), getattr(r, "orvane_run", None)) for r in caplog.records]

    records = asyncio.run(with_exchange(monkeypatch, 3, body))
    for text in ("WS has been disconnected, reconnecting...", "./config.json is a directory, not a file"):
        told = [run for message, run in records if text in message]
        assert set(told) == runs_of, (text, told)
    assert not [m for m, _ in records if "is it valid JSON" in m]
