import asyncio
import contextvars
import gc
import logging
import time
import weakref

import pytest

from orvane import _testing_bridge as tb


def run(coro):
    return asyncio.run(coro)


def test_engine_coroutine_results_and_errors_reach_asyncio():
    async def main():
        assert await tb.sleep_then_return(5, 42) == 42
        with pytest.raises(Exception, match="^boom$") as info:
            await tb.sleep_then_fail(5, "boom")
        assert type(info.value) is Exception

    run(main())


def test_engine_coroutine_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        tb.sleep_then_return(1, 1)


def test_cancelling_the_future_stops_the_engine_coroutine():
    async def main():
        finished, cancelled = tb.counters()
        fut = tb.sleep_then_return(10_000, 1)
        await asyncio.sleep(0.01)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        for _ in range(200):
            if tb.counters() != (finished, cancelled):
                break
            await asyncio.sleep(0.01)
        assert tb.counters() == (finished, cancelled + 1)

    run(main())


def test_python_awaitable_outcomes_reach_the_engine():
    async def double(x):
        await asyncio.sleep(0.001)
        return x * 2

    async def fail():
        raise ValueError("x")

    async def main():
        assert await tb.await_coroutine(double(21)) == 42
        with pytest.raises(ValueError, match="^x$"):
            await tb.await_coroutine(fail())
        # Not awaitable: the loop reports the scheduling failure and the
        # engine sees no outcome at all.
        with pytest.raises(asyncio.CancelledError):
            await tb.await_coroutine(None)
        # Two in flight at once stay independent.
        assert await asyncio.gather(tb.await_coroutine(double(1)), tb.await_coroutine(double(2))) == [2, 4]

    run(main())


def test_an_awaited_coroutine_is_held_while_it_waits_on_what_only_it_refers_to(caplog):
    """The loop holds its tasks weakly: the engine holds the task of a
    coroutine it awaits until it ends, through a collection meanwhile."""
    caplog.set_level(logging.ERROR)

    async def alone(made):
        event = asyncio.Event()  # nothing but this frame refers to it
        made.set_result(weakref.ref(event))
        await event.wait()
        return "woken"

    async def main():
        made = asyncio.get_running_loop().create_future()
        outcome = asyncio.ensure_future(tb.await_coroutine(alone(made)))
        event = (await made)()
        assert event is not None
        del event
        gc.collect()
        event = (await made)()
        assert event is not None, "the waiting coroutine was collected"
        event.set()
        return await outcome

    assert run(main()) == "woken"
    assert not [r for r in caplog.records if "destroyed but it is pending" in r.getMessage()]


def test_coroutine_waited_for_from_an_engine_thread_runs_in_the_captured_context():
    var = contextvars.ContextVar("var")

    async def read():
        await asyncio.sleep(0.001)
        return var.get("unset"), asyncio.get_running_loop()

    async def main():
        var.set("captured")
        binding = tb.capture_loop()
        var.set("later")
        loop = asyncio.get_running_loop()
        value, ran_on = await loop.run_in_executor(None, tb.await_from_engine_thread, binding, read())
        assert (value, ran_on) == ("captured", loop)
        with pytest.raises(ValueError, match="from the loop"):
            await loop.run_in_executor(None, tb.await_from_engine_thread, binding, fail())

    async def fail():
        raise ValueError("from the loop")

    run(main())


def test_closed_captured_loop_falls_back_with_one_line(caplog):
    caplog.set_level(logging.INFO)

    async def capture():
        return tb.capture_loop()

    binding = run(capture())

    async def where():
        return asyncio.get_running_loop()

    async def main():
        loop = asyncio.get_running_loop()
        assert await tb.await_on_captured(binding, where()) is loop
        assert await tb.await_on_captured(binding, where()) is loop

    run(main())
    said = [r for r in caplog.records if r.name == "orvane.bridge"]
    assert len(said) == 1 and said[0].levelno == logging.INFO and "closed" in said[0].getMessage()


def test_closed_captured_loop_without_a_current_loop_is_an_error():
    async def capture():
        return tb.capture_loop()

    binding = run(capture())

    async def never():
        return 1

    coro = never()
    try:
        with pytest.raises(RuntimeError, match="no running event loop"):
            tb.await_from_engine_thread(binding, coro)
    finally:
        coro.close()


def test_references_dropped_on_engine_threads_wait_for_the_lock():
    class Payload:
        pass

    obj = Payload()
    ref = weakref.ref(obj)
    assert tb.drop_on_engine_thread(obj) is True
    del obj
    deadline = time.monotonic() + 5
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.001)
    gc.collect()
    assert ref() is None
    # Runs of earlier tests may still be winding up on engine threads.
    while tb.pending_releases() and time.monotonic() < deadline:
        time.sleep(0.001)
    assert tb.pending_releases() == 0
