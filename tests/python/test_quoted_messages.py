"""The messages the pages quote are the module's own: each quoted message
of the exchange-keys file's rules (docs/exchanges-and-markets.md) is looked
for on its page and made by its case, and the module's words must be the
page's ("..." on the page stands for the rest of the module's text)."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

from orvane.models import RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

ROOT = Path(__file__).resolve().parents[2]
KEYS_PAGE = ROOT / "docs" / "exchanges-and-markets.md"

ENTRY = '{{"exchange": "{}", "api_key": "k", "api_secret": "s", "environment": "demo"}}'

# (what the page quotes, the keys file that makes it)
KEYS_FILE_MESSAGES = [
    ("invalid exchange-keys file keys.json: entry 2 of 2 is for zoomex_spot, a market the engine has no client "
     "for (This exchange has no support yet); ...",
     "[" + ENTRY.format("bybit_linear") + ", " + ENTRY.format("zoomex_spot") + "]"),
    ("The exchange-keys file keys.json holds no entry: ...", "[]"),
    ("invalid exchange-keys file keys.json at line 1 column 16: entry 1 of 1: an entry written as an array: its "
     "first element is not a market; it takes a market of the table in docs/exchanges-and-markets.md, e.g. "
     "`bybit_linear`",
     '[["bybit_lineer", "key", "secret", "demo"]]'),
    ("invalid exchange-keys file keys.json: entries 1 and 2 of 2 are all for bybit_linear; ...",
     "[" + ENTRY.format("bybit_linear") + ", " + ENTRY.format("bybit_linear") + "]"),
    ("the file holds an object; it must hold a JSON array", '{"exchange": "bybit_linear"}'),
    ("... the file is UTF-16 text (it begins with a UTF-16 byte-order mark); save it as UTF-8",
     "[]".encode("utf-16")),
    ("Failed to open exchange-keys file from provided path keys.json: it is a named pipe, not a regular file; the "
     "exchange-keys file is read from a regular file only", os.mkfifo),
    # A testnet run's words for the same refusal.
    ("Failed to open exchange api-keys file from provided path keys.json", os.mkfifo),
    ("Failed to read the exchange-keys file keys.json: it holds more than 1 MiB (1048576 bytes), the most an "
     "exchange-keys file may hold; it is not read", b"[" + b" " * (1 << 20) + b"]"),
]


def one_line(text: str) -> str:
    return re.sub(r"\s+", " ", text)


def matches(quote: str, message: str) -> bool:
    """The quote's words stand in the message in order, each "..." any text."""
    pattern = ".*".join(re.escape(part.strip()) for part in quote.split("..."))
    return re.search(pattern, message, re.DOTALL) is not None


async def connect_message(keys_file: Path, mode: RuntimeMode) -> str:
    config = RuntimeConfig(mode=mode, datasource_topics=[],
                           candle_topics=["candles-1m-BTC/USDT-bybit"], data_count=5, active_order_interval=1,
                           exchange_keys=keys_file.name, api_key="a", api_secret="b")
    with pytest.raises(Exception) as refused:
        await Runtime().connect(config, QuietStrategy())
    return str(refused.value)


@pytest.mark.parametrize(("quote", "content"), KEYS_FILE_MESSAGES, ids=[q[:40] for q, _ in KEYS_FILE_MESSAGES])
async def test_a_quoted_keys_file_message_is_the_modules(quote, content, tmp_path, monkeypatch):
    assert one_line(quote) in one_line(KEYS_PAGE.read_text()), "the page no longer quotes it"
    monkeypatch.chdir(tmp_path)
    if callable(content):
        content(tmp_path / "keys.json")  # makes a name that is not a file
    else:
        (tmp_path / "keys.json").write_bytes(content.encode() if isinstance(content, str) else content)
    # The open refusal's words differ by mode; every other is a testnet run's.
    live = quote.startswith("Failed to open exchange-keys file")
    message = await connect_message(tmp_path / "keys.json", RuntimeMode.Live if live else RuntimeMode.LiveTestnet)
    assert matches(quote, message), message
