"""A pair on two markets trades on each apart, with its own orders: one client
order id placed on Bybit linear and on Binance USD-M is two orders. Whatever
happens to one (its cancel, its fill, a part of it filled) never touches the
other, which gets its own Created, rests on, has its fills reported as
fills and stays in the active-order ticks; in a live run and in a manager
run alike."""

from __future__ import annotations

import asyncio
import contextlib
import logging

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import keys_file, live_config, point_at
from testing.quiet_strategy import QuietManagerHandler, QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BL, BN = Exchange.BybitLinear, Exchange.BinanceLinear
ACCOUNTS = {BL: ("bybit-key-0011", "bybit-secret-0011"), BN: ("binance-key-0011", "binance-secret-0011")}
BTC = Symbol("BTC", "USDT")
DUP = "dup-1"
SIZE = 0.04
C, P, F, X = (OrderStatus.Created, OrderStatus.PartiallyFilled, OrderStatus.Filled, OrderStatus.Cancelled)


class Recorder:
    """The updates, as (market, id, status, filled, left), and each active-order
    tick, as {(market, id): quantity}, the trader handed out."""

    def __init__(self):
        self.updates = []
        self.ticks = []
        self.trader = None
        self.changed = asyncio.Event()

    def update(self, u):
        self.updates.append((u.exchange, u.client_order_id, u.status, u.filled_size, u.remain_size))
        self.changed.set()

    def tick(self, orders):
        self.ticks.append({(o.exchange, o.client_order_id): o.params.quantity for o in orders})
        self.changed.set()

    def statuses(self, market):
        return [u[2] for u in self.updates if u[0] == market and u[1] == DUP]

    async def until(self, predicate, timeout=30.0):
        async def wait():
            while not predicate():
                self.changed.clear()
                await self.changed.wait()
        await asyncio.wait_for(wait(), timeout)

    async def tick_where(self, wanted):
        """Waits for a tick that came after the call and lists exactly `wanted`."""
        seen = len(self.ticks)
        await self.until(lambda: any(t == wanted for t in self.ticks[seen:]))


class LiveRecorder(QuietStrategy):
    def __init__(self, rec):
        self.rec = rec

    async def on_candle_closed(self, trader, topic, symbol):
        if self.rec.trader is None:
            self.rec.trader = trader
            self.rec.changed.set()

    async def on_order_update(self, trader, update):
        self.rec.update(update)

    async def on_active_order_interval(self, trader, orders):
        self.rec.tick(orders)


class ManagerRecorder(QuietManagerHandler):
    def __init__(self, rec):
        self.rec = rec

    async def on_order_update(self, update):
        self.rec.update(update)

    async def on_active_order_interval(self, orders):
        self.rec.tick(orders)


@contextlib.asynccontextmanager
async def live_run(keys, service, rec):
    runtime = Runtime()
    await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), LiveRecorder(rec))
    run = asyncio.ensure_future(runtime.start())
    try:
        for _ in range(300):
            if rec.trader is not None or run.done():
                break
            await service.control.emit_now()
            await asyncio.sleep(0.1)
        assert rec.trader is not None, "no candle reached the strategy"
        yield
    finally:
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run


@contextlib.asynccontextmanager
async def manager_run(keys, service, rec):
    runtime = ManagerRuntime()
    await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1),
                          ManagerRecorder(rec))
    rec.trader = runtime.retrieve_strategy_trader()
    run = asyncio.ensure_future(runtime.start())
    try:
        yield
    finally:
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run


RUNS = {"live": live_run, "manager": manager_run}
# What is done to the one order, and the status it reaches the strategy with.
ACTIONS = {"cancel": X, "fill": F, "partial fill": P}


PROTOCOL = {BL: "bybit", BN: "binance"}


async def stream_down(hub, market):
    """Cuts the market's private stream and keeps it from coming back."""
    hub.faults.refuse(1000, protocol=PROTOCOL[market])
    await hub.drop("abort", PROTOCOL[market])
    await hub.wait_for(lambda h: not h.select(PROTOCOL[market]), timeout=30)


def run_case(tmp_path, monkeypatch, mode, market, action, other_down=False):
    """Places the id on both markets, does `action` to the one on `market`,
    then fills a part of the other (`other_down`: while its stream is down,
    so that only the refresh after it returns can tell it). The recorder,
    and the other's market's orders on the exchange."""
    monkeypatch.chdir(tmp_path)  # a manager run keeps its config.json there
    keys = keys_file(tmp_path, [("bybit_linear", *ACCOUNTS[BL]), ("binance_linear", *ACCOUNTS[BN])])
    other = BN if market == BL else BL
    rec = Recorder()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(*ACCOUNTS[BL]), AccountKeys(*ACCOUNTS[BN])],
                                        pairs=("BTC/USDT",))

        def fill(on, qty=None):
            exchange.control.fill(order_link_id=DUP, api_key=ACCOUNTS[on][0], qty=qty)

        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange, ORVANE_BINANCE_REST_URL=exchange.rest_url,
                     ORVANE_BINANCE_WS_URL=exchange.ws_url)
            async with RUNS[mode](keys, service, rec):
                for on in (BL, BN):
                    await rec.trader.order(OrderParams(symbol=BTC, quantity=SIZE, side=OrderSide.Buy, limit=30000.0,
                                                       exchange=on, client_order_id=DUP))
                # Each gets its own Created, and both rest.
                await rec.until(lambda: rec.statuses(BL) == [C] and rec.statuses(BN) == [C])
                await rec.tick_where({(BL, DUP): SIZE, (BN, DUP): SIZE})

                if action == "cancel":
                    await rec.trader.cancel(market, BTC, DUP)
                else:
                    fill(market, "0.01" if action == "partial fill" else None)
                await rec.until(lambda: rec.statuses(market) == [C, ACTIONS[action]])
                after = {(other, DUP): SIZE}
                if action == "partial fill":
                    after[market, DUP] = 0.03
                await rec.tick_where(after)

                # The other's fill is a fill, of its own order.
                hub = exchange.control.streams
                if other_down:
                    await stream_down(hub, other)
                fill(other, "0.01")
                if other_down:
                    await asyncio.sleep(0.5)
                    hub.faults.refuse(0, protocol=PROTOCOL[other])
                await rec.until(lambda: rec.statuses(other) == [C, P], timeout=60)
                after[other, DUP] = 0.03
                await rec.tick_where(after)
                await asyncio.sleep(0.5)  # anything else on its way arrives
            return exchange.control.orders(ACCOUNTS[other][0])
        finally:
            await exchange.close()
            await service.close()

    booked = asyncio.run(main())
    assert rec.statuses(market) == [C, ACTIONS[action]]
    assert rec.statuses(other) == [C, P]
    assert [u[3:] for u in rec.updates if u[0] == other and u[2] == P] == [(0.01, 0.03)]
    # The other still rests on its exchange, as the strategy was told.
    assert [(o["orderLinkId"], o["orderStatus"]) for o in booked] == [(DUP, "PartiallyFilled")]


@pytest.mark.parametrize("action", list(ACTIONS))
@pytest.mark.parametrize("market", [BL, BN], ids=["bybit first", "binance first"])
@pytest.mark.parametrize("mode", list(RUNS))
def test_one_id_on_two_markets_is_two_orders(tmp_path, monkeypatch, mode, market, action):
    run_case(tmp_path, monkeypatch, mode, market, action)


@pytest.mark.parametrize("market,action", [(BL, "cancel"), (BN, "fill")], ids=["bybit cancelled", "binance filled"])
def test_the_others_fill_while_its_stream_is_down_is_told_by_the_refresh(tmp_path, monkeypatch, caplog, market,
                                                                          action):
    """Once one order of the id has ended, the other's fill made while its
    stream was down is learned by asking the exchange, and told as its fill."""
    caplog.set_level(logging.INFO)
    run_case(tmp_path, monkeypatch, "live", market, action, other_down=True)
    assert any(m.startswith(f"[REFRESH] Order {DUP} on ") and "was partly filled, which no push told; " in m
               for m in (r.getMessage() for r in caplog.records))
