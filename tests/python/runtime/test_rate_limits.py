"""A rate-limit answer pauses what the exchange's limit counts: nothing it
counts is sent to the market before the wait the exchange named (Binance's
"Retry-After", Bybit's reset time) or, where it named none, a short pause;
those calls fail at once meanwhile, naming the wait and the exchange's code
and words. Bybit counts each endpoint apart, so its placement limit (10006)
never holds back a cancel or a query; Binance's request weight (-1003)
holds back every call, its order count (-1015) new orders only. A limit
counted over the whole address (Bybit's 10018, Binance's -1003) holds back
every account's calls to that address; one counted over the account, that
account's alone."""

from __future__ import annotations

import asyncio
import json
import re
import time

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.models import Exchange, ManagerRuntimeConfig, OrderSide, Symbol
from testing.fake_exchange import AccountKeys, start_exchange
from testing.quiet_strategy import QuietManagerHandler

BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
BINANCE_KEY, BINANCE_SECRET = "binance-key-0004", "binance-secret-0004"
BTC = Symbol("BTC", "USDT")

# market, its order path, the rate limit's code (None: the fake's default),
# the wait named (seconds; None: none named), the shortest pause expected,
# the exchange's code and words as told, and whether the pause holds back
# the cancel and the queries too.
CASES = [
    pytest.param(Exchange.BinanceLinear, "/fapi/v1/order", None, 2, 2.0, "(code -1003)", "Too many requests;", True,
                 id="binance-weight-429-retry-after"),
    pytest.param(Exchange.BinanceLinear, "/fapi/v1/order", -1015, 2, 2.0, "(code -1015)", "Too many new orders;",
                 False, id="binance-order-count"),
    pytest.param(Exchange.BybitLinear, "/v5/order/create", None, 2, 1.9, "(code 10006)", "Too many visits!", False,
                 id="bybit-10006-reset-header"),
    pytest.param(Exchange.BybitLinear, "/v5/order/create", None, None, 0.9, "(code 10006)", "Too many visits!",
                 False, id="bybit-10006-no-header"),
]


# The pause as a call held back by it tells it: the wait and the time left,
# each in the one span text of the system's messages ("2 s", "1.4 s").
HELD_BACK = re.compile(r"pause (of|for) \d+(\.\d{1,3})? s \(\d+(\.\d{1,3})? s left\)")


def held_back(text):
    """Whether `text` is that of a call held back by a pause: it says once
    that the call was not sent, and names the pause."""
    return text.lower().count("not sent") == 1 and HELD_BACK.search(text) is not None


def market_requests(requests, exchange):
    """The market's REST requests (its private streams' handshakes and
    listen keys are no requests of its client: the streams of runs other
    tests left connected may ask this exchange for them)."""
    prefix = "/fapi/" if exchange == Exchange.BinanceLinear else "/v5/"
    return [r for r in requests if r["path"].startswith(prefix) and not r["path"].endswith("/listenKey")
            and r["headers"].get("Upgrade", "").lower() != "websocket"]



async def settled(control, quiet=0.3, limit=20.0):
    """Waits until both private streams are subscribed and no request has
    reached the fake for `quiet` seconds."""
    deadline = time.monotonic() + limit
    seen = -1
    while time.monotonic() < deadline:
        streams = [c for c in control.streams.connections.values() if c.subscribed and not c.ws.closed]
        count = len(control.requests)
        if len({c.protocol.name for c in streams}) >= 2 and count == seen:
            return
        seen = count
        await asyncio.sleep(quiet)
    raise AssertionError("the run's streams did not settle")

@pytest.mark.parametrize("exchange_name, path, limit_code, retry_after, shortest, code, words, holds_all", CASES)
def test_a_rate_limit_answer_pauses_what_the_limit_counts(tmp_path, monkeypatch, exchange_name, path, limit_code,
                                                          retry_after, shortest, code, words, holds_all):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps([
        {"exchange": "bybit_linear", "api_key": BYBIT_KEY, "api_secret": BYBIT_SECRET, "environment": "mainnet"},
        {"exchange": "binance_linear", "api_key": BINANCE_KEY, "api_secret": BINANCE_SECRET,
         "environment": "mainnet"},
    ]))
    other = Exchange.BybitLinear if exchange_name == Exchange.BinanceLinear else Exchange.BinanceLinear

    async def main():
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET),
                                         AccountKeys(BINANCE_KEY, BINANCE_SECRET)], pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            for name in ("BYBIT", "BINANCE"):
                monkeypatch.setenv(f"ORVANE_{name}_REST_URL", exchange.rest_url)
                monkeypatch.setenv(f"ORVANE_{name}_WS_URL", exchange.ws_url)
            runtime = ManagerRuntime()
            await runtime.connect(ManagerRuntimeConfig(str(keys), 60), QuietManagerHandler())
            trader = runtime.retrieve_strategy_trader()

            def place(on=exchange_name):
                return trader.open(on, BTC, OrderSide.Buy, 0.01, limit=40000.0)

            resting = await place()
            # The run's own questions (the refresh each private stream's
            # subscription starts) are over before the limit is met: a
            # request sent before the rate-limit answer came cannot be held.
            await settled(exchange.control)
            exchange.control.add_rest_fault("rate_limit", path=path, method="POST", retry_after=retry_after,
                                            code=limit_code)
            with pytest.raises(Exception) as first:
                await place()
            answered = time.monotonic()
            # The calls the limit counts fail at once, unsent (well inside
            # the pause, however busy the machine); then those it does not
            # count go through.
            others = {
                "cancel": lambda: trader.cancel(exchange_name, BTC, resting.client_order_id),
                "open orders": lambda: trader.get_open_orders(exchange_name, BTC),
                "position": lambda: trader.position(exchange_name, BTC),
            }
            held = [place] * 5 + (list(others.values()) if holds_all else [])
            told = []
            for call in held:
                if time.monotonic() - answered > shortest / 2:
                    break
                with pytest.raises(Exception) as info:
                    await call()
                told.append(str(info.value))
            went = {}
            for name, call in ({} if holds_all else others).items():
                went[name] = await call()
            # The other market is not paused.
            other_order = await place(other)
            # The first call after the pause is sent and placed.
            for _ in range(200):
                try:
                    placed = await place()
                    break
                except Exception as e:  # noqa: BLE001 - the pause may not be over yet
                    assert held_back(str(e)), str(e)
                    await asyncio.sleep(0.05)
            else:
                raise AssertionError("the market stayed paused")
            requests = market_requests(exchange.control.requests, exchange_name)
            if holds_all:
                await trader.cancel(exchange_name, BTC, resting.client_order_id)
            await trader.cancel(exchange_name, BTC, placed.client_order_id)
            await trader.cancel(other, BTC, other_order.client_order_id)
            return str(first.value), told, went, requests
        finally:
            await exchange.close()

    first, told, went, requests = asyncio.run(main())
    assert "RateLimit" in first and code in first and words in first, first
    if retry_after is not None:
        assert "retry after" in first, first
    assert told, "no call was made within the pause"
    for text in told:
        assert held_back(text) and code in text and words in text, text
    if not holds_all:
        assert [o.client_order_id for o in went["open orders"]] == [], went  # the resting order was cancelled
    # After the refused placement the market heard nothing the limit counts
    # before the wait ended (with a limit on placements alone: only the
    # cancel and the queries); then one placement went through.
    placements = [r for r in requests if r["path"] == path and r["method"] == "POST"]
    assert len(placements) == 3, placements
    refused_at = placements[1]["mono_ns"]
    within = [(r["method"], r["path"]) for r in requests
              if refused_at < r["mono_ns"] < refused_at + shortest * 1e9]
    if holds_all:
        assert not within, within
    else:
        # The cancel went out inside the placements' pause.
        cancel = ("DELETE", path) if exchange_name == Exchange.BinanceLinear else ("POST", "/v5/order/cancel")
        assert cancel in within and ("POST", path) not in within, within
    after = [(r["mono_ns"] - refused_at) / 1e9 for r in requests
             if r["mono_ns"] > refused_at and (r["method"], r["path"]) == ("POST", path)]
    assert after and min(after) >= shortest, after


# Two accounts on one market of one exchange, each a manager run of this
# process: the market, its order path, the limit met by the first account,
# and whether the exchange counts it over the whole address (holding back
# the second account's calls) or over the account alone.
ADDRESS_CASES = [
    pytest.param(Exchange.BybitLinear, "/v5/order/create", 10018, True, id="bybit-ip-limit"),
    pytest.param(Exchange.BybitLinear, "/v5/order/create", 10006, False, id="bybit-account-limit"),
    pytest.param(Exchange.BinanceLinear, "/fapi/v1/order", -1003, True, id="binance-weight"),
    pytest.param(Exchange.BinanceLinear, "/fapi/v1/order", -1015, False, id="binance-order-count"),
]


@pytest.mark.parametrize("exchange_name, path, limit_code, address_wide", ADDRESS_CASES)
def test_a_limit_of_the_address_holds_back_every_accounts_calls(tmp_path, monkeypatch, exchange_name, path,
                                                                limit_code, address_wide):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    market = "bybit_linear" if exchange_name == Exchange.BybitLinear else "binance_linear"
    key_header = "X-BAPI-API-KEY" if exchange_name == Exchange.BybitLinear else "X-MBX-APIKEY"
    accounts = [AccountKeys(f"{market}-key-{n}", f"{market}-secret-{n}") for n in (1, 2)]
    files = []
    for n, account in enumerate(accounts):
        files.append(tmp_path / f"keys-{n}.json")
        files[-1].write_text(json.dumps([{"exchange": market, "api_key": account.api_key,
                                          "api_secret": account.api_secret, "environment": "mainnet"}]))
    pause = 2

    async def main():
        exchange = await start_exchange(accounts, pairs=("BTC/USDT",))
        try:
            exchange.control.set_mark("BTCUSDT", "50000")
            for name in ("BYBIT", "BINANCE"):
                monkeypatch.setenv(f"ORVANE_{name}_REST_URL", exchange.rest_url)
                monkeypatch.setenv(f"ORVANE_{name}_WS_URL", exchange.ws_url)
            # A manager's trader serves while its runtime lives: both are kept.
            runtimes, traders = [], []
            for keys in files:
                runtimes.append(ManagerRuntime())
                await runtimes[-1].connect(ManagerRuntimeConfig(str(keys), 60), QuietManagerHandler())
                traders.append(runtimes[-1].retrieve_strategy_trader())

            def place(trader):
                return trader.open(exchange_name, BTC, OrderSide.Buy, 0.01, limit=40000.0)

            for trader in traders:
                await place(trader)
            exchange.control.add_rest_fault("rate_limit", path=path, method="POST", retry_after=pause,
                                            code=limit_code, api_key=accounts[0].api_key)
            with pytest.raises(Exception) as met:
                await place(traders[0])
            answered = time.monotonic()
            # The second account's placement: refused unsent while an
            # address-wide pause lasts, then placed.
            first_try = time.monotonic() - answered
            refusals = []
            for _ in range(400):
                try:
                    await place(traders[1])
                    break
                except Exception as e:  # noqa: BLE001 - the pause may not be over yet
                    refusals.append(str(e))
                    await asyncio.sleep(0.05)
            else:
                raise AssertionError("the second account stayed paused")
            return str(met.value), first_try, refusals, list(exchange.control.requests)
        finally:
            await exchange.close()

    met, first_try, refusals, requests = asyncio.run(main())
    assert "RateLimit" in met and f"(code {limit_code})" in met, met
    placements = [(r["headers"].get(key_header), r["mono_ns"]) for r in requests
                  if r["path"] == path and r["method"] == "POST"]
    refused_at = [at for key, at in placements if key == accounts[0].api_key][-1]
    second = [(at - refused_at) / 1e9 for key, at in placements if key == accounts[1].api_key and at > refused_at]
    assert len(second) == 1, second
    if address_wide:
        # Nothing of the second account reached the exchange within the
        # pause; its calls meanwhile were told why (one made well inside
        # the pause, however busy the machine, was refused).
        assert second[0] >= pause - 0.1, second
        assert refusals or first_try >= pause / 2, first_try
        for text in refusals:
            assert held_back(text) and "on the whole address 127.0.0.1:" in text, text
            assert f"(code {limit_code})" in text, text
    else:
        assert not refusals, refusals
