"""Every command and example of README.md runs, on the loopback fakes, and
prints what the README shows.

The README's fenced blocks, in order:
- ```console: lines starting with "$ " are commands, the lines after one
  are its standard output. "..." stands for any number of lines, "<word>"
  for any text within a line; numbers and runs of spaces need not be equal.
  A command whose output ends with "# serving until Ctrl-C" is a server: it
  is started once, its output up to that line checked, and the "export"
  lines it prints hold for the blocks after it.
- ```sh: every line is a command that must succeed (a command that a
  console block shows is run there).
- ```python: a program that must run; after an HTML comment
  "<!-- excerpt of FILE -->" the block is an excerpt of that file instead,
  whose lines must stand in FILE in the same order (FILE itself runs
  through the demo).
- ```json: an exchange-keys file, which the manager runtime must accept.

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
SERVING = "# serving until Ctrl-C"
# Commands the tests do not run, and why.
NOT_RUN = {
    "pip install .": "installs into the environment; the tests run on the build",
    "scripts/test": "runs the test suites, this one among them",
}
TIMEOUT = 120


@dataclass
class Block:
    lang: str
    text: str
    line: int  # of the opening fence
    excerpt_of: str | None = None

    @property
    def id(self) -> str:
        return f"README.md:{self.line}:{self.lang}"


def blocks(text: str) -> list[Block]:
    out = []
    for m in re.finditer(r"^```(\w+)\n(.*?)^```$", text, re.M | re.S):
        before = text[:m.start()].rstrip().splitlines()
        excerpt = re.fullmatch(r"<!-- excerpt of (\S+) -->", before[-1]) if before else None
        out.append(Block(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1,
                         excerpt.group(1) if excerpt else None))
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


README_BLOCKS = blocks(README.read_text())
SHOWN = {c for b in README_BLOCKS if b.lang == "console" for c, _ in console_commands(b)}


# ---------------------------------------------------------------- output

NUMBER = re.compile(r"[+-]?\d+(?:\.\d+)?")


def _plain(line: str) -> str:
    return " ".join(NUMBER.sub("#", line).split())


def output_pattern(expected: list[str]) -> re.Pattern:
    parts = []
    for line in expected:
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
            continue
        pieces = re.split(r"(<[a-z][a-z ]*>)", _plain(line))
        parts.append("".join(".+?" if p.startswith("<") and p.endswith(">") else re.escape(p)
                             for p in pieces) + r"\n")
    return re.compile("".join(parts))


def check_output(command: str, expected: list[str], actual: str) -> None:
    text = "".join(_plain(line) + "\n" for line in actual.splitlines())
    if not output_pattern(expected).fullmatch(text):
        pytest.fail(f"`{command}` printed\n{actual}\nwhere the README shows\n" + "\n".join(expected))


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


def run(command: str, cwd: Path, env: dict[str, str]) -> str:
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        pytest.fail(f"`{command}` failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout


class Server:
    """A README command that serves until stopped; its exports."""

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
    """The README's serving command, started once for the blocks after it."""
    found = [(b, c, out) for b in README_BLOCKS if b.lang == "console"
             for c, out in console_commands(b) if out and out[-1] == SERVING]
    assert len(found) == 1, "the README shows one serving command"
    block, command, expected = found[0]
    s = Server(command, view)
    s.block, s.expected = block, expected
    yield s
    s.stop()


def env_for(block: Block, server_block_line: int | None, request) -> dict[str, str]:
    if server_block_line is not None and block.line > server_block_line:
        return request.getfixturevalue("server").env
    return base_env()


def server_line() -> int | None:
    for b in README_BLOCKS:
        if b.lang == "console" and any(out and out[-1] == SERVING for _, out in console_commands(b)):
            return b.line
    return None


# ---------------------------------------------------------------- the blocks

def by_lang(*langs: str) -> list:
    return [pytest.param(b, id=b.id) for b in README_BLOCKS if b.lang in langs]


def test_the_readme_has_the_blocks_these_tests_read():
    langs = [b.lang for b in README_BLOCKS]
    assert {"console", "sh", "python", "json"} <= set(langs)
    assert {b.lang for b in README_BLOCKS} <= {"console", "sh", "python", "json"}, langs
    assert SHOWN >= {"scripts/demo", "scripts/demo --live"}


@pytest.mark.parametrize("block", by_lang("console", "sh"))
def test_command(block, view, request):
    env = env_for(block, server_line(), request)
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


@pytest.mark.parametrize("block", by_lang("python"))
def test_python_example(block, view, request, tmp_path):
    if block.excerpt_of is not None:
        source = (ROOT / block.excerpt_of).read_text().splitlines()
        at = 0
        for line in block.text.splitlines():
            shown = re.sub(r"\s+# .*$", "", line).rstrip()
            if not shown or shown.strip() == "...":
                continue
            while at < len(source) and source[at].rstrip() != shown:
                at += 1
            assert at < len(source), f"{block.id}: not in {block.excerpt_of} (in this order): {shown!r}"
            at += 1
        return
    program = tmp_path / "example.py"
    program.write_text(block.text)
    env = env_for(block, server_line(), request)
    done = subprocess.run([sys.executable, str(program)], cwd=view, env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, f"{block.id} failed:\n{done.stdout}\n{done.stderr}"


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
    done = subprocess.run([sys.executable, str(program), str(keys)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=TIMEOUT)
    assert done.returncode == 0, f"{block.id} was not accepted:\n{done.stderr}"
