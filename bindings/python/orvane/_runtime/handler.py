"""The run's gate on the strategy's loop: a coroutine handler's wrapper,
whose body begins only while the run goes on, the hand-over of the order
updates, and the future start() hands out, which closes the run's gate the
moment it is done: cancelled (at once, in cancel()) or settled by the
engine's future (before it takes that outcome). Whoever sees it done finds
the gate closed."""

from __future__ import annotations

import asyncio
import bdb
import os
from typing import Any, Callable, Coroutine, Optional

# What a handler raises to ask that the program end rather than failing:
# asyncio would let the first two out of the loop from the handler's task,
# past the run, and the debugger's quit (pdb's `q`) ends a program as they
# do. The run stops for any of them instead, and its start() raises it.
ENDS_PROGRAM = (KeyboardInterrupt, SystemExit, bdb.BdbQuit)

# What a handler gives once it raised one of ENDS_PROGRAM.
ENDED = object()


class Failed:
    """What a handler gives once it failed: its failure was told, by the
    loop's thread in the handler's context, with `text`."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text


async def begin_while_open(is_open: Callable[[], bool], handler: Coroutine[Any, Any, Any],
                           raised: Callable[[BaseException], bool], failed: Callable[[BaseException], str]) -> Any:
    if not is_open():
        handler.close()
        return None
    try:
        return await handler
    except ENDS_PROGRAM as exc:
        if not raised(exc):
            raise  # no run stops for it: it leaves the loop, as asyncio lets it
        return ENDED
    except Exception as exc:
        return Failed(failed(exc))


STOP = object()
WAIT = object()
YIELD = object()
SKIP = object()


async def each_order_update(begin: Callable[[bool], Any], fd: int, failed: Callable[[BaseException], None],
                            raised: Callable[[BaseException], bool]) -> None:
    # begin(can_wait) calls the handler of the next update and gives its
    # awaitable, SKIP when the call failed (told already), STOP where the
    # hand-over ends, WAIT where no update is waiting yet (the engine writes
    # to the eventfd `fd` once one comes), or YIELD where the loop's other
    # tasks are due a turn before the next. Each handler is awaited before
    # the next, and a failure is told by failed(exc) and the next goes on; a
    # ENDS_PROGRAM goes to raised(exc), and ends it.
    loop = asyncio.get_running_loop()
    arrived: Optional[asyncio.Future[None]] = None

    def woken() -> None:
        try:
            os.read(fd, 8)
        except BlockingIOError:
            pass
        if arrived is not None and not arrived.done():
            arrived.set_result(None)

    can_wait = fd >= 0
    if can_wait:
        try:
            loop.add_reader(fd, woken)
        except NotImplementedError:  # a loop that watches no file descriptors
            can_wait = False
    try:
        while True:
            handler = begin(can_wait)
            if handler is STOP:
                return
            if handler is WAIT:
                arrived = loop.create_future()
                await arrived
                continue
            if handler is YIELD:
                await asyncio.sleep(0)
                continue
            if handler is not SKIP:
                try:
                    await handler
                except ENDS_PROGRAM as exc:
                    if not raised(exc):
                        raise
                    return
                except Exception as exc:
                    failed(exc)
    finally:
        if can_wait:
            loop.remove_reader(fd)


class RunFuture(asyncio.Future[Any]):
    def __init__(self, engine_future: asyncio.Future[Any], close_gate: Callable[[], None],
                 on_cancel: Optional[Callable[[], None]] = None, stop_engine: Optional[Callable[[], None]] = None,
                 close_handlers: Optional[Callable[[], None]] = None,
                 on_end: Optional[Callable[[], None]] = None) -> None:
        super().__init__(loop=engine_future.get_loop())
        self._on_end = on_end
        self._engine_future = engine_future
        self._close_gate = close_gate
        self._close_handlers = close_handlers or close_gate
        self._on_cancel = on_cancel
        self._stop_engine = stop_engine
        self._stopping: Optional[tuple[Any]] = None  # (msg,) once a cancel waits for the engine
        engine_future.add_done_callback(self._settle)

    def _settle(self, engine_future: asyncio.Future[Any]) -> None:
        on_end, self._on_end = self._on_end, None
        if on_end is not None:
            on_end()  # the run's last handler, once all it had was handed over
        self._close_gate()
        if engine_future.cancelled():
            if not self.done():
                super().cancel()
            return
        exception = engine_future.exception()  # taken even when no longer wanted
        if self.done():
            return
        if self._stopping is not None:
            super().cancel(msg=self._stopping[0])
        elif exception is not None:
            self.set_exception(exception)
        else:
            self.set_result(engine_future.result())

    def cancel(self, msg: Any = None) -> bool:
        if self.done():
            return False
        if self._stopping is not None:
            return True
        on_cancel, self._on_cancel = self._on_cancel, None
        if on_cancel is not None:
            on_cancel()  # the run's last handler, before the gate closes
        if self._stop_engine is not None:
            # The order updates that waited reach the strategy as the
            # engine's run ends; the gate closes for them with it.
            self._close_handlers()
            # Cancelled once the engine's run has ended.
            self._stopping = (msg,)
            self._stop_engine()
            return True
        self._close_gate()
        self._engine_future.cancel(msg=msg)
        return super().cancel(msg=msg)
