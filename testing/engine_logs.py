"""The records the engine itself logs, apart from those of the local stand-ins
(the fake exchange, the data service) and of aiohttp, which a busy machine can
make log about clients that leave mid-request."""
from __future__ import annotations

import contextlib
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


class _Kept(logging.Handler):
    def __init__(self, records):
        super().__init__(logging.DEBUG)
        self.records = records

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def every_engine_record():
    """Every record the engine's loggers write while it lasts, each of them
    set to DEBUG meanwhile (their levels are put back after): yields the
    list they are added to."""
    records: list[logging.LogRecord] = []
    handler = _Kept(records)
    loggers = [logging.getLogger(root) for root in ENGINE_LOGGERS]
    before = [logger.level for logger in loggers]
    for logger in loggers:
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        for logger, level in zip(loggers, before):
            logger.removeHandler(handler)
            logger.setLevel(level)


def unlabelled(records, label: str) -> list[str]:
    """Where and what each record not of the run ``label`` says (its
    orvane_run, file and line, thread and message)."""
    return [f"{getattr(r, 'orvane_run', 'missing')!r} {r.pathname}:{r.lineno} [{r.threadName}] {r.getMessage()}"
            for r in records if getattr(r, "orvane_run", None) != label]
