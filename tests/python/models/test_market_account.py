"""Market data and account classes."""

import datetime as dt
import json
import math

import pytest

import orvane.models as m
from orvane.models import _testing as T

UTC = dt.timezone.utc


def level(price, qty=1.0, action=m.LevelAction.Add):
    lv = T.default("Level")
    lv.price, lv.quantity, lv.price_action = price, qty, action
    return lv


def test_candle():
    c = T.default("Candle")
    c.start_time = dt.datetime(2024, 1, 5, 8, tzinfo=UTC)
    c.end_time = dt.datetime(2024, 1, 5, 8, 0, 59, 999000, tzinfo=UTC)
    c.open, c.high, c.low, c.close, c.volume = 1, 2.5, 0.5, 2, 10.25
    c.is_closed = True
    c.symbol = m.Symbol("BTC", "USDT")
    c.exchange = m.Exchange.BinanceLinear
    c.interval = m.Interval.OneWeek
    assert str(c) == (
        '{"startTime":"2024-01-05T08:00:00Z","endTime":"2024-01-05T08:00:59.999Z","open":1.0,"high":2.5,'
        '"low":0.5,"close":2.0,"volume":10.25,"tradeCount":null,"isClosed":true,'
        '"symbol":{"base":"BTC","quote":"USDT"},"exchange":"binance_linear","interval":"1W"}'
    )
    c.trade_count = 12
    assert json.loads(str(c))["tradeCount"] == 12
    assert m.Candle.volume.__doc__ == "The quantity of the base asset traded in the interval."


def test_order_book_snapshot_levels_are_copies():
    book = T.default("OrderBookSnapshot")
    book.bids = [level(100.0), level(99.5, 2.0, m.LevelAction.Remove)]
    book.asks = (level(101.0, 0.5, m.LevelAction.Update),)
    book.last_update_id = 7
    bids = book.bids
    bids[0].price = 1.0
    assert book.bids[0].price == 100.0
    book.bids = bids
    assert book.bids[0].price == 1.0
    data = json.loads(str(book))
    assert list(data) == ["symbol", "lastUpdateTime", "lastUpdateId", "bids", "asks", "exchange"]
    assert data["asks"] == [{"price": 101.0, "quantity": 0.5, "priceAction": "update"}]
    assert data["bids"][1]["priceAction"] == "remove"
    book.last_update_id = None
    assert json.loads(str(book))["lastUpdateId"] is None


def test_local_order_book_update():
    u = T.default("LocalOrderBookUpdate")
    u.bids = [level(1.0)]
    u.best_bid, u.best_ask, u.spread, u.depth = 1.0, 2.0, 5.0, 3  # nothing derives these
    assert str(u) == (
        '{"bestBid":1.0,"bids":[{"price":1.0,"quantity":1.0,"priceAction":"add"}],"bestAsk":2.0,"asks":[],'
        '"spread":5.0,"depth":3,"exchange":"binance_spot"}'
    )
    with pytest.raises(TypeError):
        u.depth = None
    assert m.LocalOrderBookUpdate.depth.__doc__ == "The number of levels of each side the update holds."


def test_order_book_subscription_params():
    p = m.OrderBookSubscriptionParams(5)
    assert (p.speed, p.extra_params) == (None, None)
    assert str(p) == '{"depth":5,"speed":null,"extraParams":null}'
    p = m.OrderBookSubscriptionParams(depth=5, speed=None, extra_params={"b": "2", "a": "1"})
    assert list(p.extra_params) == ["a", "b"]
    assert str(p) == '{"depth":5,"speed":null,"extraParams":{"a":"1","b":"2"}}'
    p.extra_params = {"é": "x", "Z": "y", "a": "z"}  # byte order: Z < a < é
    assert list(p.extra_params) == ["Z", "a", "é"]
    assert m.OrderBookSubscriptionParams(1, 100).speed == 100
    with pytest.raises(OverflowError):
        m.OrderBookSubscriptionParams(-1)
    with pytest.raises(OverflowError):
        m.OrderBookSubscriptionParams(1, -1)
    with pytest.raises(TypeError, match="^argument 'extra_params': 'int' object cannot be converted to 'str'$"):
        m.OrderBookSubscriptionParams(1, None, {"a": 1})
    with pytest.raises(TypeError, match="^argument 'depth': "):
        p.depth = None


@pytest.mark.parametrize("value,text", [
    (2.0, "2"), (0.5, "0.5"), (1e21, "1" + "0" * 21), (1e-7, "0.0000001"), (-0.0, "-0"),
    (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (123456.789, "123456.789"),
])
def test_float_with_time_value_text(value, text):
    f = T.float_with_time(value, 0, 0)
    assert json.loads(str(f))["value"] == text


@pytest.mark.parametrize("secs,nanos,text", [
    (1, 0, "1000000000"), (-1, 999_999_999, "-1"), (0, 5, "5"),
    (9223372036, 854775807, "9223372036854775807"), (-9223372037, 145224192, "-9223372036854775808"),
])
def test_nanosecond_text(secs, nanos, text):
    assert json.loads(str(T.float_with_time(1.0, secs, nanos)))["timestamp"] == text
    assert json.loads(str(T.trade_at(secs, nanos)))["timestamp"] == text


def test_nanosecond_text_out_of_range_is_an_error():
    for obj, name in ((T.trade_at(9223372037, 0), "Trade"), (T.float_with_time(1.0, -9223372037, 0), "FloatWithTime")):
        with pytest.raises(Exception) as e:
            str(obj)
        assert type(e.value) is Exception
        assert str(e.value).startswith(f"Failed to serialize {name} into JSON: ")


def test_balance_and_exchange_position():
    b = T.default("Balance")
    b.coin, b.unrealised_pnl = "USDT", -1.5
    data = json.loads(str(b))
    assert list(data) == ["exchange", "coin", "walletBalance", "availableBalance", "initialMargin",
                          "marginBalance", "maintenanceMargin", "equity", "unrealisedPnl"]
    assert data["unrealisedPnl"] == -1.5
    assert m.Balance.coin.__doc__ == "The coin the figures are in (a backtest's: USDT)."
    assert m.Balance.equity.__doc__ == "The wallet balance plus the unrealised profit."

    p = T.default("ExchangePosition")
    data = json.loads(str(p))
    assert list(data) == ["symbol", "quantity", "value", "entryPrice", "cumulativeRealizedPnl", "unrealizedPnl",
                          "liquidationPrice", "positionSide", "margin", "initialMargin", "leverage", "exchange"]
    assert (data["margin"], data["cumulativeRealizedPnl"], data["positionSide"]) == (None, None, "closed")
    p.margin, p.cumulative_realized_pnl = m.PositionMargin.Isolated, 3.0
    p.position_side = m.PositionSide.HedgeShort
    data = json.loads(str(p))
    assert (data["margin"], data["cumulativeRealizedPnl"], data["positionSide"]) == ("isolated", 3.0, "hedge_short")
    p.margin = m.PositionMargin.Cross
    assert json.loads(str(p))["margin"] == "cross"
    p.margin = None
    assert p.margin is None


def test_position_data_constructor_takes_numbers_but_not_bools():
    with pytest.raises(TypeError, match="^argument 'quantity': 'bool' object cannot be converted to 'float'$"):
        m.PositionData(True, 2.0)
    with pytest.raises(TypeError, match="^argument 'avg_price': "):
        m.PositionData(1.0, "2")
    d = m.PositionData(avg_price=2.0, quantity=1.0)
    assert (d.quantity, d.avg_price) == (1.0, 2.0)
    d.quantity = 3
    assert d.quantity == 3.0
    assert str(d) == '{"quantity":3.0,"avgPrice":2.0}'


def test_position():
    long_side = m.PositionData(1.0, 100.0)
    p = m.Position(m.Symbol("BTC", "USDT"), long_side, m.PositionData(0.0, 0.0), -1700000000000)
    long_side.quantity = 9.0
    assert p.long.quantity == 1.0
    read = p.long
    read.quantity = 5.0
    assert p.long.quantity == 1.0
    assert str(p) == (
        '{"symbol":{"base":"BTC","quote":"USDT"},"long":{"quantity":1.0,"avgPrice":100.0},'
        '"short":{"quantity":0.0,"avgPrice":0.0},"updatedTime":-1700000000000}'
    )
    p.short = read
    assert p.short.quantity == 5.0
    with pytest.raises(TypeError, match="^argument 'long': 'int' object cannot be converted to 'PositionData'$"):
        m.Position(m.Symbol("a", "b"), 1, long_side, 0)
    with pytest.raises(TypeError, match="^argument 'updated_time': "):
        m.Position(m.Symbol("a", "b"), long_side, long_side, 1.5)
    with pytest.raises(TypeError):
        p.long = None


def test_position_from_engine():
    p = T.position({"base": "ETH", "quote": "USDT", "long_quantity": 2.0, "long_avg_price": 10.0,
                    "short_quantity": 1.0, "short_avg_price": 11.0, "updated_time": 42})
    assert (p.symbol.base, p.long.quantity, p.long.avg_price, p.short.avg_price, p.updated_time) == (
        "ETH", 2.0, 10.0, 11.0, 42)
