"""The sweep on a cluster (examples/cluster_sweep.py): tasks of a Dask
LocalCluster of two worker processes give, set for set, the equities and
fills that examples/sweep.py's process pool gives."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import orvane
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
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0")
    with cluster, distributed.Client(cluster) as client:
        assert len(client.nthreads()) == 2
        on_cluster = cluster_sweep.run_sweep(client, SETS, str(tmp_path / "cluster-cache"))
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        in_pool = list(pool.map(sweep.one_backtest, *zip(*SETS), [str(tmp_path / "pool-cache")] * len(SETS)))
    # Parameters, equity and fills; the seconds differ.
    assert [r[:4] for r in on_cluster] == [r[:4] for r in in_pool]
    assert all(r[3] > 0 for r in in_pool)


def _start(argv: list[str], env: dict[str, str], cwd: Path, log: Path) -> subprocess.Popen:
    return subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log.open("w"))


def test_a_scheduler_without_the_module_runs_the_sweep_and_a_worker_without_it_is_named(service, tmp_path):
    """The guide's cluster: the script run against a scheduler that can
    import neither orvane nor the strategy's files gives the sweep's
    results, and a worker that cannot import orvane is named before
    anything is submitted to it."""
    dask = str(Path(sys.executable).parent / "dask")
    bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    module = {**bare, "PYTHONPATH": str(Path(orvane.__file__).resolve().parent)}  # the folder orvane is in
    scheduler_file = tmp_path / "scheduler.json"
    worker = [dask, "worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1", "--no-dashboard",
              "--host", "127.0.0.1"]
    started = [_start([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                       "--scheduler-file", str(scheduler_file)], bare, tmp_path, tmp_path / "scheduler.log")]
    try:
        # Generous bounds: dask's processes start slowly on busy cores.
        for _ in range(1200):
            if scheduler_file.exists():
                break
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        started.append(_start(worker, module, tmp_path, tmp_path / "worker.log"))
        with distributed.Client(address, timeout=120) as client:
            client.wait_for_workers(1, timeout=120)
            ran = subprocess.run([sys.executable, str(ROOT / "examples" / "cluster_sweep.py"), "--scheduler", address,
                                  "--cache", str(tmp_path / "cache")], env=module, cwd=tmp_path,
                                 capture_output=True, text=True, timeout=300)
            assert ran.returncode == 0, ran.stderr
            assert ran.stdout.splitlines()[:3] == ["50 backtests of 3 days of one-minute candles on 1 worker",
                                                   "best by equity:", "  fast 30, slow 360: equity 10006.87 USDT, 14 fills"]
            started.append(_start(worker, bare, tmp_path, tmp_path / "bare-worker.log"))  # no orvane
            client.wait_for_workers(2, timeout=120)
            with pytest.raises(RuntimeError, match=r"^1 of 2 workers cannot import orvane: tcp://127\.0\.0\.1:\d+$"):
                cluster_sweep.check_workers(client)
    finally:
        for process in reversed(started):
            process.terminate()
        for process in started:
            process.wait(30)
