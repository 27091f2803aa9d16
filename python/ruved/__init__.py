"""Drive ruved test points from Python: a target on the bus, arming as a
context manager, waits and counts relative to an arming, one-shot runs of a
command with a fault armed, fault coverage, and a pytest plugin
(ruved.pytest_plugin) that gives a test a bus and daemons of its choosing.

Everything goes through the operator's tool, tpcmd, and its JSON output and
exit statuses; the command that runs it is configurable (Tpcmd(command=...),
RUVED_TPCMD), so one harness drives daemons on many controllers.
"""

from .bus import Bus, Daemon
from .chance import fires
from .coverage import Coverage, PointCoverage
from .errors import (BadParameter, BusUnreachable, NotFired, Refused, TimedOut, TpcmdError,
                     UnknownTarget)
from .target import Arming, Counts, RunResult, Target
from .tpcmd import Tpcmd

__all__ = [
    "Arming", "BadParameter", "Bus", "BusUnreachable", "Counts", "Coverage", "Daemon", "NotFired",
    "PointCoverage", "Refused", "RunResult", "Target", "TimedOut", "Tpcmd", "TpcmdError",
    "UnknownTarget", "fires"
]
