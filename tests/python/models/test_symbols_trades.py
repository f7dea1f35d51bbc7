"""Symbol classes, trades and performance."""

import datetime as dt
import json
import math

import pytest

import orvane.models as m
from orvane.models import _testing as T

UTC = dt.timezone.utc


def test_symbol_constructor():
    s = m.Symbol("btc", " usdt")
    assert (s.base, s.quote) == ("btc", " usdt")
    assert str(m.Symbol(quote="USDT", base="BTC")) == '{"base":"BTC","quote":"USDT"}'
    assert str(m.Symbol('a"b', "q")) == '{"base":"a\\"b","quote":"q"}'
    with pytest.raises(TypeError, match="^argument 'base': 'int' object cannot be converted to 'str'$"):
        m.Symbol(1, None)  # base is checked first
    with pytest.raises(TypeError, match="^argument 'quote': 'NoneType' object cannot be converted to 'str'$"):
        m.Symbol("BTC", None)


def test_symbol_text_is_lossy_in_the_constructor_and_strict_on_assignment():
    s = m.Symbol("a\ud800b", "q")
    assert s.base == "a\ufffdb"
    with pytest.raises(UnicodeEncodeError):
        s.base = "\ud800"
    assert s.base == "a\ufffdb"


def test_symbol_from_str_subclasses():
    class Upper(str):
        def __str__(self):
            return self.upper()

    class Broken(str):
        def __str__(self):
            raise RuntimeError("no text")

    assert m.Symbol(Upper("btc"), "q").base == "BTC"
    unraisable = []
    import sys
    old, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        s = m.Symbol(Broken("x"), "q")
    finally:
        sys.unraisablehook = old
    assert s.base == "<unprintable Broken object>"
    assert isinstance(unraisable[0].exc_value, RuntimeError)


def test_symbol_info():
    info = T.default("SymbolInfo")
    info.symbol = m.Symbol("BTC", "USDT")
    info.quantity_precision, info.price_precision = 3, 1
    info.exchange = m.Exchange.BybitLinear
    info.tick_size, info.max_qty, info.min_qty = 0.1, 100, 0.001
    info.max_amount, info.min_amount, info.quanto_multiplier = 1000000.0, 5.0, 1.0
    assert str(info) == (
        '{"symbol":{"base":"BTC","quote":"USDT"},"quantityPrecision":3,"pricePrecision":1,'
        '"exchange":"bybit_linear","tickSize":0.1,"maxQty":100.0,"minQty":0.001,"maxAmount":1000000.0,'
        '"minAmount":5.0,"quantoMultiplier":1.0}'
    )
    info.max_qty = math.inf
    assert json.loads(str(info))["maxQty"] is None
    with pytest.raises(OverflowError, match="256 is out of range: it must be 0 .. 255"):
        info.quantity_precision = 256
    assert info.quantity_precision == 3
    with pytest.raises(TypeError, match="^argument 'tick_size': "):
        info.tick_size = "0.1"
    assert m.SymbolInfo.quanto_multiplier.__doc__ == (
        "The base quantity of one contract on a contract market; 0.0 where the market has none.")


def test_trade():
    t = T.trade_at(1, 0)
    t.id, t.price, t.quantity, t.side = "t1", 10.5, 2, m.OrderSide.Sell
    t.symbol, t.exchange = m.Symbol("BTC", "USDT"), m.Exchange.OkxSpot
    assert t.timestamp == dt.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC)
    assert str(t) == (
        '{"id":"t1","price":10.5,"quantity":2.0,"side":"sell","orderType":null,'
        '"symbol":{"base":"BTC","quote":"USDT"},"exchange":"okx_spot","timestamp":"1000000000"}'
    )
    t.order_type = m.OrderType.Limit
    t.timestamp = dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)
    data = json.loads(str(t))
    assert (data["orderType"], data["timestamp"]) == ("limit", "-1000")


@pytest.mark.parametrize("number,written", [
    (1.0, 1.0), (0.1, 0.1), (1e21, 1e21), (1e-7, 1e-7), (27000.5, 27000.5), (math.nan, None), (-math.inf, None),
])
def test_opened_trade_text_holds_numbers(number, written):
    data = json.loads(str(m.OpenedTrade(number, m.OrderSide.Buy, number, 0)))
    assert data["quantity"] == written and data["entryPrice"] == written


def test_opened_trade():
    t = m.OpenedTrade(1.0, m.OrderSide.Buy, 27000.5, 1000)
    # Keyed by its attribute names, as every record's text is.
    assert str(t) == '{"quantity":1.0,"side":"buy","entryPrice":27000.5,"entryTime":1000}'
    assert repr(t) == f"OpenedTrade({t})"
    assert t.entry_price == 27000.5 and t.entry_time == 1000
    assert m.OpenedTrade(2, m.OrderSide.Sell, 1, -5).quantity == 2.0
    with pytest.raises(TypeError, match="^argument 'entry_time': "):
        m.OpenedTrade(1.0, m.OrderSide.Buy, 1.0, 1.5)
    with pytest.raises(TypeError, match="^argument 'side': "):
        m.OpenedTrade(1.0, "buy", 1.0, 1)


def test_performance_from_engine():
    perf, logged = T.performance([])
    assert str(perf) == '{"trades":{}}' and perf.trades == {} and logged == []

    perf, logged = T.performance([("ETH", "USDT", [(1.0, "Buy", 2000.0, 1, "Open"), (1.0, "Sell", 2100.5, 2, "Close")])])
    trades = perf.trades["ETHUSDT"]
    assert [(t.quantity, t.side, t.entry_price, t.entry_time) for t in trades] == [
        (1.0, m.OrderSide.Buy, 2000.0, 1), (1.0, m.OrderSide.Sell, 2100.5, 2)]
    assert str(perf) == (
        '{"trades":{"ETHUSDT":[{"quantity":1.0,"side":"buy","entryPrice":2000.0,"entryTime":1},'
        '{"quantity":1.0,"side":"sell","entryPrice":2100.5,"entryTime":2}]}}'
    )
    assert logged == []


@pytest.mark.parametrize("reverse", [False, True])
def test_performance_key_collision_is_logged(reverse):
    # The winner does not depend on how the engine's hash map orders its pairs:
    # pairs are taken in (base, quote) order, so AB/C replaces A/BC.
    entries = [("A", "BC", [(1.0, "Buy", 1.0, 1, "Open")]),
               ("AB", "C", [(2.0, "Sell", 2.0, 2, "Open"), (3.0, "Sell", 3.0, 3, "Open")])]
    perf, logged = T.performance(entries[::-1] if reverse else entries)
    assert list(perf.trades) == ["ABC"]
    assert len(perf.trades["ABC"]) == 2
    assert len(logged) == 1
    assert logged[0].startswith("WARN orvane::models: ")
    assert "A/BC" in logged[0] and "AB/C" in logged[0] and '"ABC"' in logged[0]


def test_performance_trades_assignment():
    perf, _ = T.performance([("ETH", "USDT", [(1.0, "Buy", 2000.0, 1, "Open")])])
    read = perf.trades
    read["ETHUSDT"][0].quantity = 5.0
    assert perf.trades["ETHUSDT"][0].quantity == 1.0
    with pytest.raises(TypeError, match="^argument 'trades': "):
        perf.trades = {"X": [1]}
    with pytest.raises(TypeError):
        perf.trades = {1: []}
    assert list(perf.trades) == ["ETHUSDT"]
    perf.trades = {"B": [m.OpenedTrade(1.0, m.OrderSide.Buy, 1.0, 1)], "A": []}
    assert sorted(perf.trades) == ["A", "B"]


def test_engine_performance_debug_text():
    entries = [("BTC", "USDT", [(1.0, "Buy", 27000.5, 1000, "Open"), (1e16, "Sell", 1e-5, -1, "Close")]),
               ('E"\\', "x\n", [])]
    btc = ('CurrencyPair { base: "BTC", quote: "USDT" }: ['
           "Trade { quantity: 1.0, side: Buy, entry_price: 27000.5, entry_time: 1000, trade_type: Open }, "
           "Trade { quantity: 1e16, side: Sell, entry_price: 1e-5, entry_time: -1, trade_type: Close }]")
    odd = 'CurrencyPair { base: "E\\"\\\\", quote: "x\\n" }: []'
    # The engine keeps its pairs in a hash map: entries come in that map's order.
    assert T.performance_debug(entries, False) in (
        "Performance { trades: {" + btc + ", " + odd + "} }",
        "Performance { trades: {" + odd + ", " + btc + "} }",
    )
    assert T.performance_debug([], False) == "Performance { trades: {} }"
    assert T.performance_debug([], True) == "Performance {\n    trades: {},\n}"
    assert T.performance_debug([("BTC", "USDT", [(0.1, "Buy", math.nan, 5, "Open")])], True) == (
        "Performance {\n"
        "    trades: {\n"
        "        CurrencyPair {\n"
        '            base: "BTC",\n'
        '            quote: "USDT",\n'
        "        }: [\n"
        "            Trade {\n"
        "                quantity: 0.1,\n"
        "                side: Buy,\n"
        "                entry_price: NaN,\n"
        "                entry_time: 5,\n"
        "                trade_type: Open,\n"
        "            },\n"
        "        ],\n"
        "    },\n"
        "}"
    )
