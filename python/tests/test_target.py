"""The package against a real bus and real daemons (iscd and tpdemo from the
build, found on PATH): arming as a context manager, waits and counts since
an arming, the failures of tpcmd as exceptions, chance decisions the
package predicts, and a tpcmd that runs through a command of one's choice."""

import os
import tempfile

import pytest

import ruved

TPDEMO = ["tpdemo", "--quiet", "--interval", "5"]


@pytest.fixture
def portmgr(ruved_daemon):
    return ruved_daemon(TPDEMO, target="portmgr0:main")


def requested(target):
    """The points of the target's requests, waiting and active, read at once
    (a request waiting in one report may be active in the next)."""
    requests = target.show("requests")
    return [r["point"] for r in requests["waiting"] + requests["active"]]


def test_arming_fires_and_ends_with_its_scope(portmgr):
    target = portmgr.target
    with target.arm("port:poll", "TP:sleepms", 1, delay=5, count=2) as fault:
        counts = fault.wait(trigs=2, timeout=10)
        assert counts.trigs == 2 and counts.hits >= 7
        assert [r["point"] for r in target.show("requests")["active"]] == []
    with target.arm("link:up", "TP:sleepms", 1, delay=1000000):
        assert requested(target) == ["link:up"]
    assert requested(target) == []


def test_counts_since_the_arming_leave_history_out(portmgr):
    target = portmgr.target
    with target.arm("port:poll", "TP:sleepms", 1) as first:
        first.wait(trigs=1, timeout=10)
    assert target.counts("port:poll").trigs == 1
    with target.arm("port:poll", "TP:sleepms", 1, delay=1000000) as second:
        assert second.counts().trigs == 0
        with pytest.raises(ruved.TimedOut):
            second.wait(trigs=1, timeout=1)


def test_mistakes_raise_what_tpcmd_says(portmgr, ruved_bus):
    target = portmgr.target
    with pytest.raises(ruved.Refused) as typo:
        target.arm("port:poll", "TP:sleepsm", 1)
    assert "TP:sleepms" in typo.value.reason  # the actions it has are named
    with pytest.raises(ruved.Refused):
        target.arm("port:pol1", "TP:sleepms", 1)
    with pytest.raises(ruved.UnknownTarget):
        ruved_bus.target("nosuch0:x").show()
    with pytest.raises(ruved.BadParameter):
        target.arm("port:poll", "TP:sleepms", count=0)
    assert requested(target) == []


def test_chance_fires_where_the_package_predicts(portmgr):
    expected = sum(ruved.fires(seed=7, chance=0.3, n=60))
    with portmgr.target.arm("port:poll", "TP:sleepms", 1, count=60, chance=0.3, seed=7) as f:
        assert f.seed == 7
        f.wait(hits=60, timeout=20)
        assert f.counts().trigs == expected
    with portmgr.target.arm("port:poll", "TP:sleepms", 1, chance=0.5) as chosen:
        assert 0 <= chosen.seed < 2**32


def test_tpcmd_runs_through_a_command_of_ones_choice(portmgr, ruved_bus):
    # What "ssh controller1 tpcmd" does, with env standing in for ssh.
    words = ["env", "RUVED_HARNESS_TEST=1"] + ruved_bus.tpcmd.command
    remote = ruved.Tpcmd(" ".join(words), socket=ruved_bus.socket)
    assert [t.id for t in remote.targets()] == ["portmgr0:main"]
    with pytest.raises(ruved.TpcmdError) as missing:
        ruved.Tpcmd("/nonexistent/tpcmd").targets()
    assert "cannot run /nonexistent/tpcmd" in missing.value.reason


def test_a_bus_that_cannot_start_says_why_and_leaves_nothing(monkeypatch, scratch):
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    with pytest.raises(RuntimeError) as refused:
        ruved.Bus.start(iscd="iscd --budget 0")
    assert "--budget takes a number from 1 to 1048576" in str(refused.value)
    with pytest.raises(OSError):
        ruved.Bus.start(iscd="/nonexistent/iscd")
    assert list(scratch.iterdir()) == []


def test_bus_named_by_the_environment(ruved_bus, ruved_daemon):
    ruved_daemon(TPDEMO, target="portmgr0:main")
    named = ruved.Bus.named(ruved_bus.socket)
    try:
        assert [t.id for t in named.tpcmd.targets()] == ["portmgr0:main"]
    finally:
        named.stop()
    assert os.path.exists(ruved_bus.socket), "a named bus is left running"


def test_run_arms_around_a_command(portmgr, scratch):
    target = portmgr.target
    done = target.run("port:poll", "TP:sleepms", 1, command=["sleep", "0.3"], expect_trigs=1)
    assert done.status == 0 and done.trigs >= 1 and done.hits >= done.trigs
    failed = target.run("port:poll", "TP:sleepms", 1, command=["sh", "-c", "exit 4"])
    assert failed.status == 4
    # A command's own status 6 is not a fault that failed to fire, and what
    # it prints need not be text.
    own = target.run("port:poll", "TP:sleepms", 1, expect_trigs=1,
                     command=["sh", "-c", "printf '\\377'; sleep 0.3; exit 6"])
    assert own.status == 6 and own.trigs >= 1
    # The links flap several times a second: only a delay no run can pass
    # makes sure the point does not fire.
    with pytest.raises(ruved.NotFired) as quiet:
        target.run("link:up", "TP:sleepms", 1, command=["true"], delay=10**6, expect_trigs=1)
    assert quiet.value.document["trigs"] == 0
    with pytest.raises(ruved.Refused):
        target.run("port:poll", "TP:nosuch", command=["touch", str(scratch / "ran")])
    assert not (scratch / "ran").exists()
    requests = target.show("requests")
    assert requests["waiting"] + requests["active"] == []


def test_coverage_of_two_daemons_and_since_a_baseline(ruved_bus, ruved_daemon):
    a = ruved_daemon(TPDEMO + ["--instance", "a"], target="portmgr0:a")
    b = ruved_daemon(TPDEMO + ["--instance", "b"], target="portmgr0:b")
    with a.target.arm("port:poll", "TP:sleepms", 1) as f:
        f.wait(trigs=1, timeout=10)
    before = ruved_bus.points()
    assert {(p.target, p.pid) for p in before} == {("portmgr0:a", a.pid), ("portmgr0:b", b.pid)}
    assert [(p.target, p.point) for p in before.fired] == [("portmgr0:a", "port:poll")]
    assert ("portmgr0:b", "link:down") in [(p.target, p.point) for p in before.never_fired]
    with b.target.arm("port:poll", "TP:sleepms", 1, count=2) as f:
        f.wait(trigs=2, timeout=10)
    since = ruved_bus.points(since=before)
    assert [(p.target, p.point, p.trigs) for p in since.fired] == [("portmgr0:b", "port:poll", 2)]
    assert since.silent == []


def test_without_the_bus_listing_no_pid_is_known_and_none_is_guessed(ruved_bus):
    # What a bus without a listing of its subscribers gives (a controller's).
    bus = ruved.Bus.named(ruved_bus.socket, ruved_bus.tpcmd.command + ["--ask-all"])
    try:
        portmgr = bus.start_daemon(TPDEMO, target="portmgr0:main")
        assert portmgr.target.pid is None
        with portmgr.target.arm("port:poll", "TP:sleepms", 1) as f:
            f.wait(trigs=1, timeout=10)
        coverage = bus.points()
        assert not coverage.listed and {p.pid for p in coverage} == {None}
        assert [(p.target, p.point) for p in coverage.fired] == [("portmgr0:main", "port:poll")]
        # A second process of that target could not be told from the first.
        with pytest.raises(RuntimeError, match="portmgr0:main is on the bus already"):
            bus.start_daemon(TPDEMO, target="portmgr0:main")
    finally:
        bus.stop()
    assert ruved_bus.points().listed
