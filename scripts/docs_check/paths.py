"""Every path the docs name exists, and the README's layout names every
folder that holds code.

A word of a code span (or of the README's layout block) is a path when it
has a '/' or ends like a source file. It is looked up from the top of the
tree, from the include roots (so `ruved/tp_cmd.h` and `tvo/isc.h` resolve)
and from the document's own folder; a bare file or folder name anywhere in
the tree; `build/...` in the build tree. `<name>` and `*` stand for any
one name. Words that only look like paths are skipped: a first component
that is a placeholder (`DIR/...`), absolute paths (the machine's, not the
tree's), `build-*/` trees that a command makes, and a word with a '/' but
no source ending whose first component names nothing in the tree
(`Hit/Trig`)."""

import fnmatch
import glob
import re
from pathlib import Path

SOURCE_ENDINGS = (".c", ".h", ".cpp", ".hpp", ".md", ".sh", ".py", ".cmake", ".txt", ".map",
                  ".json")
INCLUDE_ROOTS = ("include", "host/include")
WORD = re.compile(r"^[\w.*<>+-]+(/[\w.*<>+-]*)*$")
PLACEHOLDER = re.compile(r"^(<[^>]*>|[A-Z][A-Z0-9_]*)$")
# Folders whose every subfolder the layout must name.
LAYOUT_COVERS = ("src", "tools")


def words(text: str):
    for w in text.split():
        w = w.strip("()[],;:\"'").rstrip(".")
        if w:
            yield w


def is_candidate(word: str) -> bool:
    if not WORD.match(word) or word.startswith(("/", "-", "$", "~")) or "=" in word:
        return False
    return "/" in word or word.endswith(SOURCE_ENDINGS)


class Tree:
    def __init__(self, root: Path, build: Path | None, tracked: list):
        self.root = root
        self.build = build
        files = [Path(f) for f in tracked]
        self.names = {f.name for f in files}
        self.dirs = {p for f in files for p in f.parents if str(p) != "."}
        self.names |= {d.name for d in self.dirs}
        self.top = {f.parts[0] for f in files if len(f.parts) > 1}

    def subdirs(self, folder: str):
        return sorted(d.name for d in self.dirs if str(d.parent) == folder)

    def _glob(self, base: Path, rel: str) -> bool:
        pattern = re.sub(r"<[^>]*>", "*", rel)
        return bool(glob.glob(str(base / pattern)))

    def resolve(self, word: str, doc_dir: Path):
        """True when it exists, False when it names nothing, None when it is
        not a path of the tree."""
        rel = word.rstrip("/")
        parts = rel.split("/")
        if PLACEHOLDER.match(parts[0]) or parts[0].startswith("build-"):
            return None
        if parts[0] == "build":
            return None if self.build is None else self._glob(self.build, "/".join(parts[1:]))
        if len(parts) == 1:
            pattern = re.sub(r"<[^>]*>", "*", rel)
            return any(fnmatch.fnmatch(n, pattern) for n in self.names)
        bases = [self.root] + [self.root / r for r in INCLUDE_ROOTS] + [doc_dir]
        if not any((b / parts[0]).is_dir() for b in bases) and not rel.endswith(SOURCE_ENDINGS):
            return None
        return any(self._glob(b, rel) for b in bases)


def check_spans(doc, tree: Tree, errors: list):
    for span in doc.spans():
        for w in words(span.text):
            if is_candidate(w) and tree.resolve(w, doc.path.parent) is False:
                errors.append(f"{doc.name}:{span.line}: `{w}` names nothing in the tree")


def layout_block(doc):
    for n, _, title in doc.headings():
        if title == "Layout":
            first, last = doc.section(n, 2)
            blocks = doc.blocks_in(first, last)
            return blocks[0] if blocks else None
    return None


def check_layout(doc, tree: Tree, errors: list):
    """The README's layout block: one row per folder ("src/od/  what it
    holds"); a row of a folder names its subfolders in its text."""
    block = layout_block(doc)
    if block is None:
        errors.append(f"{doc.name}: no layout block under a '## Layout' heading")
        return
    rows = []  # (line, [folders], text)
    for i, line in enumerate(block.lines):
        n = block.line + 1 + i
        if line and not line[0].isspace():
            ws = line.split()
            k = 0
            while k < len(ws) and ws[k].endswith("/"):
                k += 1
            rows.append((n, ws[:k], " ".join(ws[k:])))
        elif line.strip() and rows:
            rows[-1] = (rows[-1][0], rows[-1][1], rows[-1][2] + " " + line.strip())
    named = set()
    for n, folders, text in rows:
        for f in folders:
            named.add(f.rstrip("/"))
            if not (tree.root / f).is_dir():
                errors.append(f"{doc.name}:{n}: layout folder {f} does not exist")
        for w in words(text):
            if len(folders) == 1:
                named.add(folders[0] + w.rstrip("/"))
            if w.endswith("/") and "/" not in w[:-1] and len(folders) == 1:
                if not (tree.root / folders[0] / w).is_dir():
                    errors.append(f"{doc.name}:{n}: layout folder {folders[0]}{w} does not exist")
            elif is_candidate(w) and tree.resolve(w, doc.path.parent) is False:
                errors.append(f"{doc.name}:{n}: layout names {w}, which is not in the tree")
    for top in sorted(tree.top):
        if not any(n == top or n.startswith(top + "/") for n in named):
            errors.append(f"{doc.name}:{block.line}: the layout leaves out {top}/")
    for folder in LAYOUT_COVERS:
        for sub in tree.subdirs(folder):
            if f"{folder}/{sub}" not in named:
                errors.append(f"{doc.name}:{block.line}: the layout leaves out {folder}/{sub}/")
