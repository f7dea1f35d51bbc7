"""How the logging bridge follows the logging configuration (private).

logging forgets what its loggers let through (``Manager._clear_cache``)
whenever a level changes or ``logging.disable`` is called. ``watch`` wraps
that method so that each such call also tells the engine, which then makes
its own filter of records anew.
"""

from __future__ import annotations

import logging
from collections.abc import Callable


def watch(changed: Callable[[], None]) -> bool:
    """Calls ``changed`` after each change of logging's levels; False (and
    nothing wrapped) where this logging has no cache to forget."""
    manager = logging.Manager
    original: Callable[[logging.Manager], None] | None = getattr(manager, "_clear_cache", None)
    if original is None:
        return False
    forget: Callable[[logging.Manager], None] = original

    def _clear_cache(self: logging.Manager) -> None:
        try:
            forget(self)
        finally:
            changed()

    setattr(manager, "_clear_cache", _clear_cache)
    return True
