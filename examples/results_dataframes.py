"""A backtest's results as pandas DataFrames, and its equity curve, from the
calls that exist (docs/guides/results-as-dataframes.md): Performance.trades,
the order updates, and get_balance_data after every candle.

The strategy is examples/sma_cross.py's, over two days; the recipe is the
subclass that records, and the functions that make the tables.

    python examples/results_dataframes.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
from collections import deque
from typing import Any

import pandas as pd

from orvane.models import Exchange, OrderUpdate, Performance, Symbol
from orvane.runtime import StrategyTrader

from sma_cross import TOPIC, Rows, SmaCross, backtest_config, run_backtest

MARKET = Exchange.BybitLinear
TAKER_FEE = 0.00055  # a market order's fee on the market, a share of what it trades


class Recorded(SmaCross):
    """SmaCross, recording its order updates and its balance per candle."""

    def __init__(self) -> None:
        super().__init__()
        self.candle_end = 0  # the last closed candle's end_time, in ms
        self.balances: list[dict[str, object]] = []

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        await super().update_ringbuffer(topic, rows)
        if topic == TOPIC:
            self.candle_end = int(rows[-1]["end_time"])

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        await super().on_candle_closed(trader, topic, symbol)
        balance = await trader.get_balance_data(MARKET, symbol)
        self.balances.append({"time": self.candle_end, "wallet_balance": balance.wallet_balance,
                              "equity": balance.equity, "unrealised_pnl": balance.unrealised_pnl,
                              "close": self.last_close})


def trades_frame(performance: Performance) -> pd.DataFrame:
    """One row per trade of Performance.trades: pair, side, quantity, price, time."""
    rows = [{"pair": pair, "side": t.side.name.lower(), "quantity": t.quantity, "price": t.entry_price,
             "time": t.entry_time} for pair, trades in performance.trades.items() for t in trades]
    frame = pd.DataFrame(rows, columns=["time", "pair", "side", "quantity", "price"])
    frame["time"] = pd.to_datetime(frame["time"], unit="ms", utc=True)  # entry_time is in ms
    return frame


def updates_frame(updates: list[OrderUpdate]) -> pd.DataFrame:
    """One row per order update, in the order they came."""
    return pd.DataFrame([{
        "updated_time": u.updated_time, "client_order_id": u.client_order_id,
        "exchange_order_id": u.exchange_order_id, "type": u.order_type.name.lower(),
        "side": u.side.name.lower(), "status": u.status.name, "size": u.size,
        "filled_size": u.filled_size, "price": u.price, "reduce_only": u.is_reduce_only,
    } for u in updates])


def equity_frame(balances: list[dict[str, object]]) -> pd.DataFrame:
    """The equity curve: the balance after every candle, indexed by time,
    with the drawdown from the highest equity so far."""
    frame = pd.DataFrame(balances)
    frame["time"] = pd.to_datetime(frame["time"], unit="ms", utc=True)
    frame = frame.set_index("time")
    frame["drawdown"] = frame["equity"] / frame["equity"].cummax() - 1
    return frame


def with_fees_and_holding(curve: pd.DataFrame, trades: pd.DataFrame, fee_rate: float,
                          capital: float) -> pd.DataFrame:
    """The curve with the fees a market would have charged taken off (each
    fill's price times quantity times `fee_rate`, summed up to each candle)
    and, beside it, the capital held in the pair from the first close on."""
    fees = trades["price"] * trades["quantity"] * fee_rate
    paid = fees.groupby(trades["time"]).sum().cumsum()
    curve["fees"] = paid.reindex(curve.index, method="ffill").fillna(0.0)
    curve["after_fees"] = curve["equity"] - curve["fees"]
    curve["buy_and_hold"] = capital * curve["close"] / curve["close"].iloc[0]
    return curve


def round_trips_frame(trades: pd.DataFrame) -> pd.DataFrame:
    """The round trips of the fills of trades_frame: per pair, each fill
    closes the oldest open fills of the other side first (FIFO), and what it
    does not close opens a position. One row per fill closed (or the part
    of it): direction, quantity, entry and exit time and price, profit."""
    rows = []
    lots: dict[str, deque[dict[str, Any]]] = {}  # per pair, the open fills, oldest first
    for fill in trades.sort_values("time", kind="stable").to_dict("records"):
        pair, left = str(fill["pair"]), float(fill["quantity"])
        open_fills = lots.setdefault(pair, deque())
        while left > 1e-12 and open_fills and open_fills[0]["side"] != fill["side"]:
            lot = open_fills[0]
            closed = min(left, lot["quantity"])
            sign = 1 if lot["side"] == "buy" else -1
            rows.append({"pair": pair, "direction": "long" if sign > 0 else "short", "quantity": closed,
                         "entry_time": lot["time"], "entry_price": lot["price"], "exit_time": fill["time"],
                         "exit_price": fill["price"], "profit": sign * (fill["price"] - lot["price"]) * closed})
            lot["quantity"] -= closed
            left -= closed
            if lot["quantity"] <= 1e-12:
                open_fills.popleft()
        if left > 1e-12:
            open_fills.append({"side": fill["side"], "quantity": left, "price": fill["price"], "time": fill["time"]})
    return pd.DataFrame(rows, columns=["pair", "direction", "quantity", "entry_time", "entry_price", "exit_time",
                                       "exit_price", "profit"])


async def main() -> None:
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    strategy = Recorded()
    performance = await run_backtest(backtest_config(start, start + dt.timedelta(days=2)), strategy)

    trades = trades_frame(performance)
    updates = updates_frame(strategy.updates)  # SmaCross keeps every update it gets
    curve = with_fees_and_holding(equity_frame(strategy.balances), trades, TAKER_FEE, 10_000.0)
    trips = round_trips_frame(trades)
    print(trades.head(4).to_string(index=False))
    print(trips[["direction", "quantity", "entry_price", "exit_price", "profit"]].head(2).round(2)
          .to_string(index=False))
    print(updates[["client_order_id", "type", "side", "status", "filled_size", "price"]].head(4).to_string(index=False))
    print(curve[["equity", "drawdown", "fees", "after_fees", "buy_and_hold"]].tail(3).round(2).reset_index()
          .to_string(index=False))
    print(f"{len(trades)} fills, {len(trips)} round trips ({(trips['profit'] > 0).sum()} won), realised profit "
          f"{trips['profit'].sum():.2f}; {len(updates)} updates, {len(curve)} candles; "
          f"final equity {curve['equity'].iloc[-1]:.2f}, largest drawdown {curve['drawdown'].min():.2%}")


if __name__ == "__main__":
    asyncio.run(main())
