"""Records compare by their fields, pickle and copy: a round trip gives an
equal record of the same class holding every value, exactly, the secrets
included."""

import copy
import datetime as dt
import pickle
import subprocess
import sys

import pytest

import orvane.models as m
from orvane.models import _testing as T

UTC = dt.timezone.utc
BTC = m.Symbol("BTC", "USDT")
RECORDS = [name for name in m.__all__ if "__annotations__" in vars(getattr(m, name))]


def values(obj):
    """A record's fields, nested records' included, as plain values (a
    datetime as the record keeps it, to the nanosecond)."""
    if type(obj).__module__ == "orvane.models" and "__annotations__" in vars(type(obj)):
        fields = obj.__reduce__()[1][1]
        assert list(fields) == list(type(obj).__annotations__)
        return type(obj).__name__, {name: values(value) for name, value in fields.items()}
    if isinstance(obj, list):
        return [values(v) for v in obj]
    if isinstance(obj, dict):
        return {k: values(v) for k, v in obj.items()}
    return obj


def runtime_config():
    made = m.RuntimeConfig(m.RuntimeMode.Backtest, ["coinglass|1h|futures/open-interest"], ["candles-1m-BTC/USDT-bybit"],
                           60, api_key="key", api_secret="secret", start_time=dt.datetime(2024, 1, 1, tzinfo=UTC),
                           end_time=dt.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=UTC), data_count=30,
                           cache_path="/tmp/cache", periodic_resync=True)
    return made


SAMPLES = {
    "Symbol": lambda: BTC,
    "OrderParams": lambda: m.OrderParams(m.OrderSide.Sell, 0.25, BTC, m.Exchange.OkxLinear, is_post_only=True,
                                         limit=40000.5, stop=m.StopParams(39000.0, m.Direction.Down),
                                         client_order_id="c1", time_in_force=m.TimeInForce.IOC, reduce=True),
    "OrderUpdate": lambda: T.order_update({"status": "PartiallyFilled", "filled_size": 0.5, "size": 1.0,
                                           "price": 101.5, "client_order_id": "c2", "exchange": "BitgetLinear"}),
    "ActiveOrder": lambda: T.active_orders([{"client_order_id": "c3", "quantity": 2.0, "take_profit": 2.5,
                                             "side": "Sell", "created_time": 1700000000000}])[0],
    "Position": lambda: m.Position(BTC, m.PositionData(1.5, 100.0), m.PositionData(0.0, 0.0), 1_700_000_000_000),
    "Performance": lambda: T.performance([("ETH", "USDT", [(1.0, "Buy", 2000.0, 1, "Open")])])[0],
    "RuntimeConfig": runtime_config,
    "ManagerRuntimeConfig": lambda: m.ManagerRuntimeConfig("keys.json", 5),
    # Instants a Python datetime cannot hold: nanoseconds, a leap second, year 0.
    "Trade": lambda: T.trade_at(1_700_000_000, 123_456_789),
    "FloatWithTime": lambda: T.float_with_time(2.5, 1_700_000_059, 1_999_999_999),
    "Candle": lambda: T.candle_at(-62_135_596_801, 1),
}


@pytest.mark.parametrize("name", RECORDS)
def test_every_record_pickles_and_copies_exactly(name):
    made = SAMPLES.get(name, lambda: T.default(name))()
    for again in [pickle.loads(pickle.dumps(made, protocol)) for protocol in (2, pickle.HIGHEST_PROTOCOL)] + [
            copy.copy(made), copy.deepcopy(made)]:
        assert type(again) is type(made) and again is not made
        assert again == made and not again != made
        assert values(again) == values(made)
        if type(made).__repr__ is not object.__repr__:
            assert str(again) == str(made)  # the text keeps nanoseconds where the fields cannot


def test_a_pickled_config_keeps_its_secret_and_its_texts_still_hide_it():
    made = runtime_config()
    again = pickle.loads(pickle.dumps(made))
    assert (again.api_key, again.api_secret) == ("key", "secret")
    for text in (str(again), repr(again)):
        assert "secret" not in text.replace("api_secret", "").replace("apiSecret", "")
    assert str(again) == str(made) and repr(again) == repr(made)


def bumped(value):
    """Another value of the same kind as a field's pickled state, or None."""
    if isinstance(value, bool):
        return not value
    if type(value).__module__ == "orvane.models":
        if "__annotations__" in vars(type(value)):
            return changed(value)
        return next(v for v in type(value) if v != value)  # another member of the enumeration
    if isinstance(value, (int, float)):
        return value + 1
    if isinstance(value, str):
        return value + "x"
    if isinstance(value, tuple):  # a datetime as (seconds, nanoseconds)
        return (value[0] + 1, value[1])
    if isinstance(value, list) and value:
        return value + value[:1]
    if isinstance(value, dict) and value:
        key = next(iter(value))
        return {**value, key + "x": value[key]}
    return None


def changed(record):
    """A record equal to `record` but for its first field that can change."""
    restore, (cls, fields) = record.__reduce__()
    for name, value in fields.items():
        other = bumped(value)
        if other is not None:
            return restore(cls, {**fields, name: other})
    return None


@pytest.mark.parametrize("name", RECORDS)
def test_every_record_compares_by_its_fields_and_only_symbol_hashes(name):
    made = SAMPLES.get(name, lambda: T.default(name))()
    twin = copy.deepcopy(made)
    assert made == twin and not made != twin and made is not twin
    other = changed(made)
    assert other is not None, f"{name} has no field the test can change"
    assert other != made and not other == made
    assert made != object() and made != None  # noqa: E711 - another type is never equal
    if name == "Symbol":
        assert hash(made) == hash(twin) and hash(other) != hash(made)
        assert {made: 1, twin: 2} == {made: 2} and len({made, twin, other}) == 2
    else:
        assert type(made).__hash__ is None
        with pytest.raises(TypeError, match="unhashable type"):
            hash(made)


def test_a_symbol_a_run_hands_over_equals_the_strategys_own():
    btc = m.Symbol("BTC", "USDT")
    update = T.order_update({"client_order_id": "c1"})
    assert update.symbol == btc and update.symbol in {btc} and {btc: 1}[update.symbol] == 1
    assert m.Symbol("BTC", "USD") != btc and m.Symbol("btc", "USDT") != btc


def test_a_copy_is_a_record_of_its_own():
    params = SAMPLES["OrderParams"]()
    copied = copy.deepcopy(params)
    copied.symbol = m.Symbol("ETH", "USDT")
    copied.quantity = 9.0
    assert (params.symbol.base, params.quantity) == ("BTC", 0.25)


def test_another_python_process_reads_the_pickle_without_importing_orvane_first():
    data = pickle.dumps([SAMPLES["OrderUpdate"](), m.OrderSide.Buy])
    code = "import pickle, sys; u, side = pickle.loads(sys.stdin.buffer.read()); print(u.status.name, u.price, side.name)"
    done = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True, timeout=60)
    assert done.stdout.decode().split() == ["PartiallyFilled", "101.5", "Buy"], done.stderr.decode()


@pytest.mark.parametrize("fields, error, text", [
    ({"nope": 1}, ValueError, "Symbol has no field 'nope'"),
    ({"base": 1}, TypeError, "argument 'base': 'int' object cannot be converted to 'str'"),
])
def test_a_damaged_pickle_is_refused_by_name(fields, error, text):
    restore, (cls, _) = BTC.__reduce__()
    with pytest.raises(error, match="^" + text + "$"):
        restore(cls, fields)
    with pytest.raises(TypeError, match="takes a record class of orvane.models"):
        restore(int, {})
