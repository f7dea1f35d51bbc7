"""Order parameter and order state classes, and their conversions from engine records."""

import datetime as dt
import json
import math

import pytest
from hypothesis import given, strategies as st

import orvane.models as m
from orvane.models import _testing as T

UTC = dt.timezone.utc


def btc():
    return m.Symbol("BTC", "USDT")


def test_order_params_defaults_and_text_form():
    p = m.OrderParams(m.OrderSide.Buy, 1, btc(), m.Exchange.BybitLinear)
    assert (p.reduce, p.is_hedge_mode, p.is_post_only) == (False, False, False)
    assert (p.limit, p.stop, p.client_order_id, p.time_in_force, p.market_price) == (None,) * 5
    assert p.quantity == 1.0 and type(p.quantity) is float
    assert str(p) == (
        '{"side":"buy","quantity":1.0,"limit":null,"stop":null,"reduce":false,'
        '"symbol":{"base":"BTC","quote":"USDT"},"exchange":"bybit_linear","timeInForce":null,'
        '"clientOrderId":null,"isHedgeMode":false,"isPostOnly":false,"marketPrice":null}'
    )
    nones = m.OrderParams(m.OrderSide.Buy, 1, btc(), m.Exchange.BybitLinear, None, None, None, None, None, None,
                          None, None)
    assert str(nones) == str(p)


def test_order_params_every_argument_positional_or_keyword():
    stop = m.StopParams(25000.5, m.Direction.Down)
    args = dict(side=m.OrderSide.Sell, quantity=0.5, symbol=btc(), exchange=m.Exchange.OkxLinear,
                is_hedge_mode=True, is_post_only=True, limit=30000, stop=stop, client_order_id="c1",
                time_in_force=m.TimeInForce.PostOnly, reduce=True, market_price=29999.5)
    by_position = m.OrderParams(*args.values())
    by_keyword = m.OrderParams(**dict(reversed(list(args.items()))))
    assert str(by_position) == str(by_keyword) == (
        '{"side":"sell","quantity":0.5,"limit":30000.0,"stop":{"triggerPrice":25000.5,"triggerDirection":"down"},'
        '"reduce":true,"symbol":{"base":"BTC","quote":"USDT"},"exchange":"okx_linear","timeInForce":"PostOnly",'
        '"clientOrderId":"c1","isHedgeMode":true,"isPostOnly":true,"marketPrice":29999.5}'
    )


@pytest.mark.parametrize("index,value,name", [
    (0, "buy", "side"),
    (1, "1", "quantity"),
    (2, "BTCUSDT", "symbol"),
    (3, 4, "exchange"),
    (4, 1, "is_hedge_mode"),
    (5, 1, "is_post_only"),
    (6, "1", "limit"),
    (7, 1.0, "stop"),
    (8, 1, "client_order_id"),
    (9, "GTC", "time_in_force"),
    (10, 0, "reduce"),
    (11, "x", "market_price"),
])
def test_order_params_argument_errors_name_the_parameter(index, value, name):
    args = [m.OrderSide.Buy, 1.0, btc(), m.Exchange.BybitLinear] + [None] * 8
    args[index] = value
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        m.OrderParams(*args)


# Each number a user gives an order record: the class, its required
# arguments and the number's argument.
NUMBER_ARGUMENTS = [
    (m.OrderParams, dict(side=m.OrderSide.Buy, quantity=1.0, symbol=m.Symbol("BTC", "USDT"),
                         exchange=m.Exchange.BybitLinear), name)
    for name in ("quantity", "limit", "market_price")
] + [
    (m.StopParams, dict(trigger_price=1.0, trigger_direction=m.Direction.Up), "trigger_price"),
    (m.OrderSize, dict(unit=m.OrderSizeUnit.Base, value=1.0), "value"),
    (m.PositionData, dict(quantity=1.0, avg_price=1.0), "quantity"),
    (m.PositionData, dict(quantity=1.0, avg_price=1.0), "avg_price"),
    (m.OpenedTrade, dict(quantity=1.0, side=m.OrderSide.Buy, entry_price=1.0, entry_time=0), "quantity"),
    (m.OpenedTrade, dict(quantity=1.0, side=m.OrderSide.Buy, entry_price=1.0, entry_time=0), "entry_price"),
    (m.OpenedTrade, dict(quantity=1.0, side=m.OrderSide.Buy, entry_price=1.0, entry_time=0), "entry_time"),
    (m.OrderBookSubscriptionParams, dict(depth=1), "depth"),
    (m.OrderBookSubscriptionParams, dict(depth=1), "speed"),
]

# What is no number: a bool first (Python counts True as 1), then texts,
# bytes, containers, complex numbers and records.
NOT_NUMBERS = st.one_of(
    st.booleans(), st.text(), st.binary(), st.lists(st.floats(), max_size=2),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2), st.complex_numbers(),
    st.just(m.Symbol("BTC", "USDT")), st.just(object()),
)


@given(case=st.sampled_from(NUMBER_ARGUMENTS), value=NOT_NUMBERS)
def test_a_number_argument_refuses_what_is_no_number_naming_it(case, value):
    cls, required, name = case
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        cls(**{**required, name: value})
    record = cls(**required)
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        setattr(record, name, value)
    assert str(record) == str(cls(**required))


@pytest.mark.parametrize("flag", [True, False])
def test_a_bool_is_no_quantity(flag):
    with pytest.raises(TypeError, match="^argument 'quantity': 'bool' object cannot be converted to 'float'$"):
        m.OrderParams(m.OrderSide.Buy, flag, btc(), m.Exchange.BybitLinear)
    with pytest.raises(TypeError, match="^argument 'depth': 'bool' object cannot be converted to 'int'$"):
        m.OrderBookSubscriptionParams(flag)
    # Numbers stay numbers, an int included.
    assert m.OrderParams(m.OrderSide.Buy, int(flag), btc(), m.Exchange.BybitLinear).quantity == float(flag)


def test_order_params_copies_in_and_out():
    sym = btc()
    p = m.OrderParams(m.OrderSide.Buy, 1.0, sym, m.Exchange.BybitLinear)
    sym.base = "ETH"
    assert p.symbol.base == "BTC"
    p.stop = m.StopParams(100.0, m.Direction.Up)
    read = p.stop
    read.trigger_price = 200.0
    assert p.stop.trigger_price == 100.0
    p.limit = None
    p.quantity = math.nan
    data = json.loads(str(p))
    assert data["limit"] is None and data["quantity"] is None
    with pytest.raises(TypeError, match="^argument 'stop': 'Symbol' object cannot be converted to 'StopParams'$"):
        p.stop = btc()


def test_market_price_docstring():
    assert m.OrderParams.market_price.__doc__ == (
        "A backtest's price for a market order in place of the last close: it fills there only when it lies "
        "within the last candle's low..high on the order's market, and one outside is refused at the call. "
        "A live run does not send it."
    )
    assert m.OrderParams.side.__doc__ == "The side of the order."


def test_stop_params_and_order_size():
    stop = m.StopParams(100, m.Direction.Up)
    assert stop.trigger_price == 100.0 and stop.trigger_direction == m.Direction.Up
    with pytest.raises(TypeError, match="^argument 'trigger_direction': "):
        m.StopParams(1.0, 0)

    size = m.OrderSize(m.OrderSizeUnit.Quote, 100.0)
    assert str(size) == '{"unit":"quote","value":100.0}'
    with pytest.raises(TypeError, match="^argument 'value': 'bool' object cannot be converted to 'float'$"):
        m.OrderSize(m.OrderSizeUnit.Base, False)
    with pytest.raises(TypeError, match="^argument 'unit': "):
        m.OrderSize(0, "x")  # unit is converted first
    size.value = 5
    assert size.value == 5.0


def test_order_response_from_engine():
    r = T.order_response("OkxLinear", "123", "abc", '{"raw": true}')
    assert str(r) == '{"exchange":"okx_linear","exchangeOrderId":"123","clientOrderId":"abc"}'
    assert r.exchange == m.Exchange.OkxLinear and r.exchange_order_id == "123"
    assert m.OrderResponse.exchange.__doc__ == "The market the order is on."
    with pytest.raises(ValueError, match="exchange mexc_spot has no counterpart"):
        T.order_response("MexcSpot", "1", "2", "{}")


ORDER_TYPES = [
    ("Market", m.OrderType.Market), ("StopMarket", m.OrderType.Market), ("BinanceStopMarket", m.OrderType.Market),
    ("Limit", m.OrderType.Limit), ("StopLimit", m.OrderType.Limit), ("TakeProfit", m.OrderType.Limit),
    ("TakeProfitMarket", m.OrderType.Limit), ("BinanceStopLimit", m.OrderType.Limit),
]


@pytest.mark.parametrize("engine_type,member", ORDER_TYPES)
def test_order_update_order_types(engine_type, member):
    u = T.order_update({"order_type": engine_type, "trigger_price": 100.0, "trigger_direction": "Up"})
    assert u.order_type == member
    assert "trigger" not in str(u).lower()


ENGINE_STATUSES = ["Created", "PartiallyFilled", "PartiallyFilledCancelled", "Filled", "Cancelled", "Untriggered",
                   "Triggered", "Deactivated", "Active", "Rejected", "Updated", "CancelRejected", "ReplaceRejected"]


def test_order_update_statuses_map_by_name():
    for name in ENGINE_STATUSES:
        assert T.order_update({"status": name}).status == getattr(m.OrderStatus, name)
    assert int(T.order_update({"status": "Rejected"}).status) == 5
    assert int(T.order_update({"status": "Untriggered"}).status) == 7


@pytest.mark.parametrize("fields,message", [
    ({"order_type": "LimitMaker"}, "order type LimitMaker has no counterpart"),
    ({"order_type": "BlockTrade"}, "order type BlockTrade has no counterpart"),
    ({"order_type": "BlockTradeLimit"}, "order type BlockTradeLimit has no counterpart"),
    ({"time_in_force": "UNKNOWN"}, "time in force UNKNOWN has no counterpart"),
    ({"status": "UselessStatus"}, "order status UselessStatus has no counterpart"),
    ({"exchange": "BybitCopyTrade"}, "exchange bybit_copy_trade has no counterpart"),
])
def test_order_update_values_without_counterpart_are_errors(fields, message):
    with pytest.raises(ValueError, match=message):
        T.order_update(fields)


def test_order_update_fields_and_text_form():
    t0 = dt.datetime(2024, 1, 2, 3, 4, 5, 123000, tzinfo=UTC)
    ms = int(dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC).timestamp()) * 1000
    u = T.order_update({
        "base": "ETH", "quote": "USDC", "order_type": "Limit", "side": "Sell", "time_in_force": "IOC",
        "exchange_order_id": "e1", "order_time_ms": ms + 123, "updated_time_ms": ms, "size": 2.0,
        "filled_size": 0.5, "remain_size": 1.5, "price": 3000.25, "client_order_id": "c1", "status": "Filled",
        "exchange": "ZoomexLinear", "is_reduce_only": True, "is_hedge_mode": True,
    })
    assert u.order_time == t0 and u.order_time.tzinfo is UTC
    assert str(u) == (
        '{"symbol":{"base":"ETH","quote":"USDC"},"orderType":"limit","side":"sell","timeInForce":"IOC",'
        '"exchangeOrderId":"e1","orderTime":"2024-01-02T03:04:05.123Z","updatedTime":"2024-01-02T03:04:05Z",'
        '"size":2.0,"filledSize":0.5,"remainSize":1.5,"price":3000.25,"clientOrderId":"c1","status":"filled",'
        '"exchange":"zoomex_linear","isReduceOnly":true,"isHedgeMode":true}'
    )
    with pytest.raises(TypeError):
        u.updated_time = dt.datetime(2024, 1, 1)
    assert u.updated_time == t0.replace(microsecond=0)
    u.status = m.OrderStatus.Cancelled
    assert u.status == m.OrderStatus.Cancelled
    assert m.OrderUpdate.is_reduce_only.__doc__ == "Whether the order may only reduce a position (reduce-only)."


@pytest.mark.parametrize("millis,text,when", [
    (-1, "1969-12-31T23:59:59.999Z", dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
    (-1000, "1969-12-31T23:59:59Z", dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)),
    (253_402_300_799_999, "9999-12-31T23:59:59.999Z", dt.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
])
def test_order_update_engine_times_at_the_edges(millis, text, when):
    # Instants before the epoch keep a positive fraction; the last supported
    # millisecond converts without overflowing a nanosecond count.
    u = T.order_update({"updated_time_ms": millis})
    assert json.loads(str(u))["updatedTime"] == text
    assert u.updated_time == when


def test_active_orders_from_engine():
    assert T.active_orders([]) == []
    orders = T.active_orders([
        {"client_order_id": f"c{i}", "quantity": float(i), "created_time": 1700000000000 + i,
         "updated_time": -5, "take_profit": 2.5, "side": "Sell", "reduce_only": True, "price": 10.0,
         "exchange_order_id": "e", "exchange": "BitgetLinear"}
        for i in range(3)
    ])
    assert [o.client_order_id for o in orders] == ["c0", "c1", "c2"]
    o = orders[2]
    assert type(o.created_time) is int and o.created_time == 1700000000002
    assert str(o) == (
        '{"params":{"quantity":2.0,"takeProfit":2.5,"stopLoss":null,"side":"sell","reduceOnly":true,'
        '"price":10.0},"symbol":{"base":"BTC","quote":"USDT"},"clientOrderId":"c2","exchangeOrderId":"e",'
        '"createdTime":1700000000002,"updatedTime":-5,"exchange":"bitget_linear"}'
    )
    first, second = o.params, o.params
    assert first is not second and first.quantity == second.quantity == 2.0
    first.quantity = 9.0
    assert o.params.quantity == 2.0
    with pytest.raises(TypeError, match="No constructor defined"):
        m.ActiveOrderParams()
    with pytest.raises(ValueError, match="exchange gmex_spot has no counterpart"):
        T.active_orders([{"exchange": "GmexSpot"}])


def test_order_record():
    o = T.default("Order")
    assert str(o) == (
        '{"exchangeOrderId":"","clientOrderId":"","symbol":null,"timeInForce":null,"side":null,'
        '"orderType":null,"exchange":"binance_spot","price":0.0,"quantity":0.0,"isReduceOnly":null}'
    )
    o.symbol = "BTCUSDT"
    o.side = m.OrderSide.Buy
    o.is_reduce_only = False
    data = json.loads(str(o))
    assert (data["symbol"], data["side"], data["isReduceOnly"]) == ("BTCUSDT", "buy", False)
    assert m.Order.time_in_force.__doc__.startswith("The time in force of the order (a TimeInForce: GTC, IOC, FOK")
