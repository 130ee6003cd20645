"""Samples monitored as they come: a stream of pushes under one model.

    stream = model.stream()
    for samples in arriving_rows():
        result = stream.push(samples)        # a Monitoring of exactly those rows
        alarms = result.alarms(99)           # under the model's persistence rule
    saved = json.dumps(stream.state.to_dict())   # ... and later
    stream = model.stream(state=json.loads(saved))

However X is split into consecutive pushes, the pushes' statistics (t2, q and phi of a PCA
model, ts2, tr2 and q of a canonical variate model), and their alarms at any level under the
model's alarm rule, are those of `model.monitor(X)` to the last bit: the statistics of a row
do not depend on the rows pushed with it (the native statistics count their row blocks from
the first row of the stream), and a stream carries from push to push what the rows after
need of the rows before: the last L raw rows (the rows before a sample that its statistics
read: the lags of a PCA model, the past − 1 of a canonical variate model), the smoothed
statistics (T² and Q of a PCA model, whose φ follows from them; all three of a canonical
variate model), and per statistic and level what the alarm rule carries (the samples in a
row above the limit and under it, and whether the alarm is on), with the number of rows
seen; for samples of a PCA model with missing points also the last row's pattern of missing
points and the averaged ratios of the limits of a model that smooths (`missing`), and the
runs of equal values of its quality check. A canonical variate model takes no missing
points: a push of a sample with one raises ValueError naming it.
"""

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Mapping, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np

from ..matrix import not_finite
from ..record import LEVELS, point_name
from .missing import MissingCarry, limits_of_rows, most_columns
from .quality import QualityChecker
from .results import SampleMonitoring
from .samples import samples_of, table_times
from .settings import RuleState, derived_state

if TYPE_CHECKING:
    from .model import Model

STATE_KEYS = ("points", "lags", "smoothing", "seen", "history", "smoothed", "runs")
# What a state of an alarm rule with an off-delay or a deadband carries beside the runs above
# the limits; a state without them is one of a rule that neither has (see `StreamState`).
RULE_KEYS = ("below", "active")
# A magnitude of the record's loadings (at most 1 in a fit), or inverse magnitude of its standard
# deviations and eigenvalues, beyond which they, not the samples, make statistics overflow.
EXTREME = 1e100


class RecordOverflow(ValueError):
    """The record's own values make the statistics of finite samples overflow."""


class SampleOverflow(ValueError):
    """A finite sample whose statistics overflow: `row` (counted from 0) and `why`."""

    def __init__(self, row: int, why: str) -> None:
        super().__init__("the statistics of sample %d overflow: %s" % (row, why))
        self.row = row
        self.why = why


def extreme_member(model: "Model") -> Optional[str]:
    """Which of the record's values no fit gives and that make statistics overflow, as text,
    or None."""
    parameters = model.parameters
    if not hasattr(parameters, "loadings"):
        return None
    extremes = (
        ("selectVec", np.abs(parameters.loadings), "max", EXTREME),
        ("Train_X_std", parameters.std, "min", 1 / EXTREME),
        ("featValue", parameters.eigenvalues, "min", 1 / EXTREME),
    )
    for key, values, end, bound in extremes:
        value = float(values.max() if end == "max" else values.min())
        if (value > bound) if end == "max" else (value < bound):
            return "%s holds %.3g" % (key, value)
    return None


class StateRefused(ValueError):
    """A value that is no stream state: `why` says what is wrong with it."""

    def __init__(self, why: str) -> None:
        super().__init__("not a stream state: %s" % why)
        self.why = why


def _state_error(why: str) -> NoReturn:
    raise ValueError("not a stream state of this model: %s" % why)


# More rows than any stream pushes (146,000 years at one a microsecond), and few enough that
# the count and a push's rows beside it stay within the native and NumPy integers.
MOST_COUNTED = 2**62


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise StateRefused("%s is %r, not a count" % (what, value))
    if value > MOST_COUNTED:
        raise StateRefused("%s is %d, more than a stream counts (2**62)" % (what, value))
    return value


def _average(value: object, statistic: str) -> Optional[float]:
    """A smoothed T² or Q: an average of statistics that are never negative."""
    if value is None:
        return None
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, float))
        or not (math.isfinite(value) and value >= 0)
    ):
        raise StateRefused(
            "a smoothed statistic is %r (its %s), not a finite number of 0 or more"
            % (value, statistic)
        )
    return float(value)


@dataclass(frozen=True)
class StreamState:
    """What a stream carries from push to push, as a value.

    `points` and `lags` (of the model: the rows before a sample that its statistics read),
    `smoothing` (λ, or None), `seen` (the rows pushed so far), `history` (the last min(lags,
    seen) rows pushed, each of `points` values), `smoothed` (the smoothed statistics after the
    last row, T² and Q of a PCA model, each None before the first row with statistics; None
    for a model that does not smooth), `runs` (level -> statistic -> the samples in a row
    above the limit up to the last row, of the model's statistics), for an alarm rule with an
    off-delay or a deadband `below` (level -> statistic -> the samples in a row under the
    limit beyond the deadband) and `active` (level -> statistic -> whether the alarm is on),
    None for a rule without either, whose alarm follows from its runs above the limits;
    `missing` (what the limits of samples with missing points carry, a `MissingCarry` as its
    JSON object, or None when the last row was full and the limits are the model's) and
    `quality` (the runs of equal values of the model's quality check, or None without one). A
    value of the history that is no number (a missing point) is None in the JSON object.
    `to_dict` gives the plain JSON object, `from_dict` reads one back (StateRefused for one
    that is no stream state)."""

    points: int
    lags: int
    smoothing: Optional[float]
    seen: int
    history: Tuple[Tuple[float, ...], ...]
    smoothed: Optional[Tuple[Optional[float], ...]]
    runs: Mapping[int, Mapping[str, int]]
    below: Optional[Mapping[int, Mapping[str, int]]] = None
    active: Optional[Mapping[int, Mapping[str, bool]]] = None
    missing: Optional[Mapping[str, Any]] = None
    quality: Optional[Mapping[str, Any]] = None

    def to_dict(self) -> Dict[str, Any]:
        """The JSON object of the state (numbers, lists and mappings with text keys)."""
        content: Dict[str, Any] = {
            "points": self.points,
            "lags": self.lags,
            "smoothing": self.smoothing,
            "seen": self.seen,
            "history": [[_json_value(value) for value in row] for row in self.history],
            "smoothed": None if self.smoothed is None else list(self.smoothed),
            "runs": _per_level(self.runs),
        }
        if self.below is not None and self.active is not None:
            content.update(below=_per_level(self.below), active=_per_level(self.active))
        # Written only where a stream has them, so a stream of full samples under a model
        # without a quality check keeps the state it had before they were known.
        if self.missing is not None:
            content["missing"] = dict(self.missing)
        if self.quality is not None:
            content["quality"] = dict(self.quality)
        return content

    def rule_state(self, level: int, persistence: int, statistics: Sequence[str]) -> RuleState:
        """The alarm rule's state at a level, in the order of `statistics` (the model's), for a
        rule of `persistence` when the state does not carry it whole."""
        runs = tuple(self.runs[level][statistic] for statistic in statistics)
        if self.below is None or self.active is None:
            return derived_state(runs, persistence)
        return RuleState(
            runs,
            tuple(self.below[level][statistic] for statistic in statistics),
            tuple(self.active[level][statistic] for statistic in statistics),
        )

    @classmethod
    def from_dict(cls, content: object) -> "StreamState":
        """The state of its JSON object; StateRefused naming what makes it no stream state."""
        if not isinstance(content, dict):
            raise StateRefused("a %s, not a dict" % type(content).__name__)
        missing = [key for key in STATE_KEYS if key not in content]
        if missing:
            raise StateRefused("it lacks %s" % ", ".join(missing))
        points = _count(content["points"], "the count of points")
        lags = _count(content["lags"], "the count of lags")
        smoothing = content["smoothing"]
        if smoothing is not None and (
            isinstance(smoothing, bool) or not isinstance(smoothing, (int, float))
        ):
            raise StateRefused("its smoothing is %r" % (smoothing,))
        seen = _count(content["seen"], "the count of rows seen")
        history = content["history"]
        if not (
            isinstance(history, list)
            and all(isinstance(row, list) for row in history)
            and len({len(row) for row in history}) <= 1
            and all(value is None or _is_number(value) for row in history for value in row)
        ):
            raise StateRefused("its history is not rows of numbers")
        smoothed = content["smoothed"]
        if smoothed is not None:
            if not isinstance(smoothed, list) or not 2 <= len(smoothed) <= 3:
                raise StateRefused("its smoothed statistics are not a pair or a triple")
            names = ("t2", "q") if len(smoothed) == 2 else ("ts2", "tr2", "q")
            smoothed = tuple(_average(value, name) for value, name in zip(smoothed, names))
        if not isinstance(content["runs"], dict):
            raise StateRefused("its runs are not a mapping")
        runs = {}
        for level in LEVELS:
            entry = content["runs"].get(str(level))
            if not isinstance(entry, dict) or not entry:
                raise StateRefused("it lacks the runs at %d" % level)
            runs[level] = {str(s): _count(count, "a run of alarms") for s, count in entry.items()}
        below = active = None
        given = [key for key in RULE_KEYS if key in content]
        if given:
            if len(given) != len(RULE_KEYS):
                raise StateRefused(
                    "its alarm rule's state lacks %s"
                    % ", ".join(key for key in RULE_KEYS if key not in given)
                )
            below = _levels_of(content["below"], "runs under the limit", _count, runs)
            active = _levels_of(content["active"], "alarms on", _flag, runs)
        carried = content.get("missing")
        if carried is not None:
            try:
                carried = MissingCarry.from_dict(carried).to_dict()
            except ValueError as error:
                raise StateRefused(str(error)) from None
        quality = content.get("quality")
        if quality is not None and not isinstance(quality, dict):
            raise StateRefused("its quality check's state is not an object")
        return cls(
            points=points,
            lags=lags,
            smoothing=None if smoothing is None else float(smoothing),
            seen=seen,
            history=tuple(
                tuple(math.nan if value is None else float(value) for value in row)
                for row in history
            ),
            smoothed=smoothed,
            runs=runs,
            below=below,
            active=active,
            missing=carried,
            quality=quality,
        )


def _per_level(values: Mapping[int, Mapping[str, Any]]) -> Dict[str, Dict[str, Any]]:
    return {str(level): dict(values[level].items()) for level in LEVELS}


def _by_statistic(
    rules: Mapping[int, RuleState], member: str, statistics: Sequence[str]
) -> Dict[int, Dict[str, Any]]:
    """level -> statistic -> one member of the rule's state at each level, the rule's columns
    being `statistics`."""
    return {level: dict(zip(statistics, getattr(rules[level], member))) for level in LEVELS}


def _flag(value: object, what: str) -> bool:
    if not isinstance(value, bool):
        raise StateRefused("%s is %r, not true or false" % (what, value))
    return value


def _levels_of(
    content: object, what: str, read: Any, runs: Mapping[int, Mapping[str, int]]
) -> Dict[int, Dict[str, Any]]:
    """level -> statistic -> value of a state's member, each value read by `read`, of the
    statistics of the runs above the limits at each level."""
    if not isinstance(content, dict):
        raise StateRefused("its %s are not a mapping" % what)
    found = {}
    for level in LEVELS:
        entry = content.get(str(level))
        if not isinstance(entry, dict):
            raise StateRefused("it lacks the %s at %d" % (what, level))
        found[level] = {s: read(entry.get(s), "one of its %s" % what) for s in runs[level]}
    return found


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _json_value(value: float) -> Optional[float]:
    return value if math.isfinite(value) else None


class Stream:
    """Pushes of consecutive samples under a model (see the module's documentation).

    `push(samples, times=None)` returns the `Monitoring` of exactly those rows; `state` is the
    `StreamState` from which `model.stream(state=...)` resumes; `seen` is the number of rows
    pushed so far."""

    def __init__(
        self,
        model: Any,
        state: Union["StreamState", Mapping[str, Any], None] = None,
        start: int = 0,
    ) -> None:
        """`state` is a `StreamState` of a stream of the same model, or its `to_dict` object.
        `start`, for a model that neither lags nor smooths, is the row of the run at which the
        stream begins (as for a chunk of a larger array): its rows get the statistics they
        have in the whole run."""
        self.model = model
        rule = model.rule
        if start and (model.memory or rule.smoothing is not None):
            raise ValueError("a stream of a model of lags or smoothing begins at row 0")
        self._seen = int(start)
        self._history = np.empty((0, model.n))
        self._smoothed = (math.nan,) * model._kernel.smoothed
        self._rules = {level: RuleState.start(len(model.statistics)) for level in LEVELS}
        self._last: Optional[SampleMonitoring] = None  # the last push, whose rule is applied late
        # Missing points: what their limits carry, and the quality check (a PCA model's).
        self._carry = MissingCarry()
        self._quality = None if rule.quality is None else rule.quality.checker()
        if state is not None:
            self._restore(state)

    @property
    def seen(self) -> int:
        return self._seen

    def restart_lags(self) -> None:
        """Ends the run of lags of a model of lags: the stream goes on as from no samples
        before (its next L rows without statistics, as at its start), keeping its smoothed
        statistics and the state of its alarm rule. For a gap in the samples, whose lags would
        reach across it."""
        self._current_rules()  # the rule's state after the last push, kept from here on
        self._seen = 0
        self._history = np.empty((0, self.model.n))

    def push(
        self,
        samples: Any,
        times: Optional[Sequence[Any]] = None,
        reasons: Optional[np.ndarray] = None,
    ) -> SampleMonitoring:
        """The `Monitoring` of the next samples of the stream (m×n in, m rows out; rows with
        fewer than L samples before them in the whole stream have NaN statistics). Under a PCA
        model a value that is not a finite number, or that the model's quality check refuses,
        is a missing point (see `pcatrain.monitoring.missing`); `reasons` (m×n codes of
        `pcatrain.monitoring.quality`, 0 for none) may say why values missing already are. A
        model that takes no missing points (a canonical variate model) raises ValueError
        naming the first. A push that fails (a sample whose statistics overflow, for one)
        leaves the stream as it was."""
        model = self.model
        rule = model.rule
        lags = model.memory
        if times is None:
            times = table_times(samples)
        X = samples_of(samples, model.n, model.points)
        if times is not None and len(times) != len(X):
            raise ValueError("%d time stamps for %d samples" % (len(times), len(X)))
        kernel = model._kernel
        if not kernel.takes_missing:
            self._refuse_missing(X)
            rules = self._current_rules()
            history = self._history if lags else None
            values, smoothed = kernel.advance(X, history, self._seen, self._smoothed)
            self._check_finite(X, values)
            result = model.monitoring_class(
                model, X, values, times, start=self._seen, history=history, carried=rules
            )
            self._take_up(X, smoothed, rules, result)
            return result
        if reasons is not None:
            reasons = np.asarray(reasons, dtype=np.uint8)
            if reasons.shape != X.shape:
                raise ValueError(
                    "the reasons are of shape %s, the samples of %s" % (reasons.shape, X.shape)
                )
        checker, flagged = None, None
        if self._quality is not None and rule.quality is not None:
            # Checked by a copy, taken up once the push succeeds.
            checker = QualityChecker(rule.quality, self._quality.state)
            flagged = checker.check(X)
            if flagged is not None:
                X = np.array(X, dtype=float)
                X[flagged.rows, flagged.columns] = math.nan
        rules = self._current_rules()
        history = self._history if lags else None
        values, smoothed, counts, identities = kernel.advance_missing(
            X, history, self._seen, self._smoothed
        )
        t2, q = values["t2"], values["q"]
        self._check_overflow(X, t2, q, counts)
        measured = np.isfinite(t2) & np.isfinite(q)
        window = np.concatenate([self._history, X]) if lags else X
        h = len(self._history) if lags else 0

        def mask_of(row: int) -> np.ndarray:
            at = h + row
            return ~np.isfinite(window[at - lags : at + 1][::-1].reshape(-1))

        limits, carry = limits_of_rows(
            model._pattern_limits(),
            counts,
            identities,
            measured,
            self._carry,
            mask_of,
            most_columns(kernel.most_missing, model.parameters.columns),
            rule.smoothing,
            started=not math.isnan(self._smoothed[0]),
        )
        if limits is not None:
            values["phi"] = _weighed_phi(model, t2, q, values["phi"], limits)
        result = model.monitoring_class(
            model,
            X,
            values,
            times,
            start=self._seen,
            history=history,
            carried=rules,
            limits=limits,
            flagged=flagged,
            reasons=reasons,
        )
        self._take_up(X, smoothed, rules, result)
        self._carry = carry
        if checker is not None:
            self._quality = checker
        return result

    def _take_up(
        self,
        X: np.ndarray,
        smoothed: Optional[Tuple[float, ...]],
        rules: Dict[int, RuleState],
        result: SampleMonitoring,
    ) -> None:
        """Carries what the rows after a push need of it, once the push succeeded."""
        lags = self.model.memory
        if lags:
            kept = np.concatenate([self._history, X])[-lags:]
            self._history = np.array(kept, dtype=float)
        self._seen += len(X)
        if smoothed is not None:
            self._smoothed = smoothed
        self._rules = rules
        self._last = result

    def _current_rules(self) -> Dict[int, RuleState]:
        if self._last is not None:
            self._rules = self._last.trailing_rule()
            self._last = None
        return self._rules

    def _refuse_missing(self, samples: np.ndarray) -> None:
        """ValueError naming the first value that is not a finite number, for a model that
        takes no missing points."""
        where = np.argwhere(~np.isfinite(samples))
        if not where.size:
            return
        row, column = (int(value) for value in where[0])
        raise ValueError(
            "%s: a %s model takes no missing points"
            % (
                not_finite(row, column, float(samples[row, column]), self.model.points),
                self.model.kind,
            )
        )

    def _check_overflow(
        self, samples: np.ndarray, t2: np.ndarray, q: np.ndarray, counts: np.ndarray
    ) -> None:
        """SampleOverflow (or RecordOverflow) naming the first row whose statistics overflow
        under a PCA model: a row without missing points, or one whose statistics are
        infinite. A row that misses points has none beyond the allowed share, which is no
        failure."""
        lags = self.model.memory
        waiting = min(len(samples), max(0, lags - self._seen))
        measured = slice(waiting, None)
        bad = ~(np.isfinite(t2[measured]) & np.isfinite(q[measured]))
        if not bad.any():
            return
        rows = waiting + np.flatnonzero(bad)
        overflow = np.isinf(t2[rows]) | np.isinf(q[rows])
        full = counts[rows] == 0
        if full.any():
            # A row the native statistics count no missing point of misses none, unless the
            # record gives no covariance to complete it with.
            window = np.concatenate([self._history, samples]) if lags else samples
            at = rows[full] + (len(self._history) if lags else 0)
            overflow[full] = [bool(np.isfinite(window[i - lags : i + 1]).all()) for i in at]
        if not overflow.any():
            return
        self._overflow(samples, int(rows[np.flatnonzero(overflow)[0]]))

    def _check_finite(self, samples: np.ndarray, values: Mapping[str, np.ndarray]) -> None:
        """SampleOverflow (or RecordOverflow) naming the first row of finite samples whose
        statistics overflow, under a model that takes no missing points."""
        lags = self.model.memory
        waiting = min(len(samples), max(0, lags - self._seen))
        measured = slice(waiting, None)
        # The statistics a finite sample always has (φ of a PCA model lacks a limit at times).
        checked = [values[statistic][measured] for statistic in self.model._kernel.checked]
        bad = ~np.logical_and.reduce([np.isfinite(v) for v in checked])
        if not bad.any():
            return
        self._overflow(samples, waiting + int(np.flatnonzero(bad)[0]))

    def _overflow(self, samples: np.ndarray, row: int) -> NoReturn:
        lags = self.model.memory
        model = self.model
        extreme = extreme_member(model)
        if extreme:
            raise RecordOverflow(
                "the statistics of sample %d overflow: the record's %s" % (row, extreme)
            )
        # The row's (lag-augmented) standardized values, lag 0 first.
        mean, std = model.column_scaling()
        rows = samples[max(0, row - lags) : row + 1][::-1].reshape(-1)
        columns = min(len(rows), len(mean))
        with np.errstate(over="ignore", invalid="ignore"):
            scaled = np.abs((rows[:columns] - mean[:columns]) / std[:columns])
        scaled[~np.isfinite(rows[:columns])] = np.nan
        largest = int(np.nanargmax(scaled)) % model.n
        value = samples[row - (int(np.nanargmax(scaled)) // model.n), largest]
        raise SampleOverflow(
            row,
            "point %s is %.3g, too far from its mean %g"
            % (point_name(largest, model.points), value, mean[largest]),
        )

    @property
    def state(self) -> StreamState:
        """What the stream carries, as a `StreamState` (its `to_dict` is plain JSON)."""
        rules = self._current_rules()
        rule = self.model.rule
        statistics = self.model.statistics
        smoothed = None
        carry = self._carry
        if rule.smoothing is not None:
            smoothed = tuple(
                None if math.isnan(value) else float(value) for value in self._smoothed
            )
        return StreamState(
            points=self.model.n,
            lags=self.model.memory,
            smoothing=rule.smoothing,
            seen=self._seen,
            history=tuple(tuple(row) for row in self._history.tolist()),
            smoothed=smoothed,
            runs=_by_statistic(rules, "above", statistics),
            below=_by_statistic(rules, "below", statistics) if rule.latches else None,
            active=_by_statistic(rules, "on", statistics) if rule.latches else None,
            missing=None if carry.pattern == 0 and carry.ratios is None else carry.to_dict(),
            quality=None if self._quality is None else self._quality.state,
        )

    def _restore(self, given: Union[StreamState, Mapping[str, Any]]) -> None:
        """Takes up a state of a stream of this model; ValueError for any other."""
        model = self.model
        rule = model.rule
        try:
            state = given if isinstance(given, StreamState) else StreamState.from_dict(given)
        except StateRefused as refused:
            _state_error(refused.why)
        if state.points != model.n:
            _state_error("it is of %r points, the model of %d" % (state.points, model.n))
        if state.lags != model.memory:
            _state_error("it is of %r lags, the model of %d" % (state.lags, model.memory))
        if state.smoothing != rule.smoothing:
            _state_error(
                "it was smoothed with %r, the model smooths with %r"
                % (state.smoothing, rule.smoothing)
            )
        if any(len(row) != model.n for row in state.history):
            _state_error("its history is not rows of %d numbers" % model.n)
        history = np.array(state.history, dtype=float).reshape(-1, model.n)
        needed = min(model.memory, state.seen)
        if len(history) != needed:
            _state_error("its history holds %d rows where %d are needed" % (len(history), needed))
        if not model._kernel.takes_missing and not np.isfinite(history).all():
            _state_error("its history misses points, which a %s model does not take" % model.kind)
        count = model._kernel.smoothed
        smoothed = (math.nan,) * count
        if rule.smoothing is not None:
            if state.smoothed is None or len(state.smoothed) != count:
                _state_error("its smoothed statistics are not the %d of the model" % count)
            smoothed = tuple(math.nan if value is None else value for value in state.smoothed)
        for level in LEVELS:
            # The runs under the limits and the alarms on are read of the runs' statistics.
            if sorted(state.runs[level]) != sorted(model.statistics):
                _state_error(
                    "its runs are of %s, the model's statistics %s"
                    % (", ".join(state.runs[level]), ", ".join(model.statistics))
                )
        if not rule.latches and state.below is not None:
            _state_error(
                "it is of an alarm rule with an off-delay or a deadband, the model's has none"
            )
        rules = {
            level: state.rule_state(level, rule.persistence, model.statistics) for level in LEVELS
        }
        quality = None
        if rule.quality is not None:
            try:
                quality = rule.quality.checker(state.quality)
            except ValueError as error:
                _state_error(str(error))
        self._seen, self._history, self._smoothed, self._rules = (
            state.seen,
            history,
            smoothed,
            rules,
        )
        self._carry = MissingCarry.from_dict(state.missing)
        self._quality = quality


def _weighed_phi(
    model: "Model", t2: np.ndarray, q: np.ndarray, phi: np.ndarray, limits: Any
) -> np.ndarray:
    """φ of rows whose 99% limits of Q and T² are not the model's weighed by the limits that
    apply to them (Q / Q99 + T² / T²99 of the row's limits), the others' φ as the native
    statistics gave it."""
    q99, t99 = model.limits[("q", 99)], model.limits[("t2", 99)]
    if q99 is None or t99 is None:
        return phi
    q_ratio, t_ratio = limits.ratio("q", 99), limits.ratio("t2", 99)
    other = (q_ratio != 1.0) | (t_ratio != 1.0)
    if not other.any():
        return phi
    phi = np.array(phi)
    phi[other] = q[other] / (q99 * q_ratio[other]) + t2[other] / (t99 * t_ratio[other])
    return phi
