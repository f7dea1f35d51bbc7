"""A loopback stand-in for the exchanges the engine trades on.

It speaks Bybit's linear, Binance's USD-M futures, OKX's swap and Bitget's
USDT-futures REST interfaces (orders, positions, balance; instruments, and
Bybit's order book) on one ledger, with signature checks, and the private order streams of
OKX, Bybit, Zoomex, Bitget and Binance; it keeps orders per account, records
every request, frame and push, plays stream faults, and is driven by tests
through ``Control`` in process or ``/admin/...`` from another process.  Start it with
``python -m testing.fake_exchange``, ``await start_exchange(...)`` or
``FakeExchangeProcess(...)``.
"""

from .app import Exchange, create_app, start_exchange
from .config import AccountKeys, ExchangeConfig
from .control import Control
from .process import FakeExchangeError, FakeExchangeProcess

__all__ = ["AccountKeys", "Control", "Exchange", "ExchangeConfig", "FakeExchangeError",
           "FakeExchangeProcess", "create_app", "start_exchange"]
