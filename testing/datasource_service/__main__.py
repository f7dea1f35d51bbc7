"""``python -m testing.datasource_service --api-key K --api-secret S``

Prints ``READY <rest url> <ws url>`` once it listens, then serves until
interrupted.  ``--port 0`` picks a free port.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import signal
import sys
from typing import Any, Awaitable, Callable

from .app import is_loopback, start_service
from .config import wall_clock_ms


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m testing.datasource_service",
                                description="Local market-data service for tests and the demo.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--api-key", required=True)
    p.add_argument("--api-secret", required=True)
    p.add_argument("--csv-dir", help="serve rows from CSV files in this directory")
    p.add_argument("--seed", type=int, default=0, help="seed of the generated data")
    p.add_argument("--tick", type=float, default=1.0,
                   help="seconds between stream updates (default 1)")
    p.add_argument("--now-ms", type=int, default=None,
                   help="serve as if the clock stood still at this time (Unix milliseconds)")
    p.add_argument("--clock-speed", type=float, default=1.0,
                   help="run the service's clock this many times as fast as the wall clock (60: a "
                        "one-minute candle closes every second), starting behind it so that it "
                        "overtakes it only a day later")
    p.add_argument("--max-rows", type=int, default=None,
                   help="answer at most this many rows of a data series at once (default 100000)")
    p.add_argument("--allow-non-loopback", action="store_true",
                   help="allow --host to name an address other than loopback")
    p.add_argument("--log-level", default="WARNING", type=str.upper,
                   choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    args = p.parse_args(argv)
    if not args.allow_non_loopback and not is_loopback(args.host):
        p.error(f"--host {args.host} is not a loopback address (see --allow-non-loopback)")
    if not 0 <= args.port <= 65535:
        p.error("--port must be between 0 and 65535")
    if args.tick <= 0:
        p.error("--tick must be positive")
    if args.max_rows is not None and args.max_rows <= 0:
        p.error("--max-rows must be positive")
    if args.clock_speed <= 0:
        p.error("--clock-speed must be positive")
    if args.clock_speed != 1.0 and args.now_ms is not None:
        p.error("--clock-speed and --now-ms exclude each other")
    return args


DAY_MS = 86_400_000


def fast_clock(speed: float, wall_ms: Callable[[], int] = wall_clock_ms) -> Callable[[], int]:
    """A clock in milliseconds that runs ``speed`` times as fast as the wall
    clock, starting far enough behind it (``speed - 1`` days) to overtake it
    only a day later: until then every row it has closed has closed by the
    wall clock too, and a client that asks for nothing after its own now
    (as the engine does) finds them all in the history."""
    start = wall_ms()
    behind = int(max(speed - 1.0, 0.0) * DAY_MS)
    return lambda: start - behind + int((wall_ms() - start) * speed)


async def _start(args: argparse.Namespace):
    options = {}
    if args.now_ms is not None:
        options["now_ms"] = lambda: args.now_ms
    elif args.clock_speed != 1.0:
        options["now_ms"] = fast_clock(args.clock_speed)
    if args.max_rows is not None:
        options["max_rows"] = args.max_rows
    return await start_service(
        args.api_key, args.api_secret, host=args.host, port=args.port,
        allow_non_loopback=args.allow_non_loopback, seed=args.seed,
        csv_dir=args.csv_dir, tick_seconds=args.tick, **options)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    return run_until_stopped(lambda: _start(args), args.log_level)


def run_until_stopped(start: Callable[[], Awaitable[Any]], log_level: str) -> int:
    """Start a service (anything with ``rest_url``, ``ws_url`` and ``close``),
    print "READY <rest url> <ws url>" and serve until SIGINT or SIGTERM."""
    logging.basicConfig(level=log_level, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")

    async def serve() -> None:
        service = await start()
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        print(f"READY {service.rest_url} {service.ws_url}", flush=True)
        try:
            await stop.wait()
        finally:
            await service.close()

    try:
        asyncio.run(serve())
    except (OSError, ValueError) as e:
        print(f"cannot start: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
