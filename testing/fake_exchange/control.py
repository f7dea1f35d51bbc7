"""Observation and control of a running fake exchange.

One ``Control`` belongs to each exchange.  Tests in the same process call it
directly; other processes reach the same operations through ``/admin/...``
(see ``admin.py``).
"""

from __future__ import annotations

import time
from collections import deque
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

from .config import AccountKeys, ExchangeConfig
from .ledger import Account, Ledger, LedgerError, dec

LOG_LIMIT = 100_000


def clock_stamp() -> dict[str, int]:
    """Both clocks: CLOCK_MONOTONIC (as other processes on this machine read
    it) and the wall clock, in nanoseconds."""
    return {"mono_ns": time.clock_gettime_ns(time.CLOCK_MONOTONIC), "wall_ns": time.time_ns()}


@dataclass
class Control:
    config: ExchangeConfig
    ledger: Ledger
    # Every request but the admin ones: method, path, query, headers, body.
    requests: deque[dict[str, Any]] = field(default_factory=lambda: deque(maxlen=LOG_LIMIT))

    # --- accounts and orders -------------------------------------------
    def add_account(self, keys: AccountKeys, balances: dict[str, str] | None = None) -> Account:
        return self.ledger.add_account(keys, self.config.balances if balances is None else balances)

    def account(self, api_key: str | None) -> Account:
        """The account of the key; without a key, the only account."""
        if api_key is None:
            if len(self.ledger.accounts) != 1:
                raise LedgerError(10001, "api_key is required when there is not exactly one account")
            return next(iter(self.ledger.accounts.values()))
        account = self.ledger.accounts.get(api_key)
        if account is None:
            raise LedgerError(10003, f"no account with the key {api_key}")
        return account

    def fill(self, order_id: str | None = None, order_link_id: str | None = None, *,
             api_key: str | None = None, qty: str | None = None,
             price: str | None = None) -> dict[str, Any]:
        """Fill an open order, wholly or ``qty`` of it, at ``price`` (default
        its limit price, or the mark for a market order)."""
        accounts = [self.account(api_key)] if api_key is not None else list(self.ledger.accounts.values())
        for account in accounts:
            order = account.find(order_id, order_link_id)
            if order is not None:
                return dict(self.ledger.fill(
                    account, order,
                    None if qty is None else _decimal(qty, "qty"),
                    None if price is None else _decimal(price, "price")))
        raise LedgerError(110001, "order not exists")

    def set_mark(self, symbol: str, price: str) -> None:
        if symbol not in self.ledger.instruments:
            raise LedgerError(10001, f"unknown symbol {symbol}")
        self.ledger.marks[symbol] = _decimal(price, "price")

    def set_balance(self, coin: str, amount: str, api_key: str | None = None) -> None:
        self.account(api_key).balances[coin] = _decimal(amount, "amount")

    def orders(self, api_key: str | None = None) -> list[dict[str, Any]]:
        return [dict(o) for o in self.account(api_key).orders.values()]

    # --- reset / report -------------------------------------------------
    def reset(self) -> None:
        """Forget requests, orders, positions and changed balances and marks."""
        self.requests.clear()
        self.ledger.reset()

    def state(self) -> dict[str, Any]:
        return {
            "accounts": sorted(self.ledger.accounts),
            "requests": len(self.requests),
        }


def _decimal(text: Any, name: str) -> Decimal:
    value = dec(text, name)
    if value <= 0:
        raise LedgerError(10001, f"{name} must be positive")
    return value
