"""Sorts the attributes of a handler object: which of its handlers it lacks,
which are not callable, which are coroutine functions."""

from __future__ import annotations

import inspect
from typing import Literal

from orvane._runtime.protocols import DECLARED


def is_coroutine_function(f: object) -> bool:
    if inspect.iscoroutinefunction(f):
        return True
    try:
        if inspect.iscoroutinefunction(inspect.unwrap(f)):  # type: ignore[arg-type]
            return True
    except ValueError:
        pass
    if inspect.isroutine(f) or isinstance(f, type):
        return False
    return inspect.iscoroutinefunction(getattr(type(f), "__call__", None))


def kind_of(obj: object, name: str) -> Literal["missing", "not callable", "coroutine", "plain"]:
    """'missing', 'not callable', 'coroutine' or 'plain'. A handler only
    declared, inherited from a protocol class of orvane.runtime, is
    missing."""
    try:
        f = getattr(obj, name)
    except AttributeError:
        return "missing"
    if not callable(f):
        return "not callable"
    declared = getattr(f, "__func__", f)
    if id(declared) in DECLARED and DECLARED[id(declared)] is declared:
        return "missing"
    return "coroutine" if is_coroutine_function(f) else "plain"
