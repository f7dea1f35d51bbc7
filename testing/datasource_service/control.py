"""Fault injection and observation of a running service.

One ``Control`` belongs to each service.  Tests in the same process call it
directly; other processes reach the same operations through ``/admin/...``
(see ``admin.py``).
"""

from __future__ import annotations

import asyncio
import json
from collections import deque
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .topics import strip_marker

if TYPE_CHECKING:  # pragma: no cover
    from .stream import StreamConnection


LOG_LIMIT = 1000


@dataclass
class RestFault:
    kind: str  # "stall", "drop", "reply" or "cut"
    seconds: float = 0.0
    status: int = 500
    body: str = ""
    headers: dict[str, str] = field(default_factory=dict)
    content_type: str = "application/json"
    how: str = "text"  # "cut": "text" or "connection"


@dataclass
class Control:
    answer_pings: bool = True
    streaming: bool = True
    rest_faults: deque[RestFault] = field(default_factory=deque)
    ws_rejections: deque[tuple[int, str]] = field(default_factory=deque)
    connections: set["StreamConnection"] = field(default_factory=set)
    # Closed rows still to leave out of the stream, per topic (marker dropped).
    skips: dict[str, int] = field(default_factory=dict)
    # Logs keep the latest LOG_LIMIT entries, so a long demo run stays small.
    requests: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    subscriptions: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    pongs: deque[bytes] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    closing: asyncio.Event = field(default_factory=asyncio.Event)
    # Set while the service answers; cleared while it is frozen.
    thawed: asyncio.Event = field(default_factory=asyncio.Event)
    # Woken whenever a connection subscribes, so tests can wait for it.
    changed: asyncio.Condition = field(default_factory=asyncio.Condition)

    # --- REST faults -----------------------------------------------------
    def stall_rest(self, count: int = 1, seconds: float = 3600.0) -> None:
        """Hold the next ``count`` historical requests for ``seconds`` before
        answering them (a client time-out usually gives up first)."""
        self.rest_faults.extend(RestFault("stall", seconds=seconds) for _ in range(count))

    def drop_rest(self, count: int = 1) -> None:
        """Close the connection of the next ``count`` historical requests
        without any answer."""
        self.rest_faults.extend(RestFault("drop") for _ in range(count))

    def fail_rest(self, count: int = 1, status: int = 500, body: str = "", headers: dict[str, str] | None = None,
                  content_type: str = "application/json") -> None:
        """Answer the next ``count`` historical requests with this status,
        raw body (not JSON unless the body is), content type and further
        headers (a ``Retry-After``, say)."""
        self.rest_faults.extend(RestFault("reply", status=status, body=body, headers=dict(headers or {}),
                                          content_type=content_type) for _ in range(count))

    def cut_rest(self, count: int = 1, how: str = "text") -> None:
        """Cut the answers to the next ``count`` historical requests in half:
        ``text`` answers the first half of the answer's text as a whole
        answer; ``connection`` promises the whole, sends half and closes the
        connection."""
        if how not in ("text", "connection"):
            raise ValueError("how must be text or connection")
        self.rest_faults.extend(RestFault("cut", how=how) for _ in range(count))

    def take_rest_fault(self) -> RestFault | None:
        return self.rest_faults.popleft() if self.rest_faults else None

    # --- stream faults ---------------------------------------------------
    def reject_ws(self, count: int = 1, status: int = 403, body: str = "") -> None:
        """Refuse the next ``count`` stream handshakes with this HTTP status."""
        self.ws_rejections.extend((status, body) for _ in range(count))

    def set_answer_pings(self, answer: bool) -> None:
        self.answer_pings = answer

    def set_streaming(self, on: bool) -> None:
        """Pause or resume the stream's data frames (pings are governed by
        ``set_answer_pings``): with both off a connection falls silent."""
        self.streaming = on

    async def drop_streams(self, mode: str = "close") -> int:
        """End every stream connection: "close" sends a close frame, "abort"
        cuts the TCP connection.  Returns how many were dropped."""
        if mode not in ("close", "abort"):
            raise ValueError("mode must be close or abort")
        conns = list(self.connections)
        for conn in conns:
            await conn.drop(mode)
        return len(conns)

    def freeze(self, on: bool = True) -> None:
        """Freeze the service as a stopped process would be, or thaw it: while
        frozen no stream frame is sent, no ping answered, and new handshakes
        and historical requests wait; its clock runs on, and on thawing each
        connection sends what closed meanwhile (as after a pause) and the
        waiting requests are served."""
        if on:
            self.thawed.clear()
        else:
            self.thawed.set()

    @property
    def frozen(self) -> bool:
        return not self.thawed.is_set()

    async def wait_thawed(self) -> None:
        await self.thawed.wait()

    def skip_rows(self, topic: str, count: int = 1) -> None:
        """Leave the next ``count`` closed rows of ``topic`` (with or without
        its ``|Normalized`` marker) out of the stream, on every connection, as
        a service that missed them would; the history still holds them."""
        key = strip_marker(topic)
        self.skips[key] = self.skips.get(key, 0) + count

    def take_skipped(self, topic: str, rows: list[dict[str, str]]) -> list[dict[str, str]]:
        """``rows`` (closed rows of ``topic``, oldest first) without those to
        skip."""
        key = strip_marker(topic)
        left = self.skips.get(key, 0)
        if not left or not rows:
            return rows
        taken = min(left, len(rows))
        if left > taken:
            self.skips[key] = left - taken
        else:
            del self.skips[key]
        return rows[taken:]

    # --- stream data -----------------------------------------------------
    async def push(self, topic: str, rows: list[dict[str, str]]) -> int:
        """Send ``[topic, rows]`` to every connection subscribed to exactly
        this topic text.  Returns the number of connections reached."""
        frame = json.dumps([topic, rows], separators=(",", ":"))
        sent = 0
        for conn in list(self.connections):
            if topic in conn.topic_texts and await conn.send_text(frame):
                sent += 1
        return sent

    async def send_raw(self, data: str | bytes, binary: bool = False) -> int:
        """Send one frame as given to every connection (for malformed-frame
        tests)."""
        sent = 0
        for conn in list(self.connections):
            if await (conn.send_bytes(data if isinstance(data, bytes) else data.encode())
                      if binary else conn.send_text(data if isinstance(data, str) else data.decode())):
                sent += 1
        return sent

    async def emit_now(self) -> int:
        """Send every connection the next row of each of its topics as
        closed, at once (candles with "confirm" "true"), as though its period
        had ended: at first the row in progress, then each call the row after
        the last one sent; the stream goes on after it."""
        sent = 0
        for conn in list(self.connections):
            sent += await conn.emit_latest()
        return sent

    async def ping_clients(self, payload: bytes = b"") -> int:
        sent = 0
        for conn in list(self.connections):
            if await conn.ping(payload):
                sent += 1
        return sent

    async def wait_subscribed(self, count: int = 1, timeout: float = 5.0) -> None:
        """Wait until at least ``count`` connections are subscribed."""
        async with self.changed:
            await asyncio.wait_for(
                self.changed.wait_for(lambda: len(self.connections) >= count), timeout)

    async def notify(self) -> None:
        async with self.changed:
            self.changed.notify_all()

    # --- reset / report --------------------------------------------------
    def __post_init__(self) -> None:
        self.thawed.set()

    def reset(self) -> None:
        self.thawed.set()
        self.answer_pings = True
        self.streaming = True
        self.rest_faults.clear()
        self.ws_rejections.clear()
        self.skips.clear()
        self.requests.clear()
        self.subscriptions.clear()
        self.pongs.clear()

    def state(self) -> dict[str, Any]:
        return {
            "connections": len(self.connections),
            "answer_pings": self.answer_pings,
            "streaming": self.streaming,
            "frozen": self.frozen,
            "pending_rest_faults": len(self.rest_faults),
            "pending_ws_rejections": len(self.ws_rejections),
            "pending_skips": dict(self.skips),
            "requests": list(self.requests),
            "subscriptions": list(self.subscriptions),
            "pongs": [p.decode("utf-8", "replace") for p in self.pongs],
        }
