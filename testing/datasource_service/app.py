"""Building and starting the service."""

from __future__ import annotations

import asyncio
import ipaddress
import logging
from dataclasses import dataclass
from typing import Callable, Iterable

from aiohttp import web

from . import (admin, binance, bitget, bitmart, bybit, gateio, gmex, kucoin, mexc, okx, paradigm, rest, scales, stream,
               zoomex)
from .config import CONFIG, CONTROL, SOURCE, ServiceConfig
from .control import Control
from .source import make_source

log = logging.getLogger("testing.datasource_service")

RouteAdder = Callable[[web.Application], None]


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@web.middleware
async def _error_records(request: web.Request, handler):
    """Every failure is answered with an error record, never a bare page."""
    try:
        return await handler(request)
    except web.HTTPException as e:
        if e.status < 400:
            raise
        return rest.error_response(e.reason or "Error", e.status)
    except Exception:  # noqa: BLE001 - the service must keep serving
        log.exception("request %s failed", request.path_qs)
        return rest.error_response("Internal server error", 500)


@web.middleware
async def _serving(request: web.Request, handler):
    """The source and settings the request's answer is built from (see
    scales)."""
    scales.SERVING.set((request.app[SOURCE], request.app[CONFIG]))
    return await handler(request)


async def _on_shutdown(app: web.Application) -> None:
    control: Control = app[CONTROL]
    control.closing.set()
    for conn in list(control.connections):
        await conn.drop("close")


def create_app(config: ServiceConfig, extra_routes: Iterable[RouteAdder] = ()) -> web.Application:
    """The aiohttp application; ``extra_routes`` add further endpoints."""
    app = web.Application(middlewares=[_error_records, _serving])
    app[CONFIG] = config
    app[CONTROL] = Control()
    app[SOURCE] = make_source(config.csv_dir, config.seed)
    for add in (rest.add_routes, bybit.add_routes, okx.add_routes, binance.add_routes, mexc.add_routes, zoomex.add_routes, gateio.add_routes, kucoin.add_routes, bitmart.add_routes, bitget.add_routes, paradigm.add_routes, gmex.add_routes, stream.add_routes, admin.add_routes, *extra_routes):
        add(app)
    app.on_shutdown.append(_on_shutdown)
    return app


@dataclass
class Service:
    """A running service: its addresses and its control."""

    rest_url: str  # value for DATASOURCE_RESTFUL_HOST (no trailing slash)
    ws_url: str  # value for DATASOURCE_WS_URL
    control: Control
    app: web.Application
    runner: web.AppRunner
    extra_routes: tuple[RouteAdder, ...] = ()

    async def restart(self, down_seconds: float = 0.0) -> None:
        """Stop as a killed service would (every connection cut, nothing
        answered) and, ``down_seconds`` later, serve again at the same
        addresses with the same settings and clock; ``control`` is then the
        new instance's (faults and logs start empty)."""
        host, _, port = self.rest_url.removeprefix("http://").rpartition(":")
        for conn in list(self.control.connections):
            await conn.drop("abort")
        await self.runner.cleanup()
        await asyncio.sleep(down_seconds)
        app = create_app(self.app[CONFIG], self.extra_routes)
        self.runner, _ = await listen(app, host.strip("[]"), int(port))
        self.app, self.control = app, app[CONTROL]

    @property
    def env(self) -> dict[str, str]:
        return {"DATASOURCE_RESTFUL_HOST": self.rest_url, "DATASOURCE_WS_URL": self.ws_url}

    async def close(self) -> None:
        await self.runner.cleanup()

    async def __aenter__(self) -> "Service":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()


async def start_service(api_key: str, api_secret: str, *, host: str = "127.0.0.1",
                        port: int = 0, allow_non_loopback: bool = False,
                        extra_routes: Iterable[RouteAdder] = (), **options) -> Service:
    """Start the service in the running event loop.  ``options`` are the other
    fields of ``ServiceConfig`` (seed, csv_dir, tick_seconds, now_ms, ...)."""
    if not allow_non_loopback and not is_loopback(host):
        raise ValueError(f"refusing to listen on non-loopback address {host!r}")
    config = ServiceConfig(api_key=api_key, api_secret=api_secret, **options)
    app = create_app(config, extra_routes)
    runner, address = await listen(app, host, port)
    return Service(f"http://{address}", f"ws://{address}/ws", app[CONTROL], app, runner, tuple(extra_routes))


async def listen(app: web.Application, host: str, port: int) -> tuple[web.AppRunner, str]:
    """Serve ``app`` on host and port (0: a free one); the runner and the
    bound "host:port" as an address writes it."""
    runner = web.AppRunner(app, handle_signals=False, shutdown_timeout=1.0,
                           access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    try:
        await site.start()
    except BaseException:
        await runner.cleanup()
        raise
    bound_host, bound_port = runner.addresses[0][:2]
    shown = f"[{bound_host}]" if ":" in bound_host else bound_host
    return runner, f"{shown}:{bound_port}"


__all__ = ["Service", "ServiceConfig", "create_app", "start_service"]
