"""The docs check finds what it is for: a path that names nothing, a layout
that leaves a folder out, a layering sentence or table that disagrees with
the declarations, a tool reference that disagrees with --help, and a
session that fails or prints something else; and it passes docs that agree."""

import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from docs_check import layering, paths, sessions, tools  # noqa: E402
from docs_check.markdown import Doc  # noqa: E402


@pytest.fixture
def tmp_path():
    # Under TMPDIR and gone afterwards, unlike pytest's own.
    with tempfile.TemporaryDirectory() as d:
        yield Path(d)


def page(tmp_path, text, name="README.md"):
    p = tmp_path / name
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)
    return Doc(p, name)


@pytest.fixture
def tree(tmp_path):
    files = ["src/reg/ids.cpp", "src/od/send.cpp", "tools/dump/main.cpp", "include/ruved/a.h",
             "host/include/tvo/isc.h", "docs/GUIDE.md", "README.md"]
    for f in files:
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / f).write_text("")
    (tmp_path / "build/bin").mkdir(parents=True)
    (tmp_path / "build/bin/soak").write_text("")
    return paths.Tree(tmp_path, tmp_path / "build", files)


@pytest.mark.parametrize("span, missing", [
    ("src/reg/ids.cpp", False), ("src/reg/", False), ("ruved/a.h", False), ("tvo/isc.h", False),
    ("ids.cpp", False), ("src/*/send.cpp", False), ("src/<name>/ids.cpp", False),
    ("build/bin/soak", False), ("docs/GUIDE.md", False),
    # not paths of the tree
    ("Hit/Trig", False), ("DIR/<id>.bin", False), ("/etc/tarvo/tp.dbg", False),
    ("build-ci/", False), ("X=src/gone.cpp", False), ("ruved.so.1.0", False),
    # drift
    ("src/reg/names.cpp", True), ("src/registry/", True), ("gone.h", True),
    ("tvo/gone.h", True), ("build/bin/gone", True), ("lib/x.cpp", True),
])
def test_paths_in_spans(tmp_path, tree, span, missing):
    errors = []
    paths.check_spans(page(tmp_path, f"A `{span}` here.\n", "docs/P.md"), tree, errors)
    assert bool(errors) == missing, errors


LAYOUT = """## Layout

```
include/      headers
src/reg/      the registry
{od}tools/        dump; {common}
host/ docs/   stand-ins; pages
{extra}```
"""


@pytest.mark.parametrize("od, common, extra, wanted", [
    ("src/od/       data\n", "", "", []),
    ("", "", "", ["leaves out src/od/"]),
    ("src/od/       data\n", "common/ is shared", "", ["tools/common/ does not exist"]),
    ("src/od/       data\n", "", "bench/        programs\n", ["bench/ does not exist"]),
])
def test_layout(tmp_path, tree, od, common, extra, wanted):
    errors = []
    paths.check_layout(page(tmp_path, LAYOUT.format(od=od, common=common, extra=extra)), tree,
                       errors)
    assert len(errors) == len(wanted) and all(w in e for w, e in zip(wanted, errors)), errors


USES = layering.declared("ruved_subsystem(platform)\nruved_subsystem(registry USES platform)\n"
                         "ruved_subsystem(command USES registry)\n"
                         "ruved_subsystem(client USES registry)\n"
                         "ruved_subsystem(od USES channel)\nruved_subsystem(channel USES platform)\n")


@pytest.mark.parametrize("sentence, wrong", [
    ("registry uses platform, command and client use registry, channel uses platform, od uses "
     "channel; all of them use the public headers.", []),
    ("registry uses platform, command and client use registry, channel uses platform.", ["od"]),
    ("registry uses platform, command uses registry, channel uses platform, od uses channel.",
     ["client"]),
    ("registry uses platform, command and client use registry, channel uses platform and od, "
     "od uses channel.", ["channel"]),
])
def test_layering_sentence(tmp_path, sentence, wrong):
    errors = []
    layering.check_sentence(page(tmp_path, "Each folder of `src/` is one library that names what "
                                 "it\nuses: " + sentence + "\n"), USES, errors)
    assert [e.split("src/")[1].split("/")[0] for e in errors] == wrong, errors


def test_layering_table(tmp_path):
    rows = {"platform": "(public headers)", "registry": "platform", "command": "registry",
            "client": "registry, channel", "channel": "platform"}
    table = "| folder | owns | uses |\n|---|---|---|\n" + "".join(
        f"| `src/{n}/` | things | {u} |\n" for n, u in rows.items())
    errors = []
    layering.check_table(page(tmp_path, table, "docs/A.md"), USES, errors)
    assert len(errors) == 2 and "src/client/" in errors[0] and "no row for src/od/" in errors[1]


HELP = """usage: dump [--out DIR] [--json]
       dump request MID
Dumps things.
  -o, --out DIR    where to
      --level N    how hard
      --json       print the result as JSON
  -h, --help       this text
Exit status: 0 done; 1 a bad block; 2 bad usage.
Examples:
  dump --out x
"""
REFERENCE = """### Tool reference

- `dump [--out DIR] [--json]`: dumps things; `dump request MID` asks.
  - `-o`, `--out DIR`: where. `--level N`: how hard. `other --flag` is another tool's.
  - Exit: 0 done, 1 a bad block, 2 bad usage.
- `other`: something else.
"""


@pytest.mark.parametrize("change, wanted", [
    ((), []),
    (("`--level N`: how hard.", ""), ["--level is not in the README"]),
    (("`--level N`", "`--level N`, `--quiet`"), ["no option --quiet"]),
    (("`--level N`", "`--level MIB`"), ["takes N, the README says MIB"]),
    (("`-o`, `--out DIR`", "`-d`, `--out DIR`"), ["has -o, the README says -d"]),
    (("2 bad usage.", "2 bad usage, 5 time-out."), ["the README says ['0', '1', '2', '5']"]),
    (("`dump request MID` asks", "it asks"), ["the usage 'dump request MID'"]),
])
def test_tool_reference(tmp_path, change, wanted):
    text = REFERENCE.replace(*change) if change else REFERENCE
    errors = []
    tools.check_tool(page(tmp_path, text), "dump", HELP, {"dump", "other"}, errors)
    assert len(errors) == len(wanted) and all(w in e for w, e in zip(wanted, errors)), errors


def run_session(tmp_path, body):
    doc = page(tmp_path, "Text.\n\n```console runnable\n" + body + "```\n", "docs/S.md")
    (tmp_path / "build/bin").mkdir(parents=True, exist_ok=True)
    errors = []
    ran = sessions.run_page(doc, tmp_path, tmp_path / "build", errors)
    return ran, errors


@pytest.mark.parametrize("body, wanted", [
    # state carries from command to command; numbers and mktemp names are alike
    ("$ export T=$(mktemp -d) N=7\n\n$ echo \"run $N at $T\" \\\n  done\n"
     "run 12 at /tmp/tmp.aaaaaaaaaa done\n\n$ false; echo \"exit $?\"\nexit 1\n", None),
    # rows in any order
    ("$ printf 'b 1\\na 2\\n'\na 9\nb 3\n", None),
    ("$ false\n", "exit 1"),
    ("$ echo Disabled\nDisarmed\n", "printed something else"),
    ("$ false; echo \"exit $?\"\nexit 3\n", "printed something else"),
    # a command that runs on: waited for, and what it printed checked at the end
    ("$ (echo starting; sleep 0.3; echo ready 42; exec sleep 60) &\nstarting\nready 7\n\n"
     "$ echo after\nafter\n", None),
    ("$ (echo ready; exec sleep 60) &\nstarting\nready\n", "did not print 'starting'"),
])
def test_sessions(tmp_path, body, wanted):
    ran, errors = run_session(tmp_path, body)
    if wanted is None:
        assert errors == [] and ran == body.count("$ ")
    else:
        assert len(errors) == 1 and wanted in errors[0], errors


def test_session_stops_at_the_first_failure(tmp_path):
    ran, errors = run_session(tmp_path, "$ false\n\n$ touch after\n")
    assert ran == 1 and len(errors) == 1
    assert not list(tmp_path.glob("**/after"))
