"""The configuration page names every logger the engine writes under, so a
reader can turn any of them up or down without reading the sources."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ROOTS = ("orvane", "lx_core", "lx_exchanges", "exchanges_ws")
# Texts of the sources that look like logger names and are none: an error
# category's name, and the records of the module's private test probe.
NOT_LOGGERS = {"lx_core.files", "orvane.testing"}
NAME = re.compile(r'"((?:%s)(?:::[a-z_0-9]+)*)"' % "|".join(ROOTS))


def test_the_configuration_page_names_every_logger_of_the_engine():
    written = set()
    for folder in ("libs", "bindings"):
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".cpp", ".hpp", ".h"):
                written |= {m.replace("::", ".") for m in NAME.findall(path.read_text(errors="replace"))}
    written -= NOT_LOGGERS
    assert set(ROOTS) <= written
    page = (ROOT / "docs" / "configuration.md").read_text()
    section = page[page.index("## Logging"):]
    named = set(re.findall(r"`((?:%s)(?:\.[a-z_0-9]+)*)`" % "|".join(ROOTS), section))
    assert written - named == set(), "loggers the page does not name"
    assert named - written == set(), "names on the page no source writes under"
