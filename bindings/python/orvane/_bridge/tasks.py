"""The tasks the engine started that have not ended.

asyncio keeps only weak references to tasks: each is held here until its own
done callback lets it go (on its loop's thread, with the lock held).
"""

from __future__ import annotations

import asyncio
from typing import Any

_held: set[asyncio.Future[Any]] = set()


def hold(task: asyncio.Future[Any]) -> asyncio.Future[Any]:
    _held.add(task)
    try:
        task.add_done_callback(_held.discard)
    except BaseException:
        _held.discard(task)
        raise
    return task
