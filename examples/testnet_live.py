"""A live run on a test network with an exchange-keys file
(docs/guides/live-on-a-test-network.md): on its third closed candle it
places a limit buy 2% below the close on BybitLinear, cancels it once the
active-order list shows it, and stops when the cancel is reported.

    python examples/testnet_live.py --exchange-keys exchange-keys-testnet.json
"""

from __future__ import annotations

import argparse
import asyncio
import uuid

from orvane.models import (ActiveOrder, Exchange, OrderParams, OrderSide, OrderStatus, OrderUpdate, RuntimeConfig,
                           RuntimeMode, Symbol)
from orvane.runtime import Runtime, StrategyTrader

from noop_handlers import LiveHandlers, Rows, stop

TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")


class RestAndCancel(LiveHandlers):
    def __init__(self) -> None:
        self.close = 0.0
        self.candles = 0
        self.order_id = str(uuid.uuid4())  # our client order id, known before the first update
        self.placed = False
        self.created = False
        self.cancelling = False
        self.done = asyncio.Event()

    async def on_init(self, trader: StrategyTrader) -> None:
        balance = await trader.get_balance_data(MARKET, BTC)
        print(f"on_init: {balance.coin} available {balance.available_balance:.1f}")

    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None:
        print(f"history: {len(data_map[TOPIC])} candles")

    async def update_ringbuffer(self, topic: str, rows: Rows) -> None:
        self.close = float(rows[-1]["close"])

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.candles += 1
        if self.candles == 3 and not self.placed:
            self.placed = True
            price = round(self.close * 0.98, 1)
            print(f"candle closed at {self.close:.1f}: limit buy 0.01 at {price:.1f}")
            await trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=MARKET,
                                           limit=price, client_order_id=self.order_id))

    async def on_active_order_interval(self, trader: StrategyTrader, orders: list[ActiveOrder]) -> None:
        if self.created and not self.cancelling and any(o.client_order_id == self.order_id for o in orders):
            self.cancelling = True
            print("on_active_order_interval: the limit buy rests; cancelling it")
            await trader.cancel(MARKET, BTC, self.order_id)

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        if update.client_order_id != self.order_id:
            return  # another order of the account
        print(f"on_order_update: {update.status.name}")
        if update.status == OrderStatus.Created:
            self.created = True
        elif update.status == OrderStatus.Cancelled:
            self.done.set()

    def on_shutdown(self) -> None:
        print("on_shutdown")


async def main(exchange_keys: str) -> None:
    config = RuntimeConfig(
        mode=RuntimeMode.LiveTestnet,  # takes the keys file's testnet and demo entries
        datasource_topics=[], candle_topics=[TOPIC], data_count=5,
        active_order_interval=1,       # seconds between two on_active_order_interval
        exchange_keys=exchange_keys, api_key="demo-key", api_secret="demo-secret")
    strategy = RestAndCancel()
    runtime = Runtime()
    await runtime.connect(config, strategy)
    run = asyncio.create_task(runtime.start())  # a live run goes on until cancelled
    try:
        await asyncio.wait_for(strategy.done.wait(), 60)
    finally:
        await stop(run)  # cancels the run's task: on_shutdown, and start() ends


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exchange-keys", required=True)
    asyncio.run(main(parser.parse_args().exchange_keys))
