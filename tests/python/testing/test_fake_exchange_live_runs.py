"""A live run of the engine on OKX and on Bitget against the fake exchange:
a limit order placed is told Created, the fills the exchange makes (part,
then the rest) are told with their sizes and price, whether pushed or, for
a fill made while the private stream was down, found by asking for the
order once it is back; a cancel ends the other order, and the run's
position is the exchange's."""

from __future__ import annotations

import asyncio

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.live_setup import LIVE_MARKETS, keys_file, live_config, local_services, stop
from testing.quiet_strategy import RecordingStrategy, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET, PASSPHRASE = "venue-key-0155", "venue-secret-0155", "venue-pass-0155"
BTC = Symbol("BTC", "USDT")
C, P, F, X = OrderStatus.Created, OrderStatus.PartiallyFilled, OrderStatus.Filled, OrderStatus.Cancelled
MARKETS = [(Exchange.OkxLinear, "okx_linear", "okx"), (Exchange.BitgetLinear, "bitget_linear", "bitget")]


class Recorder(RecordingStrategy):
    def __init__(self):
        super().__init__()
        self.trader = None

    async def on_init(self, trader):
        self.trader = trader
        self.changed.set()

    def seen(self, cid):
        return [u.status for u in self.updates if u.client_order_id == cid]


@pytest.mark.parametrize("down", [False, True], ids=["pushed", "asked"])
@pytest.mark.parametrize("market,entry,protocol", MARKETS, ids=["okx", "bitget"])
def test_a_live_run_places_is_told_its_fills_cancels_and_holds_the_exchanges_position(
        tmp_path, monkeypatch, market, entry, protocol, down):
    keys = keys_file(tmp_path, [(entry, KEY, SECRET, PASSPHRASE)])
    s = Recorder()

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, markets=(entry,),
                                  passphrase=PASSPHRASE) as (_, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            runtime = Runtime()
            await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET, topic=LIVE_MARKETS[entry][1]), s)
            run = asyncio.ensure_future(runtime.start())
            await until(s, lambda: s.trader is not None and s.active, timeout=30)
            await control.streams.wait_for(
                lambda hub: any(c.subscribed for c in hub.select(protocol, KEY)), timeout=20)
            await s.trader.order(OrderParams(symbol=BTC, quantity=0.002, side=OrderSide.Buy, limit=49000.0,
                                             exchange=market, client_order_id="live1"))
            await until(s, lambda: s.seen("live1") == [C])
            hub = control.streams
            if down:  # the stream cut and kept out while the exchange fills
                hub.faults.refuse(1000, protocol=protocol)
                await hub.drop("abort", protocol)
                await hub.wait_for(lambda hub: not any(c.subscribed for c in hub.select(protocol, KEY)
                                                       if not c.ws.closed), timeout=20)
            control.fill(order_link_id="live1", qty="0.001")
            if down:
                await asyncio.sleep(1.0)
                assert s.seen("live1") == [C]
                hub.faults.refuse(0, protocol=protocol)
            await until(s, lambda: s.seen("live1") == [C, P])
            await hub.wait_for(lambda hub: any(c.subscribed and not c.ws.closed
                                               for c in hub.select(protocol, KEY)), timeout=20)
            control.fill(order_link_id="live1", price="48990")
            await until(s, lambda: s.seen("live1") == [C, P, F])
            await until(s, lambda: "live1" not in s.active[-1])
            await s.trader.order(OrderParams(symbol=BTC, quantity=0.001, side=OrderSide.Buy, limit=48000.0,
                                             exchange=market, client_order_id="live2"))
            await until(s, lambda: s.seen("live2") == [C] and "live2" in s.active[-1])
            await s.trader.cancel(market, BTC, "live2")
            await until(s, lambda: s.seen("live2") == [C, X] and "live2" not in s.active[-1])
            # A market order fills at once at the price; a post-only one that would take is ended.
            await s.trader.order(OrderParams(symbol=BTC, quantity=0.001, side=OrderSide.Buy, exchange=market,
                                             client_order_id="live3"))
            await s.trader.order(OrderParams(symbol=BTC, quantity=0.001, side=OrderSide.Buy, limit=50100.0,
                                             exchange=market, client_order_id="live4", is_post_only=True))
            await until(s, lambda: s.seen("live3")[-1:] == [F] and s.seen("live4")[-1:] == [X])
            await asyncio.sleep(0.5)  # anything else on its way arrives
            position = await s.trader.position(market, BTC)
            balance = await s.trader.get_balance_data(market, BTC)
            await stop(run)
            return position, balance, control.orders(KEY), control.positions(KEY), list(control.requests)

    position, balance, orders, positions, requests = asyncio.run(main())
    asked = [r for r in requests if r["path"] in ("/api/v5/trade/order", "/api/v2/mix/order/detail")
             and r["method"] == "GET"]
    assert bool(asked) == down
    told = [u for u in s.updates if u.client_order_id == "live1"]
    assert [u.filled_size for u in told] == [0.0, 0.001, 0.002]
    assert told[-1].price == pytest.approx(48995.0)
    assert {u.exchange_order_id for u in told} == {orders[0]["orderId"]}
    assert [(o["orderLinkId"], o["orderStatus"]) for o in orders] == [
        ("live1", "Filled"), ("live2", "Cancelled"), ("live3", "Filled"), ("live4", "Cancelled")]
    (held,) = positions
    assert position.long.quantity == float(held["size"]) == 0.003
    assert position.long.avg_price == pytest.approx(float(held["avgPrice"]))
    assert balance.wallet_balance == 10000.0
