"""The parameter sweep of examples/sweep.py as tasks of a Dask cluster
(dask.distributed): each parameter set a backtest in a worker process, on
this machine or on others (docs/guides/a-sweep-on-a-cluster.md).

With the services of `scripts/demo --serve` running and the variables it
prints set, on a cluster of two worker processes of this machine:

    python examples/cluster_sweep.py

On a cluster that runs already, its workers able to import orvane, with a
cache folder on storage every worker mounts at the same path:

    python examples/cluster_sweep.py --scheduler tcp://scheduler:8786 --cache /shared/orvane-cache
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path
from typing import cast

from dask.distributed import Client, LocalCluster

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
from sweep import DAYS, PARAMETERS  # noqa: E402

# What points the engine at its data service: handed to every task, since a
# worker of another machine has an environment of its own.
ENGINE_VARIABLES = ("DATASOURCE_RESTFUL_HOST", "DATASOURCE_WS_URL", "ORVANE_BYBIT_REST_URL")


def backtest_task(fast: int, slow: int, cache: str | None,
                  env: dict[str, str]) -> tuple[int, int, float, int, float]:
    """In a worker: the engine's variables set, then one backtest of sweep.py."""
    os.environ.update(env)
    import sweep  # the copy Client.upload_file saved beside the worker

    return sweep.one_backtest(fast, slow, cache)


def check_workers(client: Client) -> dict[str, str]:
    """Each worker's orvane version; an error naming those that cannot import it."""
    found = cast(dict[str, object], client.run(lambda: __import__("orvane").__version__, on_error="return"))
    missing = sorted(worker for worker, version in found.items() if isinstance(version, BaseException))
    if missing:
        raise RuntimeError(f"{len(missing)} of {len(found)} workers cannot import orvane: {', '.join(missing)}")
    return {worker: str(version) for worker, version in found.items()}


def run_sweep(client: Client, parameters: list[tuple[int, int]],
              cache: str | None) -> list[tuple[int, int, float, int, float]]:
    """Every set a task; the results in the order of `parameters`."""
    check_workers(client)
    # The strategy's modules, saved beside every worker (and those that join
    # later) without being imported there or by the scheduler: the task
    # imports them, so only the workers need orvane.
    client.upload_file(str(HERE / "sma_cross.py"), load=False)
    client.upload_file(str(HERE / "sweep.py"), load=False)
    env = {name: os.environ[name] for name in ENGINE_VARIABLES if name in os.environ}
    # The first set alone fills the cache; the others then read it. A task
    # that fails (the data service out of reach, a worker lost) runs again
    # twice before its error reaches here.
    first = client.submit(backtest_task, *parameters[0], cache, env, pure=False, retries=2).result()
    rest = parameters[1:]
    futures = client.map(backtest_task, [f for f, _ in rest], [s for _, s in rest], [cache] * len(rest),
                         [env] * len(rest), pure=False, retries=2)
    return [first, *cast(list[tuple[int, int, float, int, float]], client.gather(futures))]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler; "
                                            "a LocalCluster of two worker processes without it")
    parser.add_argument("--cache", help="the cache folder, at the same path on every worker (default: a "
                                        "temporary folder on a LocalCluster, none on another cluster)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        cache = args.cache or (None if args.scheduler else scratch)
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            # Worker processes, one thread each: each backtest runs in a
            # process of its own, as in a process pool. Everything on
            # loopback, the dashboard on a free port.
            client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                         dashboard_address="127.0.0.1:0"))
        with client:
            workers = len(client.scheduler_info()["workers"])
            results = run_sweep(client, PARAMETERS, cache)
    print(f"{len(results)} backtests of {DAYS} days of one-minute candles on {workers} "
          f"worker{'s' if workers != 1 else ''}")
    print("best by equity:")
    for fast, slow, equity, fills, _ in sorted(results, key=lambda r: -r[2])[:3]:
        print(f"  fast {fast:>2}, slow {slow:>3}: equity {equity:.2f} USDT, {fills} fills")


if __name__ == "__main__":
    main()
