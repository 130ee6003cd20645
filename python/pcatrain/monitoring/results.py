"""The monitoring statistics of samples under a model, their alarms and their diagnosis.

`Model.monitor(X)` returns a `Monitoring`: Hotelling's T² over the retained components, the
residual statistic Q in standardized units and the combined index φ, one value per sample,
with the alarms against the record's limits, the residuals per point, the contributions of
the points to a sample's statistics, and a summary. `Results` holds what a run on samples in
memory and a run on a Dask array (`pcatrain.monitoring.chunked`) share.
"""

import math
import operator
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ..record import LEVELS
from ..timeutil import stamp_text
from .settings import RuleState, check_persistence, derived_state, rule_alarms
from .statistics import name_of
from .summary import Summary, alarm_counts

if TYPE_CHECKING:
    from .missing import LimitsOfRows
    from .model import Model
    from .quality import QualityFlags

# level -> what the alarm rule carries into the first row (see `RuleState`)
Carried = Mapping[int, RuleState]


def ranked_shares(points: Sequence[str], values: np.ndarray) -> List[Tuple[str, float, float]]:
    """[(point, contribution, share of the total)] of the points' parts of a statistic at one
    sample, largest first; every share is 0 when the total is not positive. A missing point's
    part is NaN: it comes last, its share NaN, and the total is that of the points that
    report."""
    total = float(np.nansum(values))
    order = np.argsort(-values, kind="stable")  # NaN last

    def share(value: float) -> float:
        if value != value:
            return math.nan
        return value / total if total > 0 else 0.0

    return [(points[j], float(values[j]), share(float(values[j]))) for j in order]


class Contributions:
    """The contributions of the points to the statistics of one sample.

    `parts` maps each statistic to the contributions of the points (in the model's point
    order), in the order the report shows them; each statistic is also an attribute (`q`,
    `t2` of a PCA model; `ts2`, `tr2`, `q` of a canonical variate model).

    A PCA model's, with `method` "complete": `q[j]` is point j's squared standardized
    residual, and the q contributions add up to Q; `t2[j]` is point j's complete
    decomposition contribution to T² (Alcala and Qin, "Reconstruction-based contribution for
    process monitoring", Automatica 45, 2009): with D = P·Λ⁻¹·Pᵀ, c_j = ((D^½·z)_j)², where
    D^½ = P·Λ^-½·Pᵀ, z the standardized sample, P the loadings and Λ the retained
    eigenvalues. It is never negative, and the contributions add up to T² up to the rounding
    of the record's loadings.

    With `method` "rbc", the reconstruction-based contributions of the same paper: the amount
    by which reconstructing the sample along point j's direction ξ_j lowers the statistic,
    (ξ_jᵀ·M·z)² / (ξ_jᵀ·M·ξ_j), with M = C̃ = I − P·Pᵀ for Q and M = D for T². A fault of one
    point gives that point the largest reconstruction-based contribution, where the complete
    decomposition may smear it over the points correlated with it. A canonical variate
    model's are reconstruction-based too (see `pcatrain.monitoring.canonical`).

    For a model of lags, each point's contribution is the sum of those of its columns at all
    lags. `ranked(statistic)` lists the points from the largest contribution down.

    A sample of a PCA model with missing points has the contributions of its completed row
    over the points that report (for a model of lags, over their columns that report); a
    missing point's are NaN, never 0, and `missing` names each with why it is missing. The
    shares are of the total over the points that report.
    """

    def __init__(
        self,
        points: Sequence[str],
        row: int,
        time: Any,
        parts: Mapping[str, np.ndarray],
        limits: Mapping[str, Optional[float]],
        method: str = "complete",
        values: Optional[Mapping[str, float]] = None,
        missing: Optional[Mapping[str, str]] = None,
    ) -> None:
        self.points = list(points)
        self.row = row
        self.time = time
        self.parts = dict(parts)
        for statistic, contributions in self.parts.items():
            setattr(self, statistic, contributions)
        self.method = method
        self.missing = dict(missing or {})
        self._limits = limits
        # The sample's statistics, which `leading` compares with their limits.
        self._values = values or {s: float(np.nansum(v)) for s, v in self.parts.items()}

    def ranked(self, statistic: Optional[str] = None) -> List[Tuple[str, float, float]]:
        """[(point, contribution, share of the total)], largest first (of the first
        statistic of `parts` when None); the missing points last, with NaN for both."""
        return ranked_shares(self.points, self.parts[statistic or next(iter(self.parts))])

    def leading(self) -> str:
        """The statistic that exceeds its 99% limit by the largest factor; the first of
        `parts` when no limit is available."""
        ratios = {}
        for statistic in self.parts:
            limit = self._limits.get(statistic)
            if limit is not None:
                ratios[statistic] = self._values[statistic] / limit
        return (
            max(ratios, key=lambda statistic: ratios[statistic])
            if ratios
            else next(iter(self.parts))
        )

    def __str__(self) -> str:
        where = "sample %d" % self.row + (" at %s" % stamp_text(self.time) if self.time else "")
        kind = "" if self.method == "complete" else " (reconstruction-based)"
        lines = ["Contributions%s at %s" % (kind, where)]
        header = "  %-20s" % "point"
        for statistic in self.parts:
            header += " %14s %8s" % ("to " + name_of(statistic), "share")
        lines.append(header)
        shares = {s: dict((p, (v, r)) for p, v, r in self.ranked(s)) for s in self.parts}
        for point, _, _ in self.ranked(self.leading()):
            if point in self.missing:
                lines.append("  %-20s missing: %s" % (point, self.missing[point]))
                continue
            line = "  %-20s" % point
            for statistic in self.parts:
                value, share = shares[statistic][point]
                line += " %14.6g %7.1f%%" % (value, 100 * share)
            lines.append(line)
        return "\n".join(lines)


CONTRIBUTION_METHODS = ("complete", "rbc")


def contributions_of(
    model: "Model", z: np.ndarray, missing: Optional[np.ndarray] = None
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """(q, t2) contributions of the columns of one standardized (lag-augmented) row z, and
    their sums per point over the lags, by both methods: {"complete": (q, t2), "rbc": ...}.
    `missing` (one boolean per column) marks the columns of a completed row that did not
    report: they are left out of the sums, and a point missing at lag 0 has NaN."""
    P = model.parameters.loadings
    inverse = 1.0 / model.parameters.eigenvalues
    scores = P.T @ z
    residual = z - P @ scores
    root = P @ ((P.T @ z) * np.sqrt(inverse))
    D_z = P @ (scores * inverse)
    # Diagonals of C̃ = I − P·Pᵀ and D = P·Λ⁻¹·Pᵀ.
    residual_diagonal = 1.0 - np.einsum("ij,ij->i", P, P)
    t2_diagonal = np.einsum("ij,j,ij->i", P, inverse, P)
    with np.errstate(divide="ignore", invalid="ignore"):
        rbc_q = np.where(residual_diagonal > 1e-12, residual**2 / residual_diagonal, 0.0)
        rbc_t2 = np.where(t2_diagonal > 1e-12, D_z**2 / t2_diagonal, 0.0)
    lags = model.rule.lags

    def per_point(values: np.ndarray) -> np.ndarray:
        if missing is None or not missing.any():
            return values.reshape(lags + 1, model.n).sum(axis=0)
        sums = np.where(missing, 0.0, values).reshape(lags + 1, model.n).sum(axis=0)
        sums[missing[: model.n]] = math.nan
        return sums

    return {
        "complete": (per_point(residual**2), per_point(root**2)),
        "rbc": (per_point(rbc_q), per_point(rbc_t2)),
    }


class Results:
    """The statistics of m samples under a model: `t2`, `q` and `phi` (arrays of length m,
    in memory or lazy Dask arrays), with the limits in force and the alarms against them.

    `t2` is Hotelling's T² over the k retained components (Σ t_a² / λ_a of the scores
    t = z·P), `q` the residual statistic Q = ‖z − z·P·Pᵀ‖² in standardized units (the units of
    the Q limits), and `phi` the combined index φ = Q / Q99 + T² / T²99 with the model's 99%
    limits in force (the record's `QCUL_99` and `T2CUL_99`, or the calibrated ones). For a
    model that smooths, all three are the smoothed values; for a model of L lags the first L
    rows of a run are NaN. A statistic whose limit is not available (-1 or NaN in the record)
    raises no alarm; φ is NaN when a 99% limit of Q or T² is missing.
    """

    # The statistics, set per model (those of `statistics` alone are present).
    t2: Any
    q: Any
    phi: Any
    ts2: Any
    tr2: Any

    def __init__(
        self,
        model: Any,
        values: Mapping[str, Any],
        times: Optional[Sequence[Any]] = None,
        carried: Optional[Carried] = None,
        limits: Optional["LimitsOfRows"] = None,
    ) -> None:
        self.model = model
        # The statistics, in the model's order: ("t2", "q", "phi") of a PCA model, ("ts2",
        # "tr2", "q") of a canonical variate model; each is an attribute of the result.
        self.statistics: Tuple[str, ...] = tuple(model.statistics)
        for statistic in self.statistics:
            setattr(self, statistic, values[statistic])
        self.times = list(times) if times is not None else None
        # level -> the alarm rule's state just before the first row (None: the start)
        self._carried_in = carried
        self._ruled: Dict[int, Tuple[np.ndarray, RuleState]] = {}
        # The limits of the rows that miss points, None when every row has the model's.
        self._row_limits = limits

    def values(self, statistic: str, level: int = 99) -> Any:
        """The series of a statistic that its limit at the level is compared with: the
        statistic itself, or for φ the index weighed by that level's limits (`index`)."""
        if statistic == "phi":
            return self.index(level)
        if statistic not in self.statistics:
            raise ValueError(
                "the statistics are %s, not %r" % (", ".join(self.statistics), statistic)
            )
        return getattr(self, statistic)

    def limit(self, statistic: str, level: int = 99) -> Optional[float]:
        """The limit in force of a statistic ("t2", "q", "phi" of a PCA model) at 95 or 99
        (the fitted model's or the calibrated one), or None when not available. Samples that
        miss points may have limits of their own (`limits_at`)."""
        return self.model.limits[(statistic, _level(level))]

    def limits_at(self, statistic: str, level: int = 99) -> Any:
        """The limit that applies to each sample: the model's (`limit`) for a full sample,
        the limit of its pattern or count of missing points for one that misses points (see
        `limit_kinds`); a number when it is the model's for every sample, None when the model
        has none."""
        level = _level(level)
        limit = self.limit(statistic, level)
        if limit is None or self._row_limits is None:
            return limit
        ratio = self._row_limits.ratio(statistic, level)
        return limit * ratio

    @property
    def limit_kinds(self) -> Any:
        """Which limits applied to each sample, one code of `pcatrain.monitoring.missing`
        per sample: LIMITS_MODEL (1, the model's), LIMITS_PATTERN (2, those of its pattern of
        missing points), LIMITS_COUNT (3, those of its count of missing points) or
        LIMITS_NONE (0, the sample has no statistics); `limit_words` names them."""
        if self._row_limits is not None:
            return self._row_limits.kinds
        measured = np.isfinite(np.asarray(getattr(self, self.statistics[0])))
        return np.where(measured, 1, 0).astype(np.uint8)

    def available(self, statistic: str, level: int = 99) -> bool:
        """Whether alarms of the statistic at the level can be raised."""
        level = _level(level)
        if statistic == "phi":
            return (
                self.limit("phi", level) is not None
                and self.limit("q", level) is not None
                and self.limit("t2", level) is not None
            )
        return self.limit(statistic, level) is not None

    def index(self, level: int = 99) -> Any:
        """The combined index weighed by the level's own limits, Q / Q-limit + T² / T²-limit:
        the value its limit (`Kesi_95`, `Kesi_99` or the calibrated one) was derived for. At
        99 this is `phi`."""
        level = _level(level)
        if level == 99:
            return self.phi
        q_limit, t2_limit = self.limits_at("q", level), self.limits_at("t2", level)
        if q_limit is None or t2_limit is None:
            return self.q * math.nan
        return self.q / q_limit + self.t2 / t2_limit

    def exceedances(self, level: int = 99) -> Any:
        """An m×s boolean array, one column per statistic in the order of `statistics`: the
        statistic above its limit at the level, sample by sample (no alarm rule). A statistic
        without a limit never exceeds it; NaN never does."""
        level = _level(level)
        columns = []
        for statistic in self.statistics:
            if self.available(statistic, level):
                columns.append(self.values(statistic, level) > self.limits_at(statistic, level))
            else:
                # all False, NaN rows too
                columns.append(getattr(self, self.statistics[0]) > math.inf)
        return _stack(columns)

    def _under(self, level: int) -> np.ndarray:
        """m×s: the statistics under their limits beyond the rule's deadband (False where a
        statistic has no limit or no value)."""
        keep = 1.0 - self.model.rule.deadband
        columns = []
        for statistic in self.statistics:
            values = np.asarray(self.values(statistic, level))
            if self.available(statistic, level):
                with np.errstate(invalid="ignore"):
                    columns.append(values <= self.limits_at(statistic, level) * keep)
            else:
                columns.append(np.zeros(len(values), dtype=bool))
        return np.stack(columns, axis=1)

    def _measured(self, level: int) -> np.ndarray:
        columns = [np.isfinite(np.asarray(self.values(s, level))) for s in self.statistics]
        return np.stack(columns, axis=1)

    def alarms(self, level: int = 99, persistence: Optional[int] = None) -> Any:
        """An m×s boolean array, one column per statistic in the order of `statistics`: the
        alarms at the level under the model's alarm rule, with `persistence` k instead of its
        own when given: an alarm is raised at a sample whose statistic exceeds the limit at it
        and at the k − 1 samples before it, and it lasts until the rule's off-delay of samples
        in a row under the limit (beyond its deadband), see
        `pcatrain.monitoring.settings.rule_alarms`. φ at 95 is the index weighed by the 95%
        limits. A statistic without a limit has no alarms.

        Another persistence than the model's is taken up in the middle of a stream only by a
        rule of off-delay 1 without a deadband, whose state is its runs above the limits:
        ValueError otherwise (monitor with a model of that rule instead)."""
        level = _level(level)
        rule = self.model.rule
        persistence = rule.persistence if persistence is None else persistence
        persistence = check_persistence(persistence)
        if persistence == 1 and not rule.latches:
            return self.exceedances(level)
        if persistence == rule.persistence:
            return self._ruled_at(level)[0]
        carried = self._carried(level)
        if rule.latches:
            if not carried.initial:
                raise ValueError(
                    "the alarms of persistence %d under an off-delay or deadband are those of "
                    "a stream of that rule from its start; monitor with a model of persistence "
                    "%d instead" % (persistence, persistence)
                )
        else:
            carried = derived_state(carried.above, persistence)
        found, _ = self._apply(level, persistence, carried)
        return found

    @property
    def alarm_on(self) -> Tuple[str, ...]:
        """The statistics whose alarms make the model's alarm: the rule's, or all of them."""
        return self.model.rule.alarm_on or self.statistics

    def alarm_at(self, level: int = 99) -> Any:
        """m booleans: the model's alarm at the level, any of the statistics it alarms on
        (`alarm_on`) alarming under the rule."""
        alarms = self.alarms(level)
        columns = [self.statistics.index(statistic) for statistic in self.alarm_on]
        return alarms[:, columns].any(axis=1)

    @property
    def alarm(self) -> Any:
        """m booleans: the model's alarm at 99% (`alarm_at(99)`)."""
        return self.alarm_at(99)

    def _carried(self, level: int) -> RuleState:
        if self._carried_in is None:
            return RuleState.start(len(self.statistics))
        return self._carried_in[level]

    def _apply(self, level: int, persistence: int, carried: RuleState):
        above = np.asarray(self.exceedances(level))
        return rule_alarms(
            above,
            self._under(level),
            self._measured(level),
            persistence,
            self.model.rule.off_delay,
            carried,
        )

    def _ruled_at(self, level: int) -> Tuple[np.ndarray, RuleState]:
        """(alarms, the rule's state after the last row) under the model's rule, computed once."""
        if level not in self._ruled:
            self._ruled[level] = self._apply(
                level, self.model.rule.persistence, self._carried(level)
            )
        return self._ruled[level]

    def trailing_rule(self) -> Dict[int, RuleState]:
        """level -> the alarm rule's state after the last row (with the state carried into its
        first row): what a stream carries into its next push."""
        return {level: self._ruled_at(level)[1] for level in LEVELS}


def _stack(columns):
    if columns and not isinstance(columns[0], np.ndarray):
        import dask.array as da

        return da.stack(columns, axis=1)
    return np.stack(columns, axis=1)


def sample_index(i: Any, rows: int) -> int:
    """The row of sample index i among `rows`, as a sequence takes an index: an integer
    within the range, negative counting from the end; TypeError for anything else."""
    try:
        i = operator.index(i)
    except TypeError:
        raise TypeError("sample indices must be integers, not %s" % type(i).__name__) from None
    if not -rows <= i < rows:
        raise IndexError("sample %d of %d" % (i, rows))
    return i % rows


class SampleMonitoring(Results):
    """The statistics of m samples in memory under a model (see `Results`), with the points'
    contributions, the summary and the control chart.

    `samples` are the samples, `start` the row of the run (of a stream's pushes) that the
    first sample is, and `history` the rows of the run just before it that the model reads
    (the L rows of a model of L lags, the past − 1 of a canonical variate model)."""

    # The contributions a summary shows unless told otherwise.
    default_method = "complete"

    def __init__(
        self,
        model: Any,
        samples: np.ndarray,
        values: Mapping[str, np.ndarray],
        times: Optional[Sequence[Any]] = None,
        start: int = 0,
        history: Optional[np.ndarray] = None,
        carried: Optional[Carried] = None,
        limits: Optional["LimitsOfRows"] = None,
    ) -> None:
        super().__init__(model, values, times, carried, limits)
        self.samples = samples
        self.start = start
        self.history = history

    def __len__(self) -> int:
        return len(self.samples)

    def contributions(self, i: int, method: Optional[str] = None) -> Contributions:
        raise NotImplementedError

    def summary(self, fault_from: Optional[int] = None, method: Optional[str] = None) -> Summary:
        """The `Summary` of the run; `fault_from` is the first faulty row (counted from 0),
        for the detection and false-alarm rates; `method` that of the contributions shown (None:
        the model's usual ones)."""
        if fault_from is not None:
            fault_from = int(fault_from)
            if not 0 <= fault_from <= len(self):
                raise ValueError(
                    "the fault start %d is outside the %d samples" % (fault_from, len(self))
                )
        return Summary(
            self,
            alarm_counts(self, 0, fault_from),
            lambda row: self.contributions(row, method),
            fault_from,
            self._missing_summary(),
        )

    def _missing_summary(self) -> Any:
        """What the summary says of missing points, or None when none were missing."""
        return None

    def chart(
        self,
        path: Any,
        fault_from: Optional[int] = None,
        title: Optional[str] = None,
        method: Optional[str] = None,
    ) -> None:
        """Writes the control chart (see `pcatrain.monitoring.charts.write_chart`) in the
        format of the path's extension: .png, .pdf, .svg and the others matplotlib writes;
        `method` is that of the contributions shown (None: the model's usual ones)."""
        from .charts import write_chart

        write_chart(self, path, fault_from=fault_from, title=title, method=method)


class Monitoring(SampleMonitoring):
    """The statistics of m samples in memory under a PCA model (see `Results`), with the
    residuals and the points' contributions beside the summary and the control chart."""

    def __init__(
        self,
        model: "Model",
        samples: np.ndarray,
        values: Mapping[str, np.ndarray],
        times: Optional[Sequence[Any]] = None,
        start: int = 0,
        history: Optional[np.ndarray] = None,
        carried: Optional[Carried] = None,
        limits: Optional["LimitsOfRows"] = None,
        flagged: Optional["QualityFlags"] = None,
        reasons: Optional[np.ndarray] = None,
    ) -> None:
        super().__init__(model, samples, values, times, start, history, carried, limits)
        self._residuals: Optional[np.ndarray] = None
        self._flagged = flagged
        self._given_reasons = reasons
        self._reasons: Optional[np.ndarray] = None

    @property
    def missing(self) -> np.ndarray:
        """An m×n boolean array: the points missing at each sample (its value is not a finite
        number, or the model's quality check refused it)."""
        return ~np.isfinite(self.samples)

    @property
    def reasons(self) -> np.ndarray:
        """An m×n array of why each missing point is missing, one code of
        `pcatrain.monitoring.missing.REASONS` per value (0 where the point reports):
        no value (NaN), not finite, frozen, out of range, or a reason the stream was given
        (no sample from the historian). Computed on first use."""
        if self._reasons is None:
            from .missing import reasons_of

            self._reasons = reasons_of(self.samples, self._flagged, self._given_reasons)
        return self._reasons

    def missing_points(self, i: int) -> List[Tuple[str, str]]:
        """[(point, reason in words)] of the points missing at sample i, in point order."""
        from .missing import REASONS

        i = sample_index(i, len(self))
        names = self.model.point_names()
        codes = self.reasons[i]
        return [(names[j], REASONS[int(codes[j])][1]) for j in np.flatnonzero(codes)]

    def _missing_summary(self) -> Any:
        if self._row_limits is None and np.isfinite(self.samples).all():
            return None
        from .missing import MissingSummary

        missing = MissingSummary(self)
        return missing if missing.values else None

    @property
    def residuals(self) -> np.ndarray:
        """The m×n residuals in engineering units: each sample minus its reconstruction from
        the retained components (for a lagged model, of the points at lag 0; NaN where the
        sample has no statistics). Computed on first use."""
        if self._residuals is None:
            native = self.model._kernel.native
            self._residuals = native.residuals(self.samples, self.history, self.start)
        return self._residuals

    def band_exits(self, level: int = 99) -> np.ndarray:
        """An m×n boolean array: the points whose absolute residual leaves their residual band
        `QCUL_95_line` or `QCUL_99_line` (of lag 0). A band the record does not give is never
        left."""
        line = self.model.parameters.lines[_level(level)][: self.model.n]
        with np.errstate(invalid="ignore"):
            return np.abs(self.residuals) > line

    def standardized_row(self, i: int) -> np.ndarray:
        """The standardized (lag-augmented, lag 0 first) row of sample i, as the model reads
        it; ValueError for a sample that has no statistics."""
        model = self.model
        parameters = model.parameters
        i = sample_index(i, len(self))
        lags = model.rule.lags
        if lags == 0:
            return (self.samples[i] - parameters.mean) / parameters.std
        if i >= lags:
            rows = self.samples[i - lags : i + 1]
        else:
            history = self.history if self.history is not None else self.samples[:0]
            if len(history) + i < lags:
                raise ValueError(
                    "sample %d has no statistics: a model of %d lags needs the %d samples "
                    "before it" % (i, lags, lags)
                )
            rows = np.concatenate([history, self.samples[: i + 1]])[-(lags + 1) :]
        # The record's columns run lag 0 first.
        return (rows[::-1].reshape(-1) - parameters.mean) / parameters.std

    def contributions(self, i: int, method: Optional[str] = None) -> Contributions:
        """The contributions of the points to the Q and T² of sample i (see `Contributions`):
        `method` "complete" (squared residuals and the complete decomposition of T²) or "rbc"
        (reconstruction-based; None: "complete"). `i` is an integer index, negative counting from
        the end."""
        method = method or self.default_method
        if method not in CONTRIBUTION_METHODS:
            raise ValueError("the contributions are 'complete' or 'rbc', not %r" % (method,))
        i = sample_index(i, len(self))
        z = self.standardized_row(i)
        gone = ~np.isfinite(z)
        missing = None
        if gone.any():
            if not math.isfinite(float(self.t2[i])):
                raise ValueError(
                    "sample %d has no statistics: it misses %d of its %d columns"
                    % (i, int(gone.sum()), len(gone))
                )
            z = completed_row(self.model, z, gone)
            missing = gone
        q, t2 = contributions_of(self.model, z, missing)[method]
        limits = {statistic: self._limit_of_row(statistic, i) for statistic in ("q", "t2")}
        values = {"q": float(self.q[i]), "t2": float(self.t2[i])}
        time = self.times[i] if self.times is not None else None
        parts = {"q": q, "t2": t2}
        return Contributions(
            self.model.point_names(),
            i,
            time,
            parts,
            limits,
            method,
            values,
            dict(self.missing_points(i)) if missing is not None else None,
        )

    def _limit_of_row(self, statistic: str, i: int) -> Optional[float]:
        limit = self.limits_at(statistic, 99)
        if limit is None:
            return None
        if np.ndim(limit) == 0:
            return float(limit)
        return float(limit[i])


def completed_row(model: "Model", z: np.ndarray, missing: np.ndarray) -> np.ndarray:
    """The standardized (lag-augmented) row z with its `missing` columns replaced by their
    conditional mean given the others under the record's covariance, its eigenvalues raised
    to the ridge, as the native statistics complete it; ValueError without a covariance."""
    from .patterns import RIDGE

    covariance = model._kernel.covariance
    if covariance is None:
        raise ValueError("the record gives no covariance to complete a sample that misses points")
    values, vectors = np.linalg.eigh(covariance)
    completion = (vectors * (np.maximum(values, 0.0) + RIDGE)) @ vectors.T
    observed = np.flatnonzero(~missing)
    gone = np.flatnonzero(missing)
    z = np.array(z, dtype=float)
    z[gone] = completion[np.ix_(gone, observed)] @ np.linalg.solve(
        completion[np.ix_(observed, observed)], z[observed]
    )
    return z


def _level(level):
    level = int(level)
    if level not in LEVELS:
        raise ValueError("the record has limits at 95 and 99, not at %r" % (level,))
    return level
