"""Live trading when the questions of the refresh fail as the private stream
comes back: a Python strategy (a Runtime's, or a ManagerRuntime's) against
the local data service and the fake exchange. The stream is cut, the
exchange changes the run's orders while no connection takes pushes (fills,
a cancel, a stop that fires, a take-profit that closes), and as the stream
returns the exchange's order queries and open-order lists fail for a few
seconds. Once they answer again, what the strategy missed is told to it
once, and its active orders are the exchange's open orders."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import time
from typing import Awaitable, Callable

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import (Direction, Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, StopParams,
                           Symbol, TimeInForce)
from orvane.runtime import Runtime
from testing.fake_exchange.ledger import OPEN_STATUSES
from testing.live_setup import LIVE_MARKETS, TOPIC, keys_file, live_config, local_services, stop
from testing.quiet_strategy import EitherRuntimeRecorder, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET, PASSPHRASE = "refresh-key-0155", "refresh-secret-0155", "refresh-pass-0155"
BTC = Symbol("BTC", "USDT")
C, P, F, X = OrderStatus.Created, OrderStatus.PartiallyFilled, OrderStatus.Filled, OrderStatus.Cancelled
U, T = OrderStatus.Untriggered, OrderStatus.Triggered
# How long the questions fail once the stream is back, and how soon after
# they answer again what was missed must be told (the retries' waits
# double from a second, so they ask again within ~4 s of a 3 s outage).
FAILING_S = 3.0
TOLD_WITHIN_S = 8.0


@dataclasses.dataclass(frozen=True)
class Market:
    exchange: Exchange
    entry: str          # as the keys file names it
    protocol: str       # of its private stream on the fake
    create: tuple[str, str]
    questions: tuple[tuple[str, str], ...]  # the order query and the open-order list: path, method
    topic: str = TOPIC


MARKETS = {
    "bybit": Market(Exchange.BybitLinear, "bybit_linear", "bybit", ("/v5/order/create", "POST"),
                    (("/v5/order/realtime", "GET"),)),
    "binance": Market(Exchange.BinanceLinear, "binance_linear", "binance", ("/fapi/v1/order", "POST"),
                      (("/fapi/v1/order", "GET"), ("/fapi/v1/openOrders", "GET"))),
    "okx": Market(Exchange.OkxLinear, "okx_linear", "okx", ("/api/v5/trade/order", "POST"),
                  (("/api/v5/trade/order", "GET"), ("/api/v5/trade/orders-pending", "GET")),
                  LIVE_MARKETS["okx_linear"][1]),
    "bitget": Market(Exchange.BitgetLinear, "bitget_linear", "bitget", ("/api/v2/mix/order/place-order", "POST"),
                     (("/api/v2/mix/order/detail", "GET"), ("/api/v2/mix/order/orders-pending", "GET")),
                     LIVE_MARKETS["bitget_linear"][1]),
}


class Recorder(EitherRuntimeRecorder):
    """Records what either runtime tells."""

    def told(self, cid):
        return [u.status for u in self.updates if u.client_order_id == cid]


@dataclasses.dataclass
class Run:
    market: Market
    strategy: Recorder
    control: object
    ids: dict = dataclasses.field(default_factory=dict)  # the case's orders: name -> client order id

    @property
    def hub(self):
        return self.control.streams

    def subscribed(self):
        return sum(c.protocol.takes_pushes(c) for c in self.hub.select(self.market.protocol))

    async def place(self, name, side=OrderSide.Buy, quantity=0.002, **params):
        placed = await self.strategy.trader.order(OrderParams(symbol=BTC, quantity=quantity, side=side,
                                                              exchange=self.market.exchange, **params))
        self.ids[name] = placed.client_order_id
        return placed.client_order_id

    def fill(self, name, qty=None):
        self.control.fill(order_link_id=self.ids[name], api_key=KEY, qty=qty)

    async def cut(self):
        """The stream goes down and stays down: every handshake refused."""
        self.hub.faults.refusals.extend([403] * 1000)
        await self.hub.drop("abort", self.market.protocol)
        await self.hub.wait_for(lambda h: self.subscribed() == 0, timeout=10)

    def fail_questions(self, mode="bad_gateway"):
        for path, method in self.market.questions:
            self.control.add_rest_fault(mode, path, count=100000, method=method)

    def answer_questions(self):
        for path, method in self.market.questions:
            self.control.add_rest_fault("bad_gateway", path, count=0, method=method)

    async def let_in(self):
        """The stream is let in again and subscribes."""
        self.hub.faults.refusals.clear()
        await self.hub.wait_for(lambda h: self.subscribed() == 1, timeout=30)

    def open_on_exchange(self):
        """The client order ids of the account's open orders ("" for the
        exchange's own closing orders)."""
        return sorted(o["orderLinkId"] for o in self.control.orders(KEY) if o["orderStatus"] in OPEN_STATUSES)


@contextlib.asynccontextmanager
async def running(tmp_path, monkeypatch, market: Market, kind: str):
    """A run of `kind` ("live" or "manager") on `market`, BTCUSDT at 50000,
    its private stream subscribed: yields the Run."""
    passphrase = PASSPHRASE if market.exchange in (Exchange.OkxLinear, Exchange.BitgetLinear) else ""
    keys = keys_file(tmp_path, [(market.entry, KEY, SECRET) + ((passphrase,) if passphrase else ())])
    async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, binance=True,
                              markets=(market.entry,), passphrase=passphrase) as (_, exchange):
        # A lost answer is given up on soon; so is a hung question.
        monkeypatch.setenv("ORVANE_REST_TIMEOUT_MS", "800")
        exchange.control.set_mark("BTCUSDT", "50000")
        strategy = Recorder()
        if kind == "live":
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET, topic=market.topic), strategy)
        else:
            monkeypatch.chdir(tmp_path)
            runtime = ManagerRuntime()
            await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                                  strategy)
            strategy.trader = runtime.retrieve_strategy_trader()
        task = asyncio.ensure_future(runtime.start())
        run = Run(market, strategy, exchange.control)
        try:
            await until(strategy, lambda: strategy.trader is not None and strategy.active, timeout=30)
            await run.hub.wait_for(lambda h: run.subscribed() == 1, timeout=30)
            yield run
        finally:
            await stop(task)


# --- the cases: what happens before the cut, and while the stream is down;
# what each order is told in the end.

async def limit_before(run):
    await run.place("limit", limit=49000.0)
    await until(run.strategy, lambda: run.strategy.told(run.ids["limit"]) == [C])


async def partial_fill(run):
    run.fill("limit", qty="0.001")


async def whole_fill(run):
    run.fill("limit")


async def limit_during_partly_filled(run):
    await run.place("limit", limit=49000.0)
    run.fill("limit", qty="0.001")


async def market_during(run):
    await run.place("market")


async def post_only_that_would_take(run):
    await run.place("post_only", limit=50100.0, time_in_force=TimeInForce.PostOnly)


async def stop_before(run):
    await run.place("stop", stop=StopParams(50500.0, Direction.Up))
    await until(run.strategy, lambda: run.strategy.told(run.ids["stop"]) == [U])


async def price_reaches_the_stop(run):
    run.control.set_mark("BTCUSDT", "50600")


async def entry_with_take_profit(run):
    placed = await run.strategy.trader.open(run.market.exchange, BTC, OrderSide.Buy, 0.002, limit=49000.0,
                                            take_profit=52000.0, stop_loss=47000.0)
    cid = run.ids["entry"] = placed.client_order_id
    await until(run.strategy, lambda: run.strategy.told(cid) == [C])
    run.fill("entry")
    # The exchange's two closing orders wait among the active orders.
    await until(run.strategy, lambda: run.strategy.active and run.strategy.active[-1].count("") == 2)


async def take_profit_fires(run):
    run.control.set_mark("BTCUSDT", "52100")


async def lost_placement_answer(run):
    path, method = run.market.create
    run.control.add_rest_fault("hang", path, method=method)
    with pytest.raises(Exception, match="Outcome of order .* is unknown"):
        await run.place("limit", limit=49000.0)
    [order] = run.control.orders(KEY)
    run.ids["limit"] = order["orderLinkId"]
    await until(run.strategy, lambda: run.strategy.told(run.ids["limit"]) == [C])


async def two_limits_before(run):
    await limit_before(run)
    await run.place("second", limit=48000.0)
    await until(run.strategy, lambda: run.strategy.told(run.ids["second"]) == [C])


async def cut_again_and_fill_the_second(run):
    """A second reconnection while the questions still fail."""
    await asyncio.sleep(1.5)
    await run.cut()
    run.fill("second")
    await run.let_in()


async def pushed_fill_of_the_rest(run):
    """The rest fills with the stream up: its push tells the end, and the
    refresh's answer, which shows it too, is no news."""
    run.fill("limit")
    await until(run.strategy, lambda: F in run.strategy.told(run.ids["limit"]))


async def nothing(run):
    pass


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    before: Callable[[Run], Awaitable[None]]
    during: Callable[[Run], Awaitable[None]]
    told: dict            # order name -> the statuses told, in order
    markets: tuple = ("bybit",)
    kinds: tuple = ("live",)
    fault: str = "bad_gateway"
    back: Callable[[Run], Awaitable[None]] = nothing  # once the stream is back, the questions failing


CASES = [
    Case("partial fill of a limit placed before", limit_before, partial_fill, {"limit": [C, P]},
         markets=("bybit", "binance", "okx", "bitget"), kinds=("live", "manager")),
    Case("whole fill of a limit placed before", limit_before, whole_fill, {"limit": [C, F]},
         markets=("bybit", "binance")),
    Case("a limit placed while down and partly filled", nothing, limit_during_partly_filled, {"limit": [C, P]},
         markets=("bybit", "binance")),
    Case("a market order placed while down", nothing, market_during, {"market": [F]},
         markets=("bybit", "binance", "okx", "bitget"), kinds=("live", "manager")),
    Case("a post-only order the exchange cancels", nothing, post_only_that_would_take, {"post_only": [X]}),
    Case("a stop that fires", stop_before, price_reaches_the_stop, {"stop": [U, T, F]}),
    Case("a take-profit's closing orders", entry_with_take_profit, take_profit_fires, {"entry": [C, F]}),
    Case("a placement whose answer was lost", lost_placement_answer, partial_fill, {"limit": [C, P]},
         markets=("bybit", "binance")),
    Case("a second reconnection while the questions fail", two_limits_before, partial_fill,
         {"limit": [C, P], "second": [C, F]}, markets=("bybit", "binance"), back=cut_again_and_fill_the_second),
    Case("a fill both pushed and answered", limit_before, partial_fill, {"limit": [C, F]},
         back=pushed_fill_of_the_rest),
    Case("queries that hang", limit_before, partial_fill, {"limit": [C, P]}, fault="hang"),
    Case("queries cut", limit_before, whole_fill, {"limit": [C, F]}, fault="cut"),
    Case("queries with broken JSON", limit_before, whole_fill, {"limit": [C, F]}, markets=("binance",),
         fault="broken_json"),
    Case("queries rate-limited", limit_before, partial_fill, {"limit": [C, P]}, fault="rate_limit"),
]


def table():
    for case in CASES:
        for market in case.markets:
            for kind in case.kinds:
                yield pytest.param(case, market, kind, id=f"{case.name}-{market}-{kind}".replace(" ", "_"))


@pytest.mark.parametrize("case,market,kind", list(table()))
def test_what_the_stream_missed_is_told_once_the_failing_queries_answer(tmp_path, monkeypatch, case, market, kind):
    async def main():
        async with running(tmp_path, monkeypatch, MARKETS[market], kind) as run:
            await case.before(run)
            await run.cut()
            await case.during(run)
            run.fail_questions(case.fault)
            await run.let_in()
            await case.back(run)
            await asyncio.sleep(FAILING_S)
            answered_at = time.monotonic()
            run.answer_questions()
            s = run.strategy
            told = lambda: all(s.told(run.ids[n]) == st for n, st in case.told.items())  # noqa: E731
            settled = lambda: told() and sorted(s.active[-1]) == run.open_on_exchange()  # noqa: E731
            await until(s, settled, timeout=TOLD_WITHIN_S + 2)
            done_at = time.monotonic()
            await asyncio.sleep(1.5)  # nothing more follows
            return run, answered_at, done_at

    run, answered_at, done_at = asyncio.run(main())
    assert done_at - answered_at < TOLD_WITHIN_S
    for name, statuses in case.told.items():
        assert run.strategy.told(run.ids[name]) == statuses
    assert sorted(run.strategy.active[-1]) == run.open_on_exchange()
    filled = [u for u in run.strategy.updates if u.status in (P, F) and u.client_order_id]
    # A fill told is the exchange's filled quantity.
    orders = {o["orderLinkId"]: o for o in run.control.orders(KEY)}
    assert all(u.filled_size == float(orders[u.client_order_id]["cumExecQty"]) for u in filled)
