"""The moving-average strategy's orders, live on BybitLinear.

It keeps the averages of examples/sma_cross.py from the live candles and, on
the third closed candle, walks through one round of live orders: a limit buy
resting below the slow average, cancelled once the active-order list shows
it; then a market buy and a reduce-only market sell, each reported filled.
It prints every order update and active-order list it acts on, then stops.

It places real orders: run it against the local fake exchange (see README.md,
"Quick start: live trading on this machine"), which `scripts/demo --live`
starts for it:

    python examples/live_sma.py --exchange-keys exchange-keys.json
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime as dt
import logging
import os
import sys
import uuid
from collections.abc import Awaitable
from typing import Any

from orvane.models import (ActiveOrder, Exchange, OrderParams, OrderSide, OrderType, OrderUpdate, RuntimeConfig,
                           RuntimeMode, Symbol)
from orvane.runtime import Runtime, StrategyTrader

from sma_cross import TOPIC, SmaCross

MARKET = Exchange.BybitLinear
QUANTITY = 0.01
# The walk-through starts on this closed candle of the run: the private
# order stream logs in and subscribes in the run's first second or two, and
# the updates of an order placed before that are not reported.
START_CANDLE = 3


def show(text: str) -> None:
    """One line out, at once: in step with the engine's log records on stderr."""
    print(text, flush=True)


def describe(update: OrderUpdate) -> str:
    """The update in one line: "limit buy 0.01 BTC/USDT at 39237.1: Created",
    "market buy 0.01 BTC/USDT: Filled 0.01 at 40000.0"."""
    kind = "limit" if update.order_type == OrderType.Limit else "market"
    text = f"{kind} {update.side.name.lower()} {update.size:g} {update.symbol.base}/{update.symbol.quote}"
    if kind == "limit":
        text += f" at {update.price:.1f}"
    text += f": {update.status.name}"
    if update.filled_size:
        text += f" {update.filled_size:g} at {update.price:.1f}"
    return text


class LiveSma(SmaCross):
    """SmaCross's averages; its orders are the walk-through below, one step
    per event, so the output comes in the same order every run."""

    def __init__(self) -> None:
        super().__init__()
        self.step = "wait for a closed candle"
        self.symbol = Symbol(base="BTC", quote="USDT")
        self.ids: dict[str, str] = {}  # client order id -> the order's role
        self.finished = asyncio.Event()
        self.failure: BaseException | None = None

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.candles += 1
        if self.last_close is None:
            return
        self._push(self.last_close)
        if self.step != "wait for a closed candle" or self.candles < START_CANDLE or len(self.closes) < self.slow:
            return
        fast, slow = self.fast_sum / self.fast, self.slow_sum / self.slow
        show(f"candle closed: {symbol.base}/{symbol.quote} close {self.last_close:.1f}, "
              f"fast average {fast:.1f}, slow average {slow:.1f}")
        self.step = "limit buy placed"
        await self.place(trader, "limit buy", side=OrderSide.Buy, limit=round(slow * 0.98, 1))

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        role = self.ids.get(update.client_order_id)
        if role is None:
            return
        show(f"on_order_update: {describe(update)}")
        if role == "closing sell" and update.filled_size == QUANTITY:
            position = await trader.position(MARKET, self.symbol)
            show(f"position after the sell: long {position.long.quantity:g}, short {position.short.quantity:g}")
            self.finished.set()
        elif role == "market buy" and update.filled_size == QUANTITY:
            position = await trader.position(MARKET, self.symbol)
            show(f"position after the buy: long {position.long.quantity:g} at {position.long.avg_price:.1f}")
            self.step = "closing sell placed"
            await self.place(trader, "closing sell", side=OrderSide.Sell, reduce=True)

    async def on_active_order_interval(self, trader: StrategyTrader, orders: list[ActiveOrder]) -> None:
        listed = [self.ids.get(o.client_order_id, "another order") for o in orders]
        if self.step == "limit buy placed" and "limit buy" in listed:
            show(f"on_active_order_interval: {', '.join(listed)}")
            self.step = "limit buy cancelled"
            limit_id = next(i for i, role in self.ids.items() if role == "limit buy")
            await self.act(trader.cancel(MARKET, self.symbol, limit_id))
        elif self.step == "limit buy cancelled" and "limit buy" not in listed:
            show(f"on_active_order_interval: {', '.join(listed) or 'no active orders'}")
            self.step = "market buy placed"
            await self.place(trader, "market buy", side=OrderSide.Buy)

    async def place(self, trader: StrategyTrader, role: str, **params: Any) -> None:
        """Places an order under a client order id of its own, known before
        the exchange's first update for it can arrive."""
        client_order_id = str(uuid.uuid4())
        self.ids[client_order_id] = role
        await self.act(trader.order(OrderParams(symbol=self.symbol, quantity=QUANTITY, exchange=MARKET,
                                                client_order_id=client_order_id, **params)))

    async def act(self, request: Awaitable[object]) -> None:
        """Awaits an order request; a failure ends the run."""
        try:
            await request
        except Exception as e:  # noqa: BLE001 - reported by main
            self.failure = e
            self.finished.set()


def live_config(exchange_keys: str, api_key: str, api_secret: str, testnet: bool = False) -> RuntimeConfig:
    return RuntimeConfig(
        mode=RuntimeMode.LiveTestnet if testnet else RuntimeMode.Live, datasource_topics=[],
        candle_topics=[TOPIC], data_count=30, active_order_interval=1, exchange_keys=exchange_keys,
        api_key=api_key, api_secret=api_secret)


async def run_live(config: RuntimeConfig, strategy: LiveSma, timeout: float) -> bool:
    """Whether the walk-through ended; False when the run was stopped first
    (Ctrl-C or SIGTERM: its start() returns then)."""
    runtime = Runtime()
    await runtime.connect(config, strategy)
    run = asyncio.create_task(runtime.start())  # runs until cancelled (or Ctrl-C)
    finished = asyncio.create_task(strategy.finished.wait())
    try:
        done, _ = await asyncio.wait({run, finished}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        if run in done:
            run.result()  # the run's error, if it failed
            return False
        if not done:
            raise TimeoutError(f"the walk-through did not finish within {timeout:g} s (step: {strategy.step})")
        if strategy.failure is not None:
            raise strategy.failure
        return True
    finally:
        finished.cancel()
        run.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await run


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--exchange-keys", required=True, help="the exchange-keys file")
    parser.add_argument("--api-key", default="demo-key", help="the data service's key")
    parser.add_argument("--api-secret", default="demo-secret", help="the data service's secret")
    parser.add_argument("--testnet", action="store_true", help="RuntimeMode.LiveTestnet (test network keys)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for the walk-through")
    args = parser.parse_args()
    if not os.environ.get("ORVANE_BYBIT_REST_URL") or not os.environ.get("ORVANE_BYBIT_WS_URL"):
        print("ORVANE_BYBIT_REST_URL and ORVANE_BYBIT_WS_URL are not set: this example would trade on Bybit "
              "itself. Start the local fake exchange (scripts/demo --live) or set them.", file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    strategy = LiveSma()
    started = dt.datetime.now()
    ended = asyncio.run(run_live(live_config(args.exchange_keys, args.api_key, args.api_secret, args.testnet),
                                 strategy, args.timeout))
    took = (dt.datetime.now() - started).total_seconds()
    if not ended:
        show(f"stopped after {took:.1f} s, at step {strategy.step!r}, before the walk-through ended")
        return 1
    show(f"done in {took:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
