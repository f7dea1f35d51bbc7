"""What the backtest benches share: a measuring child run in a fresh process
of its own, which prints its figures as one line `RESULT <json>`, and the
timed backtest such a child runs."""

from __future__ import annotations

import json
import resource
import subprocess
import time
from typing import Any


def child_result(cmd: list[str], env: dict, what: str) -> dict:
    """Runs `cmd` with `env` and gives the figures its RESULT line holds;
    raises when it fails or prints none (`what` names it then)."""
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"no result from {what}")


def say_result(figures: dict) -> None:
    """The child's side of child_result."""
    print("RESULT " + json.dumps(figures), flush=True)


def peak_mib() -> float:
    """This process's peak resident memory (ru_maxrss), in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


async def timed_backtest(config, strategy) -> tuple[float, float, Any]:
    """A backtest of `strategy` on a new Runtime: its set-up's seconds, its
    loop's (start()) and the Performance start() gave. The Runtime is let go
    before it returns."""
    from orvane.runtime import Runtime

    runtime = Runtime()
    await runtime.connect(config, strategy)
    began = time.perf_counter()
    await runtime.setup_backtest()
    setup_s = time.perf_counter() - began
    began = time.perf_counter()
    performance = await runtime.start()
    return setup_s, time.perf_counter() - began, performance
