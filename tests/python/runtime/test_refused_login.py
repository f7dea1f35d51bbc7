"""A private stream whose login the exchange refuses is told once as the
refusal begins and once as it ends, however many attempts it takes; the
stream keeps trying quietly and brings the account's order events again
once the exchange takes the login."""

from __future__ import annotations

import asyncio
import json
import logging

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, Symbol
from testing.engine_logs import engine_records
from testing.fake_exchange import AccountKeys, start_exchange
from testing.quiet_strategy import QuietManagerHandler

# A key of this test alone: the streams of runs that other tests left
# connected (never started) follow the exchange's address to this fake, and
# are refused as unknown there, in other words than the refusal told here.
KEY, SECRET = "bybit-key-refused-login", "bybit-secret-refused-login"
BTC = Symbol("BTC", "USDT")
REFUSED = 3


class Updates(QuietManagerHandler):
    def __init__(self):
        self.updates = []

    async def on_order_update(self, update):
        self.updates.append(update)


def test_a_refused_login_is_told_once_and_recovers_quietly(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": KEY, "api_secret": SECRET,
                                 "environment": "mainnet"}]))
    handler = Updates()

    async def main():
        exchange = await start_exchange([AccountKeys(KEY, SECRET)], pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            exchange.control.streams.faults.refused_logins = REFUSED
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
            monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
            runtime = ManagerRuntime()
            await runtime.connect(ManagerRuntimeConfig(str(keys), 60), handler)
            trader = runtime.retrieve_strategy_trader()
            run = asyncio.ensure_future(runtime.start())
            try:
                # The back-off after three refusals: 1 + 2 + 4 s.
                hub = exchange.control.streams
                await hub.wait_for(lambda h: any(c.protocol.takes_pushes(c) for c in h.select("bybit")), 30)
                placed = await trader.open(Exchange.BybitLinear, BTC, OrderSide.Buy, 0.01, limit=40000.0)
                for _ in range(200):
                    if any(u.client_order_id == placed.client_order_id for u in handler.updates):
                        break
                    await asyncio.sleep(0.05)
                await trader.cancel(Exchange.BybitLinear, BTC, placed.client_order_id)
                logins = [f for f in hub.frames if f["dir"] == "in" and KEY in f["data"]
                          and '"op":"auth"' in f["data"].replace(" ", "")]
                return placed.client_order_id, len(logins), run.done()
            finally:
                run.cancel()
                try:
                    await run
                except (asyncio.CancelledError, Exception):  # noqa: BLE001 - the run is over either way
                    pass
        finally:
            await exchange.close()

    placed, logins, ended = asyncio.run(main())
    assert not ended, "start() ended while the login was refused"
    assert logins == REFUSED + 1, logins
    assert any(u.client_order_id == placed for u in handler.updates), "no order event after the login was taken"
    told = [(r.levelname, r.getMessage()) for r in engine_records(caplog.records)
            if "Request not authorized" in r.getMessage() or "accepted the connection again" in r.getMessage()]
    assert told == [
        ("ERROR", "Bybit refused the connection: login refused: Request not authorized (BybitLinear)"),
        ("WARNING", "Bybit accepted the connection again (BybitLinear)"),
    ], told
