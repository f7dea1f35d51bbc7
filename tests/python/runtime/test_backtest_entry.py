"""What a backtest decides when an order is placed, through the Python API:
the market each report names, the order's number, the time in force of a
limit order, and what the market refuses at the call."""

from __future__ import annotations

import asyncio
import csv
import logging
import datetime as dt

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol, TimeInForce

from test_runtime import MINUTE, T0, T0_MS, SmaCross, backtest, run_with_service

BTC = Symbol(base="BTC", quote="USDT")
MARKETS = {
    "bybit": Exchange.BybitLinear,
    "binance": Exchange.BinanceLinear,
    "okx": Exchange.OkxLinear,
    "zoomex": Exchange.ZoomexLinear,
    "bitget": Exchange.BitgetLinear,
}
# Candle 0 closes at 100, where the orders are placed; candle 1 ranges
# 100..103.
CANDLES = [(100, 101, 99, 100), (100, 103, 100, 101), (101, 101, 100, 100)]
B, S = OrderSide.Buy, OrderSide.Sell


def run(tmp_path, monkeypatch, strategy, source="bybit", *more_sources):
    """A backtest of BTC/USDT over CANDLES, fed by `source` (and each of
    `more_sources`, the same candles)."""
    sources = [source, *more_sources]
    for name in sources:
        with open(tmp_path / f"candles-1m-BTC_USDT-{name}.csv", "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["start_time", "open", "high", "low", "close", "volume"])
            for i, (o, h, lo, c) in enumerate([CANDLES[0]] * 2 + CANDLES):
                w.writerow([T0_MS + (i - 2) * MINUTE, o, h, lo, c, 1])
    end = T0 + dt.timedelta(minutes=len(CANDLES))
    return run_with_service(
        tmp_path, lambda: backtest(strategy, end_time=end, data_count=1, initial_capital=10_000.0,
                                   candle_topics=[f"candles-1m-BTC/USDT-{name}" for name in sources]), monkeypatch)


class Script(SmaCross):
    """Runs `act(trader)` on candle 0's close and `later(trader)` on candle
    1's; records every update and the calls' answers and refusals."""

    def __init__(self, act, later=None):
        super().__init__()
        self.act, self.later = act, later
        self.closed = -1
        self.updates = []
        self.answers = []
        self.refusals = []
        self.open_orders = []

    async def call(self, coro):
        try:
            self.answers.append(await coro)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.refusals.append(str(e))

    async def on_candle_closed(self, trader, topic, symbol):
        self.closed += 1
        if self.closed == 0:
            await self.act(self, trader)
        elif self.closed == 1 and self.later:
            await self.later(self, trader)

    async def on_order_update(self, trader, update):
        self.updates.append(update)


def params(exchange, side, limit=None, client_order_id=None, quantity=1, **kw):
    return OrderParams(symbol=BTC, quantity=quantity, side=side, limit=limit, exchange=exchange,
                       client_order_id=client_order_id, **kw)


# Each report of an order names the market whose candles it trades against,
# and its number in the run, as its updates do.
@pytest.mark.parametrize("source", MARKETS)
def test_every_report_names_the_orders_market_and_number(source, tmp_path, monkeypatch):
    exchange = MARKETS[source]

    async def act(self, trader):
        await self.call(trader.order(params(exchange, B, client_order_id="buy")))
        await self.call(trader.order(params(exchange, B, 95.0, "waits")))
        await self.call(trader.order(params(exchange, S, 102.0, "fills")))
        await self.call(trader.order(params(exchange, B, 90.0, "ends", time_in_force=TimeInForce.IOC)))
        self.open_orders = await trader.get_open_orders(exchange, BTC)

    async def later(self, trader):
        await self.call(trader.cancel(exchange, BTC, "waits"))

    strategy = Script(act, later)
    performance = run(tmp_path, monkeypatch, strategy, source)
    assert strategy.refusals == []
    assert {a.exchange for a in strategy.answers} == {exchange}
    numbers = {"buy": "1", "waits": "2", "fills": "3", "ends": "4"}
    assert [(u.client_order_id, u.status, u.exchange, u.exchange_order_id) for u in strategy.updates] == [
        ("buy", OrderStatus.Created, exchange, "1"), ("buy", OrderStatus.Filled, exchange, "1"),
        ("waits", OrderStatus.Created, exchange, "2"), ("fills", OrderStatus.Created, exchange, "3"),
        ("ends", OrderStatus.Created, exchange, "4"), ("ends", OrderStatus.Cancelled, exchange, "4"),
        ("fills", OrderStatus.Filled, exchange, "3"), ("waits", OrderStatus.Cancelled, exchange, "2")]
    assert [(o.client_order_id, o.exchange, o.exchange_order_id) for o in strategy.open_orders] == [
        (name, exchange, numbers[name]) for name in ("waits", "fills")]
    # A pair traded on one market keeps the pair's key.
    assert list(performance.trades) == ["BTCUSDT"]


# name: (market, order params beyond side and limit, side, limit,
#        statuses, fill price, refusal)
TIME_IN_FORCE_ROWS = {
    "IOC through the close fills at the close": ("bybit", {"time_in_force": TimeInForce.IOC}, B, 101.0,
                                                  [OrderStatus.Created, OrderStatus.Filled], 100, None),
    "FOK short of the close ends": ("okx", {"time_in_force": TimeInForce.FOK}, S, 110.0,
                                    [OrderStatus.Created, OrderStatus.Cancelled], None, None),
    "post-only through the close is cancelled": ("bybit", {"is_post_only": True}, B, 101.0,
                                                 [OrderStatus.Created, OrderStatus.Cancelled], None, None),
    "post-only through the close is refused": (
        "binance", {"time_in_force": TimeInForce.PostOnly}, B, 100.0, [], None,
        "The post-only order for BTC/USDT on binance_linear was refused: a buy limit at 100 would take the last "
        "price 100 at once, and the market takes a post-only order only as a maker"),
    "post-only short of the close rests and fills as a maker": (
        "bybit", {"time_in_force": TimeInForce.PostOnly}, S, 102.0, [OrderStatus.Created, OrderStatus.Filled], 102,
        None),
}


@pytest.mark.parametrize("name", TIME_IN_FORCE_ROWS)
def test_time_in_force_of_a_limit_order(name, tmp_path, monkeypatch):
    source, extra, side, limit, statuses, price, refusal = TIME_IN_FORCE_ROWS[name]
    exchange = MARKETS[source]

    async def act(self, trader):
        await self.call(trader.order(params(exchange, side, limit, "o", **extra)))

    strategy = Script(act)
    run(tmp_path, monkeypatch, strategy, source)
    assert [u.status for u in strategy.updates] == statuses
    if price is not None:
        assert strategy.updates[-1].price == price
    assert strategy.refusals == ([] if refusal is None else ["Failed strategy order: " + refusal])


# A reduce-only IOC or FOK sell at 100, through candle 1's close of 101,
# after a buy of `held` at candle 0's close of 100. It takes no more than
# the position holds: an IOC order larger than the long fills the long and
# ends with the rest in one report; a FOK order, which fills wholly or not
# at all, ends unfilled. Position and balance follow that one report.
# name: (time in force, held, asked, reports (status, filled, price) after
#        Created, long left, wallet balance)
REDUCE_ONLY_AT_ONCE_ROWS = {
    "IOC larger than the long": (TimeInForce.IOC, 0.01, 0.05, [(OrderStatus.PartiallyFilledCancelled, 0.01, 101)],
                                 0.0, 10_000.01),
    "FOK larger than the long": (TimeInForce.FOK, 0.01, 0.05, [(OrderStatus.Cancelled, 0.0, 100)], 0.01, 10_000.0),
    "IOC smaller than the long": (TimeInForce.IOC, 0.01, 0.004, [(OrderStatus.Filled, 0.004, 101)], 0.006,
                                  10_000.004),
    "FOK smaller than the long": (TimeInForce.FOK, 0.01, 0.004, [(OrderStatus.Filled, 0.004, 101)], 0.006,
                                  10_000.004),
    "FOK as large as the long": (TimeInForce.FOK, 0.01, 0.01, [(OrderStatus.Filled, 0.01, 101)], 0.0, 10_000.01),
    "IOC without a position": (TimeInForce.IOC, 0, 0.05, None, 0.0, 10_000.0),
    "FOK without a position": (TimeInForce.FOK, 0, 0.05, None, 0.0, 10_000.0),
}


@pytest.mark.parametrize("name", REDUCE_ONLY_AT_ONCE_ROWS)
def test_a_reduce_only_ioc_or_fok_order_takes_no_more_than_the_position(name, tmp_path, monkeypatch):
    tif, held, asked, reports, left, wallet = REDUCE_ONLY_AT_ONCE_ROWS[name]
    exchange = Exchange.BybitLinear

    async def act(self, trader):
        if held:
            await self.call(trader.order(params(exchange, B, client_order_id="long", quantity=held)))

    async def later(self, trader):
        await self.call(trader.order(params(exchange, S, 100.0, "r", quantity=asked, time_in_force=tif,
                                            reduce=True)))
        self.after = (await trader.position(exchange, BTC), await trader.get_balance_data(exchange, BTC))

    strategy = Script(act, later)
    performance = run(tmp_path, monkeypatch, strategy)
    position, balance = strategy.after
    assert (position.long.quantity, position.short.quantity) == (pytest.approx(left), 0.0)
    assert balance.wallet_balance == pytest.approx(wallet)
    closes = [u for u in strategy.updates if u.client_order_id == "r"]
    if reports is None:
        assert strategy.refusals == [
            "Failed strategy order: The order for BTC/USDT on bybit_linear was not sent: a reduce-only sell needs a "
            "long position to reduce, and there is none"]
        assert closes == []
        return
    assert strategy.refusals == []
    assert [(u.status, u.filled_size) for u in closes] == [(OrderStatus.Created, 0.0)] + [
        (status, pytest.approx(filled)) for status, filled, _ in reports]
    assert [u.price for u in closes[1:]] == [price for _, _, price in reports]
    # The trades are what the reports say filled.
    sold = [t.quantity for t in performance.trades["BTCUSDT"]][1:]
    assert sold == [pytest.approx(filled) for _, filled, _ in reports if filled]


# A pair fed by Bybit and OKX trades on each apart: an order ended on one is
# unknown to the other, whose cancel answers as for an id it never had,
# while the market it ended on says how it ended.
def test_a_cancel_naming_another_market_does_not_find_an_ended_order(tmp_path, monkeypatch):
    bybit, okx = Exchange.BybitLinear, Exchange.OkxLinear

    async def later(self, trader):
        await self.call(trader.order(params(bybit, B, 95.0, "cancelled")))
        await self.call(trader.cancel(bybit, BTC, "cancelled"))
        await self.call(trader.order(params(okx, B, client_order_id="filled")))
        self.refusals.clear()
        for exchange, name in [(okx, "cancelled"), (bybit, "cancelled"), (bybit, "filled"), (okx, "filled")]:
            await self.call(trader.cancel(exchange, BTC, name))

    strategy = Script(lambda self, trader: asyncio.sleep(0), later)
    run(tmp_path, monkeypatch, strategy, "bybit", "okx")
    assert strategy.refusals == [
        'Failed cancel order: Failed to find order with ClientOrderId("cancelled") in the order pool',
        'Failed cancel order: Order with ClientOrderId("cancelled") has already been cancelled',
        'Failed cancel order: Failed to find order with ClientOrderId("filled") in the order pool',
        'Failed cancel order: Order with ClientOrderId("filled") has already been filled']
    assert [(u.client_order_id, u.status, u.exchange) for u in strategy.updates] == [
        ("cancelled", OrderStatus.Created, bybit), ("cancelled", OrderStatus.Cancelled, bybit),
        ("filled", OrderStatus.Created, okx), ("filled", OrderStatus.Filled, okx)]


# A stop the close has passed and an open() whose stop-loss is on the wrong
# side are refused at the call; the open() places neither leg.
def test_what_the_exchange_refuses_is_refused_at_the_call(tmp_path, monkeypatch):
    exchange = Exchange.BybitLinear

    async def act(self, trader):
        await self.call(trader.order(OrderParams(symbol=BTC, quantity=1, side=B, exchange=exchange,
                                                 stop=StopParams(80, Direction.Up))))
        await self.call(trader.open(exchange, BTC, S, 1, take_profit=90.0, stop_loss=99.0))

    strategy = Script(act)
    performance = run(tmp_path, monkeypatch, strategy)
    assert strategy.refusals == [
        "Failed strategy order: The stop order for BTC/USDT on bybit_linear would trigger immediately: it fires "
        "when the price rises to 80 (Direction.Up), and the last price 100 is at or above it",
        "Failed strategy order: The stop-loss of the order for BTC/USDT on bybit_linear is on the wrong side: a "
        "sell entered at 100 stops its loss above 100, not at 99"]
    assert strategy.updates == []
    assert performance.trades.get("BTCUSDT", []) == []


# A number too large for the market's decimals is refused at the call; the
# refusal is its one report (nothing logged as an error beside it).
def test_a_number_beyond_the_decimals_is_refused_and_not_logged_too(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)

    async def act(self, trader):
        await self.call(trader.order(params(Exchange.BybitLinear, S, quantity=1e300)))
        await self.call(trader.order(params(Exchange.BybitLinear, S, limit=1e300)))

    strategy = Script(act, later=None)
    run(tmp_path, monkeypatch, strategy)
    # Each names the figure, the pair and the market.
    assert strategy.refusals == [
        "Failed strategy order: The quantity is invalid: 1e300 BTC/USDT on bybit_linear cannot be held at the "
        "market's 3 decimals: could not convert 1e+300 into the decimal type",
        "Failed strategy order: The price is invalid for BTC/USDT on bybit_linear: the limit price 1e300 cannot be "
        "held at the market's 1 price decimals: could not convert 1e+300 into the decimal type"]
    assert strategy.updates == []
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_the_debug_log_names_each_order_answered_in_place_by_a_fresh_id(tmp_path, monkeypatch):
    import re
    import uuid

    from testing.engine_logs import every_engine_record

    async def act(self, trader):
        await self.call(trader.order(params(Exchange.BybitLinear, B, client_order_id="one")))
        await self.call(trader.order(params(Exchange.BybitLinear, S, 102.0, "two")))

    strategy = Script(act)
    with every_engine_record() as records:
        run(tmp_path, monkeypatch, strategy)
        messages = [r.getMessage() for r in records]
    assert strategy.refusals == []
    ids = [m.group(1) for m in (re.search(r"Received response for ([0-9a-f-]{36})", t) for t in messages) if m]
    assert len(ids) >= 2
    assert all(uuid.UUID(i).version == 4 for i in ids)
    assert len(set(ids)) == len(ids)
