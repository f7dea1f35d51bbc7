"""Value kinds of record attributes: reads, writes, errors and JSON forms."""

import datetime as dt
import json
import math

import pytest
from hypothesis import given, strategies as st

import orvane.models as m
from orvane.models import _testing as T

UTC = dt.timezone.utc


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


ACCEPTED = [
    # (class, attribute, assigned, read back)
    ("Symbol", "base", "ÉTH\n", "ÉTH\n"),
    ("SymbolInfo", "tick_size", 5, 5.0),
    ("SymbolInfo", "tick_size", Floaty(), 2.5),
    ("SymbolInfo", "tick_size", Indexy(), 7.0),
    ("Position", "updated_time", -(2**63), -(2**63)),
    ("Position", "updated_time", Indexy(), 7),
    ("LocalOrderBookUpdate", "depth", 2**64 - 1, 2**64 - 1),
    ("SymbolInfo", "quantity_precision", 255, 255),
    ("Candle", "is_closed", True, True),
    ("Candle", "trade_count", None, None),
    ("Candle", "trade_count", 3, 3),
    ("Order", "is_reduce_only", None, None),
    ("ExchangePosition", "margin", None, None),
    ("RuntimeConfig", "candle_topics", ("a", "b"), ["a", "b"]),
    ("OrderBookSubscriptionParams", "extra_params", {"b": "1", "a": "2"}, {"a": "2", "b": "1"}),
    ("Candle", "start_time", dt.datetime(2024, 1, 5, 8, 0, 0, 123456, tzinfo=UTC),
     dt.datetime(2024, 1, 5, 8, 0, 0, 123456, tzinfo=UTC)),
    ("Candle", "start_time", dt.datetime(2024, 1, 5, tzinfo=dt.timezone(dt.timedelta(0))),
     dt.datetime(2024, 1, 5, tzinfo=UTC)),
]


@pytest.mark.parametrize("cls,attr,value,expected", ACCEPTED)
def test_accepted_assignments(cls, attr, value, expected):
    obj = T.default(cls)
    setattr(obj, attr, value)
    got = getattr(obj, attr)
    assert got == expected and type(got) is type(expected)
    if isinstance(got, dt.datetime):
        assert got.tzinfo is UTC


REJECTED = [
    # (class, attribute, assigned, exception, exact message or None)
    ("Symbol", "base", 5, TypeError, "argument 'base': 'int' object cannot be converted to 'str'"),
    ("Symbol", "base", b"BTC", TypeError, "argument 'base': 'bytes' object cannot be converted to 'str'"),
    ("Symbol", "base", "\ud800", UnicodeEncodeError, None),
    ("SymbolInfo", "tick_size", "1.0", TypeError, "argument 'tick_size': must be real number, not str"),
    ("SymbolInfo", "tick_size", None, TypeError, "argument 'tick_size': must be real number, not NoneType"),
    # A flag is no number, though Python counts True as 1.
    ("SymbolInfo", "tick_size", True, TypeError, "argument 'tick_size': 'bool' object cannot be converted to 'float'"),
    ("Position", "updated_time", False, TypeError,
     "argument 'updated_time': 'bool' object cannot be converted to 'int'"),
    ("SymbolInfo", "quantity_precision", True, TypeError,
     "argument 'quantity_precision': 'bool' object cannot be converted to 'int'"),
    ("Position", "updated_time", 1.5, TypeError,
     "argument 'updated_time': 'float' object cannot be interpreted as an integer"),
    ("Position", "updated_time", 2**63, OverflowError, None),
    ("LocalOrderBookUpdate", "depth", -1, OverflowError, None),
    ("LocalOrderBookUpdate", "depth", 2**64, OverflowError, None),
    ("LocalOrderBookUpdate", "depth", None, TypeError, None),
    ("SymbolInfo", "quantity_precision", 256, OverflowError,
     "argument 'quantity_precision': 256 is out of range: it must be 0 .. 255"),
    ("SymbolInfo", "quantity_precision", -1, OverflowError,
     "argument 'quantity_precision': -1 is out of range: it must be 0 .. 255"),
    ("Candle", "is_closed", 1, TypeError, "argument 'is_closed': 'int' object cannot be converted to 'bool'"),
    ("Candle", "is_closed", None, TypeError, None),
    ("Candle", "start_time", dt.datetime(2024, 1, 5), TypeError,
     "argument 'start_time': expected a timezone-aware datetime, such as datetime(2024, 1, 1, "
     "tzinfo=timezone.utc), not a naive one (its tzinfo is None)"),
    ("Candle", "start_time", dt.date(2024, 1, 5), TypeError,
     "argument 'start_time': 'date' object cannot be converted to 'datetime'"),
    ("SymbolInfo", "exchange", 0, TypeError, "argument 'exchange': 'int' object cannot be converted to 'Exchange'"),
    ("SymbolInfo", "exchange", m.Environment.Testnet, TypeError,
     "argument 'exchange': 'Environment' object cannot be converted to 'Exchange'"),
    ("SymbolInfo", "symbol", "BTCUSDT", TypeError, "argument 'symbol': 'str' object cannot be converted to 'Symbol'"),
    ("Position", "long", None, TypeError, None),
    ("RuntimeConfig", "candle_topics", "abc", TypeError, "argument 'candle_topics': Can't extract `str` to `Vec`"),
    ("RuntimeConfig", "candle_topics", 5, TypeError,
     "argument 'candle_topics': 'int' object cannot be converted to 'Sequence'"),
    ("RuntimeConfig", "candle_topics", ["a", 1], TypeError, None),
    ("OrderBookSnapshot", "bids", [T.default("Level"), 1], TypeError, None),
    ("OrderBookSubscriptionParams", "extra_params", [("a", "b")], TypeError,
     "argument 'extra_params': 'list' object cannot be converted to 'dict'"),
    ("OrderBookSubscriptionParams", "extra_params", {1: "a"}, TypeError, None),
    ("OrderBookSubscriptionParams", "extra_params", {"a": 1}, TypeError, None),
    ("Balance", "coin", None, TypeError, None),
]


@pytest.mark.parametrize("cls,attr,value,exc,message", REJECTED)
def test_rejected_assignments_leave_the_value(cls, attr, value, exc, message):
    obj = T.default(cls)
    before = str(getattr(obj, attr))
    with pytest.raises(exc) as e:
        setattr(obj, attr, value)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    assert str(getattr(obj, attr)) == before


def test_argument_name_keeps_the_cause():
    class Bad:
        def __float__(self):
            raise TypeError("no float here") from KeyError("inner")

    info = T.default("SymbolInfo")
    with pytest.raises(TypeError) as e:
        info.tick_size = Bad()
    assert str(e.value) == "argument 'tick_size': no float here"
    assert isinstance(e.value.__cause__, KeyError)


def test_deleting_any_attribute_fails():
    for obj, attr in ((m.Symbol("a", "b"), "base"), (T.default("Candle"), "trade_count")):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(obj, attr)


def test_reads_are_copies():
    info = T.default("SymbolInfo")
    info.symbol = m.Symbol("BTC", "USDT")
    first, second = info.symbol, info.symbol
    assert first is not second and first == second  # equal copies
    first.base = "ETH"
    assert info.symbol.base == "BTC"
    info.symbol = first
    first.base = "SOL"
    assert info.symbol.base == "ETH"

    book = T.default("OrderBookSnapshot")
    book.bids = [T.default("Level")]
    book.bids.append(T.default("Level"))
    book.bids[0].price = 9.0
    assert len(book.bids) == 1 and book.bids[0].price == 0.0

    assert info.exchange is m.Exchange.BinanceSpot


FLOATS = [
    (1.0, "1.0"), (0.1, "0.1"), (25000.5, "25000.5"), (123.0, "123.0"), (0.00001, "0.00001"),
    (0.000001, "1e-6"), (1.5e-7, "1.5e-7"), (1e16, "1e16"), (1e15, "1000000000000000.0"),
    (1.2345e20, "1.2345e20"), (0.0, "0.0"), (-0.0, "-0.0"), (-2.5, "-2.5"),
    (math.nan, "null"), (math.inf, "null"), (-math.inf, "null"),
]


@pytest.mark.parametrize("value,text", FLOATS)
def test_json_float_form(value, text):
    level = T.default("Level")
    level.price = value
    assert str(level) == '{"price":%s,"quantity":0.0,"priceAction":"add"}' % text


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_json_float_reads_back_exactly(value):
    level = T.default("Level")
    level.price = value
    text = str(level)
    assert json.loads(text)["price"] == value
    number = text[len('{"price":'):text.index(",")]
    assert ("e" in number) == (value != 0 and not 1e-5 <= abs(value) < 1e16)


@pytest.mark.parametrize("text,written", [
    ('a"b\\c', r'"a\"b\\c"'),
    ("\b\t\n\f\r", r'"\b\t\n\f\r"'),
    ("\x1b\x00\x7f", '"\\u001b\\u0000\x7f"'),
    ("é€😀", '"é€😀"'),
])
def test_json_string_escapes(text, written):
    s = m.Symbol(text, "")
    assert str(s) == '{"base":%s,"quote":""}' % written


@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",))))
def test_json_strings_read_back(text):
    s = m.Symbol(text, text)
    assert json.loads(str(s)) == {"base": text, "quote": text}


@pytest.mark.parametrize("nanos,text", [
    (0, "2024-01-05T08:00:00Z"),
    (250_000_000, "2024-01-05T08:00:00.250Z"),
    (123_456_000, "2024-01-05T08:00:00.123456Z"),
    (123_456_789, "2024-01-05T08:00:00.123456789Z"),
])
def test_json_datetime_form(nanos, text):
    candle = T.candle_at(int(dt.datetime(2024, 1, 5, 8, tzinfo=UTC).timestamp()), nanos)
    assert json.loads(str(candle))["startTime"] == text
    assert candle.start_time == dt.datetime(2024, 1, 5, 8, 0, 0, nanos // 1000, tzinfo=UTC)


def test_datetime_reads_before_the_epoch_and_leap_seconds():
    candle = T.default("Candle")
    old = dt.datetime(1, 1, 1, tzinfo=UTC)
    candle.start_time = old
    assert candle.start_time == old
    assert json.loads(str(candle))["startTime"] == "0001-01-01T00:00:00Z"
    # A leap second reads back as second 59 with the excess in the fraction.
    with pytest.warns(UserWarning, match="ignored leap-second"):
        ts = T.trade_at(1483228799, 1_500_000_000).timestamp
    assert ts == dt.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)


def test_datetime_outside_python_range_fails_cleanly():
    with pytest.raises(ValueError, match="out of range"):
        T.trade_at(10**13, 0).timestamp
