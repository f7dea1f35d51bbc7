"""What a backtest strategy is told about its orders: a hand-worked candle
sequence through the Python API, every number worked out in the comments."""

from __future__ import annotations

import csv
import datetime as dt

from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, Symbol

from test_runtime import MINUTE, T0, T0_MS, SmaCross, backtest, run_with_service

BL = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")

# Played candles 1..6 as (open, high, low, close); candle k starts at
# T0 + (k - 1) minutes. Two more before them feed the warm-up.
CANDLES = [
    (100, 101, 99, 100),
    (110, 112, 105, 110),
    (90, 92, 88, 91),  # opens below the stop-loss at 95: a gap
    (90, 91, 89, 90),
    (100, 101, 99, 100),
    (100, 101, 99, 100),
]


def write_candles(tmp_path):
    with open(tmp_path / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i, (o, h, lo, c) in enumerate([(100, 101, 99, 100)] * 2 + CANDLES):
            w.writerow([T0_MS + (i - 2) * MINUTE, o, h, lo, c, 1])
    return tmp_path


def params(side, quantity, reduce=False, client_order_id=None, limit=None):
    return OrderParams(symbol=BTC, quantity=quantity, side=side, reduce=reduce, limit=limit,
                       client_order_id=client_order_id, exchange=BL)


class Script(SmaCross):
    """Acts on each closed candle and records every event and refusal."""

    def __init__(self):
        super().__init__()
        self.rows = 0  # candles handed to the ring buffer: the one events belong to
        self.candles = 0
        self.events = []
        self.errors = []
        self.balances = []
        self.listed = []
        # The ids the engine makes (open's protective orders, close's own
        # order), named in the order they first appear.
        self.labels = iter(["tp1", "sl1", "tp2", "sl2", "close"])
        self.names = {}

    async def attempt(self, call):
        try:
            await call
        except Exception as e:  # noqa: BLE001
            self.errors.append(str(e))

    async def update_ringbuffer(self, topic, rows):
        self.rows += 1
        await super().update_ringbuffer(topic, rows)

    async def on_init(self, trader):
        # Before the first candle a market and a limit order fail alike.
        await self.attempt(trader.order(params(OrderSide.Buy, 1)))
        await self.attempt(trader.order(params(OrderSide.Buy, 1, limit=95.0)))

    async def on_candle_closed(self, trader, topic, symbol):
        self.candles += 1
        k = self.candles
        if k == 1:
            # 15 at 100 costs 1500 of the 1000: refused, nothing booked.
            await self.attempt(trader.order(params(OrderSide.Buy, 15)))
            # Long 2 at 100 (1000 - 200 = 800), take-profit 130, stop-loss 95.
            await trader.open(BL, BTC, OrderSide.Buy, 2, client_order_id="long", take_profit=130.0,
                              stop_loss=95.0)
            await trader.order(params(OrderSide.Buy, 1, client_order_id="far", limit=50.0))  # 750
            # The stop-loss waits at its trigger.
            self.listed = [o.params.price for o in await trader.get_open_orders(BL, BTC)]
        elif k == 2:
            # Sell 1 of the 2 at 110: C = 100, profit 10: 750 + 110 = 860.
            # The cancel gives back the 50: 910.
            await trader.order(params(OrderSide.Sell, 1, reduce=True, client_order_id="part"))
            await trader.cancel(BL, BTC, "far")
            await self.attempt(trader.cancel(BL, BTC, "far"))
        elif k == 3:
            # The stop-loss (2) fired at the open 90 with 1 held: C = 100,
            # profit -10: 910 + 90 = 1000.
            pass
        elif k == 4:
            # Nothing to reduce: refused at the call, as close() with no
            # position.
            await self.attempt(trader.order(params(OrderSide.Sell, 5, reduce=True, client_order_id="flat")))
            await self.attempt(trader.close(BL, BTC, OrderSide.Buy, 1))
            # Short 3 at 90 (1000 - 270 = 730), then closed at 90: C = 270,
            # no profit: 1000; its take-profit and stop-loss are swept.
            await trader.open(BL, BTC, OrderSide.Sell, 3, client_order_id="short", take_profit=80.0,
                              stop_loss=100.0)
            await trader.close(BL, BTC, OrderSide.Sell, 3)
        elif k == 5:
            # Long 2 at 100 (800); selling 5 reduce-only trades the 2 held:
            # C = 200, no profit: 1000.
            await trader.order(params(OrderSide.Buy, 2, client_order_id="b"))
            await trader.order(params(OrderSide.Sell, 5, reduce=True, client_order_id="r"))
            await self.attempt(trader.cancel(BL, BTC, "b"))
        self.balances.append(await trader.get_current_available_balance(BL, BTC))

    async def on_order_update(self, trader, update):
        cid = update.client_order_id
        if cid not in self.names:
            self.names[cid] = cid if cid in ("long", "far", "part", "short", "flat", "b", "r") else next(self.labels)
        self.events.append((self.rows, self.names[cid], update.status, update.filled_size,
                            update.remain_size, update.price))


def test_every_order_event_matches_what_traded(tmp_path, monkeypatch):
    strategy = Script()
    end = T0 + dt.timedelta(minutes=len(CANDLES))
    run_with_service(write_candles(tmp_path), lambda: backtest(strategy, end_time=end, data_count=1, initial_capital=1000.0), monkeypatch)

    assert strategy.candles == 6
    S = OrderStatus
    no_price = "Failed strategy order: No market price for BTC/USDT: no candle received yet"
    assert strategy.errors == [
        no_price,
        no_price,
        "Failed strategy order: Insufficient balance for BTC/USDT on bybit_linear: opening 15 at 100 costs 1500, "
        "the available balance is 1000",
        'Failed cancel order: Order with ClientOrderId("far") has already been cancelled',
        "Failed strategy order: The order for BTC/USDT on bybit_linear was not sent: a reduce-only sell needs a "
        "long position to reduce, and there is none",
        "Failed close order: The order for BTC/USDT on bybit_linear was not sent: a reduce-only sell needs a "
        "long position to reduce, and there is none",
        'Failed cancel order: Order with ClientOrderId("b") has already been filled',
    ]
    # The stop-losses report their triggers until they fire.
    assert strategy.listed == [130.0, 95.0, 50.0]
    created = {e[1]: e[5] for e in strategy.events if e[2] == S.Created}
    assert (created["sl1"], created["sl2"]) == (95.0, 100.0)
    # Every event but the placements, by candle.
    events = {}
    for k, *event in strategy.events:
        if event[1] != S.Created:
            events.setdefault(k, []).append(tuple(event))
    # The full close at candle 4 sweeps the take-profit and stop-loss in the
    # order of their (generated) ids.
    events[4][2:] = sorted(events[4][2:], key=lambda e: e[0])
    assert events == {
        1: [("long", S.Filled, 2, 0, 100)],
        2: [("part", S.Filled, 1, 0, 110), ("far", S.Cancelled, 0, 1, 50)],
        # The gap: the stop-loss fills the 1 left at the open and ends at the
        # price it filled at, then its take-profit goes.
        3: [("sl1", S.Triggered, 0, 2, 90), ("sl1", S.PartiallyFilled, 1, 1, 90),
            ("sl1", S.PartiallyFilledCancelled, 1, 1, 90), ("tp1", S.Cancelled, 0, 2, 130)],
        4: [("short", S.Filled, 3, 0, 90), ("close", S.Filled, 3, 0, 90),
            ("sl2", S.Cancelled, 0, 3, 100), ("tp2", S.Cancelled, 0, 3, 80)],
        5: [("b", S.Filled, 2, 0, 100), ("r", S.PartiallyFilled, 2, 3, 100),
            ("r", S.PartiallyFilledCancelled, 2, 3, 100)],
    }
    assert strategy.balances == [750, 910, 1000, 1000, 1000, 1000]
