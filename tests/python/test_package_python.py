"""The module's own Python is code of the package's files: its functions, and
so the tracebacks through them, name a file a reader can open."""

import inspect
from pathlib import Path

import pytest

import orvane
from orvane.models import OrderStatus
from orvane.runtime import Runtime

PACKAGE = Path(orvane.__path__[0]).resolve()


def public_method(cls):
    return next(f for name, f in vars(cls).items() if not name.startswith("_") and inspect.isfunction(f))


@pytest.mark.parametrize(
    ("code", "module"),
    [
        (lambda: OrderStatus.__repr__, "_bridge/enums.py"),
        (lambda: OrderStatus.__eq__, "_bridge/enums.py"),
        (lambda: public_method(Runtime), "_bridge/signatures.py"),
    ],
    ids=["enum repr", "enum eq", "signature forward"],
)
def test_the_module_functions_are_code_of_the_package_files(code, module):
    filename = Path(code().__code__.co_filename).resolve()
    assert filename == PACKAGE / module
    assert filename.is_file()

