"""One backtest played again and again, in this process and in fresh ones
(other hash seeds), and with its topic list in every order: the same order
updates in the same order, order ids included, the same account on every
candle, the same Performance; and on every candle a wallet that is the
capital plus what the fills so far realised."""

from __future__ import annotations

import csv
import datetime as dt
import itertools
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

from orvane.models import (Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol,
                           TimeInForce)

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


PAIRS = {"BTC": Symbol(base="BTC", quote="USDT"), "ETH": Symbol(base="ETH", quote="USDT")}
MIXED_TOPICS = ["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit"]


def write_mixed_candles(folder, minutes, seed=5):
    """Seeded one-minute random walks of BTC (about 100) and ETH (about 50)
    from an hour before T0, and BTC's five-minute candles built from its
    one-minute ones."""
    rng = random.Random(seed)
    for base, start in (("BTC", 100.0), ("ETH", 50.0)):
        close = start
        candles = []
        for i in range(-60, minutes):
            open_ = close
            close = round(open_ * rng.uniform(0.99, 1.01), 2)
            high = round(max(open_, close) * rng.uniform(1.0, 1.006), 2)
            low = round(min(open_, close) * rng.uniform(0.994, 1.0), 2)
            candles.append((T0_MS + i * MINUTE, open_, high, low, close))
        sets = {"1m": candles}
        if base == "BTC":
            sets["5m"] = [(part[0][0], part[0][1], max(c[2] for c in part), min(c[3] for c in part), part[-1][4])
                          for part in (candles[k:k + 5] for k in range(0, len(candles), 5))]
        for interval, rows in sets.items():
            with open(Path(folder) / f"candles-{interval}-{base}_USDT-bybit.csv", "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(["start_time", "open", "high", "low", "close", "volume"])
                for start_ms, o, h, lo, c in rows:
                    w.writerow([start_ms, o, h, lo, c, 1])


class Mixed(SmaCross):
    """A seeded mix of market, limit, stop and stop-limit orders, limits good
    till cancelled, immediate-or-cancel, fill-or-kill and post-only, and
    cancels, on two pairs, from the handlers of both intervals of BTC and
    of ETH's candles. Keeps every candle it is shown and, at every candle,
    checks each fill reported so far against the prices seen after its
    order was placed."""

    def __init__(self, seed):
        super().__init__()
        self.rng = random.Random(seed)
        self.now = None
        self.candles = {"BTC": [], "ETH": []}  # (start, end, low, high) of every candle played
        self.orders = {}  # client order id -> (name, pair, placed at (ms), the pair's price then)
        self.waiting = []
        self.fills = []  # (client order id, updated at (ms), price)
        self.unchecked = []
        self.violations = []
        self.seen = []

    async def update_ringbuffer(self, topic, rows):
        row = rows[-1]
        self.now = int(row["end_time"])
        if topic.startswith("candles-"):
            self.candles[topic.split("-")[2].split("/")[0]].append(
                (int(row["start_time"]), self.now, float(row["low"]), float(row["high"])))

    async def place(self, trader, base, price):
        rng = self.rng
        side = rng.choice([OrderSide.Buy, OrderSide.Sell])
        buy = side == OrderSide.Buy
        quantity = rng.choice([0.01, 0.02, 0.05]) * (1 if base == "BTC" else 2)
        kind = rng.random()
        params = dict(symbol=PAIRS[base], quantity=quantity, side=side, exchange=BL)
        if kind < 0.15:
            pass  # at the market
        elif kind < 0.6:
            params["limit"] = round(price * rng.uniform(0.99, 1.01), 2)
            params["time_in_force"] = rng.choice([None, None, TimeInForce.IOC, TimeInForce.FOK,
                                                  TimeInForce.PostOnly])
        else:
            trigger = round(price * (rng.uniform(1.001, 1.01) if buy else rng.uniform(0.99, 0.999)), 2)
            params["stop"] = StopParams(trigger, Direction.Up if buy else Direction.Down)
            if kind > 0.85:
                params["limit"] = round(trigger * (1.002 if buy else 0.998), 2)
        try:
            placed = await trader.order(OrderParams(**params))
        except Exception as e:  # refused: the refusal is part of the record
            self.seen.append(("refused", self.now, str(e)[:60]))
            return
        name = f"o{len(self.orders)}"
        self.orders[placed.client_order_id] = (name, base, self.now, price)
        self.seen.append(("placed", name, self.now, str(params.get("time_in_force"))))

    async def on_candle_closed(self, trader, topic, symbol):
        rng = self.rng
        for _ in range(rng.randint(0, 2)):
            if self.waiting and rng.random() < 0.2:
                cid = self.waiting[rng.randrange(len(self.waiting))]
                try:
                    await trader.cancel(BL, PAIRS[self.orders[cid][1]], cid)
                except Exception:
                    self.seen.append(("cancel refused", self.now))
                continue
            base = rng.choice(["BTC", "ETH"])
            await self.place(trader, base, await trader.get_current_price(BL, PAIRS[base]))
        self.check()

    async def on_order_update(self, trader, update):
        cid = update.client_order_id
        name, base, placed, _ = self.orders.get(cid, ("?", "", 0, 0.0))
        status = STATUS_NAMES.get(update.status, "other")
        if status == "created" and cid not in self.waiting:
            self.waiting.append(cid)
            # An order is placed at the backtest's time of its handler.
            if round(update.order_time.timestamp() * 1000) != placed:
                self.violations.append(("placed at", name, update.order_time.isoformat(), placed))
        elif status in ("filled", "cancelled") and cid in self.waiting:
            self.waiting.remove(cid)
        if update.filled_size > 0 and status in ("filled", "partially filled"):
            self.fills.append((cid, round(update.updated_time.timestamp() * 1000), update.price))
            self.unchecked.append(self.fills[-1])
        self.seen.append(("update", name, status, update.price, update.filled_size,
                          update.order_time.isoformat(), update.updated_time.isoformat()))

    def check(self, last=False):
        """Each fill lies within the prices of the candles of its pair that
        began at or after its placement and closed by the fill, or is the
        pair's price at the placement, filled then. A fill is checked once
        the strategy has been shown its pair's candles of the fill's moment
        (the fills of a moment are told before its rows' handlers)."""
        waiting = []
        for cid, filled_at, price in self.unchecked:
            name, base, placed, price_then = self.orders[cid]
            if not last and (not self.candles[base] or self.candles[base][-1][1] < filled_at):
                waiting.append((cid, filled_at, price))
                continue
            ranges = [(lo, hi) for start, end, lo, hi in self.candles[base] if start >= placed and end <= filled_at]
            at_once = filled_at == placed and abs(price - price_then) < 1e-9
            within = ranges and min(r[0] for r in ranges) - 1e-9 <= price <= max(r[1] for r in ranges) + 1e-9
            if not (at_once or within):
                self.violations.append(("fill", name, placed, filled_at, price))
        self.unchecked = waiting


def play_mixed(folder, minutes, topics=MIXED_TOPICS, seed=17):
    strategy = Mixed(seed)
    end = T0 + dt.timedelta(minutes=minutes)
    with pytest.MonkeyPatch.context() as monkeypatch:
        performance = run_with_service(
            folder, lambda: backtest(strategy, candle_topics=topics, end_time=end, data_count=2,
                                     initial_capital=1_000.0), monkeypatch)
    strategy.check(last=True)
    trades = {pair: [str(t) for t in trades] for pair, trades in performance.trades.items()}
    return strategy, trades


def test_no_fill_of_two_pairs_and_two_intervals_lies_outside_the_prices_after_its_order(tmp_path):
    minutes = 240
    write_mixed_candles(tmp_path, minutes)
    strategy, trades = play_mixed(tmp_path, minutes)
    assert strategy.violations == []
    # The mix trades on both pairs, from every kind of handler.
    assert len(strategy.fills) > 40
    assert {strategy.orders[cid][1] for cid, _, _ in strategy.fills} == {"BTC", "ETH"}
    # The same run again, and with its topic list in every other order: the
    # same updates, refusals, fills and trades.
    record = (strategy.seen, strategy.fills, strategy.violations, trades)
    for topics in itertools.permutations(MIXED_TOPICS):
        again, trades_again = play_mixed(tmp_path, minutes, topics=list(topics))
        assert (again.seen, again.fills, again.violations, trades_again) == record, topics


if __name__ == "__main__":
    print(json.dumps(play(sys.argv[1], int(sys.argv[2]))))
