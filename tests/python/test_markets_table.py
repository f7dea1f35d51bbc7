"""The documentation's markets table comes from the code:
scripts/markets_table.py asks the engine through the module's private probe,
against the local data service, and the pages must hold what it prints."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import markets_table  # noqa: E402



@pytest.fixture(scope="module")
def facts():
    markets, engine = markets_table.collect()
    return {m.name: m for m in markets}, engine


def test_the_pages_hold_the_generated_parts(capsys):
    assert markets_table.main(["--check"]) == 0, capsys.readouterr()


def test_a_page_that_differs_from_the_code_is_refused(tmp_path, capsys):
    pages = {name: markets_table.page_of(name)[0] for name in markets_table.PARTS}
    copies = {}
    for page in set(pages.values()):
        copies[page] = tmp_path / page.name
        copies[page].write_text(page.read_text())
    table = copies[pages["markets"]]
    row = "| `BybitSpot` | `bybit_spot` | key, secret | mainnet, testnet | stop-limit | no | never |"
    assert row in table.read_text()
    table.write_text(table.read_text().replace(row, row.replace("| no | never |", "| yes | private stream |")))
    assert markets_table.main(["--check", *map(str, copies.values())]) == 1
    assert "-| `BybitSpot`" in capsys.readouterr().out


def test_a_part_no_page_or_two_pages_hold_is_refused(tmp_path, capsys):
    page, part = markets_table.page_of("markets")
    bare, twice = tmp_path / "bare.md", tmp_path / "twice.md"
    bare.write_text("# nothing generated\n")
    twice.write_text(page.read_text())
    assert markets_table.main(["--check", str(bare)]) == 1
    assert "stands in 0 of the pages" in capsys.readouterr().err
    assert markets_table.main(["--check", str(page), str(twice)]) == 1
    assert "stands in 2 of the pages" in capsys.readouterr().err


# Facts each exchange's own code states (its environment refusals, the
# clients that answer the order query, the stream table), against which the
# probe's reading is checked; the orders each market takes are stated, case
# by case, in test_order_forms.py.
@pytest.mark.parametrize("market, accepted, order_query, stream", [
    ("BybitLinear", {"mainnet", "testnet"}, True, {"mainnet", "testnet"}),
    ("BybitSpot", {"mainnet", "testnet"}, False, set()),
    ("OkxLinear", {"mainnet", "demo"}, True, {"mainnet", "demo"}),
    ("OkxSpot", {"mainnet", "demo"}, False, set()),
    ("BinanceInverse", {"mainnet", "testnet"}, False, set()),
    ("KucoinLinear", {"mainnet", "testnet", "demo"}, False, set()),
    ("KucoinSpot", {"mainnet", "testnet", "demo"}, False, set()),
    # Builds without loading anything, so only its address shows it local.
    ("ZoomexInverse", {"mainnet", "testnet"}, False, set()),
    # Its stream refuses the test network; its client refuses all but mainnet.
    ("BitgetLinear", {"mainnet"}, True, {"mainnet"}),
])
def test_the_probe_reads_what_the_code_does(facts, market, accepted, order_query, stream):
    envs = facts[0][market].environments
    assert {e for e, f in envs.items() if f.accepted} == accepted
    assert {f.order_query for f in envs.values() if f.accepted} == {order_query}
    assert {e for e, f in envs.items() if f.accepted and f.stream} == stream
    for e, f in envs.items():
        assert (f.refusal is None) == f.accepted, (e, f.refusal)


def test_the_markets_a_strategy_can_name_and_the_rest(facts):
    named, engine = facts
    assert len(named) == 18
    assert len(engine) == 42
    rows = markets_table.table(list(named.values())).splitlines()[2:]
    assert [r.split("`")[1] for r in rows] == list(named)
    orders, never, unnamed = markets_table.does_not(engine, list(named.values())).splitlines()
    assert "24 markets of the engine" in unnamed and "`MexcSpot`" in unnamed and "`BybitLinear`" not in unnamed
    assert "`ZoomexInverse` never reach" in never
    assert orders.startswith("- Market and limit orders are built for `BinanceLinear`, `BybitLinear`, `OkxLinear`, "
                             "`ZoomexLinear` and `BitgetLinear` only")
