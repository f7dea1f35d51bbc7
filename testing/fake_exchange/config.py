"""Settings of one fake exchange and the keys under which the app keeps its
shared objects."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable

from aiohttp import web

from ..datasource_service.bybit import generated_pairs, split_pair


def clock_stamp() -> dict[str, int]:
    """CLOCK_MONOTONIC (as every process on this machine reads it) and the
    wall clock, in nanoseconds."""
    return {"mono_ns": time.clock_gettime_ns(time.CLOCK_MONOTONIC), "wall_ns": time.time_ns()}


def wall_clock_ms() -> int:
    return time.time_ns() // 1_000_000


@dataclass
class AccountKeys:
    """One API key of the exchange.  ``passphrase`` is used by the exchanges
    whose logins carry one; ``hedge`` puts the Bybit account in hedge mode
    (position index 1 for the buy side, 2 for the sell side)."""

    api_key: str
    api_secret: str
    passphrase: str = ""
    hedge: bool = False

    def __repr__(self) -> str:  # never show the secret or the passphrase
        return f"AccountKeys(api_key={self.api_key!r}, hedge={self.hedge})"


def parse_account(text: str) -> AccountKeys:
    """``KEY:SECRET[:PASSPHRASE]`` as given on the command line."""
    parts = text.split(":", 2)
    if len(parts) < 2 or not parts[0] or not parts[1]:
        raise ValueError("an account is written KEY:SECRET or KEY:SECRET:PASSPHRASE")
    return AccountKeys(parts[0], parts[1], parts[2] if len(parts) == 3 else "")


@dataclass
class ExchangeConfig:
    accounts: list[AccountKeys] = field(default_factory=list)
    # Seed of the instrument list (as the local data service's), and the
    # pairs listed ("BTC/USDT"); by default every base with a known price.
    seed: int = 0
    pairs: tuple[str, ...] | None = None
    # Starting balance of every account, per coin.
    balances: dict[str, str] = field(default_factory=lambda: {"USDT": "10000"})
    # Receive window assumed when a signed request names none (milliseconds).
    default_recv_window: int = 5000
    # How old a stream login's time stamp may be (seconds).
    login_max_age: float = 30.0
    # Seconds between the Ping frames of a Binance stream (0: none).
    binance_ping_interval: float = 180.0
    # The exchange's clock in milliseconds.
    now_ms: Callable[[], int] = field(default=wall_clock_ms)

    def __post_init__(self) -> None:
        if self.pairs is not None:
            self.pairs = tuple(self.pairs)
            for pair in self.pairs:
                split_pair(pair)

    def pair_list(self) -> list[tuple[str, str]]:
        if self.pairs is None:
            return generated_pairs()
        return [split_pair(p) for p in self.pairs]


CONFIG = web.AppKey("config", ExchangeConfig)
CONTROL = web.AppKey("control", object)
