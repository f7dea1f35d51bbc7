"""What a backtest answers about a market, through the Python API: a market
no candle topic feeds holds nothing of the pair and takes no cancel, the
balance names the market asked about, a market price must be one the market
offered, and a post-only order needs a limit."""

from __future__ import annotations

import pytest

from orvane.models import Direction, Exchange, OrderParams, OrderStatus, StopParams, Symbol, TimeInForce

from test_backtest_entry import BTC, MARKETS, B, S, Script, params, run

BL = Exchange.BybitLinear
UNFED = [Exchange.BinanceLinear, Exchange.OkxLinear, Exchange.BybitSpot]
STOP_MARKETS = ("bybit", "zoomex")  # the markets of these that take stop orders


def unfed_text(exchange, pair="BTC/USDT"):
    return (f"no market data for {exchange.name} {pair} in this backtest: orders fill only on the markets its "
            f"candle topics feed, {pair} on BybitLinear")


# One BybitLinear topic, long 1 and a sell limit resting: every other market
# answers for itself (flat, no orders, a cancel refused as an order there
# is), and the Bybit books are untouched by the calls made there.
def test_a_market_no_candle_topic_feeds_answers_for_itself(tmp_path, monkeypatch):
    doge = Symbol(base="DOGE", quote="USDT")

    async def act(self, trader):
        await self.call(trader.order(params(BL, B, client_order_id="long")))
        await self.call(trader.order(params(BL, S, 110.0, "rests")))
        self.seen = {}
        for exchange in UNFED:
            self.seen[exchange] = (await trader.position(exchange, BTC), await trader.all_position(exchange),
                                   await trader.get_open_orders(exchange, BTC),
                                   await trader.get_balance_data(exchange, BTC))
            await self.call(trader.cancel(exchange, BTC, "rests"))
        self.doge = (await trader.position(BL, doge), await trader.get_open_orders(BL, doge))
        await self.call(trader.cancel(BL, doge, "rests"))

    async def later(self, trader):
        self.bybit = (await trader.position(BL, BTC), await trader.all_position(BL),
                      await trader.get_open_orders(BL, BTC), await trader.get_balance_data(BL, BTC))

    strategy = Script(act, later)
    run(tmp_path, monkeypatch, strategy)
    assert strategy.refusals == [f"Failed cancel order: {unfed_text(e)}" for e in UNFED] + [
        "Failed cancel order: no market data for BybitLinear DOGE/USDT in this backtest: no candle topic of the run "
        "names DOGE/USDT"]
    for exchange, (position, positions, orders, balance) in strategy.seen.items():
        assert (position.long.quantity, position.short.quantity) == (0.0, 0.0), exchange
        assert positions == [] and orders == [], exchange
        assert balance.exchange == exchange
    position, orders = strategy.doge
    assert (position.symbol, position.long.quantity, position.short.quantity, orders) == (doge, 0.0, 0.0, [])

    position, positions, orders, balance = strategy.bybit
    assert (position.long.quantity, position.long.avg_price) == (1.0, 100.0)
    assert [(p.symbol, p.long.quantity) for p in positions] == [(BTC, 1.0)]
    assert [(o.client_order_id, o.exchange) for o in orders] == [("rests", BL)]
    assert balance.exchange == BL
    assert [(u.client_order_id, u.status) for u in strategy.updates] == [
        ("long", OrderStatus.Created), ("long", OrderStatus.Filled), ("rests", OrderStatus.Created)]


# Candle 0 ranges 99..101 and closes at 100: a market price outside is
# refused at the call, naming the range; one within fills there.
@pytest.mark.parametrize("source", ["bybit", "okx"])
def test_a_market_price_outside_the_candle_is_refused(source, tmp_path, monkeypatch):
    exchange = MARKETS[source]

    async def act(self, trader):
        await self.call(trader.order(params(exchange, B, client_order_id="low", market_price=1.0)))
        await self.call(trader.order(params(exchange, S, client_order_id="high", market_price=1_000_000.0)))
        await self.call(trader.order(params(exchange, B, client_order_id="edge", market_price=99.0)))

    strategy = Script(act)
    performance = run(tmp_path, monkeypatch, strategy, source)
    market = str(exchange)
    assert strategy.refusals == [
        f"Failed strategy order: The market_price {price} of the order for BTC/USDT on {market} is outside the last "
        "candle's range 99 to 101: an order fills only at a price the market offered" for price in ("1", "1000000")]
    assert [(u.client_order_id, u.status, u.price) for u in strategy.updates] == [
        ("edge", OrderStatus.Created, 99.0), ("edge", OrderStatus.Filled, 99.0)]
    assert [t.entry_price for t in performance.trades["BTCUSDT"]] == [99.0]


# A post-only order without a limit would take at once: refused at the call
# on every market, whichever way it asks to be post-only, by order() and
# open() alike; nothing is placed.
POST_ONLY_ROWS = {
    "is_post_only": lambda exchange: dict(is_post_only=True),
    "TimeInForce.PostOnly": lambda exchange: dict(time_in_force=TimeInForce.PostOnly),
}


@pytest.mark.parametrize("source", MARKETS)
@pytest.mark.parametrize("row", POST_ONLY_ROWS)
def test_a_post_only_order_without_a_limit_is_refused(row, source, tmp_path, monkeypatch):
    exchange = MARKETS[source]
    extra = POST_ONLY_ROWS[row](exchange)

    async def act(self, trader):
        await self.call(trader.order(params(exchange, B, **extra)))
        await self.call(trader.open(exchange, BTC, S, 1, **extra))
        if source in STOP_MARKETS:
            await self.call(trader.order(params(exchange, S, stop=StopParams(90, Direction.Down), **extra)))

    strategy = Script(act)
    performance = run(tmp_path, monkeypatch, strategy, source)
    refusal = (f"The post-only order for BTC/USDT on {exchange} was not sent: it has no limit price, and a post-only "
               "order can only make, resting at its limit, never take")
    calls = 3 if source in STOP_MARKETS else 2
    assert strategy.refusals == [f"Failed strategy order: {refusal}"] * calls
    assert strategy.updates == []
    assert performance.trades.get("BTCUSDT", []) == []
