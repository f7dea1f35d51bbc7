"""The coroutine functions of the module's `async` methods: one per name."""

from __future__ import annotations

import asyncio
import logging
import signal
import threading
from types import FrameType
from typing import Any, Awaitable, Callable, Coroutine, Optional

from orvane._bridge import signals as _signals
from orvane._bridge.signals import SignalOwner


async def _until_over(over: asyncio.Future[Any]) -> None:
    # Further cancels cannot make the call end sooner: they are taken, and
    # the one being delivered is raised once the call is over.
    while not over.done():
        try:
            await asyncio.shield(over)
        except asyncio.CancelledError:
            pass


_LOG = logging.getLogger("orvane.runtime")


class _SignalStop:
    """Ctrl-C or SIGTERM while the call runs cancels what it awaits (its
    engine work ends as on a cancel), and the call then raises
    KeyboardInterrupt. A second signal raises KeyboardInterrupt at once, in
    the main thread. Under asyncio.run, whose own SIGINT handler cancels its
    main task, Ctrl-C is left to it; SIGTERM, which it does not handle, is
    still taken where the program left it at its default (a container's
    PID 1 would otherwise never see it)."""

    __slots__ = ("signalled", "pending", "_qualname", "_end")

    def __init__(self, signals: SignalOwner, awaitable: asyncio.Future[Any], qualname: str) -> None:
        self.signalled = False
        # The signal taken while the call was under way, until it is acted
        # on: the call's cancel, or (the call's result came first) the
        # KeyboardInterrupt raised in place of that result.
        self.pending: Optional[int] = None
        self._qualname = qualname
        self._end: Optional[Callable[[], None]] = None
        watched = (signal.SIGTERM,) if signals.runner_takes_sigint() else (signal.SIGINT, signal.SIGTERM)
        loop = asyncio.get_running_loop()
        on_main = threading.current_thread() is threading.main_thread()

        def cancel(signum: int) -> None:
            if awaitable.cancel():
                self.signalled = True
                self.told(signum)

        def on_signal(signum: int, frame: Optional[FrameType]) -> None:
            # A call already over has nothing left to cancel: the signal
            # is raised here, as Python's own handler would, rather than
            # lost.
            if self.signalled or awaitable.done():
                self.end()
                if on_main:
                    raise KeyboardInterrupt
                if not self.signalled:
                    # The call's loop is another thread's, this runs on it,
                    # and the call has not resumed from its result yet: it
                    # raises KeyboardInterrupt in its place, as above.
                    self.pending = signum
                return
            self.pending = signum
            try:
                loop.call_soon_threadsafe(cancel, signum)
            except RuntimeError:
                pass  # the loop is closed: the call is over

        self._end = _signals.watch(loop, on_signal, signals=watched)

    def told(self, signum: int) -> None:
        _LOG.info("Received %s, stopping %s()", signal.Signals(signum).name, self._qualname)

    def end(self) -> None:
        # Ended before it is forgotten (ending twice does nothing): a
        # KeyboardInterrupt landing in between leaves the watch to end again.
        if self._end is not None:
            self._end()
            self._end = None


def coroutine_function(qualname: str, signals: Optional[SignalOwner]
                       ) -> Callable[..., Coroutine[Any, Any, Any]]:
    name = qualname.rpartition(".")[2]

    async def awaiting(call: Optional[Callable[..., Any]], *args: Any) -> Any:
        awaitable: Optional[Awaitable[Any]] = None
        over: Optional[asyncio.Future[Any]] = None
        stop: Optional[_SignalStop] = None
        try:
            assert call is not None
            made = call(*args)
            if type(made) is tuple:
                awaitable, over = made
            else:
                awaitable = made
            del made
            if signals is not None and isinstance(awaitable, asyncio.Future):
                stop = _SignalStop(signals, awaitable, qualname)
            try:
                assert awaitable is not None
                result = await awaitable
                if stop is not None and stop.pending is not None:
                    # The signal came as the call ended: its cancel found
                    # nothing left to cancel. It stops the program as it
                    # would have a moment before.
                    stop.end()
                    stop.told(stop.pending)
                    result = None
                    raise KeyboardInterrupt
                return result
            except asyncio.CancelledError:
                if over is not None:
                    await _until_over(over)
                if stop is not None and stop.signalled:
                    raise KeyboardInterrupt from None
                raise
        finally:
            if stop is not None:
                stop.end()
            # What the call raises carries this frame in its traceback: it
            # keeps neither the object nor the arguments.
            call = awaitable = over = stop = None
            args = ()

    awaiting.__code__ = awaiting.__code__.replace(co_name=name, co_qualname=qualname)
    awaiting.__name__ = name
    awaiting.__qualname__ = qualname
    return awaiting
