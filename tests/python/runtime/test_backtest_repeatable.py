"""One backtest played again and again, in this process and in fresh ones
(other hash seeds): the same order updates in the same order, order ids
included, the same account on every candle, the same Performance; and on
every candle a wallet that is the capital plus what the fills so far
realised."""

from __future__ import annotations

import csv
import datetime as dt
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol

from test_runtime import MINUTE, T0, T0_MS, SmaCross, backtest, run_with_service

BL = Exchange.BybitLinear
STATUS_NAMES = {OrderStatus.Created: "created", OrderStatus.Triggered: "triggered", OrderStatus.Filled: "filled",
                OrderStatus.Cancelled: "cancelled", OrderStatus.PartiallyFilledCancelled: "cancelled",
                OrderStatus.PartiallyFilled: "partially filled"}
BTC = Symbol(base="BTC", quote="USDT")
ROOT = Path(__file__).resolve().parents[3]


def write_candles(folder, count=40, seed=3):
    """Flat at 100, then a candle that reaches 98.5 and 101.5, then flat
    again, then a seeded random walk whose candles range about 1.5 around
    their open; two flat candles before the window feed the warm-up."""
    rng = random.Random(seed)
    candles = [(100, 100, 100, 100), (100, 101.5, 98.5, 100), (100, 100, 100, 100)]
    close = 100.0
    while len(candles) < count:
        open_ = close
        close = round(open_ * rng.uniform(0.985, 1.015), 1)
        high = round(max(open_, close) * rng.uniform(1.0, 1.01), 1)
        low = round(min(open_, close) * rng.uniform(0.99, 1.0), 1)
        candles.append((open_, high, low, close))
    with open(Path(folder) / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i, (o, h, lo, c) in enumerate([candles[0]] * 2 + candles):
            w.writerow([T0_MS + (i - 2) * MINUTE, o, h, lo, c, 1])
    return len(candles)


class Busy(SmaCross):
    """On the first candle a market buy of 0.004, a buy limit of 0.003 at 99
    and a sell limit of 0.002 at 101 (the next candle fills both limits); on
    every later one a seeded mix of market, limit and stop orders and
    cancels. Records every update with its ids and, after each candle, the
    account; checks the account against the fills reported so far."""

    def __init__(self, seed=11):
        super().__init__()
        self.rng = random.Random(seed)
        self.closed = -1
        self.names = {}
        self.waiting = []
        self.seen = []
        # What each order filled so far, every fill as (time, side,
        # quantity, price), and the balance after each candle.
        self.filled = {}
        self.fills = []
        self.balances = []

    def name(self, client_order_id):
        return self.names.setdefault(client_order_id, f"o{len(self.names)}")

    async def place(self, trader, side, quantity, limit=None, stop=None):
        try:
            placed = await trader.order(OrderParams(symbol=BTC, quantity=quantity, side=side, limit=limit,
                                                    exchange=BL, stop=stop))
            self.name(placed.client_order_id)
        except Exception:  # refused (no balance): the refusal is part of the record
            self.seen.append(("refused", self.closed))

    async def on_candle_closed(self, trader, topic, symbol):
        self.closed += 1
        rng = self.rng
        if self.closed == 0:
            await self.place(trader, OrderSide.Buy, 0.004)
            await self.place(trader, OrderSide.Buy, 0.003, limit=99)
            await self.place(trader, OrderSide.Sell, 0.002, limit=101)
        elif self.closed >= 3:
            price = await trader.get_current_price(BL, BTC)
            for _ in range(rng.randint(0, 4)):
                side = rng.choice([OrderSide.Buy, OrderSide.Sell])
                quantity = rng.choice([0.001, 0.002, 0.005])
                kind = rng.random()
                if kind < 0.2:
                    await self.place(trader, side, quantity)
                elif kind < 0.7:
                    # Limits on both sides of the market: some rest, some
                    # take the next open, several fill on one candle.
                    await self.place(trader, side, quantity, limit=round(price * rng.uniform(0.985, 1.015), 1))
                elif kind < 0.85:
                    up = side == OrderSide.Buy
                    trigger = round(price * (rng.uniform(1.001, 1.015) if up else rng.uniform(0.985, 0.999)), 1)
                    await self.place(trader, side, quantity, stop=StopParams(trigger, Direction.Up if up
                                                                             else Direction.Down))
                elif self.waiting:
                    victim = self.waiting[rng.randrange(len(self.waiting))]
                    try:
                        await trader.cancel(BL, BTC, victim)
                    except Exception:
                        self.seen.append(("cancel refused", self.closed))
        balance = await trader.get_balance_data(BL, BTC)
        self.balances.append((self.closed, balance.wallet_balance, balance.equity, balance.unrealised_pnl))
        position = await trader.position(BL, BTC)
        orders = await trader.get_open_orders(BL, BTC)
        self.seen.append(("account", self.closed, str(balance), str(position.long), str(position.short),
                          [(o.client_order_id, o.created_time, o.updated_time, str(o.params)) for o in orders]))

    async def on_order_update(self, trader, update):
        cid = update.client_order_id
        name = self.name(cid)
        status = STATUS_NAMES.get(update.status, "other")
        if status == "created" and cid not in self.waiting:
            self.waiting.append(cid)
        elif status in ("filled", "cancelled") and cid in self.waiting:
            self.waiting.remove(cid)
        newly = update.filled_size - self.filled.get(cid, 0.0)
        if newly > 1e-12:
            self.filled[cid] = update.filled_size
            self.fills.append((update.updated_time, update.side, newly, update.price))
        self.seen.append(("update", name, cid, update.exchange_order_id, status, update.price,
                          update.filled_size, update.size,
                          update.side == OrderSide.Buy, update.order_time.isoformat(),
                          update.updated_time.isoformat()))


def realised_by(fills, until):
    """The profit the fills made by `until` realised, replayed on an
    average-entry position."""
    held = entry = realised = 0.0
    for time, side, quantity, price in fills:
        if time > until:
            break
        sign = 1.0 if side == OrderSide.Buy else -1.0
        if held * sign < 0:
            closing = min(quantity, abs(held))
            realised += closing * (price - entry) * (1.0 if held > 0 else -1.0)
            held += sign * closing
            quantity -= closing
            if abs(held) < 1e-12:
                held = entry = 0.0
        if quantity > 1e-12:
            entry = (entry * abs(held) + price * quantity) / (abs(held) + quantity)
            held += sign * quantity
    return realised


def books_mismatches(strategy, capital=10.0):
    """The candles after which the wallet was not the capital plus what the
    fills so far realised, or equity not the wallet plus the unrealised
    profit (a candle's fills carry its close time)."""
    out = []
    for closed, wallet, equity, unrealised in strategy.balances:
        until = T0 + dt.timedelta(minutes=closed + 1)
        if abs(wallet - (capital + realised_by(strategy.fills, until))) > 1e-9 or \
                abs(equity - (wallet + unrealised)) > 1e-9:
            out.append((closed, wallet, equity, unrealised))
    return out


def play(folder, count):
    """Runs the backtest once: what the strategy saw, and the Performance's
    trades, as JSON-ready lists."""
    strategy = Busy()
    end = T0 + dt.timedelta(minutes=count)
    with pytest.MonkeyPatch.context() as monkeypatch:
        performance = run_with_service(
            folder, lambda: backtest(strategy, end_time=end, data_count=1, initial_capital=10.0), monkeypatch)
    trades = {pair: [str(t) for t in trades] for pair, trades in performance.trades.items()}
    return json.loads(json.dumps({"seen": strategy.seen, "trades": trades,
                                  "mismatches": books_mismatches(strategy)}))


def test_the_same_backtest_reports_the_same_every_time(tmp_path):
    count = write_candles(tmp_path)
    first = play(tmp_path, count)
    # The candle: both limits fill on candle 1, the buy (placed
    # first) before the sell; long 0.005 at 99.571429 is left.
    updates = [e for e in first["seen"] if e[0] == "update"]
    assert first["mismatches"] == []
    # Every update names its order on the exchange, one id per order.
    assert all(e[3] for e in updates)
    assert len({(e[2], e[3]) for e in updates}) == len({e[2] for e in updates})
    assert [(e[1], e[4]) for e in updates[:6]] == [
        ("o0", "created"), ("o0", "filled"), ("o1", "created"), ("o2", "created"), ("o1", "filled"),
        ("o2", "filled")]
    account_1 = next(e for e in first["seen"] if e[0] == "account" and e[1] == 1)
    assert '"quantity":0.005' in account_1[3] and '"avgPrice":99.57142857' in account_1[3]
    # The random part trades: fills beyond the first three, refusals or not.
    assert sum(1 for e in updates if e[4] == "filled") > 10
    assert len(first["trades"]["BTCUSDT"]) > 10

    for _ in range(4):
        assert play(tmp_path, count) == first

    # Fresh interpreters: other string hashes.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(Path(__file__).parent), env.get("PYTHONPATH", "")])
    for hash_seed in ("1", "2024"):
        env["PYTHONHASHSEED"] = hash_seed
        child = subprocess.run([sys.executable, __file__, str(tmp_path), str(count)], env=env, cwd=ROOT,
                               capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-3000:]
        assert json.loads(child.stdout.splitlines()[-1]) == first


if __name__ == "__main__":
    print(json.dumps(play(sys.argv[1], int(sys.argv[2]))))
