"""pytest fixtures for tests that inject faults into daemons.

  ruved_bus     a bus for the test: a private one (iscd on a socket of its
                own, stopped afterwards), or the one --ruved-bus / RUVED_BUS
                names; its .tpcmd addresses it
  ruved_daemon  ruved_daemon(argv, target, env=None): starts a daemon on that
                bus and returns it once its target is listed; stopped
                afterwards
  ruved_tpcmd   the tool alone, for a bus a daemon's own setup reaches

--ruved-tpcmd (RUVED_TPCMD) is the command that runs tpcmd, for example
"ssh controller1 tpcmd"; --ruved-iscd (RUVED_ISCD) the one that runs iscd.
"""

import os

import pytest

from .bus import Bus
from .tpcmd import Tpcmd


def pytest_addoption(parser):
    group = parser.getgroup("ruved", "ruved test points")
    group.addoption("--ruved-tpcmd", default=os.environ.get("RUVED_TPCMD"),
                    help="command that runs tpcmd (default: tpcmd; e.g. 'ssh controller1 tpcmd')")
    group.addoption("--ruved-iscd", default=os.environ.get("RUVED_ISCD"),
                    help="command that runs iscd for a private bus (default: iscd)")
    group.addoption("--ruved-bus", default=os.environ.get("RUVED_BUS"),
                    help="socket of a running bus to use instead of a private one")


@pytest.fixture
def ruved_tpcmd(request):
    return Tpcmd(request.config.getoption("ruved_tpcmd"))


@pytest.fixture
def ruved_bus(request):
    config = request.config
    tpcmd = config.getoption("ruved_tpcmd")
    named = config.getoption("ruved_bus")
    bus = Bus.named(named, tpcmd) if named else Bus.start(config.getoption("ruved_iscd"), tpcmd)
    yield bus
    bus.stop()


@pytest.fixture
def ruved_daemon(ruved_bus):
    return ruved_bus.start_daemon
