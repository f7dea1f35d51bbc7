"""The sweep on a cluster (examples/cluster_sweep.py): tasks of a Dask
LocalCluster of two worker processes give, set for set, the equities and
fills that examples/sweep.py's process pool gives."""

from __future__ import annotations

import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

from testing.datasource_service.process import ServiceProcess

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "examples"))
distributed = pytest.importorskip("dask.distributed", reason="dask[distributed] is in requirements-dev.txt")
import cluster_sweep  # noqa: E402
import sweep  # noqa: E402

SETS = [(5, 40), (10, 90), (30, 360), (20, 600)]


@pytest.fixture
def service(monkeypatch):
    started = ServiceProcess("demo-key", "demo-secret", "--port", "0")
    for name, value in started.env.items():
        monkeypatch.setenv(name, value)
    yield started
    started.close()


def test_cluster_tasks_equal_the_process_pool(service, tmp_path):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        assert len(client.nthreads()) == 2
        on_cluster = cluster_sweep.run_sweep(client, SETS, str(tmp_path / "cluster-cache"))
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        in_pool = list(pool.map(sweep.one_backtest, *zip(*SETS), [str(tmp_path / "pool-cache")] * len(SETS)))
    # Parameters, equity and fills; the seconds differ.
    assert [r[:4] for r in on_cluster] == [r[:4] for r in in_pool]
    assert all(r[3] > 0 for r in in_pool)
