"""The fake exchange in a child process, for tests whose engine runs in the
test's own process:

    with FakeExchangeProcess([("KEY", "SECRET")]) as fake:
        os.environ["ORVANE_BYBIT_REST_URL"] = fake.rest_url
        ...
        fake.admin("fill", {"orderLinkId": "abc"})
        signed = fake.requests("/v5/order/create")
"""

from __future__ import annotations

import json
import selectors
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Iterable

SOURCE_DIR = Path(__file__).resolve().parents[2]
READS = ("state", "requests", "orders", "positions", "connections", "frames", "pushes", "bursts")


class FakeExchangeError(RuntimeError):
    pass


class FakeExchangeProcess:
    """Starts ``python -m testing.fake_exchange`` on a free loopback port.
    ``accounts`` are (key, secret) or (key, secret, passphrase) tuples."""

    def __init__(self, accounts: Iterable[tuple[str, ...]] = (), extra_args: Iterable[str] = (),
                 start_timeout: float = 20.0):
        args = [sys.executable, "-m", "testing.fake_exchange", "--port", "0"]
        for account in accounts:
            args += ["--account", ":".join(account)]
        args += list(extra_args)
        self._proc = subprocess.Popen(args, cwd=SOURCE_DIR, stdout=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True)
        try:
            line = self._ready_line(start_timeout)
        except BaseException:
            self.stop()
            raise
        _, self.rest_url, self.ws_url = line.split()

    def _ready_line(self, timeout: float) -> str:
        assert self._proc.stdout is not None
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self._proc.stdout, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise FakeExchangeError("the fake exchange did not start in time")
                line = self._proc.stdout.readline()
                if not line:
                    raise FakeExchangeError(f"the fake exchange exited ({self._proc.wait()})")
                if line.startswith("READY "):
                    return line

    def admin(self, action: str, body: Any = None, method: str | None = None, **query: str) -> Any:
        """Calls ``/admin/<action>``: POST with a JSON body, GET without one.
        A refusal raises FakeExchangeError with the exchange's text."""
        url = f"{self.rest_url}/admin/{action}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        data = None if body is None else json.dumps(body).encode()
        method = method or ("GET" if body is None and action in READS else "POST")
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            raise FakeExchangeError(f"{action}: {e.read().decode('utf-8', 'replace')}") from None

    def requests(self, path: str | None = None) -> list[dict[str, Any]]:
        return self.admin("requests", **({} if path is None else {"path": path}))

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self._proc.stdout is not None:
            self._proc.stdout.close()

    def __enter__(self) -> "FakeExchangeProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def env(self) -> dict[str, str]:
        """Addresses for the engine's Bybit clients."""
        return {"ORVANE_BYBIT_REST_URL": self.rest_url, "ORVANE_BYBIT_WS_URL": self.ws_url}


__all__ = ["FakeExchangeError", "FakeExchangeProcess", "SOURCE_DIR"]
