"""What the live benches share: the fake exchange and the local data service
in processes of their own, each contender in a child process of its own
(pinned to the same cores), the child's side of that hand-shake, the
measurement window's CPU and memory figures, a live run of the engine, and
the table of medians with each figure's ratio to the bare Python floor.

A parent starts a child with `Child(...)`; the child sets itself up (a live
run subscribed at the fake, or a bare client), calls `ready()`, and once the
parent says go (`Child.go()`) opens its measurement window (`Window`), and
finally reports one JSON object with `report(...)`.
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import json
import os
import resource
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable, Iterable

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

DATA_KEY, DATA_SECRET = "bench-data-key", "bench-data-secret"
BYBIT_KEY, BYBIT_SECRET = "bench-bybit-key", "bench-bybit-secret"
TOPIC = "candles-1m-BTC/USDT-bybit"
FIXTURES = ROOT / "testing/fake_exchange/fixtures"


# ------------------------------------------------------------------ figures

def percentile(sorted_values: list[float], p: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[index]


def median(values: Iterable[float]) -> float:
    v = sorted(values)
    if not v:
        return float("nan")
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load {one:.2f} {five:.2f} {fifteen:.2f}"


def parse_cpus(text: str | None) -> set[int] | None:
    """"4-7" or "0,2,4-5" as a set of cores; None or "" for no pinning."""
    if not text:
        return None
    cpus: set[int] = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def fixture(name: str, changes: dict) -> dict:
    record = json.loads((FIXTURES / f"{name}.json").read_text())
    record.update(changes)
    return record


class Row:
    """One line of the table: a figure, the contenders' medians, the ratio
    to the floor and the target it is held to (a ratio bound)."""

    def __init__(self, name: str, unit: str, values: dict[str, list[float]], floor: str,
                 at_most: float | None = None, at_least: float | None = None, fmt: str = "{:,.0f}"):
        self.name, self.unit, self.floor, self.fmt = name, unit, floor, fmt
        self.medians = {k: median(v) for k, v in values.items() if v}
        self.at_most, self.at_least = at_most, at_least

    def ratio(self, contender: str) -> float | None:
        base = self.medians.get(self.floor)
        value = self.medians.get(contender)
        if base is None or value is None or base == 0:
            return None
        return value / base

    def verdict(self, contender: str) -> str:
        r = self.ratio(contender)
        if r is None or (self.at_most is None and self.at_least is None):
            return ""
        if self.at_most is not None:
            return f"<= {self.at_most:g}x: " + ("met" if r <= self.at_most else "missed")
        return f">= {self.at_least:g}x: " + ("met" if r >= self.at_least else "missed")


def print_table(title: str, rows: list[Row], contenders: list[str], floor: str) -> None:
    """The medians side by side, each contender's ratio to the floor and its
    target."""
    print(f"\n{title}")
    others = [c for c in contenders if c != floor]
    head = ["figure"] + contenders + [f"{c} / {floor}" for c in others] + ["target"]
    lines = [head]
    for row in rows:
        cells = [f"{row.name} ({row.unit})" if row.unit else row.name]
        for c in contenders:
            v = row.medians.get(c)
            cells.append("-" if v is None else row.fmt.format(v))
        for c in others:
            r = row.ratio(c)
            cells.append("-" if r is None else f"{r:.2f}x")
        cells.append("; ".join(filter(None, (row.verdict(c) for c in others))))
        lines.append(cells)
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(line)))
        if n == 0:
            print("  ".join("-" * w for w in widths))


# ------------------------------------------------------------------ processes

class _Process:
    """A `python -m module` child that prints `READY <rest url> <ws url>`."""

    def __init__(self, args: list[str], cpus: set[int] | None, what: str):
        self.proc = subprocess.Popen([sys.executable, "-m", *args], cwd=ROOT, stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True, preexec_fn=_pin(cpus))
        line = (self.proc.stdout.readline() if self.proc.stdout else "").split()
        if len(line) != 3 or line[0] != "READY":
            self.close()
            raise RuntimeError(f"the {what} did not start")
        self.rest_url, self.ws_url = line[1], line[2]

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()


def admin(rest_url: str, action: str, body: Any = None, **query: str) -> Any:
    """The fake's `/admin/<action>` at `rest_url`: POST with a JSON body, GET
    without one."""
    url = f"{rest_url}/admin/{action}"
    if query:
        url += "?" + urllib.parse.urlencode(query)
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="GET" if data is None else "POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())


class FakeExchange(_Process):
    """The fake exchange with the bench's Bybit account."""

    def __init__(self, cpus: set[int] | None):
        super().__init__(["testing.fake_exchange", "--port", "0", "--account", f"{BYBIT_KEY}:{BYBIT_SECRET}"],
                         cpus, "fake exchange")

    def admin(self, action: str, body: Any = None, **query: str) -> Any:
        return admin(self.rest_url, action, body, **query)

    def wait_closed(self, timeout: float = 10.0) -> None:
        """Until the exchange holds no open stream connection."""
        deadline = time.monotonic() + timeout
        while any(c["open"] for c in self.admin("connections")) and time.monotonic() < deadline:
            time.sleep(0.05)

    @property
    def env(self) -> dict[str, str]:
        return {"ORVANE_BYBIT_REST_URL": self.rest_url, "ORVANE_BYBIT_WS_URL": self.ws_url}


class DataService(_Process):
    """The local data service (candles for a live run)."""

    def __init__(self, cpus: set[int] | None):
        super().__init__(["testing.datasource_service", "--port", "0", "--api-key", DATA_KEY,
                          "--api-secret", DATA_SECRET], cpus, "data service")

    @property
    def env(self) -> dict[str, str]:
        return {"DATASOURCE_RESTFUL_HOST": self.rest_url, "DATASOURCE_WS_URL": self.ws_url}


def _pin(cpus: set[int] | None) -> Callable[[], None]:
    """Run in the child before it starts: it is pinned to `cpus` (when given)
    and ends with the bench, however the bench ends."""
    def setup() -> None:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


class Child:
    """A contender in a process of its own, started as `script --child
    NAME args...`, pinned to `cpus` (every thread it starts inherits them)."""

    def __init__(self, script: str, name: str, args: list[str], env: dict[str, str], cpus: set[int] | None,
                 timeout: float = 120.0):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, script, "--child", name, *args], cwd=ROOT,
                                     env={**os.environ, **env}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, preexec_fn=_pin(cpus))
        self._expect("READY", timeout)

    def _expect(self, word: str, timeout: float) -> str:
        assert self.proc.stdout is not None
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self.close()
                    raise RuntimeError(f"{self.name}: no {word} in {timeout:.0f} s")
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"{self.name} exited ({self.proc.wait()}) before {word}")
                if line.startswith(word):
                    return line[len(word):].strip()

    def go(self) -> None:
        """Opens the child's measurement window; back once it is open."""
        assert self.proc.stdin is not None
        self.proc.stdin.write("GO\n")
        self.proc.stdin.flush()
        self._expect("GOING", 30)

    def result(self, timeout: float) -> dict:
        out = json.loads(self._expect("RESULT", timeout))
        self.close()
        return out

    def close(self) -> None:
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ------------------------------------------------------------------ the account's private stream

@contextlib.asynccontextmanager
async def bybit_order_stream():
    """The bench account's private stream at the fake (Bybit's), logged in
    and subscribed to its orders; read it with `read_order_updates`."""
    import hashlib
    import hmac

    import websockets

    url = os.environ["ORVANE_BYBIT_WS_URL"] + "/v5/private"
    async with websockets.connect(url, compression=None, max_size=4 << 20) as ws:
        expires = int(time.time() * 1000) + 10_000
        sign = hmac.new(BYBIT_SECRET.encode(), f"GET/realtime{expires}".encode(), hashlib.sha256).hexdigest()
        await ws.send(json.dumps({"op": "auth", "args": [BYBIT_KEY, expires, sign]}))
        if not json.loads(await ws.recv()).get("success"):
            raise RuntimeError("the login to the private stream was refused")
        await ws.send(json.dumps({"op": "subscribe", "args": ["order.linear"]}))
        if not json.loads(await ws.recv()).get("success"):
            raise RuntimeError("the subscription to the private stream was refused")
        yield ws


async def read_order_updates(ws, on_order_update: Callable[[dict], Any]) -> None:
    """Hands each order update pushed on `ws` to the async `on_order_update`
    (after `json.loads` of its frame), until the stream closes."""
    async for text in ws:
        message = json.loads(text)
        if message.get("topic") == "order.linear":
            for order in message["data"]:
                await on_order_update(order)


# ------------------------------------------------------------------ the child's side

def ready() -> None:
    print("READY", flush=True)


async def wait_go() -> None:
    """Until the parent says go (a line on standard input)."""
    line = await asyncio.to_thread(sys.stdin.readline)
    if line.strip() != "GO":
        raise SystemExit("the parent went away")


def report(result: dict) -> None:
    print("RESULT " + json.dumps(result, separators=(",", ":")), flush=True)


def run_pinned(cpus: str | None, main: Callable[[], Any]) -> None:
    """A one-shot child's whole life: pinned to `cpus` before the engine
    starts a thread, it runs the coroutine `main()` and reports its result."""
    pinned = parse_cpus(cpus)
    if pinned:
        os.sched_setaffinity(0, pinned)
    report(asyncio.run(main()))


def result_of(cmd: list[str], env: dict[str, str], what: str, timeout: float | None = None) -> dict:
    """Runs a one-shot child (`run_pinned`) to its end: the result it reported."""
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True, timeout=timeout).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"no result from {what}")


def memory(field: str) -> int:
    """A field of /proc/self/status in bytes (VmRSS, VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def thread_cpu() -> dict[str, int]:
    """The CPU time of each thread of this process so far, in nanoseconds,
    by thread name (threads of one name summed)."""
    out: dict[str, int] = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # a thread that ended meanwhile
        out[name] = out.get(name, 0) + ns
    return out


class Window:
    """The measurement window of a child: CPU time (user and system, every
    thread, and each thread name's share), voluntary and involuntary context
    switches, the thread count at its end and the peak resident memory
    within it."""

    def __init__(self) -> None:
        with open("/proc/self/clear_refs", "w") as f:  # the peak starts over from here
            f.write("5")
        self.rss_before = memory("VmRSS")
        self._threads = thread_cpu()
        self._start = resource.getrusage(resource.RUSAGE_SELF)
        print("GOING", flush=True)

    def close(self) -> dict:
        end = resource.getrusage(resource.RUSAGE_SELF)
        threads = thread_cpu()
        by_thread = {name: (ns - self._threads.get(name, 0)) / 1e9 for name, ns in threads.items()}
        return {"cpu_s": (end.ru_utime - self._start.ru_utime) + (end.ru_stime - self._start.ru_stime),
                "cpu_s_by_thread": {k: v for k, v in by_thread.items() if v > 0},
                "voluntary": end.ru_nvcsw - self._start.ru_nvcsw,
                "involuntary": end.ru_nivcsw - self._start.ru_nivcsw,
                "threads": len(os.listdir("/proc/self/task")),
                "rss_before": self.rss_before, "rss_peak": memory("VmHWM")}


@contextlib.asynccontextmanager
async def orvane_trader(fake_url: str):
    """A live run (as `orvane_live_run`) whose strategy only keeps its
    trader: the trader, once the run has handed it over and the account's
    private stream is subscribed at the fake."""
    from testing.quiet_strategy import QuietStrategy

    class Holder(QuietStrategy):
        def __init__(self):
            self.trader = None
            self.ready = asyncio.Event()

        async def on_init(self, trader):
            self.trader = trader
            self.ready.set()

    strategy = Holder()
    async with orvane_live_run(strategy):
        await asyncio.wait_for(strategy.ready.wait(), 60)
        await asyncio.to_thread(admin, fake_url, "wait_subscribed", {"count": 1, "protocol": "bybit", "timeout": 60})
        yield strategy.trader


@contextlib.asynccontextmanager
async def orvane_live_run(strategy, active_order_interval: int = 60):
    """A live run of `strategy` (the engine's Runtime, Live mode, candles from
    the local data service, the fake's Bybit account), going; cancelled on
    leaving. The addresses come from the environment the parent set."""
    from orvane.runtime import Runtime
    from testing.live_setup import bybit_keys_file, live_config

    with tempfile.TemporaryDirectory() as tmp:
        keys = bybit_keys_file(Path(tmp), BYBIT_KEY, BYBIT_SECRET)
        runtime = Runtime()
        await runtime.connect(live_config(keys, DATA_KEY, DATA_SECRET, TOPIC,
                                          active_order_interval=active_order_interval), strategy)
        run = asyncio.ensure_future(runtime.start())
        try:
            yield run
        finally:
            run.cancel()
            try:
                await run
            except (asyncio.CancelledError, Exception) as e:  # noqa: BLE001 - an ended run is reported here
                if not isinstance(e, asyncio.CancelledError):
                    print(f"the run ended: {e}", file=sys.stderr)
