"""Running the operator's tool, tpcmd, and reading its answers.

Every call runs the configured command (by default `tpcmd`, or what
RUVED_TPCMD says, for example "ssh controller1 tpcmd") with --json, reads
the one JSON document the tool prints on standard output, and turns a
failure into the exception of its exit status (ruved.errors). The socket
and the time-out are passed as options, so they reach a tool on another
machine as well.
"""

import json
import os
import shlex
import subprocess

from .errors import TpcmdError, error_for


def _words(command):
    if command is None:
        command = os.environ.get("RUVED_TPCMD", "tpcmd")
    return shlex.split(command) if isinstance(command, str) else list(command)


class Tpcmd:
    """The tool as a harness runs it.

    command: the words that run tpcmd, as a list or a shell-like text.
    socket:  the bus socket (tpcmd --socket); None leaves it to the tool.
    timeout: tpcmd --timeout in seconds; None leaves the tool's default.
    """

    def __init__(self, command=None, socket=None, timeout=None):
        self.command = _words(command)
        self.socket = socket
        self.timeout = timeout

    def _argv(self, args, timeout):
        argv = list(self.command)
        if self.socket is not None:
            argv += ["--socket", str(self.socket)]
        timeout = self.timeout if timeout is None else timeout
        if timeout is not None:
            argv += ["--timeout", str(timeout)]
        return argv + ["--json"] + [str(a) for a in args]

    def call(self, *args, timeout=None, input=None, check=True):
        """Runs tpcmd with args; (exit status, JSON document).

        With check, a status the tool gives for its own failures raises the
        matching TpcmdError. A tool that prints no JSON document raises
        TpcmdError in any case, with what it said on standard error.
        """
        argv = self._argv(args, timeout)
        try:
            # Standard error also carries what a daemon or run's command
            # printed, which need not be text.
            done = subprocess.run(argv, input=input, capture_output=True, text=True,
                                  errors="backslashreplace")
        except OSError as e:
            raise TpcmdError("cannot run %s: %s" % (argv[0], e.strerror), None, None,
                             argv) from None
        try:
            document = json.loads(done.stdout)
        except ValueError:
            reason = done.stderr.strip() or "tpcmd printed no JSON (exit %d)" % done.returncode
            raise TpcmdError(reason, done.returncode, None, argv) from None
        if check and done.returncode != 0:
            reason = document.get("error") or done.stderr.strip() or "exit %d" % done.returncode
            raise error_for(done.returncode, reason, document, argv)
        return done.returncode, document

    def json(self, *args, timeout=None, input=None):
        """Runs tpcmd with args; its JSON document (a failure raises)."""
        return self.call(*args, timeout=timeout, input=input)[1]

    def target(self, target_id, pid=None):
        """The target of that id (pid: the process, when several claim it)."""
        from .target import Target

        return Target(self, target_id, pid)

    def targets(self):
        """Every target on the bus."""
        return [self.target(t["target"], t["pid"]) for t in self.json("list")["targets"]]

    def points(self, since=None):
        """Every test point of every daemon on the bus, as a Coverage; with since
        (an earlier Coverage) what happened after it."""
        from .coverage import Coverage

        args, baseline = ["points"], None
        if since is not None:
            args += ["--since", "-"]
            baseline = json.dumps(since.document)
        return Coverage(self.json(*args, input=baseline))
