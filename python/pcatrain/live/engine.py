"""The model's statistics piece by piece, and the alarms they raise and clear.

`Engine.push(times, samples)` takes the samples of one poll (m×n, in the model's point order)
and gives their T², Q and φ, the alarms at the 99% limits under the persistence rule, and the
alarm events: an alarm is raised at the first sample of a run of alarms of its statistic and
cleared at the first sample after the run. A sample that is not a finite number at some point is
missing: it has no statistics, raises no alarm and neither raises nor clears one; for a lagged
model it also ends the run of lags, so the L samples after it have no statistics either (their
lags would reach across the gap). Everything that spans polls is in `Engine.state`, an
`EngineState` to resume from.
"""

import math
import threading
from dataclasses import replace
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ..monitoring.results import ranked_shares
from ..record import STATISTICS
from .values import CLEARED, RAISED, AlarmEvent, EngineState

LEVEL = 99
LEADING = 3  # the points named with an alarm


Parts = Tuple[np.ndarray, np.ndarray]  # the points' contributions (q, t2) at one sample


def contribution_shares(
    contributions: Any, statistic: str, limits: Mapping[str, Optional[float]]
) -> List[Tuple[str, float]]:
    """[(point, share)] of the points' parts of a statistic at one sample, largest first.

    Q and T² are split by their own contributions; φ = Q / QCUL_99 + T² / T2CUL_99 by the
    points' parts of both, weighed alike."""
    if statistic == "phi":
        values = contributions.q / limits["q"] + contributions.t2 / limits["t2"]
    else:
        values = getattr(contributions, statistic)
    return [(point, share) for point, _, share in ranked_shares(contributions.points, values)]


class Step:
    """The outcome of one push at the time stamps `times`: `values` the statistics by name
    (also `t2`, `q`, `phi`; NaN where missing), `alarms` (m×3 booleans, T², Q, φ), `missing`
    (m booleans) and `events` (the `AlarmEvent`s, see `AlarmTracker`); `contributions_at(i)`
    gives the points' contributions (q, t2) to row i's Q and T² (None where the row has no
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
        """The events of a piece: `values[s]` the statistics, `alarms` m×3, `shares_at(i, s)`
        the leading points of statistic s at row i. The reports do not depend on how the
        samples were split into pieces."""
        events = []
        for column, statistic in enumerate(STATISTICS):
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
        events.sort(key=lambda e: (e.time, STATISTICS.index(e.statistic)))
        return events


class Engine:
    """A model applied to the samples of successive polls (see the module's docstring): its
    stream carries what spans polls (a lagged model's last rows, the smoothed statistics, the
    runs of the alarm rule); the engine adds the alarms in force."""

    def __init__(self, model: Any, state: Optional[EngineState] = None) -> None:
        self.model = model
        self.limits = {statistic: model.limits[(statistic, LEVEL)] for statistic in STATISTICS}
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
        values = {statistic: np.full(m, math.nan) for statistic in STATISTICS}
        alarms = np.zeros((m, len(STATISTICS)), dtype=bool)
        where: Dict[int, Tuple[Any, int]] = {}  # row -> (its push's result, its place there)
        with self._lock:
            for rows, result in self._pushed(samples, missing):
                for statistic in STATISTICS:
                    values[statistic][rows] = getattr(result, statistic)
                alarms[rows] = result.alarms(LEVEL)
                for place, row in enumerate(rows.tolist()):
                    where[row] = (result, place)
        found: Dict[int, Optional[Parts]] = {}

        def contributions_at(row: int) -> Optional[Parts]:
            if row not in found:
                found[row] = None
                if row in where and math.isfinite(values["q"][row]):
                    result, place = where[row]
                    with self._lock:
                        parts = result.contributions(place)
                    found[row] = (parts.q, parts.t2)
            return found[row]

        def shares_at(i, statistic):
            return contribution_shares(
                _Parts(self.model.point_names(), *contributions_at(i)), statistic, self.limits
            )

        events = self.tracker.update(stamps, values, alarms, missing, shares_at)
        return Step(stamps, values, alarms, missing, events, contributions_at)

    def _pushed(self, samples: np.ndarray, missing: np.ndarray) -> List[Tuple[np.ndarray, Any]]:
        """[(rows, result)] of the samples pushed into the stream; `missing` gains the rows
        the stream refuses (statistics that overflow), found by pushing them one by one. A
        missing sample breaks a lagged model's rows: the samples after it are pushed as a new
        run of lags (the first L of them without statistics), never joined to those before."""
        if not self.model.rule.lags:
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
                    if self.model.rule.lags:
                        self.stream.restart_lags()
            return pushed

    @property
    def context(self) -> int:
        """The samples before one that its statistics need (the model's lags)."""
        return self.model.rule.lags

    def contributions(self, samples: Any) -> Optional[Parts]:
        """(q, t2) contributions of the points at the last of `samples` (its context before
        it, then it), or None when they are not finite numbers."""
        rows = np.asarray(samples, dtype=float).reshape(-1, self.model.n)
        if not np.isfinite(rows).all():
            return None
        with self._lock:
            found = self.model.monitor(rows).contributions(len(rows) - 1)
        return found.q, found.t2

    def answer(self, stamp: str, parts: Parts) -> Dict[str, Any]:
        """The drill-down's JSON answer for the contributions (q, t2) at a sample: the points'
        parts of Q, T² and (where both limits are known) φ, and their shares of each,
        largest first."""
        q, t2 = parts
        points = self.model.point_names()
        answer: Dict[str, Any] = {
            "time": stamp,
            "points": points,
            "q": q.tolist(),
            "t2": t2.tolist(),
        }
        shown = ["q", "t2"]
        if self.limits["q"] is not None and self.limits["t2"] is not None:
            answer["phi"] = (q / self.limits["q"] + t2 / self.limits["t2"]).tolist()
            shown.append("phi")
        found = _Parts(points, q, t2)
        answer["shares"] = {
            statistic: [list(pair) for pair in contribution_shares(found, statistic, self.limits)]
            for statistic in shown
        }
        return answer


class _Parts:
    def __init__(self, points: List[str], q: np.ndarray, t2: np.ndarray) -> None:
        self.points, self.q, self.t2 = points, q, t2
