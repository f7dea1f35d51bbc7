"""A row that starts in a stretch another window filled and ends after it,
or starts before such a stretch and ends inside it, plays on that folder,
and from it with the data service down, as it plays without a cache."""

from __future__ import annotations

import pytest

from test_backtest_history import (HOUR, at_t0, in_every_mode, series_rows_file, window_of,
                                   with_the_service_then_down)
from test_runtime import MINUTE, serve

TOPICS = [
    ("cryptoquant|1m|btc/market-data/price-ohlcv?exchange=binance", MINUTE),
    ("coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m", MINUTE),
    ("glassnode|1h|market/price_usd_close?a=BTC&i=1h", HOUR),
]


@pytest.mark.parametrize("topic, bar", TOPICS, ids=["cryptoquant", "coinglass", "glassnode"])
# In intervals: the window another run filled first (its history of three
# intervals before it is filled too), and the long row.
@pytest.mark.parametrize("filled, across", [((0, 20), (18.5, 21.5)), ((24, 40), (18.5, 23.5))],
                         ids=["across its end", "across its start"])
def test_a_row_across_the_edge_of_a_filled_stretch_plays_on_the_folder_and_offline(
        topic, bar, filled, across, tmp_path, monkeypatch, caplog):
    # A row every interval, and one of three or five off their grid.
    long = (int(across[0] * bar), int(across[1] * bar))
    rows = sorted([(i * bar, (i + 1) * bar) for i in range(-10, 40)] + [long])
    folder = series_rows_file(tmp_path / "csv", topic, at_t0(rows))
    changes = window_of(0, 40 * bar, data_count=3, topic=topic)
    filler = window_of(filled[0] * bar, filled[1] * bar, data_count=3, topic=topic)

    async def body(service):
        return await in_every_mode(tmp_path, changes, [filler])

    seen = serve(folder, body, monkeypatch)
    history, played = seen["no cache"]
    assert (topic, *long) in played and len(played) == 41
    for mode, got in seen.items():
        assert got == seen["no cache"], mode

    # The folder the filler and then the whole window filled plays it with
    # the data service down.
    on_folder = dict(changes, cache_path=str(tmp_path / "filled"))
    up, down = with_the_service_then_down(monkeypatch, caplog, folder, on_folder, on_folder)
    assert [(t, s, e) for t, s, e, _ in down.played] == [(t, s, e) for t, s, e, _ in up.played]
    assert len(down.played) == 41
