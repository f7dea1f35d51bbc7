"""When a backtest's orders meet its prices: an order meets only the prices
of candles that began after it was placed, whatever intervals of its pair
play, and each price once (a moment's candles test it finest first); every
pair's candle of a moment is in before any handler of that moment; the rows
of a moment play in one order whatever the order of the topic lists; a
pair's price is known from the first row, its history's close."""

from __future__ import annotations

import csv
import datetime as dt
import itertools
import json
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, StopParams, Symbol
from testing.datasource_service.topics import parse_data_topic
from testing.quiet_strategy import QuietStrategy

from test_runtime import MINUTE, T0, T0_MS, backtest, run_with_service

BL = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")
ETH = Symbol(base="ETH", quote="USDT")
HOUR = 60 * MINUTE
SERIES = "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m"
ETH_SERIES = "coinglass|5m|futures/openInterest/ohlc-history?symbol=ETH&interval=5m"
ROOT = Path(__file__).resolve().parents[3]


def at(minutes):
    """T0 + `minutes` as the engine's times read."""
    return T0 + dt.timedelta(minutes=minutes)


def write_candles(folder, pair, interval, candles):
    """candles: (start ms, open, high, low, close)."""
    with open(folder / f"candles-{interval}-{pair}-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for start, o, h, lo, c in candles:
            w.writerow([start, o, h, lo, c, 1])


def minutes_and_hours(folder, pair, first, last, candle):
    """One-minute candles of minutes first .. last - 1 (candle(i) gives the
    open, high, low and close of minute i), and the hour candles built from
    them."""
    minutes = [(T0_MS + i * MINUTE, *candle(i)) for i in range(first, last)]
    write_candles(folder, pair, "1m", minutes)
    hours = []
    for k in range(0, len(minutes), 60):
        part = minutes[k:k + 60]
        hours.append((part[0][0], part[0][1], max(c[2] for c in part), min(c[3] for c in part), part[-1][4]))
    write_candles(folder, pair, "1h", hours)


def write_series(folder, first, last, step=5, topic=SERIES):
    with open(folder / (parse_data_topic(topic).key + ".csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "value"])
        for i in range(first, last, step):
            w.writerow([T0_MS + i * MINUTE, 1])


class Timed(QuietStrategy):
    """Knows the moment of the row it handles (its end time); records every
    update as (name, status, order time, updated time, price)."""

    def __init__(self):
        self.now = None
        self.names = {}
        self.updates = []

    async def update_ringbuffer(self, topic, rows):
        self.now = int(rows[-1]["end_time"])

    async def on_backtest_complete(self, trader):
        pass

    def minute(self):
        return (self.now - T0_MS) // MINUTE

    async def place(self, trader, name, symbol, side, limit=None, stop=None, quantity=0.1):
        placed = await trader.order(OrderParams(symbol=symbol, quantity=quantity, side=side, limit=limit,
                                                exchange=BL, stop=stop))
        self.names[placed.client_order_id] = name

    async def on_order_update(self, trader, update):
        self.updates.append((self.names.get(update.client_order_id, "?"), str(update.status), update.order_time,
                             update.updated_time, update.price))


class MidHour(Timed):
    """Buys at 95 at 00:05 (before the dip of 00:10); at 00:30 a buy limit at
    95 and a sell stop at 95 (before the dip of 01:10); at the series row
    ending 01:30 a buy limit at 95 (after that dip)."""

    async def on_candle_closed(self, trader, topic, symbol):
        if not topic.startswith("candles-1m"):
            return
        if self.minute() == 5:
            await self.place(trader, "early", BTC, OrderSide.Buy, limit=95)
        elif self.minute() == 30:
            await self.place(trader, "limit", BTC, OrderSide.Buy, limit=95)
            await self.place(trader, "stop", BTC, OrderSide.Sell, stop=StopParams(95, Direction.Down))

    async def on_datasource_interval(self, trader, topic, rows):
        if self.minute() == 90:
            await self.place(trader, "series", BTC, OrderSide.Buy, limit=95)


def test_an_order_meets_only_the_candles_that_began_after_it(tmp_path, monkeypatch):
    # Flat about 100, a dip to 90 in the minutes 00:10 and 01:10; the hour
    # candles 00:00-01:00 and 01:00-02:00 hold those dips.
    minutes_and_hours(tmp_path, "BTC_USDT", -60, 120,
                      lambda i: (100, 100.5, 90 if i in (10, 70) else 99.5, 100))
    write_series(tmp_path, -60, 120)
    strategy = MidHour()
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1m-BTC/USDT-bybit", "candles-1h-BTC/USDT-bybit"],
        datasource_topics=[SERIES], end_time=at(120), data_count=2), monkeypatch)
    by_name = {}
    for name, status, placed, updated, price in strategy.updates:
        by_name.setdefault(name, []).append((status, placed, updated, price))
    # Each order reports when it was placed: the series order at 01:30, not
    # at the close of the last candle.
    assert by_name["early"] == [("created", at(5), at(5), 95), ("filled", at(5), at(11), 95)]
    # Not on the hour candle 00:00-01:00 (its dip came before them): on the
    # minute 01:10-01:11, the first dip after them.
    assert by_name["limit"] == [("created", at(30), at(30), 95), ("filled", at(30), at(71), 95)]
    assert [(s, u, p) for s, _, u, p in by_name["stop"]] == [
        ("created", at(30), 95), ("triggered", at(71), 95), ("filled", at(71), 95)]
    # The hour 01:00-02:00 dipped before it: it waits still.
    assert by_name["series"] == [("created", at(90), at(90), 95)]


class TwoPairs(Timed):
    """In BTC's handler of the moment 00:11, where both pairs jumped, reads
    ETH's price and buys ETH at the market and with a limit at 51; records
    the account after every BTC candle."""

    def __init__(self):
        super().__init__()
        self.seen = []

    async def on_candle_closed(self, trader, topic, symbol):
        if symbol.base != "BTC":
            return
        if self.minute() == 11:
            self.seen.append(("eth price", await trader.get_current_price(BL, ETH)))
            await self.place(trader, "market", ETH, OrderSide.Buy, quantity=1)
            await self.place(trader, "limit", ETH, OrderSide.Buy, limit=51, quantity=1)
        balance = await trader.get_balance_data(BL, BTC)
        self.seen.append((self.minute(), str(balance)))


@pytest.mark.parametrize("topics", [
    ["candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit"],
    ["candles-1m-ETH/USDT-bybit", "candles-1m-BTC/USDT-bybit"]])
def test_every_pair_of_a_moment_is_in_before_its_handlers_whatever_the_topic_order(topics, tmp_path, monkeypatch):
    def jump(low, high):
        return lambda i: (low, low, low, low) if i < 10 else ((low, high, low, high) if i == 10 else (high,) * 4)

    write_candles(tmp_path, "BTC_USDT", "1m", [(T0_MS + i * MINUTE, *jump(100, 110)(i)) for i in range(-3, 20)])
    write_candles(tmp_path, "ETH_USDT", "1m", [(T0_MS + i * MINUTE, *jump(50, 55)(i)) for i in range(-3, 20)])
    strategy = TwoPairs()
    performance = run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=topics, end_time=at(20), data_count=2), monkeypatch)
    # ETH's close of 00:11 is in before BTC's handler of 00:11, in either order.
    assert ("eth price", 55.0) in strategy.seen
    assert [u for u in strategy.updates if u[0] == "market"] == [
        ("market", "created", at(11), at(11), 55), ("market", "filled", at(11), at(11), 55)]
    # ETH never came back to 51.
    assert [u[1] for u in strategy.updates if u[0] == "limit"] == ["created"]
    trades = {pair: [str(t) for t in ts] for pair, ts in performance.trades.items()}
    assert len(trades["ETHUSDT"]) == 1
    # The same run whichever pair the topics list first.
    record = (strategy.seen, strategy.updates, trades)
    other = TwoPairs()
    again = run_with_service(tmp_path, lambda: backtest(
        other, candle_topics=topics[::-1], end_time=at(20), data_count=2), monkeypatch)
    assert (other.seen, other.updates, {p: [str(t) for t in ts] for p, ts in again.trades.items()}) == record


class FirstRow(Timed):
    """At the first series row reads both pairs' prices and buys BTC at the
    market."""

    def __init__(self):
        super().__init__()
        self.seen = []

    async def on_datasource_interval(self, trader, topic, rows):
        if self.minute() != 5:
            return
        self.seen.append(await trader.get_current_price(BL, BTC))
        try:
            self.seen.append(await trader.get_current_price(BL, ETH))
        except Exception as e:  # no history, no row yet
            self.seen.append(str(e))
        await self.place(trader, "market", BTC, OrderSide.Buy)


def test_a_price_is_known_from_the_first_row_and_an_unknown_one_is_an_error(tmp_path, monkeypatch):
    # BTC's hour candles hold a history (the last closes at 100 at T0); ETH's
    # begin with the window.
    write_candles(tmp_path, "BTC_USDT", "1h", [(T0_MS + i * HOUR, 100, 103, 98, 100 - i) for i in (-2, -1, 0, 1)])
    write_candles(tmp_path, "ETH_USDT", "1h", [(T0_MS + i * HOUR, 50, 51, 49, 50) for i in (0, 1)])
    write_series(tmp_path, -60, 120)
    strategy = FirstRow()
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1h-BTC/USDT-bybit", "candles-1h-ETH/USDT-bybit"],
        datasource_topics=[SERIES], end_time=at(120), data_count=2), monkeypatch)
    assert strategy.seen[0] == 101.0
    assert "ETH/USDT" in strategy.seen[1] and strategy.seen[1] != "0.0"
    assert strategy.updates == [("market", "created", at(5), at(5), 101), ("market", "filled", at(5), at(5), 101)]


# ----------------------------------------------------------- one order of a moment

COMPETING_CANDLES = ["candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit", "candles-5m-BTC/USDT-bybit"]
COMPETING_SERIES = [SERIES, ETH_SERIES]


def write_competing_data(folder, minutes=40, seed=9):
    """Seeded one-minute walks of BTC (about 100) and ETH (about 50) from
    ten minutes before T0, BTC's five-minute candles built from them, and
    two five-minute series."""
    folder = Path(folder)
    rng = random.Random(seed)
    for pair, start in (("BTC_USDT", 100.0), ("ETH_USDT", 50.0)):
        close, minutes_of = start, []
        for i in range(-10, minutes):
            open_ = close
            close = round(open_ * rng.uniform(0.99, 1.01), 2)
            minutes_of.append((T0_MS + i * MINUTE, open_, round(max(open_, close) * 1.002, 2),
                               round(min(open_, close) * 0.998, 2), close))
        write_candles(folder, pair, "1m", minutes_of)
        if pair == "BTC_USDT":
            write_candles(folder, pair, "5m", [
                (part[0][0], part[0][1], max(c[2] for c in part), min(c[3] for c in part), part[-1][4])
                for part in (minutes_of[k:k + 5] for k in range(0, len(minutes_of), 5))])
    for topic in COMPETING_SERIES:
        write_series(folder, -10, minutes, topic=topic)


class Competing(Timed):
    """Handlers that compete for the one balance: each pair's one-minute
    handler buys with 90% of the available balance when its pair is flat and
    sells what it holds after six minutes; BTC's five-minute handler sells
    half of a BTC long; the ETH series' handler buys ETH with 90% of the
    balance when ETH is flat. Records every update, ids included, and the
    account after every handler."""

    def __init__(self):
        super().__init__()
        self.since = {}
        self.accounts = []

    async def held(self, trader, symbol):
        position = await trader.position(BL, symbol)
        return position.long.quantity if position.long else 0.0

    async def buy_most(self, trader, symbol):
        if await self.held(trader, symbol) > 0:
            return
        available = (await trader.get_balance_data(BL, symbol)).available_balance
        quantity = math.floor(0.9 * available / await trader.get_current_price(BL, symbol) * 1000) / 1000
        if quantity > 0:
            await self.place(trader, f"buy {symbol.base} {self.minute()}", symbol, OrderSide.Buy, quantity=quantity)
            self.since[symbol.base] = self.minute()

    async def sell(self, trader, symbol, part):
        held = await self.held(trader, symbol)
        quantity = math.floor(held * part * 1000) / 1000
        if quantity > 0:
            await self.place(trader, f"sell {symbol.base} {self.minute()}", symbol, OrderSide.Sell,
                             quantity=quantity)

    async def account(self, trader, topic):
        balance = await trader.get_balance_data(BL, BTC)
        self.accounts.append((self.minute(), topic, balance.available_balance, balance.wallet_balance,
                              balance.equity))

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-5m"):
            await self.sell(trader, symbol, 0.5)
        elif self.minute() - self.since.get(symbol.base, self.minute()) >= 6:
            await self.sell(trader, symbol, 1.0)
            self.since.pop(symbol.base)
        else:
            await self.buy_most(trader, symbol)
        await self.account(trader, topic)

    async def on_datasource_interval(self, trader, topic, rows):
        if "ETH" in topic:
            await self.buy_most(trader, ETH)
        await self.account(trader, topic)

    async def on_order_update(self, trader, update):
        self.updates.append((self.names.get(update.client_order_id, "?"), update.client_order_id,
                             update.exchange_order_id, str(update.status), update.price, update.filled_size,
                             update.order_time.isoformat(), update.updated_time.isoformat()))


def play_competing(folder, candle_topics, datasource_topics, minutes=40):
    """One run: everything the strategy saw and the Performance, as
    JSON-ready lists."""
    strategy = Competing()
    with pytest.MonkeyPatch.context() as monkeypatch:
        performance = run_with_service(folder, lambda: backtest(
            strategy, candle_topics=list(candle_topics), datasource_topics=list(datasource_topics),
            end_time=at(minutes), data_count=2), monkeypatch)
    trades = {pair: [str(t) for t in ts] for pair, ts in sorted(performance.trades.items())}
    return json.loads(json.dumps({"updates": strategy.updates, "accounts": strategy.accounts, "trades": trades,
                                  "performance": str(performance)}))


def test_handlers_that_compete_for_the_balance_give_one_result_whatever_the_topic_lists(tmp_path):
    write_competing_data(tmp_path)
    first = play_competing(tmp_path, COMPETING_CANDLES, COMPETING_SERIES)
    # BTC's handler runs first at every moment: it takes 90% of the capital,
    # ETH's the 90% of what is left; the five-minute candle then halves BTC.
    buys = [u for u in first["updates"] if u[3] == "filled"]
    assert [u[0] for u in buys[:3]] == ["buy BTC 1", "buy ETH 1", "sell BTC 5"]
    btc, eth = buys[0][4] * buys[0][5], buys[1][4] * buys[1][5]
    assert 8_950 < btc <= 9_000 and 850 < eth <= 900
    assert sum(1 for u in first["updates"] if u[3] == "filled") > 10
    for candles in itertools.permutations(COMPETING_CANDLES):
        for series in itertools.permutations(COMPETING_SERIES):
            assert play_competing(tmp_path, candles, series) == first, (candles, series)


def test_a_topic_list_built_from_a_set_gives_one_result_under_every_hash_seed(tmp_path):
    write_competing_data(tmp_path)
    first = play_competing(tmp_path, COMPETING_CANDLES, COMPETING_SERIES)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(Path(__file__).parent), env.get("PYTHONPATH", "")])
    for seed in ("1", "2", "3", "4"):
        env["PYTHONHASHSEED"] = seed
        child = subprocess.run([sys.executable, __file__, str(tmp_path)], env=env, cwd=ROOT, capture_output=True,
                               text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-3000:]
        assert json.loads(child.stdout.splitlines()[-1]) == first, seed


class StopAtFive(Timed):
    """A buy stop at 40,050 placed in the one-minute handler of 00:05."""

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-1m") and self.minute() == 5:
            await self.place(trader, "stop", BTC, OrderSide.Buy, stop=StopParams(40_050, Direction.Up))


@pytest.mark.parametrize("topics", [["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"],
                                    ["candles-5m-BTC/USDT-bybit", "candles-1m-BTC/USDT-bybit"]])
def test_a_moments_candles_test_an_order_finest_first(topics, tmp_path, monkeypatch):
    # Flat at 40,000 until the minute 00:09, which opens at 40,100, past the
    # stop's trigger; the five-minute candle 00:05-00:10 spans both.
    minutes = [(T0_MS + i * MINUTE, 40_000, 40_010, 39_990, 40_000) for i in range(-10, 9)]
    minutes += [(T0_MS + 9 * MINUTE, 40_100, 40_150, 40_090, 40_120)]
    write_candles(tmp_path, "BTC_USDT", "1m", minutes)
    write_candles(tmp_path, "BTC_USDT", "5m", [
        (T0_MS + i * MINUTE, 40_000, 40_010, 39_990, 40_000) for i in (-10, -5, 0)] + [
        (T0_MS + 5 * MINUTE, 40_000, 40_150, 39_990, 40_120)])
    strategy = StopAtFive()
    performance = run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=topics, end_time=at(10), data_count=2), monkeypatch)
    # The minute 00:09-00:10 fires it at its open; the five-minute candle
    # closing with it tests it no more.
    assert strategy.updates == [("stop", "created", at(5), at(5), 40_050),
                                ("stop", "triggered", at(10), at(10), 40_100),
                                ("stop", "filled", at(10), at(10), 40_100)]
    assert len(performance.trades["BTCUSDT"]) == 1


class LimitAt(Timed):
    """A buy limit at 39,500 placed in the one-minute handler of 00:0N, the
    first order of the run."""

    def __init__(self, minute):
        super().__init__()
        self.placed_at = minute

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-1m") and self.minute() == self.placed_at:
            await self.place(trader, "limit", BTC, OrderSide.Buy, limit=39_500)


@pytest.mark.parametrize("last_minute,placed", [(8, 5), (5, 5), (8, 7), (8, 8)])
def test_a_coarser_candle_offers_the_low_of_the_minutes_missing_at_its_end(last_minute, placed, tmp_path,
                                                                           monkeypatch):
    # The minutes up to 00:08 (or only up to 00:05) at 39,900 and above, the
    # rest of the window 00:05-00:10 missing; its five-minute candle went
    # down to 39,000. The order meets that low whenever it was placed by the
    # first missing minute, whether or not anything waited before it.
    minutes = [(T0_MS + i * MINUTE, 40_000, 40_010, 39_900, 40_000) for i in range(-10, last_minute)]
    write_candles(tmp_path, "BTC_USDT", "1m", minutes)
    write_candles(tmp_path, "BTC_USDT", "5m", [
        (T0_MS + i * MINUTE, 40_000, 40_010, 39_900, 40_000) for i in (-10, -5, 0)] + [
        (T0_MS + 5 * MINUTE, 40_000, 40_010, 39_000, 39_800)])
    strategy = LimitAt(placed)
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"], end_time=at(10),
        data_count=2), monkeypatch)
    assert strategy.updates == [("limit", "created", at(placed), at(placed), 39_500),
                                ("limit", "filled", at(placed), at(10), 39_500)]


class LimitAtSeventeen(Timed):
    """A buy limit at `limit` placed in the one-minute handler of 00:17."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-1m") and self.minute() == 17:
            await self.place(trader, "limit", BTC, OrderSide.Buy, limit=self.limit)


# A limit at the close (366) is marketable: it would take the next minute's
# open (361), yet the minutes 00:17-00:20 are missing and the five-minute
# candle 00:15-00:20 went down to 356 in them, which it meets first, as a
# limit below the close (363) does.
@pytest.mark.parametrize("limit", [366, 363])
def test_a_limit_placed_at_the_first_missing_minute_meets_the_coarser_candles_low(limit, tmp_path, monkeypatch):
    minutes = [(T0_MS + i * MINUTE, 366, 367, 365, 366) for i in range(-10, 17)]
    minutes += [(T0_MS + i * MINUTE, 361, 362, 360, 361) for i in range(20, 22)]
    write_candles(tmp_path, "BTC_USDT", "1m", minutes)
    write_candles(tmp_path, "BTC_USDT", "5m", [
        (T0_MS + i * MINUTE, 366, 367, 365, 366) for i in range(-10, 15, 5)] + [
        (T0_MS + 15 * MINUTE, 366, 367, 356, 360), (T0_MS + 20 * MINUTE, 361, 362, 360, 361)])
    strategy = LimitAtSeventeen(limit)
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"], end_time=at(22),
        data_count=2), monkeypatch)
    assert strategy.updates == [("limit", "created", at(17), at(17), limit),
                                ("limit", "filled", at(17), at(20), limit)]


class OpenAtSeventeen(Timed):
    """At 00:17 an open() of 0.1 with a limit entry and its take-profit and
    stop-loss; records the open orders' created times after each minute."""

    def __init__(self, side, limit, take_profit, stop_loss):
        super().__init__()
        self.order = (side, limit, take_profit, stop_loss)
        self.created = {}  # minute -> the created times of the open orders

    async def on_candle_closed(self, trader, topic, symbol):
        if not topic.startswith("candles-1m"):
            return
        if self.minute() == 17:
            side, limit, take_profit, stop_loss = self.order
            await trader.open(BL, BTC, side, 0.1, client_order_id="entry", limit=limit, take_profit=take_profit,
                              stop_loss=stop_loss)
            self.names.update({o.client_order_id: n for o, n in zip(await trader.get_open_orders(BL, BTC),
                                                                     ("entry", "tp", "sl"))})
        orders = await trader.get_open_orders(BL, BTC)
        self.created[self.minute()] = [(self.names[o.client_order_id], o.created_time) for o in orders]


# The minutes 00:17-00:20 missing, their five-minute candle offered both a
# low (95) and a high (105) beyond the minutes before; an entry placed at
# 00:17 fills at one of them, at its limit, at 00:20. Its legs lie inside
# that range, the other offered price beyond one of them: they work from
# 00:20 on and meet neither, whichever came first; the minute 00:22-00:23
# then reaches the stop-loss.
# name: (side, limit, take-profit, stop-loss, the five-minute candle's open
#        and close, the stop-loss's fill)
OFFERED_LEG_ROWS = {
    "short at the high of a falling bar": (OrderSide.Sell, 104, 96, 104.5, (100, 98), 104.5),
    "long at the low of a rising bar": (OrderSide.Buy, 96, 104, 95.5, (100, 102), 95.5),
}


@pytest.mark.parametrize("name", OFFERED_LEG_ROWS)
def test_the_legs_of_an_entry_filled_at_an_offered_price_meet_only_later_prices(name, tmp_path, monkeypatch):
    side, limit, take_profit, stop_loss, (five_open, five_close), sl_fill = OFFERED_LEG_ROWS[name]
    minutes = [(T0_MS + i * MINUTE, 100, 100.5, 99.5, 100) for i in range(-10, 17)]
    flat = (five_close, five_close + 0.5, five_close - 0.5, five_close)
    minutes += [(T0_MS + i * MINUTE, *flat) for i in range(20, 25)]
    minutes[-3] = (T0_MS + 22 * MINUTE, five_close, max(five_close, sl_fill), min(five_close, sl_fill), five_close)
    write_candles(tmp_path, "BTC_USDT", "1m", minutes)
    write_candles(tmp_path, "BTC_USDT", "5m", [
        (T0_MS + i * MINUTE, 100, 100.5, 99.5, 100) for i in range(-10, 15, 5)] + [
        (T0_MS + 15 * MINUTE, five_open, 105, 95, five_close), (T0_MS + 20 * MINUTE, five_close, 105, 95, five_close)])
    strategy = OpenAtSeventeen(side, limit, take_profit, stop_loss)
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"], end_time=at(25),
        data_count=2), monkeypatch)
    assert [(n, s, o, u) for n, s, o, u, _ in strategy.updates[3:]] == [
        ("entry", "filled", at(17), at(20)), ("sl", "triggered", at(23), at(23)), ("sl", "filled", at(23), at(23)),
        ("tp", "cancelled", at(20), at(23))]
    assert [p for n, s, _, _, p in strategy.updates if s == "filled"] == [limit, sl_fill]
    # Listed from the entry's fill on as created then.
    assert strategy.created[21] == strategy.created[22] == [("tp", T0_MS + 20 * MINUTE), ("sl", T0_MS + 20 * MINUTE)]


class PricedAtTen(Timed):
    """At 00:10, after the candles of both topics, a market buy priced at
    39,950 (inside the five-minute candle, below the minute's low)."""

    def __init__(self):
        super().__init__()
        self.refusals = []

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-5m") and self.minute() == 10:
            for name, price in (("wide", 39_950.0), ("inside", 40_005.0)):
                try:
                    placed = await trader.order(OrderParams(symbol=BTC, quantity=0.1, side=OrderSide.Buy,
                                                            exchange=BL, market_price=price))
                    self.names[placed.client_order_id] = name
                except Exception as e:  # noqa: BLE001 - the refusal is what is checked
                    self.refusals.append(str(e))


def test_a_market_price_is_bounded_by_the_finest_candle_of_the_moment(tmp_path, monkeypatch):
    write_candles(tmp_path, "BTC_USDT", "1m", [
        (T0_MS + i * MINUTE, 40_000, 40_010, 39_990, 40_000) for i in range(-10, 10)])
    write_candles(tmp_path, "BTC_USDT", "5m", [
        (T0_MS + i * MINUTE, 40_000, 40_010, 39_900, 40_000) for i in range(-10, 10, 5)])
    strategy = PricedAtTen()
    run_with_service(tmp_path, lambda: backtest(
        strategy, candle_topics=["candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit"], end_time=at(10),
        data_count=2), monkeypatch)
    assert strategy.refusals == [
        "Failed strategy order: The market_price 39950 of the order for BTC/USDT on bybit_linear is outside the "
        "last candle's range 39990 to 40010: an order fills only at a price the market offered"]
    assert [(n, s, p) for n, s, _, _, p in strategy.updates] == [("inside", "created", 40_005),
                                                                 ("inside", "filled", 40_005)]


class MarketAtTheHour(Timed):
    """In the minute's handler of 01:00, where the hour candle closes too: the
    price, then a market buy without a price of its own."""

    def __init__(self):
        super().__init__()
        self.prices = []

    async def on_candle_closed(self, trader, topic, symbol):
        if topic.startswith("candles-1m") and self.minute() == 60:
            self.prices.append(await trader.get_current_price(BL, BTC))
            await self.place(trader, "market", BTC, OrderSide.Buy)


@pytest.mark.parametrize("topics", [["candles-1m-BTC/USDT-bybit", "candles-1h-BTC/USDT-bybit"],
                                    ["candles-1h-BTC/USDT-bybit", "candles-1m-BTC/USDT-bybit"]])
def test_a_market_order_at_a_full_hour_fills_at_the_minutes_close(topics, tmp_path, monkeypatch):
    # Minutes of 40,000 +- 10, the hour candle's close 41,000 (its own range
    # reaching it): the moment's price is the minute's close.
    write_candles(tmp_path, "BTC_USDT", "1m", [
        (T0_MS + i * MINUTE, 40_000, 40_010, 39_990, 40_000) for i in range(-10, 70)])
    write_candles(tmp_path, "BTC_USDT", "1h", [
        (T0_MS + i * HOUR, 40_000, 41_000, 39_990, 41_000) for i in range(-2, 1)])
    strategy = MarketAtTheHour()
    run_with_service(tmp_path, lambda: backtest(strategy, candle_topics=topics, end_time=at(65), data_count=2),
                     monkeypatch)
    assert strategy.prices == [40_000]
    fills = [p for n, s, _, _, p in strategy.updates if s == "filled"]
    assert fills == [40_000], strategy.updates


if __name__ == "__main__":
    # A run whose topic lists come from sets: their order is the hash seed's.
    print(json.dumps(play_competing(sys.argv[1], list(set(COMPETING_CANDLES)), list(set(COMPETING_SERIES)))))
