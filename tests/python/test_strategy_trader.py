"""StrategyTrader: requests sent, argument errors, answers converted, failures
and the round trip, over a scripted request port and over a backtest runtime."""

import asyncio
import gc
import json
import re
import sys
import time
import uuid

import pytest

from orvane._testing_trader import ScriptedPort, backtest_trader
from orvane.models import (
    Direction,
    Exchange,
    OrderParams,
    OrderSide,
    OrderStatus,
    OrderType,
    StopParams,
    Symbol,
    TimeInForce,
)
from orvane.runtime import StrategyTrader

BL = Exchange.BybitLinear
PAIR_TEXT = 'CurrencyPair { base: "BTC", quote: "USDT" }'
ID = re.compile(r"id: ([0-9a-f-]{36})")


def btc():
    return Symbol("BTC", "USDT")


# How the scripted port answers: at once in place, started on the engine and
# answered later from one of its threads (through the loop's inbox), or over
# the round trip.
MODES = ["in_place", "started", "round_trip"]


def scripted(mode="round_trip"):
    return ScriptedPort(in_place=mode == "in_place", started=mode == "started")


def run(coro):
    return asyncio.run(coro)


def without_id(text):
    """The request's debug text without its id ("GetConfig" for an id-only request)."""
    return re.sub(r"id: [0-9a-f-]{36}, ", "", re.sub(r" \{ id: [0-9a-f-]{36} \}$", "", text), count=1)


async def outcome(awaitable):
    try:
        return await awaitable
    except Exception as e:  # noqa: BLE001 - the tests look at the exception itself
        return e


# ------------------------------------------------------------------ the class


def test_class_has_no_constructor_and_shows_its_signatures():
    with pytest.raises(TypeError):
        StrategyTrader()
    assert StrategyTrader.open.__text_signature__ == (
        "($self, exchange, symbol, side, quantity, client_order_id=None, time_in_force=None, "
        "is_hedge_mode=None, is_post_only=None, limit=None, take_profit=None, stop_loss=None)"
    )
    assert StrategyTrader.all_position.__text_signature__ == "($self, exchange)"
    assert StrategyTrader.get_current_price.__text_signature__ == "($self, exchange, symbol)"


# ------------------------------------------------------------------ requests

ORDER_PARAMS = dict(
    side=OrderSide.Sell,
    quantity=0.5,
    symbol=Symbol("ETH", "USDT"),
    exchange=Exchange.BinanceLinear,
    limit=2000.0,
    stop=StopParams(1900.0, Direction.Down),
    client_order_id="c-1",
    reduce=True,
    market_price=1990.5,
)

REQUESTS = [
    (
        lambda t: t.open(BL, btc(), OrderSide.Buy, 1),
        "Open { side: Buy, quantity: 1.0, limit: None, take_profit: None, stop_loss: None, "
        f"symbol: {PAIR_TEXT}, exchange: BybitLinear, client_order_id: None, time_in_force: GTC, "
        "is_hedge_mode: false, is_post_only: false }",
    ),
    (
        lambda t: t.open(
            stop_loss=9.0, take_profit=11.0, limit=10.0, is_post_only=True, is_hedge_mode=None,
            time_in_force=TimeInForce.IOC, client_order_id="abc", quantity=2, side=OrderSide.Sell,
            symbol=btc(), exchange=BL,
        ),
        "Open { side: Sell, quantity: 2.0, limit: Some(10.0), take_profit: Some(11.0), stop_loss: Some(9.0), "
        f'symbol: {PAIR_TEXT}, exchange: BybitLinear, client_order_id: Some("abc"), time_in_force: IOC, '
        "is_hedge_mode: false, is_post_only: true }",
    ),
    (
        lambda t: t.order(OrderParams(**ORDER_PARAMS)),
        "Order { params: OrderParams { side: Sell, quantity: 0.5, limit: Some(2000.0), "
        "stop: Some(StopParams { trigger_price: 1900.0, trigger_direction: Down }), time_in_force: GTC, "
        'reduce: true, symbol: CurrencyPair { base: "ETH", quote: "USDT" }, exchange: BinanceLinear, '
        'client_order_id: Some("c-1"), is_post_only: false, is_hedge_mode: false, market_price: Some(1990.5) } }',
    ),
    (
        lambda t: t.cancel(BL, btc(), "ord-9"),
        f'Cancel {{ order_id: "ord-9", exchange: BybitLinear, symbol: {PAIR_TEXT} }}',
    ),
    (
        lambda t: t.close(BL, btc(), OrderSide.Sell, 3, is_hedge_mode=True),
        f"Close {{ order_side: Sell, quantity: 3.0, exchange: BybitLinear, symbol: {PAIR_TEXT}, "
        "time_in_force: GTC, is_hedge_mode: true }",
    ),
    (
        lambda t: t.position(symbol=btc(), exchange=BL),
        f"Position {{ exchange: BybitLinear, symbol: {PAIR_TEXT} }}",
    ),
    (lambda t: t.all_position(Exchange.OkxInverse), "AllPosition { exchange: OkxInverse }"),
    (
        lambda t: t.get_order_details(BL, btc(), client_order_id="c-7"),
        f'OrderDetail {{ exchange: BybitLinear, symbol: {PAIR_TEXT}, client_order_id: "c-7" }}',
    ),
    (lambda t: t.get_user_config(), "GetConfig"),
    (lambda t: t.resync_data_map("candle-1m-BTC/USDT-bybit_linear"),
     'ResyncDataMap { topic: "candle-1m-BTC/USDT-bybit_linear" }'),
] + [
    (lambda t, name=name: getattr(t, name)(BL, btc()), f"{variant} {{ exchange: BybitLinear, symbol: {PAIR_TEXT} }}")
    for name, variant in [
        ("get_current_available_balance", "GetCurrentAvailableBalance"),
        ("get_balance_data", "GetBalanceData"),
        ("get_current_price", "GetCurrentPrice"),
        ("get_open_orders", "GetOpenOrders"),
        ("get_order_book", "GetOrderBook"),
        ("get_symbol_info", "SymbolInfo"),
    ]
]


@pytest.mark.parametrize("mode", MODES)
def test_each_method_sends_one_request_with_its_fields_and_a_fresh_v4_id(mode):
    async def main():
        port = scripted(mode)
        trader = port.trader()
        for call, _ in REQUESTS:
            await outcome(call(trader))  # unanswered: fails, but the request is recorded
        sent = port.requests()
        assert [without_id(s) for s in sent] == [expected for _, expected in REQUESTS]
        ids = [ID.search(s).group(1) for s in sent]
        assert all(uuid.UUID(i).version == 4 for i in ids)
        assert len(set(ids)) == len(ids)

    run(main())


def test_later_changes_to_python_arguments_do_not_reach_the_request():
    async def main():
        port = ScriptedPort()
        params = OrderParams(**ORDER_PARAMS)
        symbol = btc()
        f1 = port.trader().order(params)
        f2 = port.trader().get_open_orders(BL, symbol)
        params.quantity = 99.0
        symbol.base = "XRP"
        await outcome(f1)
        await outcome(f2)
        texts = " ".join(port.requests())
        assert "quantity: 0.5" in texts and "quantity: 99" not in texts
        assert "XRP" not in texts

    run(main())


# ------------------------------------------------------------------ argument errors

ARG_ERRORS = [
    ("open", (BL, btc(), OrderSide.Buy), {}, "missing required argument 'quantity'"),
    ("open", (BL, btc(), OrderSide.Buy, "1"), {}, "argument 'quantity'"),
    # A flag is no number, though Python counts True as 1.
    ("open", (BL, btc(), OrderSide.Buy, True), {}, "argument 'quantity': 'bool' object cannot be converted to 'float'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"limit": False}, "argument 'limit'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"take_profit": True}, "argument 'take_profit'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"stop_loss": True}, "argument 'stop_loss'"),
    ("close", (BL, btc(), OrderSide.Sell, False), {}, "argument 'quantity'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"is_post_only": 1}, "argument 'is_post_only'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"time_in_force": "GTC"}, "argument 'time_in_force'"),
    ("open", (BL, btc(), OrderSide.Buy, 1), {"price": 1.0}, "unexpected keyword argument 'price'"),
    ("order", (btc(),), {}, "argument 'params'"),
    ("order", (), {}, "order() missing required argument 'params' (pos 1)"),
    ("order", (None, None), {}, "order() takes 1 positional arguments but 2 were given"),
    ("order", (), {"param": None}, "order() got an unexpected keyword argument 'param'"),
    ("cancel", (BL, btc(), 5), {}, "argument 'id'"),
    ("close", (BL, btc(), "Buy", 1), {}, "argument 'side'"),
    ("get_current_price", ("BybitLinear", btc()), {}, "argument 'exchange'"),
    ("position", (BL, ("BTC", "USDT")), {}, "argument 'symbol'"),
    ("all_position", (BL, btc()), {}, "takes 1 positional arguments but 2 were given"),
    ("all_position", (BL,), {"symbol": btc()}, "unexpected keyword argument 'symbol'"),
    ("get_order_details", (BL, btc()), {}, "missing required argument 'client_order_id'"),
    ("get_user_config", (1,), {}, "takes no arguments"),
    ("resync_data_map", (None,), {}, "argument 'topic'"),
    ("get_balance_data", (BL, btc()), {"exchange": BL}, "multiple values for argument 'exchange'"),
]


@pytest.mark.parametrize("method,args,kwargs,message", ARG_ERRORS)
def test_argument_errors_raise_type_error_at_the_call_and_send_nothing(method, args, kwargs, message):
    async def main():
        port = ScriptedPort()
        with pytest.raises(TypeError, match=re.escape(message)):
            getattr(port.trader(), method)(*args, **kwargs)
        assert port.requests() == []

    run(main())


OFF_LOOP_CALLS = [
    ("order", lambda t: t.order(OrderParams(side=OrderSide.Buy, quantity=1.0, symbol=btc(), exchange=BL))),
    ("open", lambda t: t.open(BL, btc(), OrderSide.Buy, 1.0)),
    ("cancel", lambda t: t.cancel(BL, btc(), "c-1")),
    ("get_balance_data", lambda t: t.get_balance_data(BL, btc())),
    ("get_user_config", lambda t: t.get_user_config()),
]


def _off_loop(name):
    return re.escape(f"trader.{name}() must be called from the run's event loop thread: this thread runs no event loop")


@pytest.mark.parametrize("name, call", OFF_LOOP_CALLS, ids=[n for n, _ in OFF_LOOP_CALLS])
def test_a_call_outside_a_running_loop_raises_runtime_error_and_sends_nothing(name, call):
    port = ScriptedPort(in_place=True)
    with pytest.raises(RuntimeError, match=_off_loop(name)):
        call(port.trader())
    assert port.requests() == []


@pytest.mark.parametrize("name, call", OFF_LOOP_CALLS, ids=[n for n, _ in OFF_LOOP_CALLS])
def test_a_call_from_a_worker_thread_of_the_loop_is_refused_naming_it(name, call):
    # A handler handing the call to asyncio.to_thread: the worker runs no loop.
    async def main():
        port = ScriptedPort(in_place=True)
        trader = port.trader()
        with pytest.raises(RuntimeError, match=_off_loop(name)):
            await asyncio.to_thread(call, trader)
        assert port.requests() == []

    run(main())


def test_a_backtest_call_from_a_worker_thread_is_refused_while_the_loop_still_serves():
    async def main():
        trader = backtest_trader(1000.0, ["candle-1m-BTC/USDT-bybit_linear"])
        with pytest.raises(RuntimeError, match=_off_loop("get_current_available_balance")):
            await asyncio.to_thread(trader.get_current_available_balance, BL, btc())
        assert await trader.get_current_available_balance(BL, btc()) == 1000.0

    run(main())


# ------------------------------------------------------------------ answers

ORDER_RESPONSE = '{"exchange":"BybitLinear","exchange_order_id":"x-1","client_order_id":"c-1"}'
POSITION = (
    '{"symbol":"BTC/USDT","long":{"quantity":2.0,"avg_price":100.5},'
    '"short":{"quantity":0.0,"avg_price":0.0},"updated_time":1700000000000}'
)


def _order_response(r):
    return (r.exchange, r.exchange_order_id, r.client_order_id) == (BL, "x-1", "c-1")


def _balance(b):
    return (b.coin, b.wallet_balance, b.available_balance, b.exchange) == ("USDT", 10.0, 7.5, BL) and [
        b.initial_margin, b.margin_balance, b.maintenance_margin, b.equity, b.unrealised_pnl
    ] == [0.0, 0.0, 0.0, 0.0, 0.0]


def _book(b):
    return (
        b.last_update_id is None
        and b.bids == []
        and [(a.price, a.quantity) for a in b.asks] == [(101.0, 1.5), (102.0, 3.0)]
        and b.last_update_time.timestamp() == 1700000000.5
        and (b.symbol.base, b.symbol.quote, b.exchange) == ("BTC", "USDT", BL)
    )


def _position(p):
    return (p.symbol.base, p.long.quantity, p.long.avg_price, p.short.quantity, p.updated_time) == (
        "BTC", 2.0, 100.5, 0.0, 1700000000000
    )


def _symbol_info(s):
    return (s.tick_size, s.max_qty, s.min_qty, s.quanto_multiplier, s.quantity_precision, s.price_precision,
            s.exchange) == (0.1, 100.0, 0.001, 0.0, 3, 1, BL)


def _open_orders(orders):
    return [(o.client_order_id, o.params.quantity, o.params.side, o.params.take_profit, o.exchange)
            for o in orders] == [("a", 1.0, OrderSide.Buy, None, BL), ("b", 2.0, OrderSide.Sell, 5.0, BL)]


def _order_update(u):
    return (u.client_order_id, u.exchange_order_id, u.filled_size, u.remain_size, u.order_time.timestamp(),
            u.is_reduce_only) == ("c-7", "x-7", 0.25, 0.75, 1700000000.0, True) and (
        u.status == OrderStatus.PartiallyFilled and u.side == OrderSide.Sell and u.order_type == OrderType.Limit
    )


ACTIVE_ORDER = (
    '{{"params":{{"quantity":{q},"take_profit":{tp},"stop_loss":null,"side":"{side}","reduce_only":false,'
    '"price":100.0}},"symbol":"BTC/USDT","client_order_id":"{c}","exchange_order_id":"",'
    '"created_time":1,"updated_time":2,"exchange":"BybitLinear"}}'
)

ANSWERS = [
    (lambda t: t.open(BL, btc(), OrderSide.Buy, 1), ORDER_RESPONSE, _order_response),
    (lambda t: t.order(OrderParams(**ORDER_PARAMS)), ORDER_RESPONSE, _order_response),
    (lambda t: t.cancel(BL, btc(), "x-1"), ORDER_RESPONSE, _order_response),
    (lambda t: t.close(BL, btc(), OrderSide.Buy, 1), "", lambda r: r is None),
    (lambda t: t.resync_data_map("topic"), "", lambda r: r is None),
    (lambda t: t.get_current_available_balance(BL, btc()), "12.5", lambda r: r == 12.5 and type(r) is float),
    (lambda t: t.get_current_price(BL, btc()), "3", lambda r: r == 3.0 and type(r) is float),
    (
        lambda t: t.get_balance_data(BL, btc()),
        '{"coin":"USDT","wallet_balance":10,"available_balance":7.5,"initial_margin":null,"margin_balance":null,'
        '"maintenance_margin":null,"unrealised_pnl":null,"equity":null,"exchange":"BybitLinear"}',
        _balance,
    ),
    (
        lambda t: t.get_order_book(BL, btc()),
        '{"symbol":"BTC/USDT","last_update_id":null,"bids":[],'
        '"asks":[{"price":101,"quantity":1.5,"price_action":"Add"},{"price":102,"quantity":3,"price_action":"Add"}],'
        '"last_update_time":1700000000500,"exchange":"BybitLinear"}',
        _book,
    ),
    (lambda t: t.position(BL, btc()), POSITION, _position),
    (lambda t: t.all_position(BL), f"[{POSITION},{POSITION}]", lambda r: len(r) == 2 and all(map(_position, r))),
    (lambda t: t.all_position(BL), "[]", lambda r: r == []),
    (
        lambda t: t.get_symbol_info(BL, btc()),
        '{"symbol":"BTC/USDT","quantity_precision":3,"price_precision":1,'
        '"option_info":{"price":50000,"settle_coin":"USDT","option_type":"Call","delivery_time":"2025-01-01T08:00:00Z"},'
        '"exchange":"BybitLinear","tick_size":0.1,"max_qty":100,"min_qty":0.001,"max_amount":1e9,"min_amount":1,'
        '"quanto_multiplier":null}',
        _symbol_info,
    ),
    (
        lambda t: t.get_open_orders(BL, btc()),
        "[" + ACTIVE_ORDER.format(q=1.0, tp="null", side="Buy", c="a") + ","
        + ACTIVE_ORDER.format(q=2.0, tp=5.0, side="Sell", c="b") + "]",
        _open_orders,
    ),
    (lambda t: t.get_open_orders(BL, btc()), "[]", lambda r: r == []),
    (
        lambda t: t.get_order_details(BL, btc(), "c-7"),
        '{"symbol":"BTC/USDT","order_type":"Limit","side":"Sell","time_in_force":"GTC",'
        '"exchange_order_id":"x-7","order_time":1700000000000,"updated_time":1700000001000,"size":1,'
        '"filled_size":0.25,"remain_size":0.75,"price":100,"client_order_id":"c-7","status":"PartiallyFilled",'
        '"exchange":"BybitLinear","is_reduce_only":true,"is_hedge_mode":false}',
        _order_update,
    ),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call,payload,check", ANSWERS)
def test_answers_convert_to_model_objects(mode, call, payload, check):
    async def main():
        port = scripted(mode)
        port.answer("ok", payload)
        result = await call(port.trader())
        assert check(result), result
        assert port.round_trips() == (mode == "round_trip")

    run(main())


def typed(value):
    """A JSON value with the type of every number, bool and text spelled out,
    so that 3 and 3.0 (equal in Python) tell apart."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value)


# Read as json.loads reads them: integers as int at any size up to 64 bits
# (signed or not), other numbers as float.
USER_CONFIGS = [
    '{"max_orders": 3, "ratio": 2.5, "neg": -3, "zero": 0, "minus_zero": -0, "whole_float": 3.0}',
    '{"id": 9007199254740993, "int64_min": -9223372036854775808, "int64_max": 9223372036854775807,'
    ' "uint64_max": 18446744073709551615}',
    '{"exp": 1e3, "small": 1.5e-7, "huge": 1e308, "tiny": -2.5E-3}',
    '{"b": [1, 2, 3, {"a": [[true, "x", 7]]}], "a": false, "unset": null, "text": "\\u00e9 \\"q\\""}',
    "{}",
    "[]",
    "[1, 2.0, -3]",
]


@pytest.mark.parametrize("config", USER_CONFIGS)
def test_user_config_reads_numbers_as_json_loads_does(config):
    async def main():
        port = ScriptedPort()
        port.answer("ok", config)
        got = await port.trader().get_user_config()
        assert typed(got) == typed(json.loads(config))

    run(main())


# ------------------------------------------------------------------ failures

# method call, round-trip prefix, engine-error prefix
FAILURES = [
    (lambda t: t.open(BL, btc(), OrderSide.Buy, 1), "Failed strategy order: ", "Failed strategy order: "),
    (lambda t: t.order(OrderParams(**ORDER_PARAMS)), "Failed strategy order: ", "Failed strategy order: "),
    (lambda t: t.cancel(BL, btc(), "i"), "Failed cancel order: ", "Failed cancel order: "),
    (lambda t: t.close(BL, btc(), OrderSide.Buy, 1), "Failed close order: ", "Failed close order: "),
    (lambda t: t.get_current_available_balance(BL, btc()), "Failed getting current available balance: ",
     "Failed to retrieve current available balance: "),
    (lambda t: t.get_balance_data(BL, btc()), "Failed getting balance data: ", "Failed to retrieve balance data: "),
    (lambda t: t.get_current_price(BL, btc()), "Failed getting current price: ", "Failed getting current price: "),
    (lambda t: t.get_open_orders(BL, btc()), "Failed getting open orders: ", "Failed getting open orders: "),
    (lambda t: t.get_order_book(BL, btc()), "Failed getting order book: ", "Failed getting order book: "),
    (lambda t: t.position(BL, btc()), "Failed getting position: ", "Failed getting position: "),
    (lambda t: t.get_symbol_info(BL, btc()), "Failed getting symbol info: ", "Failed getting symbol info: "),
    (lambda t: t.all_position(BL), "Failed getting all positions: ", "Failed getting all positions: "),
    (lambda t: t.get_order_details(BL, btc(), "c"), "Failed getting order details: ",
     "Failed getting order details: "),
    (lambda t: t.get_user_config(), "Failed getting user config: ", "Failed getting user config: "),
    (lambda t: t.resync_data_map("x"), "Failed resyncing data map: ", "Failed resyncing data map: "),
]


@pytest.mark.parametrize("mode", ["started", "round_trip"])
@pytest.mark.parametrize("call,round_trip,engine", FAILURES)
def test_failures_raise_plain_exception_with_the_method_prefix(call, round_trip, engine, mode):
    async def main():
        port = scripted(mode)
        port.answer("fail", "Timeout(1 min) waiting for strategy response: for X id= Y")
        port.answer("err", "insufficient margin")
        port.answer("wrong")
        trader = port.trader()
        first, second, third = [await outcome(call(trader)) for _ in range(3)]
        assert type(first) is Exception
        assert first.args == (round_trip + "Timeout(1 min) waiting for strategy response: for X id= Y",)
        assert type(second) is Exception and second.args == (engine + "insufficient margin",)
        assert type(third) is RuntimeError and "internal error" in str(third)
        # The trader stays usable after every failure.
        port.answer("err", "again")
        assert str(await outcome(call(trader))) == engine + "again"

    run(main())


@pytest.mark.parametrize(
    "call,payload",
    [
        (lambda t: t.open(BL, btc(), OrderSide.Buy, 1),
         '{"exchange":"BitmartSpot","exchange_order_id":"1","client_order_id":"c"}'),
        (lambda t: t.get_open_orders(BL, btc()),
         "[" + ACTIVE_ORDER.format(q=1.0, tp="null", side="Buy", c="a").replace("BybitLinear", "MexcLinear") + "]"),
        (lambda t: t.get_order_details(BL, btc(), "c-7"),
         '{"symbol":"BTC/USDT","order_type":"LimitMaker","side":"Sell","time_in_force":"GTC",'
         '"exchange_order_id":"x","order_time":0,"updated_time":0,"size":1,"filled_size":0,"remain_size":1,'
         '"price":1,"client_order_id":"c","status":"Created","exchange":"BybitLinear","is_reduce_only":false,'
         '"is_hedge_mode":false}'),
    ],
)
def test_engine_values_without_a_python_counterpart_raise_naming_them(call, payload):
    async def main():
        port = ScriptedPort(in_place=True)
        port.answer("ok", payload)
        with pytest.raises(ValueError, match="bitmart_spot|mexc_linear|LimitMaker"):
            await call(port.trader())

    run(main())


# ------------------------------------------------------------------ the round trip


@pytest.mark.parametrize("mode", ["started", "round_trip"])
def test_calls_in_flight_each_get_their_own_answer(mode):
    async def main():
        port = scripted(mode)
        port.answer("ok", "1.0", match='"SLOW"', delay_ms=300)
        port.answer("ok", "2.0", match='"FAST"')
        trader = port.trader()
        slow = trader.get_current_price(BL, Symbol("SLOW", "USDT"))
        fast = trader.get_current_price(BL, Symbol("FAST", "USDT"))
        done, _ = await asyncio.wait([slow, fast], return_when=asyncio.FIRST_COMPLETED)
        assert done == {fast}
        assert (await slow, await fast) == (1.0, 2.0)

    run(main())


def test_a_call_never_awaited_still_sends_and_a_cancelled_one_raises_cancelled_error():
    async def main():
        port = ScriptedPort()
        port.answer("ok", "1.0", match="GetCurrentPrice", delay_ms=10_000)
        trader = port.trader()
        trader.position(BL, btc())  # never awaited
        fut = trader.get_current_price(BL, btc())
        for _ in range(200):
            if len(port.requests()) == 2:
                break
            await asyncio.sleep(0.005)
        assert [r.split(" ")[0] for r in sorted(port.requests())] == ["GetCurrentPrice", "Position"]
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut

    run(main())


def test_in_place_answers_are_ready_at_once():
    async def main():
        port = ScriptedPort(in_place=True)
        port.answer("ok", "4.0")
        fut = port.trader().get_current_price(BL, btc())
        assert fut.done() and fut.result() == 4.0

    run(main())


class _MarkedFuture(asyncio.Future):
    pass


class _OwnFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return _MarkedFuture(loop=self)


@pytest.mark.parametrize("mode", ["in_place", "started"])
@pytest.mark.parametrize("replace", ["class", "instance", None])
def test_answers_come_in_the_loops_own_futures(replace, mode):
    loop = _OwnFutureLoop() if replace == "class" else asyncio.new_event_loop()
    if replace == "instance":
        loop.create_future = lambda: _MarkedFuture(loop=loop)

    async def main():
        port = scripted(mode)
        port.answer("ok", "4.0")
        fut = port.trader().get_current_price(BL, btc())
        assert fut.get_loop() is loop
        assert isinstance(fut, _MarkedFuture) == (replace is not None)
        assert await fut == 4.0
        assert port.round_trips() == 0

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


class _NoDescriptorsLoop(asyncio.SelectorEventLoop):
    """A loop that watches no file descriptors, as a proactor loop."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_a_loop_that_watches_no_descriptors_gets_its_answers_over_the_round_trip():
    loop = _NoDescriptorsLoop()

    async def main():
        port = scripted("started")
        port.answer("ok", "3.0")
        assert await port.trader().get_current_price(BL, btc()) == 3.0
        assert [r.split(" ")[0] for r in port.requests()] == ["GetCurrentPrice"]
        assert port.round_trips() == 1

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


def test_started_answers_nobody_awaits_any_more_are_dropped_quietly():
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        port = scripted("started")
        port.answer("ok", "1.0", delay_ms=100)
        port.answer("ok", "2.0", delay_ms=100)
        port.answer("ok", "3.0")

        async def cancelled():
            fut = port.trader().get_current_price(BL, btc())
            fut.cancel()
            await asyncio.sleep(0.3)  # the answer comes to a cancelled future

        async def left_behind():
            port.trader().get_current_price(BL, btc())  # its loop is closed before the answer

        run(cancelled())
        run(left_behind())
        time.sleep(0.3)
        gc.collect()

        async def later():
            return await port.trader().get_current_price(BL, btc())

        assert run(later()) == 3.0
    finally:
        sys.unraisablehook = hook
    assert unraisable == []


# ------------------------------------------------------------------ over a backtest runtime


def test_over_a_backtest_runtime_queries_are_served_in_place():
    async def main():
        trader = backtest_trader(1000.0, ["candle-1m-BTC/USDT-bybit_linear"])
        fut = trader.get_current_available_balance(BL, btc())
        assert fut.done()
        assert await fut == 1000.0
        pos = await trader.position(BL, btc())
        assert (pos.symbol.base, pos.long.quantity, pos.short.quantity) == ("BTC", 0.0, 0.0)
        # The topic feeds no market (its source names none): nothing is held there.
        assert await trader.all_position(BL) == []
        assert await trader.get_open_orders(BL, btc()) == []
        # What a backtest cannot serve fails at once, never at the time limit.
        for call, prefix in ((trader.get_user_config(), "Failed getting user config: "),
                             (trader.resync_data_map("candle-1m-BTC/USDT-bybit_linear"), "Failed resyncing data map: ")):
            assert call.done()
            with pytest.raises(Exception, match="^" + prefix):
                await call
        with pytest.raises(Exception, match="^Failed strategy order: .*BTC/USDT"):
            await trader.open(BL, btc(), OrderSide.Buy, 1)

    run(main())
