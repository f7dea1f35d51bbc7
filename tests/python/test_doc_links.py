"""Every relative link of README.md, of the pages in docs/ and
docs/guides/, and of testing/README.md (which points into them) leads somewhere:
its file exists, and its #anchor, in a Markdown file, names a heading there
(as the repository's viewer makes an anchor of a heading)."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")), *sorted((ROOT / "docs" / "guides").glob("*.md")),
         ROOT / "testing" / "README.md"]

LINK = re.compile(r"(?<!!)\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
CODE = re.compile(r"`[^`\n]*`")


def anchors(text: str) -> set[str]:
    """The anchors of a Markdown text's headings: lower case, punctuation
    but hyphens and underscores dropped, spaces as hyphens, a repeat numbered."""
    seen: dict[str, int] = {}
    out = set()
    for heading in re.findall(r"^#{1,6}\s+(.*?)\s*#*\s*$", FENCE.sub("", text), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def links(text: str) -> list[str]:
    """The link targets of a Markdown text, outside code."""
    return LINK.findall(CODE.sub("", FENCE.sub("", text)))


def test_the_reader_finds_the_slugs_a_viewer_makes():
    text = "# orvane\n## Quick start: a backtest\n### `on_init` and the rest\n## Notes\n## Notes\n```\n# not a heading\n```\n"
    assert anchors(text) == {"orvane", "quick-start-a-backtest", "on_init-and-the-rest", "notes", "notes-1"}
    assert links("see [a](docs/a.md#b), `[c](d.md)`, ![img](x.png) and [e](https://x.org)") == \
        ["docs/a.md#b", "https://x.org"]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_resolves(page):
    broken = []
    for target in links(page.read_text()):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
            continue
        path, _, anchor = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(f"{target}: no such file")
        elif anchor and file.suffix == ".md" and anchor not in anchors(file.read_text()):
            broken.append(f"{target}: no heading of {file.relative_to(ROOT)} has the anchor #{anchor}")
    assert broken == []
