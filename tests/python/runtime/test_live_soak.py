"""The seeded soak of the live road (testing/live_soak.py), short: a Live run
on Bybit linear and Binance USD-M (two symbols each) against the local data
service and the fake exchange, random orders and cancels from the strategy,
random fills and faults from the exchange, one outage of a market's stream
and order queries together during which cancels meet fills (a few seconds
here, over a minute in ``scripts/soak``), the data service frozen once and
restarted once, then calm, and what the strategy was told checked against
the exchange's records and the data service's rows."""

from __future__ import annotations

import asyncio

import pytest

from testing.live_soak import check, report, soak

SECONDS = 12  # of orders and faults per seed (the long outage: two fifths of it)
# The calm may have to outlast a muted subscription's 15 s wait and the
# reconnection after it; a settled run ends it at once.
SETTLE_SECONDS = 30


@pytest.mark.parametrize("seed", [1, 2])
def test_the_strategys_orders_and_position_equal_the_exchanges(tmp_path, seed):
    result = asyncio.run(soak(seed, SECONDS, tmp_path, settle_seconds=SETTLE_SECONDS))
    findings = check(result)
    assert not findings, report(result, findings)
    assert result.outage_cancels(), "no cancel came during the long outage: " + report(result, findings)
    assert result.driver_counts["data_freeze"] >= 1 and result.driver_counts["data_restart"] >= 1
