"""Sizing an order to a share of equity, on the market's quantity step: the
step read from the exchange's public list of instruments, at the address the
engine uses (docs/guides/sizing.md).

With the services of `scripts/demo --serve` running and the variables it
prints set:

    python examples/sizing.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
import json
import os
import urllib.request
from decimal import ROUND_DOWN, Decimal

from noop_handlers import BacktestHandlers
from orvane.models import Exchange, OrderParams, OrderSide, OrderUpdate, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET, BTC = Exchange.BybitLinear, Symbol("BTC", "USDT")
SHARE = Decimal("0.02")  # of equity, per entry


def bybit_linear_steps(symbol: str) -> tuple[Decimal, Decimal]:
    """The quantity step and the minimum quantity of a Bybit linear market,
    from Bybit's public instruments list at the address the engine uses."""
    base = os.environ.get("ORVANE_BYBIT_REST_URL") or "https://api.bybit.com"
    url = f"{base}/v5/market/instruments-info?category=linear&symbol={symbol}"
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url, timeout=10) as answer:
        lot = json.load(answer)["result"]["list"][0]["lotSizeFilter"]
    return Decimal(lot["qtyStep"]), Decimal(lot["minOrderQty"])


def size(equity: float, price: float, step: Decimal, minimum: Decimal) -> Decimal:
    """SHARE of equity at price, cut down to the step; 0 below the minimum."""
    quantity = (SHARE * Decimal(str(equity)) / Decimal(str(price))).quantize(step, rounding=ROUND_DOWN)
    return quantity if quantity >= minimum else Decimal(0)


class Sized(BacktestHandlers):
    def __init__(self, step: Decimal, minimum: Decimal) -> None:
        self.step, self.minimum = step, minimum
        self.close = 0.0
        self.closed = 0

    async def update_ringbuffer(self, topic: str, rows: list[dict[str, str]]) -> None:
        self.close = float(rows[-1]["close"])

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.closed += 1
        if self.closed == 3:  # an unrounded quantity: the order is cut to the step without a word
            raw = float(SHARE) * (await trader.get_balance_data(MARKET, BTC)).equity / self.close
            await trader.order(OrderParams(symbol=BTC, quantity=raw, side=OrderSide.Buy, exchange=MARKET))
            print(f"asked {raw:.6f} BTC, 2% of equity")
            await trader.close(MARKET, BTC, OrderSide.Buy, raw)
        if self.closed == 5:  # the recipe
            equity = (await trader.get_balance_data(MARKET, BTC)).equity
            quantity = size(equity, self.close, self.step, self.minimum)
            if quantity:
                await trader.order(OrderParams(symbol=BTC, quantity=float(quantity), side=OrderSide.Buy,
                                               exchange=MARKET))
                print(f"2% of equity {equity:.2f} at {self.close} is {quantity} BTC on the step, "
                      f"{float(quantity) * self.close / equity:.2%} of equity")

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        if update.status.name == "Filled":
            print(f"  {update.side.name.lower()} filled: size {update.size}")


async def main() -> None:
    step, minimum = bybit_linear_steps("BTCUSDT")
    print(f"BTCUSDT on Bybit linear: quantity step {step}, minimum {minimum}")
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], start_time=start,
        end_time=start + dt.timedelta(minutes=10), data_count=5, initial_capital=10_000.0, active_order_interval=60,
        api_key="demo-key", api_secret="demo-secret")
    runtime = Runtime()
    await runtime.connect(config, Sized(step, minimum))
    await runtime.setup_backtest()
    await runtime.start()


if __name__ == "__main__":
    asyncio.run(main())
