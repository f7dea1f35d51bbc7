"""Where rows come from: the generator, or CSV files in a directory.

Both answer the same question: the latest ``limit`` rows of a series whose
start lies at or after ``lo`` and whose end lies at or before ``hi`` (times in
milliseconds), oldest first.  A row is (start, start + bar length).
"""

from __future__ import annotations

import bisect
import csv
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
    rows: list[dict[str, str]] = field(default_factory=list)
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
                reader = csv.DictReader(f)
                if not reader.fieldnames or "start_time" not in reader.fieldnames:
                    raise SourceError(f"Data file {path.name} has no start_time column")
                parsed = []
                for line_no, raw in enumerate(reader, start=2):
                    if None in raw or any(v is None for v in raw.values()):
                        raise SourceError(f"Data file {path.name} line {line_no}: wrong number of fields")
                    row = {k: v.strip() for k, v in raw.items()}
                    try:
                        start = int(row["start_time"])
                        if row.get("end_time", "") == "":
                            row["end_time"] = str(start + topic.interval_ms)
                        end = int(row["end_time"])
                    except ValueError:
                        raise SourceError(f"Data file {path.name} line {line_no}: times must be integers") from None
                    parsed.append((start, end, row))
        except (OSError, UnicodeDecodeError, csv.Error) as e:
            raise SourceError(f"Data file {path.name} cannot be read: {e}") from None
        parsed.sort(key=lambda t: t[0])
        loaded.starts = [s for s, _, _ in parsed]
        loaded.ends = [e for _, e, _ in parsed]
        loaded.rows = [r for _, _, r in parsed]
        loaded.ends_sorted = all(a <= b for a, b in zip(loaded.ends, loaded.ends[1:]))
        self._cache[key] = loaded
        return loaded

    def check(self, topic: Topic) -> None:
        self._load(topic)

    def rows(self, topic: Topic, lo: int | None, hi: int, limit: int) -> list[dict[str, str]]:
        data = self._load(topic)
        if limit <= 0:
            return []
        first = 0 if lo is None else bisect.bisect_left(data.starts, lo)
        if data.ends_sorted:
            # A page is found by two binary searches, never by a scan.
            stop = bisect.bisect_right(data.ends, hi, lo=first)
            picked = data.rows[max(first, stop - limit):stop]
        else:
            picked = [data.rows[i] for i in range(first, len(data.rows)) if data.ends[i] <= hi][-limit:]
        rows = [dict(r) for r in picked]
        if isinstance(topic, CandleTopic):
            for row in rows:  # history holds closed candles only
                row.setdefault("confirm", "true")
        return rows


def make_source(csv_dir: str | None, seed: int):
    return CsvSource(csv_dir) if csv_dir else GeneratedSource(seed)

