"""Records pickle and copy: a round trip gives a record of the same class
holding every value, exactly; a pickle leaves the secrets out."""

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
SECRETS = {"api_secret"}  # the fields a pickle leaves out


def values(obj):
    """A record's fields, nested records' included, as plain values (a
    datetime as the record keeps it, to the nanosecond)."""
    if type(obj).__module__ == "orvane.models" and "__annotations__" in vars(type(obj)):
        fields = obj.__reduce__()[1][1]
        assert list(fields) == [name for name in type(obj).__annotations__ if name not in SECRETS]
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
        assert values(again) == values(made)
        if type(made).__repr__ is not object.__repr__ and not SECRETS & set(type(made).__annotations__):
            assert repr(again) == repr(made)  # the text keeps nanoseconds where the fields cannot


def test_a_pickle_leaves_the_secret_out_and_a_copy_keeps_it():
    made = runtime_config()
    data = pickle.dumps(made)
    assert b"secret" not in data.replace(b"api_secret", b"")
    assert pickle.loads(data).api_secret == "none" and pickle.loads(data).api_key == "key"  # as when not given
    assert copy.copy(made).api_secret == copy.deepcopy(made).api_secret == "secret"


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
