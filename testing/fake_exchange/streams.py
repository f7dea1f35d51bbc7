"""The WebSocket side of the fake exchange, independent of any protocol.

Every stream endpoint runs through ``serve``: it plays the faults a test set
(refused or held handshakes, muted connections, unanswered keep-alives,
refused logins), keeps each connection in the hub, records every frame in
both directions with both clocks, and hands text frames to the endpoint's
protocol (``protocols.py``), which answers logins, subscriptions and pings and
builds the exchange's push frames.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import logging
from collections import deque
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol as Interface

import aiohttp
from aiohttp import web

from ..datasource_service.stream import drop_connection
from .config import clock_stamp
from .ledger import Account

if TYPE_CHECKING:  # pragma: no cover
    from .control import Control

log = logging.getLogger("testing.fake_exchange.streams")

LOG_LIMIT = 100_000
MAX_INBOUND = 1 << 20
OVERSIZED = 5 << 20  # above the 4 MiB a client accepts


class StreamProtocol(Interface):
    name: str

    def accept(self, request: web.Request, control: "Control") -> web.Response | None: ...
    async def on_open(self, conn: "StreamConnection") -> None: ...
    async def on_text(self, conn: "StreamConnection", text: str) -> None: ...
    def push_frames(self, conn: "StreamConnection", orders: list[dict[str, Any]]) -> list[str]: ...
    def takes_pushes(self, conn: "StreamConnection") -> bool: ...


class StreamConnection:
    def __init__(self, control: "Control", protocol: StreamProtocol, request: web.Request,
                 ws: web.WebSocketResponse, conn_id: int):
        self.control = control
        self.hub: StreamHub = control.streams
        self.protocol = protocol
        self.request = request
        self.ws = ws
        self.id = conn_id
        self.account: Account | None = None
        self.logged_in = False
        self.subscribed = False
        self.topics: list[str] = []
        self.listen_key: str | None = None
        # Gone silent for good, as a connection whose peer vanished: nothing
        # more is written on it and what arrives is ignored.
        self.silenced = False
        self._lock = asyncio.Lock()

    @property
    def conn_id(self) -> str:
        return f"fake-{self.id}"

    def describe(self) -> dict[str, Any]:
        return {"id": self.id, "protocol": self.protocol.name, "path": self.request.path,
                "api_key": self.account.keys.api_key if self.account else None,
                "logged_in": self.logged_in, "subscribed": self.subscribed, "topics": list(self.topics),
                "open": not self.ws.closed}

    async def _write(self, kind: str, data: str | bytes) -> dict[str, Any] | None:
        """Writes one frame; the record of it (taken once the frame is handed
        to the socket) or None when the connection is gone (or silenced)."""
        if self.ws.closed or self.silenced:
            return None
        try:
            async with self._lock:
                if kind == "text":
                    await self.ws.send_str(data)  # type: ignore[arg-type]
                elif kind == "binary":
                    await self.ws.send_bytes(data)  # type: ignore[arg-type]
                else:
                    await self.ws.ping(data)  # type: ignore[arg-type]
                return self.hub.record(self, "out", kind, data)
        except (ConnectionError, RuntimeError, aiohttp.ClientError) as e:
            log.debug("send on connection %s failed: %s", self.id, e)
            return None

    async def send_text(self, text: str) -> bool:
        return await self._write("text", text) is not None

    async def send_json(self, value: Any) -> bool:
        return await self.send_text(json.dumps(value, separators=(",", ":")))

    async def reply(self, value: Any) -> bool:
        """An answer to what the client sent; muted connections get none."""
        if self.hub.faults.mute:
            return False
        return await self.send_json(value)

    async def reply_text(self, text: str) -> bool:
        if self.hub.faults.mute:
            return False
        return await self.send_text(text)

    async def send_bytes(self, data: bytes) -> bool:
        return await self._write("binary", data) is not None

    async def ping(self, payload: bytes = b"") -> bool:
        return await self._write("ping", payload) is not None

    async def push(self, orders: list[dict[str, Any]]) -> bool:
        """Writes the exchange's push frames of ``orders``; each written one
        is logged with its number, its connection and its write time."""
        for text in self.protocol.push_frames(self, orders):
            written = await self._write("text", text)
            if written is None:
                return False
            self.hub.pushes.append({"seq": next(self.hub._seq), "conn": self.id, "protocol": self.protocol.name,
                                    "api_key": self.account.keys.api_key if self.account else None,
                                    "mono_ns": written["mono_ns"], "wall_ns": written["wall_ns"], "data": text})
        return True

    async def drop(self, mode: str) -> None:
        await drop_connection(self.request, self.ws, mode)


@dataclass
class StreamFaults:
    refusals: deque[int] = field(default_factory=deque)  # statuses of the next handshakes
    # The same for the handshakes of one protocol only (taken before the above).
    protocol_refusals: dict[str, deque[int]] = field(default_factory=dict)
    stalls: int = 0  # next handshakes held without an answer
    refused_logins: int = 0  # next logins refused whatever they carry
    answer_keepalives: bool = True  # text pings and Ping frames
    mute: bool = False  # no replies at all to logins, subscriptions and pings
    # Subscription requests are kept unanswered and not carried out until
    # ``StreamHub.release_subscriptions``, as an exchange slow to subscribe.
    hold_subscriptions: bool = False
    # How the next connections end right after their handshake ("close":
    # a close frame, "abort": the TCP connection cut), one mode each.
    drops_on_open: deque[str] = field(default_factory=deque)

    def refuse(self, count: int, status: int = 403, protocol: str | None = None) -> None:
        """The next ``count`` handshakes (of the protocol) are answered with
        ``status``; a count of 0 ends the refusals waiting there."""
        queue = self.refusals if protocol is None else self.protocol_refusals.setdefault(protocol, deque())
        if count == 0:
            queue.clear()
        queue.extend([status] * count)

    def take_login_refusal(self) -> bool:
        if self.refused_logins > 0:
            self.refused_logins -= 1
            return True
        return False


@dataclass
class StreamHub:
    connections: dict[int, StreamConnection] = field(default_factory=dict)
    frames: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    pushes: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))
    bursts: list[dict[str, Any]] = field(default_factory=list)  # one record per burst and connection
    faults: StreamFaults = field(default_factory=StreamFaults)
    closing: asyncio.Event = field(default_factory=asyncio.Event)
    changed: asyncio.Condition = field(default_factory=asyncio.Condition)
    _ids: Any = field(default_factory=lambda: itertools.count(1))
    _seq: Any = field(default_factory=lambda: itertools.count(1))
    held: list[tuple[StreamConnection, str]] = field(default_factory=list)  # subscriptions kept back
    # How long queued pushes wait before they leave, in seconds, by
    # (protocol, api_key); None in either place stands for every one.
    push_delays: dict[tuple[str | None, str | None], float] = field(default_factory=dict)
    # One queue and writer per (protocol, api_key), so a delayed account
    # holds back only its own pushes.
    _queues: dict[tuple[str, str | None], asyncio.Queue] = field(default_factory=dict)
    _workers: dict[tuple[str, str | None], asyncio.Task] = field(default_factory=dict)

    def record(self, conn: StreamConnection, direction: str, kind: str, data: str | bytes | None) -> dict[str, Any]:
        raw = data.encode() if isinstance(data, str) else (data or b"")
        entry = {**clock_stamp(), "conn": conn.id, "protocol": conn.protocol.name, "dir": direction,
                 "kind": kind, "data": raw.decode("utf-8", "replace"), "size": len(raw)}
        self.frames.append(entry)
        return entry

    def select(self, protocol: str | None = None, api_key: str | None = None) -> list[StreamConnection]:
        return [c for c in self.connections.values()
                if (protocol is None or c.protocol.name == protocol)
                and (api_key is None or (c.account is not None and c.account.keys.api_key == api_key))]

    async def notify(self) -> None:
        async with self.changed:
            self.changed.notify_all()

    async def wait_for(self, predicate, timeout: float = 5.0) -> None:
        """Wait until ``predicate(hub)`` holds (it is checked on every change)."""
        async with self.changed:
            await asyncio.wait_for(self.changed.wait_for(lambda: predicate(self)), timeout)

    # --- pushes -----------------------------------------------------------
    async def push(self, protocol: str, api_key: str | None, orders: list[dict[str, Any]]) -> int:
        """One push of ``orders`` to every connection of the protocol (and
        account) that takes pushes.  Returns the number of connections reached."""
        sent = 0
        for conn in self.select(protocol, api_key):
            if conn.protocol.takes_pushes(conn) and await conn.push(orders):
                sent += 1
        return sent

    def set_push_delay(self, seconds: float, protocol: str | None = None, api_key: str | None = None) -> None:
        """Queued pushes of the protocol and account (every one where None)
        wait ``seconds`` before they leave, still in the order queued; 0
        ends the delay (pushes already waiting still wait their time)."""
        if seconds > 0:
            self.push_delays[(protocol, api_key)] = seconds
        else:
            self.push_delays.pop((protocol, api_key), None)

    def push_delay(self, protocol: str, api_key: str | None) -> float:
        """The delay of the protocol's pushes to the account: the most
        specific setting that applies."""
        for key in ((protocol, api_key), (protocol, None), (None, api_key), (None, None)):
            if key in self.push_delays:
                return self.push_delays[key]
        return 0.0

    def enqueue_push(self, protocol: str, api_key: str | None, orders: list[dict[str, Any]]) -> None:
        """A push from synchronous code; the pushes of one protocol and
        account leave in the order queued, each after its delay."""
        key = (protocol, api_key)
        queue = self._queues.get(key)
        if queue is None:
            queue = self._queues[key] = asyncio.Queue()
            self._workers[key] = asyncio.get_running_loop().create_task(self._drain(queue))
        due = asyncio.get_running_loop().time() + self.push_delay(protocol, api_key)
        queue.put_nowait((due, protocol, api_key, orders))

    async def _drain(self, queue: asyncio.Queue) -> None:
        loop = asyncio.get_running_loop()
        while True:
            due, protocol, api_key, orders = await queue.get()
            try:
                if due > loop.time():
                    await asyncio.sleep(due - loop.time())
                await self.push(protocol, api_key, orders)
            except Exception:  # noqa: BLE001 - one failed push must not stop the others
                log.exception("push failed")
            finally:
                queue.task_done()

    async def flush(self) -> None:
        """Wait until every queued push has been written, but for the
        queues that a push delay holds back."""
        for (protocol, api_key), queue in list(self._queues.items()):
            if self.push_delay(protocol, api_key) == 0:
                await queue.join()

    async def push_series(self, protocol: str, api_key: str | None, orders: list[dict[str, Any]],
                          count: int, interval: float, sequence_field: str | None) -> None:
        """``count`` pushes, one every ``interval`` seconds on a fixed
        schedule; ``sequence_field`` of each order gets the push's number
        appended, so every push is told apart."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        for i in range(count):
            delay = start + i * interval - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            batch = orders
            if sequence_field is not None:
                batch = [{**o, sequence_field: f"{o.get(sequence_field, '')}{i}"} for o in orders]
            await self.push(protocol, api_key, batch)

    async def push_burst(self, protocol: str, api_key: str | None, orders: list[dict[str, Any]],
                         count: int, sequence_field: str | None) -> None:
        """``count`` pushes written back to back on every connection of the
        protocol (and account) that takes pushes, as fast as its socket takes
        them: a client that reads slowly holds the writer back.
        ``sequence_field`` of each order gets the push's number appended.
        The frames are made once and numbered by text, and are not logged
        one by one: ``bursts`` gets one record per connection, with the
        number written and the clock when the first and the last went."""
        mark = "\u2063burst\u2063"  # not escaped by json.dumps with ensure_ascii=False, not in any record
        for conn in self.select(protocol, api_key):
            if not conn.protocol.takes_pushes(conn):
                continue
            batch = orders
            if sequence_field is not None:
                batch = [{**o, sequence_field: f"{o.get(sequence_field, '')}{mark}"} for o in orders]
            texts = [json.dumps(json.loads(t), ensure_ascii=False, separators=(",", ":"))
                     for t in conn.protocol.push_frames(conn, batch)]
            pieces = [t.split(mark) for t in texts]
            record = {"conn": conn.id, "protocol": conn.protocol.name, "count": count, "written": 0,
                      "first": None, "last": None}
            self.bursts.append(record)
            try:
                for i in range(count):
                    number = str(i)
                    for p in pieces:
                        async with conn._lock:
                            await conn.ws.send_str(number.join(p))
                    if i == 0:
                        record["first"] = clock_stamp()
                    record["written"] = i + 1
            except (ConnectionError, RuntimeError, aiohttp.ClientError) as e:
                log.debug("burst on connection %s ended: %s", conn.id, e)
            record["last"] = clock_stamp()

    # --- faults -----------------------------------------------------------
    async def drop(self, mode: str = "close", protocol: str | None = None) -> int:
        if mode not in ("close", "abort"):
            raise ValueError("mode must be close or abort")
        conns = self.select(protocol)
        for conn in conns:
            await conn.drop(mode)
        return len(conns)

    async def send_raw(self, data: str | bytes, protocol: str | None = None) -> int:
        sent = 0
        for conn in self.select(protocol):
            ok = await (conn.send_bytes(data) if isinstance(data, bytes) else conn.send_text(data))
            sent += ok
        return sent

    def silence(self, protocol: str | None = None) -> int:
        """The open connections (of the protocol) go silent for good;
        connections opened later are not affected."""
        conns = self.select(protocol)
        for conn in conns:
            conn.silenced = True
        return len(conns)

    async def release_subscriptions(self) -> int:
        """Stops holding subscriptions back and carries out (and answers)
        the ones held, in arrival order, on the connections still open.
        Returns the number carried out."""
        self.faults.hold_subscriptions = False
        held, self.held = self.held, []
        done = 0
        for conn, text in held:
            if conn.ws.closed or conn.id not in self.connections:
                continue
            await conn.protocol.on_text(conn, text)
            done += 1
        await self.notify()
        return done

    async def ping_clients(self, payload: bytes = b"", protocol: str | None = None) -> int:
        sent = 0
        for conn in self.select(protocol):
            sent += await conn.ping(payload)
        return sent

    def reset(self) -> None:
        self.frames.clear()
        self.pushes.clear()
        self.bursts.clear()
        self.faults = StreamFaults()
        self.held.clear()
        self.push_delays.clear()

    async def close(self) -> None:
        self.closing.set()
        for worker in self._workers.values():
            worker.cancel()
        for conn in list(self.connections.values()):
            await conn.drop("close")


def _is_subscription(text: str) -> bool:
    """A subscription request of any of the protocols."""
    try:
        msg = json.loads(text)
    except ValueError:
        return False
    return isinstance(msg, dict) and (msg.get("op") == "subscribe" or msg.get("method") == "SUBSCRIBE")


async def _hold(request: web.Request, hub: StreamHub) -> None:
    """Keep a handshake unanswered until the client goes away or the
    exchange closes."""
    while not hub.closing.is_set():
        transport = request.transport
        if transport is None or transport.is_closing():
            return
        await asyncio.sleep(0.05)


async def serve(request: web.Request, protocol: StreamProtocol, control: "Control") -> web.StreamResponse:
    hub = control.streams
    faults = hub.faults
    own = faults.protocol_refusals.get(protocol.name)
    if own or faults.refusals:
        return web.Response(status=(own or faults.refusals).popleft(), text="refused")
    if faults.stalls > 0:
        faults.stalls -= 1
        await _hold(request, hub)
        return web.Response(status=503, text="held")
    refused = protocol.accept(request, control)
    if refused is not None:
        return refused

    ws = web.WebSocketResponse(autoping=False, max_msg_size=MAX_INBOUND)
    await ws.prepare(request)
    conn = StreamConnection(control, protocol, request, ws, next(hub._ids))
    hub.connections[conn.id] = conn
    await protocol.on_open(conn)
    await hub.notify()
    try:
        if faults.drops_on_open:
            await conn.drop(faults.drops_on_open.popleft())
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.TEXT:
                hub.record(conn, "in", "text", msg.data)
                if hub.faults.hold_subscriptions and _is_subscription(msg.data):
                    hub.held.append((conn, msg.data))
                elif not faults.mute and not conn.silenced:
                    await protocol.on_text(conn, msg.data)
                await hub.notify()
            elif msg.type == aiohttp.WSMsgType.BINARY:
                hub.record(conn, "in", "binary", msg.data)
            elif msg.type == aiohttp.WSMsgType.PING:
                hub.record(conn, "in", "ping", msg.data)
                if faults.answer_keepalives and not faults.mute and not conn.silenced:
                    await ws.pong(msg.data)  # echoes the payload
                    hub.record(conn, "out", "pong", msg.data)
            elif msg.type == aiohttp.WSMsgType.PONG:
                hub.record(conn, "in", "pong", msg.data)
            elif msg.type == aiohttp.WSMsgType.ERROR:
                break
    except (ConnectionError, asyncio.CancelledError):
        pass
    except Exception:  # noqa: BLE001 - one bad connection must not disturb the others
        log.exception("stream connection %s failed", conn.id)
    finally:
        hub.connections.pop(conn.id, None)
        hub.record(conn, "in", "close", str(ws.close_code or ""))
        if not ws.closed:
            try:
                await ws.close()
            except (ConnectionError, RuntimeError):
                pass
        await hub.notify()
    return ws
