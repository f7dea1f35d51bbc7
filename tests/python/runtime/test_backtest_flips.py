"""An order that flips a position fills its whole size, exactly: the part
that closes and the part that opens add up on the decimals, not in binary
(0.02 + 0.15 is 0.16999999999999998 there). Long `held` at candle 0's close,
then an order of `size` the other way, by market order, resting limit and
stop-market; every such pair here is one whose binary sum misses."""

from __future__ import annotations

import pytest

from orvane.models import Direction, OrderSide, OrderStatus

import datetime as dt

from test_backtest_fills import BL, BTC, CANDLES, PlaceOnce, candle_closing_at, order_params, write_candles
from test_runtime import MINUTE, T0, backtest, run_with_service

B, S = OrderSide.Buy, OrderSide.Sell
SIZES = [(0.02, 0.17), (0.1, 0.3), (0.07, 0.21)]
# The flipping sell as (limit, stop) and the candle and price it fills at
# on the fill table's candles (candle 1 ranges 98..102).
FLIPS = {
    "market": ((None, None), 0, 100),
    "resting limit": ((101.5, None), 1, 101.5),
    "stop-market": ((None, (98.5, Direction.Down)), 1, 98.5),
}


class Flip(PlaceOnce):
    async def on_candle_closed(self, trader, topic, symbol):
        await super().on_candle_closed(trader, topic, symbol)
        if self.closed == 2:
            self.position = await trader.position(BL, BTC)

    async def on_order_update(self, trader, update):
        await super().on_order_update(trader, update)
        self.last = getattr(self, "last", {})
        self.last[update.client_order_id] = (update.filled_size, update.remain_size)


@pytest.mark.parametrize("held, size", SIZES)
@pytest.mark.parametrize("kind", FLIPS)
def test_a_flip_fills_its_whole_size(kind, held, size, tmp_path, monkeypatch):
    (limit, stop), candle, price = FLIPS[kind]

    async def place(trader):
        long = order_params(B, None, None)
        long.quantity = held
        await trader.order(long)
        flip = order_params(S, limit, stop)
        flip.quantity = size
        await trader.order(flip)

    strategy = Flip(0, place)
    end = T0 + dt.timedelta(milliseconds=len(CANDLES) * MINUTE)
    performance = run_with_service(
        write_candles(tmp_path),
        lambda: backtest(strategy, end_time=end, data_count=1, initial_capital=100_000.0,
                         candle_topics=["candles-1m-BTC/USDT-bybit"]), monkeypatch)
    fills = [(candle_closing_at(t.entry_time, MINUTE), t.side, t.entry_price, t.quantity)
             for t in performance.trades["BTCUSDT"]]
    long_id, flip_id = strategy.statuses
    assert strategy.statuses[flip_id][-1] == OrderStatus.Filled
    assert OrderStatus.PartiallyFilledCancelled not in strategy.statuses[flip_id]
    assert strategy.last[flip_id] == (size, 0.0)
    assert fills == [(0, B, 100, held), (candle, S, price, size)]
    assert strategy.position.short.quantity == round(size - held, 8)
    assert strategy.position.long.quantity == 0.0
