"""What the backtest benches share: a measuring child run in a fresh process
of its own, which prints its figures as one line `RESULT <json>`."""

from __future__ import annotations

import json
import subprocess


def child_result(cmd: list[str], env: dict, what: str) -> dict:
    """Runs `cmd` with `env` and gives the figures its RESULT line holds;
    raises when it fails or prints none (`what` names it then)."""
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"no result from {what}")
