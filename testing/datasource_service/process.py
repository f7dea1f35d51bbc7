"""The local data service in a process of its own, for tests and benchmarks
whose engine should not share its interpreter with the service."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


class ServiceProcess:
    """``python -m testing.datasource_service`` with the key, the secret and
    the further command-line ``options`` (``"--csv-dir", DIR``,
    ``"--max-rows", "5"``); its addresses once it listens."""

    def __init__(self, key: str, secret: str, *options: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "testing.datasource_service", "--api-key", key, "--api-secret", secret, *options],
            cwd=ROOT, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "READY":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the data service did not start")
        self.rest_url, self.ws_url = line[1], line[2]

    @property
    def env(self) -> dict[str, str]:
        """The variables that point the engine at it."""
        return {"DATASOURCE_RESTFUL_HOST": self.rest_url, "DATASOURCE_WS_URL": self.ws_url,
                "ORVANE_BYBIT_REST_URL": self.rest_url}

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
