"""A live run end to end: the local data service streams the candles, the
fake exchange takes the orders of a Bybit linear account."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import hmac
import json
import logging
import signal
import traceback as traceback_module

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, Performance, StopParams, Symbol, TimeInForce
from orvane.runtime import Runtime
from testing.engine_logs import engine_records, engine_warnings
from testing.live_setup import TOPIC, bybit_keys_file, live_config, local_services
from testing.quiet_strategy import QuietStrategy, RecordsLoops

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
BL = Exchange.BybitLinear
# What the two orders are signed and sent as (ID: the order's client id).
MARKET_BODY = ('{"category":"linear","orderLinkId":"ID","orderType":"Market","positionIdx":"0","qty":"0.01",'
               '"reduceOnly":false,"side":"Buy","stopLoss":"45000","symbol":"BTCUSDT","takeProfit":"55000",'
               '"timeInForce":"GTC","tpslMode":"Partial"}')
LIMIT_BODY = ('{"category":"linear","orderLinkId":"ID","orderType":"Limit","positionIdx":"0","price":"49000",'
              '"qty":"0.02","reduceOnly":false,"side":"Buy","stopLoss":"47000","symbol":"BTCUSDT",'
              '"takeProfit":"52000","timeInForce":"GTC","tpslMode":"Partial"}')


class LiveTrader(QuietStrategy):
    """On the first closed candle: a market and a limit order, each with a
    take-profit and a stop-loss. Once the limit shows among the active
    orders: position, balance and book, then the limit is cancelled."""

    def __init__(self):
        self.calls = []
        self.market = None
        self.limit = None
        self.seen_active = None
        self.answers = {}
        self.done = asyncio.Event()
        self.failure = None

    async def on_init(self, trader):
        self.calls.append("on_init")

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.calls.append(("initialize_ringbuffer", len(data_map[TOPIC])))

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        pass

    async def update_ringbuffer(self, topic, rows):
        pass

    async def update_split_ringbuffer(self, topic, rows):
        return False

    async def on_candle_closed(self, trader, topic, symbol):
        if self.market is not None:
            return
        btc = Symbol("BTC", "USDT")
        try:
            self.market = await trader.open(BL, btc, OrderSide.Buy, 0.01, take_profit=55000.0, stop_loss=45000.0)
            self.limit = await trader.open(BL, btc, OrderSide.Buy, 0.02, limit=49000.0,
                                           take_profit=52000.0, stop_loss=47000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
            self.done.set()

    async def on_order_update(self, trader, update):
        self.calls.append(("on_order_update", update.client_order_id, str(update.status)))

    async def on_active_order_interval(self, trader, orders):
        if self.limit is None or self.seen_active is not None:
            return
        ids = [o.client_order_id for o in orders]
        if self.limit.client_order_id not in ids:
            return
        self.seen_active = ids
        btc = Symbol("BTC", "USDT")
        try:
            self.answers["position"] = await trader.position(BL, btc)
            self.answers["balance"] = await trader.get_balance_data(BL, btc)
            self.answers["book"] = await trader.get_order_book(BL, btc)
            self.answers["cancel"] = await trader.cancel(BL, btc, self.limit.client_order_id)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.done.set()

    def on_shutdown(self):
        self.calls.append("on_shutdown")


def services(monkeypatch):
    """The local data service and the fake exchange (Bybit linear, BTC/USDT),
    the engine pointed at them; both close on leaving."""
    return local_services(monkeypatch, DATA_KEY, DATA_SECRET, BYBIT_KEY, BYBIT_SECRET)


async def run_until_done(strategy, keys, monkeypatch):
    """Runs `strategy` live from one closed candle until its `done` event is
    set, then cancels the run; the requests the exchange got."""
    async with services(monkeypatch) as (service, exchange):
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
        run = asyncio.ensure_future(runtime.start())
        await service.control.wait_subscribed(1, timeout=20)
        await service.control.emit_now()
        await asyncio.wait_for(strategy.done.wait(), 20)
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run
        return list(exchange.control.requests)


def signature(headers, payload):
    origin = headers["X-BAPI-TIMESTAMP"] + headers["X-BAPI-API-KEY"] + headers["X-BAPI-RECV-WINDOW"] + payload
    return hmac.new(BYBIT_SECRET.encode(), origin.encode(), hashlib.sha256).hexdigest()


def test_a_live_run_trades_on_the_fake_exchange_and_stops_cleanly(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = LiveTrader()

    async def main():
        async with services(monkeypatch) as (service, exchange):
            exchange.control.set_mark("BTCUSDT", "50000")
            config = live_config(keys, DATA_KEY, DATA_SECRET)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=20)
            # Closed candles at once, until the strategy has placed its orders.
            for _ in range(100):
                if strategy.limit is not None or strategy.done.is_set() or run.done():
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            await asyncio.wait_for(strategy.done.wait(), 20)
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            seen = len(exchange.control.requests)
            await asyncio.sleep(2.5)  # longer than the active-order interval
            return list(exchange.control.requests), seen

    requests, seen = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert len(requests) == seen, requests[seen:]  # nothing reached the exchange after the run

    assert strategy.calls[:2] == ["on_init", ("initialize_ringbuffer", 3)]
    # Exactly what was signed and sent for the two orders.
    created = [r for r in requests if r["path"] == "/v5/order/create"]
    assert len(created) == 2
    for r in created:
        assert r["headers"]["X-BAPI-API-KEY"] == BYBIT_KEY
        assert r["headers"]["X-BAPI-SIGN"] == signature(r["headers"], r["body"])
        assert "Referer" not in r["headers"]
    market_id, limit_id = strategy.market.client_order_id, strategy.limit.client_order_id
    assert [r["body"] for r in created] == [
        MARKET_BODY.replace("ID", market_id),
        LIMIT_BODY.replace("ID", limit_id),
    ]

    # Resting orders are listed; the market open only until its fill is seen,
    # then the take-profit and stop-loss the exchange made for it (no ids)
    # once their wait is heard of.
    assert [i for i in strategy.seen_active if i] in ([limit_id], [market_id, limit_id])
    assert strategy.seen_active.count("") in (0, 2)
    position = strategy.answers["position"]
    assert position.long.quantity == 0.01 and position.long.avg_price == 50000.0
    assert strategy.answers["balance"].coin == "USDT"
    assert strategy.answers["book"] is not None
    assert strategy.answers["cancel"].client_order_id == limit_id
    cancelled = [json.loads(r["body"]) for r in requests if r["path"] == "/v5/order/cancel"]
    assert cancelled == [{"category": "linear", "symbol": "BTCUSDT", "orderLinkId": limit_id}]
    paths = {r["path"] for r in requests}
    assert {"/v5/position/list", "/v5/account/wallet-balance", "/v5/market/orderbook",
            "/v5/market/instruments-info"} <= paths


@pytest.mark.parametrize("presses, in_shutdown", [([signal.SIGINT], []), ([signal.SIGINT, signal.SIGINT], []),
                                                  ([signal.SIGTERM], []), ([signal.SIGTERM, signal.SIGINT], []),
                                                  ([signal.SIGTERM], [signal.SIGTERM])])
def test_ctrl_c_ends_a_live_run_with_on_shutdown_and_without_a_warning(presses, in_shutdown, tmp_path, monkeypatch,
                                                                       caplog):
    """Ctrl-C is how a live run is meant to end, and SIGTERM (what systemd
    and docker stop send) ends it the same way: the run stops, on_shutdown is
    called once (a second signal, also one while on_shutdown runs, calls it
    no more), start() returns the run's Performance, the first signal is
    logged once by its name, nothing above info is logged on the way (its
    channels close with the engine), and the previous handlers are back."""
    caplog.set_level(logging.INFO)
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    class Interrupted(QuietStrategy):
        def __init__(self):
            self.ticks = 0
            self.shutdowns = 0

        async def on_active_order_interval(self, trader, orders):
            self.ticks += 1
            if self.ticks == 2:
                for signum in presses:
                    signal.raise_signal(signum)

        def on_shutdown(self):
            self.shutdowns += 1
            for signum in in_shutdown:
                signal.raise_signal(signum)

    strategy = Interrupted()

    async def main():
        async with services(monkeypatch):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            performance = await asyncio.wait_for(runtime.start(), 30)
            await asyncio.sleep(1.5)  # what the engine's tasks log as they end
            return performance

    performance = asyncio.run(main())
    assert type(performance) is Performance and strategy.shutdowns == 1
    assert all(signal.getsignal(s) is h for s, h in before.items())
    messages = [r.getMessage() for r in caplog.records]
    assert [m for m in messages if m.startswith("Received SIG")] == [f"Received {presses[0].name}, shutting down..."]
    assert "Shutting down runtime..." in messages
    assert [(r.levelname, r.name, r.getMessage()) for r in engine_records(caplog.records)] == []


def test_a_failing_on_init_ends_a_live_run_with_on_shutdown_and_one_report(tmp_path, monkeypatch, caplog):
    """The exception start() raises, with the handler's traceback, is the
    failure's one report; the run had begun, so on_shutdown follows once."""
    caplog.set_level(logging.INFO)
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    raised = KeyError("no such setting")

    class FailsToStart(QuietStrategy):
        def __init__(self):
            self.shutdowns = 0

        async def on_init(self, trader):
            raise raised

        def on_shutdown(self):
            self.shutdowns += 1

    strategy = FailsToStart()

    async def main():
        async with services(monkeypatch):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            with pytest.raises(Exception) as info:
                await asyncio.wait_for(runtime.start(), 30)
            # The handler's own exception is the cause, its traceback kept.
            assert info.value.__cause__ is raised and info.value.__suppress_context__
            assert "on_init" in [f.name for f in traceback_module.extract_tb(raised.__traceback__)]
            return str(info.value)

    text = asyncio.run(main())
    first, _, traceback = text.partition("\n")
    assert first == ("An error occurred while executing the runtime: An error occurred while calling Python's "
                     "`on_init` handler: KeyError: 'no such setting'")
    assert traceback.startswith("Traceback (most recent call last):") and "in on_init" in traceback
    assert strategy.shutdowns == 1
    assert [(r.levelname, r.name, r.getMessage()) for r in engine_records(caplog.records)] == []


# A request the strategy gets wrong, and the start of what it is told: its
# own values and what to do.
MISTAKES = [
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy,
                                        exchange=Exchange.BinanceLinear)),
     "Failed strategy order: No REST client for binance_linear: the exchange-keys file has no credentials for it"),
    # The fake exchange lists BTC/USDT only.
    (lambda t, btc: t.order(OrderParams(symbol=Symbol("DOGE", "USDT"), quantity=10.0, side=OrderSide.Buy, exchange=BL)),
     "Failed strategy order: failed to find symbol info for DOGE/USDT on bybit_linear: the market's symbol "
     "information does not list the pair"),
    (lambda t, btc: t.get_balance_data(Exchange.BinanceLinear, btc),
     "Failed to retrieve balance data: No REST client for binance_linear: the exchange-keys file has no credentials"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.0004, side=OrderSide.Buy, exchange=BL)),
     "Failed strategy order: The quantity is invalid: 0.0004 BTC/USDT on bybit_linear rounds to 0 at the market's "
     "3 decimals; its minimum order quantity is 0.001"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=1e30, side=OrderSide.Buy, exchange=BL)),
     "Failed strategy order: The quantity is invalid: 1e30 BTC/USDT on bybit_linear "
     "cannot be held at the market's 3 decimals: could not convert 1e+30 into the decimal type"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, limit=1e30, exchange=BL)),
     "Failed strategy order: The price is invalid for BTC/USDT on bybit_linear: the limit price "
     "1e30 cannot be held at the market's 1 price decimals: could not convert 1e+30 "
     "into the decimal type"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, limit=30000.0,
                                        exchange=Exchange.GateIoLinear)),
     "Failed strategy order: Limit orders are not supported on GateIoLinear"),
    # A stop order names the missing keys as market and limit orders do.
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, exchange=Exchange.ZoomexLinear,
                                        stop=StopParams(50000.0, Direction.Up))),
     "Failed strategy order: No REST client for zoomex_linear: the exchange-keys file has no credentials for it"),
    # A stop order without a limit is priced by the run's candles, which
    # bring no ETH/USDT.
    (lambda t, btc: t.order(OrderParams(symbol=Symbol("ETH", "USDT"), quantity=0.01, side=OrderSide.Buy, exchange=BL,
                                        stop=StopParams(3000.0, Direction.Up))),
     "Failed strategy order: No market price for ETH/USDT on BybitLinear: no candle topic of the run feeds ETH/USDT "
     "(the run's candle topics feed BTC/USDT); give the stop order a limit price, or add a candle topic of ETH/USDT"),
    # What the exchange would refuse, or take and never find again, is
    # refused before anything is sent.
    # A post-only order without a limit would only take.
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, exchange=BL, is_post_only=True)),
     "Failed strategy order: The post-only order for BTC/USDT on bybit_linear was not sent: it has no limit price, "
     "and a post-only order can only make, resting at its limit, never take"),
    (lambda t, btc: t.open(BL, btc, OrderSide.Sell, 0.01, time_in_force=TimeInForce.PostOnly),
     "Failed strategy order: The post-only order for BTC/USDT on bybit_linear was not sent: it has no limit price"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, exchange=BL,
                                        time_in_force=TimeInForce.PostOnly, stop=StopParams(60000.0, Direction.Up))),
     "Failed strategy order: The post-only order for BTC/USDT on bybit_linear was not sent: it has no limit price"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, limit=0.01, exchange=BL)),
     "Failed strategy order: The price is invalid for BTC/USDT on bybit_linear: the limit price 0.01 rounds to 0 at "
     "the market's 1 price decimals"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, limit=30000.0, exchange=BL,
                                        client_order_id="")),
     'Failed strategy order: The client order id "" cannot be sent to bybit_linear: it must be 1 to 36 characters '
     "of 0-9, A-Z, a-z, - and _"),
    (lambda t, btc: t.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, limit=30000.0, exchange=BL,
                                        client_order_id="my id \u00e9")),
     'Failed strategy order: The client order id "my id \u00e9" cannot be sent to bybit_linear: it must be 1 to 36 '),
    (lambda t, btc: t.cancel(BL, btc, ""), 'Failed cancel order: The client order id "" cannot be sent to bybit_linear'),
    (lambda t, btc: t.get_symbol_info(BL, btc),
     "Failed getting symbol info: symbol info inaccessible during live trade (asked for BTC/USDT on bybit_linear): "
     "only the manager runtime's StrategyTrader answers get_symbol_info"),
]


def test_a_request_the_strategy_gets_wrong_names_its_values(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    class Mistaken(QuietStrategy):
        def __init__(self):
            self.told = None
            self.done = asyncio.Event()

        async def on_candle_closed(self, trader, topic, symbol):
            if self.told is not None:
                return
            self.told = []
            for request, _ in MISTAKES:
                try:
                    await request(trader, Symbol("BTC", "USDT"))
                    self.told.append(None)
                except Exception as e:  # noqa: BLE001 - compared by the test
                    self.told.append(str(e))
            # And a filled market order's details give the price it filled at.
            btc = Symbol("BTC", "USDT")
            # The backtest's market price stays in the engine.
            placed = await trader.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, exchange=BL,
                                                    market_price=1.0))
            self.details = await trader.get_order_details(BL, btc, placed.client_order_id)
            self.done.set()

    strategy = Mistaken()
    requests = asyncio.run(run_until_done(strategy, keys, monkeypatch))
    for (_, expected), told in zip(MISTAKES, strategy.told):
        assert told is not None and told.startswith(expected), (expected, told)
    assert (strategy.details.filled_size, strategy.details.price) == (0.01, 40000.0)
    # Only that last order reached the exchange, and nothing was cancelled.
    sent = [json.loads(r["body"]) for r in requests if r["path"] == "/v5/order/create"]
    assert len(sent) == 1 and "market_price" not in sent[0], sent
    assert not [r for r in requests if r["path"] == "/v5/order/cancel"]


def test_close_takes_the_positions_side_and_a_refusal_begins_with_the_exchanges_words(tmp_path, monkeypatch, caplog):
    """close(side=Buy) closes a long with a reduce-only Sell; closing what is
    no longer there is refused, and the error begins with Bybit's own
    words and code."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    btc = Symbol("BTC", "USDT")

    class Closer(QuietStrategy):
        def __init__(self):
            self.position = None
            self.told = None
            self.done = asyncio.Event()

        async def on_candle_closed(self, trader, topic, symbol):
            if self.done.is_set() or self.position is not None:
                return
            self.position = "pending"
            try:
                await trader.order(OrderParams(symbol=btc, quantity=0.01, side=OrderSide.Buy, exchange=BL))
                await trader.close(BL, btc, OrderSide.Buy, 0.01)
                self.position = await trader.position(BL, btc)
                await trader.close(BL, btc, OrderSide.Buy, 0.01)
            except Exception as e:  # noqa: BLE001 - compared by the test
                self.told = str(e)
            self.done.set()

    strategy = Closer()
    requests = asyncio.run(run_until_done(strategy, keys, monkeypatch))
    # The refusal is the strategy's exception alone.
    assert engine_warnings(caplog.records) == []
    sent = [json.loads(r["body"]) for r in requests if r["path"] == "/v5/order/create"]
    assert [(o["side"], o["reduceOnly"]) for o in sent] == [("Buy", False), ("Sell", True), ("Sell", True)]
    assert strategy.position.long.quantity == 0.0 and strategy.position.short.quantity == 0.0
    refusal = ("Bybit refused the order for BTC/USDT on bybit_linear: current position is zero, cannot fix "
               "reduce-only order qty (code 110017) | ")
    assert strategy.told is not None and strategy.told.startswith("Failed close order: " + refusal), strategy.told


def test_a_connect_or_start_refused_for_its_keys_says_why(tmp_path, monkeypatch, caplog):
    """A testnet entry in a Live run names the entry, its environment and the
    mode; two entries for one market name the market and the entries, and
    nothing reaches the exchange; a data-service secret the service refuses
    names the service."""
    testnet = tmp_path / "testnet-keys.json"
    testnet.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET,
                                    "environment": "testnet"}]))
    # Two accounts of one market: the orders would go with one's keys, the
    # private stream log in with the other's.
    repeated = tmp_path / "repeated-keys.json"
    repeated.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": key, "api_secret": BYBIT_SECRET,
                                     "environment": "mainnet"} for key in (BYBIT_KEY, "other-key-0002")]))
    told = {}

    async def main():
        async with services(monkeypatch) as (service, exchange):
            for name, config in [("testnet", live_config(testnet, DATA_KEY, DATA_SECRET)),
                                 ("repeated", live_config(repeated, DATA_KEY, DATA_SECRET)),
                                 ("secret", live_config(bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET), DATA_KEY,
                                                        "wrong-secret"))]:
                before = len(exchange.control.requests)
                try:
                    runtime = Runtime()
                    await runtime.connect(config, QuietStrategy())
                    await asyncio.wait_for(runtime.start(), 30)
                except Exception as e:  # noqa: BLE001 - compared by the test
                    told[name] = str(e)
                if name == "repeated":
                    told["requests"] = list(exchange.control.requests)[before:]
            return service.rest_url

    address = asyncio.run(main())
    assert (f"invalid exchange-keys file {repeated}: entries 1 and 2 of 2 are all for bybit_linear; a market takes "
            "one account" in told["repeated"]), told["repeated"]
    assert told["requests"] == []  # nothing was asked of the exchange
    # Each refusal is the caller's exception alone.
    assert engine_warnings(caplog.records) == []
    assert (f"Conflicting environment in retrieved api keys: entry 1 (bybit_linear) of the exchange-keys file "
            f"{testnet} is for testnet, and a Live run takes mainnet entries only" in told["testnet"]), told["testnet"]
    assert (f"The data service at {address}, from DATASOURCE_RESTFUL_HOST, refused the key: RuntimeConfig's api_key "
            "and api_secret are not its credentials") in told["secret"], told["secret"]


# A child that trades on the local services and stops itself with Ctrl-C
# while its limit order rests on the exchange. Logging is Python's default:
# stderr holds every warning and error of the run.
RESTING_AT_CTRL_C = r"""
import asyncio, os, signal
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import bybit_keys_file, live_config, point_at
from testing.quiet_strategy import QuietStrategy
from pathlib import Path


class Resting(QuietStrategy):
    def __init__(self):
        self.placed = None
        self.updates = []
        self.shutdowns = 0

    async def on_candle_closed(self, trader, topic, symbol):
        if self.placed is None:
            self.placed = "pending"
            self.placed = await trader.order(OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01,
                                                         side=OrderSide.Buy, limit=30000.0,
                                                         exchange=Exchange.BybitLinear))

    async def on_order_update(self, trader, update):
        self.updates.append(update.status.name)

    async def on_active_order_interval(self, trader, orders):
        if self.updates and orders:
            signal.raise_signal(signal.SIGINT)

    def on_shutdown(self):
        self.shutdowns += 1


class Env:
    def setenv(self, k, v):
        os.environ[k] = v

    def delenv(self, k, raising=True):
        os.environ.pop(k, None)


async def main():
    service = await start_service("data-key", "data-secret")
    exchange = await start_exchange([AccountKeys("bybit-key-0001", "bybit-secret-0001")])
    try:
        point_at(Env(), service, exchange)
        strategy = Resting()
        runtime = Runtime()
        keys = bybit_keys_file(Path(os.environ["KEYS_DIR"]), "bybit-key-0001", "bybit-secret-0001")
        await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
        run = asyncio.ensure_future(runtime.start())
        await service.control.wait_subscribed(1, timeout=20)
        while strategy.placed is None and not run.done():
            await service.control.emit_now()
            await asyncio.sleep(0.1)
        performance = await asyncio.wait_for(run, 30)
        await asyncio.sleep(1.5)  # what the engine's tasks log as they end
        print(type(performance).__name__, strategy.updates, strategy.shutdowns)
    finally:
        await exchange.close()
        await service.close()


asyncio.run(main())
"""


def test_ctrl_c_with_a_resting_order_logs_nothing(tmp_path):
    """Every update reached the strategy before Ctrl-C: stopping the run while
    the strategy waits for the next one is no failure, and nothing is logged
    at the default level."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[3]
    for i in range(3):
        # A keys file of its own: each child's exchange is a new one, which
        # knows nothing of the order the run before kept for the next.
        (tmp_path / str(i)).mkdir()
        env = dict(os.environ, KEYS_DIR=str(tmp_path / str(i)), PYTHONPATH=os.pathsep.join(
            [str(root), os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, "-c", RESTING_AT_CTRL_C], env=env, cwd=root, capture_output=True,
                              text=True, timeout=90)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "Performance ['Created'] 1", done.stdout
        assert done.stderr == ""


def test_a_live_handlers_failures_are_logged_in_the_callers_context(tmp_path, monkeypatch):
    """The records of a live run's handler failure, and the count that ends
    the run ("failed 1 more time before the run ended"), are written on the
    thread of the loop awaiting start(), in its context, so a logging.Filter
    reads the caller's ContextVar as in its other records; both carry the
    run's label as orvane_run."""
    import contextvars
    import threading

    request_id = contextvars.ContextVar("request_id", default="-")
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    seen = []

    class Seen(logging.Handler):
        def emit(self, record):
            text = record.getMessage()
            kind = ("failure" if "`on_candle_closed` handler" in text else
                    "count" if "before the run ended" in text else None)
            if kind:
                seen.append((kind, request_id.get(), record.threadName, record.orvane_run))

    class Failing(QuietStrategy):
        def __init__(self):
            self.failures = 0
            self.failed = asyncio.Event()

        async def on_candle_closed(self, trader, topic, symbol):
            self.failures += 1
            if self.failures == 2:
                self.failed.set()
            raise ValueError("no signal")

    strategy = Failing()
    handler = Seen()
    logging.getLogger("orvane").addHandler(handler)

    async def main():
        request_id.set("req-7")
        async with services(monkeypatch) as (service, exchange):
            runtime = Runtime(label="live-a")
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=20)
            while not strategy.failed.is_set():
                await service.control.emit_now()
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(asyncio.shield(strategy.failed.wait()), 1)
            for _ in range(200):
                if seen:
                    break
                await asyncio.sleep(0.01)
            run.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await run

    try:
        asyncio.run(main())
    finally:
        logging.getLogger("orvane").removeHandler(handler)
    main_thread = threading.main_thread().name
    assert seen == [("failure", "req-7", main_thread, "live-a"), ("count", "req-7", main_thread, "live-a")]


async def another_programs_call(exchange, path, body):
    """A signed REST call of another program on the same account."""
    import time

    import aiohttp

    payload = json.dumps(body, separators=(",", ":"))
    headers = {"X-BAPI-API-KEY": BYBIT_KEY, "X-BAPI-TIMESTAMP": str(int(time.time() * 1000)),
               "X-BAPI-RECV-WINDOW": "5000", "Content-Type": "application/json"}
    headers["X-BAPI-SIGN"] = signature(headers, payload)
    async with aiohttp.ClientSession() as session:
        async with session.post(exchange.rest_url + path, data=payload, headers=headers) as answer:
            got = await answer.json()
    assert got["retCode"] == 0, got
    return got["result"]


@pytest.mark.parametrize("when", ["before connect()", "between connect() and start()",
                                  "placed and cancelled between connect() and start()"])
def test_an_order_open_on_the_account_reaches_the_strategy_as_start_begins(when, tmp_path, monkeypatch):
    """An order another program placed on the account, before connect() or
    two seconds before start(), is open as the run begins: its creation
    reaches on_order_update (the run adopts it), and its cancel after. One
    placed and cancelled in those two seconds is told whole too, its creation
    first: the private stream pushed both while the run had not begun."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    body = {"category": "linear", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit", "qty": "0.01",
            "price": "40000", "timeInForce": "GTC", "orderLinkId": "other-program-1"}
    cancel = {"category": "linear", "symbol": "BTCUSDT", "orderLinkId": "other-program-1"}

    class Watching(QuietStrategy):
        def __init__(self):
            self.updates = []
            self.created = asyncio.Event()
            self.ended = asyncio.Event()

        async def on_order_update(self, trader, update):
            self.updates.append((update.client_order_id, str(update.status)))
            if update.client_order_id == "other-program-1":
                (self.ended if "ancel" in str(update.status) else self.created).set()

    strategy = Watching()

    async def main():
        async with services(monkeypatch) as (service, exchange):
            runtime = Runtime()
            if when == "before connect()":
                await another_programs_call(exchange, "/v5/order/create", body)
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            if when != "before connect()":
                # From the moment the private stream subscribes, which may
                # come just after connect() has returned.
                await exchange.control.streams.wait_for(
                    lambda hub: any(c.protocol.takes_pushes(c) for c in hub.select("bybit")), timeout=30)
                await another_programs_call(exchange, "/v5/order/create", body)
            if when.startswith("placed and cancelled"):
                await another_programs_call(exchange, "/v5/order/cancel", cancel)
            await asyncio.sleep(2)
            run = asyncio.ensure_future(runtime.start())
            try:
                await asyncio.wait_for(strategy.created.wait(), 30)
                if not when.startswith("placed and cancelled"):
                    await another_programs_call(exchange, "/v5/order/cancel", cancel)
                await asyncio.wait_for(strategy.ended.wait(), 30)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    mine = [status for client_id, status in strategy.updates if client_id == "other-program-1"]
    assert len(mine) == 2 and "ancel" in mine[1], strategy.updates


def test_a_live_run_connected_on_a_loop_left_open_runs_on_the_loop_awaiting_start(tmp_path, monkeypatch):
    """connect() run by loop_a.run_until_complete, loop_a left open, then
    start() on another loop: the run moves to the loop awaiting start(),
    where on_candle_closed and on_active_order_interval come."""
    import threading

    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    class Ticking(QuietStrategy):
        def __init__(self):
            self.candle = asyncio.Event()
            self.interval = asyncio.Event()
            self.loops = set()

        async def on_candle_closed(self, trader, topic, symbol):
            self.loops.add(asyncio.get_running_loop())
            self.candle.set()

        async def on_active_order_interval(self, trader, orders):
            self.loops.add(asyncio.get_running_loop())
            self.interval.set()

    strategy = Ticking()
    hosting = asyncio.new_event_loop()
    threading.Thread(target=hosting.run_forever, daemon=True).start()
    up, down = threading.Event(), None
    services_of = {}

    async def host():
        nonlocal down
        down = asyncio.Event()
        async with services(monkeypatch) as (service, exchange):
            services_of["service"] = service
            up.set()
            await down.wait()

    hosted = asyncio.run_coroutine_threadsafe(host(), hosting)
    assert up.wait(30)
    service = services_of["service"]
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        runtime = Runtime()
        first.run_until_complete(runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy))

        async def run():
            started = asyncio.ensure_future(runtime.start())
            try:
                on_host = asyncio.run_coroutine_threadsafe
                await asyncio.wrap_future(on_host(service.control.wait_subscribed(1, timeout=20), hosting))
                await asyncio.wrap_future(on_host(service.control.emit_now(), hosting))
                await asyncio.wait_for(strategy.interval.wait(), 20)
                await asyncio.wait_for(strategy.candle.wait(), 20)
            finally:
                started.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await started

        second.run_until_complete(run())
        assert strategy.loops == {second}
    finally:
        first.close()
        second.close()
        hosting.call_soon_threadsafe(down.set)
        hosted.result(30)
        hosting.call_soon_threadsafe(hosting.stop)


def test_a_live_run_connected_on_another_threads_running_loop_runs_wholly_there(tmp_path, monkeypatch):
    """connect() on a loop that goes on running on another thread, start()
    on this one: on_init, the task it starts, the row handlers,
    on_active_order_interval and on_shutdown all run on the loop of
    connect()."""
    import threading

    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    class Where(RecordsLoops, QuietStrategy):
        def __init__(self):
            self.candle = threading.Event()
            self.interval = threading.Event()

        async def on_init(self, trader):
            self.saw("on_init")
            self.start_task()

        async def initialize_ringbuffer(self, topics, count, data_map):
            self.saw("initialize_ringbuffer")

        async def update_split_ringbuffer(self, topic, rows):
            self.saw("update_split_ringbuffer")
            return False

        async def on_candle_closed(self, trader, topic, symbol):
            self.saw("on_candle_closed")
            self.candle.set()

        async def on_active_order_interval(self, trader, orders):
            self.saw("on_active_order_interval")
            self.interval.set()

        def on_shutdown(self):
            self.saw("on_shutdown")

    strategy = Where()
    hosting = asyncio.new_event_loop()
    threading.Thread(target=hosting.run_forever, daemon=True).start()
    up = threading.Event()
    held = {}

    async def host():
        held["down"] = asyncio.Event()
        async with services(monkeypatch) as (service, exchange):
            held["service"] = service
            up.set()
            await held["down"].wait()

    hosted = asyncio.run_coroutine_threadsafe(host(), hosting)
    assert up.wait(30)
    service = held["service"]
    try:
        runtime = Runtime()
        asyncio.run_coroutine_threadsafe(
            runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy), hosting).result(30)

        async def run():
            started = asyncio.ensure_future(runtime.start())
            try:
                on_host = asyncio.run_coroutine_threadsafe
                await asyncio.wrap_future(on_host(service.control.wait_subscribed(1, timeout=20), hosting))
                await asyncio.wrap_future(on_host(service.control.emit_now(), hosting))
                for seen in (strategy.interval, strategy.candle):
                    assert await asyncio.to_thread(seen.wait, 20)
            finally:
                started.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await started

        asyncio.run(run())
        assert strategy.loops == {name: {hosting} for name in (
            "on_init", "task of on_init", "initialize_ringbuffer", "update_split_ringbuffer", "on_candle_closed",
            "on_active_order_interval", "on_shutdown")}
    finally:
        hosting.call_soon_threadsafe(held["down"].set)
        hosted.result(30)
        hosting.call_soon_threadsafe(hosting.stop)


def test_no_handler_comes_between_a_rows_ring_buffer_calls_and_its_handler(tmp_path, monkeypatch):
    """A row is handed over in one step: an active-order tick (every second)
    that comes due while update_split_ringbuffer waits 1.5 s is handed over
    once on_candle_closed has ended, never between them."""
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)

    class Slow(QuietStrategy):
        def __init__(self):
            self.events = []
            self.after = asyncio.Event()

        async def update_split_ringbuffer(self, topic, rows):
            self.events.append("update_split_ringbuffer")
            await asyncio.sleep(1.5)
            self.events.append("update_split_ringbuffer ended")
            return False

        async def on_candle_closed(self, trader, topic, symbol):
            self.events.append("on_candle_closed")
            await asyncio.sleep(0)
            self.events.append("on_candle_closed ended")

        async def on_active_order_interval(self, trader, orders):
            self.events.append("on_active_order_interval")
            if "on_candle_closed ended" in self.events:
                self.after.set()

    strategy = Slow()

    async def main():
        async with services(monkeypatch) as (service, exchange):
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            run = asyncio.ensure_future(runtime.start())
            try:
                await service.control.wait_subscribed(1, timeout=20)
                await service.control.emit_now()
                await asyncio.wait_for(strategy.after.wait(), 20)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run

    asyncio.run(main())
    begun = strategy.events.index("update_split_ringbuffer")
    step = strategy.events[begun:strategy.events.index("on_candle_closed ended") + 1]
    assert step == ["update_split_ringbuffer", "update_split_ringbuffer ended", "on_candle_closed",
                    "on_candle_closed ended"]


def test_updates_past_the_bound_before_start_are_warned_of_and_all_reach_the_strategy(tmp_path, monkeypatch,
                                                                                       caplog):
    """12,000 order events pushed between connect() and start() wait for the
    run: one warning says so past 10,000, and once start() begins every one
    of them reaches on_order_update, in order."""
    caplog.set_level(logging.WARNING)
    count = 12_000
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    waiting = "[Runtime] start() has not been called since connect(): "

    class Counting(QuietStrategy):
        def __init__(self):
            self.ids = []
            self.all_in = asyncio.Event()

        async def on_order_update(self, trader, update):
            if update.client_order_id.startswith("early-"):
                self.ids.append(update.client_order_id)
                if len(self.ids) == count:
                    self.all_in.set()

    strategy = Counting()

    async def main():
        async with services(monkeypatch) as (service, exchange):
            control = exchange.control
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
            await control.streams.wait_for(
                lambda hub: any(c.protocol.takes_pushes(c) for c in hub.select("bybit")), timeout=30)
            [record] = control.fixture_orders("bybit")
            for start in range(0, count, 1000):
                await control.streams.push("bybit", BYBIT_KEY, [{**record, "orderLinkId": f"early-{i}"}
                                                                 for i in range(start, start + 1000)])
            for _ in range(300):
                if any(waiting in r.getMessage() for r in caplog.records):
                    break
                await asyncio.sleep(0.1)
            warned = [r.getMessage() for r in caplog.records if waiting in r.getMessage()]
            run = asyncio.ensure_future(runtime.start())
            try:
                await asyncio.wait_for(strategy.all_in.wait(), 60)
            finally:
                run.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await run
            return warned

    warned = asyncio.run(main())
    # (The count is the look's, which may come as the pushes are still read.)
    assert len(warned) == 1 and " order updates wait for it (about " in warned[0], warned
    assert strategy.ids == [f"early-{i}" for i in range(count)]
