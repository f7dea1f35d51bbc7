"""A loopback stand-in for the exchanges the engine trades on.

It speaks Bybit's linear REST interface (orders, positions, balance, order
book, instruments) with signature checks, keeps orders per account, records
every request, and is driven by tests through ``Control`` in process or
``/admin/...`` from another process.  Start it with
``python -m testing.fake_exchange``, ``await start_exchange(...)`` or
``FakeExchangeProcess(...)``.
"""

from .app import Exchange, create_app, start_exchange
from .config import AccountKeys, ExchangeConfig
from .control import Control
from .process import FakeExchangeError, FakeExchangeProcess

__all__ = ["AccountKeys", "Control", "Exchange", "ExchangeConfig", "FakeExchangeError",
           "FakeExchangeProcess", "create_app", "start_exchange"]
