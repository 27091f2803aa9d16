"""A message bus for a test: a private one (iscd started here on a socket
in a folder of its own) or the one the environment names, and the daemons a
test starts on it, each ready once its target is listed on the bus."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from .tpcmd import Tpcmd

_STOP_WAIT = 10  # seconds a process gets to end on SIGTERM before SIGKILL


def _stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(_STOP_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Daemon:
    """A daemon a test started: its process, its target, and what it printed
    (stdout and stderr, kept in files of the bus's folder)."""

    def __init__(self, process, target, log):
        self.process = process
        self.target = target
        self._log = log

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def output(self):
        """Everything the daemon printed so far, standard output and error."""
        with open(self._log, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        """Stops the daemon; its exit status (negative: the signal that ended it)."""
        return _stop(self.process, sig)


class Bus:
    """A bus and the daemons started on it. socket is its socket path; tpcmd
    a Tpcmd that addresses it."""

    def __init__(self, socket, tpcmd, folder, process=None):
        self.socket = socket
        self.tpcmd = tpcmd
        self._folder = folder  # daemon logs (and a private bus's socket)
        self._process = process
        self._daemons = []

    @classmethod
    def named(cls, socket, tpcmd=None):
        """The bus at socket, started by someone else (left running by stop)."""
        return cls(socket, Tpcmd(tpcmd, socket=socket), tempfile.mkdtemp(prefix="ruved-bus-"))

    @classmethod
    def start(cls, iscd=None, tpcmd=None, timeout=30):
        """Starts iscd (the words iscd or RUVED_ISCD say, else iscd on PATH) on
        a socket of its own, in a new folder under TMPDIR."""
        folder = tempfile.mkdtemp(prefix="ruved-bus-")
        socket = os.path.join(folder, "isc", "isc.sock")
        argv = shlex.split(iscd or os.environ.get("RUVED_ISCD", "iscd")) + ["--socket", socket]
        log = os.path.join(folder, "iscd.log")
        try:
            with open(log, "w") as out:
                process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
        except OSError:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        bus = cls(socket, Tpcmd(tpcmd, socket=socket), folder, process)
        deadline = time.monotonic() + timeout
        while not os.path.exists(socket):
            if process.poll() is not None or time.monotonic() > deadline:
                with open(log, errors="replace") as f:
                    said = f.read().strip()  # why, before stop() removes the folder
                bus.stop()
                raise RuntimeError("iscd did not start: %s\n%s" % (" ".join(argv), said))
            time.sleep(0.02)
        return bus

    def start_daemon(self, argv, target, env=None, timeout=30):
        """Starts argv (a list of words) on this bus and returns its Daemon once
        target is listed with the new process's pid.

        Where tpcmd finds targets without the bus's listing (--ask-all, or a
        bus that lists none) no pid is known: the daemon is ready once its
        target appears, and a target that some other process serves already
        is refused, since nothing could tell the new one from it. Its Target
        then has no pid either, and tpcmd addresses it by its id alone."""
        listed, served = self._served(target)
        if listed is False and served:
            raise RuntimeError("target %s is on the bus already, and without the bus's listing "
                               "tpcmd cannot tell a new process serving it from that one" % target)
        log = tempfile.NamedTemporaryFile("w", dir=self._folder, prefix="daemon-", suffix=".log",
                                          delete=False)
        environment = dict(os.environ, ISC_SOCKET=self.socket, **(env or {}))
        process = subprocess.Popen(list(argv), stdout=log, stderr=subprocess.STDOUT,
                                   env=environment)
        log.close()
        daemon = Daemon(process, self.tpcmd.target(target, process.pid), log.name)
        self._daemons.append(daemon)
        deadline = time.monotonic() + timeout
        while True:
            listed, served = self._served(target)
            pid = process.pid if listed else None
            if listed is not None and pid in served:
                daemon.target = self.tpcmd.target(target, pid)
                return daemon
            if process.poll() is not None or time.monotonic() > deadline:
                daemon.stop()
                raise RuntimeError("%s did not register target %s on the bus:\n%s" %
                                   (argv[0], target, daemon.output()))
            time.sleep(0.05)

    def _served(self, target):
        """(whether tpcmd found targets through the bus's listing, None when it
        could not ask; the pids serving target, None for each where no pid is
        known)."""
        try:
            document = self.tpcmd.json("list")
        except Exception:  # the bus or a peer not answering yet
            return None, []
        return (document.get("listed", True),
                [t["pid"] for t in document["targets"] if t["target"] == target])

    def target(self, target_id, pid=None):
        return self.tpcmd.target(target_id, pid)

    def points(self, since=None):
        return self.tpcmd.points(since)

    def stop(self):
        """Stops the daemons started here, then the bus when it was started here."""
        for daemon in self._daemons:
            daemon.stop()
        self._daemons = []
        if self._process is not None:
            _stop(self._process)
            self._process = None
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None
