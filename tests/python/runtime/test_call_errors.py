"""What a live call that fails tells the strategy: the call, the market and
pair, who refused it (the engine before sending, or the exchange in its own
words and code), and never the account's key."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Direction, Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, StopParams, Symbol
from testing.engine_logs import engine_warnings
from testing.quiet_strategy import QuietManagerHandler

KEY, SECRET = "bybit-key-0001", "bybit-secret-0001"
SPOT_KEY, SPOT_SECRET = "bybit-spot-key-0002", "bybit-spot-secret-0002"
# The inverse market's entry signs with a secret the exchange does not hold.
INVERSE_KEY = "bybit-inverse-key-0003"
BINANCE_KEY, BINANCE_SECRET = "binance-key-0004", "binance-secret-0004"
BTC = Symbol("BTC", "USDT")
BL, BS, BI = Exchange.BybitLinear, Exchange.BybitSpot, Exchange.BybitInverse


async def connected(exchange, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
    monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
    monkeypatch.setenv("ORVANE_BINANCE_REST_URL", exchange.rest_url)
    monkeypatch.setenv("ORVANE_BINANCE_WS_URL", exchange.ws_url)
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([
        {"exchange": "bybit_linear", "api_key": KEY, "api_secret": SECRET, "environment": "mainnet"},
        {"exchange": "bybit_spot", "api_key": SPOT_KEY, "api_secret": SPOT_SECRET, "environment": "mainnet"},
        {"exchange": "bybit_inverse", "api_key": INVERSE_KEY, "api_secret": "not-the-secret-0003",
         "environment": "mainnet"},
        {"exchange": "binance_linear", "api_key": BINANCE_KEY, "api_secret": BINANCE_SECRET,
         "environment": "mainnet"},
    ]))
    runtime = ManagerRuntime()
    await runtime.connect(ManagerRuntimeConfig(str(keys), 1), QuietManagerHandler())
    return runtime


async def with_exchange(body):
    from testing.fake_exchange import AccountKeys, start_exchange

    exchange = await start_exchange([AccountKeys(KEY, SECRET), AccountKeys(SPOT_KEY, SPOT_SECRET),
                                     AccountKeys(INVERSE_KEY, "the-inverse-secret-0003"),
                                     AccountKeys(BINANCE_KEY, BINANCE_SECRET)], pairs=("BTC/USDT",))
    try:
        exchange.control.set_mark("BTCUSDT", "50000")
        return await body(exchange)
    finally:
        await exchange.close()


# The call, then the start of what it raises and the parts its text must hold.
CALLS = [
    ("unknown order", lambda t, placed: t.get_order_details(BL, BTC, "no-such-order"),
     "Failed getting order details: Bybit has no order no-such-order for BTC/USDT on bybit_linear: ",
     ["Order does not exist"]),
    ("unknown order, told with a code", lambda t, placed: t.get_order_details(Exchange.BinanceLinear, BTC, "gone-1"),
     "Failed getting order details: Binance ", ["gone-1 for BTC/USDT on binance_linear: Order does not exist. (code -2013)"]),
    ("a market without an order query", lambda t, placed: t.get_order_details(BS, BTC, "some-order"),
     "Failed getting order details: This engine has no order query for bybit_spot: ",
     ["some-order", "BTC/USDT", "get_open_orders"]),
    ("a manager's price", lambda t, placed: t.get_current_price(BL, BTC),
     "Failed getting current price: No current price for BTC/USDT on bybit_linear: a manager runtime follows no "
     "candle topics", ["get_order_book"]),
    ("a quantity the market does not take", lambda t, placed: t.open(BL, BTC, OrderSide.Buy, 1e12, limit=40000.0),
     "Failed strategy order: The order for BTC/USDT on bybit_linear was not sent: The quantity is invalid: ", []),
    ("an order value the market does not take",
     lambda t, placed: t.open(Exchange.BinanceLinear, BTC, OrderSide.Buy, 0.001, limit=1000.0),
     "Failed strategy order: The order for BTC/USDT on binance_linear was not sent: The order value is invalid: ",
     []),
    ("a repeated client order id",
     lambda t, placed: t.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0, client_order_id=placed),
     "Failed strategy order: Bybit refused the order for BTC/USDT on bybit_linear: OrderLinkedID is duplicate "
     "(code 110072) | ", []),
    ("a cancel of no order", lambda t, placed: t.cancel(BL, BTC, "no-such-order"),
     "Failed cancel order: Bybit refused the cancel for BTC/USDT on bybit_linear: ", ["(code 110001)"]),
    ("a wrong signature", lambda t, placed: t.get_balance_data(BI, BTC),
     "Failed to retrieve balance data: Bybit refused the balance query for BTC/USDT on bybit_inverse: error sign! ",
     ["(code 10004)", INVERSE_KEY[:4] + "***"]),
]


def test_failed_calls_name_the_call_the_market_and_who_refused(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)

    async def body(exchange):
        runtime = await connected(exchange, tmp_path, monkeypatch)
        trader = runtime.retrieve_strategy_trader()
        placed = (await trader.open(BL, BTC, OrderSide.Buy, 0.01, limit=40000.0)).client_order_id
        told = {}
        for name, call, _, _ in CALLS:
            try:
                await call(trader, placed)
            except Exception as e:  # noqa: BLE001 - compared below
                told[name] = str(e)
        await trader.cancel(BL, BTC, placed)
        return told

    told = asyncio.run(with_exchange(body))
    for name, _, start, parts in CALLS:
        text = told.get(name)
        assert text is not None and text.startswith(start), (name, text)
        for part in parts:
            assert part in text, (name, part, text)
        for debug_form in ("Some(", "None)", "Code "):
            assert debug_form not in text, (name, text)
    # No key in any text the strategy or the log gets.
    seen = list(told.values()) + [r.getMessage() for r in caplog.records]
    for key in (KEY, SPOT_KEY, INVERSE_KEY, BINANCE_KEY):
        assert not [t for t in seen if key in t], key


def test_a_cancel_on_a_market_without_an_order_query_reports_its_end_once(tmp_path, monkeypatch, caplog):
    """The cancelled order's end goes out with what was seen filled, and the
    warning says it stands: the engine cannot ask that market for it."""
    caplog.set_level(logging.DEBUG)

    async def body(exchange):
        runtime = await connected(exchange, tmp_path, monkeypatch)
        trader = runtime.retrieve_strategy_trader()
        placed = await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BS,
                                                stop=StopParams(60000.0, Direction.Up), limit=60000.0))
        await trader.cancel(BS, BTC, placed.client_order_id)
        for _ in range(200):  # the end's warning, however busy the machine
            if any(r.getMessage().startswith("[CANCEL] The final fill") for r in caplog.records):
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)  # and no second one
        return placed.client_order_id

    placed = asyncio.run(with_exchange(body))
    warnings = engine_warnings(caplog.records)
    ends = [w for w in warnings if w.startswith(f"[CANCEL] The final fill of cancelled order {placed} on bybit_spot")]
    assert len(ends) == 1, warnings
    assert "this engine cannot ask bybit_spot for one order" in ends[0] and ends[0].endswith(", which stands"), ends
    assert "asking" not in ends[0]
