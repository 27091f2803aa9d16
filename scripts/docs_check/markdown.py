"""What the docs checks read from a Markdown file: its fenced blocks, the
code spans of its prose (a span may run across a line break), its headings
and its top-level list items, each with the line it starts on."""

import re
from dataclasses import dataclass
from pathlib import Path

FENCE = re.compile(r"^(\s*)```(.*)$")
HEADING = re.compile(r"^(#+)\s+(.*?)\s*$")
SPAN = re.compile(r"`([^`]+)`")


@dataclass
class Block:
    line: int        # of the opening fence, 1-based
    info: str        # the words after the opening fence ("console runnable")
    lines: list      # the block's lines, the fence's indentation removed


@dataclass
class Span:
    line: int
    text: str        # a line break inside the span reads as a blank


class Doc:
    def __init__(self, path: Path, name: str):
        self.path = path
        self.name = name             # as errors name it: "README.md", "docs/X.md"
        self.lines = path.read_text().split("\n")
        self.blocks = []
        # The prose, with every line of a fenced block blanked, so that line
        # numbers still count from the top of the file.
        prose = []
        block = None
        for n, line in enumerate(self.lines, 1):
            m = FENCE.match(line)
            if block is None and m:
                block = Block(n, m.group(2).strip(), [])
                indent = len(m.group(1))
                prose.append("")
            elif block is not None and m:
                self.blocks.append(block)
                block = None
                prose.append("")
            elif block is not None:
                block.lines.append(line[indent:] if line[:indent].isspace() or not indent
                                   else line.lstrip())
                prose.append("")
            else:
                prose.append(line)
        self.prose = prose

    def line_of(self, offset: int, text: str) -> int:
        return text.count("\n", 0, offset) + 1

    def spans(self, first=1, last=None):
        """Code spans of the prose lines first..last."""
        last = last or len(self.prose)
        text = "\n".join(self.prose[first - 1:last])
        for m in SPAN.finditer(text):
            yield Span(first - 1 + self.line_of(m.start(), text), m.group(1).replace("\n", " "))

    def headings(self):
        for n, line in enumerate(self.prose, 1):
            m = HEADING.match(line)
            if m:
                yield n, len(m.group(1)), m.group(2)

    def section(self, heading_line: int, level: int):
        """The lines after a heading up to the next heading of its level or above."""
        for n, lvl, _ in self.headings():
            if n > heading_line and lvl <= level:
                return heading_line, n - 1
        return heading_line, len(self.lines)

    def list_items(self):
        """Top-level "- " items: (first line, last line); an item runs until
        the next line that starts at the margin."""
        start = None
        for n, line in enumerate(self.prose + ["end"], 1):
            if start is not None and line and not line[0].isspace():
                yield start, last
                start = None
            if line.startswith("- "):
                start = n
            if line.strip():
                last = n

    def text(self, first: int, last: int) -> str:
        return "\n".join(self.prose[first - 1:last])

    def blocks_in(self, first: int, last: int):
        return [b for b in self.blocks if first <= b.line <= last]
