"""What outlives a runtime: nothing of a failed setup_backtest() holds the
runtime, a runtime still alive when the interpreter exits ends without a
word, and a runtime and a strategy that refer to each other are freed."""

from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import gc
import os
import signal
import subprocess
import sys
import time
import weakref
from pathlib import Path

import pytest

from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.quiet_strategy import QuietStrategy

ROOT = Path(__file__).resolve().parents[3]

# Every child runs on one core, where the engine's threads and the exiting
# interpreter take turns the least evenly. Logging is silenced: its stderr
# holds only what the interpreter prints as it exits.
PROLOGUE = r"""
import asyncio, datetime as dt, logging, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
logging.disable(logging.CRITICAL)
from orvane.models import RuntimeConfig, RuntimeMode
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)

class Backtested(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass

def backtest(end):
    return RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                         active_order_interval=60, data_count=3, start_time=T0, end_time=end, initial_capital=1e4,
                         api_key="data-key", api_secret="data-secret")
"""

# setup_backtest() fails (the window ends before it starts) and the program
# carries on; the runtime is a local of the coroutine that awaited it.
FAILED_SETUP = PROLOGUE + r"""
from orvane.runtime import Runtime

async def main():
    runtime = Runtime()
    await runtime.connect(backtest(T0 - dt.timedelta(hours=1)), Backtested())
    try:
        await runtime.setup_backtest()
    except Exception:
        print("refused")

asyncio.run(main())
"""

# A Runtime in a module-level variable, its strategy's class defined in the
# same module, after a backtest that ran to its end.
KEPT_RUNTIME = PROLOGUE + r"""
from orvane.runtime import Runtime
from testing.datasource_service import start_service

runtime = Runtime()

async def main():
    service = await start_service("data-key", "data-secret")
    try:
        os.environ.update(service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
        await runtime.connect(backtest(T0 + dt.timedelta(minutes=6)), Backtested())
        await runtime.setup_backtest()
        await runtime.start()
        print("ran")
    finally:
        await service.close()

asyncio.run(main())
"""

# A connected ManagerRuntime in a module-level variable, with a trader it
# handed out.
KEPT_MANAGER = PROLOGUE + r"""
from orvane.manager_runtime import ManagerRuntime
from orvane.models import ManagerRuntimeConfig

class Handler:
    async def on_init(self):
        pass

    async def on_order_update(self, update):
        pass

    async def on_active_order_interval(self, orders):
        pass

manager = ManagerRuntime()

async def main():
    await manager.connect(ManagerRuntimeConfig(exchange_keys_path="keys.json", active_order_interval=1), Handler())
    manager.retrieve_strategy_trader()
    print("connected")

asyncio.run(main())
"""


@pytest.mark.parametrize("code, printed, runs", [
    # The fault showed in most runs, not all.
    (FAILED_SETUP, "refused", 6),
    (KEPT_RUNTIME, "ran", 2),
    (KEPT_MANAGER, "connected", 2),
], ids=["failed-setup-backtest", "kept-runtime", "kept-manager"])
def test_the_interpreter_exits_without_a_word(tmp_path, code, printed, runs):
    (tmp_path / "keys.json").write_text("[]")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    env.pop("ORVANE_BROKER_CODE", None)
    for run in range(runs):
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, printed + "\n", ""), f"run {run + 1}"


# A backtest strategy whose handlers take a millisecond each, which prints
# SAYS at its 20th row (the scripts below put their own words there).
PLAYING = r"""
import time

class Playing(Backtested):
    rows = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.rows += 1
        if self.rows == 20:
            print("SAYS", flush=True)
        time.sleep(0.001)
"""


# A week's backtest whose handlers take a millisecond each, stopped by
# Ctrl-C (from the parent, once "playing" is printed) or cancelled after its
# first rows; argv[1] says how start() runs. A task of start() is kept in a
# module variable, to the interpreter's end.
STOPPED_BACKTEST = PROLOGUE + PLAYING.replace("SAYS", "playing") + r"""
from orvane.runtime import Runtime
from testing.datasource_service import start_service

async def main():
    global task
    service = await start_service("data-key", "data-secret")
    try:
        os.environ.update(service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
        runtime = Runtime()
        await runtime.connect(backtest(T0 + dt.timedelta(days=7)), Playing())
        await runtime.setup_backtest()
        if sys.argv[1] == "awaited":
            await runtime.start()
            return
        task = asyncio.ensure_future(runtime.start())
        if sys.argv[1] == "cancelled":
            await asyncio.sleep(0.3)
            task.cancel()
        try:
            await task
        except BaseException as exc:
            print(f"awaiting the task: {type(exc).__name__}", flush=True)
            raise
    finally:
        await service.close()

asyncio.run(main())
"""


@pytest.mark.parametrize("form, ctrl_c, code, printed, raised", [
    ("awaited", True, -signal.SIGINT, "", "KeyboardInterrupt"),
    # asyncio.run raises the task's KeyboardInterrupt at once; the code
    # awaiting the task is cancelled.
    ("task", True, -signal.SIGINT, "awaiting the task: CancelledError\n", "KeyboardInterrupt"),
    ("cancelled", False, 1, "awaiting the task: CancelledError\n", "asyncio.exceptions.CancelledError"),
])
def test_a_backtest_stopped_by_ctrl_c_or_a_cancel_leaves_nothing_behind_at_exit(tmp_path, form, ctrl_c, code, printed,
                                                                               raised):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    for run in range(2):
        child = subprocess.Popen([sys.executable, "-c", STOPPED_BACKTEST, form], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "playing\n"
            if ctrl_c:
                child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
        assert (child.returncode, out) == (code, printed), (run + 1, err)
        assert err.rstrip().endswith("\n" + raised) and "leaked" not in err, (run + 1, err)


# A backtest, then a fork (a sweep forking its workers), then a second
# backtest in the parent; the data service in a process of its own (its
# threads are not the engine's). Registered before the engine's, the hook
# below runs after it, just before the fork: it counts the process's threads
# then.
FORK_AFTER_A_BACKTEST = r"""
import os, warnings
threads_at_fork = []
os.register_at_fork(before=lambda: threads_at_fork.append(len(os.listdir("/proc/self/task"))))
""" + PROLOGUE + r"""
from orvane.runtime import Runtime
from testing.datasource_service.process import ServiceProcess

async def backtested():
    runtime = Runtime()
    await runtime.connect(backtest(T0 + dt.timedelta(minutes=6)), Backtested())
    await runtime.setup_backtest()
    await runtime.start()

service = ServiceProcess("data-key", "data-secret")
try:
    os.environ.update(service.env)
    asyncio.run(backtested())
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        pid = os.fork()
        if pid == 0:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    asyncio.run(backtested())
    print(threads_at_fork, [str(w.message) for w in warned])
finally:
    service.close()
"""


def test_a_fork_after_a_backtest_finds_no_thread_of_the_engine(tmp_path):
    """The engine's threads leave for the fork (Python warns of a fork with
    threads running) and come back after it: the second backtest runs."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    done = subprocess.run([sys.executable, "-c", FORK_AFTER_A_BACKTEST], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[1] []\n"), done.stderr


class Referring(QuietStrategy):
    """A strategy that keeps its runtime."""

    async def on_backtest_complete(self, trader):
        pass


def test_a_runtime_and_its_strategy_that_refer_to_each_other_are_freed_once_unreachable():
    start = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                           active_order_interval=60, data_count=3, start_time=start,
                           end_time=start + dt.timedelta(minutes=6), initial_capital=1e4)

    async def main():
        strategy = Referring()
        strategy.runtime = Runtime()
        await strategy.runtime.connect(config, strategy)
        gone = weakref.ref(strategy)
        del strategy
        # The engine lets go of the strategy once it has shut down.
        for _ in range(500):
            gc.collect()
            if gone() is None:
                return True
            await asyncio.sleep(0.01)
        return False

    assert asyncio.run(main())



class CtrlC(QuietStrategy):
    """Presses Ctrl-C on its 20th candle."""

    rows = 0

    async def on_candle_closed(self, trader, topic, symbol):
        self.rows += 1
        if self.rows == 20:
            signal.raise_signal(signal.SIGINT)

    async def on_backtest_complete(self, trader):
        pass


def test_the_task_of_a_backtest_stopped_by_ctrl_c_kept_with_its_error_holds_on_to_no_strategy(monkeypatch):
    """The task of start() keeps the KeyboardInterrupt it ended with, and
    that error's traceback the frames it came through: none of them keeps
    the strategy (nor the engine) once its runtime is gone. Kept to the end
    of the program, they would hold the run's objects past the
    interpreter's own."""
    start = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                           active_order_interval=60, data_count=3, start_time=start,
                           end_time=start + dt.timedelta(days=1), initial_capital=1e4, api_key="data-key",
                           api_secret="data-secret")
    kept, gone = [], []

    async def main():
        service = await start_service("data-key", "data-secret")
        try:
            for name, value in dict(service.env, ORVANE_BYBIT_REST_URL=service.rest_url).items():
                monkeypatch.setenv(name, value)
            strategy, runtime = CtrlC(), Runtime()
            await runtime.connect(config, strategy)
            await runtime.setup_backtest()
            gone.append(weakref.ref(strategy))
            kept.append(asyncio.ensure_future(runtime.start()))
            del strategy, runtime
            await kept[0]
        finally:
            await service.close()

    with pytest.raises(KeyboardInterrupt):
        asyncio.run(main())
    # The engine lets go of the strategy once it has shut down.
    for _ in range(500):
        gc.collect()
        if gone[0]() is None:
            break
        time.sleep(0.01)
    assert type(kept[0].exception()) is KeyboardInterrupt and gone[0]() is None


# Ctrl-C raised out of a loop the program runs itself (as a script or
# IPython does), the runtime in a module variable, the loop left open. In
# "task" the handler's KeyboardInterrupt ends its task, which the loop keeps
# with its traceback. In "setup" the parent sends 3,000 SIGINTs while the
# data service holds setup_backtest()'s first request: the first cancels the
# call, a later one raises KeyboardInterrupt in the main thread, at once or
# once the call is over.
SIGNALLED_OWN_LOOP = r"""
import asyncio, datetime as dt, sys
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

class Backtested(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass

config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                       active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(minutes=6),
                       initial_capital=1e4, api_key="data-key", api_secret="data-secret")
runtime = Runtime()
loop = asyncio.new_event_loop()
loop.run_until_complete(runtime.connect(config, Backtested()))

async def interrupted():
    raise KeyboardInterrupt

if sys.argv[1] == "task":
    loop.run_until_complete(interrupted())
else:
    loop.call_later(0.2, lambda: print("set-up under way", flush=True))
    loop.run_until_complete(runtime.setup_backtest())
"""


@pytest.mark.parametrize("how, runs", [("task", 3), ("setup", 8)])
def test_a_program_ended_by_ctrl_c_out_of_its_own_loop_reports_no_leak_at_its_exit(tmp_path, candles, how, runs):
    """What holds the runtime (the program's globals, through the loop's
    task and its traceback, or through the strategy a cancelled call's
    engine work still holds) is freed at the exit: no leak is reported."""

    async def run_child():
        service = await start_service("data-key", "data-secret", csv_dir=str(candles))
        service.control.stall_rest(count=1, seconds=3)
        env = dict(os.environ, **service.env, ORVANE_BYBIT_REST_URL=service.rest_url,
                   PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
        env.pop("ORVANE_BROKER_CODE", None)
        try:
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", SIGNALLED_OWN_LOOP, how, cwd=tmp_path,
                                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                if how == "setup":
                    assert await asyncio.wait_for(child.stdout.readline(), 30) == b"set-up under way\n"
                    # Through a descriptor of the child's own: its number may
                    # be another process's once it has been reaped, which
                    # asyncio's watcher does as soon as it has ended.
                    pidfd = os.pidfd_open(child.pid)
                    try:
                        for _ in range(3000):
                            signal.pidfd_send_signal(pidfd, signal.SIGINT)
                    except ProcessLookupError:
                        pass  # it has ended
                    finally:
                        os.close(pidfd)
                _, err = await asyncio.wait_for(child.communicate(), 60)
            except BaseException:
                with contextlib.suppress(ProcessLookupError):
                    child.kill()
                await child.wait()
                raise
            return child.returncode, err.decode()
        finally:
            await service.close()

    # The exit's race with the engine's work showed in some runs, not all.
    for run in range(runs):
        code, err = asyncio.run(run_child())
        assert code == -signal.SIGINT, (run + 1, err)
        assert "nanobind" not in err and "leaked" not in err, (run + 1, err)
        if how == "setup":
            # The storm's last signals may interrupt the interpreter's own
            # printing of the traceback ("lost sys.stderr", a signal
            # wake-up not written), as in any program.
            assert "KeyboardInterrupt" in err, (run + 1, err)
            continue
        # A traceback's own lines are indented; its head, the lines joining
        # chained ones and its last line are not.
        heads = [line for line in err.splitlines() if line and not line.startswith(" ")]
        assert heads == ["Traceback (most recent call last):", "KeyboardInterrupt"], (run + 1, err)


# A call left under way on a loop the program runs itself, the loop left
# open: the program runs its loop until the parent writes a line, then falls
# off its end. argv[1] names the call ("start-live" with the keys file in
# argv[2]), "@thread" after it for a loop on a daemon thread that still runs
# then; a backtest's start() is under way from its 20th row on.
PENDING_ON_OWN_LOOP = PROLOGUE + PLAYING.replace("SAYS", "under way") + r"""
from orvane.runtime import Runtime
from testing.live_setup import live_config

call, where = sys.argv[1].partition("@")[::2]
runtime = Runtime()
loop = asyncio.new_event_loop()
if where == "thread":
    # The loop runs on a daemon thread of the program's, which the
    # interpreter's end stops where it stands.
    import threading
    threading.Thread(target=loop.run_forever, daemon=True).start()
    run = lambda awaitable: asyncio.run_coroutine_threadsafe(awaitable, loop).result()
    make_task = lambda awaitable: asyncio.run_coroutine_threadsafe(awaitable, loop)
else:
    run, make_task = loop.run_until_complete, loop.create_task
if call == "start-live":
    config = live_config(sys.argv[2], "data-key", "data-secret")
else:
    config = backtest(T0 + dt.timedelta(days=7 if call == "start-backtest" else 0, minutes=6))
run(runtime.connect(config, Playing()))
if call == "start-backtest":
    run(runtime.setup_backtest())
task = make_task(getattr(runtime, call.partition("-")[0])())
if call != "start-backtest":
    print("under way", flush=True)
if where == "thread":
    sys.stdin.readline()
else:
    told = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: told.done() or told.set_result(None))
    loop.run_until_complete(told)
    loop.remove_reader(sys.stdin.fileno())
print("left", task.done(), flush=True)
"""


@pytest.mark.parametrize("call", ["setup_backtest", "start-backtest", "start-live", "start-backtest@thread",
                                  "start-live@thread"])
def test_a_program_that_exits_with_a_call_under_way_on_its_own_loop_reports_no_leak(tmp_path, monkeypatch, call):
    """What watches the call for Ctrl-C holds it past the end of the
    program: the call's future, whose task holds the runtime, or the task
    that plays the backtest. The data service holds the first request of
    setup_backtest() and of a live start() to the end. Nothing is reported
    at the exit."""
    from testing.live_setup import bybit_keys_file, local_services

    keys = bybit_keys_file(tmp_path, "key", "secret")
    stalled = not call.startswith("start-backtest")

    async def run_child():
        async with local_services(monkeypatch, "data-key", "data-secret", "key", "secret") as (service, _):
            if stalled:
                service.control.stall_rest(count=1, seconds=60)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", PENDING_ON_OWN_LOOP, call, str(keys),
                                                         cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                assert await asyncio.wait_for(child.stdout.readline(), 60) == b"under way\n"
                # The held request has come in.
                for _ in range(3000):
                    if not service.control.rest_faults:
                        break
                    await asyncio.sleep(0.01)
                held = not service.control.rest_faults
                child.stdin.write(b"go\n")
                out, err = await asyncio.wait_for(child.communicate(), 60)
            except BaseException:
                with contextlib.suppress(ProcessLookupError):
                    child.kill()
                await child.wait()
                raise
            return held, child.returncode, out.decode(), err.decode()

    for run in range(3):
        held, code, out, err = asyncio.run(run_child())
        assert (held, code, out) == (True, 0, "left False\n"), (run + 1, err)
        assert "nanobind" not in err and "leaked" not in err, (run + 1, err)
