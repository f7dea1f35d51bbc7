"""The manager runtime (docs/guides/manager-runtime.md): the accounts of an
exchange-keys file traded without a data feed. It reads the balance and the
position, places a limit buy far below the market, waits until the
active-order list shows it, cancels it and stops.

    python examples/manager.py --exchange-keys exchange-keys.json
"""

from __future__ import annotations

import argparse
import asyncio
import uuid

from orvane.manager_runtime import ManagerRuntime
from orvane.models import ActiveOrder, Exchange, ManagerRuntimeConfig, OrderSide, OrderStatus, OrderUpdate, Symbol

from noop_handlers import stop

MARKET = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")


class Handler:
    """A manager's handler: a strategy's handlers without `trader` and
    without candles."""

    def __init__(self, order_id: str) -> None:
        self.order_id = order_id
        self.created = asyncio.Event()
        self.listed = asyncio.Event()
        self.cancelled = asyncio.Event()

    async def on_init(self) -> None:
        pass

    async def on_order_update(self, update: OrderUpdate) -> None:
        if update.client_order_id == self.order_id:
            if update.status == OrderStatus.Created:
                self.created.set()
            elif update.status == OrderStatus.Cancelled:
                self.cancelled.set()

    async def on_active_order_interval(self, orders: list[ActiveOrder]) -> None:
        if any(o.client_order_id == self.order_id for o in orders):
            self.listed.set()


async def main(exchange_keys: str) -> None:
    order_id = str(uuid.uuid4())
    handler = Handler(order_id)
    manager = ManagerRuntime()
    await manager.connect(ManagerRuntimeConfig(exchange_keys_path=exchange_keys, active_order_interval=1), handler)
    trader = manager.retrieve_strategy_trader()  # serves requests from connect() on
    run = asyncio.create_task(manager.start())   # the handler's updates, until cancelled
    try:
        balance = await trader.get_balance_data(MARKET, BTC)
        position = await trader.position(MARKET, BTC)
        print(f"balance {balance.wallet_balance:.1f} {balance.coin}, long {position.long.quantity:g}, "
              f"short {position.short.quantity:g}")
        info = await trader.get_symbol_info(MARKET, BTC)  # the manager's trader alone answers it
        print(f"BTC/USDT price step {info.tick_size:g}, quantity from {info.min_qty:g}")
        await trader.open(MARKET, BTC, OrderSide.Buy, 0.01, limit=20_000.0, client_order_id=order_id)
        await asyncio.wait_for(handler.created.wait(), 30)
        print("on_order_update: Created")
        await asyncio.wait_for(handler.listed.wait(), 30)
        print("on_active_order_interval lists it; cancelling")
        await trader.cancel(MARKET, BTC, order_id)
        await asyncio.wait_for(handler.cancelled.wait(), 30)
        print("on_order_update: Cancelled")
    finally:
        await stop(run)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exchange-keys", required=True)
    asyncio.run(main(parser.parse_args().exchange_keys))
