"""Topic grammar of the data service: candle topics and datasource topics.

A candle topic is ``candles-<interval>-<BASE>/<QUOTE>-<exchange>``, a datasource
topic ``<provider>|<interval>|<path>[?<query>]``.  Either may carry a trailing
marker such as ``|Normalized`` or ``|Normalized-v2``; answers always repeat the
topic text exactly as it was asked for.
"""

from __future__ import annotations

import calendar
import re
import time
from dataclasses import dataclass

MINUTE_MS = 60_000
HOUR_MS = 60 * MINUTE_MS
DAY_MS = 24 * HOUR_MS

# Interval texts of topics; a month counts as 30 days.
TOPIC_INTERVALS_MS: dict[str, int] = {
    "1m": MINUTE_MS,
    "3m": 3 * MINUTE_MS,
    "5m": 5 * MINUTE_MS,
    "10m": 10 * MINUTE_MS,
    "15m": 15 * MINUTE_MS,
    "30m": 30 * MINUTE_MS,
    "1h": HOUR_MS,
    "2h": 2 * HOUR_MS,
    "4h": 4 * HOUR_MS,
    "6h": 6 * HOUR_MS,
    "12h": 12 * HOUR_MS,
    "1d": DAY_MS,
    "3d": 3 * DAY_MS,
    "1w": 7 * DAY_MS,
    "1M": 30 * DAY_MS,
}

# How the providers write a bar length inside a topic's query.
PROVIDER_INTERVALS_MS: dict[str, int] = {
    **{k: v for k, v in TOPIC_INTERVALS_MS.items() if k != "3d"},
    "m1": MINUTE_MS, "m3": 3 * MINUTE_MS, "m5": 5 * MINUTE_MS,
    "m15": 15 * MINUTE_MS, "m30": 30 * MINUTE_MS,
    "h1": HOUR_MS, "hour": HOUR_MS, "h2": 2 * HOUR_MS, "h4": 4 * HOUR_MS,
    "h6": 6 * HOUR_MS, "8h": 8 * HOUR_MS, "h8": 8 * HOUR_MS, "h12": 12 * HOUR_MS,
    "d1": DAY_MS, "24h": DAY_MS, "day": DAY_MS,
    "w1": 7 * DAY_MS, "M1": 30 * DAY_MS, "1month": 30 * DAY_MS,
    "min": MINUTE_MS, "minute": MINUTE_MS,
}

EXCHANGES = ("bybit", "binance", "okx", "bitget", "zoomex")
PROVIDERS = ("coinglass", "cryptoquant", "glassnode")
PAGING_KEYS = frozenset({"u", "s", "to", "from", "limit", "endTime", "startTime"})

_CANDLE_RE = re.compile(
    r"candles-(?P<interval>[0-9]+[mhdwM])-(?P<base>[^/\-|]+)/(?P<quote>[^\-|]+)"
    r"-(?P<exchange>[a-z]+)"
)
_MARKER_RE = re.compile(r"\|Normalized(-v2)?$")


class TopicError(ValueError):
    """A topic text the service does not serve."""


@dataclass(frozen=True)
class CandleTopic:
    text: str  # as asked for, marker included
    key: str  # without marker: identifies the series
    interval: str
    interval_ms: int
    base: str
    quote: str
    exchange: str


@dataclass(frozen=True)
class DataTopic:
    text: str
    key: str  # sorted, paging keys dropped: identifies the series
    provider: str
    interval: str
    interval_ms: int  # bar length of the rows served
    path: str
    params: tuple[tuple[str, str], ...]  # every query parameter, in order

    def param(self, key: str) -> str | None:
        """Value of the last parameter with exactly this key."""
        found = None
        for k, v in self.params:
            if k == key:
                found = v
        return found


Topic = CandleTopic | DataTopic


def strip_marker(text: str) -> str:
    return _MARKER_RE.sub("", text)


def parse_candle_topic(text: str) -> CandleTopic:
    body = strip_marker(text)
    m = _CANDLE_RE.fullmatch(body)
    if m is None:
        raise TopicError(f"Invalid topic: {text}")
    interval = m["interval"]
    if interval not in TOPIC_INTERVALS_MS:
        raise TopicError(f"Invalid interval in topic: {text}")
    if m["exchange"] not in EXCHANGES:
        raise TopicError(f"Unsupported exchange in topic: {text}")
    return CandleTopic(text, body, interval, TOPIC_INTERVALS_MS[interval],
                       m["base"], m["quote"], m["exchange"])


def _split_param(p: str) -> tuple[str, str]:
    key, _, value = p.partition("=")
    return key, value


def file_key(body: str) -> str:
    """Paging parameters dropped, the others sorted, '/' written as '_'."""
    base, sep, query = body.partition("?")
    params = []
    if sep:
        params = [p for p in query.split("?")[0].split("&")
                  if _split_param(p)[0] not in PAGING_KEYS]
    params.sort()
    text = base + ("?" + "&".join(params) if params else "")
    return text.replace("/", "_")


def _data_interval_ms(provider: str, interval: str,
                      params: tuple[tuple[str, str], ...]) -> int:
    """Bar length of a data series: the provider's own interval parameter
    when it names one we know, otherwise the topic's interval field."""
    own: str | None = None
    for k, v in params:
        if provider == "coinglass" and k == "interval":
            own = v
        elif provider == "glassnode" and k == "i":
            own = v
        elif provider == "cryptoquant" and k == "window":
            own = v
    if own is not None and own in PROVIDER_INTERVALS_MS:
        return PROVIDER_INTERVALS_MS[own]
    return TOPIC_INTERVALS_MS[interval]


def parse_data_topic(text: str) -> DataTopic:
    body = strip_marker(text)
    fields = body.split("|")
    if len(fields) != 3:
        raise TopicError(f"Invalid topic: {text}")
    provider, interval, rest = fields
    if provider not in PROVIDERS:
        raise TopicError(f"Unsupported provider in topic: {text}")
    if interval not in TOPIC_INTERVALS_MS:
        raise TopicError(f"Invalid interval in topic: {text}")
    path, sep, query = rest.partition("?")
    if not path or "?" in query:
        raise TopicError(f"Invalid topic: {text}")
    params = tuple(_split_param(p) for p in query.split("&") if p) if sep else ()
    return DataTopic(text, file_key(body), provider, interval,
                     _data_interval_ms(provider, interval, params), path, params)


def parse_topic(text: str) -> Topic:
    if not isinstance(text, str) or not text:
        raise TopicError(f"Invalid topic: {text!r}")
    if text.startswith("candles-"):
        return parse_candle_topic(text)
    return parse_data_topic(text)


def parse_provider_time(text: str) -> int:
    """A provider time ("%Y%m%dT%H%M%S" or "%Y%m%d", UTC) in milliseconds."""
    for fmt in ("%Y%m%dT%H%M%S", "%Y%m%d"):
        try:
            parsed = time.strptime(text, fmt)
        except ValueError:
            continue
        if len(text) != (15 if "T" in fmt else 8):
            continue
        return calendar.timegm(parsed) * 1000
    raise ValueError(f"invalid time {text!r}: expected YYYYMMDDTHHMMSS")
