"""A trained PCA monitoring model: its fitted parameters, its monitoring rule and its points.

A `Model` is three immutable parts: `parameters` (the fitted parameters, `PCAParameters`:
from the record, as a downstream monitor reads it, the 3-decimal means, standard deviations,
loadings (`selectVec`) and eigenvalues (`featValue`), and the record's limits; it is never
refitted), `rule` (the monitoring rule, `Rule`: the lags of a dynamic model, whose record is
that of the lag-augmented samples, the smoothing of its statistics, its alarm rule (persistence,
off-delay, deadband) and the limits calibrated on normal operation) and `points` (the names of the
points, or None). `replace` makes a model with some of them changed.

    model = pcatrain.Model.load("model.json", points=["FI103.PV", "TI201.PV", "TI203.PV"])
    result = model.monitor(samples)
    print(result.summary())

`calibrate` gives a model with calibrated limits; `save` writes the model, with the record
text unchanged, as a monitor file that `Model.load` reads back. `stream()` monitors samples as
they come.
"""

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ..chunked.setup import is_dask_collection
from ..chunked.training import full_precision
from ..host.siblings import training_module
from ..matrix import (
    augmented,
    check_dimensions,
    check_lags,
    column_names,
    fewer_samples_than_points,
    never_changes,
    not_finite,
    too_few_samples,
)
from ..record import Parameters, variance_target
from .base import MonitorModel
from .budget import runs_of, split_runs
from .calibration import (
    SuspectNormalSamplesWarning,
    check_method,
    check_not_frozen,
    check_statistics_vary,
    suspect_normal_samples,
)
from .files import MonitorFile, other_kind
from .kernel import Kernel
from .missing import check_most_missing
from .parameters import PCAParameters
from .patterns import CalibrationSamples, PatternLimits
from .quality import Quality
from .results import Monitoring, Results
from .samples import is_table
from .settings import Rule, UncalibratedSmoothingWarning
from .statistics import PCA_STATISTICS
from .stream import EXTREME, RecordOverflow, SampleOverflow, Stream, StreamState

__all__ = [
    "EXTREME",
    "Model",
    "RecordOverflow",
    "Rule",
    "SampleOverflow",
    "SuspectNormalSamplesWarning",
    "UncalibratedSmoothingWarning",
    "fit",
]

Record = Union[str, bytes, Mapping[str, Any]]


@dataclass(frozen=True, eq=False)
class Model(MonitorModel):
    """A PCA monitoring model: `parameters` (its fitted parameters), `rule` (its monitoring
    rule) and `points` (the names of the points its samples hold, in record order, or None
    when not known). Each part is immutable; `replace` gives a model with parts changed.

    `n` is the number of points (a model of L lags has (L + 1)·n columns), `limits` the
    mapping from (statistic, level) to the limit in force, or None where there is none: the
    record's (-1 or NaN there meaning none), or those of the rule's calibration, and `record`
    the record text.
    """

    parameters: PCAParameters
    rule: Rule = field(default_factory=Rule)
    points: Optional[Tuple[str, ...]] = None
    # The limits in force and the native statistics, derived from the parts; package-internal.
    _limits: Dict[Tuple[str, int], Optional[float]] = field(init=False, repr=False)
    _kernel: Kernel = field(init=False, repr=False)
    _patterns: Optional[PatternLimits] = field(init=False, repr=False, default=None)
    _shares: Dict[float, "Model"] = field(init=False, repr=False, default_factory=dict)

    statistics = PCA_STATISTICS
    monitoring_class = Monitoring
    kind = "PCA"

    def __post_init__(self) -> None:
        if not isinstance(self.parameters, PCAParameters):
            raise TypeError("parameters must be PCAParameters, not %r" % (self.parameters,))
        if not isinstance(self.rule, Rule):
            raise TypeError("rule must be a Rule, not %r" % (self.rule,))
        columns, lags = self.parameters.columns, self.rule.lags
        if columns % (lags + 1):
            raise ValueError(
                "a record of %d columns is no model of %d lags: its columns are %d lags of "
                "the same points" % (columns, lags, lags + 1)
            )
        rule = self.rule
        n = columns // (lags + 1)
        if rule.quality is not None and rule.quality.n != n:
            raise ValueError(
                "the quality check is of %d points, the model of %d" % (rule.quality.n, n)
            )
        calibration = rule.calibration
        kept = None if calibration is None else calibration.kept
        if kept is not None and kept.samples.shape[1] != n:
            raise ValueError(
                "the calibration kept samples of %d points, the model has %d"
                % (kept.samples.shape[1], n)
            )
        self._check_parts(PCAParameters)

    def _pattern_limits(self) -> PatternLimits:
        """The limits of patterns of missing points under this model, made on first use."""
        patterns = self._patterns
        if patterns is None:
            patterns = PatternLimits(self)
            object.__setattr__(self, "_patterns", patterns)
        return patterns

    # --- making models --------------------------------------------------------------------

    @classmethod
    def from_record(
        cls,
        record: Record,
        points: Optional[Sequence[str]] = None,
        lags: int = 0,
        kept: bool = True,
    ) -> "Model":
        """The model of a record: the text returned by `pca`, `main` or `clearmain` (with its
        cleaning counts), or the decoded mapping. An error report of `clearmain` raises
        ValueError carrying the report's message, and so does anything that is not a record.
        `points` names the model's points in record order, when known; `lags` is the number
        of lags of a record trained on lag-augmented samples. With `kept` False the model is
        read for monitoring only: it keeps no record text, and the record's members that
        monitoring never reads (the n×n eigenvectors) are skipped unread."""
        rule = Rule(lags=lags)
        names = _names_for_messages(points, rule.lags)
        parameters = PCAParameters.from_record(record, names, kept=kept)
        return cls(parameters, rule, None if points is None else tuple(points))

    @classmethod
    def load(
        cls,
        path: Any,
        points: Optional[Sequence[str]] = None,
        lags: Optional[int] = None,
        kept: bool = True,
    ) -> "Model":
        """The model of a monitor file (written by `save`) or of a bare record file. `points`
        names the points (a monitor file's own names otherwise); `lags` is the lags of a bare
        record's model (0 unless given), and must agree with a monitor file's; `kept` False
        reads it for monitoring only (see `from_record`)."""
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        return cls.from_text(text, points, lags, kept)

    @classmethod
    def from_text(
        cls,
        text: str,
        points: Optional[Sequence[str]] = None,
        lags: Optional[int] = None,
        kept: bool = True,
    ) -> "Model":
        """The model of a monitor file's or a bare record file's text, read as `load` reads
        the file."""
        content = MonitorFile.from_text(text)
        other = other_kind(text) if content is None else None
        if other is not None:
            raise ValueError(
                "a %s file is no PCA model's: read it with pcatrain.load, which reads every "
                "kind of monitor file" % other
            )
        if content is None:
            return cls.from_record(
                text.strip(), points=points, lags=0 if lags is None else lags, kept=kept
            )
        if lags is not None and check_lags(lags) != content.rule.lags:
            raise ValueError(
                "the monitor file's model has %d lags, not %d" % (content.rule.lags, lags)
            )
        if points is None:
            points = content.points
        names = _names_for_messages(points, content.rule.lags)
        parameters = PCAParameters.from_record(content.record, names, content.parameters, kept)
        return cls(parameters, content.rule, None if points is None else tuple(points))

    def calibrate(
        self,
        normal: Any,
        smoothing: Optional[float] = None,
        method: str = "quantile",
        persistence: Optional[int] = None,
        off_delay: Optional[int] = None,
        deadband: Optional[float] = None,
        quality: Any = "auto",
        most_missing: Optional[float] = None,
        *,
        false_alarms: Optional[float] = None,
        alarm_on: Optional[Sequence[str]] = None,
        validate: Any = None,
        interval: Optional[float] = None,
    ) -> "Model":
        """A new Model (the same parameters and lags) whose limits of T², Q and φ at 95 and 99
        are the 0.95 / 0.99 quantiles of its statistics over the normal samples, as
        `MonitorModel.calibrate` sets them (one run or several, a false-alarm budget, held-out
        validation; `persistence`, `off_delay` and `deadband` set the alarm rule). φ of the
        calibrated model is Q / Q99 + T² / T²99 with the calibrated limits (at 95, the index
        weighed by the 95% limits).

        The model keeps up to 2,000 of the complete normal samples, from which the limits of
        samples that miss points are calibrated (`pcatrain.monitoring.patterns`). `quality`
        is the check of frozen and out-of-range values: "auto" learns it from the normal
        samples of the calibration (`Quality.learn`), a mapping gives `Quality.learn` its
        options, a `Quality` is taken as it is and None checks nothing. `most_missing` is the
        share of a sample's points that may be missing (None: this model's).

        ValueError as `MonitorModel.calibrate` raises it, and for normal samples that look
        frozen (more than 5% of them are copies of an earlier one at every point) or whose T²
        or Q does not vary. SuspectNormalSamplesWarning when more than 1% of them have an
        unsmoothed T² or Q above three times the record's 99% limit: spikes, faults or stuck
        sensors, which would raise the calibrated limits."""
        check_method(method)
        given = runs_of(normal, self.n, self.points)
        check_not_frozen(given[0].samples if len(given) == 1 else _stacked(given))
        if isinstance(quality, Mapping) or (isinstance(quality, str) and quality == "auto"):
            runs, _ = split_runs(given, validate, self.n, self.points)
            samples = runs[0].samples if len(runs) == 1 else _joined_runs(runs)
            options = quality if isinstance(quality, Mapping) else {}
            quality = Quality.learn(samples, **options)
        rule = self.rule
        model = self.replace(
            calibration=None,
            quality=quality,
            most_missing=rule.most_missing if most_missing is None else most_missing,
        )
        return model._calibrate(
            normal,
            smoothing,
            method,
            persistence,
            false_alarms,
            alarm_on,
            validate,
            interval,
            off_delay,
            deadband,
        )

    def check_normal(self, member: Any) -> None:
        """Refuses normal samples whose T² or Q does not vary, and warns when their unsmoothed
        T² or Q lies far beyond the record's own limits, which hold for unsmoothed
        statistics (`SuspectNormalSamplesWarning`)."""
        check_statistics_vary(member.pooled["t2"], member.pooled["q"])
        series = member.series
        if self.rule.smoothing is not None:
            plain = self.replace(smoothing=None)
            series = [plain.calibration_series(Stream(plain).push(run)) for run in member.checked]
        t2 = np.concatenate([values["t2"] for values in series])
        q = np.concatenate([values["q"] for values in series])
        why = suspect_normal_samples(t2, q, self.parameters.limits)
        if why:
            # At the caller of `calibrate`, through `_calibrate`.
            warnings.warn(why, SuspectNormalSamplesWarning, stacklevel=4)

    def kept_samples(self, checked: Sequence[np.ndarray]) -> Optional[CalibrationSamples]:
        """The normal samples a calibration keeps for the limits of samples that miss points,
        of the calibration runs as the statistics read them (a refused value NaN)."""
        samples = checked[0] if len(checked) == 1 else _joined_runs(checked)
        return CalibrationSamples.of(samples, self.rule.lags)

    # --- what the parts give --------------------------------------------------------------

    @property
    def n(self) -> int:
        """The number of points."""
        return self.parameters.columns // (self.rule.lags + 1)

    @property
    def memory(self) -> int:
        """The rows before a sample that its statistics read: the lags."""
        return self.rule.lags

    @property
    def dimension(self) -> int:
        """K, the retained components."""
        return self.parameters.k

    def dimension_text(self) -> str:
        return "K = %d" % self.parameters.k

    @property
    def record(self) -> str:
        """The record text of the model's parameters (ValueError for a model read for
        monitoring only, which keeps none)."""
        if self.parameters.record is None:
            raise ValueError("the model was read for monitoring only: it keeps no record text")
        return self.parameters.record

    def fitted_limits(self) -> Mapping[Tuple[str, int], Optional[float]]:
        """The record's limits."""
        return self.parameters.limits

    def make_kernel(self, limits: Mapping[Tuple[str, int], Optional[float]]) -> Kernel:
        rule = self.rule
        return Kernel(self.parameters, limits, rule.lags, rule.smoothing, rule.most_missing)

    def column_scaling(self) -> Tuple[np.ndarray, np.ndarray]:
        return self.parameters.mean, self.parameters.std

    def calibration_series(self, result: Any) -> Dict[str, np.ndarray]:
        """T² and Q of a run: φ's limit is the quantile of Q / Q-limit + T² / T²-limit with
        the calibrated limits of its level."""
        return {"t2": np.asarray(result.t2), "q": np.asarray(result.q)}

    def compared_series(
        self,
        series: Mapping[str, np.ndarray],
        limits: Mapping[Tuple[str, int], float],
        statistic: str,
        level: int,
    ) -> np.ndarray:
        if statistic == "phi":
            return series["q"] / limits[("q", level)] + series["t2"] / limits[("t2", level)]
        return series[statistic]

    def column_names(self) -> List[str]:
        """The names of the record's columns: the points, and for a lagged model the points
        at each lag after them ("TAG[t-1]", "TAG[t-2]", ...)."""
        return column_names(self.point_names(), self.rule.lags)

    # --- monitoring -----------------------------------------------------------------------

    def monitor(
        self,
        X: Any,
        times: Optional[Sequence[Any]] = None,
        most_missing: Optional[float] = None,
    ) -> Results:
        """The monitoring statistics of the samples X (see `Monitoring`).

        X is an m×n array, one row per sample in the model's point order, or a table (such as
        a pandas DataFrame) whose columns include the model's points, in any order. `times`
        gives the samples' time stamps (datetimes or texts) for charts and summaries; a
        table's datetime index is used when `times` is not given. A value that is not a
        finite number (or that the model's quality check refuses) is a missing point: a
        sample with at most `most_missing` of its points missing (None: the model's share,
        by default a quarter; for a model of lags, of its lag-augmented row) gets the
        statistics of the points that report, with the limits of its pattern of missing
        points; a sample beyond that share has none (NaN) and raises no alarm
        (`pcatrain.monitoring.missing`). A model of L lags gives m rows whose first L
        statistics are NaN (they have no L samples before them) and raise no alarm. A Dask
        array chunked by rows gives a `DaskMonitoring`, whose statistics are lazy Dask
        arrays; it takes no missing points.
        """
        model = self._with_share(most_missing)
        if is_dask_collection(X):
            from .chunked import DaskMonitoring

            return DaskMonitoring(model, X, times)
        model._warn_of_uncalibrated_smoothing()
        return Stream(model).push(X, times)

    def stream(
        self,
        state: Union[StreamState, Mapping[str, Any], None] = None,
        most_missing: Optional[float] = None,
    ) -> Stream:
        """A `Stream` of samples under this model, from its start or from a `state` that an
        earlier stream of it gave (a `StreamState`, or its `to_dict` object):
        `stream.push(samples)` gives the statistics of those samples exactly as `monitor`
        gives them for all the samples pushed at once. `most_missing` is as for `monitor`."""
        model = self._with_share(most_missing)
        model._warn_of_uncalibrated_smoothing()
        return Stream(model, state)

    def _with_share(self, most_missing: Optional[float]) -> "Model":
        """This model with another share of missing points (None: itself), kept for the next
        call, so its native statistics and pattern limits are made once."""
        if most_missing is None or most_missing == self.rule.most_missing:
            return self
        share = check_most_missing(most_missing)
        if share not in self._shares:
            self._shares[share] = self.replace(most_missing=share)
        return self._shares[share]

    # --- the monitor file -----------------------------------------------------------------

    def monitor_file(self) -> MonitorFile:
        """The content of this model's monitor file: the record text unchanged, the points
        and the rule (lags, smoothing, calibrated limits, persistence)."""
        parameters = self.parameters
        return MonitorFile(self.record, self.points, self.rule, parameters.precise_dict())

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        # What makes the model, without walking the record's members one by one.
        parameters = self.parameters
        precise = parameters.mean, parameters.std, parameters.loadings, parameters.eigenvalues
        made: Any = parameters.record
        if made is None:  # read for monitoring only: its limits and bands stand for its text
            made = (sorted(parameters.limits.items()), sorted(parameters.lines.items()))
        return (type(self).__name__, made, precise, self.rule, self.points)

    def __repr__(self) -> str:
        rule = self.rule
        extra = "".join(
            ", %s" % part
            for part in (
                "lags = %d" % rule.lags if rule.lags else "",
                "smoothing = %g" % rule.smoothing if rule.smoothing is not None else "",
                "persistence = %d" % rule.persistence if rule.persistence > 1 else "",
                "off_delay = %d" % rule.off_delay if rule.off_delay > 1 else "",
                "deadband = %g" % rule.deadband if rule.deadband else "",
                "calibrated" if rule.calibration is not None else "",
            )
            if part
        )
        return "Model(%d points, K = %d%s)" % (self.n, self.parameters.k, extra)


def _stacked(runs: Sequence[Any]) -> np.ndarray:
    """The samples of several runs one after the other."""
    return np.concatenate([run.samples for run in runs])


def _joined_runs(runs: Sequence[Any]) -> np.ndarray:
    """The samples of several runs (`Run`s or arrays) as one array, a row of NaN between two
    runs so that no window of consecutive samples spans them."""
    arrays = [np.asarray(getattr(run, "samples", run), dtype=float) for run in runs]
    gap = np.full((1, arrays[0].shape[1]), np.nan)
    parts: List[np.ndarray] = []
    for array in arrays:
        if parts:
            parts.append(gap)
        parts.append(array)
    return np.concatenate(parts)


def _names_for_messages(points: Optional[Sequence[Any]], lags: int) -> Optional[Sequence[str]]:
    """The names of the record's columns for the record's own messages, when the points are
    known."""
    if points is None:
        return None
    return _ColumnNames([str(point) for point in points], lags)


class _ColumnNames(Sequence):
    """The names `column_names` gives, each made when a message asks for it: a record need
    not hold the (lags + 1)·n columns its lags and points claim (the model checks that), and
    a file claiming a billion lags must not make a billion names first."""

    def __init__(self, points: List[str], lags: int) -> None:
        self._points, self._lags = points, lags

    def __len__(self) -> int:
        return len(self._points) * (self._lags + 1)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if not -len(self) <= index < len(self):
            raise IndexError("column %d of %d" % (index, len(self)))
        lag, point = divmod(index % len(self), len(self._points))
        return self._points[point] if not lag else "%s[t-%d]" % (self._points[point], lag)


def _table_points(X: Any, points: Optional[Sequence[Any]]) -> Tuple[Any, Optional[Sequence[Any]]]:
    if points is None and is_table(X):
        points = [str(column) for column in X.columns]
    if is_table(X):
        X = X.to_numpy(dtype=float)
    return X, points


def fit(
    X: Any,
    percent: Optional[float] = None,
    points: Optional[Sequence[str]] = None,
    lags: int = 0,
    *,
    components: Optional[int] = None,
) -> Model:
    """Trains a model on the samples X with `PCA_Train.pca` and returns it.

    X is an m×n array (or a table such as a pandas DataFrame, whose columns name the points);
    `percent` is the explained-variance target (such as 0.9), or `components` the number of
    components to retain instead; `points` names the columns. With `lags` L ≥ 1 the model is
    `PCA_Train.pca` of the lag-augmented samples, whose row for instant t (t = L … m−1) is
    [x(t), x(t−1), …, x(t−L)], the points at lag 0 first (columns named TAG, then TAG[t-1],
    …). A Dask array chunked by rows is trained on where its chunks live, in three passes over
    them (`pcatrain.chunked.training`; Python 3.10 or newer with the `dask` extra); a lagged
    one from chunks that each take the L rows before them, giving the record of the same
    samples in memory.

    The record is `pca`'s; the model keeps the fit's own means, standard deviations,
    loadings and eigenvalues, before the record rounds them, from the same native passes of
    the core that `pca` makes (`PCAParameters.full_precision`). For `components` K, `pca` is
    given the explained-variance target midway between the shares of K − 1 and K components
    (`pcatrain.record.variance_target`), and the record is checked to retain K; ValueError
    for a K outside 1 to n or one that no target gives (a component without variance).

    Samples that give no model raise `numpy.linalg.LinAlgError` naming the sample and the
    point that is not a finite number (and for a history read by `from_files` the file and
    its line or row), or the point that never changes; fewer samples than points (a
    transposed matrix, often) are warned about.
    """
    if (percent is None) == (components is None):
        raise TypeError(
            "fit takes the explained-variance target percent or the number of components, "
            "%s" % ("not both" if components is not None else "one of them")
        )
    if is_dask_collection(X):
        from ..chunked.lagged import augmented_dask
        from ..chunked.training import fitted

        lags = check_lags(lags)
        if X.ndim == 2 and not math.isnan(X.shape[0]):
            check_lags(lags, X.shape[0])
        if points is None:
            points = getattr(X, "points", None)
        record, _, precise = fitted(
            augmented_dask(X, lags),
            percent,
            points=points,
            lags=lags,
            locate=_locate_of(X),
            components=components,
        )
        return _fitted_model(record, precise, points, lags, components)
    X, points = _table_points(X, points)
    X = np.asarray(X)
    lags = check_lags(lags, X.shape[0] if X.ndim == 2 else None)
    if lags:
        check_dimensions(X.ndim)
    if X.ndim == 2 and 2 <= X.shape[0] < X.shape[1]:
        warnings.warn(fewer_samples_than_points(*X.shape), UserWarning, stacklevel=2)
    rows = augmented(X, lags)
    decomposition = None
    if components is not None:
        why = _unfit(X, points)
        if why is not None:
            raise np.linalg.LinAlgError(why)
        decomposition = _decomposition(rows)
        percent = variance_target(decomposition[1]["shares"], components)
    try:
        record = training_module().pca(rows, percent)
    except np.linalg.LinAlgError as error:
        why = _unfit(X, points)
        if why is None:
            raise
        raise np.linalg.LinAlgError(why) from error
    columns, decomposed = decomposition or _decomposition(rows)
    return _fitted_model(record, (columns, decomposed), points, lags, components)


def _decomposition(rows: np.ndarray) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """(column statistics, decomposition) of the (lag-augmented) samples, by the native
    passes of the core that `pca` makes over them."""
    from .._native import column_statistics, cross_products, decompose

    if rows.dtype.kind not in "iuf":
        rows = rows.astype(float)
    columns = column_statistics(rows)
    return columns, decompose(columns, cross_products(rows, columns))


def _fitted_model(
    record: str,
    fitted: Union[Mapping[str, Any], Tuple[Dict[str, Any], Dict[str, Any]]],
    points: Optional[Sequence[str]],
    lags: int,
    components: Optional[int],
) -> Model:
    """The model of a record fitted here, with the fit's full-precision parameters (or the
    column statistics and decomposition they are taken from); for a number of components,
    ValueError unless the record retains it."""
    rule = Rule(lags=lags)
    names = _names_for_messages(points, rule.lags)
    parsed = Parameters(record, names, check_values=False)
    precise = full_precision(*fitted, parsed.k) if isinstance(fitted, tuple) else fitted
    parameters = PCAParameters.of(parsed, record, names, precise)
    if components is not None and parameters.k != components:
        raise ValueError(
            "the record retains %d components where %d were asked for" % (parameters.k, components)
        )
    return Model(parameters, rule, None if points is None else tuple(points))


def _locate_of(X: Any) -> Any:
    """The `locate` of a history read from files, or None."""
    locate = getattr(X, "locate", None)
    return locate if callable(locate) else None


def _unfit(X: np.ndarray, points: Optional[Sequence[Any]]) -> Optional[str]:
    """Why the samples X give no model, naming the row or the point, or None."""
    if X.ndim != 2 or X.dtype.kind not in "iufb":
        return None
    if X.shape[0] < 2:
        return too_few_samples(X.shape[0])
    finite = np.isfinite(X)
    if not finite.all():
        row, column = (int(index[0]) for index in np.nonzero(~finite))
        return not_finite(row, column, float(X[row, column]), points)
    constant = np.flatnonzero(np.ptp(X, axis=0) == 0)
    if constant.size:
        return never_changes(constant[0], X.shape[0], float(X[0, constant[0]]), points)
    return None
