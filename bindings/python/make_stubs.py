"""Writes the type stubs of the `orvane` extension module.

    python make_stubs.py --module-dir build/dev/python --out build/dev/python/orvane

imports the built module from `--module-dir` and writes `__init__.pyi`,
`models.pyi`, `runtime.pyi`, `manager_runtime.pyi`, a source file of each
submodule and the `py.typed` marker into `--out`: the package folder next to the module, which type checkers and
IDEs read (its `__init__.py`, written by the build, imports the module).

The stubs are read off the module itself, with nanobind's stub generator
doing the rendering. nanobind renders the nanobind classes (`Runtime`,
`ManagerRuntime`) from their signatures. It does not know the rest, which
is written directly against the Python C API, so this script renders it:

- the submodules, which are not packages of their own;
- the model enumerations (enum.Enum classes): their members and values;
- the model records: a property per field, typed by the class's
  `__annotations__`, a constructor whose parameters come from the
  class's text signature and are typed as the fields of the same names,
  and == and != (with a hash where the class has one);
- `StrategyTrader`: its methods' parameters come from their text
  signatures and are typed by the tables below;
- the Protocol classes of the handlers (`Strategy`, `ManagerHandler`, ...):
  their methods as the module defines them, annotations included.

Anything the script does not know how to type (a new `StrategyTrader`
method or parameter, a constructor parameter that is no field) stops it with
an error, so the build fails rather than ship a stub that says nothing.
"""

from __future__ import annotations

import argparse
import enum
import importlib
import inspect
import re
import sys
import types
from pathlib import Path

from nanobind.stubgen import StubGen

SUBMODULES = ("models", "runtime", "manager_runtime")

# What the StrategyTrader methods take, by parameter name, and what their
# futures resolve to. A parameter shown with "=None" also takes None.
TRADER_PARAMETERS = {
    "exchange": "orvane.models.Exchange",
    "symbol": "orvane.models.Symbol",
    "side": "orvane.models.OrderSide",
    "quantity": "float",
    "client_order_id": "str",
    "time_in_force": "orvane.models.TimeInForce",
    "is_hedge_mode": "bool",
    "is_post_only": "bool",
    "limit": "float",
    "take_profit": "float",
    "stop_loss": "float",
    "params": "orvane.models.OrderParams",
    "id": "str",
    "topic": "str",
}
TRADER_RESULTS = {
    "open": "orvane.models.OrderResponse",
    "order": "orvane.models.OrderResponse",
    "cancel": "orvane.models.OrderResponse",
    "close": "None",
    "get_current_available_balance": "float",
    "get_balance_data": "orvane.models.Balance",
    "get_current_price": "float",
    "get_open_orders": "list[orvane.models.ActiveOrder]",
    "get_order_book": "orvane.models.OrderBookSnapshot",
    "position": "orvane.models.Position",
    "get_symbol_info": "orvane.models.SymbolInfo",
    "all_position": "list[orvane.models.Position]",
    "get_order_details": "orvane.models.OrderUpdate",
    "get_user_config": "typing.Any",
    "resync_data_map": "None",
}


# The source file of each submodule, for the tools that look for one beside
# its stub (pyright): the submodule lives in the extension module, which
# registers it as it is imported; this file hands that one out.
SUBMODULE_SOURCE = '''"""orvane.{name}: part of the extension module `orvane` (see {name}.pyi)."""

import sys

import orvane

sys.modules[__name__] = orvane.{name}
# importlib.reload(orvane.{name}) runs this again in that module's namespace:
# it leaves nothing there.
del sys, orvane
'''


class StubError(Exception):
    pass


def is_enumeration(tp: type) -> bool:
    """A model enumeration: an enum.Enum."""
    return issubclass(tp, enum.Enum)


def is_record(tp: type) -> bool:
    """A model record: a class whose fields are typed by `__annotations__`."""
    return not is_protocol(tp) and "__annotations__" in vars(tp) and any(
        isinstance(v, types.GetSetDescriptorType) for v in vars(tp).values())


def is_protocol(tp: type) -> bool:
    return bool(getattr(tp, "_is_protocol", False))


def is_final(tp: type) -> bool:
    """Whether Python refuses `tp` as a base class."""
    return not tp.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE


def accepted(annotation: str) -> str:
    """What assigning a field of `annotation` accepts: any sequence where the
    field reads as a list."""
    return re.sub(r"\blist\[", "collections.abc.Sequence[", annotation)


def or_none(annotation: str) -> str:
    return annotation if annotation.endswith("| None") else annotation + " | None"


def parameter(p: inspect.Parameter, kind: str, owner: str) -> str:
    """A parameter as the stub writes it: required, or defaulting to None
    (the only default the module's callables take)."""
    if p.default is inspect.Parameter.empty:
        return f"{p.name}: {kind}"
    if p.default is None:
        return f"{p.name}: {or_none(kind)} = None"
    raise StubError(f"{owner}: the default of {p.name} is not None")


class Stubs(StubGen):
    """The stub of one module of the package, named by its dotted name."""

    def __init__(self, module: types.ModuleType, dotted: str, used: set[str]) -> None:
        # The generator names local types after its module, so it gets a
        # module of the dotted name holding what the real one holds.
        named = types.ModuleType(dotted)
        named.__dict__.update({k: v for k, v in vars(module).items() if k != "__name__"})
        super().__init__(named, include_docstrings=True, quiet=True)
        self.used = used  # the trader tables' entries used so far

    def put(self, value: object, name: str | None = None, parent: object | None = None) -> None:
        if isinstance(value, types.ModuleType) and self.stack:
            if name in SUBMODULES and self.module.__name__ == "orvane":
                self.import_object("orvane." + name, None, name)
            return
        if name == "__signature__":
            return  # what inspect reads of a nanobind class's constructor; the stub has __init__
        if name == "__all__" and isinstance(value, list):
            self.write_ln(f"__all__: list[str] = {value!r}\n")
            return
        if isinstance(value, type) and name == value.__name__:
            if is_enumeration(value):
                return self.put_enumeration(value)
            # A Protocol first: since 3.12 one keeps its own __annotations__
            # and reads as a record too.
            if is_protocol(value):
                return self.put_protocol(value)
            if is_record(value):
                return self.put_record(value)
            if any(isinstance(v, types.MethodDescriptorType) for v in vars(value).values()):
                return self.put_method_class(value)
        super().put(value, name, parent)

    # --- model enumerations -------------------------------------------------

    def put_class_line(self, tp: type) -> None:
        if is_final(tp):
            self.write_ln("@" + self.import_object("typing", "final"))
        self.write_ln(f"class {tp.__name__}:")

    def put_enumeration(self, tp: type) -> None:
        """An enum.Enum: its members with their values, and what the class
        adds to enum.Enum (int(), == and != with an integer, the hash)."""
        base = self.import_object("enum", "Enum")
        self.write_ln(f"class {tp.__name__}({base}):")
        self.depth += 1
        self.put_docstr(self.summary(tp))
        self.write("\n")
        for member in tp:
            self.write_ln(f"{member.name} = {member.value}")
        self.write("\n")
        self.write_ln("def __int__(self) -> int: ...")
        self.put_equality(tp)
        self.depth -= 1
        self.write("\n")

    def put_equality(self, tp: type) -> None:
        """== and != (by value), and a hash where the class has one."""
        self.write_ln("def __eq__(self, other: object, /) -> bool: ...")
        self.write_ln("def __ne__(self, other: object, /) -> bool: ...")
        if tp.__hash__ is None:
            self.write_ln(f"__hash__: {self.import_object('typing', 'ClassVar')}[None]  # type: ignore[assignment]")
        else:
            self.write_ln("def __hash__(self) -> int: ...")

    # --- model records ------------------------------------------------------

    def put_record(self, tp: type) -> None:
        fields: dict[str, str] = vars(tp)["__annotations__"]
        self.put_class_line(tp)
        self.depth += 1
        self.put_docstr(self.summary(tp))
        self.write("\n")
        if tp.__text_signature__:
            # The constructor is __new__ (there is no __init__).
            params = ["cls"]
            for p in inspect.signature(tp).parameters.values():
                if p.name not in fields:
                    raise StubError(f"{tp.__name__}: the constructor parameter {p.name} is no field")
                params.append(parameter(p, self.simplify_types(accepted(fields[p.name])), tp.__name__))
            self.write_ln(f"def __new__({', '.join(params)}) -> {tp.__name__}: ...\n")
        for name, annotation in fields.items():
            doc = self.summary(vars(tp)[name])
            reads, takes = self.simplify_types(annotation), self.simplify_types(accepted(annotation))
            if reads == takes:
                self.write_ln(f"{name}: {reads}")
                self.put_docstr(doc)
            else:
                # A list field takes any sequence: a property with a setter
                # of its own says so.
                self.write_ln("@property")
                self.write_ln(f"def {name}(self) -> {reads}:")
                self.depth += 1
                self.put_docstr(doc)
                self.depth -= 1
                self.write_ln(f"@{name}.setter")
                self.write_ln(f"def {name}(self, value: {takes}, /) -> None: ...")
            self.write("\n")
        # Records compare by their fields.
        self.put_equality(tp)
        self.write("\n")
        self.depth -= 1

    # --- the handlers' Protocol classes ---------------------------------------

    def put_protocol(self, tp: type) -> None:
        protocol = self.import_object("typing", "Protocol")
        bases = [b.__name__ for b in tp.__bases__ if is_protocol(b) and b.__module__ == tp.__module__]
        self.write_ln(f"class {tp.__name__}({', '.join(bases + [protocol])}):")
        self.depth += 1
        self.put_docstr(self.summary(tp))
        self.write("\n")
        for name, method in vars(tp).items():
            if not inspect.isfunction(method) or name.startswith("_"):
                continue
            sig = inspect.signature(method)
            params = ["self"]
            for p in list(sig.parameters.values())[1:]:
                params.append(f"{p.name}: {self.simplify_types(p.annotation)}")
            if len(params) > 1:
                params.append("/")
            prefix = "async def" if inspect.iscoroutinefunction(method) else "def"
            result = self.simplify_types(sig.return_annotation)
            self.write_ln(f"{prefix} {name}({', '.join(params)}) -> {result}:")
            self.depth += 1
            self.put_docstr(self.summary(method))
            self.depth -= 1
            self.write("\n")
        self.depth -= 1

    # --- classes of C methods (StrategyTrader) --------------------------------

    def put_method_class(self, tp: type) -> None:
        self.put_class_line(tp)
        self.depth += 1
        self.put_docstr(self.summary(tp))
        self.write("\n")
        for name, method in vars(tp).items():
            if not isinstance(method, types.MethodDescriptorType):
                continue
            if name not in TRADER_RESULTS:
                raise StubError(f"{tp.__name__}.{name}: no result type is known")
            self.used.add(name)
            params = ["self"]
            for p in list(inspect.signature(method).parameters.values())[1:]:
                if p.name not in TRADER_PARAMETERS:
                    raise StubError(f"{tp.__name__}.{name}: no type is known for the parameter {p.name}")
                self.used.add(p.name)
                params.append(parameter(p, self.simplify_types(TRADER_PARAMETERS[p.name]), f"{tp.__name__}.{name}"))
            result = self.simplify_types(f"asyncio.Future[{TRADER_RESULTS[name]}]")
            self.write_ln(f"def {name}({', '.join(params)}) -> {result}:")
            self.depth += 1
            self.put_docstr(self.summary(method))
            self.depth -= 1
            self.write("\n")
        self.depth -= 1

    @staticmethod
    def summary(obj: object) -> str:
        doc = inspect.getdoc(obj)
        if not doc:
            raise StubError(f"{getattr(obj, '__qualname__', obj)} has no docstring")
        return doc


def write_stubs(module_dir: Path, out: Path) -> None:
    sys.path.insert(0, str(module_dir))
    importlib.import_module("orvane")
    out.mkdir(parents=True, exist_ok=True)
    used: set[str] = set()
    texts = {}
    for file, dotted in [("__init__.pyi", "orvane")] + [(n + ".pyi", "orvane." + n) for n in SUBMODULES]:
        stubs = Stubs(sys.modules[dotted], dotted, used)
        stubs.put(stubs.module)
        text = stubs.get()
        if dotted == "orvane":
            text += "\n__version__: str\n"
        texts[file] = text
    for name in SUBMODULES:
        texts[name + ".py"] = SUBMODULE_SOURCE.format(name=name)
    unused = (set(TRADER_PARAMETERS) | set(TRADER_RESULTS)) - used
    if unused:
        raise StubError(f"the StrategyTrader tables name what the module lacks: {sorted(unused)}")
    for file, text in texts.items():
        path = out / file
        # Rewritten only when changed, so that type checkers keep their caches.
        if not path.exists() or path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8")
    (out / "py.typed").touch()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", type=Path, required=True, help="the folder holding the built module")
    parser.add_argument("--out", type=Path, required=True, help="the folder the stubs go to")
    args = parser.parse_args()
    try:
        write_stubs(args.module_dir, args.out)
    except StubError as e:
        sys.exit(f"make_stubs: {e}")


if __name__ == "__main__":
    main()
