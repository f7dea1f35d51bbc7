"""The frame of every REST route of the exchange interfaces: the operation,
its pushes, its answer or refusal in the interface's shape, then the REST
fault waiting for its path."""

from __future__ import annotations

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
