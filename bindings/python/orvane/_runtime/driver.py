"""The task that plays a backtest on the strategy's loop, and the watch of
SIGINT and SIGTERM while a run's start() goes.

`driver.advance(outcome)` runs the playback as far as it can without
waiting; it returns None at the end, ... once the rows played without a wait
took their turn, or what the task must await before it can go on:
(awaitable, first yielded value, whether the coroutine already ran to its
first suspension, the time left of its limit or None, the whole limit or
None). The outcome passed back is (0, value), (1, exception) or (3, None)
when the time limit ran out (the handler is then cancelled, and its
cancellation has run).
"""

from __future__ import annotations

import asyncio
import contextvars
import threading
import types
from types import FrameType
from typing import Any, Awaitable, Callable, Generator, Optional, Protocol

from orvane._bridge import signals as _signals


class Driver(Protocol):
    """The extension module's playback of one backtest."""

    def begin(self) -> None: ...
    def advance(self, outcome: Optional[tuple[int, Any]]) -> Any: ...
    def result(self) -> Any: ...
    def interrupt(self, signum: int) -> None: ...
    def interrupted(self) -> bool: ...
    def raised(self) -> Optional[BaseException]: ...
    def cancel(self) -> None: ...
    def cancel_stopped(self) -> bool: ...
    def cancelled(self) -> None: ...
    def close(self) -> None: ...


def _hold_nothing(task: asyncio.Task[Any]) -> asyncio.Task[Any]:
    return task


# Holds a task until it ends; set by the extension module as it imports this
# one (its tasks share one holder).
_hold: Callable[[asyncio.Task[Any]], asyncio.Task[Any]] = _hold_nothing

# The message of the cancel that stands for a second Ctrl-C: the awaited
# handler gets KeyboardInterrupt in its place.
_CTRL_C = "Ctrl-C"


def _is_ctrl_c(exc: BaseException) -> bool:
    return isinstance(exc, asyncio.CancelledError) and exc.args == (_CTRL_C,)


@types.coroutine
def _resume(coro: Any, yielded: Any) -> Generator[Any, Any, Any]:
    # Carries on a coroutine that was stepped once by hand, exactly as
    # `await` would: every value it yields goes to the task, every value or
    # exception the task sends goes back to it.
    while True:
        try:
            sent = yield yielded
        except GeneratorExit:
            coro.close()
            raise
        except BaseException as exc:
            if _is_ctrl_c(exc):
                exc = KeyboardInterrupt()
            try:
                yielded = coro.throw(exc)
            except StopIteration as stop:
                return stop.value
        else:
            try:
                yielded = coro.send(sent)
            except StopIteration as stop:
                return stop.value


async def _awaited(awaitable: Awaitable[Any], yielded: Any, suspended: bool) -> tuple[int, Any]:
    # The handler's outcome. A KeyboardInterrupt or SystemExit it ends with
    # (a second Ctrl-C, or its own) is its outcome too: out of a task asyncio
    # would let it leave the event loop at once, past the run.
    try:
        if suspended:
            return (0, await _resume(awaitable, yielded))
        return (0, await awaitable)
    except (KeyboardInterrupt, SystemExit) as exc:
        return (1, exc)
    except asyncio.CancelledError as exc:
        if _is_ctrl_c(exc):
            return (1, KeyboardInterrupt())
        raise


class _Waiting:
    """The handler task the playback awaits, if any."""
    task: Optional[asyncio.Task[tuple[int, Any]]] = None


async def _outcome(loop: asyncio.AbstractEventLoop, waiting: _Waiting, awaitable: Awaitable[Any], yielded: Any,
                   suspended: bool, limit: Optional[float], whole: Optional[float]) -> tuple[int, Any]:
    try:
        task = loop.create_task(_awaited(awaitable, yielded, suspended))
    except Exception as exc:
        return (1, exc)
    # Held until it ends, also once abandoned: nothing else may refer to it.
    _hold(task)
    # Waiting through asyncio.wait leaves the handler running when this task
    # is cancelled: it is abandoned, not cancelled.
    waiting.task = task
    try:
        done, _ = await asyncio.wait((task,), timeout=limit)
        if not done:
            # The run ends: nothing the handler does later can count. Its
            # cancellation runs before the run's end is told (for a whole
            # limit more at the most, should it hold out against the cancel).
            task.cancel()
            await asyncio.wait((task,), timeout=whole)
            if task.done() and not task.cancelled():
                task.exception()
            return (3, None)
    finally:
        waiting.task = None
    if task.cancelled():
        # What the handler raised, or the cancel of what it awaited: its
        # failure, told with its own text.
        try:
            task.result()
        except asyncio.CancelledError as cancelled:
            return (1, cancelled)
    failure = task.exception()
    if failure is not None:
        return (1, failure)
    return task.result()


def watch_future(loop: asyncio.AbstractEventLoop, future: asyncio.Future[Any],
                 on_signal: Callable[[int], None]) -> asyncio.Future[Any]:
    """While `future` is pending, SIGINT and SIGTERM run `on_signal(signum)`
    on the loop (through the process's one signal owner, shared with every
    other run going). Returns `future`."""
    def deliver(signum: int, frame: Optional[FrameType]) -> None:
        try:
            loop.call_soon_threadsafe(on_signal, signum)
        except RuntimeError:
            pass  # the loop is closed: its run is over

    end = _signals.watch(loop, deliver, future)
    if end is not None:
        future.add_done_callback(lambda _: end())
    return future


def _in_handler(frame: Optional[FrameType]) -> bool:
    # Whether `frame` runs inside a handler the playback called: one the
    # driver calls itself (under drive) or one awaited as a task.
    while frame is not None:
        if frame.f_code in _HANDLER_CALLERS:
            return True
        frame = frame.f_back
    return False


def watch_stop_signals(driver: Driver, loop: asyncio.AbstractEventLoop,
                       waiting: _Waiting) -> Optional[Callable[[], None]]:
    """Ctrl-C or SIGTERM asks `driver` to stop before its next row. The
    handler runs at the main thread's next bytecode, whatever the loop is
    doing: a handler that keeps the loop busy does not hold the stop back.
    The signals come through the process's one signal owner, shared with
    every other run going (on another thread's loop, on that loop). A second
    signal, of either kind, raises KeyboardInterrupt in the handler that
    hangs, and this run takes no more signals: where the program is when
    that handler runs, or at the handler's await (`waiting.task`) when the
    loop waits. Returns the function that ends the watch, or None where
    signals cannot be watched."""
    asked = False
    # A run on another thread's loop is given the signals on that loop,
    # never in the main thread's frames.
    on_main = threading.current_thread() is threading.main_thread()

    def on_signal(signum: int, frame: Optional[FrameType]) -> None:
        nonlocal asked
        if not asked:
            asked = True
            driver.interrupt(signum)
            return
        if end is not None:
            end()
        task = waiting.task
        if task is not None and not task.done() and not (on_main and _in_handler(frame)):
            loop.call_soon_threadsafe(task.cancel, _CTRL_C)
            return
        if on_main:
            raise KeyboardInterrupt

    end = _signals.watch(loop, on_signal, asyncio.current_task(loop))
    return end


class _Playing(asyncio.Task[Any]):
    """The task that plays a backtest. While handlers finish without
    waiting it plays row after row in one step, and a task sees a cancel only
    when it next waits: a cancel asked for meanwhile (by a handler, or by a
    signal handler that cancels the task awaiting start()) is passed to the
    driver, which stops before its next row."""

    _driver: Optional[Driver] = None

    def cancel(self, msg: Any = None) -> bool:
        if not self.done() and self._driver is not None:
            self._driver.cancel()
        return super().cancel(msg)


def _let_go(task: Any) -> None:
    task._driver = None


def play(driver: Driver, loop: asyncio.AbstractEventLoop, context: contextvars.Context) -> asyncio.Task[Any]:
    task = _Playing(drive(driver, loop), loop=loop, context=context)
    task._driver = driver
    _hold(task)
    # The task (kept by whoever awaited it, with what it raised) does not
    # keep the driver past the run.
    task.add_done_callback(_let_go)
    return task


async def drive(driver: Driver, loop: asyncio.AbstractEventLoop) -> tuple[Any, bool, Optional[BaseException]]:
    # One turn of the loop before the run begins: a task that awaits start()
    # from its first step (asyncio.create_task(runtime.start())) then waits
    # on this one before a row is played, and its cancel reaches the driver.
    await asyncio.sleep(0)
    driver.begin()
    restore = None
    waiting = _Waiting()
    try:
        restore = watch_stop_signals(driver, loop, waiting)
        outcome: Optional[tuple[int, Any]] = None
        while True:
            pending = driver.advance(outcome)
            if pending is None:
                if driver.cancel_stopped():
                    raise asyncio.CancelledError
                return driver.result(), driver.interrupted(), driver.raised()
            outcome = None
            if pending is ...:
                # Rows played a while without a wait: the loop's other tasks
                # get their turn. The first pass runs what is ready and the
                # timers that are due, which only wake their tasks; the
                # second runs those tasks; the third lets this one go on.
                await asyncio.sleep(0)
                await asyncio.sleep(0)
                await asyncio.sleep(0)
                continue
            outcome = await _outcome(loop, waiting, *pending)
    except asyncio.CancelledError:
        driver.cancelled()
        raise
    finally:
        if restore is not None:
            restore()
        driver.close()
        # Let go here, not only by the task's done callback: a loop stopped
        # at once (a KeyboardInterrupt let out of it) runs no more callbacks.
        _let_go(asyncio.current_task(loop))
        # The traceback of what the run raises keeps this frame: it holds
        # no driver.
        del driver, restore, waiting


_HANDLER_CALLERS = frozenset((drive.__code__, _resume.__code__, _awaited.__code__))


async def start(task: asyncio.Task[tuple[Any, bool, Optional[BaseException]]]) -> Any:
    # The task ends normally after Ctrl-C: a KeyboardInterrupt raised in it
    # would leave the loop at once, past whoever awaits start().
    try:
        performance, interrupted, raised = await task
        if interrupted and raised is None:
            # The runs one signal stopped on this loop end together: asyncio
            # lets the first KeyboardInterrupt out of the loop, and ends the
            # tasks left with a cancel, which would cut their stops short.
            others = _signals.owner.stopping(task.get_loop(), task)
            if others:
                await asyncio.wait(others)
    finally:
        # Nor does the traceback of what start() raises keep the run: the
        # task of start() holds it, and may live to the program's end.
        del task
    if raised is not None:
        # A handler's own KeyboardInterrupt or SystemExit, once the run has
        # stopped for it.
        try:
            raise raised
        finally:
            raised = None
    if interrupted:
        raise KeyboardInterrupt
    return performance
