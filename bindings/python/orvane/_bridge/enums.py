"""What a model enumeration adds to `enum.Enum`.

A member prints as its text and equals its integer value, so it hashes as
that integer does: a dict or set keyed by integers finds it.
"""

from __future__ import annotations

import enum
import operator
from collections.abc import Sequence
from typing import Any


def finish(cls: type[enum.Enum], texts: Sequence[str]) -> None:
    """Gives `cls` its methods; `texts` are the members' texts, by value."""
    # Pickles name the class where it is imported from.
    cls.__module__ = "orvane.models"

    def __repr__(self: enum.Enum) -> str:
        return f"<{type(self).__name__}.{self._name_}: {self._value_}>"

    def __str__(self: enum.Enum) -> str:
        text: str = texts[self._value_]
        return text

    def __format__(self: enum.Enum, spec: str) -> str:
        return format(texts[self._value_], spec)

    def __int__(self: enum.Enum) -> int:
        value: int = self._value_
        return value

    def __eq__(self: enum.Enum, other: object) -> Any:
        if type(other) is type(self):
            return self is other
        try:
            value = operator.index(other)  # type: ignore[arg-type]
        except TypeError:
            return NotImplemented
        return value == self._value_

    def __ne__(self: enum.Enum, other: object) -> Any:
        equal = __eq__(self, other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self: enum.Enum) -> int:
        return hash(self._value_)

    for method in (__repr__, __str__, __format__, __int__, __eq__, __ne__, __hash__):
        method.__module__ = cls.__module__
        method.__qualname__ = cls.__qualname__ + "." + method.__name__
        setattr(cls, method.__name__, method)
