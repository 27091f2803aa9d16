#!/usr/bin/python3
"""Checks that the docs (README.md and docs/*.md) still describe this tree:
every path they name exists and the README's layout names every folder of
code; what they say each subsystem uses is what src/CMakeLists.txt
declares; the README's reference of each tool agrees with its --help; and
the command sessions marked runnable run and print what they show.

usage: check-docs.py [--static] BUILD_DIR
--static leaves the sessions out (the rest takes well under a second)."""

import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from docs_check import layering, paths, sessions, tools  # noqa: E402
from docs_check.markdown import Doc  # noqa: E402


def tool_names(root: Path) -> list:
    """The programs of tools/: a folder whose CMakeLists.txt makes an
    executable of its own name."""
    names = []
    for cmake in sorted(root.glob("tools/*/CMakeLists.txt")):
        if f"add_executable({cmake.parent.name} " in cmake.read_text():
            names.append(cmake.parent.name)
    return names


def main(argv) -> int:
    static = "--static" in argv
    args = [a for a in argv if a != "--static"]
    if len(args) != 1:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    root = Path(__file__).resolve().parent.parent
    build = Path(args[0]).resolve()
    tracked = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True,
                             text=True, check=True).stdout.split()
    tree = paths.Tree(root, build, tracked)
    readme = Doc(root / "README.md", "README.md")
    docs = [readme] + [Doc(p, f"docs/{p.name}") for p in sorted((root / "docs").glob("*.md"))]
    errors = []

    for doc in docs:
        paths.check_spans(doc, tree, errors)
    paths.check_layout(readme, tree, errors)

    uses = layering.declared((root / "src/CMakeLists.txt").read_text())
    layering.check_sentence(readme, uses, errors)
    architecture = next((d for d in docs if d.name == "docs/ARCHITECTURE.md"), None)
    if architecture is not None:
        layering.check_table(architecture, uses, errors)

    names = tool_names(root)
    for tool in names:
        binary = build / "bin" / tool
        try:
            help_text = tools.run_help(binary)
        except (OSError, subprocess.SubprocessError) as e:
            errors.append(f"{tool} --help failed ({binary}): {e}")
            continue
        tools.check_tool(readme, tool, help_text, set(names), errors)

    ran = 0
    if not static:
        for doc in docs:
            ran += sessions.run_page(doc, root, build, errors)

    for e in errors:
        print(f"check-docs: {e}", file=sys.stderr)
    if errors:
        print(f"check-docs: {len(errors)} problems", file=sys.stderr)
        return 1
    print(f"check-docs: {len(docs)} pages agree with the tree and {len(names)} tools' --help"
          + ("" if static else f"; {ran} documented commands ran as shown"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
