"""What the markets table (docs/exchanges-and-markets.md) says a strategy can
place is what a live run places: on the fake exchange, one order of each
kind on two markets that take stop orders only (Bybit's spot and inverse)
and on one market whose candles a topic brings. A kind the table lists reaches the exchange, which
takes it; one it does not list is refused by the engine, with nothing sent."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import sys
from pathlib import Path

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config, local_services
from testing.quiet_strategy import QuietStrategy

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "scripts"))
import markets_table  # noqa: E402

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "bybit-key-0001", "bybit-secret-0001"
MARKETS = {"BybitLinear": "bybit_linear", "BybitSpot": "bybit_spot", "BybitInverse": "bybit_inverse"}


def table_orders() -> dict[str, set[str]]:
    """The orders column of the documentation's markets table, per market."""
    part = markets_table.page_of("markets")[1]
    out = {}
    for row in part.splitlines()[3:-1]:
        cells = [c.strip() for c in row.strip("|").split("|")]
        out[cells[0].strip("`")] = set() if cells[4] == "none" else set(cells[4].split(", "))
    return out


def order_of(market: str, kind: str) -> OrderParams:
    """One order of `kind` as the table names it ("stop": no limit)."""
    inverse = market.endswith("Inverse")
    params = OrderParams(symbol=Symbol("BTC", "USD" if inverse else "USDT"), quantity=100.0 if inverse else 0.01,
                         side=OrderSide.Buy, exchange=getattr(Exchange, market),
                         client_order_id="t" + market.lower() + kind.replace("-", ""))
    if kind == "limit":
        params.limit = 30000.0
    if kind in ("stop", "stop-limit"):
        params.stop = StopParams(50000.0, Direction.Up)
    if kind == "stop-limit":
        params.limit = 50100.0
    return params


class PlacesEveryKind(QuietStrategy):
    def __init__(self):
        self.outcomes = None
        self.updates = []
        self.done = asyncio.Event()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.outcomes is not None:
            return
        self.outcomes = {}
        for market in MARKETS:
            for kind in markets_table.KIND_TEXT.values():
                try:
                    await trader.order(order_of(market, kind))
                    self.outcomes[market, kind] = None
                except Exception as e:  # noqa: BLE001 - compared by the test
                    self.outcomes[market, kind] = str(e)
        self.done.set()

    async def on_order_update(self, trader, update):
        self.updates.append((update.client_order_id, update.status))


def test_a_live_run_places_what_the_markets_table_lists(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    listed = table_orders()
    keys = tmp_path / "exchange-keys.json"
    keys.write_text(json.dumps([{"exchange": text, "api_key": KEY, "api_secret": SECRET, "environment": "mainnet"}
                                for text in MARKETS.values()]))
    strategy = PlacesEveryKind()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET) as (service, exchange):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=20)
            await service.control.emit_now()
            await asyncio.wait_for(strategy.done.wait(), 30)
            stop = (order_of("BybitLinear", "stop").client_order_id, OrderStatus.Untriggered)
            for _ in range(200):  # the stop order's first update
                if stop in strategy.updates:
                    break
                await asyncio.sleep(0.1)
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run
            return list(exchange.control.requests), exchange.control.orders(KEY)

    requests, booked = asyncio.run(main())
    sent = {json.loads(r["body"]).get("orderLinkId") for r in requests if r["path"] == "/v5/order/create"}
    for market in MARKETS:
        for kind in markets_table.KIND_TEXT.values():
            order_id, told = order_of(market, kind).client_order_id, strategy.outcomes[market, kind]
            if kind in listed[market]:
                # It reached the exchange, which took it.
                assert order_id in sent and told is None, (market, kind, told)
            else:
                assert order_id not in sent and told is not None, (market, kind)
    # The stop-limits rest untriggered on the exchange, each in its market.
    resting = {o["orderLinkId"]: (o["symbol"], o["orderStatus"]) for o in booked}
    for market, symbol in (("BybitSpot", "BTCUSDT"), ("BybitInverse", "BTCUSD")):
        assert resting[order_of(market, "stop-limit").client_order_id] == (symbol, "Untriggered")
    # The table's reason for a stop order without a limit off the fed markets.
    assert strategy.outcomes["BybitSpot", "stop"] == (
        "Failed strategy order: No market price for BTC/USDT on BybitSpot: no candle topic feeds BybitSpot (candle "
        "topics feed BinanceLinear, BybitLinear, OkxLinear, ZoomexLinear and BitgetLinear); give the stop order a "
        "limit price")
    # A resting stop order reaches the strategy as Untriggered, without a warning.
    assert (order_of("BybitLinear", "stop").client_order_id, OrderStatus.Untriggered) in strategy.updates
    assert [r.getMessage() for r in caplog.records if "VERIFY_" in r.getMessage()] == []
