"""Orders, positions and balances of the fake exchange's accounts.

Orders are kept per account in Bybit's linear record shape, whichever
interface placed them (each order remembers its venue: "bybit" for Bybit's
linear category, "bybit-spot", "bybit-inverse", "binance", "okx" or
"bitget"; each sees only its own).  Nothing is matched: a limit order rests until a test fills it
(``fill``); a market order fills at once at the symbol's mark price.  A
fill moves the position of a linear or inverse order's symbol; a spot
order's fill moves none.

Bybit linear conditional orders follow the mark (``move_mark``): a stop
order rests ``Untriggered`` until the mark reaches its trigger price in its
trigger direction, then turns ``Triggered`` and becomes its market order
(filled at the mark) or its limit order.  An entry's attached take-profit
and stop-loss (``takeProfit``, ``stopLoss``) become, at each fill of the
entry, two reduce-only conditional market orders of the closing side for
the quantity filled, with no ``orderLinkId``, ``stopOrderType``
"PartialTakeProfit" and "PartialStopLoss" ("TakeProfit" and "StopLoss" when
the entry's ``tpslMode`` is "Full") and ``createType`` naming what made
them; they fire like a stop order, and when one of them fires the other
ends ``Cancelled``.
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from typing import Any, Callable

from .config import AccountKeys

OPEN_STATUSES = ("New", "PartiallyFilled", "Untriggered")
# The venue of the orders of each Bybit category the ledger books.
BYBIT_VENUES = {"linear": "bybit", "spot": "bybit-spot", "inverse": "bybit-inverse"}
SPOT_ORDER_FILTERS = ("Order", "tpslOrder", "StopOrder")
# The trigger directions of a conditional order: the price rises to the
# trigger, or falls to it.
RISES, FALLS = 1, 2
# stopOrderType and createType of the closing orders of an entry's attached
# take-profit and stop-loss, by the entry's tpslMode.
TPSL_KINDS = {
    "Partial": {"takeProfit": ("PartialTakeProfit", "CreateByPartialTakeProfit"),
                "stopLoss": ("PartialStopLoss", "CreateByPartialStopLoss")},
    "Full": {"takeProfit": ("TakeProfit", "CreateByTakeProfit"),
             "stopLoss": ("StopLoss", "CreateByStopLoss")},
}

OrderListener = Callable[["Account", dict[str, Any]], None]
# A fill: quantity and price.
Fill = tuple[Decimal, Decimal]
# Told of every new state of an order and the fill that made it (None when
# no fill did).
ChangeListener = Callable[["Account", dict[str, Any], "Fill | None"], None]


class LedgerError(Exception):
    """A refused operation: Bybit's code and message."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


def dec(text: Any, name: str) -> Decimal:
    """A decimal from a JSON text or number (not a bool)."""
    if isinstance(text, bool) or not isinstance(text, (str, int, float)):
        raise LedgerError(10001, f"params error: {name} invalid")
    try:
        value = Decimal(str(text))
    except InvalidOperation:
        raise LedgerError(10001, f"params error: {name} invalid") from None
    if not value.is_finite():
        raise LedgerError(10001, f"params error: {name} invalid")
    return value


def fmt(value: Decimal) -> str:
    """Plain decimal text without an exponent or trailing zeros."""
    if value == 0:
        return "0"
    text = format(value.normalize(), "f")
    return text


@dataclass
class Position:
    symbol: str
    idx: int
    size: Decimal = Decimal(0)  # signed in one-way mode; never negative in hedge mode
    avg_price: Decimal = Decimal(0)
    realised: Decimal = Decimal(0)
    created_ms: int = 0
    updated_ms: int = 0

    def apply(self, side: str, qty: Decimal, price: Decimal) -> Decimal:
        """Book a fill; returns the profit realised by it."""
        if self.idx == 0:
            delta = qty if side == "Buy" else -qty
        else:  # hedge: the position's own side adds, the other reduces
            adds = (side == "Buy") == (self.idx == 1)
            delta = qty if adds else -qty
        old = self.size
        new = old + delta
        realised = Decimal(0)
        sign = 1 if self.idx in (0, 1) else -1  # direction of a positive size
        if old == 0 or (old > 0) == (delta > 0):
            total = abs(old) + abs(delta)
            self.avg_price = (abs(old) * self.avg_price + abs(delta) * price) / total
        else:
            closed = min(abs(old), abs(delta))
            direction = (1 if old > 0 else -1) * sign
            realised = (price - self.avg_price) * closed * direction
            if new != 0 and (new > 0) != (old > 0):
                self.avg_price = price  # flipped through zero
            elif new == 0:
                self.avg_price = Decimal(0)
        if self.idx != 0 and new < 0:
            new = Decimal(0)  # a hedge leg cannot go below zero
        self.size = new
        self.realised += realised
        return realised

    def record(self, mark: Decimal) -> dict[str, Any]:
        if self.idx == 0:
            side = "" if self.size == 0 else ("Buy" if self.size > 0 else "Sell")
        else:
            side = "" if self.size == 0 else ("Buy" if self.idx == 1 else "Sell")
        size = abs(self.size)
        direction = 1 if side == "Buy" else -1
        unrealised = (mark - self.avg_price) * size * direction if size else Decimal(0)
        value = size * self.avg_price
        return {
            "positionIdx": self.idx, "riskId": 1, "riskLimitValue": "2000000",
            "symbol": self.symbol, "side": side, "size": fmt(size),
            "avgPrice": fmt(self.avg_price), "positionValue": fmt(value),
            "tradeMode": 0, "autoAddMargin": 0, "positionStatus": "Normal",
            "leverage": "10", "markPrice": fmt(mark), "liqPrice": "", "bustPrice": "",
            "positionIM": fmt(value / 10), "positionMM": fmt(value / 200),
            "tpslMode": "Full", "takeProfit": "", "stopLoss": "", "trailingStop": "0",
            "unrealisedPnl": fmt(unrealised), "cumRealisedPnl": fmt(self.realised),
            "adlRankIndicator": 2 if size else 0, "isReduceOnly": False,
            "createdTime": str(self.created_ms), "updatedTime": str(self.updated_ms),
            "seq": self.updated_ms,
        }


@dataclass
class Account:
    keys: AccountKeys
    start_balances: dict[str, str]
    orders: dict[str, dict[str, Any]] = field(default_factory=dict)  # by orderId, oldest first
    venues: dict[str, str] = field(default_factory=dict)  # orderId -> interface that placed it
    positions: dict[tuple[str, int], Position] = field(default_factory=dict)
    balances: dict[str, Decimal] = field(default_factory=dict)
    # The closing orders of each entry's attached take-profit and stop-loss:
    # entry orderId -> {"takeProfit": orderId, "stopLoss": orderId}.
    legs: dict[str, dict[str, str]] = field(default_factory=dict)
    # orderLinkId -> the orderIds placed with it, oldest first: finding an
    # order by its client id costs the same with ten orders or ten thousand.
    link_ids: dict[str, list[str]] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.orders.clear()
        self.link_ids.clear()
        self.venues.clear()
        self.legs.clear()
        self.positions.clear()
        self.balances = {c: Decimal(v) for c, v in self.start_balances.items()}

    def venue(self, order: dict[str, Any]) -> str:
        return self.venues.get(order["orderId"], "bybit")

    def add(self, order: dict[str, Any], venue: str) -> None:
        """Takes a new order, placed through `venue`."""
        self.orders[order["orderId"]] = order
        self.venues[order["orderId"]] = venue
        self.link_ids.setdefault(order["orderLinkId"], []).append(order["orderId"])

    def find(self, order_id: str | None, link_id: str | None, venue: str | None = None) -> dict[str, Any] | None:
        """The order of the id (or else of the client id: the latest order of it), of the venue when given."""
        found = None
        if order_id:
            found = self.orders.get(order_id)
        elif link_id:
            found = next((o for o in map(self.orders.__getitem__, reversed(self.link_ids.get(link_id, ())))
                          if venue is None or self.venue(o) == venue), None)
        if found is not None and venue is not None and self.venue(found) != venue:
            return None
        return found

    def of_venue(self, venue: str) -> list[dict[str, Any]]:
        return [o for o in self.orders.values() if self.venue(o) == venue]

    def position(self, symbol: str, idx: int, now: int) -> Position:
        pos = self.positions.get((symbol, idx))
        if pos is None:
            pos = self.positions[(symbol, idx)] = Position(symbol, idx, created_ms=now, updated_ms=now)
        return pos


def _text_field(body: dict, name: str, default: str = "") -> str:
    value = body.get(name, default)
    if value is None:
        return default
    if not isinstance(value, (str, int, float)) or isinstance(value, bool):
        raise LedgerError(10001, f"params error: {name} invalid")
    return str(value)


def _bool_field(body: dict, name: str) -> bool:
    value = body.get(name, False)
    if isinstance(value, bool):
        return value
    if value in ("true", "false"):
        return value == "true"
    raise LedgerError(10001, f"params error: {name} invalid")


def _set(price: str) -> bool:
    """Whether a price field holds a price ("" and "0" hold none)."""
    return price not in ("", "0")


def _on_step(value: Decimal, step: Decimal) -> bool:
    return step > 0 and (value / step) == (value / step).to_integral_value()


def qty_step(inst: dict) -> Decimal:
    """The quantity step of an instrument (a spot one names it basePrecision)."""
    lot = inst["lotSizeFilter"]
    return Decimal(lot.get("qtyStep") or lot["basePrecision"])


def category_of(venue: str) -> str:
    """The Bybit category of a venue's orders (Binance's are linear)."""
    return next((c for c, v in BYBIT_VENUES.items() if v == venue), "linear")


class Ledger:
    """Every account's orders, positions and balances.

    ``instruments`` maps a symbol to its Bybit linear instrument record
    (``spot`` and ``inverse`` those of the other categories), ``marks``
    holds the price at which market orders fill and positions are valued.
    ``listeners`` are told of every new state of an order.
    """

    def __init__(self, instruments: dict[str, dict], marks: dict[str, Decimal],
                 now_ms: Callable[[], int], spot: dict[str, dict] | None = None,
                 inverse: dict[str, dict] | None = None):
        self.instruments = instruments
        self.category_instruments = {"linear": instruments, "spot": spot or {}, "inverse": inverse or {}}
        self.marks = marks
        self.start_marks = dict(marks)
        self.now_ms = now_ms
        self.accounts: dict[str, Account] = {}
        self.listeners: list[OrderListener] = []
        self.change_listeners: list[ChangeListener] = []
        # Called with an open order a cancel request names, before the
        # cancel is carried out (a fill may come first).
        self.before_cancel: list[OrderListener] = []

    def add_account(self, keys: AccountKeys, balances: dict[str, str]) -> Account:
        account = Account(keys, dict(balances))
        self.accounts[keys.api_key] = account
        return account

    def reset(self) -> None:
        self.marks.clear()
        self.marks.update(self.start_marks)
        for account in self.accounts.values():
            account.reset()

    def mark(self, symbol: str) -> Decimal:
        return self.marks.get(symbol, Decimal(0))

    def move_mark(self, symbol: str, price: Decimal) -> None:
        """The price of ``symbol`` moves to ``price``: the Bybit linear
        conditional orders whose trigger it reaches fire, oldest first."""
        self.marks[symbol] = price
        for account in list(self.accounts.values()):
            waiting = [o for o in account.orders.values()
                       if o["symbol"] == symbol and o["orderStatus"] == "Untriggered" and account.venue(o) == "bybit"]
            for order in waiting:
                # An earlier one may have ended this one (its partner).
                if order["orderStatus"] == "Untriggered" and self._reached(order, price):
                    self._fire(account, order)

    @staticmethod
    def _reached(order: dict[str, Any], price: Decimal) -> bool:
        trigger = Decimal(order["triggerPrice"])
        direction = int(order["triggerDirection"])
        if direction == 0:  # none given: toward the trigger from the price at creation
            created = Decimal(order["lastPriceOnCreated"] or "0")
            direction = RISES if trigger > created else FALLS
        return price >= trigger if direction == RISES else price <= trigger

    def _fire(self, account: Account, order: dict[str, Any]) -> None:
        """A conditional order whose trigger was reached: ``Triggered``, then
        its market order fills at the mark, or its limit order takes at the
        mark or rests (``New``).  A closing order of an attached take-profit or
        stop-loss ends its partner; a close-on-trigger order closes no more
        than the position holds; a reduce-only one with nothing left to
        close ends ``Cancelled``."""
        closing = self._partner(account, order)
        if order["reduceOnly"]:
            pos = account.positions.get((order["symbol"], order["positionIdx"]))
            if not self._reduces(account, order["symbol"], order["positionIdx"], order["side"]):
                self._end(account, order, "Cancelled", "EC_NoError", "CancelByReduceOnly")
                self._end_partner(account, closing)
                return
            if order["closeOnTrigger"] and pos is not None and Decimal(order["qty"]) > abs(pos.size):
                order.update({"qty": fmt(abs(pos.size)), "leavesQty": fmt(abs(pos.size))})
        order.update({"orderStatus": "Triggered", "updatedTime": str(self.now_ms())})
        self._tell(account, order)
        order["orderStatus"] = "New"
        if order["orderType"] == "Market":
            self.fill(account, order, None, None)
        elif self.takes(order["symbol"], order["side"], Decimal(order["price"])):
            self.fill(account, order, None, self.mark(order["symbol"]))
        else:
            self._tell(account, order)
        self._end_partner(account, closing)

    @staticmethod
    def _partner(account: Account, order: dict[str, Any]) -> dict[str, Any] | None:
        """The other closing order of the entry ``order`` protects, when
        ``order`` is one of an entry's take-profit and stop-loss (None
        otherwise, and when the entry has only one)."""
        for legs in account.legs.values():
            ids = list(legs.values())
            if order["orderId"] in ids:
                other = next((i for i in ids if i != order["orderId"]), None)
                return account.orders.get(other) if other else None
        return None

    def _end_partner(self, account: Account, partner: dict[str, Any] | None) -> None:
        if partner is not None and partner["orderStatus"] == "Untriggered":
            self._end(account, partner, "Cancelled", "EC_NoError", "CancelByTpSlTsClear")

    def _protect(self, account: Account, entry: dict[str, Any], qty: Decimal) -> None:
        """A fill of ``qty`` of an entry with an attached take-profit or
        stop-loss: its closing orders grow by ``qty`` while neither has
        fired; otherwise a new pair is made for ``qty``."""
        prices = {name: entry[name] for name in ("takeProfit", "stopLoss") if _set(entry[name])}
        if not prices or entry["reduceOnly"] or account.venue(entry) != "bybit":
            return
        legs = [account.orders[i] for i in account.legs.get(entry["orderId"], {}).values()]
        if legs and all(o["orderStatus"] == "Untriggered" for o in legs):
            for leg in legs:
                size = Decimal(leg["qty"]) + qty
                leg.update({"qty": fmt(size), "leavesQty": fmt(size), "updatedTime": str(self.now_ms())})
                self._tell(account, leg)
            return
        side = "Sell" if entry["side"] == "Buy" else "Buy"
        made = {}
        for name, price in prices.items():
            stop_type, create_type = TPSL_KINDS[entry["tpslMode"] or "Full"][name]
            profit = name == "takeProfit"
            now = self.now_ms()
            leg = {
                **entry,
                "orderId": str(uuid.uuid4()), "orderLinkId": "", "price": "0", "qty": fmt(qty), "side": side,
                "orderStatus": "Untriggered", "cancelType": "UNKNOWN", "rejectReason": "EC_NoError",
                "avgPrice": "0", "leavesQty": fmt(qty), "leavesValue": "0", "cumExecQty": "0",
                "cumExecValue": "0", "cumExecFee": "0", "timeInForce": "IOC", "orderType": "Market",
                "stopOrderType": stop_type, "triggerPrice": price, "takeProfit": "", "stopLoss": "",
                "tpTriggerBy": "", "slTriggerBy": "",
                # A long's take-profit fires when the price rises to it, its stop-loss when it falls.
                "triggerDirection": RISES if profit == (side == "Sell") else FALLS,
                "triggerBy": "LastPrice", "lastPriceOnCreated": fmt(self.mark(entry["symbol"])),
                "reduceOnly": True, "closeOnTrigger": True, "createType": create_type,
                "createdTime": str(now), "updatedTime": str(now),
            }
            account.add(leg, "bybit")
            made[name] = leg["orderId"]
            self._tell(account, leg)
        account.legs[entry["orderId"]] = made

    def instrument_of(self, account: Account, order: dict[str, Any]) -> dict:
        return self.category_instruments[category_of(account.venue(order))][order["symbol"]]

    def _tell(self, account: Account, order: dict[str, Any], fill: Fill | None = None) -> None:
        snapshot = dict(order)
        for change in list(self.change_listeners):
            change(account, snapshot, fill)
        for listener in list(self.listeners):
            listener(account, snapshot)

    def takes(self, symbol: str, side: str, price: Decimal) -> bool:
        """Whether a limit order at ``price`` would take at the mark."""
        mark = self.mark(symbol)
        return mark > 0 and (price >= mark if side == "Buy" else price <= mark)

    # --- orders -----------------------------------------------------------
    def create(self, account: Account, body: dict[str, Any], order_id: str | None = None,
               venue: str = "bybit") -> dict[str, Any]:
        """Books an order from Bybit's create body (of the linear, spot or
        inverse category); ``order_id`` (a fresh UUID by default) and
        ``venue`` for the other interfaces, which place linear orders."""
        category = _text_field(body, "category")
        if category not in BYBIT_VENUES or (venue != "bybit" and category != "linear"):
            raise LedgerError(10001, "params error: category only support linear, spot or inverse")
        if venue == "bybit":
            venue = BYBIT_VENUES[category]
        spot = category == "spot"
        symbol = _text_field(body, "symbol")
        inst = self.category_instruments[category].get(symbol)
        if inst is None:
            raise LedgerError(10001, "params error: symbol invalid")
        side = _text_field(body, "side")
        if side not in ("Buy", "Sell"):
            raise LedgerError(10001, "params error: side invalid")
        order_type = _text_field(body, "orderType")
        if order_type not in ("Market", "Limit"):
            raise LedgerError(10001, "params error: orderType invalid")
        qty = dec(body.get("qty"), "qty")
        lot = inst["lotSizeFilter"]
        if qty < Decimal(lot["minOrderQty"]) or not _on_step(qty, qty_step(inst)):
            raise LedgerError(10001, "params error: qty invalid")
        tick = Decimal(inst["priceFilter"]["tickSize"])
        price = Decimal(0)
        if order_type == "Limit":
            if body.get("price") in (None, ""):
                raise LedgerError(10001, "params error: price is required for a limit order")
            price = dec(body["price"], "price")
            if price <= 0 or not _on_step(price, tick):
                raise LedgerError(10001, "params error: price invalid")
        tif = _text_field(body, "timeInForce", "IOC" if order_type == "Market" else "GTC")
        if tif not in ("GTC", "IOC", "FOK", "PostOnly"):
            raise LedgerError(10001, "params error: timeInForce invalid")
        idx_text = _text_field(body, "positionIdx", "0")
        if idx_text not in ("0", "1", "2"):
            raise LedgerError(10001, "params error: positionIdx invalid")
        idx = int(idx_text)
        if (idx != 0) != (account.keys.hedge and not spot):
            raise LedgerError(10001, "position idx not match position mode")
        if spot and _text_field(body, "orderFilter", "Order") not in SPOT_ORDER_FILTERS:
            raise LedgerError(10001, "params error: orderFilter invalid")
        reduce_only = _bool_field(body, "reduceOnly")
        if reduce_only and (spot or not self._reduces(account, symbol, idx, side)):
            raise LedgerError(110017, "current position is zero, cannot fix reduce-only order qty")
        link_id = _text_field(body, "orderLinkId")
        taken = account.find(None, link_id, venue) if link_id else None
        # Binance takes an id again once its order is no longer open; Bybit never.
        if taken is not None and (venue != "binance" or taken["orderStatus"] in OPEN_STATUSES):
            raise LedgerError(110072, "OrderLinkedID is duplicate")

        def optional_price(name: str) -> str:
            if body.get(name) in (None, ""):
                return ""
            value = dec(body[name], name)
            if value < 0:
                raise LedgerError(10001, f"params error: {name} invalid")
            return fmt(value)

        trigger = optional_price("triggerPrice")
        take_profit = optional_price("takeProfit")
        stop_loss = optional_price("stopLoss")
        direction = body.get("triggerDirection", 0)
        if direction not in (0, 1, 2, "0", "1", "2"):
            raise LedgerError(10001, "params error: triggerDirection invalid")
        tpsl_mode = _text_field(body, "tpslMode")
        if tpsl_mode not in ("", *TPSL_KINDS):
            raise LedgerError(10001, "params error: tpslMode invalid")
        now = self.now_ms()
        conditional = trigger not in ("", "0")
        order = {
            "orderId": order_id or str(uuid.uuid4()),
            "orderLinkId": link_id,
            "blockTradeId": "",
            "symbol": symbol,
            "price": fmt(price) if order_type == "Limit" else "0",
            "qty": fmt(qty),
            "side": side,
            "isLeverage": "",
            "positionIdx": idx,
            "orderStatus": "Untriggered" if conditional else "New",
            "cancelType": "UNKNOWN",
            "rejectReason": "EC_NoError",
            "avgPrice": "0",
            "leavesQty": fmt(qty),
            "leavesValue": fmt(qty * price),
            "cumExecQty": "0",
            "cumExecValue": "0",
            "cumExecFee": "0",
            "timeInForce": tif,
            "orderType": order_type,
            "stopOrderType": "Stop" if conditional else "",
            "orderIv": "",
            "triggerPrice": trigger or "0",
            "takeProfit": take_profit,
            "stopLoss": stop_loss,
            "tpTriggerBy": "LastPrice" if take_profit else "",
            "slTriggerBy": "LastPrice" if stop_loss else "",
            "triggerDirection": int(direction),
            "triggerBy": "LastPrice" if conditional else "",
            "lastPriceOnCreated": fmt(self.mark(symbol)),
            "reduceOnly": reduce_only,
            "closeOnTrigger": False,
            "smpType": "None",
            "smpGroup": 0,
            "smpOrderId": "",
            "tpslMode": (tpsl_mode or "Full") if _set(take_profit) or _set(stop_loss) else "",
            "tpLimitPrice": "",
            "slLimitPrice": "",
            "placeType": "",
            "createType": "CreateByUser",
            "createdTime": str(now),
            "updatedTime": str(now),
        }
        account.add(order, venue)
        self._tell(account, order)
        if conditional:
            return order
        if order_type == "Market":
            self.fill(account, order, None, None)
        elif tif in ("IOC", "FOK", "PostOnly"):
            self._take_or_cancel(account, order)
        return order

    def _reduces(self, account: Account, symbol: str, idx: int, side: str) -> bool:
        """Whether an order of ``side`` makes the position smaller."""
        pos = account.positions.get((symbol, idx))
        if pos is None or pos.size == 0:
            return False
        if idx == 0:
            return (pos.size > 0) == (side == "Sell")
        return (idx == 1) == (side == "Sell")

    def _take_or_cancel(self, account: Account, order: dict[str, Any]) -> None:
        """An IOC or FOK limit order whose price reaches the mark fills
        there at once and is otherwise cancelled; a post-only one that would
        take is cancelled (and otherwise rests)."""
        mark = self.mark(order["symbol"])
        takes = self.takes(order["symbol"], order["side"], Decimal(order["price"]))
        if order["timeInForce"] == "PostOnly":
            if takes:
                self._end(account, order, "Cancelled", "EC_PostOnlyWillTakeLiquidity")
        elif takes:
            self.fill(account, order, None, mark)
        else:
            self._end(account, order, "Cancelled",
                      "EC_NoImmediateQtyToFill" if order["timeInForce"] == "IOC" else "EC_FOKOrderCannotBeFilled")

    def cancel(self, account: Account, body: dict[str, Any]) -> dict[str, Any]:
        venue = BYBIT_VENUES.get(_text_field(body, "category"))
        if venue is None:
            raise LedgerError(10001, "params error: category only support linear, spot or inverse")
        order_id = _text_field(body, "orderId")
        link_id = _text_field(body, "orderLinkId")
        if not order_id and not link_id:
            raise LedgerError(10001, "params error: orderId or orderLinkId is required")
        order = account.find(order_id, link_id, venue)
        symbol = _text_field(body, "symbol")
        if order is None or (symbol and order["symbol"] != symbol):
            raise LedgerError(110001, "order not exists or too late to cancel")
        return self.cancel_order(account, order)

    def cancel_order(self, account: Account, order: dict[str, Any]) -> dict[str, Any]:
        """Cancels an open order (110001 when it has ended), after the hooks
        that may fill it first."""
        if order["orderStatus"] not in OPEN_STATUSES:
            raise LedgerError(110001, "order not exists or too late to cancel")
        for hook in list(self.before_cancel):
            hook(account, order)
        if order["orderStatus"] not in OPEN_STATUSES:  # filled meanwhile
            raise LedgerError(110001, "order not exists or too late to cancel")
        self._end(account, order, "Cancelled", order["rejectReason"], "CancelByUser")
        return order

    def _end(self, account: Account, order: dict[str, Any], status: str, reason: str,
             cancel_type: str = "UNKNOWN") -> None:
        order.update({"orderStatus": status, "cancelType": cancel_type, "rejectReason": reason,
                      "leavesQty": "0", "leavesValue": "0", "updatedTime": str(self.now_ms())})
        self._tell(account, order)

    def fill(self, account: Account, order: dict[str, Any], qty: Decimal | None,
             price: Decimal | None) -> dict[str, Any]:
        """Fill ``qty`` of an open order (all that is left when None) at
        ``price`` (the order's own price, or the mark for a market order)."""
        if order["orderStatus"] not in OPEN_STATUSES:
            raise LedgerError(110001, "order not exists or too late to fill")
        leaves = Decimal(order["leavesQty"])
        qty = leaves if qty is None else qty
        if not 0 < qty <= leaves:
            raise LedgerError(10001, f"fill quantity must be above 0 and at most {fmt(leaves)}")
        if price is None:
            price = Decimal(order["price"]) if order["orderType"] == "Limit" else self.mark(order["symbol"])
        now = self.now_ms()
        cum_qty = Decimal(order["cumExecQty"]) + qty
        cum_value = Decimal(order["cumExecValue"]) + qty * price
        left = leaves - qty
        order.update({
            "orderStatus": "Filled" if left == 0 else "PartiallyFilled",
            "cumExecQty": fmt(cum_qty),
            "cumExecValue": fmt(cum_value),
            "avgPrice": fmt(cum_value / cum_qty),
            "leavesQty": fmt(left),
            "leavesValue": fmt(left * Decimal(order["price"])),
            "updatedTime": str(now),
        })
        settle = self.instrument_of(account, order).get("settleCoin")
        if settle is not None:  # no position for a spot order
            pos = account.position(order["symbol"], order["positionIdx"], now)
            realised = pos.apply(order["side"], qty, price)
            pos.updated_ms = now
            account.balances[settle] = account.balances.get(settle, Decimal(0)) + realised
        self._tell(account, order, (qty, price))
        self._protect(account, order, qty)
        return order

    # --- queries ----------------------------------------------------------
    def positions(self, account: Account, symbol: str | None) -> list[dict[str, Any]]:
        if symbol is not None:
            idxs = (1, 2) if account.keys.hedge else (0,)
            now = self.now_ms()
            out = []
            for idx in idxs:
                pos = account.positions.get((symbol, idx)) or Position(symbol, idx, created_ms=now,
                                                                       updated_ms=now)
                out.append(pos.record(self.mark(symbol)))
            return out
        # The linear positions: an inverse one is no linear query's.
        return [p.record(self.mark(p.symbol)) for p in account.positions.values()
                if p.size != 0 and p.symbol in self.instruments]

    def wallet(self, account: Account, coins: list[str] | None, account_type: str) -> dict[str, Any]:
        records = []
        total = Decimal(0)
        for coin, amount in account.balances.items():
            if coins and coin not in coins:
                continue
            unrealised = Decimal(0)
            for p in account.positions.values():
                if p.size and self.instruments.get(p.symbol, {}).get("settleCoin") == coin:
                    unrealised += Decimal(p.record(self.mark(p.symbol))["unrealisedPnl"])
            total += amount + unrealised
            records.append({
                "coin": coin, "equity": fmt(amount + unrealised), "usdValue": fmt(amount + unrealised),
                "walletBalance": fmt(amount), "borrowAmount": "0", "availableToBorrow": "",
                "availableToWithdraw": fmt(amount), "accruedInterest": "0", "totalOrderIM": "0",
                "totalPositionIM": "0", "totalPositionMM": "0", "unrealisedPnl": fmt(unrealised),
                "cumRealisedPnl": fmt(sum((p.realised for p in account.positions.values()
                                           if self.instruments.get(p.symbol, {}).get("settleCoin") == coin),
                                          Decimal(0))),
                "bonus": "0", "collateralSwitch": True, "marginCollateral": True,
            })
        return {"list": [{
            "accountType": account_type, "accountIMRate": "0", "accountMMRate": "0",
            "totalEquity": fmt(total), "totalWalletBalance": fmt(total), "totalMarginBalance": fmt(total),
            "totalAvailableBalance": fmt(total), "totalPerpUPL": "0", "totalInitialMargin": "0",
            "totalMaintenanceMargin": "0", "accountLTV": "0", "coin": records,
        }]}
