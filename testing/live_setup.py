"""What a test needs to point a live run of the engine at the local data
service and the fake exchange: a keys file (Bybit linear, or any market the
fake serves: Binance, OKX and Bitget linear), the addresses in the
environment, and the run's configuration."""
from __future__ import annotations

import asyncio
import contextlib
import json
import os
import sqlite3
from pathlib import Path

from orvane.models import RuntimeConfig, RuntimeMode

TOPIC = "candles-1m-BTC/USDT-bybit"


def keys_file(folder: Path, accounts: list[tuple[str, ...]]) -> Path:
    """An exchange-keys file with one main-network account per (exchange,
    key, secret[, passphrase]), the exchange as the file names it
    ("bybit_linear", "okx_linear"); its owner's alone (0600), as the engine
    wants it."""
    path = folder / "exchange-keys.json"
    entries = []
    for exchange, key, secret, *passphrase in accounts:
        entry = {"exchange": exchange, "api_key": key, "api_secret": secret, "environment": "mainnet"}
        if passphrase:
            entry["api_passphrase"] = passphrase[0]
        entries.append(entry)
    path.write_text(json.dumps(entries))
    path.chmod(0o600)
    return path


def bybit_keys_file(folder: Path, key: str, secret: str) -> Path:
    """An exchange-keys file with one main-network Bybit linear account."""
    return keys_file(folder, [("bybit_linear", key, secret)])


# The markets a live run can trade on the fake exchange, by the keys file's
# name: the exchange whose addresses point there, and the candle topic of
# BTC/USDT there.
LIVE_MARKETS = {
    "bybit_linear": ("BYBIT", "candles-1m-BTC/USDT-bybit"),
    "binance_linear": ("BINANCE", "candles-1m-BTC/USDT-binance"),
    "okx_linear": ("OKX", "candles-1m-BTC/USDT-okx"),
    "bitget_linear": ("BITGET", "candles-1m-BTC/USDT-bitget"),
}


def exchange_env(exchange, *markets: str) -> dict[str, str]:
    """ORVANE_<EXCHANGE>_REST_URL and _WS_URL of each market (as the keys
    file names it) at the fake exchange."""
    env = {}
    for market in markets:
        name = LIVE_MARKETS[market][0]
        env[f"ORVANE_{name}_REST_URL"] = exchange.rest_url
        env[f"ORVANE_{name}_WS_URL"] = exchange.ws_url
    return env


def point_at(monkeypatch, service, exchange=None, **env: str) -> None:
    """The data service's addresses, the fake exchange's Bybit addresses (when
    given), no broker code, and any further variables."""
    for k, v in service.env.items():
        monkeypatch.setenv(k, v)
    if exchange is not None:
        monkeypatch.setenv("ORVANE_BYBIT_REST_URL", exchange.rest_url)
        monkeypatch.setenv("ORVANE_BYBIT_WS_URL", exchange.ws_url)
    monkeypatch.delenv("ORVANE_BROKER_CODE", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)


@contextlib.asynccontextmanager
async def local_services(monkeypatch, data_key: str, data_secret: str, bybit_key: str, bybit_secret: str,
                         pairs: tuple[str, ...] = ("BTC/USDT",), binance: bool = False,
                         markets: tuple[str, ...] = (), passphrase: str = "", **service_options):
    """The local data service (with ``service_options``: its clock, tick, ...)
    and the fake exchange (one account, with `passphrase` for the markets
    whose logins carry one; Bybit's addresses, Binance's too when `binance`,
    and those of `markets`, as the keys file names them: "okx_linear",
    "bitget_linear"), started in this loop, the engine pointed at them; both
    close on leaving."""
    from .datasource_service import start_service
    from .fake_exchange import AccountKeys, start_exchange

    service = await start_service(data_key, data_secret, **service_options)
    try:
        exchange = await start_exchange([AccountKeys(bybit_key, bybit_secret, passphrase)], pairs=pairs)
        try:
            more = exchange_env(exchange, *markets, *(["binance_linear"] if binance else []))
            point_at(monkeypatch, service, exchange, **more)
            yield service, exchange
        finally:
            await exchange.close()
    finally:
        await service.close()


async def stop(run) -> None:
    """Cancels the run (the task of ``start()``) and awaits its end."""
    run.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await run


async def run_until_said(strategy, keys: Path | str, data_key: str, data_secret: str) -> None:
    """A child's live run of `strategy` with the keys file `keys`, stopped
    once the strategy sets its `said` event (an asyncio.Event given to it
    here)."""
    from orvane.runtime import Runtime

    strategy.said = asyncio.Event()
    runtime = Runtime()
    await runtime.connect(live_config(keys, data_key, data_secret), strategy)
    run = asyncio.ensure_future(runtime.start())
    await strategy.said.wait()
    await stop(run)


async def said(child, word: str):
    """The JSON of the next line the child process prints after `word`."""
    while True:
        line = await child.stdout.readline()
        assert line, f"the child ended before it said {word}"
        if line.startswith(word.encode() + b" "):
            return json.loads(line[len(word) + 1:])


async def said_on_candles(child, service, word: str):
    """What the child run says after `word` once the data service closes
    candles for it: the service closes one every 0.1 s until it has said it
    (a minute at most)."""
    await service.control.wait_subscribed(1, timeout=60)
    saying = asyncio.ensure_future(said(child, word))
    for _ in range(600):
        if saying.done():
            break
        await service.control.emit_now()
        await asyncio.sleep(0.1)
    return await asyncio.wait_for(saying, 1)


def child_run_says(monkeypatch, folder: Path, keys: Path, script: str, word: str, data_key: str, data_secret: str,
                   bybit_key: str, bybit_secret: str):
    """Runs `script` (``python -c``, the keys file its argument, in
    `folder`) against the local data service and the fake exchange, closing
    candles until it says `word`: what it said then, its exit code and its
    stderr once it has ended (a minute at most)."""
    import sys

    async def run():
        async with local_services(monkeypatch, data_key, data_secret, bybit_key, bybit_secret) as (service, _):
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", script, str(keys), env=env, cwd=folder,
                                                         stdout=asyncio.subprocess.PIPE,
                                                         stderr=asyncio.subprocess.PIPE)
            try:
                seen = await said_on_candles(child, service, word)
                _, err = await asyncio.wait_for(child.communicate(), 60)
            finally:
                if child.returncode is None:
                    child.kill()
                    await child.wait()
            return seen, child.returncode, err.decode()

    return asyncio.run(run())


def live_config(keys: Path, data_key: str, data_secret: str, topic: str | list[str] = TOPIC,
                active_order_interval: int = 1, data_count: int = 3) -> RuntimeConfig:
    """A live run of one candle topic (or a list of them) and `data_count`
    rows of history (three)."""
    topics = [topic] if isinstance(topic, str) else list(topic)
    return RuntimeConfig(mode=RuntimeMode.Live, datasource_topics=[], candle_topics=topics, data_count=data_count,
                         active_order_interval=active_order_interval, api_key=data_key, api_secret=data_secret,
                         exchange_keys=str(keys))


def unsettled_orders(db: Path) -> list[dict]:
    """The orders the kept-orders database (``<keys file>.unsettled.db``)
    holds, as the next run reads them: one dict per row, with the columns'
    names (``market``, ``pair``, ``client_order_id``, ``exchange_order_id``,
    ``size``, ``end_filled``, ``owner``); none where there is no database."""
    if not Path(db).exists():
        return []
    with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)) as conn:
        conn.row_factory = sqlite3.Row
        try:
            return [dict(row) for row in conn.execute("SELECT * FROM orders ORDER BY market, client_order_id")]
        except sqlite3.OperationalError as e:
            if "no such table" in str(e):
                return []
            raise


def unsettled_text(file: Path) -> str:
    """The orders of the kept-orders database as JSON text ("[]" when there
    are none)."""
    return json.dumps(unsettled_orders(file))
