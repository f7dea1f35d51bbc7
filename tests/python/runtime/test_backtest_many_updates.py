"""However many order updates one moment of a backtest makes (placements in
one handler, awaited one by one or all at once, legs, cancels, stops fired,
fills, one close() ending thousands of orders), each reaches
on_order_update once, in order, and the run ends with its Performance,
on_backtest_complete and on_shutdown, as a small run does."""

from __future__ import annotations

import asyncio
import csv
import datetime as dt
from collections import Counter

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, StopParams, Symbol
from testing.quiet_strategy import QuietStrategy

from test_runtime import MINUTE, T0, T0_MS, backtest, run_with_service

BL = Exchange.BybitLinear
B, S = OrderSide.Buy, OrderSide.Sell
PAIRS = {name: Symbol(base=name, quote="USDT") for name in ("BTC", "ETH", "SOL")}
MINUTES = 5
WICK = 3  # the minute whose candle of every pair reaches 85 .. 115; the others stay within 99.5 .. 100.5


def write_candles(folder, pairs):
    for name in pairs:
        with open(folder / f"candles-1m-{name}_USDT-bybit.csv", "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["start_time", "open", "high", "low", "close", "volume"])
            for i in range(-3, MINUTES):
                high, low = (115, 85) if i == WICK else (100.5, 99.5)
                w.writerow([T0_MS + i * MINUTE, 100, high, low, 100, 1])


def limit(name, cid, price, side=B, pair="BTC"):
    return OrderParams(symbol=PAIRS[pair], quantity=0.01, side=side, limit=price, client_order_id=cid, exchange=BL)


class Many(QuietStrategy):
    """Runs `act(self, trader, minute, pair)` on every closed candle and
    records every update as (client order id, status)."""

    def __init__(self, act):
        self.act = act
        self.minute = None
        self.updates = []
        self.completed = self.shutdowns = 0

    async def update_ringbuffer(self, topic, rows):
        self.minute = (int(rows[-1]["start_time"]) - T0_MS) // MINUTE

    async def on_candle_closed(self, trader, topic, symbol):
        await self.act(self, trader, self.minute, symbol.base)

    async def on_order_update(self, trader, update):
        self.updates.append((update.client_order_id, str(update.status)))

    async def on_backtest_complete(self, trader):
        self.completed += 1

    def on_shutdown(self):
        self.shutdowns += 1


async def one_by_one(strategy, trader, minute, pair):
    if minute == 0:
        for i in range(5000):
            await trader.order(limit(pair, f"lim-{i}", 50))


async def all_at_once(strategy, trader, minute, pair):
    if minute == 0:
        await asyncio.gather(*(trader.order(limit(pair, f"lim-{i}", 50)) for i in range(5000)))


async def opens_with_legs(strategy, trader, minute, pair):
    if minute == 0:
        for i in range(683):
            await trader.open(BL, PAIRS[pair], B, 0.01, client_order_id=f"open-{i}", take_profit=200.0,
                              stop_loss=50.0)


async def grid(strategy, trader, minute, pair):
    # Re-centred every minute: the last minute's orders cancelled, as many
    # placed again.
    for i in range(1025):
        if minute > 0:
            await trader.cancel(BL, PAIRS[pair], f"grid-{minute - 1}-{i}")
        await trader.order(limit(pair, f"grid-{minute}-{i}", 50 + minute))


async def stops(strategy, trader, minute, pair):
    if minute == 0:
        for i in range(1025):
            await trader.order(OrderParams(symbol=PAIRS[pair], quantity=0.01, side=B, client_order_id=f"stop-{i}",
                                           exchange=BL, stop=StopParams(110, Direction.Up)))


async def one_close(strategy, trader, minute, pair):
    if minute == 0:
        await trader.open(BL, PAIRS[pair], B, 0.01, client_order_id="long")
        for i in range(2047):
            await trader.order(limit(pair, f"lim-{i}", 50))
    elif minute == 1:
        await trader.close(BL, PAIRS[pair], B, 0.01)


async def wick(strategy, trader, minute, pair):
    if minute == 0:
        for i in range(700):
            await trader.order(limit(pair, f"wick-{pair}-{i}", 90))


C, F, X, T = "created", "filled", "cancelled", "triggered"

# name: (pairs, act, (kind, statuses) -> orders, trades in the Performance)
SCENARIOS = {
    "5,000 placements in one handler, awaited one by one": (
        ["BTC"], one_by_one, {("lim", (C,)): 5000}, 0),
    "5,000 placements in one handler, awaited all at once": (
        ["BTC"], all_at_once, {("lim", (C,)): 5000}, 0),
    "683 open() with take-profit and stop-loss": (
        ["BTC"], opens_with_legs, {("open", (C, F)): 683, ("?", (C,)): 2 * 683}, 683),
    "a grid of 1,025 re-centred every minute": (
        ["BTC"], grid, {("grid", (C, X)): 1025 * (MINUTES - 1), ("grid", (C,)): 1025}, 0),
    "1,025 stops fired by one candle": (
        ["BTC"], stops, {("stop", (C, T, F)): 1025}, 1025),
    "one close() ending 2,047 orders": (
        ["BTC"], one_close, {("long", (C, F)): 1, ("lim", (C, X)): 2047, ("?", (C, F)): 1}, 2),
    "a wick through 700 resting orders on each of 3 pairs": (
        ["BTC", "ETH", "SOL"], wick, {("wick", (C, F)): 2100}, 2100),
}


def kind(cid):
    head = cid.split("-", 1)[0]
    return head if head in ("lim", "open", "grid", "stop", "long", "wick") else "?"


@pytest.mark.parametrize("name", SCENARIOS)
def test_every_update_of_a_crowded_moment_reaches_the_strategy_once_in_order(name, tmp_path, monkeypatch):
    pairs, act, expected, trades = SCENARIOS[name]
    write_candles(tmp_path, pairs)
    strategy = Many(act)
    performance = run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=[f"candles-1m-{p}/USDT-bybit" for p in pairs], initial_capital=10_000_000.0,
        end_time=T0 + dt.timedelta(minutes=MINUTES), data_count=1), monkeypatch)

    # Each order's updates, in the order they came: one of each status.
    by_order = {}
    for cid, status in strategy.updates:
        by_order.setdefault(cid, []).append(status)
    assert Counter((kind(cid), tuple(s)) for cid, s in by_order.items()) == expected
    # The orders the strategy named reach each status in the order it placed
    # them (a moment's fills: pair by pair, each pair's in the order placed).
    for k, status in {(kind(cid), status) for cid, status in strategy.updates if kind(cid) != "?"}:
        named = [cid for cid, s in strategy.updates if kind(cid) == k and s == status]
        assert named == sorted(named, key=lambda cid: [int(p) if p.isdigit() else p for p in cid.split("-")])
    assert sum(len(t) for t in performance.trades.values()) == trades
    assert (strategy.completed, strategy.shutdowns) == (1, 1)
