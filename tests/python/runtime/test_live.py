"""A live run end to end: the local data service streams the candles, the
fake exchange takes the orders of a Bybit linear account."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json

from orvane.models import Exchange, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import TOPIC, bybit_keys_file, live_config, point_at
from testing.quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
BL = Exchange.BybitLinear
# What the two orders are signed and sent as (ID: the order's client id).
MARKET_BODY = ('{"category":"linear","orderLinkId":"ID","orderType":"Market","positionIdx":"0","qty":"0.01",'
               '"reduceOnly":false,"side":"Buy","stopLoss":"45000","symbol":"BTCUSDT","takeProfit":"55000",'
               '"timeInForce":"GTC","tpslMode":"Partial"}')
LIMIT_BODY = ('{"category":"linear","orderLinkId":"ID","orderType":"Limit","positionIdx":"0","price":"49000",'
              '"qty":"0.02","reduceOnly":false,"side":"Buy","stopLoss":"47000","symbol":"BTCUSDT",'
              '"takeProfit":"52000","timeInForce":"GTC","tpslMode":"Partial"}')


class LiveTrader(QuietStrategy):
    """On the first closed candle: a market and a limit order, each with a
    take-profit and a stop-loss. Once the limit shows among the active
    orders: position, balance and book, then the limit is cancelled."""

    def __init__(self):
        self.calls = []
        self.market = None
        self.limit = None
        self.seen_active = None
        self.answers = {}
        self.done = asyncio.Event()
        self.failure = None

    async def on_init(self, trader):
        self.calls.append("on_init")

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.calls.append(("initialize_ringbuffer", len(data_map[TOPIC])))

    async def initialize_split_ringbuffer(self, topics, count, data_map):
        pass

    async def update_ringbuffer(self, topic, rows):
        pass

    async def update_split_ringbuffer(self, topic, rows):
        return False

    async def on_candle_closed(self, trader, topic, symbol):
        if self.market is not None:
            return
        btc = Symbol("BTC", "USDT")
        try:
            self.market = await trader.open(BL, btc, OrderSide.Buy, 0.01, take_profit=55000.0, stop_loss=45000.0)
            self.limit = await trader.open(BL, btc, OrderSide.Buy, 0.02, limit=49000.0,
                                           take_profit=52000.0, stop_loss=47000.0)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
            self.done.set()

    async def on_order_update(self, trader, update):
        self.calls.append(("on_order_update", update.client_order_id, str(update.status)))

    async def on_active_order_interval(self, trader, orders):
        if self.limit is None or self.seen_active is not None:
            return
        ids = [o.client_order_id for o in orders]
        if self.limit.client_order_id not in ids:
            return
        self.seen_active = ids
        btc = Symbol("BTC", "USDT")
        try:
            self.answers["position"] = await trader.position(BL, btc)
            self.answers["balance"] = await trader.get_balance_data(BL, btc)
            self.answers["book"] = await trader.get_order_book(BL, btc)
            self.answers["cancel"] = await trader.cancel(BL, btc, self.limit.client_order_id)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e
        self.done.set()

    def on_shutdown(self):
        self.calls.append("on_shutdown")


def signature(headers, payload):
    origin = headers["X-BAPI-TIMESTAMP"] + headers["X-BAPI-API-KEY"] + headers["X-BAPI-RECV-WINDOW"] + payload
    return hmac.new(BYBIT_SECRET.encode(), origin.encode(), hashlib.sha256).hexdigest()


def test_a_live_run_trades_on_the_fake_exchange_and_stops_cleanly(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    strategy = LiveTrader()

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            point_at(monkeypatch, service, exchange)
            config = live_config(keys, DATA_KEY, DATA_SECRET)
            runtime = Runtime()
            await runtime.connect(config, strategy)
            run = asyncio.ensure_future(runtime.start())
            await service.control.wait_subscribed(1, timeout=20)
            # Closed candles at once, until the strategy has placed its orders.
            for _ in range(100):
                if strategy.limit is not None or strategy.done.is_set() or run.done():
                    break
                await service.control.emit_now()
                await asyncio.sleep(0.1)
            await asyncio.wait_for(strategy.done.wait(), 20)
            run.cancel()
            try:
                await run
            except asyncio.CancelledError:
                pass
            seen = len(exchange.control.requests)
            await asyncio.sleep(2.5)  # longer than the active-order interval
            return list(exchange.control.requests), seen
        finally:
            await exchange.close()
            await service.close()

    requests, seen = asyncio.run(main())
    assert strategy.failure is None, strategy.failure
    assert len(requests) == seen, requests[seen:]  # nothing reached the exchange after the run

    assert strategy.calls[:2] == ["on_init", ("initialize_ringbuffer", 3)]
    # Exactly what was signed and sent for the two orders.
    created = [r for r in requests if r["path"] == "/v5/order/create"]
    assert len(created) == 2
    for r in created:
        assert r["headers"]["X-BAPI-API-KEY"] == BYBIT_KEY
        assert r["headers"]["X-BAPI-SIGN"] == signature(r["headers"], r["body"])
        assert "Referer" not in r["headers"]
    market_id, limit_id = strategy.market.client_order_id, strategy.limit.client_order_id
    assert [r["body"] for r in created] == [
        MARKET_BODY.replace("ID", market_id),
        LIMIT_BODY.replace("ID", limit_id),
    ]

    assert strategy.seen_active == [market_id, limit_id]  # every open is tracked
    position = strategy.answers["position"]
    assert position.long.quantity == 0.01 and position.long.avg_price == 50000.0
    assert strategy.answers["balance"].coin == "USDT"
    assert strategy.answers["book"] is not None
    assert strategy.answers["cancel"].client_order_id == limit_id
    cancelled = [json.loads(r["body"]) for r in requests if r["path"] == "/v5/order/cancel"]
    assert cancelled == [{"category": "linear", "symbol": "BTCUSDT", "orderLinkId": limit_id}]
    paths = {r["path"] for r in requests}
    assert {"/v5/position/list", "/v5/account/wallet-balance", "/v5/market/orderbook",
            "/v5/market/instruments-info"} <= paths
