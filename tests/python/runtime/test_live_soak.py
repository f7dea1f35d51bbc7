"""The seeded soak of the live road (testing/live_soak.py), short: a Live run
on Bybit linear (two symbols) against the local data service and the fake
exchange, random orders and cancels from the strategy, random fills and
faults from the exchange, then calm, and what the strategy was told checked
against the exchange's records. ``scripts/soak`` runs it longer."""

from __future__ import annotations

import asyncio

import pytest

from testing.live_soak import check, report, soak

SECONDS = 14  # of orders and faults per seed


@pytest.mark.parametrize("seed", [1, 2])
def test_the_strategys_orders_and_position_equal_the_exchanges(tmp_path, seed):
    result = asyncio.run(soak(seed, SECONDS, tmp_path))
    findings = check(result)
    assert not findings, report(result, findings)
