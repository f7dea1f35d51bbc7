"""The future of a StrategyTrader call the engine took (private)."""

from __future__ import annotations

import asyncio
from typing import Any, Callable, Optional


class _CallFuture(asyncio.Future[Any]):
    """The answer of a StrategyTrader call; cancelling it withdraws the call.

    Its cancel() first gives the call up, so that a call cancelled before the
    engine began it is withdrawn at that moment, before the loop runs anything
    else (a done-callback would run only at the loop's next turn, after
    whatever the cancelling code does next)."""

    __slots__ = ("_give_up",)

    _give_up: Optional[Callable[[], object]]

    def cancel(self, msg: Any = None) -> bool:
        give_up = getattr(self, "_give_up", None)
        self._give_up = None
        if give_up is not None and not self.done():
            give_up()
        return super().cancel(msg)


# Where the class tells of itself (its repr, pickling, help()): the module
# whose calls make it.
_CallFuture.__module__ = "orvane.runtime"
