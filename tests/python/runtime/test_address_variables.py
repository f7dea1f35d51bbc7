"""An exchange address variable that cannot be used refuses the run as it
connects, naming the variable and the reason: the stream's as the REST one,
and a plain address off this machine as much as a malformed one."""

from __future__ import annotations

import asyncio
import json

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import ManagerRuntimeConfig
from testing.fake_exchange import AccountKeys, start_exchange
from testing.quiet_strategy import QuietManagerHandler

KEY, SECRET = "bybit-key-address-variables", "bybit-secret-address-variables"


@pytest.mark.parametrize("variable, value, reason", [
    ("ORVANE_BYBIT_WS_URL", "ws://127.0.0.1:9@example.invalid", "user information is not allowed"),
    ("ORVANE_BYBIT_WS_URL", "ws://example.invalid:9#@127.0.0.1", "a query or fragment is not allowed"),
    ("ORVANE_BYBIT_WS_URL", "ws://example.invalid:9", "plain ws is only used for loopback hosts"),
    ("ORVANE_BYBIT_WS_URL", "not a url", "expected an address with scheme"),
    ("ORVANE_BYBIT_REST_URL", "http://example.invalid:9", "plain http is only used for loopback hosts"),
])
def test_an_unusable_address_refuses_the_connect(tmp_path, monkeypatch, variable, value, reason):
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([{"exchange": "bybit_linear", "api_key": KEY, "api_secret": SECRET,
                                 "environment": "mainnet"}]))

    async def main():
        exchange = await start_exchange([AccountKeys(KEY, SECRET)], pairs=("BTC/USDT",))
        try:
            monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
            monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
            monkeypatch.setenv(variable, value)
            with pytest.raises(Exception) as refused:
                await asyncio.wait_for(ManagerRuntime().connect(ManagerRuntimeConfig(str(keys), 60),
                                                                QuietManagerHandler()), 30)
            return str(refused.value), exchange.control.streams.frames
        finally:
            await exchange.close()

    text, frames = asyncio.run(main())
    assert f"{variable} is not a usable base address (" in text and reason in text, text
    assert f'"{value}"' in text, text
    assert not frames, "a stream was opened"
