"""Importing orvane: the extension module under its own name, and a Python
it was not built for told which Python it was built for."""

import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import orvane

MODULE_DIR = Path(orvane.__file__).parent
BUILT_FOR = f"CPython {sys.version_info.major}.{sys.version_info.minor}"  # the tests run on the module's Python
BUILT_FILE = Path(orvane.__file__).name


def test_module_imports():
    assert orvane.__version__
    assert sys.modules["orvane"] is orvane and orvane.__spec__.origin == orvane.__file__


@pytest.mark.parametrize("name", ["models", "runtime", "manager_runtime"])
def test_each_submodule_is_its_own_as_the_import_system_knows_it(name):
    import importlib
    import pydoc

    module = importlib.import_module(f"orvane.{name}")
    assert module is getattr(orvane, name)
    assert module.__name__ == module.__spec__.name == f"orvane.{name}"
    assert pydoc.render_doc(module).splitlines()[0].endswith(f"module orvane.{name} in orvane")
    # Its public names, for `from orvane.{name} import *` and the tools.
    assert module.__all__ and all(hasattr(module, n) and not n.startswith("_") for n in module.__all__)
    names = {n for n in vars(module) if not n.startswith("__")}
    assert importlib.reload(module) is module
    assert sys.modules[f"orvane.{name}"] is module
    assert {n for n in vars(module) if not n.startswith("__")} == names


RELOADED = r"""
import importlib, json
import orvane
from orvane.models import Symbol

def names():
    return sorted(n for n in vars(orvane) if not n.startswith("__"))

before = names()
origin = orvane.__spec__.origin
again = importlib.reload(orvane)
print(json.dumps({"same": again is orvane, "names": names() == before,
                  "origin": orvane.__spec__.origin == origin == orvane.__file__,
                  "works": Symbol("BTC", "USDT").base == "BTC"}))
"""


def test_the_package_reloaded_is_the_module_as_it_was():
    """importlib.reload(orvane), as a notebook does: the extension set up once
    stays, its names and its spec as they were."""
    done = subprocess.run([sys.executable, "-c", RELOADED], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == '{"same": true, "names": true, "origin": true, "works": true}'


def import_from(folder: Path, python: str = sys.executable) -> subprocess.CompletedProcess:
    return subprocess.run([python, "-c", "from orvane.models import Symbol"], capture_output=True, text=True,
                          timeout=60, env={"PYTHONPATH": str(folder), "PATH": "/usr/bin:/bin"})


def last_line(done: subprocess.CompletedProcess) -> str:
    return done.stderr.strip().splitlines()[-1]


def other_pythons() -> list[str]:
    """Interpreters of another version found on this machine: on the PATH, and
    installed beside this one (as pyenv does)."""
    found = [shutil.which(f"python3.{minor}") for minor in range(8, 15)]
    found += [str(p) for p in sorted(Path(sys.base_prefix).parent.glob("3.*/bin/python3"))]
    out = []
    for python in filter(None, found):
        ran = subprocess.run([python, "-c", f"import sys; print(sys.version_info[:2] != {tuple(sys.version_info[:2])})"],
                             capture_output=True, text=True, timeout=60)
        if ran.returncode == 0 and ran.stdout.strip() == "True" and python not in out:
            out.append(python)
    return out[:2]


def test_another_python_is_told_which_python_the_module_was_built_for():
    pythons = other_pythons()
    if not pythons:
        pytest.skip("no Python of another version on this machine (the simulated case below still runs)")
    for python in pythons:
        done = import_from(MODULE_DIR, python)
        version, executable = subprocess.run(
            [python, "-c", "import platform, sys; print(platform.python_version()); print(sys.executable)"],
            capture_output=True, text=True, timeout=60).stdout.split("\n")[:2]
        assert done.returncode == 1
        # The interpreter names itself as it sees itself: through a shim or a
        # link it may be another path to the same file.
        said = re.fullmatch(
            re.escape(f"ImportError: orvane was built for {BUILT_FOR} ({BUILT_FILE}) and cannot be imported by "
                      f"CPython {version} (") + r"(?P<path>.+)" +
            re.escape(f"): run it with {BUILT_FOR}, or build it for this Python (pip install . run by it)"),
            last_line(done))
        assert said, last_line(done)
        assert os.path.samefile(said["path"], executable)


@pytest.mark.parametrize("built", [True, False], ids=["built-for-another-python", "module-missing"])
def test_a_package_folder_without_a_module_for_this_python_says_why(tmp_path, built):
    """The package's __init__ beside a module built for a Python that is not
    this one (simulated: its record says CPython 3.99), or beside none."""
    package = tmp_path / "orvane"
    package.mkdir()
    other_file = "orvane.cpython-399-x86_64-linux-gnu.so"
    text = (MODULE_DIR / "orvane" / "__init__.py").read_text()
    assert f'_BUILT_FOR = "{BUILT_FOR}"' in text and f'_BUILT_FILE = "{BUILT_FILE}"' in text
    (package / "__init__.py").write_text(text.replace(BUILT_FOR, "CPython 3.99").replace(BUILT_FILE, other_file))
    if built:
        (tmp_path / other_file).write_bytes(b"")
    done = import_from(tmp_path)
    running = f"CPython {platform.python_version()} ({sys.executable})"
    assert done.returncode == 1
    assert last_line(done) == (
        f"ImportError: orvane was built for CPython 3.99 ({other_file}) and cannot be imported by {running}: run it "
        "with CPython 3.99, or build it for this Python (pip install . run by it)" if built else
        f"ImportError: orvane's extension module {other_file} (built for CPython 3.99) is missing from {tmp_path}: "
        "build it again (scripts/build, or pip install .)")
