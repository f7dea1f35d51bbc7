"""Settings of one service instance and the keys under which the app keeps
its shared objects."""

from __future__ import annotations

import hmac
import time
from decimal import Decimal, InvalidOperation
from dataclasses import dataclass, field
from typing import Callable

from aiohttp import web


def tick_exponent(text: str) -> int | None:
    """The exponent of a tick written as a power of ten ("0.1": -1)."""
    try:
        sign, digits, exponent = Decimal(text).normalize().as_tuple()
    except (InvalidOperation, TypeError):
        return None
    if sign or digits != (1,) or not isinstance(exponent, int):
        return None
    return exponent


def wall_clock_ms() -> int:
    return time.time_ns() // 1_000_000


@dataclass
class ServiceConfig:
    api_key: str
    api_secret: str
    seed: int = 0
    csv_dir: str | None = None
    # Page limits: candles per request, rows per data-series answer, and rows
    # for a data-series window that names neither a start nor a limit.
    max_candles: int = 1000
    max_rows: int = 100_000
    default_rows: int = 1000
    # Stream: how often each connection looks for newly closed rows, and how
    # long a new connection may take to send its subscription.
    tick_seconds: float = 1.0
    subscribe_timeout: float = 30.0
    # The service's clock in milliseconds; rows that end after it do not exist yet.
    now_ms: Callable[[], int] = field(default=wall_clock_ms)
    # Pairs ("BTC/USDT") listed by the Bybit instruments endpoint; by default
    # the pairs the service serves candles for.
    instrument_pairs: tuple[str, ...] | None = None
    # Ticks given to pairs ("BTC/USDT": "0.1", a power of ten) in place of
    # the one their data gives (see scales).
    pair_ticks: dict[str, str] | None = None
    # Data-series answers of a faulty service (None: sound ones):
    # "with_previous": every answer also holds the rows of the series'
    #   previous question's answer;
    # "past_question": after a series' first answer, every answer holds only
    #   rows that start at or after its question's end, half as many as asked;
    # "first_page": every question of a series is answered with the series'
    #   first answer.
    odd_answers: str | None = None
    # The rows each series was last and first answered with (of odd_answers).
    odd_state: dict = field(default_factory=dict)

    def __post_init__(self) -> None:
        if self.odd_answers not in (None, "with_previous", "past_question", "first_page"):
            raise ValueError(f"unknown odd_answers {self.odd_answers!r}")
        for pair, tick in (self.pair_ticks or {}).items():
            if tick_exponent(tick) is None:
                raise ValueError(f"the tick {tick!r} of {pair} is not a power of ten")
        if self.instrument_pairs is not None:
            self.instrument_pairs = tuple(self.instrument_pairs)
            for pair in self.instrument_pairs:
                base, sep, quote = pair.partition("/")
                if not sep or not base or not quote or "/" in quote:
                    raise ValueError(f"instrument pair {pair!r} is not written BASE/QUOTE")


CONFIG = web.AppKey("config", ServiceConfig)
CONTROL = web.AppKey("control", object)
SOURCE = web.AppKey("source", object)


def same_text(given: str, expected: str) -> bool:
    """Constant-time comparison of a key or secret (any text, even one that
    does not encode cleanly)."""
    def raw(text: str) -> bytes:
        return text.encode("utf-8", "surrogatepass")
    return hmac.compare_digest(raw(given), raw(expected))
