"""The table of docs/guides/live-order-kinds.md is what a live run sends:
every row placed on the fake exchange's two markets in one live run, each
cell's fields found in the request that reached it (or their absence), and
a row the table marks "not sent" refused by the engine with nothing sent."""

from __future__ import annotations

import asyncio
import contextlib
import json
import re
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, Symbol, TimeInForce
from orvane.runtime import Runtime
from testing.live_setup import live_config, local_services
from testing.quiet_strategy import QuietStrategy

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "guides" / "live-order-kinds.md"
MARKER = "<!-- order kinds: checked by tests/python/test_live_order_kinds.py -->"
KEY, SECRET = "bybit-key-0001", "bybit-secret-0001"
MARKETS = {"BybitLinear": "bybit_linear", "BinanceLinear": "binance_linear", "OkxLinear": "okx_linear",
           "BitgetLinear": "bitget_linear"}
PASSPHRASE = "fake-passphrase"  # OKX's and Bitget's logins carry one
ORDER_PATHS = {"/v5/order/create", "/fapi/v1/order", "/api/v5/trade/order", "/api/v2/mix/order/place-order"}
CLIENT_ID_FIELDS = ("orderLinkId", "newClientOrderId", "clOrdId", "clientOid")
Buy, Sell = OrderSide.Buy, OrderSide.Sell
# Each row of the table: the side, the limit (None: a market order) and the rest.
ROWS = {
    "a limit, `time_in_force` left as it is": (Buy, 30000.0, {}),
    "a limit, `TimeInForce.IOC`": (Buy, 30000.0, {"time_in_force": TimeInForce.IOC}),
    "a limit, `TimeInForce.FOK`": (Buy, 30000.0, {"time_in_force": TimeInForce.FOK}),
    "a limit, `TimeInForce.PostOnly`": (Buy, 30000.0, {"time_in_force": TimeInForce.PostOnly}),
    "a limit, `is_post_only=True` and `TimeInForce.IOC`":
        (Buy, 30000.0, {"is_post_only": True, "time_in_force": TimeInForce.IOC}),
    "a market order, `TimeInForce.IOC`": (Buy, None, {"time_in_force": TimeInForce.IOC}),
    "a market order, `is_post_only=True`": (Buy, None, {"is_post_only": True}),
    "a buy, `reduce=True`": (Buy, 30000.0, {"reduce": True}),
    "a buy, `is_hedge_mode` left as it is": (Buy, 30000.0, {}),
    "a buy, `is_hedge_mode=True`": (Buy, 30000.0, {"is_hedge_mode": True}),
    "a sell, `is_hedge_mode=True`": (Sell, 50000.0, {"is_hedge_mode": True}),
    "a sell, `is_hedge_mode=True` and `reduce=True`": (Sell, 50000.0, {"is_hedge_mode": True, "reduce": True}),
    "a buy, `is_hedge_mode=True` and `reduce=True`": (Buy, 30000.0, {"is_hedge_mode": True, "reduce": True}),
}


def page_table() -> dict[str, dict[str, str]]:
    """The page's rows: the order's cell, then each market's cell."""
    text = PAGE.read_text()
    assert text.count(MARKER) == 1
    lines = text.split(MARKER, 1)[1].strip().splitlines()
    header = [c.strip().strip("`") for c in lines[0].strip("|").split("|")]
    markets = [h.split()[0].strip("`") for h in header[1:]]
    rows = {}
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows[cells[0]] = dict(zip(markets, cells[1:]))
    return rows


def client_id(market: str, row: str) -> str:
    return f"k{list(MARKETS).index(market)}r{list(ROWS).index(row)}"


class PlacesEveryRow(QuietStrategy):
    def __init__(self):
        self.outcomes: dict[tuple[str, str], str | None] = {}
        self.done = asyncio.Event()

    async def on_candle_closed(self, trader, topic, symbol):
        if self.done.is_set() or self.outcomes:
            return
        for market in MARKETS:
            for row, (side, limit, rest) in ROWS.items():
                params = OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=side,
                                     exchange=getattr(Exchange, market), client_order_id=client_id(market, row),
                                     **rest)
                if limit is not None:
                    params.limit = limit
                try:
                    await trader.order(params)
                    self.outcomes[market, row] = None
                except Exception as e:  # noqa: BLE001 - the exchange's refusals are the table's too
                    self.outcomes[market, row] = str(e)
        self.done.set()


def request_fields(request: dict) -> dict[str, str]:
    """A request's fields, the JSON body's and the query's, as texts
    (JSON's true and false as written)."""
    fields = dict(parse_qsl(request.get("query") or ""))
    body = request.get("body") or ""
    if body.startswith("{"):
        fields.update({k: json.dumps(v) if isinstance(v, bool) else str(v) for k, v in json.loads(body).items()})
    else:
        fields.update(parse_qsl(body))
    return fields


@pytest.fixture(scope="module")
def placed(tmp_path_factory):
    keys = tmp_path_factory.mktemp("kinds") / "exchange-keys.json"
    keys.write_text(json.dumps([{"exchange": text, "api_key": KEY, "api_secret": SECRET, "api_passphrase": PASSPHRASE,
                                 "environment": "mainnet"} for text in MARKETS.values()]))
    keys.chmod(0o600)
    strategy = PlacesEveryRow()
    monkeypatch = pytest.MonkeyPatch()

    async def main():
        async with local_services(monkeypatch, "data-key", "data-secret", KEY, SECRET, binance=True,
                                  markets=("okx_linear", "bitget_linear"), passphrase=PASSPHRASE) as (service, exchange):
            runtime = Runtime()
            await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=20)
            await service.control.emit_now()
            await asyncio.wait_for(strategy.done.wait(), 30)
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run
            return list(exchange.control.requests)

    try:
        requests = asyncio.run(main())
    finally:
        monkeypatch.undo()
    sent = {}
    for request in requests:
        if request["path"] in ORDER_PATHS and request.get("method", "POST") == "POST":
            fields = request_fields(request)
            sent[next(fields[f] for f in CLIENT_ID_FIELDS if f in fields)] = fields
    return strategy.outcomes, sent


def test_the_table_has_a_row_for_every_case_and_a_cell_for_every_market():
    table = page_table()
    assert list(table) == list(ROWS)
    assert all(set(cells) == set(MARKETS) for cells in table.values())


@pytest.mark.parametrize("market", MARKETS)
@pytest.mark.parametrize("row", ROWS)
def test_each_order_sends_what_the_table_says(placed, market, row):
    outcomes, sent = placed
    cell = page_table()[row][market]
    fields = sent.get(client_id(market, row))
    if cell == "not sent":
        assert fields is None and outcomes[market, row] is not None
        assert "was not sent" in outcomes[market, row]
        return
    assert fields is not None, (market, row, outcomes[market, row])
    for item in (i.strip() for i in cell.split(",")):
        absent = re.fullmatch(r"no `(\w+)`", item)
        if absent:
            assert absent.group(1) not in fields, (item, fields)
            continue
        name, value = re.fullmatch(r"`(\w+)=(\w+)`", item).groups()
        assert fields.get(name) == value, (item, fields)
