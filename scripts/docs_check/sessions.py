"""Runs the command sessions the docs mark runnable (a fence opened with
"```console runnable") and checks that each command still works and prints
what the page shows.

A session is what a reader types and sees: a line "$ COMMAND" (a trailing
backslash continues it on the next line), then the lines it printed. All
runnable sessions of one page run in order in one shell, as a reader
follows the page, from a scratch folder whose entries link to the top of
the source tree (and `build` to the build tree), with the build tree's
programs first on PATH, TMPDIR in the scratch folder, a bus of its own
(ISC_SOCKET) and a debug-level file of its own.

- A command must exit 0; a page that shows a failure ends the line with
  `; echo "exit $?"`, and that line is compared exactly.
- Other output is compared with numbers, pids, handles and times made
  alike, the scratch folder read as /tmp and mktemp's names made alike, in
  any order (a report's rows follow first passes), blank lines left out.
- A command ending in '&' runs on; the runner waits for the last line the
  page shows of it, and once everything is stopped (SIGTERM, then SIGKILL)
  every line shown must be among what it printed."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

MARK = "console runnable"
COMMAND_SECONDS = 120
START_SECONDS = 20
NUMBER = re.compile(r"\b(?:0x)?[0-9A-Fa-f]*[0-9][0-9A-Fa-f]*h?\b")
MKTEMP_NAME = re.compile(r"\btmp\.[A-Za-z0-9]{10}\b")
EXIT_LINE = re.compile(r"^exit \d+$")


@dataclass
class Command:
    line: int
    text: str
    shown: list = field(default_factory=list)

    @property
    def background(self) -> bool:
        return self.text.rstrip().endswith("&")


def parse(block) -> list:
    commands, cont = [], False
    for i, line in enumerate(block.lines):
        n = block.line + 1 + i
        if cont:
            commands[-1].text += "\n" + line
        elif line.startswith("$ "):
            commands.append(Command(n, line[2:]))
        elif commands:
            commands[-1].shown.append(line)
        cont = bool(commands) and line.endswith("\\") and not commands[-1].shown
    return commands


def normal(line: str, scratch: str | None = None) -> str:
    if scratch:
        line = line.replace(scratch, "/tmp")
    line = " ".join(line.split())
    if EXIT_LINE.match(line):
        return line
    return NUMBER.sub("#", MKTEMP_NAME.sub("tmp.X", line))


class Session:
    def __init__(self, root: Path, build: Path, name: str, errors: list):
        self.errors, self.name = errors, name
        self.scratch = Path(tempfile.mkdtemp(prefix="ruved-docs."))
        self.tree = self.scratch / "tree"
        self.tree.mkdir()
        for entry in root.iterdir():
            if entry.name not in (".git", "build"):
                (self.tree / entry.name).symlink_to(entry)
        (self.tree / "build").symlink_to(build)
        (self.scratch / "tmp").mkdir()
        self.out = self.scratch / "out"
        self.out.mkdir()
        env = dict(os.environ)
        env.update(PATH=f"{build}/bin:{env.get('PATH', '/usr/bin:/bin')}",
                   TMPDIR=str(self.scratch / "tmp"),
                   ISC_SOCKET=str(self.scratch / "isc" / "isc.sock"),
                   RUVED_TP_DBG_FILE=str(self.scratch / "tp.dbg"))
        for var in ("RUVED_ARM", "RUVED_ARM_FILE", "TVO_TRACE_DIR", "TVO_HOST_REBOOT"):
            env.pop(var, None)
        self.shell = subprocess.Popen(["bash", "-s"], stdin=subprocess.PIPE, cwd=self.tree,
                                      env=env, text=True, start_new_session=True)
        self.count = 0
        self.background = []  # (command, output file)
        self.run_raw(f"iscd --socket \"$ISC_SOCKET\" 2>{self.out}/bus &", wait_for=None)

    def fail(self, command: Command, why: str, output: str = ""):
        tail = "".join(f"\n    | {line}" for line in output.rstrip("\n").split("\n")[-15:])
        self.errors.append(f"{self.name}:{command.line}: $ {command.text.strip()}: {why}"
                           + (tail if output.strip() else ""))

    def run_raw(self, text: str, wait_for):
        """Runs text in the session; returns (status or None, output file)."""
        self.count += 1
        out, rc = self.out / f"{self.count}.out", self.out / f"{self.count}.rc"
        self.shell.stdin.write(f"{{ {text}\n}} </dev/null >{out} 2>&1; echo $? >{rc}.part; "
                               f"mv {rc}.part {rc}\n")
        self.shell.stdin.flush()
        deadline = time.monotonic() + COMMAND_SECONDS
        while not rc.exists():
            if time.monotonic() > deadline or self.shell.poll() is not None:
                return None, out
            time.sleep(0.02)
        status = int(rc.read_text())
        if wait_for is not None:
            deadline = time.monotonic() + START_SECONDS
            while wait_for not in self.lines(out):
                if time.monotonic() > deadline:
                    return -1, out
                time.sleep(0.05)
        return status, out

    def lines(self, out: Path) -> list:
        text = out.read_text(errors="replace") if out.exists() else ""
        return [n for n in (normal(line, str(self.scratch / "tmp")) for line in text.split("\n"))
                if n]

    def run(self, command: Command) -> bool:
        shown = [n for n in (normal(line) for line in command.shown) if n]
        status, out = self.run_raw(command.text,
                                   shown[-1] if command.background and shown else None)
        output = out.read_text(errors="replace") if out.exists() else ""
        if status is None:
            self.fail(command, f"did not finish within {COMMAND_SECONDS} s", output)
            return False
        if status == -1:
            last = [line for line in command.shown if line.strip()][-1]
            self.fail(command, f"did not print '{last.strip()}' within {START_SECONDS} s",
                      output)
            return False
        if status != 0:
            self.fail(command, f"exit {status}", output)
            return False
        if command.background:
            self.background.append((command, out, shown))
        else:
            printed = Counter(self.lines(out))
            unprinted, unshown = Counter(shown) - printed, printed - Counter(shown)
            if unprinted or unshown:
                why = "printed something else than the page shows"
                if unprinted:
                    why += f"; not printed: '{next(iter(unprinted))}'"
                if unshown:
                    why += f"; not shown: '{next(iter(unshown))}'"
                self.fail(command, why, output)
                return False
        return True

    def close(self):
        """Stops everything the session started and checks what the
        commands that ran on printed."""
        group = self.shell.pid
        try:
            os.killpg(group, signal.SIGTERM)
            self.shell.wait(10)  # the shell itself, reaped here; the rest are init's
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                os.killpg(group, 0)
                time.sleep(0.02)
            os.killpg(group, signal.SIGKILL)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        if self.shell.poll() is None:
            os.killpg(group, signal.SIGKILL)
        self.shell.wait()
        for command, out, shown in self.background:
            printed = self.lines(out)
            missing = [s for s in shown if s not in printed]
            if missing:
                self.fail(command, f"did not print '{missing[0]}'", out.read_text(errors="replace"))
        shutil.rmtree(self.scratch, ignore_errors=True)


def run_page(doc, root: Path, build: Path, errors: list):
    blocks = [b for b in doc.blocks if b.info == MARK]
    if not blocks:
        return 0
    session = Session(root, build, doc.name, errors)
    ran = 0
    try:
        for block in blocks:
            for command in parse(block):
                ran += 1
                if not session.run(command):
                    return ran  # what follows builds on it
    finally:
        session.close()
    return ran
