"""The portfolio and walk-forward examples against the local data service:
what they print holds together (a portfolio's pairs add up to its one
balance, each pair trading as it would alone; each walk-forward window is
tried with the set that did best on the weeks before it, right after them)."""

from __future__ import annotations

import asyncio
import datetime as dt
import re
import sys
from pathlib import Path

import pytest

from testing.datasource_service.process import ServiceProcess

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "examples"))
import portfolio  # noqa: E402
import sweep  # noqa: E402
import walk_forward  # noqa: E402

NUMBER = r"([+-]?\d+\.\d+)"


@pytest.fixture(scope="module")
def service():
    started = ServiceProcess("demo-key", "demo-secret", "--port", "0")
    patch = pytest.MonkeyPatch()
    for name, value in started.env.items():
        patch.setenv(name, value)
    yield started
    patch.undo()
    started.close()


def test_a_portfolios_pairs_add_up_to_its_one_balance(service, capsys):
    asyncio.run(portfolio.main())
    out = capsys.readouterr().out
    profits = {pair: float(p) for pair, p in re.findall(r"^(\w+): \d+ fills of [\d.]+, profit " + NUMBER, out, re.M)}
    assert set(profits) == {"BTCUSDT", "ETHUSDT"}
    equity, together = map(float, re.search(r"equity " + NUMBER + r" USDT, the pairs' profits " + NUMBER, out).groups())
    assert together == pytest.approx(sum(profits.values()), abs=0.011)
    assert equity - 10_000.0 == pytest.approx(together, abs=0.011)
    held = float(re.search(r"at most " + NUMBER + r" USDT in positions", out).group(1))
    assert held > 0
    # The BTC/USDT leg fills as the same averages alone on their own account.
    alone = sweep.one_backtest(30, 360, None)
    assert profits["BTCUSDT"] == pytest.approx(alone[2] - 10_000.0, abs=0.011)


def test_each_window_is_tried_with_the_best_set_of_the_weeks_before(service, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(walk_forward, "YEAR", dt.timedelta(weeks=16))  # two windows
    walk_forward.main()
    out = capsys.readouterr().out
    windows = re.findall(r"^(\S+) to (\S+) +(\d+)/(\d+) +" + NUMBER + " +" + NUMBER, out, re.M)
    assert len(windows) == 2
    cache = str(tmp_path)
    for start, end, fast, slow, chosen_on, tried in windows:
        tried_from = dt.datetime.fromisoformat(start).replace(tzinfo=dt.timezone.utc)
        assert dt.datetime.fromisoformat(end).replace(tzinfo=dt.timezone.utc) - tried_from == walk_forward.TRY_ON
        scores = {pair: walk_forward.profit(*pair, tried_from - walk_forward.CHOOSE_ON, tried_from, cache)
                  for pair in walk_forward.CANDIDATES}
        assert max(scores, key=lambda pair: scores[pair]) == (int(fast), int(slow))
        assert float(chosen_on) == pytest.approx(scores[int(fast), int(slow)], abs=0.006)
        result = walk_forward.profit(int(fast), int(slow), tried_from, tried_from + walk_forward.TRY_ON, cache)
        assert float(tried) == pytest.approx(result, abs=0.006)
    total = float(re.search(r"profit " + NUMBER + " USDT", out).group(1))
    assert total == pytest.approx(sum(float(w[5]) for w in windows), abs=0.011)
