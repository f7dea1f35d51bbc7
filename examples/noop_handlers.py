"""The handlers a run requires, each doing nothing, for the examples of the
guides: a strategy subclasses BacktestHandlers or LiveHandlers and writes
the handlers it uses (every handler and when it is called:
docs/writing-a-strategy.md, "Handlers").
"""

from __future__ import annotations

import asyncio
import contextlib
from typing import Any

from orvane.models import ActiveOrder, OrderUpdate, Symbol
from orvane.runtime import StrategyTrader

Rows = list[dict[str, str]]


class Handlers:
    """What every run requires."""

    async def on_init(self, trader: StrategyTrader) -> None:
        pass

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        pass

    async def initialize_split_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        pass

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        pass

    async def update_split_ringbuffer(self, topic: str, rows: Rows) -> bool:
        return False

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        pass

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        pass

    def on_shutdown(self) -> None:
        pass


class BacktestHandlers(Handlers):
    """What every backtest requires."""

    async def on_backtest_complete(self, trader: StrategyTrader) -> None:
        pass


class LiveHandlers(Handlers):
    """What every live run requires."""

    async def on_active_order_interval(self, trader: StrategyTrader, orders: list[ActiveOrder]) -> None:
        pass

    async def resync_split_ringbuffer(self, topics: list[str], data_map: dict[str, Rows]) -> list[bool]:
        return [True for _ in topics]

    def retrieve_data_map(self) -> dict[str, Rows]:
        return {}

    def replace_data_map(self, data_map: dict[str, Rows]) -> None:
        pass


async def stop(run: asyncio.Task[Any]) -> None:
    """Cancels a run's task (a live run goes on until then) and awaits its end."""
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run
