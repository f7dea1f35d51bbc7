"""What a backtest's end leaves: a waiting order stays open (no update ends
it), a position stays open, the wallet balance leaves its unrealised profit
out; a strategy that cancels and closes in on_backtest_complete has those
orders filled and reported before start() returns. on_shutdown comes after
the end: its trader calls fail at once, as a kept trader's do."""

from __future__ import annotations

import asyncio
import datetime as dt

import pytest

from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, Symbol

from test_runtime import backtest, connected, run_with_service, strategy_loop
from testing.quiet_strategy import QuietStrategy

BL, BTC = Exchange.BybitLinear, Symbol("BTC", "USDT")
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


class EntersThenEnds(QuietStrategy):
    """Buys 0.1 BTC at the market and rests a limit buy far below on the
    third candle; at the end notes the account, and flattens when asked."""

    def __init__(self, flatten):
        self.flatten = flatten
        self.closed = 0
        self.updates = []
        self.at_end = self.after = None

    async def on_candle_closed(self, trader, topic, symbol):
        self.closed += 1
        if self.closed == 3:
            await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Buy, exchange=BL))
            await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Buy, limit=20000.0, exchange=BL))

    async def on_order_update(self, trader, update):
        self.updates.append((update.client_order_id, update.status))

    async def account(self, trader):
        balance = await trader.get_balance_data(BL, BTC)
        position = await trader.position(BL, BTC)
        return (balance.wallet_balance, balance.unrealised_pnl, balance.equity, position.long.quantity,
                [o.client_order_id for o in await trader.get_open_orders(BL, BTC)])

    async def on_backtest_complete(self, trader):
        self.at_end = await self.account(trader)
        if self.flatten:
            for cid in self.at_end[4]:
                await trader.cancel(BL, BTC, cid)
            await trader.close(BL, BTC, OrderSide.Buy, 0.1)
            self.after = await self.account(trader)


@pytest.mark.parametrize("flatten", [False, True], ids=["left", "flattened"])
def test_a_backtests_end_leaves_orders_and_positions_to_the_strategy(monkeypatch, flatten):
    strategy = EntersThenEnds(flatten)

    async def body():
        return await backtest(strategy, start_time=T0, end_time=T0 + dt.timedelta(minutes=30))

    performance = run_with_service(None, body, monkeypatch)
    wallet, unrealised, equity, long, waiting = strategy.at_end
    assert wallet == 10_000.0 and unrealised != 0 and equity == pytest.approx(wallet + unrealised)
    assert long == 0.1 and len(waiting) == 1
    trades = performance.trades["BTCUSDT"]
    if not flatten:
        assert [status for cid, status in strategy.updates if cid == waiting[0]] == [OrderStatus.Created]
        assert [t.side for t in trades] == [OrderSide.Buy]
        return
    wallet_after, unrealised_after, _, long_after, waiting_after = strategy.after
    assert (long_after, waiting_after, unrealised_after) == (0.0, [], 0.0)
    assert wallet_after == pytest.approx(equity)  # closed at the last close, where the end marked it
    assert [status for cid, status in strategy.updates if cid == waiting[0]] == [OrderStatus.Created,
                                                                               OrderStatus.Cancelled]
    assert [t.side for t in trades] == [OrderSide.Buy, OrderSide.Sell]
    assert strategy.updates[-1][1] == OrderStatus.Filled


# What on_shutdown may try with the trader it kept: each fails at once.
AFTER_THE_END = {
    "order": lambda t: t.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BL,
                                           client_order_id="in-shutdown")),
    "open": lambda t: t.open(BL, BTC, OrderSide.Buy, 0.01, client_order_id="opened-in-shutdown"),
    "cancel": lambda t: t.cancel(BL, BTC, "resting"),
    "close": lambda t: t.close(BL, BTC, OrderSide.Buy, 0.01),
    "position": lambda t: t.position(BL, BTC),
    "open orders": lambda t: t.get_open_orders(BL, BTC),
    "balance": lambda t: t.get_balance_data(BL, BTC),
}


class ActsInShutdown(QuietStrategy):
    """Holds 0.01 BTC and a resting buy from the first candle on; on_shutdown
    then tries every call of AFTER_THE_END with the trader it kept."""

    def __init__(self):
        self.trader = None
        self.updates = []
        self.tried = {}

    async def on_candle_closed(self, trader, topic, symbol):
        if self.trader is None:
            self.trader = trader
            await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, exchange=BL))
            await trader.order(OrderParams(symbol=BTC, quantity=0.01, side=OrderSide.Buy, limit=20000.0,
                                           exchange=BL, client_order_id="resting"))

    async def on_order_update(self, trader, update):
        self.updates.append((update.client_order_id, update.status))

    async def on_backtest_complete(self, trader):
        pass

    def on_shutdown(self):
        self.tried = {name: call(self.trader) for name, call in AFTER_THE_END.items()}

    async def outcomes(self):
        """What each call of on_shutdown ended with."""
        told = await asyncio.gather(*self.tried.values(), return_exceptions=True)
        return dict(zip(self.tried, map(str, told)))


@pytest.mark.parametrize("where", ["this loop", "another loop"])
def test_on_shutdown_can_no_longer_trade_or_read(monkeypatch, where):
    strategy = ActsInShutdown()

    async def body(loop):
        runtime = await connected(strategy, loop, start_time=T0, end_time=T0 + dt.timedelta(minutes=5))
        performance = await runtime.start()
        if loop is None:
            return performance, await strategy.outcomes()
        return performance, asyncio.run_coroutine_threadsafe(strategy.outcomes(), loop).result(10)

    with strategy_loop(where) as loop:
        performance, outcomes = run_with_service(None, lambda: body(loop), monkeypatch)
    assert {name: told.endswith(": the run has ended") for name, told in outcomes.items()} == \
        dict.fromkeys(AFTER_THE_END, True), outcomes
    # Nothing of it is booked: the run's own orders alone, as they stood.
    bought = strategy.updates[0][0]
    assert strategy.updates == [(bought, OrderStatus.Created), (bought, OrderStatus.Filled),
                                ("resting", OrderStatus.Created)], strategy.updates
    assert [t.side for t in performance.trades["BTCUSDT"]] == [OrderSide.Buy]
