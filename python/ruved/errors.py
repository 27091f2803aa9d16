"""What a failed tpcmd call raises: one exception class per exit status of
the tool, each carrying the status, the tool's one-line reason and the JSON
document it printed."""


class TpcmdError(Exception):
    """tpcmd failed; exit is its status, reason its one line on the matter."""

    exit = None

    def __init__(self, reason, exit=None, document=None, command=None):
        super().__init__(reason)
        self.reason = reason
        if exit is not None:
            self.exit = exit
        self.document = document or {}
        self.command = command or []


class Refused(TpcmdError):
    """1: the target refused, answered badly or went away."""

    exit = 1


class BadParameter(TpcmdError):
    """2: a bad parameter (a typo in an action, a point nothing knows, a number)."""

    exit = 2


class UnknownTarget(TpcmdError):
    """3: no such target or process on the bus."""

    exit = 3


class BusUnreachable(TpcmdError):
    """4: the message bus cannot be reached."""

    exit = 4


class TimedOut(TpcmdError):
    """5: a wait ran out before the count was reached."""

    exit = 5


class NotFired(TpcmdError):
    """6: tpcmd run: the fault was expected to fire and did not."""

    exit = 6


_BY_EXIT = {c.exit: c for c in (Refused, BadParameter, UnknownTarget, BusUnreachable, TimedOut,
                                NotFired)}


def error_for(exit, reason, document=None, command=None):
    """The exception for tpcmd's exit status (TpcmdError for one it does not name)."""
    return _BY_EXIT.get(exit, TpcmdError)(reason, exit, document, command)
