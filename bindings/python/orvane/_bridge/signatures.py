"""Python signatures for the classes whose methods the extension defines.

nanobind keeps a method's signature as text (`__nb_signature__`); `inspect`
and IDEs read `__signature__`. `give_signatures` reads the text of each public
method (and `__init__`) of a class, makes an `inspect.Signature` of it, and
puts a plain Python function in the method's place that carries it and calls
the method.
"""

from __future__ import annotations

import ast
import collections.abc
import inspect
import sys
import types
import typing
from collections.abc import Callable
from typing import Any


def _scope(cls: type) -> dict[str, Any]:
    # "orvane.models.X" resolves while the package itself is still being
    # made: through its submodules as registered so far.
    package = types.SimpleNamespace(**{name.partition(".")[2]: module for name, module in list(sys.modules.items())
                                       if name.startswith("orvane.") and name.count(".") == 1})
    return {**vars(sys.modules[cls.__module__]), "orvane": package, "collections": collections,
            "typing": typing}


def _annotation(node: ast.expr | None, scope: dict[str, Any]) -> Any:
    if node is None:
        return inspect.Parameter.empty
    text = ast.unparse(node)
    try:
        return eval(text, scope)
    except Exception:
        return text


def _forward(method: Callable[..., Any]) -> Callable[..., Any]:
    def call(*args: Any, **kwargs: Any) -> Any:
        return method(*args, **kwargs)
    return call


def _signature(method: Any, scope: dict[str, Any]) -> inspect.Signature:
    (text, _, _), = method.__nb_signature__
    tree = ast.parse(text + ": ...").body[0]
    assert isinstance(tree, ast.FunctionDef)
    positional = tree.args.posonlyargs + tree.args.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(tree.args.defaults))
    defaults += tree.args.defaults
    parameters = [
        inspect.Parameter(
            arg.arg,
            inspect.Parameter.POSITIONAL_ONLY if arg in tree.args.posonlyargs
            else inspect.Parameter.POSITIONAL_OR_KEYWORD,
            default=inspect.Parameter.empty if default is None else ast.literal_eval(default),
            annotation=_annotation(arg.annotation, scope))
        for arg, default in zip(positional, defaults)]
    return inspect.Signature(parameters, return_annotation=_annotation(tree.returns, scope))


def give_signatures(cls: type) -> None:
    scope = _scope(cls)
    init = vars(cls).get("__init__")
    if hasattr(init, "__nb_signature__"):
        made = _signature(init, scope)
        setattr(cls, "__signature__", made.replace(parameters=list(made.parameters.values())[1:],
                                                   return_annotation=inspect.Signature.empty))
    for name, method in list(vars(cls).items()):
        if name.startswith("_") or not hasattr(method, "__nb_signature__"):
            continue
        call = _forward(method)
        call.__name__ = name
        call.__qualname__ = f"{cls.__qualname__}.{name}"
        call.__module__ = cls.__module__
        call.__doc__ = method.__nb_signature__[0][1]
        setattr(call, "__signature__", _signature(method, scope))
        setattr(cls, name, call)
