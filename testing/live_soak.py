"""A seeded soak of the live road: a Live run on two stream clients at once,
Bybit linear and Binance USD-M (two symbols each), against the local data
service and the fake exchange, in one event loop.

A strategy places random orders on both (resting limit, IOC, FOK, post-only,
market, reduce-only, on Bybit stop; now and then a close) and cancels at
random, recording every ``on_order_update``; meanwhile a driver plays the
exchange's side at random: fills (whole, partial, at the moment a cancel
arrives), marks that move, stream drops, outages, mutes and silences, lost,
failed and late REST answers, pushes held behind the REST answers, and long
outages of one market's stream and order queries together (the stream
refused and dropped, every order query answered 502; over a minute in the
long run) during which cancels meet fills.  The data service meanwhile is
frozen (its connection lost while it is), killed and restarted on its
port, and its connections dropped, its clock running on.  Then calm: the faults end and
the run settles, and what the strategy was told is checked against the
exchange's records (``check``): every order the exchange has was reported
(or, placed by a call that returned it, is as that call left it),
each order's last report carries the exchange's status, filled quantity and
average price, no state of an order was reported twice, nothing followed an
end but an end with a larger fill, filled quantities never went down, no
update came before the call that placed the order returned, the active
orders are the exchange's open plain limit orders, the position from the reports is
the exchange's, per market and symbol, and every candle and series row that
closed after the history reached the strategy once, in order, none missing.

Both the test (``tests/python/runtime/test_live_soak.py``) and the longer
run (``scripts/soak``) call ``soak`` and ``check`` from here.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
import os
import random
import tempfile
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from decimal import ROUND_DOWN, Decimal
from pathlib import Path
from typing import Any

from orvane.models import (Direction, Exchange, OrderParams, OrderSide, OrderStatus, RuntimeConfig, StopParams,
                           Symbol, TimeInForce)
from orvane.runtime import Runtime

from .datasource_service import start_service
from .datasource_service.__main__ import fast_clock
from .fake_exchange import AccountKeys, start_exchange
from .fake_exchange.ledger import OPEN_STATUSES
from .fake_exchange.streams import StreamFaults
from .live_setup import keys_file, live_config
from .quiet_strategy import QuietStrategy

DATA_KEY, DATA_SECRET = "soak-data-key", "soak-data-secret"

@dataclass(frozen=True)
class Market:
    """One stream client of the run: its account on the fake exchange, its
    stream protocol, the kinds of order placed there and the REST paths its
    faults hit, as (method or None for every method, path)."""

    name: str  # the fake exchange's venue and stream protocol
    exchange: Exchange
    keys_name: str  # in the exchange-keys file
    key: str
    secret: str
    kinds: dict[str, int]  # placement kinds and their weights
    rest_paths: tuple[tuple[tuple[str | None, str], int], ...]  # with weights
    queries: tuple[tuple[str | None, str], ...]  # the order queries (one order, the open ones)


BYBIT = Market("bybit", Exchange.BybitLinear, "bybit_linear", "soak-bybit-key", "soak-bybit-secret",
               {"limit": 30, "ioc": 10, "fok": 8, "post_only": 10, "market": 10, "reduce_only": 8, "stop": 14,
                "close": 4},
               (((None, "/v5/order/create"), 5), ((None, "/v5/order/cancel"), 4), ((None, "/v5/order/realtime"), 1)),
               ((None, "/v5/order/realtime"),))
# Binance USD-M serves stop orders on its algo-order endpoints, which the
# client does not use: none are placed there.
BINANCE = Market("binance", Exchange.BinanceLinear, "binance_linear", "soak-binance-key", "soak-binance-secret",
                 {"limit": 30, "ioc": 10, "fok": 8, "post_only": 10, "market": 10, "reduce_only": 8, "close": 4},
                 ((("POST", "/fapi/v1/order"), 5), (("DELETE", "/fapi/v1/order"), 4), (("GET", "/fapi/v1/order"), 1)),
                 (("GET", "/fapi/v1/order"), ("GET", "/fapi/v1/openOrders")))
MARKETS = (BYBIT, BINANCE)
BY_NAME = {m.name: m for m in MARKETS}
SYMBOLS = {"BTCUSDT": Symbol("BTC", "USDT"), "ETHUSDT": Symbol("ETH", "USDT")}
TOPICS = [f"candles-1m-{s.base}/{s.quote}-bybit" for s in SYMBOLS.values()]
SERIES = "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTCUSDT&interval=1m"
MINUTE_MS = 60_000
REST_TIMEOUT_MS = 1500  # the engine's REST time-out in the run
CLOCK_SPEED = 120.0  # the data service's clock: a one-minute candle every half second
END = {OrderStatus.Filled, OrderStatus.Cancelled, OrderStatus.PartiallyFilledCancelled, OrderStatus.Rejected,
       OrderStatus.Deactivated}
# The status a strategy must see last for each of the exchange's.
EXPECTED = {"New": OrderStatus.Created, "PartiallyFilled": OrderStatus.PartiallyFilled,
            "Filled": OrderStatus.Filled, "Untriggered": OrderStatus.Untriggered}


def _now() -> float:
    return time.monotonic()


@dataclass
class Seen:
    """One ``on_order_update`` as the strategy got it."""

    at: float
    status: OrderStatus
    filled: float
    price: float
    size: float
    early: bool  # came while the call placing the order had not returned

    def text(self) -> str:
        state = f"{self.status.name} {self.filled:g}"
        return state + (f"@{self.price:g}" if self.filled else "") + (" (before order() returned)" if self.early else "")


@dataclass
class Placement:
    cid: str
    market: Market
    kind: str
    symbol: str
    side: str
    qty: Decimal
    price: Decimal | None
    at: float
    outcome: str = "pending"  # ok, unknown, refused
    error: str = ""


class SoakStrategy(QuietStrategy):
    """Random orders and cancels from a seeded ``random.Random`` on each
    closed candle and active-order tick, until ``trading`` is cleared."""

    def __init__(self, seed: int, instruments: dict[str, dict], marks: dict[str, Decimal]):
        self.rng = random.Random(seed)
        self.seed = seed
        self.instruments = instruments
        self.marks = marks  # the exchange's, read when an order is priced
        self.trading = True
        self.busy = 0
        self.longest_act = 0.0  # seconds, the longest round of actions
        self.count = 0
        self.closes: Counter = Counter()  # outcomes of trader.close()
        self.last_update = _now()
        self.placements: dict[str, Placement] = {}
        self.pending: set[str] = set()  # orders whose placing call has not returned
        self.updates: dict[str, list[Seen]] = defaultdict(list)
        self.order_of_updates: list[str] = []
        self.cancels: list[tuple[str, float, str]] = []  # client order id, time asked, outcome
        self.active: list[set[str]] = []
        self.active_at: list[float] = []
        self.handler_errors: list[str] = []
        self.changed = asyncio.Event()
        # While a market is in a long outage, cancels go to the orders open
        # there (kept up to date by the driver), so that the outage spans some.
        self.focus: list[str] = []
        # Per topic the end times of the history, and of each row handed over.
        self.history: dict[str, list[int]] = {}
        self.rows: dict[str, list[int]] = defaultdict(list)
        self.row_faults: list[str] = []  # rows that came more than one at a time

    async def initialize_ringbuffer(self, topics, count, data_map):
        self.history = {t: [int(r["end_time"]) for r in rows] for t, rows in data_map.items()}

    async def update_ringbuffer(self, topic, rows):
        if len(rows) != 1:
            self.row_faults.append(f"{topic}: {len(rows)} rows in one hand-over")
        self.rows[topic].extend(int(r["end_time"]) for r in rows)

    def handed(self, topic: str) -> int:
        """The end of the newest row of ``topic`` the strategy holds."""
        rows = self.rows.get(topic) or self.history.get(topic) or [0]
        return rows[-1]

    # --- handlers -----------------------------------------------------------
    async def on_order_update(self, trader, update):
        cid = update.client_order_id
        self.updates[cid].append(Seen(_now(), update.status, update.filled_size, update.price, update.size,
                                      cid in self.pending))
        self.order_of_updates.append(cid)
        self.last_update = _now()
        self.changed.set()

    async def on_active_order_interval(self, trader, orders):
        self.active.append({o.client_order_id for o in orders})
        self.active_at.append(_now())
        self.changed.set()
        await self._act(trader)

    async def on_candle_closed(self, trader, topic, symbol):
        await self._act(trader)

    # --- actions --------------------------------------------------------------
    async def _act(self, trader) -> None:
        if not self.trading:
            return
        began = _now()
        self.busy += 1
        try:
            for _ in range(self.rng.randint(1, 3)):
                if not self.trading:
                    break
                if self.rng.random() < 0.35:
                    await self._cancel(trader)
                else:
                    await self._place(trader)
        except Exception as e:  # noqa: BLE001 - a failure of the soak itself, reported by check
            self.handler_errors.append(f"{type(e).__name__}: {e}")
        finally:
            self.busy -= 1
            self.longest_act = max(self.longest_act, _now() - began)

    def _open_ids(self) -> list[str]:
        return [cid for cid, seen in self.updates.items() if seen and seen[-1].status not in END]

    def _position(self, market: Market, symbol: str) -> Decimal:
        return sum((_signed(p.side, Decimal(repr(self.updates[p.cid][-1].filled)))
                    for p in self.placements.values()
                    if p.market is market and p.symbol == symbol and self.updates.get(p.cid)),
                   Decimal(0))

    async def _place(self, trader) -> None:
        rng = self.rng
        market = rng.choice(MARKETS)
        symbol = rng.choice(list(SYMBOLS))
        inst = self.instruments[symbol]
        step, tick = Decimal(inst["lotSizeFilter"]["qtyStep"]), Decimal(inst["priceFilter"]["tickSize"])
        mark = self.marks[symbol]
        side = rng.choice(("Buy", "Sell"))
        qty = step * rng.randint(1, 25)
        kind = rng.choices(list(market.kinds), list(market.kinds.values()))[0]
        order_side = OrderSide.Buy if side == "Buy" else OrderSide.Sell
        if kind == "close":  # the trader names this order itself
            try:
                await trader.close(market.exchange, SYMBOLS[symbol], order_side, float(qty))
                self.closes["ok"] += 1
            except Exception:  # noqa: BLE001 - every outcome is counted
                self.closes["failed"] += 1
            return
        sign = 1 if side == "Buy" else -1
        # Resting orders sit 0.2 % to 3 % on their own side of the mark;
        # IOC, FOK and post-only ones cross it half the time.
        away = Decimal(repr(rng.uniform(0.002, 0.03)))
        crosses = kind in ("ioc", "fok", "post_only") and rng.random() < 0.5
        limit = mark * (1 + sign * away) if crosses else mark * (1 - sign * away)
        limit = (limit / tick).to_integral_value(ROUND_DOWN) * tick
        reduce = False
        if kind == "reduce_only":
            held = self._position(market, symbol)
            if held != 0 and rng.random() < 0.8:  # against the position, or a refusal
                side = "Sell" if held > 0 else "Buy"
                qty = min(qty, (abs(held) / step).to_integral_value(ROUND_DOWN) * step) or step
            reduce = True
        self.count += 1
        cid = f"soak{self.seed}-{self.count}"
        price = None if kind in ("market", "reduce_only") else limit
        stop = None
        if kind == "stop":
            # A stop beyond the mark on its own side; half of them are stop-limit.
            trigger = ((mark * (1 + sign * away)) / tick).to_integral_value(ROUND_DOWN) * tick
            stop = StopParams(float(trigger), Direction.Up if side == "Buy" else Direction.Down)
            price = trigger if rng.random() < 0.5 else None
        if kind == "reduce_only" and rng.random() < 0.5:
            price = limit
        placement = Placement(cid, market, kind, symbol, side, qty, price, _now())
        self.placements[cid] = placement
        self.pending.add(cid)
        try:
            tif = {"ioc": TimeInForce.IOC, "fok": TimeInForce.FOK}.get(kind)
            await trader.order(OrderParams(
                side=order_side, quantity=float(qty), symbol=SYMBOLS[symbol], exchange=market.exchange,
                limit=None if price is None else float(price), stop=stop, client_order_id=cid,
                time_in_force=tif, is_post_only=kind == "post_only", reduce=reduce))
            placement.outcome = "ok"
        except Exception as e:  # noqa: BLE001 - every outcome is recorded
            text = str(e)
            placement.outcome = "unknown" if "is unknown" in text else "refused"
            placement.error = text.splitlines()[0][:200] if text else type(e).__name__
        finally:
            self.pending.discard(cid)

    async def _cancel(self, trader) -> None:
        rng = self.rng
        open_ids = self._open_ids()
        if self.focus:
            cid = self.focus.pop(rng.randrange(len(self.focus)))
        elif open_ids and rng.random() < 0.9:
            cid = rng.choice(open_ids)
        elif self.placements:
            cid = rng.choice(list(self.placements))  # perhaps ended, perhaps never placed
        else:
            return
        placed = self.placements.get(cid)
        symbol = placed.symbol if placed else rng.choice(list(SYMBOLS))
        market = placed.market if placed else rng.choice(MARKETS)
        asked = _now()
        try:
            await trader.cancel(market.exchange, SYMBOLS[symbol], cid)
            outcome = "ok"
        except Exception as e:  # noqa: BLE001 - every outcome is recorded
            outcome = "failed: " + (str(e).splitlines()[0][:160] if str(e) else type(e).__name__)
        self.cancels.append((cid, asked, outcome))


def _signed(side: str, qty: Decimal) -> Decimal:
    return qty if side == "Buy" else -qty


# --------------------------------------------------------------------- driver

@dataclass
class Driver:
    """The exchange's side, at random: fills, marks, and faults, on both
    markets; and the long outages of one market at a time (``outage``
    seconds each, the first, on ``first_down``, 15 to 30 % of the way in
    or as soon after as that market has open orders, the next on the other
    market after a pause, while they fit in the run)."""

    rng: random.Random
    exchange: Any
    strategy: SoakStrategy
    outage: float = 0.0
    first_down: Market = BYBIT
    log: list[tuple[float, str]] = field(default_factory=list)
    counts: Counter = field(default_factory=Counter)
    mute_until: float = 0.0
    down: Market | None = None  # the market in a long outage
    down_until: float = 0.0
    outages: list[list] = field(default_factory=list)  # [market name, start, end] of each long outage

    @property
    def control(self):
        return self.exchange.control

    def note(self, what: str) -> None:
        self.log.append((_now(), what))
        self.counts[what.split()[0]] += 1

    async def run(self, seconds: float) -> None:
        start = _now()
        end = start + seconds
        # The first long outage happens in every run: on a busy machine the
        # market may have no open order while it fits, and the run then goes
        # on until it has one (for three run lengths at the most).
        latest = start + 3 * seconds
        next_outage = start + seconds * self.rng.uniform(0.15, 0.3) if self.outage > 0 else math.inf
        market = self.first_down
        while _now() < end or (self.outage > 0 and not self.outages and _now() < latest):
            await asyncio.sleep(self.rng.uniform(0.03, 0.25))
            # (once the market has open orders for cancels to meet)
            fits = _now() + self.outage <= end or not self.outages
            if self.down is None and _now() >= next_outage and fits and self._resting(market):
                self._go_down(market)
                end = max(end, self.down_until)
                market = BINANCE if market is BYBIT else BYBIT
                next_outage = self.down_until + self.rng.uniform(10, 30)
            self.step()
            await self._expire()

    def _open(self, market: Market | None = None) -> list[tuple[Market, dict]]:
        return [(m, o) for m in ([market] if market else MARKETS) for o in self.control.orders(m.key)
                if o["orderStatus"] in OPEN_STATUSES]

    def _resting(self, market: Market) -> list[str]:
        """The market's open orders that the strategy placed, by client id."""
        return [o["orderLinkId"] for _, o in self._open(market) if o["orderLinkId"] in self.strategy.placements]

    def _go_down(self, market: Market) -> None:
        """The market's stream and order queries go down together: its
        stream connections are cut and refused, every order query answers
        502; cancels still work, and the next ones meet a fill."""
        control, hub = self.control, self.control.streams
        self.down, self.down_until = market, _now() + self.outage
        self.outages.append([market.name, _now(), math.inf])
        self.strategy.focus = self._resting(market)
        hub.faults.refuse(1_000_000, protocol=market.name)
        control.background(hub.drop("abort", market.name))
        for method, path in market.queries:
            control.add_rest_fault("bad_gateway", path, count=1_000_000, method=method)
        control.fill_on_cancel(count=2, api_key=market.key, share="0.5")
        self.note(f"long_outage {market.name} {self.outage:g}s")

    def _cancelled_while_down(self) -> bool:
        s, start = self.strategy, self.outages[-1][1]
        return any(outcome == "ok" and at >= start and cid in s.placements and s.placements[cid].market is self.down
                   for cid, at, outcome in s.cancels)

    def _come_back(self) -> None:
        control, market = self.control, self.down
        if market is None:
            return
        control.streams.faults.refuse(0, protocol=market.name)
        for method, path in market.queries:
            control.add_rest_fault("bad_gateway", path, count=0, method=method)
        self.down = None
        self.strategy.focus = []
        self.outages[-1][2] = _now()
        self.note(f"back {market.name}")

    def step(self) -> None:
        rng, control, hub = self.rng, self.control, self.control.streams
        action = rng.choices(
            ["fill", "fill_part", "fill_on_cancel", "mark", "push_delay", "drop", "outage", "mute", "silence",
             "rest_fault", "nothing"],
            [22, 18, 10, 10, 6, 3, 2, 2, 1, 8, 18])[0]
        market = rng.choice(MARKETS)
        if action in ("fill", "fill_part"):
            orders = self._open()
            if not orders:
                return
            market, order = rng.choice(orders)
            step = Decimal(control.ledger.instruments[order["symbol"]]["lotSizeFilter"]["qtyStep"])
            leaves = Decimal(order["leavesQty"])
            qty = None
            if action == "fill_part" and leaves > step:
                qty = step * rng.randint(1, int(leaves / step) - 1)
            price = None
            if order["orderType"] == "Limit" and rng.random() < 0.3:  # a better price than asked
                tick = Decimal(control.ledger.instruments[order["symbol"]]["priceFilter"]["tickSize"])
                better = -1 if order["side"] == "Buy" else 1
                price = str(Decimal(order["price"]) + better * tick * rng.randint(1, 50))
            control.fill(order["orderId"], api_key=market.key, qty=None if qty is None else str(qty), price=price)
            self.note(f"fill {order['orderLinkId']} {qty or 'all'} at {price or 'own price'}")
        elif action == "fill_on_cancel":
            orders = self._open(market)
            if orders and rng.random() < 0.5:
                _, order = rng.choice(orders)
                control.fill_on_cancel(order_link_id=order["orderLinkId"], api_key=market.key,
                                       share=rng.choice(("0.3", "0.5", "1")))
                self.note(f"fill_on_cancel {order['orderLinkId']}")
            else:
                control.fill_on_cancel(count=1, api_key=market.key, share=rng.choice(("0.3", "0.5", "0.9")))
                self.note(f"fill_on_cancel next {market.name}")
        elif action == "mark":
            symbol = rng.choice(list(SYMBOLS))
            tick = Decimal(control.ledger.instruments[symbol]["priceFilter"]["tickSize"])
            mark = control.ledger.marks[symbol] * Decimal(repr(1 + rng.uniform(-0.004, 0.004)))
            control.set_mark(symbol, str((mark / tick).to_integral_value() * tick))
            self.note(f"mark {symbol}")
        elif action == "push_delay":
            ms = rng.choice((0, 0, 150, 300, 600))
            hub.set_push_delay(ms / 1000, market.name, market.key)
            self.note(f"push_delay {market.name} {ms} ms")
        elif action == "drop":
            mode = rng.choice(("close", "abort"))
            control.background(hub.drop(mode, market.name))
            self.note(f"drop {market.name} {mode}")
        elif action == "outage":
            # The stream goes down and the next handshakes are refused: fills
            # made meanwhile reach no stream.
            hub.faults.refuse(rng.randint(1, 3), protocol=market.name)
            control.background(hub.drop("abort", market.name))
            self.note(f"outage {market.name}")
        elif action == "mute" and self.mute_until == 0:
            hub.faults.mute = True
            self.mute_until = _now() + rng.uniform(0.5, 3)
            self.note("mute")
        elif action == "silence":
            hub.silence(market.name)
            self.note(f"silence {market.name}")
        elif action == "rest_fault":
            (method, path), = rng.choices([p for p, _ in market.rest_paths], [w for _, w in market.rest_paths])
            mode = rng.choices(["bad_gateway", "cut", "broken_json", "late", "late", "hang"], [3, 3, 2, 2, 3, 1])[0]
            delay = rng.choice((0.3, 0.8, 2.5)) if mode == "late" else 0.0
            control.add_rest_fault(mode, path, delay=delay, method=method)
            self.note(f"rest_fault {mode} {method or ''} {path}" + (f" {delay}s" if delay else ""))

    async def _expire(self) -> None:
        if self.mute_until and _now() > self.mute_until:
            self.control.streams.faults.mute = False
            self.mute_until = 0.0
        # An outage lasts until the strategy has had a cancel carried out on
        # the market that is down (a slow machine may take longer to act),
        # three times its length at the most.
        if self.down is not None and _now() > self.down_until and (
                self._cancelled_while_down() or _now() > self.down_until + 2 * self.outage):
            self._come_back()
        elif self.down is not None:
            self.strategy.focus = self._resting(self.down)

    async def calm(self) -> None:
        """Every fault ends: REST faults, refusals, outages, mutes, delays
        and armed fills; hung answers give up; silenced connections (dead
        for good, as when the peer vanished) are cut, as the peer's network
        would."""
        control, hub = self.control, self.control.streams
        self._come_back()
        control.rest_faults.clear()
        control.cancel_fills.clear()
        hub.faults = StreamFaults()
        hub.push_delays.clear()
        control.release_hung()
        for conn in hub.select():
            if conn.silenced:
                await conn.drop("abort")


@dataclass
class DataDriver:
    """The data service's side: now and then it freezes (and its connection
    is lost while it is), is killed and restarted on its port, or drops its
    connections; its clock runs on all the while. Every run meets one
    freeze and one restart, late in the run."""

    rng: random.Random
    service: Any
    log: list[tuple[float, str]]
    counts: Counter

    def note(self, what: str) -> None:
        self.log.append((_now(), what))
        self.counts[what.split()[0]] += 1

    async def run(self, seconds: float) -> None:
        start = _now()
        # Past the time the exchange's long outage begins by (it needs the
        # strategy trading on candles); a short run meets only these two.
        plan = [(start + seconds * self.rng.uniform(0.62, 0.7), "freeze"),
                (start + seconds * self.rng.uniform(0.8, 0.86), "restart")]
        weights = [1, 1, 3, 150] if seconds >= 60 else [0, 0, 0, 1]
        while _now() < start + seconds:
            due = [what for at, what in plan if at <= _now()]
            plan = [(at, what) for at, what in plan if at > _now()]
            what = due[0] if due else self.rng.choices(["freeze", "restart", "drop", "nothing"], weights)[0]
            if what == "freeze":
                control = self.service.control
                control.freeze()
                await control.drop_streams(self.rng.choice(("close", "abort")))
                # Short in a short run, which must leave the strategy time to trade.
                length = self.rng.uniform(0.5, min(4.0, max(1.0, seconds / 10)))
                self.note(f"data_freeze {length:.1f}s")
                try:
                    await asyncio.sleep(length)
                finally:
                    control.freeze(False)
            elif what == "restart":
                # Down for less than the data client's retries of one
                # request take, so that a gap being fetched is still fetched.
                down = self.rng.uniform(0.2, 1.2)
                self.note(f"data_restart {down:.1f}s")
                await self.service.restart(down_seconds=down)
            elif what == "drop":
                mode = self.rng.choice(("close", "abort"))
                self.note(f"data_drop {mode}")
                await self.service.control.drop_streams(mode)
            await asyncio.sleep(self.rng.uniform(0.1, 0.4))

    def calm(self) -> None:
        self.service.control.freeze(False)


# ---------------------------------------------------------------------- run

@dataclass
class SoakResult:
    seed: int
    seconds: float
    strategy: SoakStrategy
    orders: list[dict]  # the exchange's, at the end, each with its "market"
    positions: dict[tuple[str, str], Decimal]  # the exchange's, signed, per market and symbol
    driver_log: list[tuple[float, str]]
    driver_counts: Counter
    outages: list[list] = field(default_factory=list)  # [market name, start, end] of each long outage
    run_error: str = ""
    settled: bool = False
    newest_closed: int = 0  # the end of the newest closed row the settling last waited for

    def outage_cancels(self) -> list[str]:
        """The orders the strategy cancelled (the call returned) on a market
        while it was in a long outage."""
        s = self.strategy
        return [cid for cid, at, outcome in s.cancels if outcome == "ok" and cid in s.placements
                and any(name == s.placements[cid].market.name and start <= at <= end
                        for name, start, end in self.outages)]


def _subscribed(hub) -> bool:
    """Whether each market has exactly one stream connection taking pushes."""
    return all(sum(c.protocol.takes_pushes(c) for c in hub.select(m.name)) == 1 for m in MARKETS)


def _orders(control) -> list[dict]:
    """The exchange's orders of both markets, each with its market's name."""
    return [{**o, "market": m.name} for m in MARKETS for o in control.orders(m.key)]


def long_outage_for(seconds: float) -> float:
    """The length of the long outages in a run of ``seconds``: over a minute
    in a run long enough for one, else scaled to two fifths of the run."""
    return 65.0 if seconds >= 120 else seconds * 0.4


@contextlib.contextmanager
def _environment(values: dict[str, str], remove: tuple[str, ...] = ()):
    saved = {k: os.environ.get(k) for k in (*values, *remove)}
    os.environ.update(values)
    for k in remove:
        os.environ.pop(k, None)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def _settled(strategy: SoakStrategy, orders: list[dict]) -> bool:
    """The strategy's last reports, and its last active list, are the
    exchange's, as ``check`` judges them."""
    if not strategy.active:
        return False
    for o in orders:
        seen = strategy.updates.get(o["orderLinkId"])
        if not seen and _as_placed(strategy, o):
            continue
        if not seen or _mismatch(seen[-1], o):
            return False
    return strategy.active[-1] == _listed_open(orders)


async def soak(seed: int, seconds: float, folder: Path | None = None, settle_seconds: float = 20.0,
               outage: float | None = None) -> SoakResult:
    """One soak run of ``seconds`` of trading and faults, then calm until the
    strategy's view agrees with the exchange's or ``settle_seconds`` pass.
    ``outage``: the length of the long outages (``long_outage_for`` by
    default; 0 for none)."""
    rng = random.Random(seed)
    with contextlib.ExitStack() as stack:
        if folder is None:
            folder = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="soak-")))
        keys = keys_file(folder, [(m.keys_name, m.key, m.secret) for m in MARKETS])
        clock = fast_clock(CLOCK_SPEED)
        service = await start_service(DATA_KEY, DATA_SECRET, seed=seed, tick_seconds=0.1, now_ms=clock)
        exchange = await start_exchange([AccountKeys(m.key, m.secret) for m in MARKETS], seed=seed,
                                        pairs=("BTC/USDT", "ETH/USDT"))
        control = exchange.control
        strategy = SoakStrategy(seed, control.ledger.instruments, control.ledger.marks)
        driver = Driver(random.Random(rng.random()), exchange, strategy,
                        long_outage_for(seconds) if outage is None else outage, MARKETS[seed % len(MARKETS)])
        data_driver = DataDriver(random.Random(rng.random()), service, driver.log, driver.counts)
        run_error = ""
        settled = False
        newest_closed = 0
        try:
            env = {**service.env, "ORVANE_REST_TIMEOUT_MS": str(REST_TIMEOUT_MS)}
            for name in ("BYBIT", "BINANCE"):
                env.update({f"ORVANE_{name}_REST_URL": exchange.rest_url, f"ORVANE_{name}_WS_URL": exchange.ws_url})
            with _environment(env, remove=("ORVANE_BROKER_CODE",)):
                runtime = Runtime()
                config = live_config(keys, DATA_KEY, DATA_SECRET, topic=TOPICS)
                config = RuntimeConfig(mode=config.mode, datasource_topics=[SERIES], candle_topics=TOPICS,
                                       data_count=config.data_count, active_order_interval=1, api_key=DATA_KEY,
                                       api_secret=DATA_SECRET, exchange_keys=str(keys))
                await runtime.connect(config, strategy)
                run = asyncio.ensure_future(runtime.start())
                try:
                    await control.streams.wait_for(_subscribed, timeout=30)
                    driving = asyncio.ensure_future(driver.run(seconds))
                    data_driving = asyncio.ensure_future(data_driver.run(seconds))
                    await asyncio.wait({run, driving}, return_when=asyncio.FIRST_COMPLETED)
                    driving.cancel()
                    strategy.trading = False
                    await driver.calm()
                    if run.done():
                        data_driving.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await data_driving  # ends with the run's seconds
                    data_driver.calm()
                    # Settled: the views agree, or nothing has come for a while
                    # over three active-order ticks (the checks then tell).
                    calm_ticks = len(strategy.active)
                    deadline = _now() + settle_seconds
                    def caught_up() -> bool:
                        """Every topic handed over up to the newest row closed
                        (noted: rows closing later may still be on their way
                        when the run ends)."""
                        nonlocal newest_closed
                        newest_closed = clock() // MINUTE_MS * MINUTE_MS
                        return all(strategy.handed(t) >= newest_closed for t in [*TOPICS, SERIES])

                    while _now() < deadline and not run.done():
                        if strategy.busy == 0 and _subscribed(control.streams) and caught_up():
                            if _settled(strategy, _orders(control)) or (
                                    _now() - strategy.last_update > 3 and len(strategy.active) >= calm_ticks + 3):
                                settled = True
                                break
                        await asyncio.sleep(0.2)
                    # Two more ticks: nothing further may come.
                    ticks = len(strategy.active)
                    while len(strategy.active) < ticks + 2 and not run.done() and _now() < deadline + 5:
                        await asyncio.sleep(0.1)
                finally:
                    if run.done():
                        with contextlib.suppress(BaseException):
                            run_error = repr(run.exception())
                    else:
                        run.cancel()
                        with contextlib.suppress(asyncio.CancelledError):
                            await run
            orders = _orders(control)
            positions = {(m.name, p["symbol"]): _signed(p["side"], Decimal(p["size"]))
                         for m in MARKETS for p in control.positions(m.key)}
        finally:
            control.release_hung()
            await exchange.close()
            await service.close()
    return SoakResult(seed, seconds, strategy, orders, positions, driver.log, driver.counts, driver.outages,
                      run_error, settled, newest_closed)


# -------------------------------------------------------------------- checks

CHECKS = {
    "unreported": "an order on the exchange never reported to the strategy",
    "phantom": "an order reported that the exchange does not have",
    "last_report": "the last report differs from the exchange's status, filled quantity or average price",
    "repeated": "a state of an order reported twice",
    "after_end": "a report after the order's end that is not a correction with a larger fill",
    "fill_went_down": "a filled quantity went down",
    "early": "an update before the call that placed the order returned",
    "active_list": "the engine's active orders differ from the exchange's open orders",
    "position": "the position from the strategy's reports differs from the exchange's (per market and symbol)",
    "rows": "a candle or series row closed after the history missing, repeated or out of order",
    "soak": "the soak itself did not run as meant (a handler failed, the run ended, it never settled)",
}


def _close(a: float, b: Decimal | float) -> bool:
    return math.isclose(a, float(b), rel_tol=1e-9, abs_tol=1e-12)


def _expected_status(order: dict) -> OrderStatus:
    if order["orderStatus"] == "Cancelled":
        return OrderStatus.PartiallyFilledCancelled if Decimal(order["cumExecQty"]) > 0 else OrderStatus.Cancelled
    return EXPECTED.get(order["orderStatus"], OrderStatus.Rejected)


def _mismatch(seen: Seen, order: dict) -> list[str]:
    """What the last report has wrong against the exchange's record."""
    wrong = []
    if seen.status != _expected_status(order):
        wrong.append("status")
    if not _close(seen.filled, Decimal(order["cumExecQty"])):
        wrong.append("filled")
    if Decimal(order["cumExecQty"]) > 0 and not _close(seen.price, Decimal(order["avgPrice"])):
        wrong.append("average price")
    return wrong


def _changed(order: dict) -> bool:
    """Whether the order is no longer as its placement left it."""
    return order["orderStatus"] not in ("New", "Untriggered") or Decimal(order["cumExecQty"]) > 0


def _listed(order: dict) -> bool:
    """Whether the engine's active-order list follows the order: one the
    strategy placed (the exchange's own closing orders of a take-profit or
    stop-loss carry no client id) that is a stop order (until its end) or a
    limit order."""
    if not order["orderLinkId"]:
        return False
    return bool(order["stopOrderType"]) or order["orderType"] == "Limit"


def _listed_open(orders: list[dict]) -> set[str]:
    """The exchange's open orders of the kinds the engine lists (its open
    stop orders and limit orders)."""
    return {o["orderLinkId"] for o in orders if o["orderStatus"] in OPEN_STATUSES and _listed(o)}


def _as_placed(strategy: SoakStrategy, order: dict) -> bool:
    """Whether the strategy knows the order from the call that placed it and
    nothing has happened to it since (no report is then owed)."""
    placed = strategy.placements.get(order["orderLinkId"])
    return placed is not None and placed.outcome == "ok" and not _changed(order)


def _describe(order: dict) -> str:
    kind = order["orderType"] + (" stop" if order["stopOrderType"] else "") + f" {order['timeInForce']}"
    if order["reduceOnly"]:
        kind += " reduce-only"
    return f"{order['market']} {order['symbol']} {order['side']} {kind} {order['qty']} @ {order['price']}"


def _exchange_text(order: dict) -> str:
    return (f"{order['orderStatus']} filled {order['cumExecQty']} avg {order['avgPrice']} "
            f"leaves {order['leavesQty']}")


@dataclass
class Finding:
    check: str
    cid: str
    text: str
    fault: str = ""  # the known fault it shows, when it fits one


def _classify_last(seen: list[Seen], order: dict, wrong: list[str]) -> str:
    last = seen[-1]
    filled = Decimal(order["cumExecQty"])
    if last.status in END and "filled" in wrong and float(filled) > last.filled \
            and order["orderStatus"] == "Cancelled":
        return "a cancel hid a fill"
    if wrong == ["average price"] and last.status in END:
        return "wrong average price at the end" + (" (stop order)" if order["stopOrderType"] else "")
    return ""


def check(result: SoakResult) -> list[Finding]:
    s = result.strategy
    findings: list[Finding] = []
    exchange = {o["orderLinkId"]: o for o in result.orders}

    def history(cid: str) -> str:
        return " | ".join(x.text() for x in s.updates.get(cid, [])) or "nothing"

    for cid, order in exchange.items():
        seen = s.updates.get(cid)
        if not seen and _as_placed(s, order):
            continue
        if not seen:
            findings.append(Finding("unreported", cid, f"{_describe(order)}: the strategy saw nothing; "
                                                        f"exchange has {_exchange_text(order)}"))
            continue
        wrong = _mismatch(seen[-1], order)
        if wrong:
            findings.append(Finding("last_report", cid,
                                    f"{_describe(order)}: wrong {', '.join(wrong)}\n"
                                    f"      strategy saw: {history(cid)}\n"
                                    f"      exchange has: {_exchange_text(order)}",
                                    _classify_last(seen, order, wrong)))
    for cid, seen in s.updates.items():
        if cid not in exchange:
            findings.append(Finding("phantom", cid, f"strategy saw: {history(cid)}"))
        states = Counter((x.status, x.filled) for x in seen)
        for (status, filled), times in states.items():
            if times > 1:
                findings.append(Finding("repeated", cid, f"{status.name} {filled:g} reported {times} times; "
                                                         f"strategy saw: {history(cid)}", "a report repeats"))
        ended: Seen | None = None
        for prev, x in zip(seen, seen[1:]):
            if x.filled < prev.filled:
                findings.append(Finding("fill_went_down", cid, f"strategy saw: {history(cid)}"))
                break
        for x in seen:
            if ended is not None and not (x.status in END and x.filled > ended.filled):
                findings.append(Finding("after_end", cid, f"{x.text()} after {ended.text()}; "
                                                          f"strategy saw: {history(cid)}"))
                break
            if x.status in END:
                ended = x
        early = [x for x in seen if x.early]
        if early:
            findings.append(Finding("early", cid, f"{len(early)} update(s) before order() returned: "
                                                  f"{', '.join(x.text() for x in early)}",
                                    "updates before order() returns"))
    if s.active:
        open_ids = _listed_open(result.orders)
        for cid in sorted(s.active[-1] - open_ids):
            findings.append(Finding("active_list", cid, "active for the engine, not an open order of a listed kind "
                                    "on the exchange: " + (f"{_describe(exchange[cid])}, {_exchange_text(exchange[cid])}"
                                                    if cid in exchange else "unknown there")))
        for cid in sorted(open_ids - s.active[-1]):
            findings.append(Finding("active_list", cid, f"open on the exchange ({_exchange_text(exchange[cid])}), "
                                                        "not among the engine's active orders"))
    for market in MARKETS:
        for symbol in SYMBOLS:
            mine = [o for o in result.orders if o["market"] == market.name and o["symbol"] == symbol
                    and s.updates.get(o["orderLinkId"])]
            reported = sum((_signed(o["side"], Decimal(repr(s.updates[o["orderLinkId"]][-1].filled))) for o in mine),
                           Decimal(0))
            held = result.positions.get((market.name, symbol), Decimal(0))
            if not _close(float(reported), held):
                lost = [f"{o['orderLinkId']} ({history(o['orderLinkId']).rsplit(' | ', 1)[-1]} vs {o['cumExecQty']})"
                        for o in mine if not _close(s.updates[o["orderLinkId"]][-1].filled, Decimal(o["cumExecQty"]))]
                findings.append(Finding("position", f"{market.name} {symbol}",
                                        f"from the reports {reported:f}, exchange {held:f}; "
                                        f"orders whose fills differ: {', '.join(lost) or 'none'}"))
    for topic in [*TOPICS, SERIES]:
        history, rows = s.history.get(topic, []), s.rows.get(topic, [])
        if not history:
            findings.append(Finding("rows", topic, "no history"))
            continue
        # One row a minute from the history's end on, up to the clock (rows
        # closed after the settling's last look may still be on their way).
        expected = list(range(history[-1] + MINUTE_MS, result.newest_closed + 1, MINUTE_MS))
        got = rows[:len(expected)]
        if got != expected or sorted(set(rows)) != rows:
            missing = sorted(set(expected) - set(rows))
            repeated = sorted(e for e, n in Counter(rows).items() if n > 1)
            findings.append(Finding("rows", topic, f"{len(rows)} rows handed over, {len(expected)} expected; "
                                    f"missing {_times(missing)}; repeated {_times(repeated)}; "
                                    f"in order: {rows == sorted(rows)}"))
    for fault in s.row_faults:
        findings.append(Finding("rows", "", fault))
    for error in s.handler_errors:
        findings.append(Finding("soak", "", f"a strategy handler failed: {error}"))
    if result.run_error:
        findings.append(Finding("soak", "", f"the run ended: {result.run_error}"))
    if not result.settled:
        findings.append(Finding("soak", "", "the run did not settle after the calm began (stream not back, "
                                            "or updates kept coming)"))
    return findings


def _times(ends: list[int]) -> str:
    shown = [time.strftime("%H:%M", time.gmtime(e / 1000)) for e in ends[:8]]
    return (", ".join(shown) + (" ..." if len(ends) > 8 else "")) or "none"


def summary(result: SoakResult) -> str:
    s = result.strategy
    outcomes = Counter(p.outcome for p in s.placements.values())
    kinds = Counter(f"{p.market.name} {p.kind}" for p in s.placements.values())
    cancels = Counter("ok" if o == "ok" else "failed" for _, _, o in s.cancels)
    ended_with_fill = sum(1 for o in result.orders if o["orderStatus"] == "Cancelled" and Decimal(o["cumExecQty"]) > 0)
    return (f"seed {result.seed}, {result.seconds:g} s: {len(result.orders)} orders on the exchange, "
            f"placements {dict(outcomes)} by kind {dict(kinds)}; closes {dict(s.closes)}; cancels {dict(cancels)}; "
            f"{ended_with_fill} cancelled after a fill; "
            f"long outages {[(name, round(end - start, 1)) for name, start, end in result.outages]} "
            f"spanning {len(result.outage_cancels())} cancels; longest round of actions {s.longest_act:.1f} s; "
            f"updates {sum(len(v) for v in s.updates.values())}; "
            f"rows handed over {sum(len(v) for v in s.rows.values())}; "
            f"driver {dict(result.driver_counts)}")


def report(result: SoakResult, findings: list[Finding]) -> str:
    """The findings by check, each with the order's id, what the strategy saw
    in order, and what the exchange has."""
    lines = [summary(result)]
    by_check: dict[str, list[Finding]] = defaultdict(list)
    for f in findings:
        by_check[f.check].append(f)
    for name, items in by_check.items():
        lines.append(f"  {name} ({CHECKS[name]}): {len(items)}")
        for f in items:
            lines.append(f"    {f.cid}: {f.text}" + (f"  [{f.fault}]" if f.fault else ""))
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    """``python -m testing.live_soak --seeds 12 --minutes 3``: one soak per
    seed, each seed's findings printed; the exit status is 1 when any."""
    import argparse
    p = argparse.ArgumentParser(prog="scripts/soak", description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", type=int, default=12, help="how many seeds (1..N), 12 by default")
    p.add_argument("--first-seed", type=int, default=1)
    p.add_argument("--minutes", type=float, default=3.0, help="trading and faults per seed, 3 by default")
    args = p.parse_args(argv)
    if args.seeds < 1 or args.minutes <= 0:
        p.error("--seeds and --minutes must be positive")
    totals: Counter = Counter()
    for seed in range(args.first_seed, args.first_seed + args.seeds):
        # The calm outlasts the streams' longest reconnection wait (60 s), so
        # a stream that a fault left waiting comes back and refreshes.
        result = asyncio.run(soak(seed, args.minutes * 60, settle_seconds=90.0))
        findings = check(result)
        totals.update(f.check for f in findings)
        print(report(result, findings), flush=True)
    print(f"findings over {args.seeds} seeds: {dict(totals) or 'none'}")
    return 1 if totals else 0


if __name__ == "__main__":
    raise SystemExit(main())
