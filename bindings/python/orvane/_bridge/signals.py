"""The process's one owner of SIGINT and SIGTERM while runs go."""

from __future__ import annotations

import asyncio
import functools
import os
import signal
import socket
import threading
import weakref
from types import FrameType
from typing import Any, Callable, Optional, Union

Handler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]
OnSignal = Callable[[int, Optional[FrameType]], None]

# The signals that stop a run: Ctrl-C, and what systemd, `docker stop` and
# Kubernetes send.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
_CANNOT = (ValueError, RuntimeError, NotImplementedError, OSError, AttributeError)


def _no_main_call(fn: Callable[[], None]) -> bool:
    return False


# Runs a function on the main thread the next time it runs Python code; set
# by the extension module as it imports this one.
_call_on_main: Callable[[Callable[[], None]], bool] = _no_main_call

# What the system does with a signal, whatever signal.getsignal() says (a
# handler C code set with sigaction reads as SIG_DFL there).
_DEFAULT_ACTION, _IGNORED, _PYTHONS, _FOREIGN = 0, 1, 2, 3
_UNKNOWN = -1


def _unknown_disposition(signum: int) -> int:
    return _UNKNOWN


def _nothing_learnt(signum: int) -> None:
    pass


# Both set by the extension module as it imports this one: the signal's
# disposition as the system holds it, and the note that the signal module
# has just set a Python handler for it (what the system holds then is the
# interpreter's own handler).
_real_disposition: Callable[[int], int] = _unknown_disposition
_python_handler_set: Callable[[int], None] = _nothing_learnt


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


# asyncio.run's own SIGINT handler is functools.partial(runner._on_sigint,
# main_task=task): no public API tells it, or its task, apart. Checked on
# CPython 3.11, 3.12 and 3.13; a Python without it is told at import rather
# than having Ctrl-C under asyncio.run taken for the program's own handler.
_ON_SIGINT = getattr(getattr(asyncio, "Runner", None), "_on_sigint", None)
if _ON_SIGINT is None:
    raise ImportError("orvane cannot tell asyncio.run's own Ctrl-C handler on this Python: asyncio.Runner._on_sigint "
                      "is missing (it was checked on CPython 3.11 to 3.13)", name="orvane._bridge.signals")


def _runner_task(handler: Handler) -> Optional[asyncio.Future[Any]]:
    # The main task of asyncio.run whose own SIGINT handler `handler` is, or
    # None when it is not that handler.
    if not isinstance(handler, functools.partial):
        return None
    if getattr(handler.func, "__func__", None) is not _ON_SIGINT:
        return None
    task = handler.keywords.get("main_task")
    if not isinstance(task, asyncio.Future):
        raise RuntimeError("orvane cannot read asyncio.run's own Ctrl-C handler on this Python: its main_task "
                           "argument is missing (it was checked on CPython 3.11 to 3.13)")
    return task


def _is_pythons_default(signum: int, handler: Handler) -> bool:
    # Whether the engine may take `signum` from `handler`: Python's own
    # disposition (KeyboardInterrupt for Ctrl-C, the system's for SIGTERM)
    # or asyncio.run's own Ctrl-C handler. A signal ignored (SIG_IGN, set or
    # inherited, as a shell starts a background job), one with a handler of
    # the program's (signal.signal, loop.add_signal_handler), or one set up
    # outside Python stays the program's.
    if signum == signal.SIGINT:
        return handler is signal.default_int_handler or _runner_task(handler) is not None
    return handler == signal.SIG_DFL


def _may_take(signum: int, handler: Handler) -> bool:
    # Python's own disposition, as the system holds it too: a handler C code
    # set with sigaction (a profiler's, a crash reporter's, an embedding
    # host's) is the program's, whatever signal.getsignal() says of it.
    if not _is_pythons_default(signum, handler):
        return False
    real = _real_disposition(signum)
    if real == _UNKNOWN:
        return True
    return real == (_DEFAULT_ACTION if handler == signal.SIG_DFL else _PYTHONS)


def _to_put_back(signum: int, handler: Handler) -> Handler:
    # asyncio.run's own SIGINT handler, taken while its main task ran: once
    # that task is done the runner would have put Python's default back had
    # the signal not been taken, so the default is what comes back.
    if signum != signal.SIGINT:
        return handler
    task = _runner_task(handler)
    if task is not None and task.done():
        return signal.default_int_handler
    return handler


class _RunnersHandler:
    """asyncio.run's own Ctrl-C handler as it was taken, kept without keeping
    its main task alive (nor what that task's frames hold)."""

    __slots__ = ("_on_sigint", "_task")

    def __init__(self, handler: Handler, task: asyncio.Future[Any]) -> None:
        assert isinstance(handler, functools.partial)
        self._on_sigint = handler.func
        self._task = weakref.ref(task)

    def now(self) -> Handler:
        # Python's default once the task is done, as asyncio.run puts back.
        task = self._task()
        if task is None or task.done():
            return signal.default_int_handler
        return functools.partial(self._on_sigint, main_task=task)


class _Run:
    __slots__ = ("loop", "on_signal", "on_main", "future", "signals")

    def __init__(self, loop: asyncio.AbstractEventLoop, on_signal: OnSignal, on_main: bool,
                 future: Optional[asyncio.Future[Any]], signals: frozenset[int]) -> None:
        self.loop = loop
        self.on_signal = on_signal
        self.on_main = on_main
        self.future = future
        self.signals = signals  # the signals it is given


class SignalOwner:
    def __init__(self) -> None:
        self._runs: dict[object, _Run] = {}
        # token -> (loop, future) of a run a signal stopped, until it ends
        self._stopping: dict[object, tuple[asyncio.AbstractEventLoop, asyncio.Future[Any]]] = {}
        self._before: Optional[dict[int, Handler]] = None  # while the signals are taken
        # What each signal was last taken from, kept after it was given back:
        # the engine's handler, called with no run given that signal (a
        # program chained to it, or set it back), acts as that one.
        self._replaced: dict[int, Union[Handler, _RunnersHandler]] = {}
        self._wakeup: Optional[tuple[asyncio.AbstractEventLoop, socket.socket, socket.socket]] = None
        self._handler: OnSignal = self._on_signal  # the one object set as the handler
        self._asked = False  # the main thread is asked to put the handlers back
        # While the handler runs, the signals that land meanwhile, taken once
        # it is done (None: it does not run).
        self._landed: Optional[list[int]] = None

    def add(self, loop: asyncio.AbstractEventLoop, on_signal: OnSignal,
            future: Optional[asyncio.Future[Any]] = None,
            signals: tuple[int, ...] = _STOP_SIGNALS) -> Optional[object]:
        on_main = _on_main_thread()
        if on_main:
            if self._before is None:
                if not self._take(loop, signals):
                    return None
            else:
                self._take_more(signals)
        # A run on another thread is given the signals on its own loop while
        # they are taken (by a run of the main thread): it takes nothing, so a
        # program whose only runs are on other threads keeps its handling.
        token = object()
        self._runs[token] = _Run(loop, on_signal, on_main, future, frozenset(signals))
        return token

    def remove(self, token: object) -> None:
        self._runs.pop(token, None)
        self._stopping.pop(token, None)
        self._forget_closed()
        if self._runs or self._before is None:
            return
        if _on_main_thread():
            self._give_back()
        elif not self._asked:
            # Signal handlers are set on the main thread only: it puts them
            # back the next time it runs Python code.
            self._asked = True
            if not _call_on_main(self._give_back_asked):
                self._asked = False  # the next signal does it, then passes itself on

    def runner_takes_sigint(self) -> bool:
        """Whether Ctrl-C now goes to asyncio.run's own handler, which
        cancels its main task (no run has taken the signals)."""
        task = _runner_task(signal.getsignal(signal.SIGINT))
        return task is not None and not task.done()

    def stopping(self, loop: asyncio.AbstractEventLoop, own: asyncio.Future[Any]) -> list[asyncio.Future[Any]]:
        """The futures of the other runs on `loop` a signal stopped that are
        not done yet."""
        return [future for run_loop, future in list(self._stopping.values())
                if run_loop is loop and future is not own and not future.done()]

    def _forget_closed(self) -> None:
        # A run whose loop was closed under it (its call abandoned) can never
        # act on a signal nor end: it is forgotten as if it had ended.
        for token, run in list(self._runs.items()):
            if run.loop.is_closed():
                self._runs.pop(token, None)
                self._stopping.pop(token, None)

    def _give_back_asked(self) -> None:
        self._asked = False
        if not self._runs:
            self._give_back()

    def _take(self, loop: asyncio.AbstractEventLoop, signals: tuple[int, ...]) -> bool:
        # Only the signals whose disposition is still Python's own are taken:
        # the others are the program's, and a loop handler of its own
        # (loop.add_signal_handler) runs as the loop wakes, run or no run.
        if not _on_main_thread():
            return False
        before: dict[int, Handler] = {}
        self._before = before
        try:
            # SIGTERM first: once the signal module has set a handler, the
            # interpreter's own is known, which SIGINT's is told apart by.
            for signum in (signal.SIGTERM, signal.SIGINT):
                if signum in signals:
                    self._take_one(signum, before)
        except _CANNOT:
            self._give_back()
            return False
        self._watch_wakeup(loop)
        return True

    def _take_more(self, signals: tuple[int, ...]) -> None:
        # A run that is given a signal the runs before it were not (SIGINT,
        # left to asyncio.run while only a call's watch went).
        before = self._before
        if before is None:
            return
        for signum in signals:
            if signum in before:
                continue
            try:
                self._take_one(signum, before)
            except _CANNOT:
                pass

    def _take_one(self, signum: int, before: dict[int, Handler]) -> None:
        handler = signal.getsignal(signum)
        if not _may_take(signum, handler):
            return
        signal.signal(signum, self._handler)
        before[signum] = handler
        task = _runner_task(handler)
        self._replaced[signum] = _RunnersHandler(handler, task) if task is not None else handler
        _python_handler_set(signum)

    def _watch_wakeup(self, loop: asyncio.AbstractEventLoop) -> None:
        # A signal that reaches another thread (an engine thread) runs the
        # handler only once the main thread wakes: the loop is woken through
        # a socket the signal writes to, unless a wake-up is set already (a
        # loop's own, for other signals it watches).
        try:
            read, write = socket.socketpair()
        except OSError:
            return
        read.setblocking(False)
        write.setblocking(False)
        try:
            before = signal.set_wakeup_fd(write.fileno(), warn_on_full_buffer=False)
        except _CANNOT:
            read.close()
            write.close()
            return
        if before != -1:
            signal.set_wakeup_fd(before)
            read.close()
            write.close()
            return

        def drain() -> None:
            try:
                while read.recv(512):
                    pass
            except OSError:
                pass
        try:
            loop.add_reader(read.fileno(), drain)
        except _CANNOT:
            signal.set_wakeup_fd(-1)
            read.close()
            write.close()
            return
        self._wakeup = (loop, read, write)

    def _give_back(self) -> None:
        # Puts the program's handlers back, the very objects taken: on the
        # main thread only, where signal handlers are set.
        if self._before is None or not _on_main_thread():
            return
        before, self._before = self._before, None
        wakeup, self._wakeup = self._wakeup, None
        if wakeup is not None:
            loop, read, write = wakeup
            try:
                now = signal.set_wakeup_fd(-1)
                if now != write.fileno():
                    signal.set_wakeup_fd(now)  # one set since, by a loop
                if not loop.is_closed():
                    loop.remove_reader(read.fileno())
            except _CANNOT:
                pass
            read.close()
            write.close()
        for signum, handler in before.items():
            try:
                # A handler the program set meanwhile stays.
                if signal.getsignal(signum) is self._handler:
                    signal.signal(signum, _to_put_back(signum, handler))
            except _CANNOT:
                pass

    def _stopped(self, token: object, run: _Run) -> None:
        if run.future is None or token in self._stopping:
            return
        self._stopping[token] = (run.loop, run.future)
        run.future.add_done_callback(lambda _: self._stopping.pop(token, None))

    def _on_signal(self, signum: int, frame: Optional[FrameType]) -> None:
        # The handler is Python code, which a signal interrupts between two
        # bytecodes as it does any code: a second Ctrl-C's KeyboardInterrupt
        # would cut the first one's handling short midway (a run's watch
        # ended but still listed, handlers half given back). A signal that
        # lands while the handler runs is taken once it has returned, as if
        # it had come a moment later; once it has raised, those that landed
        # meanwhile are part of what it raised, as Python runs a handler
        # once for a signal delivered several times before it ran.
        if self._landed is not None:
            if signum not in self._landed:
                self._landed.append(signum)
            return
        self._landed = []
        try:
            while True:
                self._take_signal(signum, frame)
                if not self._landed:
                    return
                signum = self._landed.pop(0)
        except KeyboardInterrupt as exc:
            # Raised where the signal landed, as Python's own handler raises
            # it: the engine's frames on its way are left out of the
            # traceback.
            raise exc.with_traceback(None)
        finally:
            self._landed = None

    def _take_signal(self, signum: int, frame: Optional[FrameType]) -> None:
        self._forget_closed()
        # A run of the main thread whose loop does not run cannot act on the
        # signal until the program runs that loop again, if ever: the main
        # thread runs the program's own code meanwhile (a sleep, a prompt,
        # its exit), which the signal reaches as if no run went, rather than
        # being lost.
        runs = [(token, run) for token, run in self._runs.items()
                if signum in run.signals and (not run.on_main or run.loop.is_running())]
        if not runs:
            # No run is given this signal: the last run ended and the
            # handlers were not back yet, a program chained to this handler
            # (or set it back) after the runs, or only a call's watch left
            # SIGINT to asyncio.run. The handler taken acts.
            if not self._runs:
                self._give_back()
            self._as_replaced(signum, frame)
            return
        # Every run is given the signal, each on its own loop's thread (a run
        # of the main thread here, between two bytecodes of whatever runs);
        # the first exception one raised (a KeyboardInterrupt that ends a
        # hanging handler) is raised after.
        raised: Optional[BaseException] = None
        for token, run in runs:
            self._stopped(token, run)
            if not run.on_main:
                try:
                    run.loop.call_soon_threadsafe(run.on_signal, signum, None)
                except RuntimeError:
                    pass  # its loop is closed: the run is over
                continue
            try:
                run.on_signal(signum, frame)
            except BaseException as exc:
                if raised is None:
                    raised = exc
        if raised is not None:
            try:
                raise raised
            finally:
                raised = None

    def _as_replaced(self, signum: int, frame: Optional[FrameType]) -> None:
        # Does what the handler this one replaced would do, never passing the
        # signal on to whatever is set now (which may lead back here).
        fallback: Handler = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
        replaced = self._replaced.get(signum, fallback)
        handler = replaced.now() if isinstance(replaced, _RunnersHandler) else _to_put_back(signum, replaced)
        if handler is self._handler or handler is None:
            handler = fallback
        if callable(handler):
            handler(signum, frame)
            return
        if handler != signal.SIG_DFL:
            return  # ignored
        # The system's default action: the process ends by the signal (a PID
        # namespace's init, whose default-disposition signals the kernel
        # drops, goes on, its handling as it was).
        now = signal.getsignal(signum)
        signal.signal(signum, signal.SIG_DFL)
        try:
            signal.raise_signal(signum)
        finally:
            if now is not None:
                signal.signal(signum, now)

    def _after_fork_in_child(self) -> None:
        # The runs of the parent do not go on in the child.
        self._runs.clear()
        self._stopping.clear()
        self._asked = False
        wakeup, self._wakeup = self._wakeup, None
        if wakeup is not None:
            # The loop belongs to the parent: its reader stays, the sockets
            # are the child's to close.
            try:
                signal.set_wakeup_fd(-1)
            except _CANNOT:
                pass
            wakeup[1].close()
            wakeup[2].close()
        self._give_back()


owner = SignalOwner()
os.register_at_fork(after_in_child=owner._after_fork_in_child)


def watch(loop: asyncio.AbstractEventLoop, on_signal: OnSignal,
          future: Optional[asyncio.Future[Any]] = None,
          signals: tuple[int, ...] = _STOP_SIGNALS) -> Optional[Callable[[], None]]:
    """The one watch of SIGINT and SIGTERM of every run and every call of
    the engine on `loop` (start(), connect(), setup_backtest()). Where the
    engine takes a signal, `on_signal(signum, frame)` runs: at the main
    thread's next bytecode for a watch on the main thread's loop, on its own
    loop for one on another thread's loop. A signal the program ignores or
    handles itself is not taken, and reaches no watch. `future` is the run's
    future, whose end the other runs a signal stopped on the loop wait for
    (`owner.stopping`); `signals`, those of the two it is given. Returns the
    function that ends the watch (called again, it does nothing), or None
    where signals cannot be watched."""
    token = owner.add(loop, on_signal, future, signals)
    if token is None:
        return None
    taken: list[object] = [token]

    def end() -> None:
        # Removed before it is forgotten: a KeyboardInterrupt landing in
        # between leaves it to be removed again, never listed for good.
        if taken:
            owner.remove(taken[0])
            taken.clear()
    return end
