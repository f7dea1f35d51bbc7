"""Module assembly and the shape every class shares."""

import enum
import inspect
import json
import re
import sys
import types
import weakref

import pytest

import orvane
import orvane.models as m
from orvane.models import _testing as T

ALL = [
    "Exchange", "Environment", "OrderSide", "OrderType", "OrderStatus", "TimeInForce",
    "PositionSide", "PositionMargin", "Interval", "Direction", "RuntimeMode", "OrderSizeUnit",
    "ExchangeConfig", "OrderBookSubscriptionParams", "Symbol", "Candle", "Trade", "OrderResponse",
    "OrderUpdate", "Position", "PositionData", "ExchangePosition", "Balance", "Order", "Level",
    "LevelAction", "LocalOrderBookUpdate", "OrderBookSnapshot", "OrderSize", "RuntimeConfig",
    "StopParams", "OrderParams", "OpenedTrade", "FloatWithTime", "Performance", "ActiveOrder",
    "ActiveOrderParams", "ManagerRuntimeConfig", "SymbolInfo",
]

SIGNATURES = {
    "ExchangeConfig": "(exchange, environment)",
    "OrderBookSubscriptionParams": "(depth, speed=None, extra_params=None)",
    "Symbol": "(base, quote)",
    "Position": "(symbol, long, short, updated_time)",
    "PositionData": "(quantity, avg_price)",
    "OrderSize": "(unit, value)",
    "RuntimeConfig": "(mode, datasource_topics, candle_topics, active_order_interval, permutation_id=None, "
    "api_key=None, api_secret=None, exchange_keys=None, initial_capital=None, start_time=None, "
    "end_time=None, data_count=None, cache_path=None, periodic_resync=None)",
    "StopParams": "(trigger_price, trigger_direction)",
    "OrderParams": "(side, quantity, symbol, exchange, is_hedge_mode=None, is_post_only=None, limit=None, "
    "stop=None, client_order_id=None, time_in_force=None, reduce=None, market_price=None)",
    "OpenedTrade": "(quantity, side, entry_price, entry_time)",
    "ManagerRuntimeConfig": "(exchange_keys_path, active_order_interval)",
}
ENUMS = ALL[:12] + ["LevelAction"]
NO_CONSTRUCTOR = [n for n in ALL if n not in SIGNATURES and n not in ENUMS]


def test_module_is_registered_once_with_all_classes_in_order():
    assert m.__name__ == "orvane.models"
    assert m.__doc__ == ""
    assert sys.modules["orvane.models"] is m is orvane.models
    import orvane.models as again
    assert again is m
    assert m.__all__ == ALL
    assert all(getattr(m, name).__name__ == name for name in ALL)


@pytest.mark.parametrize("name", ALL)
def test_class_shape(name):
    cls = getattr(m, name)
    assert cls.__module__ == "orvane.models" and cls.__qualname__ == name
    assert cls.__bases__ == ((enum.Enum,) if name in ENUMS else (object,))
    # One line that says what the class is; a constructor's signature stays
    # apart from it.
    assert cls.__doc__ and "\n" not in cls.__doc__ and not cls.__doc__.startswith(name)
    # Every field says what it holds.
    fields = [v for v in vars(cls).values() if type(v).__name__ == "getset_descriptor"]
    assert all(f.__doc__ for f in fields)
    with pytest.raises(TypeError, match="cannot extend" if name in ENUMS else "not an acceptable base type"):
        types.new_class("Sub", (cls,))


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(m, name)
    for args in ((), (0,)):
        with pytest.raises(TypeError) as e:
            cls(*args)
        assert str(e.value) == "No constructor defined"


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    cls = getattr(m, name)
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature


def test_help_shows_the_constructor_signature():
    import pydoc
    text = pydoc.render_doc(m.RuntimeConfig, renderer=pydoc.plaintext)
    # pydoc may write a long signature one parameter a line (3.13 does),
    # each behind the class's margin.
    shown = "RuntimeConfig" + str(inspect.signature(m.RuntimeConfig))
    unwrapped = "".join(re.sub(r"^[ |]*", "", text, flags=re.MULTILINE).split())
    assert "".join(shown.split()) in unwrapped
    assert "Whether a live run reloads its data every hour (replace_data_map, then on_periodic_resync)" in text


def test_records_have_no_dict_nor_weakrefs():
    s = m.Symbol("BTC", "USDT")
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(TypeError):
        weakref.ref(s)


def test_every_record_has_its_text_form_naming_its_fields_and_a_repr_naming_its_type():
    records = [name for name in m.__all__ if "__annotations__" in vars(getattr(m, name))]
    assert [name for name in records if getattr(m, name).__repr__ is object.__repr__] == []
    for name in records:
        made = T.default(name)
        assert repr(made) == f"{name}({made})"
        json.loads(str(made))
    assert json.loads(str(m.StopParams(1.5, m.Direction.Up))) == {"triggerPrice": 1.5, "triggerDirection": "up"}
    assert repr(m.StopParams(1.5, m.Direction.Up)) == 'StopParams({"triggerPrice":1.5,"triggerDirection":"up"})'
    assert json.loads(str(T.default("ActiveOrderParams"))) == {
        "quantity": 0.0, "takeProfit": None, "stopLoss": None, "side": "buy", "reduceOnly": False, "price": 0.0}


_BTC = ("BTC", "USDT")
_BINDINGS = [
    # (class, positional, keywords): good calls and every kind of binding error.
    (m.Symbol, _BTC, {}),
    (m.Symbol, (), {"quote": "USDT", "base": "BTC"}),
    (m.Symbol, ("BTC",), {}),
    (m.Symbol, ("a", "b", "c"), {}),
    (m.Symbol, ("a",), {"base": "b"}),
    (m.Symbol, ("a", "b"), {"x": 1}),
    (m.Symbol, (1, "b"), {}),
    (m.OrderParams, (m.OrderSide.Buy, 1.0), {"exchange": m.Exchange.BybitLinear, "symbol": m.Symbol(*_BTC),
                                              "reduce": True, "is_post_only": False}),
    (m.OrderParams, (m.OrderSide.Buy,), {"quantity": 1.0}),
    (m.OrderParams, (m.OrderSide.Buy, 1.0, m.Symbol(*_BTC), m.Exchange.BybitLinear), {"limit": "x"}),
    (m.OrderParams, tuple(range(13)), {}),
]


def _outcome(make):
    try:
        return str(make())
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("cls,args,kwargs", _BINDINGS)
def test_a_class_call_binds_as_its_new_does(cls, args, kwargs):
    # Calling the class takes a faster road than cls.__new__: the same
    # values, or the same error text.
    assert _outcome(lambda: cls(*args, **kwargs)) == _outcome(lambda: cls.__new__(cls, *args, **kwargs))


def test_one_call_site_binds_each_call_by_its_own_names():
    # The same keyword names at one site, with values that are the same
    # objects in different slots.
    s = m.Symbol(*_BTC)
    for side, reduce, post_only, hedge in [(m.OrderSide.Buy, False, False, True),
                                           (m.OrderSide.Sell, True, False, False),
                                           (m.OrderSide.Buy, False, True, False)]:
        p = m.OrderParams(side, 2.0, is_hedge_mode=hedge, exchange=m.Exchange.BybitLinear, symbol=s,
                          reduce=reduce, is_post_only=post_only)
        assert (p.side, p.quantity, p.reduce, p.is_post_only, p.is_hedge_mode) == (side, 2.0, reduce, post_only, hedge)
        assert (p.symbol, p.exchange) == (s, m.Exchange.BybitLinear)
        q = m.Symbol(quote=post_only and "USDC" or "USDT", base="ETH")
        assert (q.base, q.quote) == ("ETH", "USDC" if post_only else "USDT")


def test_constructor_argument_binding_errors():
    with pytest.raises(TypeError, match=r"Symbol.__new__\(\) missing 1 required positional argument: 'quote'"):
        m.Symbol("BTC")
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'base' and 'quote'"):
        m.Symbol()
    with pytest.raises(TypeError, match=r"Symbol.__new__\(\) takes 2 positional arguments but 3 were given"):
        m.Symbol("a", "b", "c")
    with pytest.raises(TypeError, match=r"Symbol.__new__\(\) got multiple values for argument 'base'"):
        m.Symbol("a", "b", base="c")
    with pytest.raises(TypeError, match=r"Symbol.__new__\(\) got an unexpected keyword argument 'x'"):
        m.Symbol("a", "b", x=1)
    with pytest.raises(TypeError, match=r"takes from 1 to 3 positional arguments but 4 were given"):
        m.OrderBookSubscriptionParams(1, 2, None, 4)
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: 'symbol', 'long', and 'short'"):
        m.Position(updated_time=1)
