"""The historical REST interface.

``GET /historical_candles_normalized?topics=[...]&count=N&start=MS``
    the ``count`` latest candles of each topic that end at or before ``start``.
``GET /historical_data_normalized?topics=[...]``
    the rows of each data series inside the window its topic's query names.

Both take the key headers and answer a JSON object mapping each requested
topic text to its rows (oldest first), or an error record ``{"error": text}``.
"""

from __future__ import annotations

import asyncio
import json
import re

from aiohttp import web

from .config import CONFIG, CONTROL, SOURCE, ServiceConfig, same_text
from .source import SourceError, rows_json
from .topics import CandleTopic, DataTopic, TopicError, parse_provider_time, parse_topic

KEY_HEADER = "x-orvane-api-key"
SECRET_HEADER = "x-orvane-api-secret"
MAX_TOPICS = 100
# The request's mark: its answer is cut (see _cut_answers).
_CUT = web.RequestKey("cut", str) if hasattr(web, "RequestKey") else "cut"

_INT_RE = re.compile(r"-?[0-9]{1,19}")


class BadRequest(Exception):
    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.message = message
        self.status = status


def error_response(message: str, status: int) -> web.Response:
    return web.json_response({"error": message}, status=status,
                             dumps=lambda o: json.dumps(o, separators=(",", ":")))


def parse_int(name: str, text: str | None) -> int:
    if text is None:
        raise BadRequest(f"Missing parameter: {name}")
    if not _INT_RE.fullmatch(text):
        raise BadRequest(f"Parameter {name} must be an integer, got {text!r}")
    return int(text)


def authorized(config: ServiceConfig, headers) -> bool:
    key = headers.get(KEY_HEADER)
    secret = headers.get(SECRET_HEADER)
    if key is None or secret is None:
        return False
    # Evaluate both comparisons: no early exit that tells which one failed.
    ok_key = same_text(key, config.api_key)
    ok_secret = same_text(secret, config.api_secret)
    return ok_key and ok_secret


def parse_topics(text: str | None) -> list[str]:
    if text is None:
        raise BadRequest("Missing parameter: topics")
    try:
        topics = json.loads(text)
    except ValueError:
        raise BadRequest("Parameter topics must be a JSON array of strings") from None
    if not isinstance(topics, list) or not all(isinstance(t, str) for t in topics):
        raise BadRequest("Parameter topics must be a JSON array of strings")
    if not topics:
        raise BadRequest("Parameter topics is empty")
    if len(topics) > MAX_TOPICS:
        raise BadRequest(f"At most {MAX_TOPICS} topics per request")
    return topics


async def _serve(request: web.Request, topic, lo: int | None, hi: int, limit: int, as_json: bool = False):
    """The page's rows; with `as_json` their compact JSON text."""
    config: ServiceConfig = request.app[CONFIG]
    source = request.app[SOURCE]
    hi = min(hi, config.now_ms())  # only rows that have closed exist
    try:
        source.check(topic)
        # A large window takes a while to generate: keep the loop (and the
        # stream's pings) going meanwhile.
        if not as_json:
            return await asyncio.to_thread(source.rows, topic, lo, hi, limit)
        write = getattr(source, "rows_json", None)
        if write is None:
            rows = await asyncio.to_thread(source.rows, topic, lo, hi, limit)
            return rows_json(rows)
        return await asyncio.to_thread(write, topic, lo, hi, limit)
    except TopicError as e:
        raise BadRequest(str(e)) from None
    except SourceError as e:
        raise BadRequest(str(e), status=500) from None


def _json(data) -> web.Response:
    return web.Response(text=json.dumps(data, separators=(",", ":")),
                        content_type="application/json")


async def _guard(request: web.Request) -> web.StreamResponse | None:
    """Wait while the service is frozen, record the request, play an
    injected fault, check the keys."""
    control = request.app[CONTROL]
    await control.wait_thawed()
    control.requests.append({
        "path": request.path,
        "query": [[k, v] for k, v in request.rel_url.query.items()],
        "raw_query": request.raw_path.partition("?")[2],  # as sent, not re-encoded
        "api_key": request.headers.get(KEY_HEADER),
        "has_secret": SECRET_HEADER in request.headers,
    })
    fault = control.take_rest_fault()
    if fault is not None:
        if fault.kind == "stall":
            try:
                await asyncio.wait_for(control.closing.wait(), fault.seconds)
                return error_response("Service shutting down", 503)
            except asyncio.TimeoutError:
                pass  # answer normally after the stall
        elif fault.kind == "drop":
            if request.transport is not None:
                request.transport.abort()
            raise asyncio.CancelledError()
        elif fault.kind == "cut":
            request[_CUT] = fault.how
        else:
            return web.Response(status=fault.status, text=fault.body, headers=fault.headers,
                                content_type=fault.content_type)
    if not authorized(request.app[CONFIG], request.headers):
        return error_response("Unauthorized", 401)
    return None


async def historical_candles(request: web.Request) -> web.StreamResponse:
    refused = await _guard(request)
    if refused is not None:
        return refused
    config: ServiceConfig = request.app[CONFIG]
    try:
        query = request.rel_url.query
        topics = parse_topics(query.get("topics"))
        count = parse_int("count", query.get("count"))
        start = parse_int("start", query.get("start"))
        if count < 0:
            raise BadRequest("Parameter count must not be negative")
        count = min(count, config.max_candles)
        answer = {}
        for text in topics:
            try:
                topic = parse_topic(text)
            except TopicError as e:
                raise BadRequest(str(e)) from None
            if not isinstance(topic, CandleTopic):
                raise BadRequest(f"Invalid topic: {text} (not a candle topic)")
            answer[text] = await _serve(request, topic, None, start, count, as_json=True)
    except BadRequest as e:
        return error_response(e.message, e.status)
    # The pages' texts under their keys: what json.dumps writes for the map.
    return web.Response(text="{" + ",".join(json.dumps(k) + ":" + v for k, v in answer.items()) + "}",
                        content_type="application/json")


def _data_window(config: ServiceConfig, topic: DataTopic) -> tuple[int | None, int, int]:
    """(lo, hi, limit) in milliseconds from the topic's own query."""
    def seconds(key: str) -> int | None:
        value = topic.param(key)
        return None if value is None else parse_int(key, value) * 1000

    def provider_time(key: str) -> int | None:
        value = topic.param(key)
        if value is None:
            return None
        try:
            return parse_provider_time(value)
        except ValueError as e:
            raise BadRequest(f"Parameter {key}: {e}") from None

    if topic.provider == "coinglass":
        lo, hi = seconds("startTime"), seconds("endTime")
    elif topic.provider == "glassnode":
        lo, hi = seconds("s"), seconds("u")
    else:
        lo, hi = provider_time("from"), provider_time("to")
    limit_text = topic.param("limit")
    if limit_text is not None:
        limit = parse_int("limit", limit_text)
        if limit < 0:
            raise BadRequest("Parameter limit must not be negative")
    else:
        limit = config.max_rows if lo is not None else config.default_rows
    now = config.now_ms()
    if hi is None:
        hi = now
    elif hi > now and lo is not None:
        # A window reaching past the service's clock was asked by a client
        # whose clock runs ahead of it (a fast or held clock runs behind the
        # wall clock): it is read as asked at the service's now, the same
        # width ending there, as a service on the wall clock would serve it.
        lo, hi = lo - (hi - now), now
    return lo, hi, min(limit, config.max_rows)


async def historical_data(request: web.Request) -> web.StreamResponse:
    refused = await _guard(request)
    if refused is not None:
        return refused
    config: ServiceConfig = request.app[CONFIG]
    try:
        topics = parse_topics(request.rel_url.query.get("topics"))
        answer = {}
        for text in topics:
            try:
                topic = parse_topic(text)
            except TopicError as e:
                raise BadRequest(str(e)) from None
            if not isinstance(topic, DataTopic):
                raise BadRequest(f"Invalid topic: {text} (not a data-series topic)")
            lo, hi, limit = _data_window(config, topic)
            rows = await _serve(request, topic, lo, hi, limit)
            answer[text] = rows if config.odd_answers is None else await _odd(request, topic, hi, limit, rows)
    except BadRequest as e:
        return error_response(e.message, e.status)
    return _json(answer)


def _cut_answers(handler):
    """The handler, its answer cut in half when a "cut" fault was taken."""

    async def cut(request: web.Request) -> web.StreamResponse:
        response = await handler(request)
        how = request.get(_CUT)
        if how is None or not isinstance(response, web.Response):
            return response
        body = bytes(response.body or b"")
        half = body[:len(body) // 2]
        if how == "text":
            return web.Response(status=response.status, body=half, content_type=response.content_type)
        # The head promises the whole answer; half of it comes, then the end.
        stream = web.StreamResponse(status=response.status, headers={"Content-Length": str(len(body))})
        stream.content_type = response.content_type
        await stream.prepare(request)
        await stream.write(half)
        if request.transport is not None:
            request.transport.abort()
        raise asyncio.CancelledError()

    return cut


async def _odd(request: web.Request, topic: DataTopic, hi: int, limit: int, rows: list) -> list:
    """The answer a faulty service (config.odd_answers) gives in place of the
    sound `rows` of a question ending at `hi`."""
    config: ServiceConfig = request.app[CONFIG]
    first, previous = config.odd_state.get(topic.key, (None, None))
    config.odd_state[topic.key] = (rows if first is None else first, rows)
    if first is None:
        return rows
    if config.odd_answers == "with_previous":
        return rows + previous
    if config.odd_answers == "first_page":
        return first
    # past_question: half as many rows as asked, of those from the question's
    # end on.
    later = await _serve(request, topic, hi, config.now_ms(), config.max_rows)
    return later[:max(1, limit // 2)]


def add_routes(app: web.Application) -> None:
    app.router.add_get("/historical_candles_normalized", _cut_answers(historical_candles))
    app.router.add_get("/historical_data_normalized", _cut_answers(historical_data))
