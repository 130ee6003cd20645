"""The model's statistics piece by piece, and the alarms they raise and clear.

`Engine.push(times, samples)` takes the samples of one poll (m×n, in the model's point order)
and gives their statistics (T², Q and φ of a PCA model, T²s, T²r and Q of a canonical variate
model, the statistics a joint monitor's members alarm on), the alarms at the 99% limits under
the persistence rule, and the alarm events: an alarm is raised at the first sample of a run of
alarms of its statistic and cleared at the first sample after the run. A sample that is not a
finite number at some point is missing: it has no statistics, raises no alarm and neither
raises nor clears one; for a lagged model (or one that reads a past) it also ends the run of
lags, so the L samples after it have no statistics either (their lags would reach across the
gap). Everything that spans polls is in `Engine.state`, an `EngineState` to resume from.
"""

import math
import threading
from dataclasses import replace
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ..monitoring.results import ranked_shares
from ..monitoring.statistics import own_statistic
from .values import CLEARED, RAISED, AlarmEvent, EngineState

LEVEL = 99
LEADING = 3  # the points named with an alarm


# The points' contributions at one sample, by statistic: Q's and T²'s of a PCA model (φ's
# follow from them), each statistic's of a canonical variate model or a joint monitor.
Parts = Dict[str, np.ndarray]


def contribution_shares(
    contributions: Any, statistic: str, limits: Mapping[str, Optional[float]]
) -> List[Tuple[str, float]]:
    """[(point, share)] of the points' parts of a statistic at one sample, largest first.

    A statistic is split by its own contributions; φ = Q / QCUL_99 + T² / T2CUL_99 by the
    points' parts of both, weighed alike."""
    parts = contributions.parts
    if statistic == "phi" and statistic not in parts:
        values = parts["q"] / limits["q"] + parts["t2"] / limits["t2"]
    else:
        values = parts[statistic] if statistic in parts else parts[own_statistic(statistic)]
    return [(point, share) for point, _, share in ranked_shares(contributions.points, values)]


class Step:
    """The outcome of one push at the time stamps `times`: `values` the statistics by name,
    in the model's order (`statistics`; a PCA model's also as `t2`, `q`, `phi`; NaN where
    missing), `alarms` (m×s booleans, a column per statistic), `missing` (m booleans) and
    `events` (the `AlarmEvent`s, see `AlarmTracker`); `contributions_at(i)` gives the points'
    contributions to row i's statistics by statistic (`Parts`; None where the row has no
    statistics), computed when asked for: only the rows that raise an alarm need them."""

    def __init__(
        self,
        times: Sequence[str],
        values: Mapping[str, np.ndarray],
        alarms: np.ndarray,
        missing: np.ndarray,
        events: Sequence[AlarmEvent],
        contributions: Optional[Callable[[int], Optional[Parts]]] = None,
    ) -> None:
        self.times = times
        self.values = values
        self.alarms = alarms
        self.missing = missing
        self.events = events
        self._contributions = contributions or (lambda row: None)
        self.statistics = tuple(values)

    def contributions_at(self, row: int) -> Optional[Parts]:
        return self._contributions(row)

    @property
    def t2(self) -> np.ndarray:
        return self.values["t2"]

    @property
    def q(self) -> np.ndarray:
        return self.values["q"]

    @property
    def phi(self) -> np.ndarray:
        return self.values["phi"]

    def __len__(self) -> int:
        return len(self.times)


class AlarmTracker:
    """The alarms in force (`active`, by statistic, in the order raised) and their events:
    an alarm is reported when raised (its peak the raising value, the leading points there)
    and again when cleared (at the first sample without it, with the peak of the whole
    alarm)."""

    def __init__(
        self, limits: Mapping[str, Optional[float]], active: Sequence[AlarmEvent] = ()
    ) -> None:
        # The statistics in the model's order, as `limits` names them.
        self.statistics = tuple(limits)
        self.limits = limits
        self.active: Dict[str, AlarmEvent] = {event.statistic: event for event in active}

    def update(
        self,
        stamps: Sequence[str],
        values: Mapping[str, np.ndarray],
        alarms: np.ndarray,
        missing: np.ndarray,
        shares_at: Callable[[int, str], List[Tuple[str, float]]],
    ) -> List[AlarmEvent]:
        """The events of a piece: `values[s]` the statistics, `alarms` m×s, `shares_at(i, s)`
        the leading points of statistic s at row i. The reports do not depend on how the
        samples were split into pieces."""
        events = []
        for column, statistic in enumerate(self.statistics):
            series = values[statistic]
            for i in range(len(stamps)):
                if missing[i] or not math.isfinite(series[i]):
                    continue  # no statistic here: an alarm neither starts nor ends
                event = self.active.get(statistic)
                if alarms[i, column]:
                    if event is None:
                        event = AlarmEvent(
                            RAISED,
                            statistic,
                            stamps[i],
                            None,
                            float(series[i]),
                            self.limits[statistic],
                            tuple(
                                (point, round(share, 4))
                                for point, share in shares_at(i, statistic)[:LEADING]
                            ),
                        )
                        self.active[statistic] = event
                        events.append(event)
                    elif series[i] > event.peak:
                        self.active[statistic] = replace(event, peak=float(series[i]))
                elif event is not None:
                    del self.active[statistic]
                    events.append(replace(event, kind=CLEARED, cleared=stamps[i]))
        # In the order they happened, as the log and the screen tell them.
        events.sort(key=lambda e: (e.time, self.statistics.index(e.statistic)))
        return events


class Engine:
    """A model applied to the samples of successive polls (see the module's docstring): its
    stream carries what spans polls (a lagged model's last rows, the smoothed statistics, the
    runs of the alarm rule); the engine adds the alarms in force."""

    def __init__(self, model: Any, state: Optional[EngineState] = None) -> None:
        self.model = model
        self.statistics = tuple(model.statistics)
        self.limits = {s: model.limits[(s, LEVEL)] for s in self.statistics}
        self.stream = model.stream(state=None if state is None else state.stream)
        self.tracker = AlarmTracker(self.limits, () if state is None else state.active)
        # The dashboard's drill-down asks from another thread than the polls'.
        self._lock = threading.Lock()

    @property
    def state(self) -> EngineState:
        return EngineState(self.stream.state, tuple(self.tracker.active.values()))

    def push(self, stamps: Sequence[str], samples: Any) -> Step:
        """The `Step` of the samples (m×n floats) taken at the time stamps (texts). A sample
        that is not a finite number at some point, or whose statistics overflow, is left out
        of the stream: it is missing."""
        samples = np.asarray(samples, dtype=float)
        m = len(samples)
        missing = ~np.isfinite(samples).all(axis=1)
        values = {statistic: np.full(m, math.nan) for statistic in self.statistics}
        alarms = np.zeros((m, len(self.statistics)), dtype=bool)
        where: Dict[int, Tuple[Any, int]] = {}  # row -> (its push's result, its place there)
        first = self.statistics[0]
        with self._lock:
            for rows, result in self._pushed(samples, missing):
                for statistic in self.statistics:
                    values[statistic][rows] = getattr(result, statistic)
                alarms[rows] = result.alarms(LEVEL)
                for place, row in enumerate(rows.tolist()):
                    where[row] = (result, place)
        found: Dict[int, Optional[Parts]] = {}

        def contributions_at(row: int) -> Optional[Parts]:
            if row not in found:
                found[row] = None
                if row in where and math.isfinite(values[first][row]):
                    result, place = where[row]
                    with self._lock:
                        found[row] = parts_of(result, place)
            return found[row]

        def shares_at(i, statistic):
            return contribution_shares(
                _Parts(self.model.point_names(), contributions_at(i)), statistic, self.limits
            )

        events = self.tracker.update(stamps, values, alarms, missing, shares_at)
        return Step(stamps, values, alarms, missing, events, contributions_at)

    def _pushed(self, samples: np.ndarray, missing: np.ndarray) -> List[Tuple[np.ndarray, Any]]:
        """[(rows, result)] of the samples pushed into the stream; `missing` gains the rows
        the stream refuses (statistics that overflow), found by pushing them one by one. A
        missing sample breaks a lagged model's rows: the samples after it are pushed as a new
        run of lags (the first L of them without statistics), never joined to those before."""
        if not self.model.memory:
            return self._pushed_run(samples, np.flatnonzero(~missing), missing)
        pushed = []
        start = 0
        for gap in np.flatnonzero(missing):
            pushed += self._pushed_run(samples, np.arange(start, gap), missing)
            self.stream.restart_lags()
            start = int(gap) + 1
        return pushed + self._pushed_run(samples, np.arange(start, len(samples)), missing)

    def _pushed_run(
        self, samples: np.ndarray, rows: np.ndarray, missing: np.ndarray
    ) -> List[Tuple[np.ndarray, Any]]:
        if not rows.size:
            return []
        try:
            return [(rows, self.stream.push(samples[rows]))]
        except ValueError:  # the stream is left as it was
            pushed = []
            for row in rows:
                try:
                    pushed.append((np.array([row]), self.stream.push(samples[row : row + 1])))
                except ValueError:
                    missing[row] = True
                    if self.model.memory:
                        self.stream.restart_lags()
            return pushed

    @property
    def context(self) -> int:
        """The samples before one that its statistics need (a PCA model's lags, a canonical
        variate model's past − 1)."""
        return self.model.memory

    def contributions(self, samples: Any) -> Optional[Parts]:
        """The contributions of the points at the last of `samples` (its context before it,
        then it) by statistic, or None when they are not finite numbers."""
        rows = np.asarray(samples, dtype=float).reshape(-1, self.model.n)
        if not np.isfinite(rows).all():
            return None
        with self._lock:
            return parts_of(self.model.monitor(rows), len(rows) - 1)

    def answer(self, stamp: str, parts: Parts) -> Dict[str, Any]:
        """The drill-down's JSON answer for the contributions at a sample: the points' parts
        of each statistic (Q, T² and, where both limits are known, φ of a PCA model), and
        their shares of each, largest first."""
        points = self.model.point_names()
        answer: Dict[str, Any] = {"time": stamp, "points": points}
        shown = []
        for statistic, values in parts.items():
            answer[statistic] = values.tolist()
            shown.append(statistic)
        pca = "phi" in self.limits and "phi" not in parts
        if pca and self.limits["q"] is not None and self.limits["t2"] is not None:
            answer["phi"] = (
                parts["q"] / self.limits["q"] + parts["t2"] / self.limits["t2"]
            ).tolist()
            shown.append("phi")
        found = _Parts(points, parts)
        answer["shares"] = {
            statistic: [list(pair) for pair in contribution_shares(found, statistic, self.limits)]
            for statistic in shown
        }
        return answer


def parts_of(result: Any, place: int) -> Parts:
    """The points' contributions at row `place` of a run, by statistic: a model's own; a joint
    monitor's, each statistic's from the member that alarms on it."""
    if result.model.kind != "joint":
        return dict(result.contributions(place).parts)
    joint = result.model
    parts = {}
    for name, member, own in zip(joint.statistics, result.members, joint.alarm_on):
        parts[name] = member.contributions(place).parts[own]
    return parts


class _Parts:
    def __init__(self, points: List[str], parts: Parts) -> None:
        self.points, self.parts = points, parts
