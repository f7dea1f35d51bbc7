"""The scale of a pair's instruments in every exchange's lists: a price of
the pair, its tick and the quantity step and bounds that go with them.

A pair gets a tick of about six significant digits of its generated price
and a quantity step worth a few units of quote there.  A pair with candle
files in the ``--csv-dir`` directory gets a finer tick where the files'
prices need it: one unit of the finest decimal they are written with
(``0.00001234`` gives ``0.00000001``; BTC at ``1000000.5`` keeps ``0.1``), so
that any price of the data is a price an order can take; its step is finer
where its last close needs it, its maximum quantity is worth millions of
units of quote at that close, and its highest price lies well within the
price bounds.

A test may give a pair its own tick (``ServiceConfig.pair_ticks``), as for
data whose prices lie off the market's tick.  The lists are built inside a
request's handler, which learns the source and settings it serves from
``SERVING`` (set for each request by the app).
"""

from __future__ import annotations

import csv
import math
import os
from contextvars import ContextVar
from dataclasses import dataclass, replace
from pathlib import Path

from .config import ServiceConfig, tick_exponent
from .generator import _base_price

# The source of the request being answered (a CsvSource or a
# GeneratedSource) and the service's settings.
SERVING: ContextVar[tuple[object, ServiceConfig] | None] = ContextVar("datasource_serving", default=None)

# The finest tick a file's prices give: decimals beyond are noise of the
# writing (a float printed in full), not a tick.
_FINEST_EXP = -15
_PRICE_FIELDS = ("open", "high", "low", "close")


@dataclass(frozen=True)
class Scale:
    generated: float  # the pair's generated price
    price: float | None = None  # its files' last close; None: no files to go by
    high: float | None = None  # the highest price of its files
    data_tick_exp: int | None = None  # the tick its files' prices are written with (10**exp)
    given_tick_exp: int | None = None  # the tick the service's settings give it

    @property
    def of_files(self) -> bool:
        return self.price is not None

    def tick_exp(self, digits: int = 5) -> int:
        """The exponent of the tick: the one given, else ``digits`` below
        the generated price's first digit, or finer where the files' prices
        need it."""
        if self.given_tick_exp is not None:
            return self.given_tick_exp
        generated = math.floor(math.log10(self.generated)) - digits
        return generated if self.data_tick_exp is None else min(generated, self.data_tick_exp)

    def size_exp(self, shift: int = 0) -> int:
        """The exponent of a quantity step worth a few units of quote (never
        above one unit of the base), moved by ``shift``: at the generated
        price, or finer where the files' last close needs it."""
        step = min(0, _value_exp(self.generated) + shift)
        return step if self.price is None else min(step, _value_exp(self.price) + shift)

    def bound_exp(self) -> int:
        """The exponent the quantity bounds count from: a pair of files
        bounds the quantity's worth at its last close (a coin of a fraction
        of a cent is traded by the billion), a generated one its step."""
        return self.size_exp() if self.price is None else max(self.size_exp(), _value_exp(self.price))

    def max_price_mantissa(self, tick_exp: int, usual: int = 19_999_998) -> int:
        """How many ticks of 10**tick_exp the highest price an order may take
        holds: the ``usual`` count, or more when a pair's files reach
        further."""
        if self.high is None:
            return usual
        return max(usual, math.ceil(self.high * 100 / 10.0 ** tick_exp))


def _value_exp(price: float) -> int:
    """The exponent of a quantity worth about five units of quote at ``price``."""
    return math.ceil(math.log10(5.0 / price))


def pair_scale(seed: int, base: str, quote: str) -> Scale:
    """The scale of ``base``/``quote``: from its generated price, its files
    (when the service serves files) and the tick its settings give it."""
    serving = SERVING.get()
    source, config = serving if serving is not None else (None, None)
    found = file_scale(source, base, quote) if source is not None else None
    given = ((config.pair_ticks or {}) if config is not None else {}).get(f"{base}/{quote}")
    scale = found if found is not None else Scale(_base_price(seed, base))
    if found is not None:
        scale = replace(found, generated=_base_price(seed, base))
    if given is not None:
        scale = replace(scale, given_tick_exp=tick_exponent(given))
    return scale


def file_scale(source, base: str, quote: str) -> Scale | None:
    """The scale of the pair's candle files when ``source`` serves files and
    has some for it (those of ``base`` against another quote when it has none
    against ``quote``); None otherwise."""
    directory = getattr(source, "directory", None)
    if directory is None:
        return None
    cache: dict = source.scales
    files = sorted(Path(directory).glob(f"candles-*-{glob_escape(base)}_{glob_escape(quote)}-*.csv"))
    if not files:
        files = sorted(Path(directory).glob(f"candles-*-{glob_escape(base)}_*-*.csv"))
    scales = [s for s in (_cached_file_scale(cache, p) for p in files) if s is not None]
    if not scales:
        return None
    # The latest close among the files, the finest tick, the highest price.
    last = max(scales, key=lambda s: s[0])
    return Scale(generated=last[1], price=last[1], high=max(s[3] for s in scales),
                 data_tick_exp=min(s[2] for s in scales))


def prime_file_scales(source) -> None:
    """Reads the scale of each candle file ``source`` serves, ahead of the
    requests that need it (a file changed later is read again then)."""
    for path in sorted(Path(source.directory).glob("candles-*.csv")):
        _cached_file_scale(source.scales, path)


def glob_escape(text: str) -> str:
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


def _cached_file_scale(cache: dict, path: Path):
    try:
        mtime = os.stat(path).st_mtime
    except OSError:
        return None
    kept = cache.get(path)
    if kept is not None and kept[0] == mtime:
        return kept[1]
    found = _read_file_scale(path)
    cache[path] = (mtime, found)
    return found


def _read_file_scale(path: Path):
    """(last start, last close, tick exponent, highest price) of a candle
    file; None when it has no price to go by."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = [h.strip() for h in next(reader, [])]
            if "start_time" not in header or "close" not in header:
                return None
            at = {name: i for i, name in enumerate(header)}
            start_at, close_at = at["start_time"], at["close"]
            price_at = [at[name] for name in _PRICE_FIELDS if name in at]
            finest, highest = 0, 0.0
            last_start, last_close = None, None
            for row in reader:
                if len(row) != len(header):
                    continue
                for i in price_at:
                    text = row[i].strip()
                    exp = decimal_exponent(text)
                    if exp is None:
                        continue
                    finest = min(finest, exp)
                    highest = max(highest, float(text))
                try:
                    start, close = int(row[start_at]), float(row[close_at])
                except ValueError:
                    continue
                if close > 0 and math.isfinite(close) and (last_start is None or start >= last_start):
                    last_start, last_close = start, close
    except (OSError, UnicodeDecodeError, csv.Error):
        return None
    if last_close is None:
        return None
    return last_start, last_close, max(finest, _FINEST_EXP), highest


def decimal_exponent(text: str) -> int | None:
    """The exponent of the last digit a positive decimal text is written
    with ("0.00001234": -8, "1000000.0": -1, "1.5e-7": -8); None for a
    text that is not such a number."""
    mantissa, e, shift = text.lower().partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = whole + frac
    if not digits or not (digits.isdigit() and digits.isascii()):
        return None
    try:
        moved = int(shift) if e else 0
    except ValueError:
        return None
    if int(digits) == 0:
        return None
    return moved - len(frac)
