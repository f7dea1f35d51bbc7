"""A local stand-in for the external market-data service.

It speaks the data service's REST and WebSocket protocol on loopback and
serves deterministic generated candles and data series (or rows from CSV
files).  Start it with ``python -m testing.datasource_service`` or, inside a
test, with ``await start_service(key, secret)``.
"""

from .app import Service, create_app, start_service
from .config import ServiceConfig
from .control import Control

__all__ = ["Control", "Service", "ServiceConfig", "create_app", "start_service"]
