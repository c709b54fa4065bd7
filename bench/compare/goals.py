"""Goals judged from one run's figures, as a table: each goal names the sets it is judged on,
the figures it reads from a set (ours and, where it has one, a peer's measured in the same
run) and the one rule they must meet. The flat index's goals are in centered_goals.py,
the partitioned index's in bench_ivf.py; both are rendered by goal_rows."""

from dataclasses import dataclass
from typing import Callable

HEADER = ("goal", "set", "at", "ours", "peer", "ours ÷ peer", "target", "verdict")


@dataclass(frozen=True)
class Figure:
    """One measured figure of a goal at one condition (a bit width, a thread count, a
    recall). ours None: we do not reach that condition (a rate at a recall our curves never
    reach), `note` says how; peer None: the rule has no peer, or the peer does not reach it."""

    at: str
    ours: float | None
    peer: float | None = None
    peer_name: str = ""
    note: str = ""


@dataclass(frozen=True)
class AtLeast:
    value: float

    def target(self, fmt):
        return f"≥ {fmt(self.value)}"

    def met(self, ours, peer):
        return ours >= self.value


@dataclass(frozen=True)
class RatioAtLeast:
    value: float
    needs_peer = True

    def target(self, fmt):
        return f"≥ {self.value:g}× the peer"

    def met(self, ours, peer):
        return ours >= self.value * peer


@dataclass(frozen=True)
class RatioAtMost:
    value: float
    needs_peer = True

    def target(self, fmt):
        return f"≤ {self.value:g}× the peer"

    def met(self, ours, peer):
        return ours <= self.value * peer


@dataclass(frozen=True)
class NotBelowPeer:
    """At least the peer's figure less `margin`."""

    margin: float
    needs_peer = True

    def target(self, fmt):
        return f"≥ the peer's − {self.margin:g}"

    def met(self, ours, peer):
        return ours >= peer - self.margin


@dataclass(frozen=True)
class NotAbovePeer:
    """At most the peer's figure plus `margin`."""

    margin: float
    needs_peer = True

    def target(self, fmt):
        return f"≤ the peer's + {self.margin:g}"

    def met(self, ours, peer):
        return ours <= peer + self.margin


@dataclass(frozen=True)
class Reported:
    """A figure the goals ask to be shown, with no target."""

    def target(self, fmt):
        return "reported"

    def met(self, ours, peer):
        return True


@dataclass(frozen=True)
class Goal:
    name: str
    sets: tuple[str, ...]  # prefixes of the set names it is judged on
    rule: object
    figures: Callable[[object], list[Figure]]  # a set's view -> its figures
    fmt: Callable[[float], str]

    def judged_on(self, set_name):
        return set_name.startswith(self.sets)


def recall(value):
    return f"{value:.4f}"


def rate(value):
    return f"{value:,.0f} q/s"


def count(value):
    return f"{value:,.0f}"


def verdict(goal, figure):
    if figure.ours is None:
        return f"not met: ours {figure.note}"
    if getattr(goal.rule, "needs_peer", False) and figure.peer is None:
        return f"not measured: the peer {figure.note}"
    if isinstance(goal.rule, Reported):
        return "reported"
    return "met" if goal.rule.met(figure.ours, figure.peer) else "not met"


def goal_rows(goals, views):
    """The table's rows (lists of cells, HEADER's columns): every goal on every set of
    `views` ({set name: view}) it is judged on, one row a figure; a goal judged on no set
    of this run gets one row saying so."""
    rows = []
    for goal in goals:
        names = [name for name in views if goal.judged_on(name)]
        if not names:
            rows.append([goal.name, " or ".join(s.strip() for s in goal.sets), "—", "—", "—",
                         "—", goal.rule.target(goal.fmt), "not measured: no such set in this run"])
        for name in names:
            figures = goal.figures(views[name])
            if not figures:
                rows.append([goal.name, name, "—", "—", "—", "—", goal.rule.target(goal.fmt),
                             "not measured: this set has none of its figures in this run"])
            for f in figures:
                peer = "—" if f.peer is None else f"{goal.fmt(f.peer)} ({f.peer_name})"
                ratio = (f"{f.ours / f.peer:.3f}×" if f.ours is not None and f.peer
                         else "—")
                rows.append([goal.name, name, f.at,
                             "—" if f.ours is None else goal.fmt(f.ours), peer, ratio,
                             goal.rule.target(goal.fmt), verdict(goal, f)])
    return rows
