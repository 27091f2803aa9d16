"""The README's reference of each tool agrees with the tool's --help (which
the tools write from their option tables): every usage line of --help
appears in it, it names every option the tool has and no other, with the
same short letter and value name, and it gives the same exit codes.

A tool's part of the README is each heading named for it and each
top-level list item that opens with a code span starting with its name. In
there, a code span that starts with another tool's name speaks of that
tool."""

import re
import subprocess

HELP_OPTION = re.compile(r"^\s+(?:-(\w),\s+)?--([\w-]+)(?:\s(\S+))?(?:\s{2,}|$)")
SYNOPSIS_OPTION = re.compile(r"\[--([\w-]+)(?:\s+([A-Z][A-Z0-9_]*))?\]")
DOC_OPTION = re.compile(r"(?<![\w-])--([a-z][\w-]*)(?:\s+([A-Z][A-Z0-9_:]*)\b)?")
DOC_PAIR = re.compile(r"(?<![\w-])-(\w)`?\s*[,/]\s*`?--([a-z][\w-]*)")
EXIT = re.compile(r"\bExit(?: status)?:\s*(.*?)(?:\.\s|\.$|$)", re.S)
EXIT_CODE = re.compile(r"(?:^|[;,])\s*(\d+)(?=[\s;,.]|$)")
HELP_ONLY = {"help"}  # need not be documented


def exit_codes(text: str) -> set:
    flat = " ".join(text.split())
    codes = set()
    for m in EXIT.finditer(flat):
        codes |= set(EXIT_CODE.findall(m.group(1)))
    return codes


class Help:
    def __init__(self, tool: str, text: str):
        self.synopses, self.options, self.letters = [], {}, {}
        in_usage = False
        for line in text.split("\n"):
            s = line.strip()
            if s.startswith("usage: "):
                s, in_usage = s[len("usage: "):], True
            in_usage = in_usage and (s.startswith(tool + " ") or s == tool)
            if in_usage:
                self.synopses.append(" ".join(s.split()))
                for m in SYNOPSIS_OPTION.finditer(s):
                    self.options.setdefault(m.group(1), m.group(2))
                continue
            m = HELP_OPTION.match(line)
            if m:
                self.options[m.group(2)] = m.group(3)
                if m.group(1):
                    self.letters[m.group(2)] = m.group(1)
        self.exits = exit_codes(text)


def run_help(binary) -> str:
    return subprocess.run([str(binary), "--help"], capture_output=True, text=True, timeout=30,
                          check=True).stdout


def sections(doc, tool: str):
    """(first, last) line ranges of the README that speak of tool."""
    for n, level, title in doc.headings():
        if title.strip("`") == tool:
            yield doc.section(n, level)
    for first, last in doc.list_items():
        m = re.match(r"- `([\w-]+)[ `]", doc.prose[first - 1])
        if m and m.group(1) == tool:
            yield first, last


def check_tool(doc, tool: str, help_text: str, tools: set, errors: list):
    h = Help(tool, help_text)
    parts = list(sections(doc, tool))
    if not parts:
        errors.append(f"{doc.name}: nothing in it speaks of {tool}")
        return
    where = f"{doc.name}:{parts[0][0]}"
    texts, said, letters, exits = [], {}, {}, set()
    for first, last in parts:
        for span in doc.spans(first, last):
            head = span.text.split()[0] if span.text.split() else ""
            if head in tools and head != tool:
                continue
            texts.append(" ".join(span.text.split()))
            for m in DOC_OPTION.finditer(span.text):
                said.setdefault(m.group(1), []).append((span.line, m.group(2)))
        for block in doc.blocks_in(first, last):
            for i, line in enumerate(block.lines):
                texts.append(" ".join(line.split()))
                for m in DOC_OPTION.finditer(line):
                    said.setdefault(m.group(1), []).append((block.line + 1 + i, m.group(2)))
        flat = doc.text(first, last).replace("`", "")
        for m in DOC_PAIR.finditer(flat):
            letters[m.group(2)] = (doc.line_of(m.start(), flat) + first - 1, m.group(1))
        exits |= exit_codes(flat)
    for synopsis in h.synopses:
        if not any(synopsis in t for t in texts):
            errors.append(f"{where}: {tool} --help has the usage '{synopsis}'; the README does not")
    for name, uses in said.items():
        if name not in h.options:
            errors.append(f"{doc.name}:{uses[0][0]}: {tool} has no option --{name}")
            continue
        for line, value in uses:
            if value is not None and value != h.options[name]:
                errors.append(f"{doc.name}:{line}: {tool} --{name} takes "
                              f"{h.options[name] or 'no value'}, the README says {value}")
    for name in h.options:
        if name not in said and name not in HELP_ONLY:
            errors.append(f"{where}: {tool} --{name} is not in the README")
    for name, (line, letter) in letters.items():
        if name in h.options and h.letters.get(name) != letter:
            errors.append(f"{doc.name}:{line}: {tool} --{name} has "
                          f"{'-' + h.letters[name] if name in h.letters else 'no short form'}, "
                          f"the README says -{letter}")
    if exits != h.exits:
        errors.append(f"{where}: {tool} exits with {sorted(h.exits, key=int)} (--help), "
                      f"the README says {sorted(exits, key=int)}")
