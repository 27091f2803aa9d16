"""A target on the bus, as the harness drives it: arm a point (a context
manager that disarms that point, and only that point, when it ends), wait
for counts, read them, run a command with a fault armed around it."""

import dataclasses
import random

from .errors import NotFired, error_for


@dataclasses.dataclass(frozen=True)
class Counts:
    """Hits (passes of the point's call sites) and trigs (firings)."""

    hits: int
    trigs: int


@dataclasses.dataclass(frozen=True)
class RunResult:
    """What `tpcmd run` reports: the command's status (128 + N when signal N
    ended it) and the point's counts during the run."""

    status: int
    hits: int
    trigs: int
    document: dict


def chance_text(p):
    """A probability as TP:chance reads it: 0 to 1, at most nine decimals."""
    p = float(p)
    if not 0 <= p <= 1:
        raise ValueError("a chance lies from 0 to 1, not %r" % p)
    return ("%.9f" % p).rstrip("0").rstrip(".") or "0"


def _schedule(delay, count, repeat, chance, seed):
    words = ["--delay", delay, "--count", count, "--repeat", repeat]
    if chance is not None:
        words += ["--chance", chance_text(chance), "--seed", seed]
    return words


class Target:
    """One target (its id, and the pid of its process when several claim it)."""

    def __init__(self, tpcmd, target_id, pid=None):
        self.tpcmd = tpcmd
        self.id = target_id
        self.pid = pid

    def __repr__(self):
        return "Target(%r, pid=%r)" % (self.id, self.pid)

    def _words(self, *words):
        return (["--pid", self.pid] if self.pid is not None else []) + [self.id] + list(words)

    def show(self, section="all"):
        """The target's report (tpcmd TARGET show SECTION) as its JSON records."""
        return self.tpcmd.json(*self._words("show", section))

    def counts(self, point):
        """The point's counts since the daemon started, over all its call sites."""
        rows = [r for r in self.show("index")["index"] if r["point"] == point]
        return Counts(sum(r["hits"] for r in rows), sum(r["trigs"] for r in rows))

    def arm(self, point, action, *args, delay=0, count=1, repeat=0, chance=None, seed=None,
            pending=False):
        """Arms point with action and its args; an Arming, which disarms the point
        when used as a context manager ends (or by its disarm()).

        chance: fire on each hit the schedule lets through with that probability,
        drawing with seed (one is chosen when None; Arming.seed says which).
        pending: the point may be one no list names and no call site has passed.
        """
        if chance is not None and seed is None:
            seed = random.getrandbits(32)
        words = ["set", point, *_schedule(delay, count, repeat, chance, seed)]
        if pending:
            words.append("--pending")
        words += ["--", action, *args]
        document = self.tpcmd.json(*self._words(*words))
        return Arming(self, point, document, seed if chance is not None else None)

    def disarm(self, point=None):
        """Drops point's requests (every request of the target when None)."""
        return self.tpcmd.json(*self._words("disable", *([point] if point else [])))

    def wait(self, point, trigs=None, hits=None, timeout=None, total=False):
        """Waits until point fired trigs times (or was hit hits times) since its
        newest arming (since the daemon started, with total); its Counts then.
        TimedOut when the count is not reached within timeout seconds."""
        if (trigs is None) == (hits is None):
            raise ValueError("wait for trigs or for hits")
        what, n = ("trigs", trigs) if trigs is not None else ("hits", hits)
        words = ["wait", point, what, n] + (["--total"] if total else [])
        document = self.tpcmd.json(*self._words(*words), timeout=timeout)
        return Counts(document["hits"], document["trigs"])

    def run(self, point, action, *args, command, delay=0, count=1, repeat=0, chance=None,
            seed=None, expect_trigs=None, check=True):
        """Arms point, runs command (a list of words) to its end, disarms the
        point; a RunResult. With expect_trigs, NotFired (when check) if the
        point fired fewer times during the run."""
        if chance is not None and seed is None:
            seed = random.getrandbits(32)
        words = ["run", point, *_schedule(delay, count, repeat, chance, seed)]
        if expect_trigs is not None:
            words += ["--expect", "trigs", expect_trigs]
        words += ["--", action, *args, "--", *command]
        exit, document = self.tpcmd.call(*self._words(*words), check=False)
        if "error" in document:
            raise error_for(exit, document["error"], document, self.tpcmd.command)
        result = RunResult(document["status"], document["hits"], document["trigs"], document)
        # Exit 6 is also what a command that exits 6 gives: the counts decide.
        if check and expect_trigs is not None and result.trigs < expect_trigs:
            raise NotFired("%s fired %d times during the run, expected %d" %
                           (point, result.trigs, expect_trigs), exit, document)
        return result


class Arming:
    """A point armed by Target.arm: its counts since this arming, a wait on
    them, and the disarming of this point alone."""

    def __init__(self, target, point, document, seed):
        self.target = target
        self.point = point
        self.document = document
        self.seed = seed
        self.armed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disarm()
        return False

    def wait(self, trigs=None, hits=None, timeout=None):
        """Waits for the point's counts since this arming (Target.wait)."""
        return self.target.wait(self.point, trigs=trigs, hits=hits, timeout=timeout)

    def counts(self):
        """The point's counts since this arming, at once."""
        return self.wait(hits=0)

    def disarm(self):
        """Drops this point's request (once; later calls do nothing)."""
        if self.armed:
            self.armed = False
            self.target.disarm(self.point)
