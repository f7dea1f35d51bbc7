"""What the backtest benches share: a measuring child run in a fresh process
of its own, which prints its figures as one line `RESULT <json>`, and the
timed backtest such a child runs."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import resource
import subprocess
import time
from pathlib import Path
from typing import Any, Awaitable, Callable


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


def walk_main(parser: argparse.ArgumentParser, walk: Callable[[Any], Awaitable[dict]],
              measure: Callable[[Any], dict], report: Callable[[dict, Any], None]) -> None:
    """The main of a bench of walks: with --child (and --cache, the folder
    or none) the figures of one `walk(args)`, said to the parent; otherwise
    `measure(args)`, its `report` and, with --json, the figures in a file."""
    parser.add_argument("--json", help="write the figures to this file too")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        logging.disable(logging.WARNING)
        say_result(asyncio.run(walk(args)))
        return
    out = measure(args)
    report(out, args)
    if args.json:
        Path(args.json).write_text(json.dumps(out, indent=2))
