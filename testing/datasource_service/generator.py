"""Deterministic generated candles and data series.

Every series is a seeded random walk of the log price, keyed by the series
identity and the bar index (bar start // bar length).  The walk is pinned at
anchor points every ``BLOCK`` bars (bounded values drawn from a hash) and filled
in between by a Brownian bridge drawn from the block's own hash, so any bar can
be computed without walking from the beginning of time, and the same bar comes
out the same whatever window or page asked for it.

A pair's candles longer than a minute and up to a day long are made from its
one-minute candles (open of the first, close of the last, the highest high,
the lowest low, the volumes summed), so its timeframes agree as an exchange's
do; longer candles (3 days, a week, a month) are a walk of their own, as a
bar of them would cost tens of thousands of one-minute candles.
"""

from __future__ import annotations

import hashlib
import math
import random
import threading
from functools import lru_cache

from .topics import MINUTE_MS, CandleTopic, DataTopic

BLOCK = 1024
_BAR_RANDOM = threading.local()
# The longest candles made from the pair's one-minute candles: a day's.
MADE_FROM_MINUTES_MS = 24 * 60 * 60_000

_KNOWN_PRICES = {
    "BTC": 40_000.0, "ETH": 2_500.0, "SOL": 100.0, "BNB": 300.0, "XRP": 0.6,
    "DOGE": 0.08, "ADA": 0.5, "USDC": 1.0, "USDT": 1.0,
}


def _hash_int(*parts: object) -> int:
    text = "\x1f".join(str(p) for p in parts).encode()
    return int.from_bytes(hashlib.blake2b(text, digest_size=8).digest(), "big")


def _unit(*parts: object) -> float:
    """A number in [0, 1) drawn from the hash of the parts."""
    return _hash_int(*parts) / 2.0**64


class Walk:
    """The log-price path of one series."""

    def __init__(self, seed: int, key: str, interval_ms: int, base_price: float):
        self.seed = seed
        self.key = key
        self.interval_ms = interval_ms
        self.sigma = min(0.08, 0.001 * math.sqrt(interval_ms / 60_000))
        self.mu = math.log(base_price)
        self.amp = min(0.5, self.sigma * math.sqrt(BLOCK) / 2)
        self.decimals = max(2, min(8, 6 - math.floor(math.log10(base_price))))

    def _anchor(self, block: int) -> float:
        u = _unit(self.seed, self.key, self.interval_ms, "anchor", block)
        return self.mu + self.amp * (2 * u - 1)

    def block(self, block: int) -> tuple[float, ...]:
        return _block_values(self, block)

    def log_price(self, n: int) -> float:
        b, k = divmod(n, BLOCK)
        return self.block(b)[k]

    def bar_random(self, n: int) -> random.Random:
        """The bar's own generator, seeded anew: one per thread, reseeded
        (cheaper than a new one, which counts with a coarse candle's many
        minutes), so it serves until the thread's next call."""
        rnd = getattr(_BAR_RANDOM, "rnd", None)
        if rnd is None:
            rnd = _BAR_RANDOM.rnd = random.Random()
        rnd.seed(_hash_int(self.seed, self.key, self.interval_ms, "bar", n))
        return rnd

    def fmt(self, value: float) -> str:
        return f"{value:.{self.decimals}f}"

    # lru_cache in _block_values keys on the walk: make equal walks hash equal.
    def _ident(self):
        return (self.seed, self.key, self.interval_ms, self.mu)

    def __hash__(self):
        return hash(self._ident())

    def __eq__(self, other):
        return isinstance(other, Walk) and self._ident() == other._ident()


@lru_cache(maxsize=512)
def _block_values(walk: Walk, block: int) -> tuple[float, ...]:
    """Log prices of bars block*BLOCK .. (block+1)*BLOCK, both ends included."""
    a0, a1 = walk._anchor(block), walk._anchor(block + 1)
    rnd = random.Random(_hash_int(walk.seed, walk.key, walk.interval_ms, "block", block))
    sums = [0.0]
    for _ in range(BLOCK):
        sums.append(sums[-1] + rnd.gauss(0.0, walk.sigma))
    total = sums[-1]
    return tuple(a0 + (a1 - a0) * k / BLOCK + sums[k] - total * k / BLOCK
                 for k in range(BLOCK + 1))


def _base_price(seed: int, name: str) -> float:
    if name in _KNOWN_PRICES:
        return _KNOWN_PRICES[name]
    # log-uniform between 0.01 and 1000
    return 10 ** (-2 + 5 * _unit(seed, "price", name))


class Generator:
    def __init__(self, seed: int = 0):
        self.seed = seed

    def _candle_walk(self, topic: CandleTopic) -> Walk:
        return Walk(self.seed, topic.key, topic.interval_ms, _base_price(self.seed, topic.base))

    def _data_walk(self, topic: DataTopic) -> Walk:
        return Walk(self.seed, topic.key, topic.interval_ms, _base_price(self.seed, topic.key))

    @staticmethod
    def _ohlc(walk: Walk, n: int) -> dict[str, str]:
        op, cl = math.exp(walk.log_price(n)), math.exp(walk.log_price(n + 1))
        rnd = walk.bar_random(n)
        hi = max(op, cl) * (1 + abs(rnd.gauss(0.0, walk.sigma / 2)))
        lo = min(op, cl) / (1 + abs(rnd.gauss(0.0, walk.sigma / 2)))
        # Formatting is monotone, so low <= open, close <= high survives it.
        return {"open": walk.fmt(op), "high": walk.fmt(hi),
                "low": walk.fmt(lo), "close": walk.fmt(cl)}

    def candles(self, topic: CandleTopic, first: int, last: int) -> list[dict[str, str]]:
        """Candles of bars first..last (bar index = start // interval)."""
        step = topic.interval_ms
        minutes = step // MINUTE_MS if step % MINUTE_MS == 0 and step <= MADE_FROM_MINUTES_MS else 1
        walk = self._candle_walk(topic if minutes == 1 else _minute_topic(topic))
        rows = []
        for n in range(first, last + 1):
            if minutes == 1:
                op, hi, lo, cl, volume = _minute(walk, n)
            else:
                op, hi, lo, cl, volume = _coarse(walk, n, minutes)
            rows.append({"start_time": str(n * step), "end_time": str((n + 1) * step),
                         "open": walk.fmt(op), "high": walk.fmt(hi), "low": walk.fmt(lo), "close": walk.fmt(cl),
                         "volume": f"{volume:.3f}", "confirm": "true"})
        return rows

    def data_rows(self, topic: DataTopic, first: int, last: int) -> list[dict[str, str]]:
        walk = self._data_walk(topic)
        step = topic.interval_ms
        with_ohlc = "ohlc" in topic.path
        rows = []
        for n in range(first, last + 1):
            row = {"start_time": str(n * step), "end_time": str((n + 1) * step),
                   "value": walk.fmt(math.exp(walk.log_price(n + 1)))}
            if with_ohlc:
                row.update(self._ohlc(walk, n))
            rows.append(row)
        return rows


def _minute_topic(topic: CandleTopic) -> CandleTopic:
    """The one-minute series of a candle topic's pair on its exchange."""
    key = f"candles-1m-{topic.base}/{topic.quote}-{topic.exchange}"
    return CandleTopic(key, key, "1m", MINUTE_MS, topic.base, topic.quote, topic.exchange)


def _minute(walk: Walk, n: int) -> tuple[float, float, float, float, float]:
    """Open, high, low, close and volume of one-minute bar n, as served."""
    row = Generator._ohlc(walk, n)
    op, hi, lo, cl = (float(row[k]) for k in ("open", "high", "low", "close"))
    rnd = walk.bar_random(-n - 1)
    move = abs(math.log(cl / op)) if op > 0 and cl > 0 else 0.0
    volume = max(100.0 * (0.2 + rnd.random()) * (1 + 50 * move), 0.001)
    return op, hi, lo, cl, float(f"{volume:.3f}")


@lru_cache(maxsize=8192)
def _coarse(walk: Walk, n: int, minutes: int) -> tuple[float, float, float, float, float]:
    """Bar n of `minutes` one-minute bars of `walk`, made from them."""
    bars = [_minute(walk, m) for m in range(n * minutes, (n + 1) * minutes)]
    return (bars[0][0], max(b[1] for b in bars), min(b[2] for b in bars), bars[-1][3],
            sum(b[4] for b in bars))
