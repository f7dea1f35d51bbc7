"""Every command and example of README.md and of the pages in docs/ (the
guides in docs/guides/ too) runs, on the loopback fakes, and prints what the
page shows.

The pages' fenced blocks, in order (README.md first, then docs/*.md, then
docs/guides/*.md):
- ```console: lines starting with "$ " are commands, the lines after one
  are its standard output. "..." stands for any number of lines, "<word>"
  for any text within a line; numbers and runs of spaces need not be equal,
  but for the backtest of `scripts/demo`, which prints the same figures on
  every run: there every number but those of an address must be the one shown.
  A command whose output ends with "# serving until Ctrl-C" is a server: it
  is started once (the pages show one), its output up to that line checked,
  and the "export" lines it prints hold for the blocks after it on its page.
- ```sh: every line is a command that must succeed (a command that a
  console block shows is run there).
- ```python: a program that must run; after an HTML comment
  "<!-- runs with the services of scripts/demo --serve -->" it runs with
  that command's exports wherever it stands, on any page (a console or sh
  block after that comment too). After "<!-- quoted from examples/NAME.py -->"
  it is whole lines of that file, as they stand there, and is not run on
  its own: the file is, by a console block of the same page.
- ```json: an exchange-keys file, which the manager runtime must accept.
- ```ini, ```dockerfile and ```text: a supervisor's unit, container file
  and command, shown and not run (no supervisor here); their stop time-outs
  must outlast a live run's stop.

A command or program that succeeds writes nothing to standard error: a
normal run logs nothing above info. A strategy made only from the table of
handlers (docs/writing-a-strategy.md), placing its orders as that page says, runs a backtest
and a live run on the services; the table's Required column and (plain)
marks are what connect() checks, run by run.

Commands run in a scratch directory that holds links to the checkout's
scripts, examples, testing code, build and virtual environment, so nothing
is written into the checkout; scripts/demo runs with ORVANE_DEMO_NO_BUILD=1,
as the tests run after the build.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# The pages whose blocks run: the front page, then docs/ by name, then the
# guides by name.
PAGES = [README, *sorted((ROOT / "docs").glob("*.md")), *sorted((ROOT / "docs" / "guides").glob("*.md"))]
HANDLERS_HEADING = re.compile(r"^#+ Handlers$", re.M)
# The page that holds the table of handlers.
HANDLERS_PAGE = next(p for p in PAGES if HANDLERS_HEADING.search(p.read_text()))
SERVING = "# serving until Ctrl-C"
# Commands the tests do not run, and why.
NOT_RUN = {
    "pip install .": "installs into the environment; the tests run on the build",
    "scripts/test": "runs the test suites, this one among them",
}
TIMEOUT = 120


SERVICES = "<!-- runs with the services of scripts/demo --serve -->"
QUOTED = re.compile(r"<!-- quoted from (examples/[\w/]+\.py) -->")


@dataclass
class Block:
    lang: str
    text: str
    line: int  # of the opening fence
    with_services: bool = False
    page: str = "README.md"
    quotes: str | None = None  # the example file the block is lines of

    @property
    def id(self) -> str:
        return f"{self.page}:{self.line}:{self.lang}"


def blocks(text: str, page: str = "README.md") -> list[Block]:
    out = []
    for m in re.finditer(r"^```(\w+)\n(.*?)^```$", text, re.M | re.S):
        before = text[:m.start()].rstrip().splitlines()
        quoted = QUOTED.fullmatch(before[-1]) if before else None
        out.append(Block(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1,
                         bool(before) and before[-1] == SERVICES, page, quoted.group(1) if quoted else None))
    return out


def console_commands(block: Block) -> list[tuple[str, list[str]]]:
    """(command, expected output lines) of a console block."""
    out: list[tuple[str, list[str]]] = []
    for line in block.text.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


def sh_commands(block: Block) -> list[str]:
    return [line for line in block.text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


PAGE_BLOCKS = [b for path in PAGES for b in blocks(path.read_text(), str(path.relative_to(ROOT)))]
SHOWN = {c for b in PAGE_BLOCKS if b.lang == "console" for c, _ in console_commands(b)}


# ---------------------------------------------------------------- output

NUMBER = re.compile(r"[+-]?\d+(?:\.\d+)?")


# Commands whose output the pages show with its very numbers.
EXACT = {"scripts/demo"}
ADDRESS = re.compile(r"https?://127\.0\.0\.1:\d+")


def _plain(line: str, exact: bool = False) -> str:
    if exact:
        return " ".join(ADDRESS.sub("<address>", line).split())
    return " ".join(NUMBER.sub("#", line).split())


def output_pattern(expected: list[str], exact: bool = False) -> re.Pattern:
    parts = []
    for line in expected:
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
            continue
        pieces = re.split(r"(<[a-z][a-z ]*>)", _plain(line, exact))
        parts.append("".join(".+?" if p.startswith("<") and p.endswith(">") else re.escape(p)
                             for p in pieces) + r"\n")
    return re.compile("".join(parts))


def check_output(command: str, expected: list[str], actual: str) -> None:
    exact = command in EXACT
    text = "".join(_plain(line, exact) + "\n" for line in actual.splitlines())
    if not output_pattern(expected, exact).fullmatch(text):
        pytest.fail(f"`{command}` printed\n{actual}\nwhere the page shows\n" + "\n".join(expected))


# ---------------------------------------------------------------- environment

@pytest.fixture(scope="module")
def view(tmp_path_factory) -> Path:
    """A scratch directory that looks like the checkout to the commands."""
    path = tmp_path_factory.mktemp("readme")
    for name in ("scripts", "examples", "testing", "build", ".venv"):
        (path / name).symlink_to(ROOT / name)
    return path


def base_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DATASOURCE_", "ORVANE_")) and k != "PYTHONPATH"}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    env["ORVANE_DEMO_NO_BUILD"] = "1"
    # Anything that would still leave the machine meets a proxy address
    # where nothing listens.
    env.update(https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    return env


def run(command: list[str] | str, cwd: Path, env: dict[str, str], quiet: bool = True) -> str:
    """Standard output of a command that must succeed and (`quiet`) write
    nothing to standard error, where Python's logging shows warnings and
    errors."""
    argv = ["bash", "-c", command] if isinstance(command, str) else command
    done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if done.returncode != 0:
        pytest.fail(f"`{command}` failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    if quiet and done.stderr:
        pytest.fail(f"`{command}` succeeded but wrote to standard error:\n{done.stderr}")
    return done.stdout


class Server:
    """A command of the pages that serves until stopped; its exports."""

    def __init__(self, command: str, cwd: Path):
        self.command = command
        self.proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=base_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.lines: list[str] = []
        ready = threading.Event()

        def read() -> None:
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if line.rstrip("\n") == SERVING:
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(60) or SERVING not in self.lines:
            self.stop()
            pytest.fail(f"`{command}` did not start:\n" + "\n".join(self.lines) + self.proc.stderr.read())
        self.env = base_env()
        for line in self.lines:
            m = re.fullmatch(r"export (\w+)=(.*)", line)
            if m:
                self.env[m.group(1)] = m.group(2)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(30)


@pytest.fixture(scope="module")
def server(view):
    """The pages' serving command, started once for the blocks that use it."""
    found = [(b, c, out) for b in PAGE_BLOCKS if b.lang == "console"
             for c, out in console_commands(b) if out and out[-1] == SERVING]
    assert len(found) == 1, "the pages show one serving command"
    block, command, expected = found[0]
    s = Server(command, view)
    s.block, s.expected = block, expected
    yield s
    s.stop()


def env_for(block: Block, serving: Block | None, request) -> dict[str, str]:
    """The services' exports for a block marked so, or after the serving
    block on its page."""
    if block.with_services or (serving is not None and block.page == serving.page and block.line > serving.line):
        return request.getfixturevalue("server").env
    return base_env()


def server_block() -> Block | None:
    for b in PAGE_BLOCKS:
        if b.lang == "console" and any(out and out[-1] == SERVING for _, out in console_commands(b)):
            return b
    return None


# ---------------------------------------------------------------- the blocks

def by_lang(*langs: str) -> list:
    return [pytest.param(b, id=b.id) for b in PAGE_BLOCKS if b.lang in langs]


# Blocks shown and not run: a supervisor's files, which the tests have no
# supervisor for; their stop time-outs are checked below.
SHOWN_ONLY = {"ini": "a systemd unit", "dockerfile": "a container file", "text": "a container's command"}


def test_the_pages_have_the_blocks_these_tests_read():
    langs = [b.lang for b in PAGE_BLOCKS]
    assert {"console", "sh", "python", "json"} <= set(langs)
    assert {b.lang for b in PAGE_BLOCKS} <= {"console", "sh", "python", "json", *SHOWN_ONLY}, langs
    assert SHOWN >= {"scripts/demo", "scripts/demo --live"}


def test_a_supervisors_stop_time_out_outlasts_a_live_runs_stop():
    """Each stop time-out the service guide sets is longer than the two
    waits of a live run's stop that live-trading.md gives (the calls begun,
    then the last delivery), so no supervisor kills a run that stops."""
    stop = (ROOT / "docs" / "live-trading.md").read_text()
    waits = [int(re.search(pattern, stop, re.S).group(1)) for pattern in (
        r"calls it had begun are awaited before `start\(\)` returns \((\d+) seconds",
        r"last delivery goes on for (\d+) seconds at the most")]
    guide = (ROOT / "docs" / "guides" / "a-live-strategy-as-a-service.md").read_text()
    time_outs = re.findall(r"(TimeoutStopSec=|--stop-timeout |stop_grace_period: |terminationGracePeriodSeconds: )(\d+)",
                           guide)
    assert {name for name, _ in time_outs} == {"TimeoutStopSec=", "--stop-timeout ", "stop_grace_period: ",
                                               "terminationGracePeriodSeconds: "}
    assert all(int(seconds) > sum(waits) for _, seconds in time_outs), (waits, time_outs)


@pytest.mark.parametrize("block", by_lang("console", "sh"))
def test_command(block, view, request):
    env = env_for(block, server_block(), request)
    if block.lang == "console":
        for command, expected in console_commands(block):
            if expected and expected[-1] == SERVING:
                server = request.getfixturevalue("server")
                check_output(command, expected, "\n".join(server.lines))
            else:
                check_output(command, expected, run(command, view, env))
        return
    commands = [c for c in sh_commands(block) if c.split("#")[0].strip() not in SHOWN]
    skipped = [c for c in commands if c.split("#")[0].strip() in NOT_RUN]
    for command in commands:
        if command not in skipped:
            run(command, view, env)
    if skipped:
        pytest.skip("; ".join(f"`{c.split('#')[0].strip()}` {NOT_RUN[c.split('#')[0].strip()]}" for c in skipped))


@pytest.mark.parametrize("block", [pytest.param(b, id=b.id) for b in PAGE_BLOCKS if b.quotes])
def test_a_quoted_example_is_the_files_own_lines_and_its_page_runs_the_file(block):
    """What a page quotes of an example file stands in the file, whole lines
    in a row, and a console block of the page runs that file."""
    path = ROOT / block.quotes
    assert path.is_file(), f"{block.id} quotes {block.quotes}, which does not exist"
    lines, quoted = path.read_text().splitlines(), block.text.splitlines()
    assert quoted and any(lines[i:i + len(quoted)] == quoted for i in range(len(lines) - len(quoted) + 1)), \
        f"{block.id}: the block is not lines of {block.quotes} as they stand there"
    runs = [c for b in PAGE_BLOCKS if b.page == block.page and b.lang == "console"
            for c, _ in console_commands(b) if re.search(rf"(^|\s){re.escape(block.quotes)}(\s|$)", c)]
    assert runs, f"{block.page} quotes {block.quotes} but no console block of it runs the file"


@pytest.mark.parametrize("block", [pytest.param(b, id=b.id) for b in PAGE_BLOCKS
                                   if b.lang == "python" and not b.quotes])
def test_python_example(block, view, request, tmp_path):
    program = tmp_path / "example.py"
    program.write_text(block.text)
    run([sys.executable, str(program)], view, env_for(block, server_block(), request))


ACCEPT_KEYS = """
import asyncio, sys
from orvane.manager_runtime import ManagerRuntime
from orvane.models import ManagerRuntimeConfig

class Handler:
    async def on_init(self):
        pass

    async def on_order_update(self, update):
        pass

    async def on_active_order_interval(self, orders):
        pass

async def main():
    await ManagerRuntime().connect(ManagerRuntimeConfig(exchange_keys_path=sys.argv[1], active_order_interval=1),
                                   Handler())

asyncio.run(main())
"""


@pytest.mark.parametrize("block", by_lang("json"))
def test_exchange_keys_example(block, view, server, tmp_path):
    """Every exchange of the example goes to the local data service (its
    public lists), every stream to the fake exchange; Bybit to the fake."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        from markets_table import REST_PREFIXES, STREAM_EXCHANGES
    finally:
        sys.path.remove(str(ROOT / "scripts"))
    keys = tmp_path / "keys.json"
    keys.write_text(block.text)
    assert isinstance(json.loads(block.text), list)
    env = dict(server.env)
    data, fake_ws = env["DATASOURCE_RESTFUL_HOST"], env["ORVANE_BYBIT_WS_URL"]
    env.update({f"ORVANE_{e}_REST_URL": data + p for e, p in REST_PREFIXES.items() if e != "BYBIT"})
    env.update({f"ORVANE_{e}_WS_URL": fake_ws for e in STREAM_EXCHANGES})
    program = tmp_path / "accept.py"
    program.write_text(ACCEPT_KEYS)
    # It ends right after connecting: a private stream still opening then
    # may say it failed.
    run([sys.executable, str(program), str(keys)], tmp_path, env, quiet=False)


# ---------------------------------------------------------------- a strategy from the handler table

@dataclass
class Handler:
    name: str
    arguments: list[str]
    returns: str  # "", "bool", "list", "data_map"
    plain: bool
    called: str  # the Called cell: "backtest, live: ...", "live with ...: ...", "never", or a call
    required: str  # the Required cell: "backtest, live", "live (with `periodic_resync`)", "no: ..."

    def called_in(self, mode: str) -> bool:
        """Whether a run of `mode` may call it: the cell names the mode, or
        a call that any run may make."""
        runs = re.match(r"((?:backtest|live)[a-z, ]*?)(?: with [^:]*)?:", self.called)
        return mode in runs.group(1).split(", ") if runs else self.called != "never"

    def required_by(self, mode: str, options: set[str]) -> bool:
        """Whether a run of `mode` ("backtest", "live") with `options` (the
        RuntimeConfig settings on) requires it, as the cell says."""
        if self.required == "no" or self.required.startswith("no:"):
            return False
        m = re.fullmatch(r"([a-z, ]+?)(?: \(with `(\w+)`\))?", self.required)
        assert m, f"a Required cell the test does not know: {self.required!r}"
        return mode in m.group(1).split(", ") and (m.group(2) is None or m.group(2) in options)


def handler_table(text: str) -> list[Handler]:
    """The rows of the table under the heading "Handlers"."""
    section = text[HANDLERS_HEADING.search(text).end():]
    section = section[:section.index("\n#")] if "\n#" in section else section
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    out = []
    for row in rows:
        name_cell, arguments, returns, called, required = [c.strip() for c in row.strip("|").split("|")]
        arguments = re.sub(r"\([^)]*\)", "", arguments)  # "(`Symbol`)": the argument's type
        kind = ("list" if returns.startswith("list") else "bool" if returns == "`bool`"
                else "data_map" if returns == "`data_map`" else "")
        assert kind or not returns, f"a return value the test does not know: {returns!r}"
        out.append(Handler(re.match(r"`(\w+)`", name_cell).group(1), re.findall(r"`(\w+)`", arguments), kind,
                           "(plain)" in name_cell, called, required))
    return out


# What the strategy does beyond answering as the table says: on the third
# closed candle (a live run's private stream subscribes in its first second
# or two) a market order as the Concepts write it, and every status its
# order updates carry. It prints what it saw as JSON.
TABLE_STRATEGY = """
import asyncio, datetime as dt, json, sys
from orvane.models import Exchange, OrderParams, OrderSide, OrderStatus, RuntimeConfig, RuntimeMode
from orvane.runtime import Runtime

HANDLERS = {handlers!r}
TOPIC = "candles-1m-BTC/USDT-bybit"


class FromTheTable:
    def __init__(self):
        self.calls = {{}}
        self.placed = False
        self.statuses = []
        self.filled = asyncio.Event()

    def answer(self, name, args, returns):
        self.calls[name] = self.calls.get(name, 0) + 1
        if returns == "bool":
            return False
        if returns == "list":
            return [False for _ in args[0]]  # one per topic
        return {{}} if returns == "data_map" else None

    async def act(self, name, args):
        if name == "on_candle_closed" and self.calls.get(name, 0) == 2 and not self.placed:
            self.placed = True
            trader, topic, symbol = args
            await trader.order(OrderParams(symbol=symbol, quantity=0.01, side=OrderSide.Buy,
                                           exchange=Exchange.BybitLinear))
        if name == "on_order_update":
            self.statuses.append(str(args[1].status))
            if args[1].status == OrderStatus.Filled:
                self.filled.set()


def handler(name, arguments, returns, plain):
    def check(args):
        assert len(args) == len(arguments), (name, args)
    if plain:
        def method(self, *args):
            check(args)
            return self.answer(name, args, returns)
    else:
        async def method(self, *args):
            check(args)
            await self.act(name, args)
            return self.answer(name, args, returns)
    return method


for h in HANDLERS:
    setattr(FromTheTable, h[0], handler(*h))


async def backtest():
    strategy = FromTheTable()
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    runtime = Runtime()
    await runtime.connect(RuntimeConfig(
        mode=RuntimeMode.Backtest, datasource_topics=[], candle_topics=[TOPIC], active_order_interval=60,
        start_time=start, end_time=start + dt.timedelta(hours=1), initial_capital=10_000.0, data_count=5,
        api_key="demo-key", api_secret="demo-secret"), strategy)
    await runtime.setup_backtest()
    performance = await runtime.start()
    return strategy, sum(len(t) for t in performance.trades.values())


async def live():
    strategy = FromTheTable()
    runtime = Runtime()
    await runtime.connect(RuntimeConfig(
        mode=RuntimeMode.Live, datasource_topics=[], candle_topics=[TOPIC], active_order_interval=1, data_count=5,
        exchange_keys="exchange-keys.json", api_key="demo-key", api_secret="demo-secret"), strategy)
    run = asyncio.ensure_future(runtime.start())
    await asyncio.wait([run, asyncio.ensure_future(strategy.filled.wait())], timeout=60,
                       return_when=asyncio.FIRST_COMPLETED)
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass
    return strategy


if sys.argv[1] == "backtest":
    tested, trades = asyncio.run(backtest())
else:
    tested, trades = asyncio.run(live()), None
print(json.dumps({{"calls": tested.calls, "statuses": tested.statuses, "trades": trades}}))
"""


def test_the_handler_table_lists_the_handlers_the_engine_calls():
    handlers = handler_table(HANDLERS_PAGE.read_text())
    names = [h.name for h in handlers]
    assert len(names) == len(set(names)) == 19
    assert {h.name for h in handlers if h.plain} == {"on_shutdown", "retrieve_data_map", "replace_data_map",
                                                     "replace_data_map_topic", "replace_split_data_map_topic"}


@pytest.mark.parametrize("mode", ["backtest", "live"])
def test_a_strategy_made_from_the_handler_table_trades(mode, view, server, tmp_path):
    handlers = [(h.name, h.arguments, h.returns, h.plain) for h in handler_table(HANDLERS_PAGE.read_text())]
    program = tmp_path / "from_the_table.py"
    program.write_text(TABLE_STRATEGY.format(handlers=handlers))
    seen = json.loads(run([sys.executable, str(program), mode], view, server.env))
    calls = seen["calls"]
    assert calls["on_init"] == 1 and calls["initialize_ringbuffer"] == 1 and calls["on_candle_closed"] >= 1
    assert "filled" in seen["statuses"], seen
    if mode == "backtest":
        assert seen["trades"] == 1 and calls["on_backtest_complete"] == 1
    else:
        assert calls["on_active_order_interval"] >= 1


# The runs whose connect() the Required column speaks of: a mode and the
# settings that bring handlers in.
RUNS = [("backtest", set()), ("backtest", {"datasource_topics"}), ("live", set()),
        ("live", {"periodic_resync"}), ("live", {"datasource_topics", "periodic_resync"})]


def refusal(mode: str, options: set[str], strategy: object) -> str:
    """The TypeError connect() raises for `strategy` in such a run."""
    import asyncio
    import datetime as dt

    from orvane.models import RuntimeConfig, RuntimeMode
    from orvane.runtime import Runtime

    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    config = RuntimeConfig(
        mode=RuntimeMode.Backtest if mode == "backtest" else RuntimeMode.Live, candle_topics=["candles-1m-BTC/USDT-bybit"],
        datasource_topics=["coinglass|1h|futures/open-interest"] if "datasource_topics" in options else [],
        active_order_interval=60, data_count=5, start_time=start, end_time=start + dt.timedelta(hours=1),
        initial_capital=1e4, periodic_resync="periodic_resync" in options,
        exchange_keys=None if mode == "backtest" else "exchange-keys.json")

    async def connect() -> str:
        with pytest.raises(TypeError) as info:
            await Runtime().connect(config, strategy)
        return str(info.value)

    return asyncio.run(connect())


def clause(message: str, pattern: str) -> set[str]:
    """The handler names of the clause of a refusal that `pattern` finds."""
    m = re.search(pattern, message)
    return set(re.split(r", | and ", re.sub(r"\([^)]*\)", "", m.group(1)))) if m else set()


@pytest.mark.parametrize("mode, options", RUNS, ids=lambda v: v if isinstance(v, str) else "+".join(sorted(v)))
def test_connect_refuses_what_the_handler_table_says_is_required(mode, options):
    """An object without handlers is refused naming exactly the handlers the
    table requires in that run; one with every handler of the other kind,
    naming the plain ones and the coroutines as the table marks them."""
    handlers = handler_table(HANDLERS_PAGE.read_text())
    missing = clause(refusal(mode, options, object()), r"it lacks ([^;]*?)(?:;|\. orvane)")
    assert missing == {h.name for h in handlers if h.required_by(mode, options)}

    class OtherKind:
        pass

    for h in handlers:
        setattr(OtherKind, h.name, (lambda self: None) if not h.plain else (lambda: None))
        if h.plain:
            async def coroutine(self):
                pass
            setattr(OtherKind, h.name, coroutine)
    message = refusal(mode, options, OtherKind())
    awaited = clause(message, r"(?:^|; |: )([\w, ]+?) (?:is|are) awaited")
    plain = clause(message, r"; ([\w, ]+?) (?:is|are) called without being awaited")
    checked = {h.name for h in handlers if h.called_in(mode)}
    assert plain == {h.name for h in handlers if h.plain} & checked
    assert awaited == {h.name for h in handlers if not h.plain} & checked


def test_the_protocols_hold_the_handlers_the_table_requires_in_every_run_of_a_mode():
    from orvane.runtime import BacktestStrategy, LiveStrategy

    def members(protocol):
        return {name for cls in protocol.__mro__ if cls.__module__ == "orvane.runtime"
                for name in vars(cls) if not name.startswith("_")}

    handlers = handler_table(HANDLERS_PAGE.read_text())
    for mode, protocol in [("backtest", BacktestStrategy), ("live", LiveStrategy)]:
        assert members(protocol) == {h.name for h in handlers if h.required_by(mode, set())}, mode


@pytest.mark.parametrize("mode", ["backtest", "live"])
def test_a_subclass_of_a_protocol_lacks_the_handlers_it_only_inherits(mode):
    """Subclassing BacktestStrategy or LiveStrategy (for a type checker) and
    writing one handler leaves the others declared only: connect() names
    them as lacking, as it does for a plain class without them."""
    from orvane.runtime import BacktestStrategy, LiveStrategy

    handlers = handler_table(HANDLERS_PAGE.read_text())
    required = {h.name for h in handlers if h.required_by(mode, set())}

    class Partial(BacktestStrategy if mode == "backtest" else LiveStrategy):  # type: ignore[misc]
        async def on_candle_closed(self, trader, topic, symbol):
            pass

    missing = clause(refusal(mode, set(), Partial()), r"it lacks ([^;]*?)(?:;|\. orvane)")
    assert missing == required - {"on_candle_closed"}
