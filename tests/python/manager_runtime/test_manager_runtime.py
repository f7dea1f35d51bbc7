"""The Python ManagerRuntime: connect, its refusals, the runtime lock, the
StrategyTrader it hands out, the user configuration, Ctrl-C and a cancelled
start(), and the order updates of orders placed before start()."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import (Direction, Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, StopParams,
                           Symbol)
from orvane.runtime import StrategyTrader
from testing.quiet_strategy import RecordsLoops

ROOT = Path(__file__).resolve().parents[3]


class Handler:
    def __init__(self):
        self.calls = []
        self.release = asyncio.Event()

    async def on_init(self):
        self.calls.append("on_init")

    async def set_param(self, identifier, value):
        self.calls.append(("set_param", identifier, value))

    async def on_order_update(self, update):
        self.calls.append(("on_order_update", update.client_order_id))

    async def on_active_order_interval(self, orders):
        pass


@pytest.fixture
def keys(tmp_path, monkeypatch):
    """An empty keys file, the working directory a scratch one (the engine
    keeps its "./config.json" there)."""
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "keys.json"
    path.write_text("[]")
    return path


NOT_CONNECTED = ("ManagerRuntime.{}() was called before ManagerRuntime.connect() completed: await connect() first "
                 "(connect once, start once per connect)")
CONNECTED_AGAIN = ("ManagerRuntime.connect() was called on a ManagerRuntime that is connected already: connect once, "
                   "start once per connect; create a new ManagerRuntime() for another configuration")
STARTED_AGAIN = ("ManagerRuntime.start() was called again: connect once, start once per connect; create a new "
                 "ManagerRuntime() and connect it for another run")


def keys_for(tmp_path):
    path = tmp_path / "empty-keys.json"
    path.write_text("[]")
    return path


def config(path, interval=1):
    return ManagerRuntimeConfig(exchange_keys_path=str(path), active_order_interval=interval)


async def user_config(trader):
    for _ in range(100):
        value = await trader.get_user_config()
        if value is not None:
            return value
        await asyncio.sleep(0.02)
    return None


def test_connect_serves_the_user_config_and_hands_out_traders_of_one_engine(keys, tmp_path):
    async def main():
        runtime = ManagerRuntime()
        handler = Handler()
        assert await runtime.connect(config(keys), handler) is None
        first, second = runtime.retrieve_strategy_trader(), runtime.retrieve_strategy_trader()
        assert isinstance(first, StrategyTrader) and first is not second
        assert await user_config(first) == {}
        (tmp_path / "config.json").write_text('{"b": 1, "a": 2}')
        with pytest.raises(Exception, match=r"^Failed getting position: No REST client for bybit_linear"):
            await second.position(Exchange.BybitLinear, Symbol("BTC", "USDT"))
        await runtime.set_param("risk", "low")
        return handler

    handler = asyncio.run(main())
    assert (Path(".") / "config.json").exists()
    assert handler.calls == [("set_param", "risk", "low")]


def test_the_user_config_file_reads_as_json_loads_reads_it(keys, tmp_path):
    text = ('{"max_orders": 3, "ids": [9007199254740993, -9223372036854775808, 18446744073709551615],'
            ' "ratio": 2.5, "whole": 3.0, "exp": 1e3, "nested": {"on": true, "off": null, "name": "x"}}')
    (tmp_path / "config.json").write_text(text)

    def typed(value):
        if isinstance(value, dict):
            return {k: typed(v) for k, v in value.items()}
        if isinstance(value, list):
            return [typed(v) for v in value]
        return (type(value).__name__, value)

    async def main():
        runtime = ManagerRuntime()
        assert await runtime.connect(config(keys), Handler()) is None
        got = await user_config(runtime.retrieve_strategy_trader())
        assert typed(got) == typed(json.loads(text))
        assert list(range(got["max_orders"])) == [0, 1, 2]

    asyncio.run(main())


@pytest.mark.parametrize("content, interval, message", [
    (None, 1, "Failed to create a runtime: Failed to open exchange-keys file from provided path {path}: "
              "No such file or directory"),
    ("{}", 1, "Failed to create a runtime: invalid exchange-keys file {path} at line 1 column 0: the file holds an "
              'object; it must hold a JSON array of entries, such as [{{"exchange": "bybit_linear", "api_key": "...", '
              '"api_secret": "...", "environment": "mainnet"}}]'),
    ("[]", 0, "Failed to create a runtime: active_order_interval must be at least 1 second"),
    ('[{"exchange": "bitget_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", '
     '"environment": "mainnet"}]', 1,
     "Failed to create a runtime: invalid exchange-keys file {path}: entry 1 of 1 is for bitget_spot, a market the "
     "engine has no client for (This exchange has no support yet); the file holds entries of markets with a client "
     "only"),
])
def test_construction_errors_leave_the_runtime_empty(tmp_path, monkeypatch, caplog, content, interval, message):
    caplog.set_level(logging.DEBUG, logger="orvane")
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "keys.json"
    message = message.format(path=path)
    if content is not None:
        path.write_text(content)

    async def main():
        runtime = ManagerRuntime()
        with pytest.raises(Exception) as failure:
            await runtime.connect(config(path, interval), Handler())
        assert type(failure.value) is Exception
        assert str(failure.value) == message
        with pytest.raises(Exception, match=re.escape(NOT_CONNECTED.format("retrieve_strategy_trader"))):
            runtime.retrieve_strategy_trader()
        await runtime.connect(config(path if content == "[]" else keys_for(tmp_path)), Handler())  # may try again

    asyncio.run(main())
    # The exception is the report: the log has it at debug level only.
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert ("orvane.utils", logging.DEBUG, "Exception: " + message) in {
        (r.name, r.levelno, r.getMessage()) for r in caplog.records}
    # A key's secret never reaches the logs.
    assert not any('"s"' in r.getMessage() for r in caplog.records)


def test_the_runtime_lock_during_a_run_and_a_second_connect(keys, caplog):
    class Waits(Handler):
        async def on_init(self):
            try:
                await self.release.wait()
            except asyncio.CancelledError:
                self.calls.append("on_init cancelled")
                raise

    async def main():
        runtime = ManagerRuntime()
        handler = Waits()
        await runtime.connect(config(keys), handler)
        self_handler.append(handler)
        with pytest.raises(Exception, match="^" + re.escape(CONNECTED_AGAIN) + "$"):
            await runtime.connect(config(keys), handler)
        run = asyncio.ensure_future(runtime.start())
        await asyncio.sleep(0.05)
        with pytest.raises(Exception, match="^" + re.escape(STARTED_AGAIN) + "$"):
            await runtime.start()
        busy = "ManagerRuntime.{}() cannot run while ManagerRuntime.start() of the same ManagerRuntime is running: " \
               "await it first"
        with pytest.raises(Exception, match="^" + re.escape(busy.format("set_param")) + "$"):
            await runtime.set_param("a", "b")
        with pytest.raises(Exception, match="^" + re.escape(busy.format("retrieve_strategy_trader")) + "$"):
            runtime.retrieve_strategy_trader()
        assert not run.done()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        # The cancelled start() is done once the engine's run has ended and
        # given the runtime back: its trader and set_param are free at once.
        await runtime.set_param("after", "the run")
        return runtime.retrieve_strategy_trader()

    self_handler = []
    assert isinstance(asyncio.run(main()), StrategyTrader)
    # The on_init the run stopped waiting for is cancelled with the loop's
    # other tasks when asyncio.run ends.
    assert self_handler[0].calls == [("set_param", "after", "the run"), "on_init cancelled"]


def test_create_task_takes_connect_and_start(keys):
    async def main():
        runtime = ManagerRuntime()
        assert await asyncio.create_task(runtime.connect(config(keys), Handler())) is None
        run = asyncio.create_task(runtime.start())
        await asyncio.sleep(0.05)
        assert not run.done()
        run.cancel()  # reaches the run itself: the runtime lock comes back
        with pytest.raises(asyncio.CancelledError):
            await run
        return runtime.retrieve_strategy_trader()

    assert isinstance(asyncio.run(main()), StrategyTrader)


def test_argument_and_state_errors(keys):
    runtime = ManagerRuntime()
    with pytest.raises(TypeError):
        ManagerRuntime(1)
    # Raised as each coroutine runs, as an `async def` method raises.
    for match, call in [("config", lambda: runtime.connect(object(), Handler())),
                        ("identifier", lambda: runtime.set_param(1, "x"))]:
        with pytest.raises(TypeError, match=match):
            asyncio.run(call())
    for name, call in [("start", lambda: asyncio.run(runtime.start())),
                       ("retrieve_strategy_trader", runtime.retrieve_strategy_trader),
                       ("set_param", lambda: asyncio.run(runtime.set_param("a", "b")))]:
        with pytest.raises(Exception) as failure:
            call()
        assert type(failure.value) is Exception and str(failure.value) == NOT_CONNECTED.format(name)


class Incomplete:
    def on_init(self):  # awaited by the run
        pass

    def set_param(self, identifier, value):  # awaited when called
        pass


def test_connect_names_every_missing_handler_and_every_one_of_the_wrong_kind_in_one_error(keys):
    async def main():
        runtime = ManagerRuntime()
        with pytest.raises(TypeError) as info:
            await runtime.connect(config(keys), Incomplete())
        assert str(info.value) == (
            "The Incomplete object cannot be connected for a manager run: it lacks on_order_update(update) and "
            "on_active_order_interval(orders); on_init and set_param are awaited, so must be written `async def`. "
            "orvane.manager_runtime.ManagerHandler lists the handlers and their arguments.")
        await runtime.connect(config(keys), Handler())

    asyncio.run(main())


SIGINT_CHILD = textwrap.dedent(r"""
    import asyncio, logging, signal, sys
    from orvane.manager_runtime import ManagerRuntime
    from orvane.models import ManagerRuntimeConfig

    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s|%(message)s")
    # Python's own handler, also when the test runs where SIGINT is ignored
    # (a background job inherits SIG_IGN, which Python then keeps).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(text):  # one write: log lines from engine threads never split it
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    class Handler:
        async def on_init(self):
            say("READY")

        async def on_order_update(self, update):
            pass

        async def on_active_order_interval(self, orders):
            pass

    async def main():
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(exchange_keys_path="keys.json", active_order_interval=1), Handler())
        performance = await runtime.start()
        say(f"PERFORMANCE {performance.trades}")
        # The run is over: the signals are Python's again.
        say(f"SIGTERM DEFAULT {signal.getsignal(signal.SIGTERM) is signal.SIG_DFL}")
        signal.raise_signal(signal.SIGINT)
        await asyncio.sleep(5)
        say("NOT INTERRUPTED")

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        say("KEYBOARDINTERRUPT")
""")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_sigint_ends_the_run_and_puts_pythons_handler_back(signum, tmp_path):
    """SIGINT, or SIGTERM (which stops a run as Ctrl-C does), ends the
    manager's run, logged by its name, and Python's handlers are back."""
    (tmp_path / "keys.json").write_text("[]")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    child = subprocess.Popen([sys.executable, "-c", SIGINT_CHILD], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        lines = []
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("READY"):
                break
        import time
        time.sleep(0.3)
        child.send_signal(signum)
        out, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    lines += out.splitlines()
    assert child.returncode == 0, "\n".join(lines)
    assert lines.count(f"orvane.manager_runtime|Received {signum.name}, shutting down...") == 1
    assert "SIGTERM DEFAULT True" in lines
    assert "orvane.manager_runtime|Shutting down runtime..." in lines
    assert "PERFORMANCE {}" in lines, "\n".join(lines)
    assert "KEYBOARDINTERRUPT" in lines and "NOT INTERRUPTED" not in lines


# --------------------------------------------------------------- fake exchange

BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
INVERSE_KEY, INVERSE_SECRET = "bybit-key-0002", "bybit-secret-0002"
BTC = Symbol("BTC", "USDT")


class Trading:
    """Places a limit order from on_init through a trader retrieved before
    start(); records the lists and updates it is handed."""

    def __init__(self, trader, raise_on_update=False):
        self.trader = trader
        self.raise_on_update = raise_on_update
        self.order = None
        self.failure = None
        self.lists = []
        self.updates = []
        self.seen = asyncio.Event()

    async def on_init(self):
        try:
            self.order = await self.trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.02, limit=49000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
            self.seen.set()

    async def on_active_order_interval(self, orders):
        self.lists.append([o.client_order_id for o in orders])
        if self.order is not None and [self.order.client_order_id] in self.lists:
            self.seen.set()

    async def on_order_update(self, *args):
        self.updates.append(args)
        if self.raise_on_update:
            raise ValueError("strategy refused the update")


def keys_for_fake(tmp_path):
    path = tmp_path / "keys.json"
    path.write_text(json.dumps([
        {"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET, "environment": "mainnet"},
        {"exchange": "bybit_inverse", "api_key": INVERSE_KEY, "api_secret": INVERSE_SECRET,
         "environment": "mainnet"},
    ]))
    return path


async def with_fake_exchange(monkeypatch, body):
    from testing.fake_exchange import AccountKeys, start_exchange

    exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET), AccountKeys(INVERSE_KEY, INVERSE_SECRET)],
                                    pairs=("BTC/USDT",))
    try:
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
        monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
        monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
        exchange.control.set_mark("BTCUSDT", "50000")
        return await body(exchange)
    finally:
        await exchange.close()


def test_a_manager_run_over_linear_and_inverse_accounts_of_the_fake_exchange(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        runtime = ManagerRuntime()
        handler = Trading(None)
        await runtime.connect(config(keys), handler)
        handler.trader = runtime.retrieve_strategy_trader()
        linear = await handler.trader.get_symbol_info(Exchange.BybitLinear, BTC)
        inverse = await handler.trader.get_symbol_info(Exchange.BybitInverse, Symbol("BTC", "USD"))
        run = asyncio.ensure_future(runtime.start())
        await asyncio.wait_for(handler.seen.wait(), 20)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        return linear, inverse, handler, list(exchange.control.requests)

    linear, inverse, handler, requests = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert handler.failure is None, handler.failure
    assert linear is not None and inverse is not None
    queries = [r["query"] for r in requests if r["path"] == "/v5/market/instruments-info"]
    assert any("category=linear" in q for q in queries) and any("category=inverse" in q for q in queries)
    created = [json.loads(r["body"]) for r in requests if r["path"] == "/v5/order/create"]
    assert [c["orderLinkId"] for c in created] == [handler.order.client_order_id]
    assert [handler.order.client_order_id] in handler.lists


class PlacingStops:
    """Places a stop-limit on the linear and on the inverse market (which has
    no private stream) from on_init; once an active-order list holds both,
    cancels the linear one."""

    def __init__(self, trader):
        self.trader = trader
        self.ids = []
        self.failure = None
        self.lists = []
        self.full = None  # the first list that held both
        self.cancelled = None
        self.changed = asyncio.Event()

    async def on_init(self):
        up = StopParams(50000.0, Direction.Up)
        try:
            for exchange, symbol, qty in ((Exchange.BybitLinear, BTC, 0.01),
                                          (Exchange.BybitInverse, Symbol("BTC", "USD"), 100.0)):
                placed = await self.trader.order(OrderParams(symbol=symbol, quantity=qty, side=OrderSide.Buy,
                                                             exchange=exchange, stop=up, limit=50100.0))
                self.ids.append(placed.client_order_id)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
            self.changed.set()

    async def on_active_order_interval(self, orders):
        self.lists.append({o.client_order_id for o in orders})
        if self.full is None and len(self.ids) == 2 and self.lists[-1] == set(self.ids):
            self.full = self.lists[-1]
            try:
                await self.trader.cancel(Exchange.BybitLinear, BTC, self.ids[0])
                self.cancelled = self.ids[0]
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.failure = e
        self.changed.set()

    async def on_order_update(self, update):
        pass


def test_a_manager_runs_active_orders_hold_its_stops_waiting_for_their_trigger(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        exchange.control.set_mark("BTCUSDT", "40000")
        runtime = ManagerRuntime()
        handler = PlacingStops(None)
        await runtime.connect(config(keys), handler)
        handler.trader = runtime.retrieve_strategy_trader()
        run = asyncio.ensure_future(runtime.start())

        async def until_one_is_left():
            while handler.failure is None and (handler.cancelled is None or handler.lists[-1] != set(handler.ids[1:])):
                handler.changed.clear()
                await handler.changed.wait()
        try:
            await asyncio.wait_for(until_one_is_left(), 20)
        finally:
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run
        return handler, exchange.control.orders(BYBIT_KEY), exchange.control.orders(INVERSE_KEY)

    handler, linear, inverse = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert handler.failure is None, handler.failure
    assert handler.full == set(handler.ids)
    # The inverse stop waits for its trigger; the linear one was cancelled.
    assert [(o["orderLinkId"], o["orderStatus"]) for o in linear] == [(handler.ids[0], "Cancelled")]
    assert [(o["orderLinkId"], o["orderStatus"]) for o in inverse] == [(handler.ids[1], "Untriggered")]


def bybit_subscriptions(hub):
    return sum(c.protocol.takes_pushes(c) for c in hub.select("bybit"))


@pytest.mark.parametrize("raising", [False, True])
def test_streamed_updates_reach_on_order_update_after_the_engine(tmp_path, monkeypatch, caplog, raising):
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        runtime = ManagerRuntime()
        handler = Trading(None, raise_on_update=raising)
        await runtime.connect(config(keys), handler)
        handler.trader = runtime.retrieve_strategy_trader()
        await exchange.control.streams.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20)
        run = asyncio.ensure_future(runtime.start())
        await asyncio.wait_for(handler.seen.wait(), 20)
        assert handler.failure is None, handler.failure
        exchange.control.fill(order_link_id=handler.order.client_order_id)
        for _ in range(400):
            if any(u[0].status == OrderStatus.Filled for u in handler.updates) and handler.lists[-1] == []:
                break
            await asyncio.sleep(0.05)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        # The cancelled run tells its untold failures as it ends, on the
        # engine's threads.
        for _ in range(100):
            if not raising or any("before the run ended" in r.getMessage() for r in caplog.records):
                break
            await asyncio.sleep(0.01)
        return handler

    handler = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert handler.failure is None, handler.failure
    assert handler.updates and all(len(u) == 1 for u in handler.updates)
    assert {u[0].client_order_id for u in handler.updates} == {handler.order.client_order_id}
    # A failing on_order_update is told once with its traceback, the repeat
    # counted, and the run goes on with the next update.
    told = [r.getMessage() for r in caplog.records if r.name == "orvane.utils" and "on_order_update" in r.getMessage()]
    if raising:
        assert told[0] == ("An error occurred while calling Python's `on_order_update` handler: "
                           "ValueError: strategy refused the update")
        first = next(r for r in caplog.records if r.getMessage() == told[0])
        assert first.exc_info[0] is ValueError  # its traceback, as logger.exception's records carry it
        assert told[1:] == ["`on_order_update` failed 1 more time before the run ended with: "
                            "ValueError: strategy refused the update"]
    else:
        assert told == []
    assert [u[0].status for u in handler.updates] == [OrderStatus.Created, OrderStatus.Filled]
    # The engine dropped the filled order from the active orders.
    assert handler.lists[-1] == []


class RecordsUpdates(Handler):
    async def on_order_update(self, update):
        self.calls.append((update.client_order_id, update.status))


async def run_until(runtime, handler, done):
    """Starts the run, lets it go on until ``done(handler.calls)`` holds (10 s
    at most) and 0.3 s more, and cancels it."""
    run = asyncio.ensure_future(runtime.start())
    for _ in range(200):
        if done(handler.calls):
            break
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.3)  # and nothing more comes
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run


def test_updates_of_orders_placed_before_start_reach_on_order_update_once_after_on_init(tmp_path, monkeypatch):
    """Orders placed, filled and cancelled through the trader before start():
    their updates, pushed while no run went on, wait for the run and reach
    on_order_update once each, after on_init; nothing had to be asked of the
    exchange for them."""
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        runtime = ManagerRuntime()
        handler = RecordsUpdates()
        await runtime.connect(config(keys), handler)
        trader = runtime.retrieve_strategy_trader()
        await exchange.control.streams.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20)
        # The refresh that follows the subscription has begun by then: a
        # placement still in flight when it begins is asked for (rightly),
        # which is not what this test is about.
        await asyncio.sleep(0.5)
        filled = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.02, limit=49000.0)
        cancelled = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.02, limit=48000.0)
        exchange.control.fill(order_link_id=filled.client_order_id)
        await trader.cancel(Exchange.BybitLinear, BTC, cancelled.client_order_id)
        await exchange.control.streams.flush()
        await asyncio.sleep(0.5)  # the pushes are read, with no run to hand them to
        assert handler.calls == []
        ids = (filled.client_order_id, cancelled.client_order_id)
        ends = {OrderStatus.Filled, OrderStatus.Cancelled}
        await run_until(runtime, handler, lambda calls: sum(1 for c in calls if c[0] in ids and c[1] in ends) == 2)
        return handler.calls, ids, list(exchange.control.requests)

    calls, (filled, cancelled), requests = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert calls[0] == "on_init"
    assert [status for order, status in calls[1:] if order == filled] == [OrderStatus.Created, OrderStatus.Filled]
    assert [status for order, status in calls[1:] if order == cancelled] == [OrderStatus.Created,
                                                                              OrderStatus.Cancelled]
    assert not [r for r in requests if r["path"] == "/v5/order/realtime"]


async def connected_while_the_subscription_is_held(exchange, keys):
    """A ManagerRuntime connected with a ``RecordsUpdates`` handler while the
    exchange holds its private stream's subscription unanswered (released
    through the hub): gives the hub, the runtime, the handler and a trader."""
    hub = exchange.control.streams
    hub.faults.hold_subscriptions = True
    runtime = ManagerRuntime()
    handler = RecordsUpdates()
    await runtime.connect(config(keys), handler)
    trader = runtime.retrieve_strategy_trader()
    await hub.wait_for(lambda h: len(h.held) == 1, timeout=20)
    return hub, runtime, handler, trader


def test_an_order_placed_before_start_while_the_stream_subscribes_reaches_on_order_update(tmp_path, monkeypatch):
    """A market order placed through the trader before start(), while the
    exchange still holds the private stream's subscription and answers the
    placement late: it fills at once, its pushes reach no stream, and the
    refresh once the stream subscribes runs before the placement's answer.
    Its fill reaches on_order_update once, after on_init; its creation, which
    no push carried, does not (the placement's answer tells it)."""
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        hub, runtime, handler, trader = await connected_while_the_subscription_is_held(exchange, keys)
        exchange.control.add_rest_fault("late", delay=1.5)
        placing = asyncio.ensure_future(trader.order(OrderParams(OrderSide.Buy, 0.01, BTC, Exchange.BybitLinear)))
        for _ in range(100):
            if any(o["orderStatus"] == "Filled" for o in exchange.control.orders(BYBIT_KEY)):
                break
            await asyncio.sleep(0.02)
        await hub.flush()
        assert await hub.release_subscriptions() == 1
        await hub.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20)
        assert not placing.done()  # the refresh ran before the answer
        order = await placing
        await run_until(runtime, handler, lambda calls: any(c[0] == order.client_order_id for c in calls[1:]))
        return handler.calls, order.client_order_id, list(hub.pushes)

    calls, order, pushes = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert pushes == []
    assert calls[0] == "on_init"
    assert [status for placed, status in calls[1:] if placed == order] == [OrderStatus.Filled]


def test_a_resting_order_placed_before_the_subscription_reaches_on_order_update_as_created_once(tmp_path,
                                                                                                 monkeypatch):
    """A limit order placed through the trader before start(), while the
    exchange holds the private stream's subscription: it rests, and its
    creation, which no push could carry, reaches on_order_update once, from
    the refresh once the stream subscribes, after on_init and before the
    order's end."""
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)

    async def body(exchange):
        hub, runtime, handler, trader = await connected_while_the_subscription_is_held(exchange, keys)
        order = (await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.02, limit=49000.0)).client_order_id
        await hub.flush()
        assert [o["orderStatus"] for o in exchange.control.orders(BYBIT_KEY)] == ["New"]
        assert await hub.release_subscriptions() == 1
        await hub.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20)

        run = asyncio.ensure_future(runtime.start())
        try:
            for _ in range(200):
                if (order, OrderStatus.Created) in handler.calls:
                    break
                await asyncio.sleep(0.05)
            await trader.cancel(Exchange.BybitLinear, BTC, order)
            for _ in range(200):
                if (order, OrderStatus.Cancelled) in handler.calls:
                    break
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.3)  # and nothing more comes
        finally:
            run.cancel()
            with pytest.raises(asyncio.CancelledError):
                await run
        return handler.calls, order, list(hub.pushes)

    calls, order, pushes = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert calls[0] == "on_init"
    assert [status for placed, status in calls[1:] if placed == order] == [OrderStatus.Created, OrderStatus.Cancelled]
    # The creation is the one update of it no push carried.
    assert [o["orderStatus"] for p in pushes for o in json.loads(p["data"])["data"]] == ["Cancelled"]


@pytest.mark.parametrize("delay, outcome", [
    (0.7, None),  # answered within the request's time-out: placed
    (4.0, "Failed strategy order: Outcome of order m1 on bybit_linear is unknown: "),
])
def test_a_cancelled_start_returns_once_the_placement_under_way_has_its_outcome(tmp_path, monkeypatch, delay,
                                                                                 outcome):
    """start() is cancelled while a placement the engine has begun waits for
    the exchange's late answer: the run's end waits for that call, so its
    outcome (placed, or unknown past the request's time-out of 2 s) is the
    caller's before start() is done, and the order is on the book."""
    monkeypatch.chdir(tmp_path)
    keys = keys_for_fake(tmp_path)
    monkeypatch.setenv("ORVANE_REST_TIMEOUT_MS", "2000")

    async def body(exchange):
        runtime = ManagerRuntime()
        handler = RecordsUpdates()
        await runtime.connect(config(keys), handler)
        trader = runtime.retrieve_strategy_trader()
        run = asyncio.ensure_future(runtime.start())
        await asyncio.wait_for(exchange.control.streams.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20), 30)
        exchange.control.add_rest_fault("late", delay=delay)
        told = {}

        async def place():
            try:
                await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id="m1")
                told["error"] = None
            except Exception as e:  # noqa: BLE001 - the test reads it
                told["error"] = str(e)

        placing = asyncio.ensure_future(place())
        while not any(r["path"] == "/v5/order/create" for r in exchange.control.requests):
            await asyncio.sleep(0.01)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        told_by_then = dict(told)
        await placing
        return told_by_then, told, exchange.control.orders(BYBIT_KEY)

    told_by_then, told, orders = asyncio.run(with_fake_exchange(monkeypatch, body))
    assert told_by_then == told, "start() returned before the placement under way had its outcome"
    if outcome is None:
        assert told["error"] is None
    else:
        assert told["error"].startswith(outcome), told["error"]
    assert [(o["orderLinkId"], o["orderStatus"]) for o in orders] == [("m1", "New")]


BINANCE_KEY, BINANCE_SECRET = "binance-key-0005", "binance-secret-0005"


def created(calls):
    """The client order ids of the orders on_order_update was told were created."""
    return {c[0] for c in calls if isinstance(c, tuple) and c[1] == OrderStatus.Created}


def test_a_manager_runs_long_queue_tells_each_call_what_became_of_it(tmp_path, monkeypatch):
    """The queue example of docs/live-trading.md in a manager run, with the calls' time
    limit lowered to 2.5 s: six Bybit placements each answered 1 s late,
    then a Binance cancel, awaited at once. The engine begins the first
    three within the limit: each caller gets its order, the third's answered
    past the limit, and each order reaches on_order_update as Created. The
    rest were still waiting at the limit: they say they were not sent, and
    the exchange never received them."""
    from orvane.runtime import _set_request_timeout
    from testing.fake_exchange import AccountKeys, start_exchange

    monkeypatch.chdir(tmp_path)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([
        {"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET, "environment": "mainnet"},
        {"exchange": "binance_linear", "api_key": BINANCE_KEY, "api_secret": BINANCE_SECRET,
         "environment": "mainnet"},
    ]))

    async def main():
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET),
                                         AccountKeys(BINANCE_KEY, BINANCE_SECRET)], pairs=("BTC/USDT",))
        try:
            for name, url in (("BYBIT_REST", exchange.rest_url), ("BYBIT_WS", exchange.ws_url),
                              ("BINANCE_REST", exchange.rest_url), ("BINANCE_WS", exchange.ws_url)):
                monkeypatch.setenv(f"ORVANE_{name}_URL", url)
            monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            runtime = ManagerRuntime()
            handler = RecordsUpdates()
            await runtime.connect(config(keys), handler)
            trader = runtime.retrieve_strategy_trader()
            run = asyncio.ensure_future(runtime.start())
            try:
                await control.streams.wait_for(lambda h: bybit_subscriptions(h) == 1, timeout=20)
                resting = await trader.open(Exchange.BinanceLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0,
                                            client_order_id="b1")
                control.add_rest_fault("late", "/v5/order/create", count=6, delay=1.0)
                told = {}

                async def call(name, awaitable):
                    try:
                        await awaitable
                        told[name] = None
                    except Exception as e:  # noqa: BLE001 - the test reads it
                        told[name] = str(e)

                placements = [call(f"p{i}", trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0 + i,
                                                        client_order_id=f"p{i}")) for i in range(6)]
                cancel = call("cancel", trader.cancel(Exchange.BinanceLinear, BTC, resting.client_order_id))
                await asyncio.wait_for(asyncio.gather(*placements, cancel), 30)
                placed = {"p0", "p1", "p2"}
                for _ in range(200):
                    if placed <= created(handler.calls):
                        break
                    await asyncio.sleep(0.05)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            sent = [json.loads(r["body"])["orderLinkId"] for r in control.requests if r["path"] == "/v5/order/create"]
            cancels = [r for r in control.requests if r["path"] == "/fapi/v1/order" and r["method"] == "DELETE"]
            return told, handler.calls, sent, cancels, control.orders(BINANCE_KEY)
        finally:
            await exchange.close()

    _set_request_timeout(2.5)
    try:
        told, updates, sent, cancels, binance = asyncio.run(main())
    finally:
        _set_request_timeout(60)

    behind = " was not sent: it waited 2.5 s behind the strategy's earlier calls, which the engine serves one at a time"
    assert told == {"p0": None, "p1": None, "p2": None,
                    "p3": "Failed strategy order: The order p3 on bybit_linear" + behind,
                    "p4": "Failed strategy order: The order p4 on bybit_linear" + behind,
                    "p5": "Failed strategy order: The order p5 on bybit_linear" + behind,
                    "cancel": "Failed cancel order: The cancel of order b1 on binance_linear" + behind}, told
    assert sent == ["p0", "p1", "p2"]
    assert created(updates) - {"b1"} == {"p0", "p1", "p2"}
    assert cancels == []
    assert [(o["orderLinkId"], o["orderStatus"]) for o in binance] == [("b1", "New")]


def test_a_manager_connected_on_a_loop_left_open_runs_on_the_loop_awaiting_start(keys):
    """connect() run by loop_a.run_until_complete, loop_a left open, then
    start() on another loop: the manager's run moves there, and its
    on_active_order_interval comes on that loop."""
    class Ticking(Handler):
        def __init__(self):
            super().__init__()
            self.loops = []

        async def on_active_order_interval(self, orders):
            self.loops.append(asyncio.get_running_loop())
            self.release.set()

    handler = Ticking()
    runtime = ManagerRuntime()
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        first.run_until_complete(runtime.connect(config(keys), handler))

        async def run():
            started = asyncio.ensure_future(runtime.start())
            try:
                await asyncio.wait_for(handler.release.wait(), 20)
            finally:
                started.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await started

        second.run_until_complete(run())
    finally:
        first.close()
        second.close()
    assert handler.loops and set(handler.loops) == {second}


def test_a_manager_connected_on_another_threads_running_loop_runs_wholly_there(keys):
    """connect() on a loop that goes on running on another thread, start()
    on this one: on_init, the task it starts and on_active_order_interval
    run on the loop of connect()."""
    import threading

    class Where(RecordsLoops, Handler):
        def __init__(self):
            super().__init__()
            self.ticked = threading.Event()

        async def on_init(self):
            self.saw("on_init")
            self.start_task()

        async def on_active_order_interval(self, orders):
            self.saw("on_active_order_interval")
            self.ticked.set()

    handler = Where()
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()
    try:
        runtime = ManagerRuntime()
        asyncio.run_coroutine_threadsafe(runtime.connect(config(keys), handler), other).result(30)

        async def run():
            started = asyncio.ensure_future(runtime.start())
            try:
                assert await asyncio.to_thread(handler.ticked.wait, 20)
            finally:
                started.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await started

        asyncio.run(run())
    finally:
        other.call_soon_threadsafe(other.stop)
        thread.join(10)
    assert handler.loops == {name: {other} for name in ("on_init", "task of on_init", "on_active_order_interval")}
