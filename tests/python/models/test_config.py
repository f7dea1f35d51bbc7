"""Run configuration classes."""

import asyncio
import datetime as dt
import re
import json
import warnings
import zoneinfo

import pytest
from hypothesis import given, seed, settings, strategies as st

import orvane.models as m

UTC = dt.timezone.utc
BT = m.RuntimeMode.Backtest
START = dt.datetime(2024, 1, 1, tzinfo=UTC)


def cfg(*args, **kwargs):
    if not args:
        args = (BT, [], [], 0)
    return m.RuntimeConfig(*args, **kwargs)


def test_defaults_and_text_form():
    c = cfg()
    assert (c.mode, c.datasource_topics, c.candle_topics, c.active_order_interval) == (BT, [], [], 0)
    assert (c.api_key, c.api_secret, c.permutation_id) == ("none", "none", "default_permutation")
    assert c.initial_capital == 10000.0 and c.periodic_resync is False
    assert (c.exchange_keys, c.start_time, c.end_time, c.data_count, c.cache_path) == (None,) * 5
    assert str(c) == (
        '{"mode":"backtest","datasourceTopics":[],"initialCapital":10000.0,"candleTopics":[],"activeOrderInterval":0,'
        '"apiKey":"none","apiSecret":"none","periodicResync":false,"permutationId":"default_permutation",'
        '"exchangeKeys":null,"startTime":null,"endTime":null,"dataCount":null,"cachePath":null}'
    )
    # None counts as not given for every optional argument.
    assert str(cfg(BT, [], [], 0, *([None] * 10))) == str(c)


def test_every_argument_by_keyword():
    c = m.RuntimeConfig(
        periodic_resync=True, cache_path="/tmp/cache", data_count=65535, end_time=START,
        start_time=START, initial_capital=5000.0, exchange_keys="keys.json", api_secret="s",
        api_key="k", permutation_id="p1", active_order_interval=15,
        candle_topics=["candles-1m-BTC/USDT-bybit"], datasource_topics=["coinglass|1h|x?limit=5&a=1"],
        mode=m.RuntimeMode.LiveTestnet,
    )
    assert c.mode == m.RuntimeMode.LiveTestnet
    assert c.candle_topics == ["candles-1m-BTC/USDT-bybit"]
    assert c.datasource_topics == ["coinglass|1h|x?a=1"]
    assert (c.api_key, c.api_secret, c.permutation_id, c.exchange_keys) == ("k", "s", "p1", "keys.json")
    assert (c.start_time, c.end_time, c.data_count, c.cache_path) == (START, START, 65535, "/tmp/cache")
    assert c.initial_capital == 5000.0 and c.periodic_resync is True and c.active_order_interval == 15
    data = json.loads(str(c))
    assert list(data) == [
        "mode", "datasourceTopics", "initialCapital", "candleTopics", "activeOrderInterval", "apiKey", "apiSecret",
        "periodicResync", "permutationId", "exchangeKeys", "startTime", "endTime", "dataCount", "cachePath",
    ]
    assert data["startTime"] == "2024-01-01T00:00:00Z" and data["dataCount"] == 65535
    assert data["mode"] == "live_testnet"


@pytest.mark.parametrize("mode,text", [
    (m.RuntimeMode.Backtest, "backtest"), (m.RuntimeMode.Live, "live"), (m.RuntimeMode.LiveTestnet, "live_testnet"),
])
@pytest.mark.parametrize("form", [str, repr])
def test_text_forms_show_the_mode_and_mask_a_set_secret(mode, text, form):
    c = cfg(mode, [], [], 0, api_key="key", api_secret="very-secret")
    shown = form(c)
    assert "very-secret" not in shown
    data = json.loads(shown if form is str else shown.removeprefix("RuntimeConfig(").removesuffix(")"))
    assert (data["mode"], data["apiKey"], data["apiSecret"]) == (text, "key", "********")
    assert c.api_secret == "very-secret"  # the attribute itself is unchanged
    c.api_secret = "none"
    assert json.loads(str(c))["apiSecret"] == "none"
    # The mode shown is the one set last.
    c.mode = m.RuntimeMode.Paper
    assert json.loads(str(c))["mode"] == "paper"


# What a refused topic is told it should look like.
INTERVALS = "1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 12h, 1d, 3d, 1w or 1M"
CANDLE_FORM = ("a candle topic is candles-<interval>-<BASE>/<QUOTE>-<source>, for example candles-1m-BTC/USDT-bybit, "
               f"with the interval {INTERVALS} and the source bybit, binance, okx, bitget or zoomex")
SERIES_FORM = ("a data-series topic is <provider>|<interval>|<path>, for example coinglass|1h|futures/open-interest, "
               f"with the provider coinglass, cryptoquant or glassnode and the interval {INTERVALS}")


SPACED = {"begins": "it begins with white space or a control character",
          "ends": "it ends with white space or a control character",
          "holds": "it holds white space or a control character"}


# Each topic a later step could not take is refused by the constructor, in
# its words: the whole text holds the form.
@pytest.mark.parametrize("topic,why", [
    ("candles-1m-BTC/USDT-bybit", None),
    ("candles-1M-BTC/USDT-okx", None),
    ("candles-12h-ETH/BTC-bitget", None),
    ("candles-4h-1000PEPE/USDT-zoomex", None),
    ("candles-1w-SOL/USDC-binance", None),
    ("candles-1m-BTC/USDT-bybit-x", ""),  # more after the source
    ("candles-1m-BTC/USDT-bybit_linear", ""),  # a market's name, not a source
    ("candles-1m-BTC/USDT-bybitx", ""),
    ("xx candles-4h-ETH/USDT-binance", "holds"),
    (" candles-1m-BTC/USDT-bybit", "begins"),
    ("candles-1m-BTC/USDT-bybit ", "ends"),
    ("candles-1m-BTC/USDT-bybit\n", "ends"),
    ("candles-1m-BTC /USDT-bybit", "holds"),
    ("candles-12h-A-B/C-zoomex", ""),  # no market names a pair with '-'
    ("candles-1m-BTC/USDT/EUR-bybit", ""),
    ("candles-1m-BTC.X/USDT-bybit", ""),
    ("candles-1m-BTCUSDT-bybit", ""),
    ("candles-2m-BTC/USDT-bybit", ""),
    ("candles-1m-BTC/USDT-kucoin", ""),
    ("candles-1m-/USDT-bybit", ""),
    ("candles-1m-BTC/-bybit", ""),
    ("Candles-1m-BTC/USDT-bybit", ""),
    ("candles-1m-BTC/USDT-", ""),
    ("", ""),
])
def test_a_candle_topic_is_taken_only_whole(topic, why):
    if why is None:
        assert cfg(BT, [], [topic], 0).candle_topics == [topic]
        return
    with pytest.raises(Exception) as e:
        cfg(BT, [], ["candles-1m-BTC/USDT-bybit", topic], 0)
    assert type(e.value) is Exception
    said = f"{SPACED[why]}; " if why else ""
    assert e.value.args == (f"Invalid topic passed in for candle topic: {topic}: {said}{CANDLE_FORM}.",)


@pytest.mark.parametrize("topic,why", [
    ("coinglass|1h|futures/fundingRate/history?symbol=ETH", None),
    ("cryptoquant|1d|/btc/flow", None),
    ("glassnode|1w|y", None),
    ("coinglass|1h|x|y", None),
    ("glassnode|1h|/p?a=1|Normalized-v2", None),
    ("coinglass|1h|", ""),  # no path
    ("coinglass|1h|?symbol=BTC", ""),
    ("glassnode|1h||x", ""),
    ("coinglass|1h", ""),
    ("coinglass|2m|x", ""),
    ("Glassnode|1h|x", ""),
    ("x glassnode|1w|y", "holds"),
    ("xglassnode|1w|y", ""),
    (" glassnode|1h|x", "begins"),
    ("glassnode|1h|x ", "ends"),
    ("glassnode|1h|x?a=1 2", "holds"),
    ("glassnode|1h|x\t?a=1", "holds"),
])
def test_a_datasource_topic_is_taken_only_whole(topic, why):
    if why is None:
        cfg(BT, [topic], [], 0)
        return
    with pytest.raises(Exception) as e:
        cfg(BT, [topic], [], 0)
    assert type(e.value) is Exception
    said = f"{SPACED[why]}; " if why else ""
    assert str(e.value) == f"Invalid topic passed in for datasource topic: {topic}: {said}{SERIES_FORM}."


@pytest.mark.parametrize("topic, upper", [
    ("candles-1m-btc/usdt-bybit", "candles-1m-BTC/USDT-bybit"),
    ("candles-1h-Eth/USDT-okx", "candles-1h-ETH/USDT-okx"),
    ("candles-4h-1000pepe/USDT-binance", "candles-4h-1000PEPE/USDT-binance"),
])
def test_a_lower_case_pair_is_refused_naming_the_upper_case_form(topic, upper):
    """Markets name their pairs in upper case: a lower-case pair would pass
    and find no market when the run places its first order."""
    with pytest.raises(Exception) as e:
        cfg(BT, [], [topic], 0)
    assert type(e.value) is Exception
    assert str(e.value) == (f"Invalid topic passed in for candle topic: {topic}: the pair is written in upper case, "
                            f"as the markets name it: {upper}.")
    assert cfg(BT, [], [upper], 0).candle_topics == [upper]


@pytest.mark.parametrize("topic,stored", [
    ("glassnode|1h|/metrics/price?a=BTC&s=1&u=2", "glassnode|1h|/metrics/price?a=BTC"),
    ("glassnode|1h|/metrics/price?limit=10", "glassnode|1h|/metrics/price"),
    ("glassnode|1h|/p?from=1&to=2&startTime=3&endTime=4&i=1h", "glassnode|1h|/p?i=1h"),
    ("glassnode|1h|/p?a=1|Normalized-v2", "glassnode|1h|/p?a=1"),
    ("glassnode|1h|/p?s&b=2?c=3", "glassnode|1h|/p?b=2"),
    ("glassnode|1h|/p?limits=1&U=2", "glassnode|1h|/p?limits=1&U=2"),
    # Empty parameters ask nothing.
    ("glassnode|1h|/p?&a=BTC&&i=1h&", "glassnode|1h|/p?a=BTC&i=1h"),
    ("glassnode|1h|/p?", "glassnode|1h|/p"),
])
def test_datasource_topics_are_stored_without_paging(topic, stored):
    assert cfg(BT, [topic], [], 0).datasource_topics == [stored]


# A topic listed twice would hand each of its rows to the strategy twice:
# refused by the constructor, and by connect() when assigned afterwards.
@pytest.mark.parametrize("candle,series,message", [
    (["candles-1m-BTC/USDT-bybit", "candles-1h-BTC/USDT-bybit", "candles-1m-BTC/USDT-bybit"], [],
     "Invalid topic passed in for candle topic: candles-1m-BTC/USDT-bybit is listed twice; each topic is given once"),
    ([], ["glassnode|1h|/p?a=BTC&limit=5", "glassnode|1h|/p?a=BTC"],
     "Invalid topic passed in for datasource topic: glassnode|1h|/p?a=BTC is listed twice, as "
     "glassnode|1h|/p?a=BTC&limit=5 and as glassnode|1h|/p?a=BTC (its paging parameters aside, its parameters in "
     "any order, its empty parameters dropped); each topic is given once"),
    # One series, its parameters in two orders.
    ([], ["coinglass|1h|/oi?symbol=BTC&interval=1h", "coinglass|1h|/oi?interval=1h&limit=9&symbol=BTC"],
     "Invalid topic passed in for datasource topic: coinglass|1h|/oi?interval=1h&limit=9&symbol=BTC is listed "
     "twice, as coinglass|1h|/oi?symbol=BTC&interval=1h and as coinglass|1h|/oi?interval=1h&limit=9&symbol=BTC "
     "(its paging parameters aside, its parameters in any order, its empty parameters dropped); each topic is "
     "given once"),
    # One series, once with an empty parameter.
    *[([], ["glassnode|1h|/p?a=BTC&i=1h", other],
       f"Invalid topic passed in for datasource topic: {other} is listed twice, as glassnode|1h|/p?a=BTC&i=1h and "
       f"as {other} (its paging parameters aside, its parameters in any order, its empty parameters dropped); each "
       "topic is given once")
      for other in ("glassnode|1h|/p?a=BTC&i=1h&", "glassnode|1h|/p?a=BTC&&i=1h", "glassnode|1h|/p?&i=1h&a=BTC")],
])
def test_a_topic_listed_twice_is_refused(candle, series, message):
    with pytest.raises(Exception) as e:
        cfg(BT, series, candle, 0)
    assert type(e.value) is Exception and str(e.value) == message
    # The same topic from two sources, or at two intervals, is two topics;
    # so is a series of another value of a parameter.
    cfg(BT, [], ["candles-1m-BTC/USDT-bybit", "candles-1m-BTC/USDT-binance", "candles-1h-BTC/USDT-bybit"], 0)
    cfg(BT, ["coinglass|1h|/oi?symbol=BTC&interval=1h", "coinglass|1h|/oi?interval=1h&symbol=ETH"], [], 0)


def test_one_series_assigned_twice_in_two_orders_is_refused_by_connect():
    from orvane.runtime import Runtime
    from testing.quiet_strategy import QuietStrategy

    class Backtest(QuietStrategy):
        async def on_backtest_complete(self, trader):
            pass

    c = cfg(BT, [], [], 0, start_time=START, end_time=START + dt.timedelta(hours=1), data_count=3)
    c.datasource_topics = ["coinglass|1h|/oi?symbol=BTC&interval=1h", "coinglass|1h|/oi?interval=1h&symbol=BTC"]

    async def connect():
        with pytest.raises(Exception) as e:
            await Runtime().connect(c, Backtest())
        return e

    e = asyncio.run(connect())
    assert str(e.value) == ("Failed to parse config: datasource topic coinglass|1h|/oi?interval=1h&symbol=BTC is "
                            "listed twice, as coinglass|1h|/oi?symbol=BTC&interval=1h and as "
                            "coinglass|1h|/oi?interval=1h&symbol=BTC in `datasource_topics` (its paging parameters "
                            "aside, its parameters in any order, its empty parameters dropped); each topic is given "
                            "once")


@pytest.mark.parametrize("field,topics,message", [
    ("candle_topics", ["candles-1m-btc/usdt-bybit"],
     "Invalid topic passed in for candle topic: candles-1m-btc/usdt-bybit: the pair is written in upper case, as "
     "the markets name it: candles-1m-BTC/USDT-bybit."),
    ("datasource_topics", ["coinglass|1h|/oi "],
     "Invalid topic passed in for datasource topic: coinglass|1h|/oi : it ends with white space"),
])
def test_a_malformed_topic_assigned_afterwards_is_refused_by_connect(field, topics, message):
    from orvane.runtime import Runtime
    from testing.quiet_strategy import QuietStrategy

    class Backtest(QuietStrategy):
        async def on_backtest_complete(self, trader):
            pass

    c = cfg(BT, [], [], 0, start_time=START, end_time=START + dt.timedelta(hours=1), data_count=3)
    setattr(c, field, topics)

    async def connect():
        with pytest.raises(Exception) as e:
            await Runtime().connect(c, Backtest())
        return e

    e = asyncio.run(connect())
    assert str(e.value).startswith("Failed to parse config: " + message)


INTERVAL_TEXTS = "1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 12h, 1d, 3d, 1w or 1M"
COINGLASS_TEXTS = ("1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 8h, 12h, 1d, 24h, 1w or 1M, or m1, m3, m5, m15, m30, "
                   "h1, h2, h4, h6, h8, h12, d1, w1 or M1")


# A series' interval parameter sets the length of its rows: one the engine
# cannot count in is refused where the topic is taken, in every mode, not
# when the run first asks for its rows.
@pytest.mark.parametrize("topic, why", [
    ("coinglass|1h|/oi?symbol=BTC&interval=1H", "a coinglass series' interval parameter is one of " + COINGLASS_TEXTS),
    ("coinglass|4h|/oi?interval=3d", "a coinglass series' interval parameter is one of " + COINGLASS_TEXTS),
    ("cryptoquant|1d|/btc/x?window=week",
     "a cryptoquant series' window parameter is block, min, hour, day or one of " + INTERVAL_TEXTS),
])
def test_a_series_of_an_interval_the_engine_cannot_count_in_is_refused(topic, why):
    from orvane.runtime import Runtime
    from testing.quiet_strategy import QuietStrategy

    value = re.search(r"(?:interval|window)=([^&]*)", topic)[1]
    message = f'Invalid interval "{value}" in topic: {topic}; {why}'
    with pytest.raises(Exception) as e:
        cfg(BT, [topic], [], 0)
    assert type(e.value) is Exception and str(e.value) == message

    class Strategy(QuietStrategy):
        async def on_backtest_complete(self, trader):
            pass

    async def connect(c):
        with pytest.raises(Exception) as e:
            await Runtime().connect(c, Strategy())
        return e

    for mode in (BT, m.RuntimeMode.Live):
        c = cfg(mode, [], [], 1, start_time=START, end_time=START + dt.timedelta(hours=1), data_count=3,
                exchange_keys="keys.json")
        c.datasource_topics = [topic]
        assert str(asyncio.run(connect(c)).value) == "Failed to parse config: " + message
    # The providers' own texts pass.
    cfg(BT, ["coinglass|1h|/oi?interval=4h", "coinglass|1h|/oi?interval=h1", "coinglass|1m|/oi?interval=m1",
             "coinglass|4h|/oi?interval=8h", "cryptoquant|1m|/btc/x?window=block", "cryptoquant|1d|/y?window=day",
             "glassnode|1h|/p?i=24h"], [], 0)


@pytest.mark.parametrize("kwargs,message", [
    ({"api_secret": "s"}, "Api key passed in without Api secret or vice versa!"),
    ({"api_key": "k"}, "Api key passed in without Api secret or vice versa!"),
])
def test_key_and_secret_come_together(kwargs, message):
    with pytest.raises(Exception) as e:
        cfg(BT, [], [], 0, **kwargs)
    assert type(e.value) is Exception and str(e.value) == message
    c = cfg(BT, [], [], 0, api_key="", api_secret="")
    assert (c.api_key, c.api_secret) == ("", "")


def test_paper_mode_and_check_order():
    with pytest.raises(Exception) as e:
        cfg(m.RuntimeMode.Paper, ["bad"], ["bad"], 0)
    assert type(e.value) is Exception
    assert str(e.value) == "Invalid mode passed in. Runtime currently does not support Paper mode"
    # Time-zone errors come before the mode check.
    with pytest.raises(TypeError, match="^argument 'start_time': expected a timezone-aware datetime"):
        cfg(m.RuntimeMode.Paper, [], [], 0, start_time=dt.datetime(2024, 1, 1))
    # Candle topics are checked before data-series topics.
    with pytest.raises(Exception, match="candle topic: bad"):
        cfg(BT, ["bad"], ["bad"], 0)


NAIVE = ("expected a timezone-aware datetime, such as datetime(2024, 1, 1, tzinfo=timezone.utc), not a naive "
         "one (its tzinfo is None)")


class NoOffset(dt.tzinfo):
    """A zone that gives no offset: Python counts its datetimes as naive."""

    def utcoffset(self, when):
        return None


class BrokenZone(dt.tzinfo):
    def utcoffset(self, when):
        raise LookupError("no such zone")


LONDON = zoneinfo.ZoneInfo("Europe/London")


@pytest.mark.parametrize("value, instant", [
    (dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), START),
    (dt.datetime(2024, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))), START),
    (dt.datetime(2023, 12, 31, 19, tzinfo=zoneinfo.ZoneInfo("America/New_York")), START),
    # Summer time, and the hour a clock goes back (fold picks the second).
    (dt.datetime(2024, 7, 1, 13, 30, tzinfo=LONDON), dt.datetime(2024, 7, 1, 12, 30, tzinfo=UTC)),
    (dt.datetime(2024, 10, 27, 1, 30, tzinfo=LONDON), dt.datetime(2024, 10, 27, 0, 30, tzinfo=UTC)),
    (dt.datetime(2024, 10, 27, 1, 30, fold=1, tzinfo=LONDON), dt.datetime(2024, 10, 27, 1, 30, tzinfo=UTC)),
    # An offset with microseconds borrows across the second.
    (dt.datetime(2024, 1, 1, 2, 0, 0, 5, tzinfo=dt.timezone(dt.timedelta(hours=2, microseconds=7))),
     dt.datetime(2023, 12, 31, 23, 59, 59, 999998, tzinfo=UTC)),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(-dt.timedelta(hours=23, minutes=59))),
     dt.datetime(2024, 1, 1, 23, 59, tzinfo=UTC)),
])
def test_an_aware_datetime_of_any_zone_is_taken_as_its_instant(value, instant):
    """Passed to the constructor or assigned, it reads back in UTC."""
    c = cfg(start_time=value)
    assert c.start_time == instant and c.start_time.tzinfo is UTC
    assert c.start_time.utcoffset() == dt.timedelta(0)
    c.end_time = value
    assert c.end_time == instant and c.end_time.tzinfo is UTC


@pytest.mark.parametrize("value, exc, message", [
    (dt.datetime(2024, 1, 1), TypeError, NAIVE),
    (dt.datetime(2024, 1, 1, tzinfo=NoOffset()), TypeError,
     "expected a timezone-aware datetime, such as datetime(2024, 1, 1, tzinfo=timezone.utc), not a naive one (its "
     "utcoffset() is None)"),
    (dt.datetime(2024, 1, 1, tzinfo=BrokenZone()), LookupError, "no such zone"),
])
def test_a_naive_datetime_is_refused_naming_its_field(value, exc, message):
    """Passed to the constructor or assigned, the error names the field and
    shows a datetime that is taken; the record keeps its value."""
    for field in ("start_time", "end_time"):
        with pytest.raises(exc) as e:
            cfg(**{field: value})
        named = message if exc is LookupError else f"argument '{field}': {message}"
        assert type(e.value) is exc and str(e.value) == named
        c = cfg(**{field: START})
        with pytest.raises(exc) as e:
            setattr(c, field, value)
        assert type(e.value) is exc and str(e.value) == named
        assert getattr(c, field) == START


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"initial_capital": True}, TypeError, "argument 'initial_capital': 'bool' object cannot be converted to 'float'"),
    ({"initial_capital": 2**1024}, OverflowError, "argument 'initial_capital': int too large to convert to float"),
    ({"data_count": 65536}, OverflowError, "argument 'data_count': 65536 is out of range: it must be 0 .. 65535"),
    ({"data_count": -1}, OverflowError, "argument 'data_count': -1 is out of range: it must be 0 .. 65535"),
    ({"data_count": 2**80}, OverflowError,
     "argument 'data_count': 1208925819614629174706176 is out of range: it must be 0 .. 65535"),
    ({"data_count": 5.0}, TypeError, "argument 'data_count': 'float' object cannot be converted to 'int'"),
    ({"periodic_resync": 1}, TypeError, "argument 'periodic_resync': 'int' object cannot be converted to 'bool'"),
    ({"start_time": "2024"}, TypeError, "argument 'start_time': 'str' object cannot be converted to 'datetime'"),
    ({"exchange_keys": 1}, TypeError, "argument 'exchange_keys': 'int' object cannot be converted to 'str'"),
    ({"permutation_id": 1}, TypeError, "argument 'permutation_id': 'int' object cannot be converted to 'str'"),
    ({"cache_path": 1}, TypeError, "argument 'cache_path': 'int' object cannot be converted to 'str'"),
])
def test_argument_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        cfg(BT, [], [], 0, **kwargs)
    assert str(e.value) == message


class Index:
    """An integer of another library (numpy.int64): it has __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    """A float of another library (numpy.float32): it has __float__ only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize("make, read, expected", [
    (lambda: cfg(BT, [], [], 0, initial_capital=10_000), lambda c: c.initial_capital, 10_000.0),
    (lambda: cfg(BT, [], [], 0, initial_capital=Index(10_000)), lambda c: c.initial_capital, 10_000.0),
    (lambda: cfg(BT, [], [], 0, initial_capital=Real(10_000.5)), lambda c: c.initial_capital, 10_000.5),
    (lambda: cfg(BT, [], [], Index(7), data_count=Index(30)), lambda c: (c.active_order_interval, c.data_count),
     (7, 30)),
    (lambda: m.PositionData(Index(1), Real(40_000.5)), lambda p: (p.quantity, p.avg_price), (1.0, 40_000.5)),
    (lambda: m.PositionData(1, 40_000), lambda p: (p.quantity, p.avg_price), (1.0, 40_000.0)),
    (lambda: m.OrderSize(m.OrderSizeUnit.Quote, Index(100)), lambda s: s.value, 100.0),
    (lambda: m.OrderParams(m.OrderSide.Buy, Real(0.5), m.Symbol("BTC", "USDT"), m.Exchange.BybitLinear,
                           limit=Index(40_000)), lambda o: (o.quantity, o.limit), (0.5, 40_000.0)),
    (lambda: m.ManagerRuntimeConfig("keys.json", Index(5)), lambda c: c.active_order_interval, 5),
])
def test_numbers_are_taken_as_python_takes_them(make, read, expected):
    """A float parameter takes an int or any object float() takes as a
    number; an int parameter any object with __index__. What is read back
    is Python's own float or int."""
    value = read(make())
    assert value == expected
    assert [type(v) for v in (value if isinstance(value, tuple) else (value,))] == [
        type(v) for v in (expected if isinstance(expected, tuple) else (expected,))]


@pytest.mark.parametrize("kwargs, message", [
    ({"data_count": 1.5}, "argument 'data_count': 'float' object cannot be converted to 'int'"),
    ({"data_count": Real(30.0)}, "argument 'data_count': 'Real' object cannot be converted to 'int'"),
    ({"data_count": False}, "argument 'data_count': 'bool' object cannot be converted to 'int'"),
    ({"initial_capital": False}, "argument 'initial_capital': 'bool' object cannot be converted to 'float'"),
    ({"initial_capital": "10000"}, "argument 'initial_capital': must be real number, not str"),
])
def test_what_is_no_number_of_its_kind_is_refused(kwargs, message):
    with pytest.raises(TypeError) as e:
        cfg(BT, [], [], 0, **kwargs)
    assert str(e.value) == message


def test_required_arguments_are_converted_with_their_names():
    with pytest.raises(TypeError, match="^argument 'mode': 'int' object cannot be converted to 'RuntimeMode'$"):
        m.RuntimeConfig(0, [], [], 0)
    with pytest.raises(TypeError, match="^argument 'candle_topics': Can't extract `str` to `Vec`$"):
        m.RuntimeConfig(BT, [], "candles-1m-BTC/USDT-bybit", 0)
    for make in (lambda: m.RuntimeConfig(BT, [], [], -1), lambda: m.ManagerRuntimeConfig("keys.json", -1)):
        with pytest.raises(OverflowError) as e:
            make()
        assert str(e.value) == "argument 'active_order_interval': -1 is out of range: it must be 0 .. 18446744073709551615"


def test_unusable_cache_path_is_reported_and_dropped():
    with pytest.warns(UserWarning, match="^cache_path cannot be encoded as UTF-8 text and is ignored; nothing is "
                                         "cached$"):
        c = cfg(BT, [], [], 0, cache_path="/tmp/\udcff")
    assert c.cache_path is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert cfg(BT, [], [], 0, cache_path="/tmp/ok").cache_path == "/tmp/ok"


def test_assignment_skips_the_constructor_checks():
    c = cfg()
    c.mode = m.RuntimeMode.Paper
    c.candle_topics = ["not a topic"]
    c.datasource_topics = ["glassnode|1h|/p?limit=1"]
    c.api_key = "only-key"
    c.initial_capital = 5000
    assert c.mode == m.RuntimeMode.Paper and c.candle_topics == ["not a topic"]
    assert c.datasource_topics == ["glassnode|1h|/p?limit=1"]
    assert c.initial_capital == 5000.0
    # Every run starts with a capital: the constructor's default stands in
    # for None, and an assigned None is refused.
    with pytest.raises(TypeError, match="^argument 'initial_capital': must be real number, not NoneType$"):
        c.initial_capital = None
    assert c.initial_capital == 5000.0
    with pytest.raises(OverflowError, match="^argument 'data_count': 65536 is out of range: it must be 0 .. 65535$"):
        c.data_count = 65536
    with pytest.raises(TypeError, match="^argument 'start_time': expected a timezone-aware datetime"):
        c.start_time = dt.datetime(2024, 1, 1)


def test_manager_and_exchange_config():
    mc = m.ManagerRuntimeConfig("keys.json", 5)
    assert (mc.exchange_keys_path, mc.active_order_interval) == ("keys.json", 5)
    assert str(mc) == '{"exchangeKeysPath":"keys.json","activeOrderInterval":5}'
    assert str(m.ManagerRuntimeConfig(active_order_interval=1, exchange_keys_path="k")) == (
        '{"exchangeKeysPath":"k","activeOrderInterval":1}')
    with pytest.raises(OverflowError):
        m.ManagerRuntimeConfig("k", -1)

    ec = m.ExchangeConfig(m.Exchange.BinanceSpot, m.Environment.Demo)
    assert str(ec) == '{"exchange":"binance_spot","environment":"demo"}'
    ec.environment = m.Environment.Mainnet
    assert ec.environment == m.Environment.Mainnet
    with pytest.raises(TypeError, match="^argument 'environment': 'int' object cannot be converted to 'Environment'$"):
        m.ExchangeConfig(m.Exchange.BinanceSpot, 2)


# The forms, whole: a pair of letters and digits (a lower-case one refused
# apart), a path up to '?' or '|' not empty, no white space nor control
# character anywhere.
CANDLE_RE = re.compile(
    r"candles-(1m|3m|5m|10m|15m|30m|1h|2h|4h|6h|12h|1d|3d|1w|1M)-[A-Za-z0-9]+/[A-Za-z0-9]+-"
    r"(bybit|binance|okx|bitget|zoomex)")
DATASOURCE_RE = re.compile(
    r"(coinglass|cryptoquant|glassnode)\|(1m|3m|5m|10m|15m|30m|1h|2h|4h|6h|12h|1d|3d|1w|1M)\|"
    r"[^?|\x00-\x20\x7f]+([?|][^\x00-\x20\x7f]*)?")
WORDS = st.sampled_from(["", "x", "BTC", "A-B", "a/b", "-", "/", "|", "?", "?a=1", "\n", " ", "\t", "\x7f", "é",
                         "candles-", "1h|"])
# Mostly well-formed pieces, with one or two wrong ones now and then.
CANDLES = st.tuples(WORDS, st.sampled_from(["candles-"] * 4 + ["candle-", "Candles-"]),
                    st.sampled_from(["1m", "1M", "10m", "1w", "12h", "2m", "1W"]), st.sampled_from(["-"] * 4 + [""]),
                    WORDS, st.sampled_from(["/"] * 4 + ["", "-"]), WORDS, st.sampled_from(["-"] * 4 + ["/"]),
                    st.sampled_from(["bybit", "okx", "zoomex_linear", "kucoin", "Bybit", ""]), WORDS).map("".join)
SERIES = st.tuples(WORDS, st.sampled_from(["coinglass", "glassnode", "cryptoquant", "Glassnode", "coin"]),
                   st.sampled_from(["|", "-", ""]), st.sampled_from(["1m", "1M", "3d", "2m", "1H", ""]),
                   st.sampled_from(["|", ""]), WORDS).map("".join)


def lower_case_pair(topic):
    """Whether the pair the run reads (the third '-' field) is one and has a
    lower-case letter."""
    fields = topic.split("-")
    return len(fields) > 2 and "/" in fields[2] and re.search("[a-z]", fields[2]) is not None


@seed(7110)
@settings(max_examples=1000)
@given(st.one_of(CANDLES, SERIES))
def test_topic_checks_agree_with_the_patterns(topic):
    candle_ok = CANDLE_RE.fullmatch(topic) is not None and not lower_case_pair(topic)
    datasource_ok = DATASOURCE_RE.fullmatch(topic) is not None
    for topics, ok in ((([], [topic]), candle_ok), (([topic], []), datasource_ok)):
        try:
            cfg(BT, topics[0], topics[1], 0)
            accepted = True
        except Exception:
            accepted = False
        assert accepted == ok, (topic, topics)
