"""Fault coverage: every test point of every daemon on the bus with its hits
and trigs (tpcmd points), and which were never passed or never fired; an
earlier Coverage as a baseline gives what a campaign reached since."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class PointCoverage:
    target: str
    pid: int  # None where tpcmd finds targets without the bus's listing (Coverage.listed)
    point: str
    hits: int
    trigs: int


class Coverage:
    """The answer of `tpcmd points`; document is its JSON, which also serves
    as a baseline (Tpcmd.points(since=...), tpcmd points --since FILE)."""

    def __init__(self, document):
        self.document = document
        self.points = [
            PointCoverage(p["target"], p["pid"], p["point"], p["hits"], p["trigs"])
            for p in document["points"]
        ]
        # Processes whose points are missing, each {"pid": ..., "why": ...}.
        self.silent = list(document.get("silent", []))
        # False where tpcmd found the targets without the bus's listing
        # (--ask-all, or a bus that lists none): the pids are then None, and a
        # process that did not answer cannot be named in silent.
        self.listed = document.get("listed", True)

    def __iter__(self):
        return iter(self.points)

    def __len__(self):
        return len(self.points)

    def find(self, target, point):
        """The points of that target and id (one per process serving it)."""
        return [p for p in self.points if p.target == target and p.point == point]

    @property
    def never_passed(self):
        return [p for p in self.points if p.hits == 0]

    @property
    def never_fired(self):
        return [p for p in self.points if p.trigs == 0]

    @property
    def fired(self):
        return [p for p in self.points if p.trigs > 0]
