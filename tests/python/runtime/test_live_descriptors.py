"""A live run's descriptors are its own: every one the engine opens (its REST
and WebSocket connections, their wake-ups, the kept orders' files) is
close-on-exec, so a program started beside the run (os.posix_spawn,
os.system, a C library's fork and exec) inherits none of them."""

from __future__ import annotations

from testing.live_setup import bybit_keys_file, child_run_says

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0145", "bybit-secret-0145"

# Reads its descriptors before the engine is imported, then once the run has
# placed an order (its REST connection, its streams and its kept orders all
# open): what the engine opened without close-on-exec, and a program spawned
# then holds.
CHILD = r"""
import os
before = set(os.listdir("/proc/self/fd"))
import asyncio, fcntl, json, sys
from orvane.models import Exchange, OrderParams, OrderSide, Symbol
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import QuietStrategy

def opened():
    out = {}
    for name in os.listdir("/proc/self/fd"):
        if name in before:
            continue
        try:
            out[int(name)] = (os.readlink("/proc/self/fd/" + name), fcntl.fcntl(int(name), fcntl.F_GETFD))
        except OSError:
            pass  # the listing's own descriptor, or one closed since
    return out

class Probe(QuietStrategy):
    done = False

    async def on_candle_closed(self, trader, topic, symbol):
        if self.done:
            return
        self.done = True
        await trader.order(OrderParams(symbol=Symbol("BTC", "USDT"), quantity=0.01, side=OrderSide.Buy,
                                       limit=47000.0, exchange=Exchange.BybitLinear))
        now = opened()
        spawned = os.posix_spawn("/bin/sleep", ["sleep", "30"], os.environ)
        held = sorted(int(n) for n in os.listdir("/proc/%d/fd" % spawned) if n not in before)
        os.kill(spawned, 9)
        os.waitpid(spawned, 0)
        print("seen " + json.dumps({
            "sockets": sum(1 for target, _ in now.values() if target.startswith("socket:")),
            "inherited": {fd: target for fd, (target, flags) in now.items() if not flags & fcntl.FD_CLOEXEC},
            "spawned holds": held}), flush=True)
        asyncio.get_running_loop().call_soon(run.cancel)

async def main():
    global run
    runtime = Runtime()
    await runtime.connect(live_config(sys.argv[1], "data-key", "data-secret"), Probe())
    run = asyncio.ensure_future(runtime.start())
    try:
        await run
    except asyncio.CancelledError:
        pass

asyncio.run(main())
"""


def test_no_descriptor_of_a_live_run_is_inherited(tmp_path, monkeypatch):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    seen, code, err = child_run_says(monkeypatch, tmp_path, keys, CHILD, "seen", DATA_KEY, DATA_SECRET, BYBIT_KEY,
                                     BYBIT_SECRET)
    assert code == 0, err
    # Its REST connection, the exchange's stream and the data service's.
    assert seen["sockets"] >= 3, seen
    assert (seen["inherited"], seen["spawned holds"]) == ({}, []), seen
