"""What the runtime's tests share."""

from __future__ import annotations

import csv
import datetime as dt

import pytest

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
MINUTE = 60_000


@pytest.fixture
def candles(tmp_path):
    """Six one-minute BTC/USDT candles from 2024-01-01 00:00 UTC to play,
    four before for the warm-up, as the data service's CSV folder (a test
    module may have its own)."""
    folder = tmp_path / "candles"
    folder.mkdir()
    t0 = int(T0.timestamp() * 1000)
    with open(folder / "candles-1m-BTC_USDT-bybit.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["start_time", "open", "high", "low", "close", "volume"])
        for i in range(-4, 8):
            w.writerow([t0 + i * MINUTE, 101 + i, 103 + i, 97 + i, 102 + i, 1])
    return folder
