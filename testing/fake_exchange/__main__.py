"""``python -m testing.fake_exchange --account KEY:SECRET[:PASSPHRASE] ...``

Prints ``READY <rest url> <ws url>`` once it listens, then serves until
interrupted.  ``--port 0`` picks a free port.
"""

from __future__ import annotations

import argparse
import sys

from ..datasource_service.__main__ import run_until_stopped
from ..datasource_service.app import is_loopback
from .app import start_exchange
from .config import parse_account


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m testing.fake_exchange",
                                description="Loopback fake exchange for tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--account", action="append", default=[], metavar="KEY:SECRET[:PASSPHRASE]",
                   help="an API key the exchange accepts (repeatable)")
    p.add_argument("--hedge", action="append", default=[], metavar="KEY",
                   help="put this account in hedge mode (repeatable)")
    p.add_argument("--seed", type=int, default=0, help="seed of the instrument list")
    p.add_argument("--pairs", help="listed pairs, comma separated (BTC/USDT,ETH/USDT)")
    p.add_argument("--login-max-age", type=float, default=30.0,
                   help="seconds an OKX or Bitget login time stamp may differ from now")
    p.add_argument("--binance-ping-seconds", type=float, default=180.0,
                   help="seconds between the Ping frames of a Binance stream (0: none)")
    p.add_argument("--log-level", default="WARNING", type=str.upper,
                   choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    args = p.parse_args(argv)
    if not is_loopback(args.host):
        p.error(f"--host {args.host} is not a loopback address")
    if args.login_max_age < 0:
        p.error("--login-max-age must not be negative")
    if args.binance_ping_seconds < 0:
        p.error("--binance-ping-seconds must not be negative")
    if not 0 <= args.port <= 65535:
        p.error("--port must be between 0 and 65535")
    try:
        args.accounts = [parse_account(a) for a in args.account]
    except ValueError as e:
        p.error(str(e))
    known = {a.api_key for a in args.accounts}
    for key in args.hedge:
        if key not in known:
            p.error(f"--hedge {key} names no --account")
    for a in args.accounts:
        a.hedge = a.api_key in args.hedge
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    pairs = tuple(args.pairs.split(",")) if args.pairs else None
    return run_until_stopped(lambda: start_exchange(args.accounts, host=args.host, port=args.port,
                                                    seed=args.seed, pairs=pairs,
                                                    binance_ping_interval=args.binance_ping_seconds,
                                                    login_max_age=args.login_max_age),
                             args.log_level)


if __name__ == "__main__":
    sys.exit(main())
