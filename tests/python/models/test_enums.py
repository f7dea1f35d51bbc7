"""Enumeration members: values, text forms, comparison and hashing."""

import copy
import enum
import pickle

import pytest

import orvane.models as m
from orvane.models import _testing as T

MEMBERS = {
    "Exchange": [
        ("BinanceSpot", "binance_spot"), ("BinanceLinear", "binance_linear"),
        ("BinanceInverse", "binance_inverse"), ("BybitSpot", "bybit_spot"),
        ("BybitLinear", "bybit_linear"), ("BybitInverse", "bybit_inverse"), ("OkxSpot", "okx_spot"),
        ("OkxLinear", "okx_linear"), ("OkxInverse", "okx_inverse"), ("KucoinSpot", "kucoin_spot"),
        ("KucoinLinear", "kucoin_linear"), ("KucoinInverse", "kucoin_inverse"),
        ("GateIoSpot", "gate_io_spot"), ("GateIoLinear", "gate_io_linear"),
        ("GateIoInverse", "gate_io_inverse"), ("ZoomexLinear", "zoomex_linear"),
        ("ZoomexInverse", "zoomex_inverse"), ("BitgetLinear", "bitget_linear"),
    ],
    "Environment": [("Testnet", "testnet"), ("Demo", "demo"), ("Mainnet", "mainnet")],
    "OrderSide": [("Buy", "buy"), ("Sell", "sell")],
    "OrderType": [("Market", "market"), ("Limit", "limit")],
    "OrderStatus": [
        ("Created", "created"), ("PartiallyFilled", "partially_filled"),
        ("PartiallyFilledCancelled", "partially_filled_cancelled"), ("Filled", "filled"),
        ("Cancelled", "cancelled"), ("Rejected", "rejected"), ("CancelRejected", "cancel_rejected"),
        ("Untriggered", "untriggered"), ("Triggered", "triggered"), ("Deactivated", "deactivated"),
        ("Active", "active"), ("Updated", "updated"), ("ReplaceRejected", "replace_rejected"),
    ],
    # Written as the exchanges write them, not split at each capital.
    "TimeInForce": [("GTC", "GTC"), ("IOC", "IOC"), ("FOK", "FOK"), ("PostOnly", "PostOnly")],
    "PositionSide": [
        ("Closed", "closed"), ("OneWayLong", "one_way_long"), ("OneWayShort", "one_way_short"),
        ("HedgeLong", "hedge_long"), ("HedgeShort", "hedge_short"),
    ],
    "PositionMargin": [("Cross", "cross"), ("Isolated", "isolated")],
    "Interval": [
        ("OneMinute", "1m"), ("ThreeMinute", "3m"), ("FiveMinute", "5m"), ("TenMinute", "10m"),
        ("FifteenMinute", "15m"), ("ThirtyMinute", "30m"), ("OneHour", "1h"), ("TwoHour", "2h"),
        ("FourHour", "4h"), ("SixHour", "6h"), ("TwelveHour", "12h"), ("OneDay", "1d"),
        ("ThreeDay", "3d"), ("OneWeek", "1W"), ("OneMonth", "1M"),
    ],
    "Direction": [("Up", "up"), ("Down", "down")],
    "RuntimeMode": [("Backtest", "backtest"), ("Paper", "paper"), ("Live", "live"), ("LiveTestnet", "live_testnet")],
    "OrderSizeUnit": [("Base", "base"), ("Quote", "quote"), ("Percentage", "percentage")],
    "LevelAction": [("Add", "add"), ("Remove", "remove"), ("Update", "update")],
}


@pytest.mark.parametrize("enum_name", MEMBERS)
def test_members_values_and_text(enum_name):
    cls = getattr(m, enum_name)
    members = MEMBERS[enum_name]
    public = sorted(k for k in vars(cls) if not k.startswith("_") and k != "name")
    assert public == sorted(name for name, _ in members)
    # Iterable through the class, in order; each member has its name.
    assert [(member.name, int(member)) for member in cls] == [(name, i) for i, (name, _) in enumerate(members)]
    for value, (name, json_name) in enumerate(members):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value
        assert member == value and not (member != value)
        # str() and an f-string give the member's text, without the quotes a
        # record's JSON puts around it; repr() reads as Python's
        # enumerations do.
        assert str(member) == json_name and f"{member}" == json_name
        assert repr(member) == f"<{enum_name}.{name}: {value}>"


@pytest.mark.parametrize("enum_name", MEMBERS)
def test_each_enumeration_is_an_enum(enum_name):
    cls = getattr(m, enum_name)
    assert issubclass(cls, enum.Enum)
    assert list(cls.__members__) == [name for name, _ in MEMBERS[enum_name]] and len(cls) == len(MEMBERS[enum_name])
    for value, member in enumerate(cls):
        assert member.value == value and cls(value) is member and cls[member.name] is member
    with pytest.raises(ValueError):
        cls(len(cls))
    with pytest.raises(KeyError):
        cls["nothing"]


def test_comparison_rules():
    assert m.OrderSide.Sell == 1 and m.OrderSide.Sell == True  # noqa: E712
    assert m.OrderSide.Buy != 0.0 and m.OrderSide.Buy != "buy"
    assert m.OrderSide.Buy != m.Direction.Up
    assert m.Exchange.BinanceSpot != m.Environment.Testnet
    assert m.OrderSide.Buy == m.OrderSide.Buy and m.OrderSide.Buy != m.OrderSide.Sell
    assert m.OrderSide.Buy != 2**70
    with pytest.raises(TypeError):
        m.OrderSide.Buy < m.OrderSide.Sell
    with pytest.raises(TypeError):
        [1, 2][m.OrderSide.Sell]  # no __index__


def test_members_hash_pickle_and_copy():
    statuses = {m.OrderStatus.Filled, m.OrderStatus.Cancelled}
    assert m.OrderStatus.Filled in statuses and m.OrderStatus.Created not in statuses
    assert {m.Interval.OneHour: 1}[m.Interval.OneHour] == 1
    for name in MEMBERS:
        for member in getattr(m, name):
            assert hash(member) == hash(getattr(getattr(m, name), member.name))
            for copied in (pickle.loads(pickle.dumps(member)), copy.deepcopy(member), copy.copy(member)):
                assert copied is getattr(type(member), member.name)
    assert str(m.OrderSide.Buy) == "buy" and m.OrderSide.Buy.name == "Buy"
    # OrderSide.Sell as pickles held it before: the class attribute of its name.
    made_before = (b"\x80\x04\x95A\x00\x00\x00\x00\x00\x00\x00\x8c\x08builtins\x94\x8c\x07getattr\x94\x93\x94"
                   b"\x8c\rorvane.models\x94\x8c\tOrderSide\x94\x93\x94\x8c\x04Sell\x94\x86\x94R\x94.")
    assert pickle.loads(made_before) is m.OrderSide.Sell


def test_a_member_hashes_as_the_integer_it_equals():
    # A member equals its value, so it hashes as that integer does and is
    # found by it in a dict or set.
    for name in MEMBERS:
        for member in getattr(m, name):
            assert member == member.value and hash(member) == hash(member.value)
    assert {0: "x"}[m.OrderSide.Buy] == "x" and m.OrderSide.Buy in {0} and len({m.OrderSide.Buy, 0}) == 1


def test_exchange_conversion_goes_by_name_not_position():
    engine = T.engine_exchanges()
    assert len(engine) == 42
    for value, (name, _) in enumerate(MEMBERS["Exchange"]):
        member = getattr(m.Exchange, name)
        assert T.exchange_to_engine(member) == name
        assert T.exchange_from_engine(name) == member
        assert int(T.exchange_from_engine(name)) == value
    assert engine.index("ZoomexLinear") != int(m.Exchange.ZoomexLinear)
    assert int(m.Exchange.ZoomexLinear) == 15 and int(m.Exchange.BitgetLinear) == 17


def test_markets_without_member_are_reported_by_name():
    names = {name for name, _ in MEMBERS["Exchange"]}
    missing = [e for e in T.engine_exchanges() if e not in names]
    assert len(missing) == 24
    with pytest.raises(ValueError, match="exchange bitmart_spot has no counterpart"):
        T.exchange_from_engine("BitmartSpot")
    with pytest.raises(ValueError, match="exchange paradigm_future_spread_dashboard "):
        T.exchange_from_engine("ParadigmFutureSpreadDashboard")
    for name in missing:
        with pytest.raises(ValueError):
            T.exchange_from_engine(name)
