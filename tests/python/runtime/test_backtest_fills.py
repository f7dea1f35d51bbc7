"""The fill table: when a backtest fires a stop and at what price it fills
stop, limit and marketable limit orders. One order (or one position with its
take-profit and stop-loss) per backtest over the same small candle fixture;
each row states the fill's candle and price, the order's last status and
whether its stop fired. The same rows run beside backtrader when it is
installed."""

from __future__ import annotations

import csv
import datetime as dt

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderSide, OrderStatus, StopParams, Symbol, TimeInForce

from test_runtime import MINUTE, T0, T0_MS, SmaCross, backtest, run_with_service

BL = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")

# Candle k, (open, high, low, close), starts at T0 + k minutes; two more like
# candle 0 before it feed the warm-up.
CANDLES = [
    (100, 101, 99, 100),  # 0: most orders are placed at its close, 100
    (100.8, 102, 98, 101),  # 1: opens 0.8 above that close, ranges 98..102
    (101, 103, 100, 102),  # 2
    (110, 112, 109, 111),  # 3: gaps up
    (111, 112, 110, 111),  # 4
    (90, 92, 88, 91),  # 5: gaps down
    (91, 92, 90, 91),  # 6
    (95, 97, 94, 96),  # 7
]

B, S = OrderSide.Buy, OrderSide.Sell
UP, DOWN = Direction.Up, Direction.Down
FILLED, CREATED, CANCELLED, TRIGGERED = (OrderStatus.Filled, OrderStatus.Created, OrderStatus.Cancelled,
                                        OrderStatus.Triggered)
NONE = (None, None)

# name: (side, limit, stop (trigger, direction), placed on candle,
#        (fill candle, fill price), last status, candle the stop fired on)
ROWS = {
    # Stop-market orders fill where the market met the trigger: at the
    # trigger inside the candle, at the open when the candle opened past it.
    "buy stop, not reached": (B, None, (120, UP), 0, NONE, CREATED, None),
    "buy stop, reached inside": (B, None, (101.5, UP), 0, (1, 101.5), FILLED, 1),
    "buy stop, gapped past": (B, None, (105, UP), 0, (3, 110), FILLED, 3),
    "sell stop, not reached": (S, None, (80, DOWN), 0, NONE, CREATED, None),
    "sell stop, reached inside": (S, None, (98.5, DOWN), 0, (1, 98.5), FILLED, 1),
    "sell stop, gapped past": (S, None, (95, DOWN), 0, (5, 90), FILLED, 5),
    # A stop-limit fires only in its own direction, whatever its limit, then
    # rests at its limit from the next candle; when the price it fired at had
    # crossed its limit it takes that candle's open if the open is within it.
    # Fired, it rests as long as the market stays short of its limit.
    "buy stop-limit, limit beyond, not reached": (B, 122, (120, UP), 0, NONE, CREATED, None),
    "buy stop-limit, limit beyond, reached inside": (B, 103, (101.5, UP), 0, (2, 101), FILLED, 1),
    "buy stop-limit, limit beyond, gapped past": (B, 112, (105, UP), 0, (4, 111), FILLED, 3),
    "buy stop-limit, limit short, not reached": (B, 118, (120, UP), 0, NONE, CREATED, None),
    "buy stop-limit, limit short, reached inside": (B, 100.5, (101.5, UP), 0, (2, 100.5), FILLED, 1),
    "buy stop-limit, limit short, gapped past": (B, 104, (105, UP), 0, (5, 104), FILLED, 3),
    "buy stop-limit, limit short, fired, never reached": (B, 85, (111.5, UP), 0, NONE, TRIGGERED, 3),
    "sell stop-limit, limit beyond, not reached": (S, 78, (80, DOWN), 0, NONE, CREATED, None),
    "sell stop-limit, limit beyond, reached inside": (S, 97, (98.5, DOWN), 0, (2, 101), FILLED, 1),
    "sell stop-limit, limit beyond, gapped past": (S, 89, (95, DOWN), 0, (6, 91), FILLED, 5),
    "sell stop-limit, limit short, not reached": (S, 82, (80, DOWN), 0, NONE, CREATED, None),
    "sell stop-limit, limit short, reached inside": (S, 99.5, (98.5, DOWN), 0, (2, 99.5), FILLED, 1),
    "sell stop-limit, limit short, gapped past": (S, 96, (95, DOWN), 0, (7, 96), FILLED, 5),
    # A limit at or through the last close takes the next open when the open
    # is within it; otherwise, and from then on, it rests at its limit.
    "marketable buy limit, open within": (B, 101, None, 0, (1, 100.8), FILLED, None),
    "marketable buy limit, open beyond": (B, 100.5, None, 0, (1, 100.5), FILLED, None),
    "marketable sell limit, open within": (S, 99, None, 0, (1, 100.8), FILLED, None),
    "marketable sell limit, open beyond": (S, 91.5, None, 4, (5, 91.5), FILLED, None),
    "marketable buy limit, open beyond, gapped through later": (B, 105, None, 2, (5, 105), FILLED, None),
    # A resting limit fills at its limit, also when a candle gaps through it.
    "resting buy limit, reached inside": (B, 98.5, None, 0, (1, 98.5), FILLED, None),
    "resting sell limit, reached inside": (S, 101.5, None, 0, (1, 101.5), FILLED, None),
    "resting buy limit, gapped through": (B, 95, None, 0, (5, 95), FILLED, None),
    "resting sell limit, gapped through": (S, 105, None, 0, (3, 105), FILLED, None),
}


# The bar length of each interval the tables run on.
STEPS = {"1m": MINUTE, "1h": 60 * MINUTE}


def write_candles(tmp_path, candles=CANDLES, interval="1m"):
    step = STEPS[interval]
    with open(tmp_path / f"candles-{interval}-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i, (o, h, lo, c) in enumerate([candles[0]] * 2 + candles):
            w.writerow([T0_MS + (i - 2) * step, o, h, lo, c, 1])
    return tmp_path


def candle_closing_at(millis, step):
    """The candle (0 is the first of the window) that closes at `millis`;
    a time that is no candle's close reads as itself, which no row expects."""
    k, rest = divmod(millis - T0_MS, step)
    return k - 1 if rest == 0 else ("not a close time", millis)


def ms(t):
    return round(t.timestamp() * 1000)


def order_params(side, limit, stop):
    return OrderParams(symbol=BTC, quantity=1, side=side, limit=limit, exchange=BL,
                       stop=None if stop is None else StopParams(*stop))


class PlaceOnce(SmaCross):
    """Runs `place(trader)` on the closed candle `place_on` (0 is the first)
    and records every order's statuses."""

    def __init__(self, place_on, place, step=MINUTE):
        super().__init__()
        self.place_on, self.place, self.step = place_on, place, step
        self.closed = -1
        # (candle, [(client order id, created candle, updated candle)]) of
        # the open orders after each candle from the placement on.
        self.open_orders = []
        self.statuses = {}  # client order id -> statuses, ids in the order they first appear
        self.candles = {}  # client order id -> the candle of each of its statuses
        self.prices = {}  # client order id -> the price of each of its statuses
        self.events = []  # (client order id, status, candle) of every update, in order

    async def on_candle_closed(self, trader, topic, symbol):
        self.closed += 1
        if self.closed == self.place_on:
            await self.place(trader)
        if self.closed >= self.place_on:
            orders = await trader.get_open_orders(BL, BTC)
            self.open_orders.append((self.closed, [
                (o.client_order_id, candle_closing_at(o.created_time, self.step),
                 candle_closing_at(o.updated_time, self.step)) for o in orders]))

    async def on_order_update(self, trader, update):
        candle = candle_closing_at(ms(update.updated_time), self.step)
        self.statuses.setdefault(update.client_order_id, []).append(update.status)
        self.candles.setdefault(update.client_order_id, []).append(candle)
        self.prices.setdefault(update.client_order_id, []).append(update.price)
        self.events.append((update.client_order_id, update.status, candle))


def run(tmp_path, monkeypatch, place_on, place, candles=CANDLES, strategy=None, interval="1m", **service):
    """The strategy (a PlaceOnce unless given) after its backtest over
    `candles` of `interval`, and the fills as (candle, side, price), each
    candle read from the close time the record carries; `service`: options
    of the data service."""
    step = STEPS[interval]
    strategy = strategy or PlaceOnce(place_on, place, step)
    end = T0 + dt.timedelta(milliseconds=len(candles) * step)
    performance = run_with_service(
        write_candles(tmp_path, candles, interval),
        lambda: backtest(strategy, end_time=end, data_count=1, initial_capital=100_000.0,
                         candle_topics=[f"candles-{interval}-BTC/USDT-bybit"]), monkeypatch, **service)
    fills = [(candle_closing_at(t.entry_time, step), t.side, t.entry_price)
             for t in performance.trades.get("BTCUSDT", [])]
    return strategy, fills


# Every record carries the close time of the candle it happened on: the
# updates and the fills read as candles from their close times, on
# one-minute and on one-hour candles alike.
@pytest.mark.parametrize("interval", STEPS)
@pytest.mark.parametrize("name", ROWS)
def test_fill_table(name, interval, tmp_path, monkeypatch):
    side, limit, stop, place_on, (candle, price), status, fired_on = ROWS[name]

    async def place(trader):
        await trader.order(order_params(side, limit, stop))

    strategy, fills = run(tmp_path, monkeypatch, place_on, place, interval=interval)
    [statuses] = strategy.statuses.values()
    [candles] = strategy.candles.values()
    assert fills == ([] if candle is None else [(candle, side, price)])
    assert statuses[-1] == status
    # A stop reports Triggered on the candle it fires on, before any fill.
    events = [(place_on, CREATED)]
    if fired_on is not None:
        events.append((fired_on, TRIGGERED))
    if candle is not None:
        events.append((candle, FILLED))
    assert list(zip(candles, statuses)) == events
    # While it waits the order is listed as created on its placement's
    # candle and updated on the candle its stop fired.
    [order_id] = strategy.statuses
    listed = [(k, orders) for k, orders in strategy.open_orders if orders]
    assert [k for k, _ in listed] == list(range(place_on, place_on + len(listed)))
    assert len(listed) == (len(strategy.open_orders) if candle is None else candle - place_on)
    for k, orders in listed:
        updated = fired_on if fired_on is not None and k >= fired_on else place_on
        assert orders == [(order_id, place_on, updated)]


# Prices off the market's tick (BTC/USDT's is given as 0.1, where the data's
# own would be 0.01). Orders are placed at candle 0's close, 40000.05.
OFF_TICK_CANDLES = [
    (40000.05, 40000.05, 40000.05, 40000.05),  # 0
    (40000.05, 40100.0, 39955.0, 40050.05),  # 1: up to 40100.0
    (40050.05, 40100.1, 40000.0, 40090.0),  # 2: up to 40100.1
    (39940.05, 39945.0, 39900.05, 39910.0),  # 3: gaps down, to 39900.05
    (39910.0, 39960.0, 39900.0, 39950.0),  # 4: 39900.0 to 39960.0
    (39950.0, 39960.1, 39940.0, 39955.0),  # 5: up to 39960.1
]


def placing_order(side, limit=None, stop=None):
    async def place(trader):
        await trader.order(order_params(side, limit, stop))
    return place


def opening_long(**legs):
    async def place(trader):
        await trader.open(BL, BTC, B, 1, **legs)
    return place


# name: (placement, fills as (candle, side, price), each order's price as
#        created and its last status)
OFF_TICK_ROWS = {
    # The market's price as the data gives it, not cut to the tick.
    "market buy at an off-tick close": (placing_order(B), [(0, B, 40000.05)], [(40000.05, FILLED)]),
    "market sell at an off-tick close": (placing_order(S), [(0, S, 40000.05)], [(40000.05, FILLED)]),
    "sell stop gapped past, at the off-tick open": (
        placing_order(S, None, (39950, DOWN)), [(3, S, 39940.05)], [(39950.0, FILLED)]),
    # A trigger is cut toward zero, as the live run sends it; a stop-market
    # is created at it.
    "buy stop, its trigger cut": (placing_order(B, None, (40017.46, UP)), [(1, B, 40017.4)], [(40017.4, FILLED)]),
    # A limit goes to the tick in its side's favour, and no candle short of
    # that price fills it: candle 1 reaches 40100.0, not the sell's 40100.1;
    # candle 3 the buy's 39900.05, not its 39900.0; candle 4 the fired
    # stop-limit's 39960.0, not its 39960.1.
    "sell limit rounded up": (placing_order(S, 40100.05), [(2, S, 40100.1)], [(40100.1, FILLED)]),
    "buy limit rounded down": (placing_order(B, 39900.05), [(4, B, 39900.0)], [(39900.0, FILLED)]),
    "take-profit of a long rounded up": (
        opening_long(take_profit=40100.05), [(0, B, 40000.05), (2, S, 40100.1)],
        [(40000.05, FILLED), (40100.1, FILLED)]),
    "sell stop-limit's limit rounded up": (
        placing_order(S, 39960.05, (39950, DOWN)), [(5, S, 39960.1)], [(39960.1, FILLED)]),
}


@pytest.mark.parametrize("name", OFF_TICK_ROWS)
def test_prices_off_the_tick(name, tmp_path, monkeypatch):
    place, expected_fills, orders = OFF_TICK_ROWS[name]
    strategy, fills = run(tmp_path, monkeypatch, 0, place, OFF_TICK_CANDLES, pair_ticks={"BTC/USDT": "0.1"})
    assert fills == expected_fills
    assert [(prices[0], statuses[-1])
            for prices, statuses in zip(strategy.prices.values(), strategy.statuses.values())] == orders


def test_a_stop_loss_and_its_take_profit_reached_by_one_candle(tmp_path, monkeypatch):
    # Long 1 at candle 0's close, take-profit 101.5 and stop-loss 98.5; candle
    # 1 (98..102) reaches both. Stops are tested before resting orders: the
    # stop-loss fires and fills at 98.5, then the take-profit ends unfilled.
    async def place(trader):
        await trader.open(BL, BTC, B, 1, client_order_id="long", take_profit=101.5, stop_loss=98.5)

    strategy, fills = run(tmp_path, monkeypatch, 0, place)
    assert fills == [(0, B, 100), (1, S, 98.5)]
    assert named_events(strategy, "long", "tp", "sl")[-3:] == [
        ("sl", TRIGGERED, 1), ("sl", FILLED, 1), ("tp", CANCELLED, 1)]


def named_events(strategy, *names):
    """The strategy's updates as (name, status, candle), each order named by
    the order its first update came in."""
    name = dict(zip(strategy.statuses, names))
    return [(name[order], status, candle) for order, status, candle in strategy.events]


# An open() with a limit entry: its take-profit and stop-loss do nothing
# until the entry fills, then protect the position from the next candle on.
# Placed on candle 0 (close 100); the row gives the candles after it, the
# fills, and every update after the three Created of candle 0.
# name: (side, limit, take-profit, stop-loss, candles 1.., fills, updates)
LEGS_ROWS = {
    "long: take-profit reached first, both legs on the entry's candle, the take-profit fills": (
        B, 99, 102, 97,
        [(100, 102.5, 99.5, 102), (102, 102, 96.5, 97.5), (98, 103, 97.5, 102.5), (102, 102, 95, 96)],
        [(2, B, 99), (3, S, 102)],
        [("entry", FILLED, 2), ("tp", FILLED, 3), ("sl", CANCELLED, 3)]),
    "long: the stop-loss fills on the candle after the entry's": (
        B, 99, 102, 97,
        [(100, 102.5, 99.5, 102), (102, 102, 96.5, 97.5), (97.5, 98, 96, 96.5), (97, 104, 96, 103)],
        [(2, B, 99), (3, S, 97)],
        [("entry", FILLED, 2), ("sl", TRIGGERED, 3), ("sl", FILLED, 3), ("tp", CANCELLED, 3)]),
    "short: take-profit reached first, both legs on the entry's candle, the stop-loss fills": (
        S, 101, 98, 103,
        [(100, 100.5, 97.5, 98), (98, 103.5, 97.5, 102.5), (102.5, 104, 101, 103.5), (103, 103, 96, 97)],
        [(2, S, 101), (3, B, 103)],
        [("entry", FILLED, 2), ("sl", TRIGGERED, 3), ("sl", FILLED, 3), ("tp", CANCELLED, 3)]),
    "long: a take-profit the close has passed takes the next open": (
        B, 99, 102, 97,
        [(100, 102.5, 98.5, 102.5), (103, 104, 101, 101)],
        [(1, B, 99), (2, S, 103)],
        [("entry", FILLED, 1), ("tp", FILLED, 2), ("sl", CANCELLED, 2)]),
}
LEGS_CANDLE_0 = (100, 101, 99.5, 100)


@pytest.mark.parametrize("name", LEGS_ROWS)
def test_the_legs_of_a_limit_entry_work_once_it_has_filled(name, tmp_path, monkeypatch):
    side, limit, take_profit, stop_loss, later, expected_fills, updates = LEGS_ROWS[name]

    async def place(trader):
        await trader.open(BL, BTC, side, 1, client_order_id="entry", limit=limit, take_profit=take_profit,
                          stop_loss=stop_loss)

    strategy, fills = run(tmp_path, monkeypatch, 0, place, candles=[LEGS_CANDLE_0, *later])
    assert fills == expected_fills
    events = named_events(strategy, "entry", "tp", "sl")
    assert events == [("entry", CREATED, 0), ("tp", CREATED, 0), ("sl", CREATED, 0), *updates]
    # The active orders, as (name, created candle, updated candle): all three
    # as placed until the entry fills; then the legs as created when it
    # filled, as their updates' order_time says, until they end.
    name = dict(zip(strategy.statuses, ("entry", "tp", "sl")))
    filled_on, ended_on = updates[0][2], updates[-1][2]
    for k, orders in strategy.open_orders:
        listed = [(name[order], created, updated) for order, created, updated in orders]
        if k < filled_on:
            assert listed == [("entry", 0, 0), ("tp", 0, 0), ("sl", 0, 0)]
        else:
            assert listed == ([("tp", filled_on, filled_on), ("sl", filled_on, filled_on)] if k < ended_on else [])


def test_cancelling_a_limit_entry_ends_its_legs(tmp_path, monkeypatch):
    # The entry is cancelled on candle 1; later candles reach the entry's,
    # the take-profit's and the stop-loss's prices and fill nothing.
    class PlaceThenCancel(PlaceOnce):
        async def on_candle_closed(self, trader, topic, symbol):
            await super().on_candle_closed(trader, topic, symbol)
            if self.closed == 1:
                await trader.cancel(BL, BTC, "entry")

    async def place(trader):
        await trader.open(BL, BTC, B, 1, client_order_id="entry", limit=99, take_profit=102, stop_loss=97)

    candles = [LEGS_CANDLE_0, (100, 101, 99.5, 100), (100, 103, 96, 97), (97, 103, 95, 102)]
    strategy, fills = run(tmp_path, monkeypatch, 0, place, candles=candles, strategy=PlaceThenCancel(0, place))
    assert fills == []
    assert named_events(strategy, "entry", "tp", "sl")[3:] == [
        ("entry", CANCELLED, 1), ("tp", CANCELLED, 1), ("sl", CANCELLED, 1)]


# A close() that leaves no position ends the pair's waiting orders, whatever
# quantity it asked: long 1 at candle 0's close (100), a buy stop at 105
# (candle 3 gaps to 110 and would fire it) and a sell limit at 101.5 wait.
# A close() of part of the long leaves them waiting.
@pytest.mark.parametrize("asked, left", [(1, 0), (2, 0), (0.5, 0.5)])
def test_a_close_that_leaves_no_position_ends_the_pairs_waiting_orders(asked, left, tmp_path, monkeypatch):
    async def place(trader):
        await trader.order(order_params(B, None, None))
        await trader.order(order_params(B, None, (105, UP)))
        await trader.order(order_params(S, 101.5, None))
        await trader.close(BL, BTC, B, asked)

    strategy, fills = run(tmp_path, monkeypatch, 0, place)
    events = named_events(strategy, "long", "stop", "limit", "close")
    ended = [(name, status) for name, status, candle in events if candle == 0 and name in ("stop", "limit")]
    if left:
        assert ended == [("stop", CREATED), ("limit", CREATED)]
        assert fills[:2] == [(0, B, 100), (0, S, 100)]
    else:
        assert ended == [("stop", CREATED), ("limit", CREATED), ("stop", CANCELLED), ("limit", CANCELLED)]
        assert fills == [(0, B, 100), (0, S, 100)]
        # The close's end carries the price it filled at, also when it asked
        # more than there was.
        close_id = list(strategy.statuses)[3]
        assert strategy.prices[close_id][-1] == 100
        assert strategy.statuses[close_id][-1] == (FILLED if asked == 1 else OrderStatus.PartiallyFilledCancelled)


# Long 1 at candle 0's close (100), then a reduce-only sell at once there, a
# market order or a limit at the close: an IOC one takes what the position
# holds and ends with it in one report, a FOK one fills wholly or not at all.
# name: (limit, time in force, quantity, its statuses, the sell's fills)
AT_ONCE_REDUCE_ROWS = {
    "market IOC beyond the position": (None, TimeInForce.IOC, 2, [CREATED, OrderStatus.PartiallyFilledCancelled],
                                       [(0, S, 100)]),
    "market FOK beyond the position": (None, TimeInForce.FOK, 2, [CREATED, CANCELLED], []),
    "market FOK of the position": (None, TimeInForce.FOK, 1, [CREATED, FILLED], [(0, S, 100)]),
    "limit IOC beyond the position": (100, TimeInForce.IOC, 2, [CREATED, OrderStatus.PartiallyFilledCancelled],
                                      [(0, S, 100)]),
    "limit FOK beyond the position": (100, TimeInForce.FOK, 2, [CREATED, CANCELLED], []),
}


@pytest.mark.parametrize("name", AT_ONCE_REDUCE_ROWS)
def test_a_reduce_only_order_at_once_beyond_the_position(name, tmp_path, monkeypatch):
    limit, tif, quantity, statuses, sells = AT_ONCE_REDUCE_ROWS[name]

    async def place(trader):
        await trader.order(order_params(B, None, None))
        await trader.order(OrderParams(symbol=BTC, quantity=quantity, side=S, limit=limit, exchange=BL,
                                       time_in_force=tif, reduce=True))

    strategy, fills = run(tmp_path, monkeypatch, 0, place)
    assert fills == [(0, B, 100), *sells]
    _, sell = strategy.statuses
    assert strategy.statuses[sell] == statuses
    # What it filled, at the price it filled at; unfilled, at its own.
    assert strategy.prices[sell][-1] == 100


# Where backtrader's default broker fills differently, as backtrader's
# (fill candle, fill price), and why (docs/backtest-fills.md, "Beside backtrader", says the
# same). It tests a fired stop-limit against its limit on the candle that
# fired it, filling at the trigger or the gapped open; this engine tests an
# order only from the candle after it was placed or fired.
FIRED_STOP_LIMIT_TESTED_AT_ONCE = {
    "buy stop-limit, limit beyond, reached inside": (1, 101.5),
    "buy stop-limit, limit beyond, gapped past": (3, 110),
    "sell stop-limit, limit beyond, reached inside": (1, 98.5),
    "sell stop-limit, limit beyond, gapped past": (5, 90),
    "sell stop-limit, limit short, reached inside": (1, 99.5),
}
# It fills a resting limit that a candle opens through at that open; this
# engine fills it at its limit (the resting order was the liquidity there).
RESTING_LIMIT_GAPPED_THROUGH = {
    "buy stop-limit, limit short, gapped past": (5, 90),
    "marketable buy limit, open beyond, gapped through later": (5, 90),
    "resting buy limit, gapped through": (5, 90),
    "resting sell limit, gapped through": (3, 110),
}


def backtrader_fill(bt, tmp_path, side, limit, stop, place_on):
    """The (candle, price) of backtrader's fill of the order, or NONE."""
    path = tmp_path / "bt.csv"
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        for k, (o, h, lo, c) in enumerate(CANDLES):
            w.writerow([(T0 + dt.timedelta(minutes=k)).strftime("%Y-%m-%d %H:%M:%S"), o, h, lo, c, 1])
    filled = []

    class One(bt.Strategy):
        def next(self):
            if len(self) - 1 == place_on:
                send = self.buy if side == B else self.sell
                if stop is None:
                    send(size=1, exectype=bt.Order.Limit, price=limit)
                else:
                    send(size=1, exectype=bt.Order.StopLimit, price=stop[0], plimit=limit)

        def notify_order(self, order):
            if order.status == order.Completed:
                at = bt.num2date(order.executed.dt)
                filled.append((int((at - T0.replace(tzinfo=None)).total_seconds() // 60), order.executed.price))

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.GenericCSVData(
        dataname=str(path), dtformat="%Y-%m-%d %H:%M:%S", timeframe=bt.TimeFrame.Minutes, datetime=0, open=1,
        high=2, low=3, close=4, volume=5, openinterest=-1, headers=False))
    cerebro.addstrategy(One)
    cerebro.broker.setcash(100_000.0)
    cerebro.run()
    assert len(filled) <= 1
    return filled[0] if filled else NONE


@pytest.mark.parametrize("name", [n for n, row in ROWS.items() if row[1] is not None])
def test_limit_and_stop_limit_fills_beside_backtrader(name, tmp_path):
    bt = pytest.importorskip("backtrader")
    side, limit, stop, place_on, ours, _, _ = ROWS[name]
    theirs = backtrader_fill(bt, tmp_path, side, limit, stop, place_on)
    differs = FIRED_STOP_LIMIT_TESTED_AT_ONCE | RESTING_LIMIT_GAPPED_THROUGH
    assert theirs == differs.get(name, ours)


class BuyOnceAt(SmaCross):
    """Places one buy limit of `symbol` at `limit` on the first closed
    candle; records (status, price) of every update."""

    def __init__(self, symbol, quantity, limit):
        super().__init__()
        self.symbol, self.quantity, self.limit = symbol, quantity, limit
        self.placed = False
        self.updates = []

    async def on_candle_closed(self, trader, topic, symbol):
        if not self.placed:
            self.placed = True
            await trader.order(OrderParams(symbol=self.symbol, quantity=self.quantity, side=B, limit=self.limit,
                                           exchange=BL))

    async def on_order_update(self, trader, update):
        self.updates.append((update.status, update.price))


def test_a_limit_order_at_a_price_of_a_coin_worth_a_fraction_of_a_cent(tmp_path, monkeypatch):
    # Prices written with eight decimals: the local service lists the pair
    # with a tick of 0.00000001, so a limit at a price of the data stands.
    pepe = Symbol(base="PEPE", quote="USDT")
    rows = [("0.00001234", "0.00001240", "0.00001230", "0.00001236")] * 3 + [
        ("0.00001236", "0.00001238", "0.00001201", "0.00001210")]
    with open(tmp_path / "candles-1m-PEPE_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i, row in enumerate(rows):
            w.writerow([T0_MS + (i - 2) * MINUTE, *row, 1])
    strategy = BuyOnceAt(pepe, 1_000_000, 0.00001201)
    performance = run_with_service(
        tmp_path, lambda: backtest(strategy, end_time=T0 + dt.timedelta(minutes=2), data_count=1,
                                   initial_capital=1_000.0, candle_topics=["candles-1m-PEPE/USDT-bybit"]),
        monkeypatch)
    assert strategy.updates == [(CREATED, 0.00001201), (FILLED, 0.00001201)]
    [trade] = performance.trades["PEPEUSDT"]
    assert (trade.entry_price, trade.quantity) == (0.00001201, 1_000_000)
