"""A canonical variate monitoring model (Russell, Chiang and Braatz, "Fault detection in
industrial processes using canonical variate analysis and dynamic principal component
analysis", Chemometrics and Intelligent Laboratory Systems 51, 2000), fitted and monitored on
the numerical core.

    model = pcatrain.fit_cva(X, past=3, future=3)      # states by AIC
    model = model.calibrate([normal_1, normal_2], false_alarms=0.01, alarm_on=["tr2"])
    result = model.monitor(samples)
    result.statistics                                   # ("ts2", "tr2", "q")

A window is `past + future` consecutive samples of a run, scaled by the training means and
standard deviations; its first `past` samples are the past vector p (q = n·past values,
oldest first). The fit (`_native.canonical_fit`) takes the canonical correlations of the past
and future vectors, J = Vᵀ·Σpp^-½ maps a past vector to its canonical variates c = J·p, and the
first k are the states. The statistics of a sample are those of the past vector ending at it:
`ts2` = Σ_(i<k) cᵢ² (T² of the states), `tr2` = Σ_(i≥k) cᵢ² (T² of the residual canonical
variates) and `q` = ‖p − J_kᵀ·c_k‖², the first past − 1 samples of a run having none.

Contributions are the reconstruction-based contributions of Alcala and Qin (Automatica 45,
2009) to the three indices as quadratic forms pᵀ·M·p of the past vector (M = J_kᵀJ_k, J_rᵀJ_r
and (I − J_kᵀJ_k)ᵀ(I − J_kᵀJ_k)), as Jiang, Huang, Zhu, Yang and Braatz, "Canonical variate
analysis-based contributions for fault identification", Journal of Process Control 26 (2015)
17-25, carry them over to CVA: (ξᵀ·M·p)² / (ξᵀ·M·ξ) for each column ξ of the identity, each
point's contribution summed over its lags.

The monitor file of a canonical variate model is of its own kind ("pcatrain cva monitor"):
the fit's parameters at full precision, the model's own limits, the points and the rule.
"""

import json
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple

import numpy as np

from ..chunked.canonical import check_windows
from ..chunked.setup import is_dask_collection
from ..record import LEVELS
from .base import MonitorModel
from .calibration import Calibration
from .files import calibration_dict, calibration_of
from .results import Contributions, SampleMonitoring, sample_index
from .samples import is_table
from .settings import Rule
from .statistics import CVA_STATISTICS
from .stream import Stream

FORMAT = "pcatrain cva monitor"
VERSION = 1
KEYS = (
    "format",
    "version",
    "points",
    "past",
    "future",
    "states",
    "windows",
    "smoothing",
    "persistence",
    "off_delay",
    "deadband",
    "alarm_on",
    "limits",
    "calibration",
    "parameters",
)
# The fit's arrays, in the order the file lists them.
ARRAYS = ("mean", "std", "past_mean", "correlations", "aic", "transform")


def _frozen(values: Any) -> np.ndarray:
    values = np.array(values, dtype=float)
    values.flags.writeable = False
    return values


def _refuse(why: str) -> NoReturn:
    raise ValueError("not a canonical variate monitor file: %s" % why)


def check_count(value: object, what: str, least: int = 1) -> int:
    """A whole number of at least `least`; ValueError naming `what` otherwise."""
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, float, np.number))
        or not float(value).is_integer()
        or value < least
    ):
        raise ValueError("%s must be a whole number of %d or more, not %r" % (what, least, value))
    return int(value)


@dataclass(frozen=True, eq=False)
class CVAParameters:
    """A canonical variate model's fitted parameters: `n` points, `past` and `future` samples
    of the windows, `states` k, `windows` (N, the training windows), `mean` and `std` (per
    point), `past_mean` (the windows' mean of each past column, scaled units, oldest lag
    first), `correlations` (the canonical correlations, descending), `transform` (J, q × q),
    `aic` (AIC(k) of the one-step predictor, k = 1 … q) and `limits` ((statistic, level) to
    the fit's own limit, or None: F-distribution limits of ts2 and tr2, Jackson and
    Mudholkar's of q). Every array is read-only."""

    n: int
    past: int
    future: int
    states: int
    windows: int
    mean: np.ndarray
    std: np.ndarray
    past_mean: np.ndarray
    correlations: np.ndarray
    transform: np.ndarray
    aic: np.ndarray
    limits: Mapping[Tuple[str, int], Optional[float]]
    _forms: Dict[str, np.ndarray] = field(init=False, repr=False, default_factory=dict)

    def __post_init__(self) -> None:
        q = self.n * self.past
        for name in ARRAYS:
            object.__setattr__(self, name, _frozen(getattr(self, name)))
        shapes = {
            "mean": (self.n,),
            "std": (self.n,),
            "past_mean": (q,),
            "aic": (q,),
            "transform": (q, q),
        }
        for name, shape in shapes.items():
            if getattr(self, name).shape != shape:
                raise ValueError(
                    "the %s are of shape %s, not %s" % (name, getattr(self, name).shape, shape)
                )
        if not 1 <= self.states <= q:
            raise ValueError(
                "states must lie in 1 … %d (the past dimension), not %r" % (q, self.states)
            )
        if not (self.std > 0).all():
            raise ValueError("the standard deviations must be positive")
        for name in ARRAYS:
            if name != "aic" and not np.isfinite(getattr(self, name)).all():
                raise ValueError("the %s are not all finite numbers" % name.replace("_", " "))

    @property
    def width(self) -> int:
        """q, the past dimension."""
        return self.n * self.past

    @classmethod
    def from_fit(cls, fit: Mapping[str, Any]) -> "CVAParameters":
        """The parameters of `_native.canonical_fit`'s result."""
        return cls(
            n=int(fit["points"]),
            past=int(fit["past"]),
            future=int(fit["future"]),
            states=int(fit["states"]),
            windows=int(fit["windows"]),
            mean=fit["mean"],
            std=fit["std"],
            past_mean=fit["past_mean"],
            correlations=fit["correlations"],
            transform=fit["transform"],
            aic=fit["aic"],
            limits={key: _limit(value) for key, value in fit["limits"].items()},
        )

    def forms(self) -> Dict[str, np.ndarray]:
        """The quadratic forms M of the three statistics in the past vector: ts2 = pᵀ·M·p
        and alike (computed once)."""
        if not self._forms:
            J, k = self.transform, self.states
            residual = np.eye(self.width) - J[:k].T @ J[:k]
            self._forms.update(ts2=J[:k].T @ J[:k], tr2=J[k:].T @ J[k:], q=residual.T @ residual)
        return self._forms

    def to_dict(self) -> Dict[str, Any]:
        """The arrays as plain lists."""
        return {name: getattr(self, name).tolist() for name in ARRAYS}


def _limit(value: Any) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) and value > 0 else None


class CVAKernel:
    """`native` is the `pcatrain._native.CanonicalStatistics` of a model, built where first
    used (the native object does not pickle)."""

    smoothed = 3
    checked = CVA_STATISTICS
    # A sample that misses a point has no statistics to give: it is refused.
    takes_missing = False

    def __init__(self, parameters: CVAParameters, smoothing: Optional[float]) -> None:
        self._arguments = (
            parameters.mean,
            parameters.std,
            parameters.past_mean,
            parameters.transform,
            parameters.states,
            parameters.past,
            smoothing,
        )
        self._native: Any = None

    @property
    def native(self) -> Any:
        if self._native is None:
            from .._native import CanonicalStatistics

            self._native = CanonicalStatistics(*self._arguments)
        return self._native

    def advance(
        self,
        samples: np.ndarray,
        history: Optional[np.ndarray],
        seen: int,
        smoothed: Sequence[float],
    ) -> Tuple[Dict[str, np.ndarray], Optional[Tuple[float, ...]]]:
        """({"ts2", "tr2", "q"}, the smoothed statistics after the samples, or None)."""
        ts2, tr2, q, after = self.native.advance(samples, history, seen, tuple(smoothed))
        return {"ts2": ts2, "tr2": tr2, "q": q}, after

    def __getstate__(self) -> Dict[str, Any]:
        return {"_arguments": self._arguments, "_native": None}


class CVAMonitoring(SampleMonitoring):
    """The statistics of m samples in memory under a canonical variate model: `ts2`, `tr2`
    and `q` (see `pcatrain.monitoring.canonical`), with the states, the points'
    contributions, the summary and the control chart."""

    default_method = "rbc"

    @property
    def states(self) -> np.ndarray:
        """The m×k states of the samples (NaN where a sample has no statistics)."""
        native = self.model._kernel.native
        return native.states(self.samples, self.history, self.start)

    def past_vector(self, i: int) -> np.ndarray:
        """The scaled, centred past vector of sample i (oldest lag first), as the model reads
        it; ValueError for a sample that has no statistics."""
        parameters = self.model.parameters
        i = sample_index(i, len(self))
        lags = parameters.past - 1
        history = self.history if self.history is not None else self.samples[:0]
        rows = np.concatenate([history, self.samples[: i + 1]])[-(lags + 1) :]
        if len(rows) < lags + 1:
            raise ValueError(
                "sample %d has no statistics: a past of %d samples needs the %d before it"
                % (i, lags + 1, lags)
            )
        scaled = (rows - parameters.mean) / parameters.std
        return scaled.reshape(-1) - parameters.past_mean

    def contributions(self, i: int, method: Optional[str] = None) -> Contributions:
        """The reconstruction-based contributions of the points to ts2, tr2 and q of sample i
        (see `pcatrain.monitoring.canonical`); `method` is "rbc" (or None)."""
        if method not in (None, "rbc"):
            raise ValueError(
                "the contributions of a canonical variate model are 'rbc', not %r" % (method,)
            )
        i = sample_index(i, len(self))
        p = self.past_vector(i)
        parameters = self.model.parameters
        parts = {}
        for statistic, M in parameters.forms().items():
            diagonal = np.diag(M)
            with np.errstate(invalid="ignore", divide="ignore"):
                columns = np.where(diagonal > 1e-12, (M @ p) ** 2 / diagonal, 0.0)
            parts[statistic] = columns.reshape(parameters.past, parameters.n).sum(axis=0)
        limits = {statistic: self.limit(statistic) for statistic in self.statistics}
        values = {statistic: float(getattr(self, statistic)[i]) for statistic in self.statistics}
        time = self.times[i] if self.times is not None else None
        return Contributions(self.model.point_names(), i, time, parts, limits, "rbc", values)


@dataclass(frozen=True, eq=False)
class CVAModel(MonitorModel):
    """A canonical variate monitoring model: `parameters` (`CVAParameters`), `rule` (its
    monitoring rule: smoothing, alarm rule, calibrated limits; no lags, the past vector being
    the model's own) and `points` (names in the model's order, or None). `statistics` are
    ("ts2", "tr2", "q"); `limits` maps (statistic, level) to the limit in force. The model is
    made by `fit_cva`, `load` or `from_text`; it calibrates, monitors, streams and saves as a
    PCA model does (`MonitorModel`)."""

    parameters: CVAParameters
    rule: Rule = field(default_factory=Rule)
    points: Optional[Tuple[str, ...]] = None
    _limits: Dict[Tuple[str, int], Optional[float]] = field(init=False, repr=False)
    _kernel: CVAKernel = field(init=False, repr=False)

    statistics = CVA_STATISTICS
    monitoring_class = CVAMonitoring
    kind = "CVA"

    def __post_init__(self) -> None:
        if isinstance(self.rule, Rule) and self.rule.lags:
            raise ValueError(
                "a canonical variate model reads its past of %d samples, not lags"
                % self.parameters.past
            )
        self._check_parts(CVAParameters)

    @property
    def n(self) -> int:
        return self.parameters.n

    @property
    def memory(self) -> int:
        """The rows before a sample that its statistics read: past − 1."""
        return self.parameters.past - 1

    @property
    def dimension(self) -> int:
        """k, the states."""
        return self.parameters.states

    def dimension_text(self) -> str:
        parameters = self.parameters
        return "CVA, past %d, future %d, %d states" % (
            parameters.past,
            parameters.future,
            parameters.states,
        )

    def fitted_limits(self) -> Mapping[Tuple[str, int], Optional[float]]:
        return self.parameters.limits

    def make_kernel(self, limits: Mapping[Tuple[str, int], Optional[float]]) -> CVAKernel:
        return CVAKernel(self.parameters, self.rule.smoothing)

    def column_scaling(self) -> Tuple[np.ndarray, np.ndarray]:
        past = self.parameters.past
        return np.tile(self.parameters.mean, past), np.tile(self.parameters.std, past)

    def monitor(self, X: Any, times: Optional[Sequence[Any]] = None) -> CVAMonitoring:
        """The statistics ts2, tr2 and q of the samples X (an m×n array in the model's point
        order, or a table whose columns include its points), as `Model.monitor` gives a PCA
        model's; the first past − 1 rows have none (NaN)."""
        if is_dask_collection(X):
            raise ValueError(
                "a canonical variate model monitors samples in memory or as a stream "
                "(model.stream()), not a Dask array"
            )
        self._warn_of_uncalibrated_smoothing()
        result = Stream(self).push(X, times)
        assert isinstance(result, CVAMonitoring)
        return result

    # --- the monitor file -------------------------------------------------------------------

    def monitor_file(self) -> "CVAMonitorFile":
        return CVAMonitorFile(self.parameters, self.points, self.rule)

    @classmethod
    def load(cls, path: Any, points: Optional[Sequence[str]] = None) -> "CVAModel":
        """The model of a canonical variate monitor file (written by `save`)."""
        with open(path, encoding="utf-8") as handle:
            return cls.from_text(handle.read(), points)

    @classmethod
    def from_text(cls, text: str, points: Optional[Sequence[str]] = None) -> "CVAModel":
        """The model of a canonical variate monitor file's text."""
        content = CVAMonitorFile.from_text(text)
        if content is None:
            _refuse("its format is not %r" % FORMAT)
        chosen = content.points if points is None else tuple(str(p) for p in points)
        return cls(content.parameters, content.rule, chosen)

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        parameters = self.parameters
        arrays = tuple(getattr(parameters, name) for name in ARRAYS)
        return (type(self).__name__, parameters.states, arrays, self.rule, self.points)

    def __repr__(self) -> str:
        rule = self.rule
        extra = "".join(
            ", %s" % part
            for part in (
                "smoothing = %g" % rule.smoothing if rule.smoothing is not None else "",
                "persistence = %d" % rule.persistence if rule.persistence > 1 else "",
                "off_delay = %d" % rule.off_delay if rule.off_delay > 1 else "",
                "deadband = %g" % rule.deadband if rule.deadband else "",
                "calibrated" if rule.calibration is not None else "",
            )
            if part
        )
        parameters = self.parameters
        return "CVAModel(%d points, past %d, future %d, %d states%s)" % (
            self.n,
            parameters.past,
            parameters.future,
            parameters.states,
            extra,
        )


@dataclass(frozen=True)
class CVAMonitorFile:
    """The content of a canonical variate monitor file:

        {"format": "pcatrain cva monitor", "version": 1, "points": [...] or null,
         "past": 3, "future": 3, "states": 25, "windows": 495,
         "smoothing": null, "persistence": 1, "alarm_on": null,
         ("off_delay": 6, "deadband": 0.1: only when the rule has them)
         "limits": {"ts2": {"95": ..., "99": ...}, "tr2": {...}, "q": {...}},
         "calibration": null or {...},
         "parameters": {"mean": [...], "std": [...], "past_mean": [...], "correlations": [...],
                        "aic": [...], "transform": [[...], ...]}}

    The numbers are written as the shortest text that reads back as the same double, so the
    file's model monitors to the last bit as the fitted one; `limits` are the fit's own (null
    where it has none)."""

    parameters: CVAParameters
    points: Optional[Tuple[str, ...]]
    rule: Rule

    def to_dict(self) -> Dict[str, Any]:
        parameters = self.parameters
        content: Dict[str, Any] = {
            "format": FORMAT,
            "version": VERSION,
            "points": None if self.points is None else list(self.points),
            "past": parameters.past,
            "future": parameters.future,
            "states": parameters.states,
            "windows": parameters.windows,
            "smoothing": self.rule.smoothing,
            "persistence": self.rule.persistence,
        }
        # Written only when the rule has them, as in a PCA monitor file.
        if self.rule.off_delay > 1:
            content["off_delay"] = self.rule.off_delay
        if self.rule.deadband:
            content["deadband"] = self.rule.deadband
        content.update(
            {
                "alarm_on": None if self.rule.alarm_on is None else list(self.rule.alarm_on),
                "limits": {
                    statistic: {
                        str(level): parameters.limits.get((statistic, level)) for level in LEVELS
                    }
                    for statistic in CVA_STATISTICS
                },
                "calibration": calibration_dict(self.rule.calibration),
                "parameters": {name: getattr(parameters, name).tolist() for name in ARRAYS},
            }
        )
        return content

    def to_text(self) -> str:
        """The file's JSON text (without a final newline): indented one space a level, each
        array on a line of its own (the transform one row a line)."""
        content = self.to_dict()
        arrays = content.pop("parameters")
        text = json.dumps(content, indent=1, allow_nan=False)
        lines = [
            '  "%s": %s' % (name, json.dumps(arrays[name], allow_nan=False)) for name in ARRAYS[:-1]
        ]
        rows = ",\n".join("   " + json.dumps(row, allow_nan=False) for row in arrays["transform"])
        lines.append('  "transform": [\n%s\n  ]' % rows)
        return text[: -len("\n}")] + ',\n "parameters": {\n%s\n }\n}' % ",\n".join(lines)

    @classmethod
    def from_dict(cls, content: Mapping[str, Any]) -> "CVAMonitorFile":
        if content.get("format") != FORMAT:
            _refuse("its format is %r, not %r" % (content.get("format"), FORMAT))
        if content.get("version") != VERSION:
            _refuse(
                "version %r, where this pcatrain reads version %d"
                % (content.get("version"), VERSION)
            )
        unknown = sorted(set(content) - set(KEYS))
        if unknown:
            _refuse("unknown members %s" % ", ".join(unknown))
        points = content.get("points")
        if points is not None and not (
            isinstance(points, list) and all(isinstance(point, str) for point in points)
        ):
            _refuse("its points are not a list of names")
        arrays = content.get("parameters")
        if not isinstance(arrays, dict) or set(arrays) != set(ARRAYS):
            _refuse("its parameters are not the lists of %s" % ", ".join(ARRAYS))
        limits: Dict[Tuple[str, int], Optional[float]] = {}
        given = content.get("limits")
        if not isinstance(given, dict):
            _refuse("its limits are not an object")
        for statistic in CVA_STATISTICS:
            levels = given.get(statistic)
            if not isinstance(levels, dict):
                _refuse("it lacks the limits of %s" % statistic)
            for level in LEVELS:
                value = levels.get(str(level))
                if value is not None and not isinstance(value, (int, float)):
                    _refuse("its %d%% limit of %s is %r" % (level, statistic, value))
                limits[(statistic, level)] = _limit(value)
        try:
            n = len(arrays["mean"])
            past = check_count(content.get("past"), "past")
            parameters = CVAParameters(
                n=n,
                past=past,
                future=check_count(content.get("future"), "future"),
                states=check_count(content.get("states"), "states"),
                windows=check_count(content.get("windows"), "the windows"),
                mean=arrays["mean"],
                std=arrays["std"],
                past_mean=arrays["past_mean"],
                correlations=arrays["correlations"],
                transform=arrays["transform"],
                aic=np.array([math.inf if value is None else value for value in arrays["aic"]]),
                limits=limits,
            )
        except (TypeError, ValueError) as error:
            _refuse(str(error))
        calibration: Optional[Calibration] = calibration_of(
            content.get("calibration"), CVA_STATISTICS
        )
        alarm_on = content.get("alarm_on")
        if alarm_on is not None and not (
            isinstance(alarm_on, list) and all(isinstance(name, str) for name in alarm_on)
        ):
            _refuse("its alarm_on is not a list of statistics")
        rule = Rule(
            smoothing=content.get("smoothing"),
            persistence=content.get("persistence", 1),
            calibration=calibration,
            alarm_on=None if alarm_on is None else tuple(alarm_on),
            off_delay=content.get("off_delay", 1),
            deadband=content.get("deadband", 0.0),
        )
        return cls(parameters, None if points is None else tuple(points), rule)

    @classmethod
    def from_text(cls, text: str) -> Optional["CVAMonitorFile"]:
        """The file of a text, or None when the text is no canonical variate monitor file."""
        try:
            content = json.loads(text)
        except (ValueError, RecursionError):
            return None
        if not isinstance(content, dict) or content.get("format") != FORMAT:
            return None
        return cls.from_dict(content)


# --- the fit ----------------------------------------------------------------------------------


def _runs(X: Any, points: Optional[Sequence[str]]) -> Tuple[List[np.ndarray], Optional[List[str]]]:
    """The runs of X (one m×n array or table, or a list of them) as float arrays, with the
    points of a table's columns when not given."""
    items = list(X) if isinstance(X, (list, tuple)) and X and _is_run(X[0]) else [X]
    runs = []
    for item in items:
        if is_table(item):
            if points is None:
                points = [str(column) for column in item.columns]
            item = item[list(points)].to_numpy(dtype=float)
        run = np.asarray(item, dtype=float)
        if run.ndim != 2:
            raise ValueError("a run of samples is an m×n array, not of %d dimensions" % run.ndim)
        runs.append(np.ascontiguousarray(run))
    widths = {run.shape[1] for run in runs}
    if len(widths) != 1:
        raise ValueError(
            "the runs are of %s points: every run holds the same points"
            % " and ".join(str(width) for width in sorted(widths))
        )
    return runs, None if points is None else [str(point) for point in points]


def _is_run(value: Any) -> bool:
    return is_table(value) or np.ndim(value) == 2


def check_fit_arguments(past: object, future: object, states: object) -> Tuple[int, int]:
    """(past, future), checked; ValueError naming the argument."""
    past = check_count(past, "past")
    future = check_count(future, "future")
    if states is not None:
        check_count(states, "states")
    return past, future


def _unfit(runs: Sequence[np.ndarray], points: Optional[Sequence[str]]) -> None:
    """LinAlgError naming a sample that is not a finite number, or a point that never
    changes, as `fit` names them."""
    from ..matrix import never_changes, not_finite

    for run in runs:
        finite = np.isfinite(run)
        if not finite.all():
            row, column = (int(index[0]) for index in np.nonzero(~finite))
            raise np.linalg.LinAlgError(not_finite(row, column, float(run[row, column]), points))
    everything = np.vstack(runs)
    constant = np.flatnonzero(np.ptp(everything, axis=0) == 0)
    if constant.size:
        raise np.linalg.LinAlgError(
            never_changes(constant[0], len(everything), float(everything[0, constant[0]]), points)
        )


def fit_cva(
    X: Any,
    past: int = 3,
    future: int = 3,
    states: Optional[int] = None,
    points: Optional[Sequence[str]] = None,
) -> CVAModel:
    """Fits a canonical variate model to the normal samples X: one run (an m×n array, or a
    table whose columns name the points) or a list of runs of the same points (windows never
    straddle two runs), or a Dask array chunked by rows (trained where its chunks live, by
    the passes of PCA training: `pcatrain.chunked.canonical`).

    `past` and `future` are the samples of the past and future vectors; `states` the number
    of states, or None for the count that minimizes Akaike's criterion of the one-step
    predictor. ValueError for a past or future below 1, states beyond the past dimension
    n·past, fewer samples than the past dimension (or no more windows than it) and runs of
    different points; `numpy.linalg.LinAlgError` naming a sample that is not a finite number
    or a point that never changes, and for singular past or future covariances."""
    past, future = check_fit_arguments(past, future, states)
    if is_dask_collection(X):
        from ..chunked.canonical import fitted_canonical

        if points is None:
            points = getattr(X, "points", None)
        fit = fitted_canonical(X, past, future, states)
        parameters = CVAParameters.from_fit(fit)
        return CVAModel(parameters, Rule(), None if points is None else tuple(points))
    from .._native import (
        canonical_fit,
        column_statistics,
        merge_column_statistics,
        merge_cross_products,
        window_products,
    )

    runs, points = _runs(X, points)
    n = runs[0].shape[1]
    if states is not None and int(states) > n * past:
        raise ValueError(
            "states must lie in 1 … %d (the past dimension), not %r" % (n * past, states)
        )
    check_windows([len(run) for run in runs], n, past, future)
    _unfit(runs, points)
    columns: Optional[Dict[str, Any]] = None
    for run in runs:
        part = column_statistics(run)
        columns = part if columns is None else merge_column_statistics(columns, part)
    products: Optional[Dict[str, Any]] = None
    for run in runs:
        if len(run) < past + future:
            continue
        assert columns is not None
        part = window_products(run, columns, past + future)
        products = part if products is None else merge_cross_products(products, part)
    if columns is None or products is None:
        raise ValueError("no run holds past + future = %d samples" % (past + future))
    fit = canonical_fit(columns, products, past, future, None if states is None else int(states))
    parameters = CVAParameters.from_fit(fit)
    return CVAModel(parameters, Rule(), None if points is None else tuple(points))
