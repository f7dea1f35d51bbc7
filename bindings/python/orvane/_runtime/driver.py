"""The task that plays a backtest on the strategy's loop, and the watch of
SIGINT and SIGTERM while a run's start() goes.

`driver.advance(outcome)` runs the playback as far as it can without
waiting; it returns None at the end, ... once the rows played without a wait
took their turn, or what the task must await before it can go on:
(awaitable, first yielded value, whether the coroutine already ran to its
first suspension, the time left of its limit or None, the whole limit or
None). The task awaits it itself, as it would any coroutine it awaits. The
outcome passed back is (0, value), (1, exception), (2, None) when the
handler ended with a cancel of start() (the run stops before its next row,
the row under way played out), or (3, None) when the time limit ran out
(the handler is then cancelled, and its cancellation has run or it was left
to run on).
"""

from __future__ import annotations

import asyncio
import contextvars
import threading
import types
from types import FrameType
from typing import Any, Awaitable, Callable, Generator, Optional, Protocol

from orvane._bridge import signals as _signals
from orvane._runtime.handler import ENDS_PROGRAM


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

# The messages of the cancels the playback makes of its own task while a
# handler is awaited in it, each taken back where it is taken: a second
# Ctrl-C (the handler gets KeyboardInterrupt in its place) and the handler's
# time limit (the handler gets the plain CancelledError a wait_for would
# give it).
_CTRL_C = "Ctrl-C"
_LIMIT = "the handler's time limit"
_OWN = frozenset(((_CTRL_C,), (_LIMIT,)))


class _Waiting:
    """The task a second Ctrl-C cancels while a handler is awaited."""
    task: Optional[asyncio.Task[Any]] = None


class _Awaiting:
    """The handler the playback task awaits in itself, and its limit."""

    def __init__(self, task: asyncio.Task[Any]) -> None:
        self.task = task
        self.expired = False  # the limit ran out
        # The handler holding out against its limit's cancel, in a task of
        # its own.
        self.rest: Optional[asyncio.Task[None]] = None

    def expire(self) -> None:
        self.expired = True
        self.task.cancel(_LIMIT)


@types.coroutine
def _resume(it: Any, yielded: Any, awaiting: Optional[_Awaiting]) -> Generator[Any, Any, Any]:
    # Carries on an awaitable that was stepped once by hand, exactly as
    # `await` would: every value it yields goes to the task, every value or
    # exception the task sends goes back to it. The playback's own cancels
    # (with `awaiting`, the task that awaits it) are taken back and become
    # what they stand for; a handler that goes on after its limit's cancel
    # goes on in a task of its own.
    while True:
        limit = False
        try:
            sent = yield yielded
        except GeneratorExit:
            it.close()
            raise
        except BaseException as exc:
            if awaiting is not None and isinstance(exc, asyncio.CancelledError) and exc.args in _OWN:
                awaiting.task.uncancel()
                limit = exc.args == (_LIMIT,)
                exc = asyncio.CancelledError() if limit else KeyboardInterrupt()
            try:
                yielded = it.throw(exc)
            except StopIteration as stop:
                return stop.value
            if limit and awaiting is not None:
                awaiting.rest = _hold(awaiting.task.get_loop().create_task(_rest(it, yielded)))
                return None
        else:
            try:
                yielded = it.send(sent)
            except StopIteration as stop:
                return stop.value


async def _rest(it: Any, yielded: Any) -> None:
    try:
        await _resume(it, yielded, None)
    except BaseException:
        pass  # its run has ended: there is nothing left to tell


async def _inline(task: _Playing, waiting: _Waiting,
                  awaitable: Any, yielded: Any, started: bool, limit: Optional[float],
                  whole: Optional[float]) -> tuple[int, Any]:
    # The handler's outcome, awaited in the playback's own task, where its
    # first step ran: what it entered then (an asyncio.timeout, a TaskGroup,
    # a wait_for) and the context variables it sets belong to this task, as
    # they would to any task awaiting a coroutine. One of ENDS_PROGRAM it
    # ends with (a second Ctrl-C, or its own) is its outcome too. A cancel of
    # start() reaches it as it would any awaited coroutine, and whatever it
    # does with it (or its time limit meanwhile) the run stops once the row
    # under way is played out; any other cancel of the task (its own, a
    # timeout's, a task group's) is the handler's to take, and one it lets
    # through is its failure.
    try:
        if started:
            it = awaitable
        else:
            it = awaitable.__await__()
            yielded = it.send(None)
    except StopIteration as stop:
        return (0, stop.value)
    except (Exception, *ENDS_PROGRAM) as exc:
        return (1, exc)
    awaiting = _Awaiting(task)
    timer = task.get_loop().call_later(limit, awaiting.expire) if limit is not None else None
    waiting.task = task
    try:
        value = await _resume(it, yielded, awaiting)
        outcome: tuple[int, Any] = (0, value)
    except ENDS_PROGRAM as exc:
        outcome = (1, exc)
    except asyncio.CancelledError as exc:
        # The run's cancel, or the handler's own (of itself or of what it
        # awaited): its failure.
        outcome = (2, None) if task.run_cancelled else (1, exc)
    except Exception as exc:
        outcome = (1, exc)
    finally:
        waiting.task = None
        if timer is not None:
            timer.cancel()
    if awaiting.rest is not None:
        # The run ends: nothing the handler does later can count. Its
        # cancellation runs before the run's end is told, for a whole limit
        # more at the most; past it, it is left to run on.
        await asyncio.wait((awaiting.rest,), timeout=whole)
    if awaiting.expired:
        return (2, None) if task.run_cancelled else (3, None)
    return outcome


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
    # driver calls itself (under drive) or one the task awaits.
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
    when it next waits: a cancel of start() asked for meanwhile (by a
    handler, or by a signal handler that cancels the task awaiting start())
    is passed to the driver at once (cancel_run), which stops before its next
    row. A handler the task awaits gets the cancel at its await, as any
    awaited coroutine does."""

    _driver: Optional[Driver] = None
    run_cancelled = False  # start() was cancelled

    def cancel_run(self, msg: Any = None) -> bool:
        """A cancel of start(): the run stops before its next row whatever
        the handler it awaits does with the cancel."""
        if not self.done() and self._driver is not None:
            self.run_cancelled = True
            self._driver.cancel()
        return self.cancel(msg)


class _RunEnd(asyncio.Future[Any]):
    """What start() awaits of the playback's task: its outcome once it ends.
    A cancel of start() is the run's (cancel_run), which a handler's own
    cancels of that task (a timeout's, a task group's) are not; start() is
    cancelled once the run has ended."""

    def __init__(self, task: _Playing) -> None:
        super().__init__(loop=task.get_loop())
        self._task: Optional[_Playing] = task
        task.add_done_callback(self._take)

    def cancel(self, msg: Any = None) -> bool:
        if self.done() or self._task is None:
            return False
        return self._task.cancel_run(msg)

    def _take(self, task: asyncio.Task[Any]) -> None:
        self._task = None
        if self.done():
            return
        if task.cancelled():
            try:
                task.result()
            except asyncio.CancelledError as cancelled:
                super().cancel(*cancelled.args[:1])
            return
        failure = task.exception()
        if failure is not None:
            self.set_exception(failure)
        else:
            self.set_result(task.result())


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
    task = asyncio.current_task(loop)
    assert isinstance(task, _Playing)  # made by play()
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
            outcome = await _inline(task, waiting, *pending)
    except asyncio.CancelledError:
        driver.cancelled()
        raise
    finally:
        if restore is not None:
            restore()
        driver.close()
        # Let go here, not only by the task's done callback: a loop stopped
        # at once (a KeyboardInterrupt let out of it) runs no more callbacks.
        _let_go(task)
        # The traceback of what the run raises keeps this frame: it holds
        # no driver.
        del driver, restore, waiting, task


_HANDLER_CALLERS = frozenset((drive.__code__, _resume.__code__, _inline.__code__))


async def start(task: _Playing) -> Any:
    # The task ends normally after Ctrl-C: a KeyboardInterrupt raised in it
    # would leave the loop at once, past whoever awaits start().
    try:
        performance, interrupted, raised = await _RunEnd(task)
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
