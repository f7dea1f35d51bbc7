"""The live stream at ``/ws``.

The client opens the WebSocket and sends one text message
``{"api_key":K,"api_secret":S,"topics":[...]}``.  The service then sends text
frames ``[topic, rows]`` with the topic text exactly as subscribed:

- candle topics: every tick the candle in progress (``"confirm":"false"``),
  and each candle once more with ``"confirm":"true"`` when it has closed;
- data-series topics: each row when its period has closed.

While the control freezes the service nothing is sent or answered and new
connections wait. The rows that closed since the previous tick go in one frame (after a pause,
at most the latest ``MAX_CATCH_UP`` of them); rows the control says to skip
are left out.

A topic it does not serve is answered with the error record
``{"error":"Invalid topic: <topic>"}`` (the other topics are still served).
A refused subscription (malformed, or wrong keys) gets an error record and the
connection is closed.  Pings are answered with a pong echoing their payload,
unless the control says otherwise.
"""

from __future__ import annotations

import asyncio
import json
import logging

import aiohttp
from aiohttp import web

from .config import CONFIG, CONTROL, SOURCE, ServiceConfig, same_text
from .source import SourceError
from .topics import CandleTopic, Topic, TopicError, parse_topic

log = logging.getLogger("testing.datasource_service.stream")

MAX_MESSAGE = 1 << 20
MAX_CATCH_UP = 10  # closed rows sent at most per topic and tick
MAX_TOPICS = 100


def _frame(topic: str, rows) -> str:
    return json.dumps([topic, rows], separators=(",", ":"))


def _error(text: str) -> str:
    return json.dumps({"error": text}, separators=(",", ":"))


class SubscriptionError(Exception):
    pass


def parse_subscription(text: str, config: ServiceConfig) -> tuple[str, list[str]]:
    """Returns (api key, topic texts) or raises SubscriptionError."""
    try:
        msg = json.loads(text)
    except ValueError:
        raise SubscriptionError("Invalid subscription: not JSON") from None
    if not isinstance(msg, dict):
        raise SubscriptionError("Invalid subscription: expected an object")
    key, secret, topics = msg.get("api_key"), msg.get("api_secret"), msg.get("topics")
    if not isinstance(key, str) or not isinstance(secret, str):
        raise SubscriptionError("Invalid subscription: api_key and api_secret must be strings")
    if not isinstance(topics, list) or not all(isinstance(t, str) for t in topics):
        raise SubscriptionError("Invalid subscription: topics must be an array of strings")
    if len(topics) > MAX_TOPICS:
        raise SubscriptionError(f"Invalid subscription: at most {MAX_TOPICS} topics")
    ok_key = same_text(key, config.api_key)
    ok_secret = same_text(secret, config.api_secret)
    if not (ok_key and ok_secret):
        raise SubscriptionError("Unauthorized")
    return key, topics


async def drop_connection(request: web.Request, ws: web.WebSocketResponse, mode: str) -> None:
    """End a stream connection: "close" sends a close frame, "abort" cuts
    the TCP connection."""
    if mode == "abort":
        transport = request.transport
        if transport is not None:
            transport.abort()
    else:
        try:
            await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY, message=b"dropped")
        except (ConnectionError, RuntimeError):
            pass


class StreamConnection:
    def __init__(self, request: web.Request, ws: web.WebSocketResponse):
        self.request = request
        self.ws = ws
        self.config: ServiceConfig = request.app[CONFIG]
        self.control = request.app[CONTROL]
        self.source = request.app[SOURCE]
        self.topics: list[Topic] = []
        self.topic_texts: set[str] = set()
        self.sent_until: dict[str, int] = {}
        self._lock = asyncio.Lock()

    async def _send(self, data: str | bytes) -> bool:
        if self.ws.closed:
            return False
        try:
            async with self._lock:
                if isinstance(data, bytes):
                    await self.ws.send_bytes(data)
                else:
                    await self.ws.send_str(data)
            return True
        except (ConnectionError, RuntimeError, aiohttp.ClientError) as e:
            log.debug("send failed: %s", e)
            return False

    async def send_text(self, text: str) -> bool:
        return await self._send(text)

    async def send_bytes(self, data: bytes) -> bool:
        return await self._send(data)

    async def ping(self, payload: bytes) -> bool:
        if self.ws.closed:
            return False
        try:
            await self.ws.ping(payload)
            return True
        except (ConnectionError, RuntimeError) as e:
            log.debug("ping failed: %s", e)
            return False

    async def drop(self, mode: str) -> None:
        await drop_connection(self.request, self.ws, mode)

    def _rows(self, topic: Topic, lo: int | None, hi: int, limit: int):
        try:
            return self.source.rows(topic, lo, hi, limit)
        except (TopicError, SourceError) as e:
            log.warning("no rows for %s: %s", topic.text, e)
            return []

    async def emit_latest(self) -> int:
        """Sends the next row of each topic as closed, as though its period
        had ended now: the row after the last one sent (at first, the row in
        progress), one further row each time; the stream goes on after the
        last one emitted."""
        now = self.config.now_ms()
        sent = 0
        for topic in self.topics:
            step = topic.interval_ms
            start = (self.sent_until.get(topic.text, now) // step) * step
            rows = self._rows(topic, start, start + step, 1)
            if rows and await self.send_text(_frame(topic.text, rows)):
                self.sent_until[topic.text] = start + step
                sent += 1
        return sent

    async def tick(self) -> None:
        if not self.control.streaming or self.control.frozen:
            return  # paused: rows that close meanwhile are sent on resuming
        now = self.config.now_ms()
        for topic in self.topics:
            step = topic.interval_ms
            since = self.sent_until.get(topic.text)
            if since is None:  # history is for REST, not the stream
                self.sent_until[topic.text] = now
                since = now
            closed = [r for r in self._rows(topic, since - step + 1, now, MAX_CATCH_UP)
                      if int(r["end_time"]) > since]
            self.sent_until[topic.text] = max(since, now)
            closed = self.control.take_skipped(topic.text, closed)
            if closed:
                await self.send_text(_frame(topic.text, closed))
            elif isinstance(topic, CandleTopic):
                current = (now // step) * step
                rows = self._rows(topic, current, current + step, 1)
                for row in rows:
                    row["confirm"] = "false"
                if rows:
                    await self.send_text(_frame(topic.text, rows))

    async def run_ticks(self) -> None:
        while not self.ws.closed:
            await self.tick()
            await asyncio.sleep(self.config.tick_seconds)


async def _receive_subscription(ws: web.WebSocketResponse, control, timeout: float) -> str | None:
    """The first text message; pings before it are answered."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        remaining = deadline - loop.time()
        if remaining <= 0:
            return None
        try:
            msg = await ws.receive(timeout=remaining)
        except asyncio.TimeoutError:
            return None
        if msg.type == aiohttp.WSMsgType.TEXT:
            return msg.data
        if msg.type == aiohttp.WSMsgType.PING:
            if control.answer_pings and not control.frozen:
                await ws.pong(msg.data)
            continue
        if msg.type in (aiohttp.WSMsgType.PONG,):
            control.pongs.append(msg.data)
            continue
        if msg.type == aiohttp.WSMsgType.BINARY:
            return msg.data.decode("utf-8", "replace")
        return None  # close, closing, error


async def stream_handler(request: web.Request) -> web.StreamResponse:
    control = request.app[CONTROL]
    config: ServiceConfig = request.app[CONFIG]
    await control.wait_thawed()
    if control.ws_rejections:
        status, body = control.ws_rejections.popleft()
        return web.Response(status=status, text=body)

    ws = web.WebSocketResponse(autoping=False, max_msg_size=MAX_MESSAGE)
    await ws.prepare(request)
    conn = StreamConnection(request, ws)
    ticker: asyncio.Task | None = None
    try:
        text = await _receive_subscription(ws, control, config.subscribe_timeout)
        if text is None:
            await ws.close(code=aiohttp.WSCloseCode.POLICY_VIOLATION, message=b"no subscription")
            return ws
        try:
            key, topic_texts = parse_subscription(text, config)
        except SubscriptionError as e:
            await conn.send_text(_error(str(e)))
            await ws.close(code=aiohttp.WSCloseCode.POLICY_VIOLATION, message=b"refused")
            return ws
        # The secret is never recorded.
        control.subscriptions.append({"api_key": key, "topics": topic_texts})
        for t in topic_texts:
            if t in conn.topic_texts:
                continue  # asked twice, served once
            try:
                topic = parse_topic(t)
                conn.source.check(topic)
            except TopicError:
                await conn.send_text(_error(f"Invalid topic: {t}"))
                continue
            except SourceError as e:
                await conn.send_text(_error(f"Invalid topic: {t} ({e})"))
                continue
            conn.topics.append(topic)
            conn.topic_texts.add(t)
            # The stream goes on from the moment of the subscription, as a
            # service's does: a row that closes after it is sent, even before
            # the first tick (or while the service is paused or frozen).
            conn.sent_until.setdefault(topic.text, config.now_ms())
        control.connections.add(conn)
        await control.notify()
        ticker = asyncio.create_task(conn.run_ticks())

        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.PING:
                if control.answer_pings and not control.frozen:
                    await ws.pong(msg.data)
            elif msg.type == aiohttp.WSMsgType.PONG:
                control.pongs.append(msg.data)
            elif msg.type == aiohttp.WSMsgType.ERROR:
                break
            # Further text or binary messages are ignored.
    except (ConnectionError, asyncio.CancelledError):
        pass
    except Exception:  # noqa: BLE001 - one bad connection must not disturb the others
        log.exception("stream connection failed")
    finally:
        if ticker is not None:
            ticker.cancel()
        control.connections.discard(conn)
        if not ws.closed:
            try:
                await ws.close()
            except (ConnectionError, RuntimeError):
                pass
    return ws


def add_routes(app: web.Application) -> None:
    app.router.add_get("/ws", stream_handler)
