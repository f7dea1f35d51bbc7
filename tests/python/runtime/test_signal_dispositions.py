"""What the engine does with SIGINT and SIGTERM is bounded by what the program
left them as: a handler C code set with sigaction stays, the engine's own
handler called after the runs (a program chained to it, or set it back) does
what the handler it replaced would, and SIGTERM left at its default stops
connect() and setup_backtest() under asyncio.run too, a PID namespace's init
included. Each case runs in a child process, whose dispositions are its own."""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from testing.datasource_service import start_service

ROOT = Path(__file__).resolve().parents[3]
DATA_KEY, DATA_SECRET = "data-key", "data-secret"


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]), **extra)
    env.pop("ORVANE_BROKER_CODE", None)
    return env


# A six-minute backtest of the `candles` folder; `Strategy.at_row(n)` runs at
# each row (a coroutine function the child sets).
BACKTEST = r"""
import asyncio, datetime as dt, json, logging, os, signal, sys
logging.disable(logging.CRITICAL)
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
seen = {"rows": 0}

class Strategy(QuietStrategy):
    async def on_candle_closed(self, trader, topic, symbol):
        seen["rows"] += 1
        await at_row(seen["rows"])

    async def on_backtest_complete(self, trader):
        seen["complete"] = True

async def backtest():
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[],
                           candle_topics=["candles-1m-BTC/USDT-bybit"], active_order_interval=60, data_count=3,
                           start_time=T0, end_time=T0 + dt.timedelta(minutes=6), initial_capital=1e4,
                           api_key="data-key", api_secret="data-secret")
    runtime = Runtime()
    await runtime.connect(config, Strategy())
    await runtime.setup_backtest()
    try:
        await runtime.start()
        seen["end"] = "returned"
    except KeyboardInterrupt:
        seen["end"] = "KeyboardInterrupt"
"""


async def run_child(code, args, candles, prefix=(), stall=0, meanwhile=None):
    """The child's exit code, output and errors, run (after `prefix`) beside
    the data service of `candles`, whose first request is answered `stall`
    seconds late; `meanwhile(child)` is awaited once it has started."""
    service = await start_service(DATA_KEY, DATA_SECRET, csv_dir=str(candles))
    if stall:
        service.control.stall_rest(count=1, seconds=stall)
    try:
        env = child_env(**service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
        child = await asyncio.create_subprocess_exec(*prefix, sys.executable, "-c", code, *args, cwd=candles.parent,
                                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if meanwhile is not None:
                await meanwhile(child)
            out, err = await asyncio.wait_for(child.communicate(), 90)
        except BaseException:
            child.kill()
            await child.wait()
            raise
        return child.returncode, out.decode(), err.decode()
    finally:
        await service.close()


# During the run the program chains its own handler to the one it finds
# (the engine's), or keeps that one and sets it back after the run; then the
# signal comes, inside asyncio.run (its main task still going) or after it.
AFTER_THE_RUN = BACKTEST + r"""
way, signum, when = sys.argv[1], signal.Signals[sys.argv[2]], sys.argv[3]
found = []

async def at_row(n):
    if n != 1:
        return
    found.append(signal.getsignal(signum))
    if way == "chain":
        def chained(s, frame):
            seen["chained"] = seen.get("chained", 0) + 1
            found[0](s, frame)
        signal.signal(signum, chained)
    else:
        signal.signal(signum, lambda s, frame: None)

async def main():
    await backtest()
    if way == "restore":
        signal.signal(signum, found[0])
    if when == "in asyncio.run":
        try:
            signal.raise_signal(signum)
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen["main task"] = "cancelled"
            raise

try:
    asyncio.run(main())
    if when == "after asyncio.run":
        signal.raise_signal(signum)
    seen["after"] = "went on"
except KeyboardInterrupt:
    seen["after"] = "KeyboardInterrupt"
except RecursionError:
    seen["after"] = "RecursionError"
print(json.dumps(seen), flush=True)
"""


@pytest.mark.parametrize("way", ["chain", "restore"])
@pytest.mark.parametrize("signame, when, after", [
    # Python's own Ctrl-C handler, or asyncio.run's while its task goes (it
    # cancels that task, and asyncio.run raises KeyboardInterrupt).
    ("SIGINT", "after asyncio.run", {"after": "KeyboardInterrupt"}),
    ("SIGINT", "in asyncio.run", {"after": "KeyboardInterrupt", "main task": "cancelled"}),
    # SIGTERM's default action: the process ends by it.
    ("SIGTERM", "after asyncio.run", None),
])
def test_the_engines_handler_after_the_runs_acts_as_the_one_it_replaced(way, signame, when, after, candles):
    code, out, err = asyncio.run(run_child(AFTER_THE_RUN, [way, signame, when], candles))
    if after is None:
        assert code == -signal.SIGTERM, (out, err)
        return
    assert code == 0, err
    seen = json.loads(out.splitlines()[-1])
    assert (seen["end"], seen["rows"], seen.get("complete")) == ("returned", 6, True), seen
    assert {k: seen[k] for k in after} == after, seen
    if way == "chain":
        assert seen["chained"] == 1, seen


C_HANDLER = r"""
#include <signal.h>
#include <string.h>
static volatile sig_atomic_t calls;
static void on_signal(int signum) { (void)signum; calls++; }
int install(int signum) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  return sigaction(signum, &action, 0);
}
int installed(int signum) {
  struct sigaction action;
  return sigaction(signum, 0, &action) == 0 && action.sa_handler == on_signal;
}
int count(void) { return calls; }
"""


@pytest.fixture(scope="module")
def c_handler(tmp_path_factory):
    """A shared library whose install(signum) sets a handler of its own with
    sigaction, as a profiler, a crash reporter or an embedding host does."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("c_handler")
    (folder / "handler.c").write_text(C_HANDLER)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(folder / "handler.so"), str(folder / "handler.c")], check=True)
    return folder / "handler.so"


# The C handler is set before the run; at the run's third row the process
# sends itself the signal.
C_HANDLED = BACKTEST + r"""
import ctypes
lib = ctypes.CDLL(sys.argv[1])
signum = signal.Signals[sys.argv[2]]
assert lib.install(int(signum)) == 0

async def at_row(n):
    if n == 3:
        os.kill(os.getpid(), signum)
        await asyncio.sleep(0.05)

# Not asyncio.run, which sets a Ctrl-C handler of its own over the C one.
loop = asyncio.new_event_loop()
loop.run_until_complete(backtest())
loop.close()
seen.update(calls=lib.count(), kept=lib.installed(int(signum)))
print(json.dumps(seen), flush=True)
"""


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_handler_set_in_c_with_sigaction_stays_through_a_run(signame, c_handler, candles):
    code, out, err = asyncio.run(run_child(C_HANDLED, [str(c_handler), signame], candles))
    assert code == 0, err
    seen = json.loads(out.splitlines()[-1])
    assert seen == {"rows": 6, "complete": True, "end": "returned", "calls": 1, "kept": 1}, seen


# connect() (a live one, to an exchange and a data service that accept and
# never answer) or a cold setup_backtest() (its first request answered 5 s
# late) under asyncio.run; once the call is under way the child says so and
# the test sends it SIGTERM. argv[2] is what SIGINT was left as.
HELD_CALL = r"""
import asyncio, datetime as dt, json, logging, os, pathlib, signal, socket, sys
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.live_setup import bybit_keys_file, live_config
from testing.quiet_strategy import QuietStrategy

call, sigint = sys.argv[1], sys.argv[2]
if sigint == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
lines = []

class Told(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())

logging.getLogger("orvane").addHandler(Told())
logging.getLogger("orvane").setLevel(logging.INFO)
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

class Backtesting(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass

async def the_call(runtime):
    global silent
    if call == "connect":
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(50)
        address = "127.0.0.1:%d" % silent.getsockname()[1]
        os.environ.update(ORVANE_BYBIT_REST_URL="http://" + address, ORVANE_BYBIT_WS_URL="ws://" + address,
                          DATASOURCE_RESTFUL_HOST="http://" + address, DATASOURCE_WS_URL="ws://" + address)
        config = live_config(bybit_keys_file(pathlib.Path.cwd(), "key", "secret"), "data-key", "data-secret")
        return asyncio.ensure_future(runtime.connect(config, QuietStrategy()))
    config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                           active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(minutes=6),
                           initial_capital=1e4, api_key="data-key", api_secret="data-secret")
    await runtime.connect(config, Backtesting())
    return asyncio.ensure_future(runtime.setup_backtest())

async def main():
    runtime = Runtime()
    task = await the_call(runtime)
    # Under way once the call has set up its watch (or, without one, after
    # a while).
    for _ in range(100):
        if task.done() or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
            break
        await asyncio.sleep(0.01)
    print("under way", flush=True)
    await task

try:
    asyncio.run(main())
    end = "returned"
except KeyboardInterrupt:
    end = "KeyboardInterrupt"
print(json.dumps({"end": end, "pid": os.getpid(), "sigterm back": signal.getsignal(signal.SIGTERM) is signal.SIG_DFL,
                  "told": [line for line in lines if line.startswith("Received")]}), flush=True)
"""


def in_pid_namespace():
    # The unshare binary, and the right to make a PID namespace.
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    tried = subprocess.run([unshare, "--pid", "--fork", "true"], capture_output=True)
    return [unshare, "--pid", "--fork"] if tried.returncode == 0 else None


def inner_pid(outer):
    # The PID 1 `unshare --fork` started, as this namespace numbers it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            children = Path(f"/proc/{outer}/task/{outer}/children").read_text().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise AssertionError("unshare started no child")


@pytest.mark.parametrize("where", ["process", "PID 1"])
@pytest.mark.parametrize("sigint", ["default", "ignored"])
@pytest.mark.parametrize("call", ["connect", "setup_backtest"])
def test_sigterm_stops_connect_and_a_cold_setup_under_asyncio_run(call, sigint, where, candles):
    prefix = []
    if where == "PID 1":
        prefix = in_pid_namespace()
        if prefix is None:
            pytest.skip("no PID namespace may be made here")

    async def terminate(child):
        assert await asyncio.wait_for(child.stdout.readline(), 60) == b"under way\n"
        os.kill(inner_pid(child.pid) if prefix else child.pid, signal.SIGTERM)

    code, out, err = asyncio.run(run_child(HELD_CALL, [call, sigint], candles, prefix, stall=5, meanwhile=terminate))
    assert code == 0, err
    seen = json.loads(out.splitlines()[-1])
    qualname = "Runtime.connect" if call == "connect" else "Runtime.setup_backtest"
    assert seen == {"end": "KeyboardInterrupt", "pid": 1 if prefix else seen["pid"], "sigterm back": True,
                    "told": [f"Received SIGTERM, stopping {qualname}()"]}, seen


# A call whose result and a SIGTERM come in one turn of the loop: the signal's
# cancel is scheduled before the result wakes the call, and then finds
# nothing left to cancel. The signal still stops the program (the call
# raises KeyboardInterrupt, as for a signal a moment before).
RESULT_AND_SIGNAL = r"""
import asyncio, json, logging, signal, sys, threading
from orvane._bridge import signals
from orvane._bridge.coroutine import coroutine_function

lines = []
class Told(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger("orvane").addHandler(Told())
logging.getLogger("orvane").setLevel(logging.INFO)
connect = coroutine_function("Runtime.connect", signals.owner)

async def main():
    loop = asyncio.get_running_loop()
    made = loop.create_future()

    def result_and_signal():
        signal.raise_signal(signal.SIGTERM)
        for _ in range(1000):  # the main thread's handler runs meanwhile
            pass
        made.set_result("connected")
    loop.call_soon(result_and_signal)
    return await connect(lambda: made)

try:
    end = asyncio.run(main())
except KeyboardInterrupt:
    end = "KeyboardInterrupt"
print(json.dumps({"end": end, "sigterm back": signal.getsignal(signal.SIGTERM) is signal.SIG_DFL,
                  "told": [line for line in lines if line.startswith("Received")]}), flush=True)
"""


def test_a_sigterm_as_a_call_ends_stops_the_program():
    done = subprocess.run([sys.executable, "-c", RESULT_AND_SIGNAL], env=child_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "end": "KeyboardInterrupt", "sigterm back": True, "told": ["Received SIGTERM, stopping Runtime.connect()"]}


# The program runs its own loop, leaves setup_backtest() under way on it (the
# data service holds its first answer) and goes on outside the loop: a sleep,
# as a prompt or an exit would.
STOPPED_LOOP = r"""
import asyncio, datetime as dt, json, logging, os, signal, sys, time, traceback
logging.disable(logging.CRITICAL)
from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.quiet_strategy import QuietStrategy

class Backtested(QuietStrategy):
    async def on_backtest_complete(self, trader):
        pass

T0 = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
loop = asyncio.new_event_loop()
service = loop.run_until_complete(start_service("data-key", "data-secret"))
service.control.stall_rest(count=1, seconds=60)
os.environ.update(service.env, ORVANE_BYBIT_REST_URL=service.rest_url)
config = RuntimeConfig(mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=["candles-1m-BTC/USDT-bybit"],
                       active_order_interval=60, data_count=3, start_time=T0, end_time=T0 + dt.timedelta(days=1),
                       initial_capital=1e4, api_key="data-key", api_secret="data-secret")
runtime = Runtime()
loop.run_until_complete(runtime.connect(config, Backtested()))
pending = loop.create_task(runtime.setup_backtest())
loop.run_until_complete(asyncio.sleep(0.2))
start, engine = time.monotonic(), None
try:
    os.kill(os.getpid(), signal.Signals[sys.argv[1]])
    time.sleep(60)
    end = "slept"
except KeyboardInterrupt as exc:
    end = "KeyboardInterrupt"
    # The engine's frames the exception came through, as its traceback shows them.
    engine = [f.name for f in traceback.extract_tb(exc.__traceback__) if "orvane" in f.filename]
print(json.dumps({"end": end, "quick": time.monotonic() - start < 30, "pending": not pending.done(),
                  "engine frames": engine}), flush=True)
os._exit(0)  # the held answer is not waited for
"""


@pytest.mark.parametrize("signame, code, told", [
    ("SIGINT", 0, {"end": "KeyboardInterrupt", "quick": True, "pending": True, "engine frames": ["_on_signal"]}),
    ("SIGTERM", -signal.SIGTERM, None),
])
def test_a_signal_while_the_loop_of_a_pending_call_stands_still_reaches_the_program(signame, code, told):
    """A call's run cannot act on a signal while its loop does not run: the
    signal does what Python's own handling would, where the program is,
    rather than waiting for a loop that may never run again."""
    done = subprocess.run([sys.executable, "-c", STOPPED_LOOP, signame], env=child_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == code, done.stderr
    assert (json.loads(done.stdout.splitlines()[-1]) if told else done.stdout) == (told or "")


async def test_a_signal_landing_while_the_handler_runs_is_taken_after_it():
    """The engine's handler is Python code a second signal can land in: that
    one is taken once the first has been handled, never in its midst (where a
    KeyboardInterrupt raised for it would cut the first one's handling
    short)."""
    from orvane._bridge import signals as _signals

    calls: list[str] = []

    def on_signal(signum, frame):
        calls.append("in")
        if len(calls) == 1:
            signal.raise_signal(signal.SIGTERM)
            for _ in range(10_000):  # bytecodes where the second one lands
                pass
        calls.append("out")

    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        pytest.skip("SIGTERM is not at its default here")
    end = _signals.watch(asyncio.get_running_loop(), on_signal, signals=(signal.SIGTERM,))
    try:
        assert end is not None and signal.getsignal(signal.SIGTERM) is _signals.owner._handler
        signal.raise_signal(signal.SIGTERM)
        for _ in range(10_000):
            if len(calls) == 4:
                break
            await asyncio.sleep(0)
    finally:
        if end is not None:
            end()
    assert calls == ["in", "out", "in", "out"]
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


async def test_a_run_whose_loop_was_closed_under_it_is_over():
    """A call abandoned on a loop the program closed can never end: it holds
    no signal once the runs that can end have ended."""
    from orvane._bridge import signals as _signals

    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        pytest.skip("SIGTERM is not at its default here")
    abandoned = asyncio.new_event_loop()
    end_abandoned = _signals.watch(abandoned, lambda signum, frame: None, signals=(signal.SIGTERM,))
    try:
        assert end_abandoned is not None
        end = _signals.watch(asyncio.get_running_loop(), lambda signum, frame: None, signals=(signal.SIGTERM,))
        abandoned.close()
        assert end is not None and signal.getsignal(signal.SIGTERM) is _signals.owner._handler
        end()
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    finally:
        if end_abandoned is not None:
            end_abandoned()
        abandoned.close()
