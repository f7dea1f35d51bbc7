"""A strategy whose handlers do nothing: tests and benchmarks of the live
engine derive from it and write only the handlers they watch."""

from __future__ import annotations

import asyncio


class QuietStrategy:
    async def on_init(self, trader):
        pass

    async def initialize_ringbuffer(self, topics, count, data_map):
        pass

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        pass

    async def update_ringbuffer(self, topic, rows):
        pass

    async def update_split_ringbuffer(self, topic, rows):
        return False

    async def on_candle_closed(self, trader, topic, symbol):
        pass

    async def on_datasource_interval(self, trader, topic, rows):
        pass

    async def on_order_update(self, trader, update):
        pass

    async def on_active_order_interval(self, trader, orders):
        pass

    async def resync_split_ringbuffer(self, topics, data_map):
        return [False for _ in topics]

    def retrieve_data_map(self):
        return {}

    def replace_data_map(self, data_map):
        pass

    def on_shutdown(self):
        pass



class QuietManagerHandler:
    """A manager runtime's handler whose handlers do nothing."""

    async def on_init(self):
        pass

    async def set_param(self, identifier, value):
        pass

    async def on_order_update(self, update):
        pass

    async def on_active_order_interval(self, orders):
        pass


class RecordingStrategy(QuietStrategy):
    """Records what the trader reports: every order update, and the client
    order ids of each active-order tick; ``changed`` is set after each."""

    def __init__(self):
        self.updates = []
        self.active = []
        self.changed = asyncio.Event()

    async def on_order_update(self, trader, update):
        self.updates.append(update)
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        self.active.append([o.client_order_id for o in orders])
        self.changed.set()


class EitherRuntimeRecorder(RecordingStrategy):
    """A RecordingStrategy that serves a Runtime as a strategy and a
    ManagerRuntime as its handler: ``trader`` is the live run's trader (a
    manager run's is set by the test, from the runtime)."""

    def __init__(self):
        super().__init__()
        self.trader = None

    async def on_init(self, trader=None):
        if trader is not None:
            self.trader = trader
        self.changed.set()

    async def on_order_update(self, *args):
        await super().on_order_update(None, args[-1])

    async def on_active_order_interval(self, *args):
        await super().on_active_order_interval(None, args[-1])

    async def set_param(self, identifier, value):
        pass


async def until(strategy, predicate, timeout=30.0):
    """Waits until ``predicate()`` holds, looking again each time the
    strategy's ``changed`` is set; a ``failure`` the strategy recorded is
    raised as an AssertionError."""
    async def wait():
        while not predicate():
            strategy.changed.clear()
            failure = getattr(strategy, "failure", None)
            if failure is not None:
                raise AssertionError(failure)
            await strategy.changed.wait()
    await asyncio.wait_for(wait(), timeout)


class RecordsLoops:
    """A mixin for tests of where a run's handlers run: `saw(name)` notes the
    loop running now under `name`, and `start_task()` (from on_init) starts
    a task that notes its own as "task of on_init"."""

    def saw(self, name):
        if not hasattr(self, "loops"):
            self.loops = {}
        self.loops.setdefault(name, set()).add(asyncio.get_running_loop())

    def start_task(self):
        async def started():
            self.saw("task of on_init")
        self.task = asyncio.get_running_loop().create_task(started())
