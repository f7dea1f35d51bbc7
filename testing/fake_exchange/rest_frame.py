"""The frame of every REST route of the exchange interfaces: the operation,
its pushes, its answer or refusal in the interface's shape, then the REST
fault waiting for its path."""

from __future__ import annotations

import json
from typing import Any, Callable

from aiohttp import web

from .config import CONTROL


def rest_handler(operation, refusals: tuple[type[Exception], ...], answer, refusal):
    """A REST route of an exchange interface: ``operation(request)`` carried
    out, its result answered by ``answer(request, result)`` once the order
    changes it made are on the stream (unless a push delay holds them back),
    a refusal (one of ``refusals``) by ``refusal(request, error)``; then the
    path's next REST fault changes the answer."""
    async def handle(request: web.Request) -> web.StreamResponse:
        control = request.app[CONTROL]
        try:
            result = await operation(request)
        except refusals as e:
            response = refusal(request, e)
        else:
            await control.streams.flush()
            response = answer(request, result)
        return await control.answer_with_fault(request, response)
    return handle


async def signed_object(request: web.Request, check_signature: Callable[[web.Request, str], Any],
                        refusal: Callable[[str], Exception]) -> tuple[Any, dict[str, Any]]:
    """The account that signed the request's body text (``check_signature``
    raises the interface's refusal otherwise) and the body as a JSON object;
    ``refusal(why)`` is the interface's error for a body that is none."""
    text = await request.text()
    account = check_signature(request, text)
    try:
        body = json.loads(text)
    except ValueError:
        raise refusal("the body is not JSON") from None
    if not isinstance(body, dict):
        raise refusal("the body is not a JSON object")
    return account, body
