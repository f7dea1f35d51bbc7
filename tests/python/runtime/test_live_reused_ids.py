"""A client order id placed again once its first order has ended, in a live
run and a manager run: Binance takes it, and the second order is told as any
order is (its Created, its fills, its place among the active orders, its
end), its fills apart from the first's; Bybit refuses it, and nothing of the
first order is told again."""

from __future__ import annotations

import asyncio

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderParams, OrderSide, OrderStatus, Symbol
from orvane.runtime import Runtime
from testing.live_setup import keys_file, live_config, local_services, stop
from testing.quiet_strategy import EitherRuntimeRecorder, until

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
KEY, SECRET = "reuse-key-0001", "reuse-secret-0001"
BTC = Symbol("BTC", "USDT")
ID = "again-1"
C, P, F = OrderStatus.Created, OrderStatus.PartiallyFilled, OrderStatus.Filled


class Recorder(EitherRuntimeRecorder):
    """Records the updates and active-order ticks of either runtime."""

    def seen(self):
        return [u.status for u in self.updates if u.client_order_id == ID]


async def started(kind, keys, tmp_path, monkeypatch):
    """The runtime running, and the strategy with a trader."""
    strategy = Recorder()
    if kind == "live":
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET), strategy)
    else:
        monkeypatch.chdir(tmp_path)
        runtime = ManagerRuntime()
        await runtime.connect(ManagerRuntimeConfig(exchange_keys_path=str(keys), active_order_interval=1), strategy)
        strategy.trader = runtime.retrieve_strategy_trader()
    run = asyncio.ensure_future(runtime.start())
    await until(strategy, lambda: strategy.trader is not None and strategy.active, timeout=30)
    return strategy, run


# The market, its keys-file name, and whether it takes an ended order's id again.
MARKETS = [(Exchange.BinanceLinear, "binance_linear", True), (Exchange.BybitLinear, "bybit_linear", False)]


@pytest.mark.parametrize("kind", ["live", "manager"])
@pytest.mark.parametrize("market,entry,taken", MARKETS, ids=["binance", "bybit"])
def test_an_id_placed_again_after_its_order_ended(tmp_path, monkeypatch, kind, market, entry, taken):
    keys = keys_file(tmp_path, [(entry, KEY, SECRET)])

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, binance=True) as (_, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            s, run = await started(kind, keys, tmp_path, monkeypatch)
            order = OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=40000.0, exchange=market,
                                client_order_id=ID)
            await s.trader.order(order)
            await until(s, lambda: s.seen() == [C])
            control.fill(order_link_id=ID)
            await until(s, lambda: s.seen() == [C, F])
            await until(s, lambda: ID not in s.active[-1])
            refusal = None
            try:
                await s.trader.order(order)
            except Exception as e:  # noqa: BLE001 - what the exchange answers
                refusal = str(e)
            if taken:
                assert refusal is None, refusal
                await until(s, lambda: s.seen() == [C, F, C] and ID in s.active[-1])
                control.fill(order_link_id=ID, qty="0.004")
                await until(s, lambda: s.seen() == [C, F, C, P])
                listed = [o.client_order_id for o in await s.trader.get_open_orders(market, BTC)]
                assert listed == [ID] and ID in s.active[-1]
                control.fill(order_link_id=ID)
                await until(s, lambda: s.seen() == [C, F, C, P, F])
                await until(s, lambda: ID not in s.active[-1])
            else:
                assert refusal is not None and "110072" in refusal
            await asyncio.sleep(0.5)  # anything else on its way arrives
            position = await s.trader.position(market, BTC)
            await stop(run)
            return s, position, control.orders(KEY), control.positions(KEY)

    s, position, orders, positions = asyncio.run(main())
    told = [u for u in s.updates if u.client_order_id == ID]
    # Each order's updates carry its own exchange id and its own fills.
    assert [u.exchange_order_id for u in told] == [orders[0]["orderId"]] * 2 + [o["orderId"] for o in orders[1:]] * 3
    assert [u.filled_size for u in told] == ([0.0, 0.01, 0.0, 0.004, 0.01] if taken else [0.0, 0.01])
    assert [float(o["cumExecQty"]) for o in orders] == ([0.01, 0.01] if taken else [0.01])
    # The position is the exchange's.
    (held,) = positions
    assert position.long.quantity == float(held["size"]) == (0.02 if taken else 0.01)


# The market's placement path.
CREATE = {"binance_linear": ("/fapi/v1/order", "POST"), "bybit_linear": ("/v5/order/create", "POST")}


@pytest.mark.parametrize("market,entry", [(m, e) for m, e, _ in MARKETS], ids=["binance", "bybit"])
def test_an_id_placed_again_while_its_order_is_open_and_the_answer_is_lost(tmp_path, monkeypatch, market, entry):
    """A buy rests under the id; a sell placed under it again loses its
    answer. The exchange refused it as a duplicate: the call fails saying
    so, the active orders keep the one buy, and the buy's fill is told as
    its own."""
    keys = keys_file(tmp_path, [(entry, KEY, SECRET)])

    async def main():
        async with local_services(monkeypatch, DATA_KEY, DATA_SECRET, KEY, SECRET, binance=True) as (_, exchange):
            control = exchange.control
            control.set_mark("BTCUSDT", "50000")
            s, run = await started("live", keys, tmp_path, monkeypatch)
            await s.trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=30000.0,
                                             exchange=market, client_order_id=ID))
            await until(s, lambda: s.seen() == [C] and ID in s.active[-1])
            path, method = CREATE[entry]
            control.add_rest_fault("cut", path, method=method)
            with pytest.raises(Exception) as failed:
                await s.trader.order(OrderParams(symbol=BTC, quantity=0.05, side=OrderSide.Sell, limit=50000.0,
                                                 exchange=market, client_order_id=ID))
            ticks = len(s.active)
            await until(s, lambda: len(s.active) >= ticks + 3)
            held = s.active[ticks:]
            control.fill(order_link_id=ID)
            await until(s, lambda: s.seen() == [C, F] and ID not in s.active[-1])
            await stop(run)
            return s, str(failed.value), held, control.orders(KEY)

    s, error, held, orders = asyncio.run(main())
    assert all(listed.count(ID) == 1 for listed in held)
    assert [o["side"] for o in orders] == ["Buy"]
    assert "duplicate" in error and "open order stays" in error
    assert [(u.side, u.filled_size) for u in s.updates if u.client_order_id == ID] == [
        (OrderSide.Buy, 0.0), (OrderSide.Buy, 0.01)]
