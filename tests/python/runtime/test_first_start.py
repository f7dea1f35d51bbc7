"""The first live start() of a process, many times over: the engine calls
on_init on its own thread while start() is still at work on the loop's, and
the interpreter hands its lock from one to the other as often as it can. No
start may hang there: every one reaches on_init and ends."""

from __future__ import annotations

import asyncio
import os
import random
import sys
from pathlib import Path

from testing.datasource_service import start_service
from testing.fake_exchange import AccountKeys, start_exchange
from testing.live_setup import bybit_keys_file

DATA_KEY, DATA_SECRET = "data-key", "data-secret"
BYBIT_KEY, BYBIT_SECRET = "bybit-key-0001", "bybit-secret-0001"
ROOT = Path(__file__).resolve().parents[3]
SEED = 60_113
STARTS = 200  # fresh processes, each with its first start()
AT_ONCE = 8  # processes running side by side
EACH = 30.0  # seconds one process may take before it counts as hung

# One process: the interpreter switching threads after every few
# instructions, a thread beside the run that always wants the lock, a spin
# of a seeded length before start(); then start() until on_init has run.
CHILD = r"""
import asyncio, sys, threading, time
sys.setswitchinterval(1e-6)
from orvane.runtime import Runtime
from testing.live_setup import live_config
from testing.quiet_strategy import QuietStrategy

keys, spin = sys.argv[1], int(sys.argv[2])
busy_until = [False]

def busy():
    n = 0
    while not busy_until[0]:
        n += 1

class Started(QuietStrategy):
    def __init__(self):
        self.init = asyncio.Event()

    async def on_init(self, trader):
        self.init.set()

async def main():
    strategy = Started()
    runtime = Runtime()
    await runtime.connect(live_config(keys, "data-key", "data-secret"), strategy)
    for _ in range(spin):
        pass
    run = asyncio.ensure_future(runtime.start())
    await asyncio.wait_for(strategy.init.wait(), 20)
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass
    print("on_init")

beside = threading.Thread(target=busy, daemon=True)
beside.start()
try:
    asyncio.run(main())
finally:
    busy_until[0] = True
"""


def test_every_first_start_reaches_on_init(tmp_path):
    keys = bybit_keys_file(tmp_path, BYBIT_KEY, BYBIT_SECRET)
    rng = random.Random(SEED)
    spins = [rng.randrange(0, 20_000) for _ in range(STARTS)]

    async def main():
        service = await start_service(DATA_KEY, DATA_SECRET)
        exchange = await start_exchange([AccountKeys(BYBIT_KEY, BYBIT_SECRET)], pairs=("BTC/USDT",))
        env = dict(os.environ, **service.env, ORVANE_BYBIT_REST_URL=exchange.rest_url,
                   ORVANE_BYBIT_WS_URL=exchange.ws_url)
        env.pop("ORVANE_BROKER_CODE", None)
        env["PYTHONPATH"] = os.pathsep.join([str(ROOT), *sys.path])
        slots = asyncio.Semaphore(AT_ONCE)
        failures = []

        async def one(i, spin):
            async with slots:
                child = await asyncio.create_subprocess_exec(
                    sys.executable, "-c", CHILD, str(keys), str(spin), env=env,
                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
                try:
                    out, err = await asyncio.wait_for(child.communicate(), EACH)
                except asyncio.TimeoutError:
                    child.kill()
                    await child.wait()
                    failures.append(f"start {i} (spin {spin}) hung")
                    return
                if child.returncode != 0 or b"on_init" not in out:
                    failures.append(f"start {i} (spin {spin}) exited {child.returncode}: "
                                    f"{err.decode(errors='replace')[-2000:]}")

        try:
            await asyncio.gather(*(one(i, s) for i, s in enumerate(spins)))
        finally:
            await exchange.close()
            await service.close()
        return failures

    failures = asyncio.run(main())
    assert not failures, f"{len(failures)} of {STARTS} first starts (seed {SEED}) failed:\n" + "\n".join(failures[:5])
