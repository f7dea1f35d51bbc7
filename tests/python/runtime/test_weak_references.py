"""Runtimes are weak-referenceable, as a program's registry of its runs
(a WeakValueDictionary, weakref.finalize) takes them."""

from __future__ import annotations

import gc
import weakref

import pytest

from orvane.manager_runtime import ManagerRuntime
from orvane.runtime import Runtime


@pytest.mark.parametrize("cls", [Runtime, ManagerRuntime])
def test_a_runtime_is_weakly_held_and_finalized_when_dropped(cls):
    runs: weakref.WeakValueDictionary[str, object] = weakref.WeakValueDictionary()
    ended: list[str] = []
    runtime = cls()
    runs["first"] = runtime
    weakref.finalize(runtime, ended.append, "first")
    ref = weakref.ref(runtime)
    assert runs["first"] is runtime and ref() is runtime and ended == []
    del runtime
    gc.collect()
    assert ref() is None and "first" not in runs and ended == ["first"]
