"""Several accounts at once (docs/guides/several-accounts.md): one Runtime
per exchange-keys file, in one process. Each account buys 0.01 BTC with a
market order on BybitLinear on its third closed candle and closes it; each
run reports its own account's orders only.

    python examples/several_accounts.py --exchange-keys exchange-keys.json exchange-keys-2.json
"""

from __future__ import annotations

import argparse
import asyncio
import uuid

from orvane.models import Exchange, OrderParams, OrderSide, OrderUpdate, Performance, RuntimeConfig, RuntimeMode, Symbol
from orvane.runtime import Runtime, StrategyTrader

from noop_handlers import LiveHandlers, stop

TOPIC = "candles-1m-BTC/USDT-bybit"
MARKET = Exchange.BybitLinear
BTC = Symbol(base="BTC", quote="USDT")


class BuyThenClose(LiveHandlers):
    """One strategy object per account."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.candles = 0
        self.buy_id = str(uuid.uuid4())
        self.done = asyncio.Event()
        self.said: list[str] = []  # printed once every run is done, one account after the other

    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None:
        self.candles += 1
        if self.candles == 3:
            await trader.order(OrderParams(side=OrderSide.Buy, quantity=0.01, symbol=BTC, exchange=MARKET,
                                           client_order_id=self.buy_id))

    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None:
        if update.filled_size != update.size:
            return
        side = update.side.name.lower()
        self.said.append(f"{self.name}: {side} {update.filled_size:g} filled at {update.price:.1f}")
        if update.client_order_id == self.buy_id:
            position = await trader.position(MARKET, BTC)
            self.said.append(f"{self.name}: long {position.long.quantity:g}")
            await trader.close(MARKET, BTC, OrderSide.Buy, 0.01)
        else:
            self.done.set()


async def main(keys_files: list[str]) -> None:
    runs: list[asyncio.Task[Performance]] = []
    strategies = []
    for i, keys in enumerate(keys_files, 1):
        config = RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC], data_count=5,
                               active_order_interval=1, exchange_keys=keys,
                               api_key="demo-key", api_secret="demo-secret")
        strategy = BuyThenClose(f"account {i}")
        runtime = Runtime()  # one Runtime per keys file
        await runtime.connect(config, strategy)
        runs.append(asyncio.create_task(runtime.start()))
        strategies.append(strategy)
    try:
        await asyncio.wait_for(asyncio.gather(*(s.done.wait() for s in strategies)), 60)
        for strategy in strategies:
            print("\n".join(strategy.said))
    finally:
        for run in runs:
            await stop(run)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--exchange-keys", required=True, nargs="+", metavar="FILE",
                        help="the exchange-keys files, one account each")
    asyncio.run(main(parser.parse_args().exchange_keys))
