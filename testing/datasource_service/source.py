"""Where rows come from: the generator, or CSV files in a directory.

Both answer the same question: the latest ``limit`` rows of a series whose
start lies at or after ``lo`` and whose end lies at or before ``hi`` (times in
milliseconds), oldest first.  A row is (start, start + bar length).
"""

from __future__ import annotations

import bisect
import csv
import json
import os
from dataclasses import dataclass, field
from pathlib import Path

from .generator import Generator
from .topics import CandleTopic, Topic, TopicError


class SourceError(Exception):
    """The series cannot be served (answered with an error record)."""


class GeneratedSource:
    def __init__(self, seed: int = 0):
        self.generator = Generator(seed)

    def check(self, topic: Topic) -> None:
        """Every well-formed topic has generated data."""

    def rows(self, topic: Topic, lo: int | None, hi: int, limit: int) -> list[dict[str, str]]:
        step = topic.interval_ms
        last = (hi - step) // step  # last bar that has ended by hi
        first = last - limit + 1
        if lo is not None:
            first = max(first, -(-lo // step))  # first bar starting at or after lo
        if limit <= 0 or first > last:
            return []
        if isinstance(topic, CandleTopic):
            return self.generator.candles(topic, first, last)
        return self.generator.data_rows(topic, first, last)


def csv_file_name(topic: Topic) -> str:
    """Candles: ``candles-1h-BTC_USDT-bybit.csv``; data series: the topic with
    its paging parameters dropped and the rest sorted, '/' written as '_'."""
    return topic.key.replace("/", "_") + ".csv"


@dataclass
class _Loaded:
    mtime: float
    # The field names once; each row its texts in that order (a dict per
    # row only for the rows a page serves).
    fields: tuple[str, ...] = ()
    rows: list[tuple[str, ...]] = field(default_factory=list)
    starts: list[int] = field(default_factory=list)
    ends: list[int] = field(default_factory=list)
    # Whether the end times never fall as the start times rise (the usual
    # case): then the rows that have ended by a time are a prefix.
    ends_sorted: bool = True


class CsvSource:
    """Rows from ``<dir>/<csv_file_name(topic)>``: a header line naming the
    fields, ``start_time`` required, ``end_time`` filled in from the bar length
    when the file has no such column.  Every value is served as text."""

    def __init__(self, directory: str | os.PathLike):
        self.directory = Path(directory)
        self._cache: dict[tuple[Path, int], _Loaded] = {}
        # What scales.file_scale read of each candle file, by path: (mtime, scale).
        self.scales: dict[Path, tuple] = {}
        # Read as the service starts, so that no request waits on a large
        # file's reading (a client's request may time out first).
        from .scales import prime_file_scales
        prime_file_scales(self)

    def _load(self, topic: Topic) -> _Loaded:
        path = self.directory / csv_file_name(topic)
        try:
            mtime = path.stat().st_mtime
        except OSError:
            raise TopicError(f"Invalid topic: {topic.text} (no data file)") from None
        key = (path, topic.interval_ms)
        cached = self._cache.get(key)
        if cached is not None and cached.mtime == mtime:
            return cached
        loaded = _Loaded(mtime)
        try:
            with open(path, newline="", encoding="utf-8") as f:
                reader = csv.reader(f)
                header = next(reader, None)
                if not header or "start_time" not in header:
                    raise SourceError(f"Data file {path.name} has no start_time column")
                # A name given twice keeps its last column, at the place of
                # its first (as a dict built from the line would).
                names = list(dict.fromkeys(header))
                last = {name: i for i, name in enumerate(header)}
                picks = [last[name] for name in names]
                width = len(header)
                si = names.index("start_time")
                ei = names.index("end_time") if "end_time" in last else len(names)
                if ei == len(names):
                    names.append("end_time")
                loaded.fields = tuple(names)
                bar = topic.interval_ms
                plain = picks == list(range(width))
                starts, ends, rows = [], [], []
                add_start, add_end, add_row = starts.append, ends.append, rows.append
                line_no = 1
                for raw in reader:
                    if not raw:
                        continue  # blank lines are no rows
                    line_no += 1
                    if len(raw) != width:
                        raise SourceError(f"Data file {path.name} line {line_no}: wrong number of fields")
                    row = [v.strip() for v in raw] if plain else [raw[i].strip() for i in picks]
                    try:
                        start = int(row[si])
                        if ei == len(row):
                            row.append(str(start + bar))
                        elif row[ei] == "":
                            row[ei] = str(start + bar)
                        end = int(row[ei])
                    except ValueError:
                        raise SourceError(f"Data file {path.name} line {line_no}: times must be integers") from None
                    add_start(start)
                    add_end(end)
                    add_row(tuple(row))
        except (OSError, UnicodeDecodeError, csv.Error) as e:
            raise SourceError(f"Data file {path.name} cannot be read: {e}") from None
        if any(a > b for a, b in zip(starts, starts[1:])):
            order = sorted(range(len(starts)), key=starts.__getitem__)  # stable
            starts = [starts[i] for i in order]
            ends = [ends[i] for i in order]
            rows = [rows[i] for i in order]
        loaded.starts, loaded.ends, loaded.rows = starts, ends, rows
        loaded.ends_sorted = all(a <= b for a, b in zip(ends, ends[1:]))
        self._cache[key] = loaded
        return loaded

    def check(self, topic: Topic) -> None:
        self._load(topic)

    def _page(self, topic: Topic, lo: int | None, hi: int, limit: int):
        """The field names and the value tuples of a page."""
        data = self._load(topic)
        if limit <= 0:
            return data.fields, []
        first = 0 if lo is None else bisect.bisect_left(data.starts, lo)
        if data.ends_sorted:
            # A page is found by two binary searches, never by a scan.
            stop = bisect.bisect_right(data.ends, hi, lo=first)
            picked = data.rows[max(first, stop - limit):stop]
        else:
            picked = [data.rows[i] for i in range(first, len(data.rows)) if data.ends[i] <= hi][-limit:]
        names = data.fields
        if isinstance(topic, CandleTopic) and "confirm" not in names:
            # History holds closed candles only.
            names = names + ("confirm",)
            picked = [r + ("true",) for r in picked]
        return names, picked

    def rows(self, topic: Topic, lo: int | None, hi: int, limit: int) -> list[dict[str, str]]:
        names, picked = self._page(topic, lo, hi, limit)
        return [dict(zip(names, r)) for r in picked]

    def rows_json(self, topic: Topic, lo: int | None, hi: int, limit: int) -> str:
        """The compact JSON text of ``rows(...)``, as json.dumps writes it."""
        names, picked = self._page(topic, lo, hi, limit)
        values = "".join("".join(r) for r in picked)
        # Texts json.dumps writes as they stand (printable ASCII but for the
        # quote and the backslash) go through a template, others through
        # json.dumps itself.
        if not (values.isascii() and values.isprintable() and '"' not in values and "\\" not in values):
            return rows_json([dict(zip(names, r)) for r in picked])
        template = "{" + ",".join(json.dumps(n).replace("%", "%%") + ':"%s"' for n in names) + "}"
        return "[" + ",".join([template % r for r in picked]) + "]"


def rows_json(rows: list[dict[str, str]]) -> str:
    return json.dumps(rows, separators=(",", ":"))


def make_source(csv_dir: str | None, seed: int):
    return CsvSource(csv_dir) if csv_dir else GeneratedSource(seed)

