"""Several runs in one process, and the Runtime's calls as Python's
coroutines: one signal stops every run going, a run keeps its Runtime alive,
the handlers see the caller's context, a call may be run by any of asyncio's
runners, and a call given up is over once its cancel is delivered."""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import datetime as dt
import logging
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from orvane.models import Performance, RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import bybit_keys_file, live_config, point_at
from testing.quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
ROOT = Path(__file__).resolve().parents[3]


def handlers():
    return {s: signal.getsignal(s) for s in STOP_SIGNALS}


def same_handlers(before):
    """Whether each handler is the very object `before` holds."""
    return all(signal.getsignal(s) is h for s, h in before.items())


def backtest_config() -> RuntimeConfig:
    return RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=T0,
                         end_time=T0 + dt.timedelta(minutes=6), initial_capital=10_000.0, data_count=3,
                         active_order_interval=60, api_key=DATA_KEY, api_secret=DATA_SECRET)


class Counting(QuietStrategy):
    """Counts its candles, its order-interval ticks and its on_shutdown; a
    candle takes `pause` seconds. Each handler notes the value of VAR."""

    def __init__(self, pause=0.0):
        self.pause = pause
        self.candles = 0
        self.ticks = 0
        self.shutdowns = 0
        self.seen = set()

    async def on_init(self, trader):
        self.seen.add(VAR.get())

    async def on_candle_closed(self, trader, topic, symbol):
        self.seen.add(VAR.get())
        self.candles += 1
        await asyncio.sleep(self.pause)

    async def on_active_order_interval(self, trader, orders):
        self.ticks += 1

    async def on_backtest_complete(self, performance):
        pass

    def on_shutdown(self):
        self.seen.add(VAR.get())
        self.shutdowns += 1


VAR: contextvars.ContextVar[str] = contextvars.ContextVar("VAR", default="unset")


async def until(condition, seconds=30.0):
    for _ in range(int(seconds / 0.02)):
        if condition():
            return
        await asyncio.sleep(0.02)
    raise AssertionError("the condition was not met in time")


async def ready_backtest(strategy) -> Runtime:
    runtime = Runtime()
    await runtime.connect(backtest_config(), strategy)
    await runtime.setup_backtest()
    return runtime


@contextlib.asynccontextmanager
async def services(monkeypatch, candles, accounts):
    """The data service (serving `candles`) and the fake exchange with one
    Bybit linear account per (key, secret), the engine pointed at them."""
    service = await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))
    try:
        exchange = await start_exchange([AccountKeys(k, s) for k, s in accounts])
        try:
            point_at(monkeypatch, service, exchange)
            yield service, exchange
        finally:
            await exchange.close()
    finally:
        await service.close()


async def start_live_runs(folder, accounts, strategies):
    """One live run per account and strategy, each of its own keys file,
    started as a task: the loop a trader writes, which keeps no Runtime."""
    tasks = []
    for i, (key, secret) in enumerate(accounts):
        (folder / f"account-{i}").mkdir()
        runtime = Runtime()
        keys = bybit_keys_file(folder / f"account-{i}", key, secret)
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategies[i])
        tasks.append(asyncio.ensure_future(runtime.start()))
    return tasks


@contextlib.contextmanager
def service_on_its_own_loop(monkeypatch, candles):
    """The data service on a loop of its own thread (so that it serves while
    this one blocks or has no loop), the engine pointed at it."""
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()

    async def serve():
        return await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))

    try:
        service = asyncio.run_coroutine_threadsafe(serve(), other).result(10)
        try:
            point_at(monkeypatch, service, ORVANE_BYBIT_REST_URL=service.rest_url)
            yield other
        finally:
            asyncio.run_coroutine_threadsafe(service.close(), other).result(10)
    finally:
        other.call_soon_threadsafe(other.stop)
        thread.join(5)
        other.close()


@pytest.mark.parametrize("runs, stop", [
    (2, [signal.SIGTERM]),
    (3, [signal.SIGINT]),
    (3, ["cancel", signal.SIGTERM]),
    (2, [signal.SIGTERM, signal.SIGINT]),
])
def test_one_signal_stops_every_live_run_of_the_process(runs, stop, tmp_path, monkeypatch, candles):
    """Live runs of several accounts, one keys file each, each Runtime held
    by its task alone: one signal stops every run going with its on_shutdown,
    once; a second one cuts the stops short, and tells none twice; a run
    cancelled first leaves the others' signal handling as it is; the
    program's handlers are back after the last."""
    before = handlers()
    accounts = [(f"bybit-key-{i:04}", f"bybit-secret-{i:04}") for i in range(runs)]
    strategies = [Counting() for _ in range(runs)]

    async def main():
        async with services(monkeypatch, candles, accounts):
            tasks = await start_live_runs(tmp_path, accounts, strategies)
            await until(lambda: all(s.ticks >= 1 for s in strategies))
            going = tasks
            for what in stop:
                if what == "cancel":
                    tasks[0].cancel()
                    with pytest.raises(asyncio.CancelledError):
                        await tasks[0]
                    going = tasks[1:]
                else:
                    signal.raise_signal(what)
            return await asyncio.wait_for(asyncio.gather(*going), 30)

    performances = asyncio.run(main())
    assert all(type(p) is Performance for p in performances)
    assert [s.shutdowns for s in strategies] == [1] * runs
    assert same_handlers(before)


def test_one_signal_stops_a_backtest_and_a_live_run_together(tmp_path, monkeypatch, candles):
    before = handlers()
    live, played = Counting(), Counting(pause=0.5)

    async def main():
        async with services(monkeypatch, candles, [("bybit-key-0001", "bybit-secret-0001")]):
            runtime = Runtime()
            keys = bybit_keys_file(tmp_path, "bybit-key-0001", "bybit-secret-0001")
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), live)
            going = asyncio.ensure_future(runtime.start())
            replay = await ready_backtest(played)

            async def signal_when_both_go():
                await until(lambda: live.ticks >= 1 and played.candles >= 1)
                signal.raise_signal(signal.SIGTERM)

            signalling = asyncio.ensure_future(signal_when_both_go())
            # Awaited here: a KeyboardInterrupt raised in a task leaves the loop.
            with pytest.raises(KeyboardInterrupt):
                await replay.start()
            await signalling
            return await asyncio.wait_for(going, 30)

    assert type(asyncio.run(main())) is Performance
    assert (live.shutdowns, played.shutdowns) == (1, 1) and played.candles < 6
    assert same_handlers(before)


def test_live_runs_held_only_by_their_tasks_end_with_their_on_shutdown(tmp_path, monkeypatch, candles):
    """The loop a trader writes keeps no Runtime but the last: each run
    keeps its own alive, and a cancel ends it with its on_shutdown."""
    accounts = [(f"bybit-key-{i:04}", f"bybit-secret-{i:04}") for i in range(2)]
    strategies = [Counting() for _ in accounts]

    async def main():
        async with services(monkeypatch, candles, accounts):
            tasks = await start_live_runs(tmp_path, accounts, strategies)
            await until(lambda: all(s.ticks >= 1 for s in strategies))
            for task in tasks:
                task.cancel()
            for task in tasks:
                with pytest.raises(asyncio.CancelledError):
                    await task

    asyncio.run(main())
    assert [s.shutdowns for s in strategies] == [1, 1]


def test_the_handlers_run_in_the_context_of_the_code_awaiting_start(monkeypatch, candles):
    strategy = Counting()

    async def main():
        async with services(monkeypatch, candles, []):
            VAR.set("connect")
            runtime = await ready_backtest(strategy)
            VAR.set("start")
            await runtime.start()

    asyncio.run(main())
    assert strategy.seen == {"start"} and strategy.candles == 6


class Failing(Counting):
    """Fails every candle and every active-order tick with the same text:
    the first failure of each logged, the rest counted at the run's end."""

    async def on_candle_closed(self, trader, topic, symbol):
        await super().on_candle_closed(trader, topic, symbol)
        raise ValueError("no signal")

    async def on_active_order_interval(self, trader, orders):
        await super().on_active_order_interval(trader, orders)
        raise ValueError("no signal")


@pytest.mark.parametrize("kind, where", [("backtest", "one loop"), ("backtest", "a loop on another thread each"),
                                         ("live", "one loop")])
def test_two_runs_records_are_routed_apart_by_their_label(kind, where, tmp_path, monkeypatch, candles):
    """Two runs side by side: every record the engine writes from connect()
    to the end of start() carries its run's label as orvane_run (their
    set-up lines, info lines, handler failures and end-of-run counts, a live
    run's requests and replies alike, all four roots at DEBUG), so a
    logging.Filter routes them apart; a label not given is the runtime's
    own, one per runtime."""
    routed = {}

    class Route(logging.Filter):
        def filter(self, record):
            routed.setdefault(getattr(record, "orvane_run", "missing"), []).append(record.getMessage())
            return True

    class Kept(logging.Handler):
        def emit(self, record):
            pass

    handler = Kept()
    handler.addFilter(Route())
    loggers = [logging.getLogger(root) for root in ("orvane", "lx_core", "lx_exchanges", "exchanges_ws")]
    before = [logger.level for logger in loggers]
    strategies = {"a": Failing(), "b": Failing()}
    accounts = {"a": ("bybit-key-0001", "bybit-secret-0001"), "b": ("bybit-key-0002", "bybit-secret-0002")}

    async def play(label):
        runtime = Runtime(label=label)
        assert runtime.label == label
        await runtime.connect(backtest_config(), strategies[label])
        await runtime.setup_backtest()
        await runtime.start()

    async def live(label):
        (tmp_path / label).mkdir()
        runtime = Runtime(label=label)
        keys = bybit_keys_file(tmp_path / label, *accounts[label])
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategies[label])
        run = asyncio.ensure_future(runtime.start())
        try:
            await until(lambda: strategies[label].ticks >= 2)
        finally:
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run

    async def main():
        async with services(monkeypatch, candles, list(accounts.values())):
            for logger in loggers:
                logger.addHandler(handler)
                logger.setLevel(logging.DEBUG)
            if kind == "live":
                await asyncio.gather(live("a"), live("b"))
            elif where == "one loop":
                await asyncio.gather(play("a"), play("b"))
            else:
                await asyncio.gather(*(asyncio.to_thread(asyncio.run, play(label)) for label in ("a", "b")))
            for logger in loggers:
                logger.removeHandler(handler)

    try:
        asyncio.run(main())
    finally:
        for logger, level in zip(loggers, before):
            logger.removeHandler(handler)
            logger.setLevel(level)
    assert set(routed) == {"a", "b"}, {k: v[:5] for k, v in routed.items() if k not in ("a", "b")}
    for label in ("a", "b"):
        lines = routed[label]
        assert lines.count(f"Connecting to runtime with mode {kind.capitalize()}...") == 1
        failing = "on_candle_closed" if kind == "backtest" else "on_active_order_interval"
        assert sum(f"`{failing}` handler" in line for line in lines) == 1
        [count] = [line for line in lines if "before the run ended" in line]
        assert count.endswith(" before the run ended with: ValueError: no signal")
        if kind == "live":
            assert any(line.startswith("REQUEST: ") for line in lines)
            assert any(line.startswith("RESPONSE: ") for line in lines)
    first, second = Runtime().label, Runtime().label
    assert first != second and first.startswith("runtime-")


@pytest.mark.parametrize("runner", ["asyncio.run", "run_until_complete", "run_coroutine_threadsafe"])
def test_each_call_is_a_coroutine_made_outside_a_loop_and_run_by_any_runner(runner, monkeypatch, candles):
    strategy = Counting()
    runtime = Runtime()
    calls = [runtime.connect(backtest_config(), strategy), runtime.setup_backtest(), runtime.start()]
    with service_on_its_own_loop(monkeypatch, candles) as other:
        if runner == "asyncio.run":
            outcomes = [asyncio.run(call) for call in calls]
        elif runner == "run_until_complete":
            loop = asyncio.new_event_loop()
            try:
                outcomes = [loop.run_until_complete(call) for call in calls]
            finally:
                loop.close()
        else:
            outcomes = [asyncio.run_coroutine_threadsafe(call, other).result(30) for call in calls]
    assert outcomes[:2] == [None, True] and type(outcomes[2]) is Performance
    assert strategy.candles == 6 and strategy.shutdowns == 1


def test_a_call_given_up_may_be_made_again_at_once(monkeypatch, candles):
    """The usual retry loop: once wait_for has raised TimeoutError, the call
    given up has ended, and the same call is taken at once (never refused
    as one still running)."""

    async def main():
        async with services(monkeypatch, candles, []):
            runtime = Runtime()
            await runtime.connect(backtest_config(), Counting())
            outcomes = []
            for limit in (0.001, 0.001, 0.005, 30.0):
                try:
                    outcomes.append(await asyncio.wait_for(runtime.setup_backtest(), limit))
                    break
                except TimeoutError:
                    outcomes.append("timed out")
            # Whichever attempt loaded the data (one given up may have just
            # finished), the run has it.
            return outcomes, await runtime.start()

    outcomes, performance = asyncio.run(main())
    assert outcomes[0] == "timed out" and outcomes[-1] in (True, False) and type(performance) is Performance


def _candles_of_a_backtest(_=None):
    strategy = Counting()

    async def run():
        await (await ready_backtest(strategy)).start()

    asyncio.run(run())
    return strategy.candles, strategy.shutdowns


def _candles_of_a_worker(n):
    # A sweep's worker sets up its own logging first (basicConfig sets the
    # root logger's level), which the engine's log filter follows.
    logging.getLogger().setLevel(logging.INFO if n % 2 else logging.WARNING)
    return _candles_of_a_backtest()


def test_a_process_forked_after_a_backtest_runs_its_own(monkeypatch, candles):
    """A parameter sweep: a backtest, then workers forked from the process
    (multiprocessing's default on Linux), each setting its logging up and
    running backtests as a fresh process would; the parent goes on as
    before."""
    with service_on_its_own_loop(monkeypatch, candles):
        assert _candles_of_a_backtest() == (6, 1)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            assert pool.map_async(_candles_of_a_worker, range(4)).get(60) == [(6, 1)] * 4
        assert _candles_of_a_backtest() == (6, 1)


@pytest.mark.parametrize("signum", STOP_SIGNALS)
def test_one_signal_stops_the_runs_of_every_thread(signum, monkeypatch, candles):
    """A backtest on a thread of its own (its own asyncio.run) changes
    nothing of the process's signal handling while it runs alone; once a
    run of the main thread goes as well, one signal stops both, each on its
    own loop with its on_shutdown, and the program's handlers come back,
    the very objects, once the last has ended."""
    before = handlers()
    apart, here = Counting(pause=0.3), Counting(pause=0.3)
    outcomes = {}

    def on_its_thread():
        async def run():
            runtime = await ready_backtest(apart)
            try:
                outcomes["apart"] = await runtime.start()
            except BaseException as exc:
                outcomes["apart"] = exc

        asyncio.run(run())

    thread = threading.Thread(target=on_its_thread)

    async def main():
        in_loop = handlers()  # asyncio.run's SIGINT handler among them
        thread.start()
        await until(lambda: apart.candles >= 1)
        alone = same_handlers(in_loop)
        runtime = await ready_backtest(here)

        async def signal_when_both_go():
            await until(lambda: here.candles >= 1)
            signal.raise_signal(signum)

        signalling = asyncio.ensure_future(signal_when_both_go())
        with pytest.raises(KeyboardInterrupt):
            await runtime.start()
        await signalling
        return alone

    with service_on_its_own_loop(monkeypatch, candles):
        try:
            alone = asyncio.run(main())
        finally:
            thread.join(30)
    assert alone
    assert type(outcomes["apart"]) is KeyboardInterrupt
    assert (apart.shutdowns, here.shutdowns) == (1, 1) and apart.candles < 6 and here.candles < 6
    assert same_handlers(before)


# Two backtests gathered (or awaited as tasks) under asyncio.run, one Ctrl-C.
GATHERED = r"""
import asyncio, datetime as dt, json, logging, signal, sys
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
interrupted = []

class Lines(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Backtest interrupted"):
            interrupted.append(record.getMessage())

logging.getLogger("orvane.runtime").addHandler(Lines())
logging.getLogger("orvane.runtime").setLevel(logging.INFO)

# Its candles take `pause` seconds, once both runs play.
class Slow(QuietStrategy):
    def __init__(self, pause):
        self.pause = pause
        self.candles = 0
        self.ended = 0
        self.shutdowns = 0
    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        while not all(s.candles >= 1 for s in strategies):
            await asyncio.sleep(0.01)
        await asyncio.sleep(self.pause)
        self.ended += 1
    async def on_backtest_complete(self, trader):
        pass
    def on_shutdown(self):
        self.shutdowns += 1

config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                       active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(minutes=6),
                       initial_capital=1e4, api_key="data-key", api_secret="data-secret")
# The first run stops well before the second, whose row under way is still
# played out.
strategies = [Slow(0.05), Slow(0.6)]

async def run(strategy):
    runtime = Runtime()
    await runtime.connect(config, strategy)
    await runtime.setup_backtest()
    return await runtime.start()

async def ctrl_c():
    while not all(s.candles >= 1 for s in strategies):
        await asyncio.sleep(0.02)
    signal.raise_signal(signal.SIGINT)

async def main():
    asyncio.ensure_future(ctrl_c())
    if sys.argv[1] == "gather":
        await asyncio.gather(*(run(s) for s in strategies))
    else:
        await asyncio.wait([asyncio.create_task(run(s)) for s in strategies])

raised = []
try:
    if sys.argv[2] == "asyncio.run":
        asyncio.run(main())
    else:
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(main())
        finally:
            loop.close()
except BaseException as exc:
    # A second KeyboardInterrupt out of the clean-up has the first as context.
    while exc is not None:
        raised.append(type(exc).__name__)
        exc = exc.__context__
print(json.dumps({"raised": raised, "shutdowns": [s.shutdowns for s in strategies],
                  "played out": [s.ended == s.candles for s in strategies],
                  "interrupted": len(interrupted), "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler}))
"""


@pytest.mark.parametrize("awaited", ["gather", "wait"])
@pytest.mark.parametrize("runner", ["asyncio.run", "run_until_complete"])
def test_one_ctrl_c_stops_gathered_backtests_each_as_a_signal_does(awaited, runner, tmp_path, candles):
    """asyncio.run's own SIGINT handler is taken while the runs go and put
    back after; each run stops as on the signal (its row under way played
    out, its on_shutdown, its warning) before one KeyboardInterrupt leaves
    the loop, and the interpreter ends with nothing leaked."""

    async def serve():
        service = await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))
        env = dict(os.environ, **service.env, ORVANE_BYBIT_REST_URL=service.rest_url,
                   PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
        env.pop("ORVANE_BROKER_CODE", None)
        try:
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", GATHERED, awaited, runner, cwd=tmp_path,
                                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = await asyncio.wait_for(child.communicate(), 60)
            return child.returncode, out.decode(), err.decode()
        finally:
            await service.close()

    code, out, err = asyncio.run(serve())
    assert code == 0, err
    assert json.loads(out.strip().splitlines()[-1]) == {"raised": ["KeyboardInterrupt"], "shutdowns": [1, 1],
                                                       "played out": [True, True], "interrupted": 2,
                                                       "handler": True}
    assert "leaked" not in err, err


class Mapping(Counting):
    """Keeps its data map and asks for its topic's resynchronisation in its
    first order-interval tick; its plain data-map handlers note where they
    ran: on the main thread (the run's loop), and the value of VAR."""

    def __init__(self):
        super().__init__()
        self.map = {}
        self.plain = []

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.map = {t: list(rows) for t, rows in data_map.items()}

    def note(self, name):
        self.plain.append((name, threading.current_thread() is threading.main_thread(), VAR.get()))

    def retrieve_data_map(self):
        self.note("retrieve_data_map")
        return {t: list(rows) for t, rows in self.map.items()}

    def replace_data_map_topic(self, data_map, topic):
        self.note("replace_data_map_topic")
        self.map[topic] = list(data_map[topic])

    def replace_split_data_map_topic(self, data_map, topic):
        self.note("replace_split_data_map_topic")

    async def on_active_order_interval(self, trader, orders):
        self.ticks += 1
        if self.ticks == 1:
            await trader.resync_data_map(TOPIC)


def test_the_data_map_handlers_run_on_the_runs_loop_in_the_callers_context(tmp_path, monkeypatch, candles):
    strategy = Mapping()

    async def main():
        async with services(monkeypatch, candles, [("bybit-key-0001", "bybit-secret-0001")]):
            VAR.set("connect")
            runtime = Runtime()
            keys = bybit_keys_file(tmp_path, "bybit-key-0001", "bybit-secret-0001")
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            VAR.set("start")
            run = asyncio.ensure_future(runtime.start())
            try:
                await until(lambda: len(strategy.plain) == 3)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    assert strategy.plain == [(name, True, "start") for name in
                              ("retrieve_data_map", "replace_data_map_topic", "replace_split_data_map_topic")]


# For a child: runs `coroutine` as a task on `loop`, the signal raised 0.3 s
# after; what leaves the loop, and whether the task has ended.
SIGNALLED_CALL = r"""
def signalled_call(loop, signum, coroutine):
    loop.call_later(0.3, lambda: signal.raise_signal(signum))
    task = loop.create_task(coroutine)
    try:
        loop.run_until_complete(task)
    except BaseException as exc:
        return type(exc).__name__, task.done()
    return None, task.done()
"""


# A backtest's setup held by the data service, Ctrl-C or SIGTERM meanwhile,
# under a loop the program runs itself (as IPython does).
HELD_SETUP = r"""
import asyncio, datetime as dt, json, signal, sys
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

class Playing(QuietStrategy):
    candles = 0
    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
    async def on_backtest_complete(self, trader):
        pass

config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                       active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(minutes=6),
                       initial_capital=1e4, api_key="data-key", api_secret="data-secret")
strategy = Playing()
runtime = Runtime()
loop = asyncio.new_event_loop()
loop.run_until_complete(runtime.connect(config, strategy))

async def helper():
    await runtime.setup_backtest()
    await runtime.start()
"""
SETUP_RUN = r"""
raised, done = signalled_call(loop, getattr(signal, sys.argv[1]), helper())
loop.run_until_complete(asyncio.sleep(1.0))
played_after = strategy.candles
# The same call again, the service answering at once now.
again = loop.run_until_complete(runtime.setup_backtest())
loop.run_until_complete(runtime.start())
loop.close()
print(json.dumps({"raised": raised, "done": done, "played after": played_after, "again": again,
                  "played": strategy.candles, "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler}))
"""


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_signal_during_setup_backtest_ends_it_with_keyboard_interrupt(signame, tmp_path, candles):
    """The setup a signal stops ends as a cancel ends it, its await raising
    KeyboardInterrupt: nothing plays later, the runtime is free for the same
    call again, and the interpreter ends with nothing leaked."""

    async def serve():
        service = await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))
        # The setup's first request is answered 3 s late: the signal comes
        # while it waits, and the engine's work ends once that request has.
        service.control.stall_rest(count=1, seconds=3)
        env = dict(os.environ, **service.env, ORVANE_BYBIT_REST_URL=service.rest_url,
                   PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
        env.pop("ORVANE_BROKER_CODE", None)
        try:
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", HELD_SETUP + SIGNALLED_CALL + SETUP_RUN, signame, cwd=tmp_path,
                                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = await asyncio.wait_for(child.communicate(), 60)
            except TimeoutError:
                child.kill()
                await child.wait()
                raise
            return child.returncode, out.decode(), err.decode()
        finally:
            await service.close()

    code, out, err = asyncio.run(serve())
    assert code == 0, err
    assert json.loads(out.strip().splitlines()[-1]) == {"raised": "KeyboardInterrupt", "done": True,
                                                       "played after": 0, "again": True, "played": 6,
                                                       "handler": True}
    assert "leaked" not in err, err


# A live connect whose exchange and data service accept the connection and
# never answer, SIGTERM meanwhile, under a loop the program runs itself.
HELD_CONNECT = r"""
import asyncio, json, os, pathlib, signal, socket, sys
from orvane.runtime import Runtime
from testing.live_setup import bybit_keys_file, live_config
from testing.quiet_strategy import QuietStrategy

silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(50)
address = "127.0.0.1:%d" % silent.getsockname()[1]
os.environ.update(ORVANE_BYBIT_REST_URL="http://" + address, ORVANE_BYBIT_WS_URL="ws://" + address,
                  DATASOURCE_RESTFUL_HOST="http://" + address, DATASOURCE_WS_URL="ws://" + address)
config = live_config(bybit_keys_file(pathlib.Path(sys.argv[1]), "key", "secret"), "data-key", "data-secret")
runtime = Runtime()
loop = asyncio.new_event_loop()
"""
CONNECT_RUN = r"""
raised, done = signalled_call(loop, signal.SIGTERM, runtime.connect(config, QuietStrategy()))
# The same call is taken again (and given up here).
try:
    loop.run_until_complete(asyncio.wait_for(runtime.connect(config, QuietStrategy()), 0.5))
    again = "connected"
except BaseException as exc:
    again = type(exc).__name__
loop.close()
print(json.dumps({"raised": raised, "done": done, "again": again}))
"""


def test_a_signal_during_connect_ends_it_with_keyboard_interrupt(tmp_path):
    """The connect a signal stops ends as a cancel ends it (once the request
    under way has), its await raising KeyboardInterrupt; the runtime takes
    the same call again, and nothing is leaked."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    env.pop("ORVANE_BROKER_CODE", None)
    child = subprocess.run([sys.executable, "-c", HELD_CONNECT + SIGNALLED_CALL + CONNECT_RUN, str(tmp_path)], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.strip().splitlines()[-1]) == {"raised": "KeyboardInterrupt", "done": True,
                                                                "again": "TimeoutError"}
    assert "leaked" not in child.stderr, child.stderr
