"""What the API tells its user: docstrings and help(), and the type stubs the
build writes beside the module, as a type checker reads them."""

from __future__ import annotations

import asyncio
import enum
import importlib.machinery
import importlib.util
import inspect
import pydoc
import textwrap
from pathlib import Path

import pytest

import orvane
from orvane import manager_runtime, models, runtime

STUBS = Path(orvane.__file__).with_name("orvane")


def public_api():
    """(dotted name, object) of each public class of the three modules and of
    each of their methods."""
    for module in (models, runtime, manager_runtime):
        for name, cls in vars(module).items():
            if name.startswith("_") or not isinstance(cls, type):
                continue
            yield f"{module.__name__}.{name}", cls
            for attr, value in vars(cls).items():
                if not attr.startswith("_") and callable(value) and type(value) is not cls:
                    yield f"{module.__name__}.{name}.{attr}", getattr(cls, attr)


def summary(obj) -> str:
    """The docstring without the signature nanobind puts in front."""
    doc = inspect.getdoc(obj) or ""
    return doc.split("\n\n")[-1] if type(obj).__module__ == "nanobind" else doc


def test_every_public_class_and_method_says_in_one_line_what_it_is():
    api = dict(public_api())
    assert {"orvane.models.OrderParams", "orvane.runtime.Runtime.start", "orvane.runtime.StrategyTrader.open",
            "orvane.manager_runtime.ManagerRuntime.retrieve_strategy_trader"} <= set(api)
    unexplained = [name for name, obj in api.items() if not summary(obj) or "\n" in summary(obj)]
    assert unexplained == []


def test_help_shows_the_class_its_fields_and_its_methods():
    text = pydoc.render_doc(models.OrderParams, renderer=pydoc.plaintext)
    assert "An order a strategy wants placed" in text
    assert "limit\n |      The limit price; None for a market order." in text
    text = pydoc.render_doc(runtime.Runtime, renderer=pydoc.plaintext)
    assert "start(self) -> collections.abc.Coroutine[typing.Any, typing.Any, orvane.models.Performance]" in text
    assert "Performs the run and returns its Performance" in text


COROUTINE = "collections.abc.Coroutine[typing.Any, typing.Any, {}]"


Runtime, ManagerRuntime = runtime.Runtime, manager_runtime.ManagerRuntime


@pytest.mark.parametrize("cls, name, signature", [
    (Runtime, "connect", "(self, config: orvane.models.RuntimeConfig, py_strategy: orvane.runtime.Strategy) -> "
     + COROUTINE.format("None")),
    (Runtime, "start", "(self) -> " + COROUTINE.format("orvane.models.Performance")),
    (Runtime, "setup_backtest", "(self) -> " + COROUTINE.format("bool")),
    (Runtime, "set_param", "(self, identifier: str, value: str) -> " + COROUTINE.format("None")),
    (ManagerRuntime, "connect", "(self, config: orvane.models.ManagerRuntimeConfig, "
     "py_handler: orvane.manager_runtime.ManagerHandler) -> " + COROUTINE.format("None")),
    (ManagerRuntime, "start", "(self) -> " + COROUTINE.format("orvane.models.Performance")),
    (ManagerRuntime, "set_param", "(self, identifier: str, value: str) -> " + COROUTINE.format("None")),
    (ManagerRuntime, "retrieve_strategy_trader", "(self) -> orvane.runtime.StrategyTrader"),
])
def test_inspect_reads_the_runtimes_methods(cls, name, signature):
    assert str(inspect.signature(cls)) == ("(label: str | None = None)" if cls is Runtime else "()")
    assert str(inspect.signature(getattr(cls, name))) == signature
    bound = str(inspect.signature(getattr(cls(), name)))
    assert bound == signature.replace("(self, ", "(").replace("(self)", "()")
    assert getattr(cls, name).__qualname__ == f"{cls.__name__}.{name}"


def test_the_runtimes_methods_take_their_arguments_by_name():
    with pytest.raises(Exception, match=r"^Runtime.set_param\(\) was called before Runtime.connect\(\) completed"):
        asyncio.run(runtime.Runtime().set_param(identifier="a", value="b"))
    with pytest.raises(TypeError):
        runtime.Runtime().set_param(name="a", value="b")


def test_the_package_folder_beside_the_module_holds_the_stubs_and_imports_the_module():
    assert sorted(p.name for p in STUBS.iterdir() if p.name != "__pycache__") == [
        "__init__.py", "__init__.pyi", "_bridge", "_runtime", "manager_runtime.py", "manager_runtime.pyi",
        "models.py", "models.pyi", "py.typed", "runtime.py", "runtime.pyi"]
    # The module's own Python modules are packages of that folder.
    for private in ("_bridge", "_runtime"):
        assert (STUBS / private / "__init__.py").is_file()
        assert importlib.import_module(f"orvane.{private}").__file__ == str(STUBS.resolve() / private / "__init__.py")
    spec = importlib.util.find_spec("orvane")
    assert isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    assert spec.origin == orvane.__file__


def test_the_stub_of_cache_path_says_that_without_it_nothing_is_cached():
    stub = (STUBS / "models.pyi").read_text()
    for text in (models.RuntimeConfig.cache_path.__doc__, stub):
        assert "when not given, nothing is cached" in " ".join(text.split())
    assert "working directory when not given" not in " ".join(stub.split())



def stub_entries():
    """(stub file, dotted name, docstring or None, annotation) of every class,
    field and method the stubs declare, dunder methods aside."""
    import ast
    for path in sorted(STUBS.glob("*.pyi")):
        tree = ast.parse(path.read_text())
        for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
            yield path.name, cls.name, ast.get_docstring(cls), ""
            body = cls.body
            for i, node in enumerate(body):
                if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                    if isinstance(node.annotation, ast.Subscript) and getattr(node.annotation.value, "id", "") == "ClassVar":
                        continue
                    follows = body[i + 1] if i + 1 < len(body) else None
                    doc = (follows.value.value if isinstance(follows, ast.Expr) and isinstance(follows.value, ast.Constant)
                           else None)
                    yield path.name, f"{cls.name}.{node.target.id}", doc, ast.unparse(node.annotation)
                elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("__"):
                    if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list):
                        continue
                    yield path.name, f"{cls.name}.{node.name}", ast.get_docstring(node), ast.unparse(node.returns or ast.Constant(None))


def test_every_class_field_and_method_of_the_stubs_has_a_docstring_and_each_time_says_its_form():
    entries = list(stub_entries())
    assert {("models.pyi", "Balance.available_balance"), ("models.pyi", "OrderBookSnapshot.bids"),
            ("runtime.pyi", "StrategyTrader.resync_data_map"), ("runtime.pyi", "LiveStrategy.replace_data_map"),
            ("manager_runtime.pyi", "ManagerHandler.on_init")} <= {(f, name) for f, name, _, _ in entries}
    assert [(f, name) for f, name, doc, _ in entries if not (doc or "").strip()] == []
    # A time is a datetime in UTC or an int of milliseconds, and its docstring
    # says which.
    times = {name: (" ".join((doc or "").split()), kind) for _, name, doc, kind in entries
             if "datetime" in kind or (name.endswith("_time") and kind == "int")}
    assert {"OrderUpdate.order_time", "Position.updated_time", "RuntimeConfig.start_time"} <= set(times)
    assert [name for name, (doc, kind) in times.items()
            if ("a datetime in UTC" if "datetime" in kind else "an int of milliseconds") not in doc] == []


# What the stubs say of a name, against what the pages say of it: a piece the
# docstring holds, and one it must not.
SAID = [
    (models.Balance.available_balance, "What new orders can spend", "withdrawn"),
    (models.Order.time_in_force, "GTC, IOC, FOK or PostOnly", "glossary"),
    (models.RuntimeConfig.periodic_resync, "every hour", "Experimental"),
    (runtime.StrategyTrader.resync_data_map, "any topic", "of one data-series topic"),
    (models.RuntimeConfig.active_order_interval, "on_active_order_interval", "ticks"),
    (models.SymbolInfo.tick_size, "price step", None),
    (runtime.Runtime.setup_backtest, "returns True", "False when"),
    (runtime.LiveStrategy.resync_split_ringbuffer, "whose values are not used", None),
    (runtime.Strategy.initialize_split_ringbuffer, "the return value is not used", None),
]


@pytest.mark.parametrize("obj, says, never", SAID, ids=[says for _, says, _ in SAID])
def test_a_docstring_agrees_with_the_pages(obj, says, never):
    text = " ".join(summary(obj).split())
    assert says in text
    assert never is None or never not in text


# The classes no call of the trader or the runtimes takes or returns.
UNUSED = ["ExchangeConfig", "OrderBookSubscriptionParams", "Candle", "Trade", "ExchangePosition", "Order",
          "LocalOrderBookUpdate", "OrderSize", "FloatWithTime"]


def test_the_classes_no_call_takes_or_returns_say_so_and_the_others_do_not():
    for name, cls in vars(models).items():
        if name.startswith("_") or not isinstance(cls, type) or issubclass(cls, enum.Enum):
            continue
        assert ("No call of the trader or the runtimes takes or returns one" in (cls.__doc__ or "")) == (
            name in UNUSED), name


# Each line of BAD is one mistake the stubs must make a type checker report,
# with a piece of the report.
GOOD = """
import asyncio
import datetime as dt

from orvane.manager_runtime import ManagerRuntime
from orvane.models import (ActiveOrder, Exchange, Interval, ManagerRuntimeConfig, OrderParams, OrderResponse,
                           OrderSide, OrderUpdate, Performance, Position, RuntimeConfig, RuntimeMode,
                           StopParams, Direction, Symbol)
from orvane.runtime import Runtime, StrategyTrader

Rows = list[dict[str, str]]


class Handlers:
    async def on_init(self, trader: StrategyTrader) -> None: ...
    async def on_order_update(self, trader: StrategyTrader, update: OrderUpdate) -> None: ...
    async def on_datasource_interval(self, trader: StrategyTrader, topic: str, rows: Rows) -> None: ...
    async def initialize_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None: ...
    async def initialize_split_ringbuffer(self, topics: list[str], count: int, data_map: dict[str, Rows]) -> None: ...
    async def update_ringbuffer(self, topic: str, rows: Rows) -> None: ...
    async def update_split_ringbuffer(self, topic: str, rows: Rows) -> bool: return False
    def on_shutdown(self) -> None: ...


class Strategy(Handlers):
    async def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None: ...


class AsyncShutdown(Strategy):
    async def on_shutdown(self) -> None: ...  # type: ignore[override]


class Misspelled(Handlers):
    async def on_candle_close(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None: ...


class NotAsync(Handlers):
    def on_candle_closed(self, trader: StrategyTrader, topic: str, symbol: Symbol) -> None: ...


class Manager:
    async def on_init(self) -> None: ...
    async def on_order_update(self, update: OrderUpdate) -> None: ...
    async def on_active_order_interval(self, orders: list[ActiveOrder]) -> None: ...


async def run(trader: StrategyTrader) -> Performance:
    runtime = Runtime()
    config = RuntimeConfig(RuntimeMode.Backtest, [], ("candles-1m-BTC/USDT-bybit",), 60,
                           start_time=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), initial_capital=1e4)
    config.data_count = 30
    await asyncio.create_task(runtime.connect(config, Strategy()))
    loaded: bool = await runtime.setup_backtest()
    btc = Symbol("BTC", "USDT")
    params = OrderParams(OrderSide.Buy, 0.5, btc, Exchange.BybitLinear, limit=100.0,
                         stop=StopParams(90.0, Direction.Down))
    response: OrderResponse = await trader.order(params)
    update: OrderUpdate = await trader.get_order_details(Exchange.BybitLinear, btc, response.client_order_id)
    positions: list[Position] = await trader.all_position(Exchange.BybitLinear)
    book = await trader.get_order_book(Exchange.BybitLinear, btc)
    book.bids = tuple(book.bids)
    counts = {Interval.OneHour: int(Exchange.BybitLinear), Interval(6): OrderSide["Buy"].value}
    config.initial_capital = 10_000
    capital: float = config.initial_capital
    manager = ManagerRuntime()
    await manager.connect(ManagerRuntimeConfig("keys.json", 1), Manager())
    other: StrategyTrader = manager.retrieve_strategy_trader()
    return await asyncio.create_task(runtime.start())
"""
BAD = [
    ("Symbol(1, 'USDT')", 'Argument 1 to "Symbol" has incompatible type "int"; expected "str"'),
    ("trader.open(Exchange.BybitLinear, 'BTC/USDT', OrderSide.Buy, 1.0)", 'expected "Symbol"'),
    ("OrderParams(OrderSide.Buy, 1.0, Symbol('B', 'U'), 4)", 'expected "Exchange"'),
    ("OrderSide.Long", '"type[OrderSide]" has no attribute "Long"'),
    ("RuntimeConfig(RuntimeMode.Live, [], [], 60, data_count='30')", 'expected "int | None"'),
    ("Runtime().start().result()", 'has no attribute "result"'),
    ("Symbol('B', 'U').base = None", 'has type "None", variable has type "str"'),
    ("runtime_config.initial_capital = None", 'has type "None", variable has type "float"'),
    ("runtime_config.mode = 3", 'variable has type "RuntimeMode"'),
    ("book.asks = (level for level in book.bids)", 'variable has type "Sequence[Level]"'),
    # The handlers: checked against the Protocols connect takes.
    ("Runtime().connect(runtime_config, Misspelled())", 'incompatible type "Misspelled"; expected "Strategy"'),
    ("Runtime().connect(runtime_config, NotAsync())", 'incompatible type "NotAsync"; expected "Strategy"'),
    ("ManagerRuntime().connect(ManagerRuntimeConfig('k', 1), Strategy())", 'expected "ManagerHandler"'),
    ("Runtime().connect(runtime_config, AsyncShutdown())", 'incompatible type "AsyncShutdown"; expected "Strategy"'),
]


def test_a_type_checker_reading_the_stubs_takes_right_uses_and_reports_mistakes(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    source = GOOD + textwrap.dedent("""

        from orvane.models import Level, OrderBookSnapshot


        async def mistakes(trader: StrategyTrader, runtime_config: RuntimeConfig, book: OrderBookSnapshot) -> None:
        """) + "".join(f"    {code}\n" for code, _ in BAD)
    (tmp_path / "use.py").write_text(source)
    (tmp_path / "mypy.ini").write_text(f"[mypy]\npython_version = 3.11\nmypy_path = {STUBS.parent}\n")
    out, err, _ = mypy.run(["--config-file", str(tmp_path / "mypy.ini"), "--cache-dir", str(tmp_path / "cache"),
                            "--strict", "--no-error-summary", str(tmp_path / "use.py")])
    assert err == ""
    first = source.splitlines().index(f"    {BAD[0][0]}") + 1
    reported = {}
    for line in out.splitlines():
        where, _, message = line.partition(": error: ")
        reported.setdefault(int(where.split(":")[1]), []).append(message)
    expected = {first + i: text for i, (_, text) in enumerate(BAD)}
    # The right uses pass; each mistake is reported on its own line.
    assert set(reported) == set(expected), out
    for number, text in expected.items():
        assert any(text in message for message in reported[number]), (text, reported[number])
