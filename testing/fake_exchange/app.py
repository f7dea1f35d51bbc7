"""Building and starting the fake exchange."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from decimal import Decimal

from aiohttp import web

from ..datasource_service.app import is_loopback, listen
from ..datasource_service.bybit import instrument, inverse_instrument, spot_instrument
from ..datasource_service.generator import _base_price
from . import admin, binance_rest, bitget_rest, bybit_rest, okx_rest, protocols
from .config import CONFIG, CONTROL, AccountKeys, ExchangeConfig
from .config import clock_stamp
from .control import Control
from .ledger import Ledger

log = logging.getLogger("testing.fake_exchange")


@web.middleware
async def _record(request: web.Request, handler):
    """Every request but the admin ones is recorded before it is handled."""
    if not request.path.startswith("/admin/"):
        body = await request.read() if request.can_read_body else b""
        request.app[CONTROL].requests.append({
            **clock_stamp(),
            "method": request.method,
            "path": request.path,
            "query": request.raw_path.partition("?")[2],  # as sent, not re-encoded
            "headers": dict(request.headers),
            "body": body.decode("utf-8", "replace"),
        })
        refused = request.app[CONTROL].take_rate_limit(request)
        if refused is not None:
            return refused
    try:
        return await handler(request)
    except web.HTTPException:
        raise
    except ConnectionError:
        # The client left before its answer (during a stream's handshake,
        # say): nothing is wrong with the exchange.
        # Its answer cannot be written either; aiohttp lets it go quietly.
        log.debug("the client of %s left before its answer", request.path_qs)
        return web.Response(status=500, text="client left")
    except Exception:  # noqa: BLE001 - the exchange must keep serving
        log.exception("request %s failed", request.path_qs)
        return web.json_response({"error": "Internal server error"}, status=500)


def _make_control(config: ExchangeConfig) -> Control:
    instruments, spot, inverse, marks = {}, {}, {}, {}
    for base, quote in config.pair_list():
        for records, record in ((instruments, instrument(config.seed, base, quote)),
                                (spot, spot_instrument(config.seed, base, quote)),
                                (inverse, inverse_instrument(config.seed, base))):
            records[record["symbol"]] = record
            tick = Decimal(record["priceFilter"]["tickSize"])
            marks[record["symbol"]] = (Decimal(repr(_base_price(config.seed, base))) / tick).to_integral_value() * tick
    control = Control(config, Ledger(instruments, marks, config.now_ms, spot, inverse))
    for keys in config.accounts:
        control.add_account(keys)
    return control


def create_app(config: ExchangeConfig) -> web.Application:
    app = web.Application(middlewares=[_record])
    app[CONFIG] = config
    app[CONTROL] = _make_control(config)
    for add in (bybit_rest.add_routes, binance_rest.add_routes, okx_rest.add_routes, bitget_rest.add_routes,
                protocols.add_routes, admin.add_routes):
        add(app)
    app.on_shutdown.append(_on_shutdown)
    return app


async def _on_shutdown(app: web.Application) -> None:
    control = app[CONTROL]
    control.release_hung()
    for task in list(control._tasks):
        task.cancel()
    await control.streams.close()


@dataclass
class Exchange:
    """A running fake exchange: its addresses and its control."""

    rest_url: str  # value for ORVANE_<EXCHANGE>_REST_URL (no trailing slash)
    ws_url: str  # value for ORVANE_<EXCHANGE>_WS_URL
    control: Control
    app: web.Application
    runner: web.AppRunner

    async def close(self) -> None:
        await self.runner.cleanup()

    async def __aenter__(self) -> "Exchange":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()


async def start_exchange(accounts: list[AccountKeys] | None = None, *, host: str = "127.0.0.1",
                         port: int = 0, **options) -> Exchange:
    """Start the exchange in the running event loop.  ``options`` are the
    other fields of ``ExchangeConfig`` (seed, pairs, balances, now_ms, ...)."""
    if not is_loopback(host):
        raise ValueError(f"refusing to listen on non-loopback address {host!r}")
    config = ExchangeConfig(accounts=list(accounts or []), **options)
    app = create_app(config)
    runner, address = await listen(app, host, port)
    return Exchange(f"http://{address}", f"ws://{address}", app[CONTROL], app, runner)
