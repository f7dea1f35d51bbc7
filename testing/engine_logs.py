"""The records the engine itself logs, apart from those of the local stand-ins
(the fake exchange, the data service) and of aiohttp, which a busy machine can
make log about clients that leave mid-request."""
from __future__ import annotations

import logging

# The roots of the engine's logger names (its log targets with "::" as ".").
ENGINE_LOGGERS = ("orvane", "lx_core", "lx_exchanges", "exchanges_ws")


def is_engine_record(record: logging.LogRecord) -> bool:
    return record.name.split(".")[0] in ENGINE_LOGGERS


def engine_records(records, level: int = logging.WARNING) -> list[logging.LogRecord]:
    """The engine's records at ``level`` or above."""
    return [r for r in records if r.levelno >= level and is_engine_record(r)]


def engine_warnings(records, level: int = logging.WARNING) -> list[str]:
    """The messages of the engine's records at ``level`` or above."""
    return [r.getMessage() for r in engine_records(records, level)]
