"""What every monitoring model shares, whatever its fitted parameters: a PCA model
(`pcatrain.monitoring.model`) and a canonical variate model (`pcatrain.monitoring.canonical`)
are each three immutable parts, `parameters`, `rule` (`Rule`: smoothing, alarm rule, calibrated
limits) and `points`, and share through `MonitorModel` how parts are replaced, how limits are
calibrated on normal runs, how samples are monitored at once or as a stream, and how the
model's monitor file is written.

A model class gives: `statistics` (the names of its statistics, in order), `monitoring_class`
(the result of a run of samples in memory), `kind` (its name in words), and the methods
`n`, `memory` (the rows before a sample that its statistics read), `dimension` and
`dimension_text()`, `column_scaling()`, `calibration_series(result)` (the statistics its
limits are quantiles of), `compared_series(...)`, `fitted_limits()` (its own limits),
`make_kernel(limits)` and `monitor_file()`.
"""

import dataclasses
import types
import warnings
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ..atomic import replace_file
from .budget import (
    Member,
    budget_level,
    check_count,
    check_false_alarms,
    runs_of,
    sampling_interval,
    split_runs,
    validation_of,
    warn_over_budget,
)
from .calibration import Calibration, check_method
from .samples import default_names
from .settings import Rule, UncalibratedSmoothingWarning
from .statistics import check_alarm_on, name_of
from .stream import Stream, StreamState

# The parts `replace` changes: the model's own, and the rule's one by one.
PARTS = ("parameters", "rule", "points")
RULE_FIELDS = tuple(part.name for part in dataclasses.fields(Rule))


def checked_points(points: Sequence[Any], n: int) -> Tuple[str, ...]:
    """The point names as a tuple of texts; ValueError unless n distinct names."""
    names = tuple(str(point) for point in points)
    if len(names) != n:
        raise ValueError("%d point names given for a model of %d points" % (len(names), n))
    if len(set(names)) != n:
        raise ValueError("the point names repeat a name")
    return names


class MonitorModel:
    """The shared half of a monitoring model (see the module's documentation)."""

    statistics: Tuple[str, ...] = ()
    monitoring_class: Any = None
    kind = "model"
    parameters: Any
    rule: Rule
    points: Optional[Tuple[str, ...]]
    _limits: Dict[Tuple[str, int], Optional[float]]
    _kernel: Any

    def _check_parts(self, parameters_type: type) -> None:
        """Checks the parts and derives the limits in force and the native statistics."""
        if not isinstance(self.parameters, parameters_type):
            raise TypeError(
                "parameters must be %s, not %r" % (parameters_type.__name__, self.parameters)
            )
        if not isinstance(self.rule, Rule):
            raise TypeError("rule must be a Rule, not %r" % (self.rule,))
        if self.rule.alarm_on is not None:
            check_alarm_on(self.rule.alarm_on, self.statistics)
        calibration = self.rule.calibration
        if calibration is not None and set(calibration.statistics) != set(self.statistics):
            raise ValueError(
                "the calibrated limits are of %s, the model's statistics %s"
                % (", ".join(calibration.statistics), ", ".join(self.statistics))
            )
        if self.points is not None:
            object.__setattr__(self, "points", checked_points(self.points, self.n))
        limits = dict(calibration.limits if calibration is not None else self.fitted_limits())
        object.__setattr__(self, "_limits", limits)
        object.__setattr__(self, "_kernel", self.make_kernel(limits))

    # --- what subclasses give ---------------------------------------------------------------

    @property
    def n(self) -> int:
        """The number of points."""
        raise NotImplementedError

    @property
    def memory(self) -> int:
        """The rows before a sample that its statistics read."""
        raise NotImplementedError

    @property
    def dimension(self) -> int:
        """The retained dimensions: components of a PCA model, states of a canonical one."""
        raise NotImplementedError

    def dimension_text(self) -> str:
        raise NotImplementedError

    def fitted_limits(self) -> Mapping[Tuple[str, int], Optional[float]]:
        raise NotImplementedError

    def make_kernel(self, limits: Mapping[Tuple[str, int], Optional[float]]) -> Any:
        raise NotImplementedError

    def column_scaling(self) -> Tuple[np.ndarray, np.ndarray]:
        """(mean, std) of the columns the statistics read, lag 0 first."""
        raise NotImplementedError

    def calibration_series(self, result: Any) -> Dict[str, np.ndarray]:
        """The statistics of a run whose quantiles are the limits (a statistic derived from
        them is not among them)."""
        return {statistic: np.asarray(getattr(result, statistic)) for statistic in self.statistics}

    def compared_series(
        self,
        series: Mapping[str, np.ndarray],
        limits: Mapping[Tuple[str, int], float],
        statistic: str,
        level: int,
    ) -> np.ndarray:
        """The values of a statistic that its limit at a level is compared with, from the
        `calibration_series` and the limits."""
        return series[statistic]

    def monitor_file(self) -> Any:
        raise NotImplementedError

    def check_normal(self, member: Any) -> None:
        """Refuses (ValueError) or warns of normal samples that look like no normal operation,
        from their statistics (`member`, a `pcatrain.monitoring.budget.Member`); nothing by
        default."""

    def kept_samples(self, checked: Sequence[np.ndarray]) -> Any:
        """What a calibration keeps of its normal runs (`checked`: each run's samples as the
        statistics read them) for the limits of samples that miss points; None for a model
        that takes no missing points."""
        return None

    # --- the parts --------------------------------------------------------------------------

    @property
    def limits(self) -> Mapping[Tuple[str, int], Optional[float]]:
        """(statistic, level) -> the limit in force, or None where there is none."""
        return types.MappingProxyType(self._limits)

    def point_names(self) -> List[str]:
        """The point names, or "X1", "X2", ... when they are not known."""
        if self.points is not None:
            return list(self.points)
        return default_names(self.n)

    def replace(self, **changes: Any) -> Any:
        """A model like this one with the parts named changed, as `dataclasses.replace` makes
        one: `parameters`, `rule` and `points`, or the rule's fields one by one (`lags`,
        `smoothing`, `persistence`, `calibration`, `alarm_on`, `off_delay`, `deadband`,
        `most_missing`, `quality`).

        Calibrated limits hold for the parameters, lags and smoothing they were calibrated
        with, and limits set for a false-alarm budget for the statistics the alarm is raised
        on: changing any of those of a calibrated model raises ValueError unless the
        calibration is given too (None, or the calibration for the new model)."""
        unknown = sorted(set(changes) - set(PARTS) - set(RULE_FIELDS))
        if unknown:
            raise TypeError("replace() got an unexpected keyword argument %r" % unknown[0])
        fields = {name: changes.pop(name) for name in RULE_FIELDS if name in changes}
        if fields and "rule" in changes:
            raise TypeError("replace() takes a rule or the rule's fields, not both")
        rule = changes.get("rule", self.rule)
        if fields:
            if fields.get("alarm_on") is not None:
                fields["alarm_on"] = check_alarm_on(fields["alarm_on"], self.statistics)
            rule = dataclasses.replace(rule, **fields)
        parameters = changes.get("parameters", self.parameters)
        quality = rule.quality
        if "quality" not in fields and "rule" not in changes and quality is not None:
            # A check of the points of other lags or parameters checks no point of this model.
            if quality.n * (rule.lags + 1) != parameters.columns:
                rule = dataclasses.replace(rule, quality=None)
        if "calibration" not in fields and "rule" not in changes:
            why = self.rule.recalibration_needed(rule.lags, rule.smoothing)
            if why is None and parameters is not self.parameters and rule.calibration:
                why = "the limits were calibrated for other parameters; calibrate again"
            calibration = self.rule.calibration
            if (
                why is None
                and calibration is not None
                and calibration.false_alarms is not None
                and rule.alarm_on != self.rule.alarm_on
            ):
                why = (
                    "the limits were set for a false-alarm budget of the alarm on %s; "
                    "calibrate again" % ", ".join(name_of(s) for s in calibration.alarm_on or ())
                )
            if why is not None:
                raise ValueError(why)
        make: Any = type(self)
        return make(parameters, rule, changes.get("points", self.points))

    def configured(
        self,
        smoothing: Optional[float] = None,
        persistence: Optional[int] = None,
        off_delay: Optional[int] = None,
        deadband: Optional[float] = None,
    ) -> Any:
        """A copy of this model with another smoothing, persistence, off-delay or deadband
        (None: this model's). Calibrated limits hold for the smoothing they were calibrated
        with: ValueError for another smoothing of a calibrated model (calibrate it again
        instead)."""
        given = dict(
            smoothing=smoothing, persistence=persistence, off_delay=off_delay, deadband=deadband
        )
        return self.replace(**{name: value for name, value in given.items() if value is not None})

    # --- calibration ------------------------------------------------------------------------

    def calibrate(
        self,
        normal: Any,
        smoothing: Optional[float] = None,
        method: str = "quantile",
        persistence: Optional[int] = None,
        *,
        false_alarms: Optional[float] = None,
        alarm_on: Optional[Sequence[str]] = None,
        validate: Any = None,
        interval: Optional[float] = None,
        off_delay: Optional[int] = None,
        deadband: Optional[float] = None,
    ) -> Any:
        """A new model (the same parameters) whose limits at 95 and 99 are the 0.95 / 0.99
        quantiles of its statistics over the normal samples, smoothed with `smoothing` (None:
        this model's smoothing); `persistence`, `off_delay` and `deadband` set the alarm rule
        (None: this model's).

        `normal` is one run (an m×n array, or a table) or a list of runs: each run is
        monitored from its own start (lags, smoothing and the alarm rule restart there).
        `method` "quantile" takes the empirical quantiles; "kde" those of a Gaussian kernel
        density estimate. `alarm_on` names the statistics the model's alarm is raised on
        (None: this model's, all of them unless set). `false_alarms` α sets the 99% limits of
        those statistics at one quantile level, chosen so that their alarms together, under
        the alarm rule (its on-delay, off-delay and deadband), are at most α of the
        calibration samples (see `pcatrain.monitoring.budget`; empirical quantiles only).

        `validate` holds normal samples out of the calibration: a share in (0, 1) at the end
        of each run, or runs of their own. Their false alarms per statistic and of the alarm,
        with an uncertainty by episodes and per day at the sampling interval (`interval`
        seconds, or the time stamps of a table's datetime index), are kept in the
        calibration (`rule.calibration.validation`), shown in the summary and written in the
        monitor file; a held-out rate over twice the budget (α, or the 1% of the 99% limits)
        is warned about in one line (`FalseAlarmWarning`).

        ValueError for too few normal samples (100 with statistics for the 99% limits), for
        normal samples of another number of points, for a method that is neither, an α
        outside (0, 0.5) and a statistic the model does not have."""
        return self._calibrate(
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

    def _calibrate(
        self,
        normal: Any,
        smoothing: Optional[float],
        method: str,
        persistence: Optional[int],
        false_alarms: Optional[float],
        alarm_on: Optional[Sequence[str]],
        validate: Any,
        interval: Optional[float],
        off_delay: Optional[int] = None,
        deadband: Optional[float] = None,
    ) -> Any:
        """`calibrate`, called by a model's own `calibrate` (a held-out rate over the budget
        is warned of at the caller of that)."""
        rule = self.rule
        alpha = check_false_alarms(false_alarms)
        chosen = rule.alarm_on if alarm_on is None else check_alarm_on(alarm_on, self.statistics)
        check_method(method)
        if alpha is not None and method != "quantile":
            raise ValueError(
                "a false-alarm budget sets empirical quantiles: method 'quantile', not %r"
                % (method,)
            )
        model = self.replace(
            smoothing=rule.smoothing if smoothing is None else smoothing,
            persistence=rule.persistence if persistence is None else persistence,
            off_delay=rule.off_delay if off_delay is None else off_delay,
            deadband=rule.deadband if deadband is None else deadband,
            alarm_on=chosen,
            calibration=None,
        )
        runs, held_out = split_runs(
            runs_of(normal, model.n, model.points), validate, model.n, model.points
        )
        member = Member(model, chosen or model.statistics, runs)
        count = sum(int(member.measured(run).sum()) for run in range(len(runs)))
        check_count(count, sum(len(run.samples) for run in runs), model.memory)
        model.check_normal(member)
        kept = model.kept_samples(member.checked)
        if alpha is None:
            limits = member.limits(None, method)
            calibration = Calibration(method, count, limits, runs=len(runs), kept=kept)
        else:
            probability, achieved, (limits,) = budget_level([member], alpha, method)
            calibration = Calibration(
                method,
                count,
                limits,
                runs=len(runs),
                false_alarms=alpha,
                alarm_on=member.alarm_on,
                probability=probability,
                achieved=achieved,
                kept=kept,
            )
        model = model.replace(calibration=calibration)
        if held_out:
            names = [(statistic, 0, statistic) for statistic in model.statistics]
            validation = validation_of(
                [model],
                names,
                held_out,
                sampling_interval(held_out, interval),
                0.01 if alpha is None else alpha,
            )
            calibration = dataclasses.replace(calibration, validation=validation)
            model = model.replace(calibration=calibration)
            warn_over_budget(validation, stacklevel=4)
        return model

    # --- monitoring -------------------------------------------------------------------------

    def monitor(self, X: Any, times: Optional[Sequence[Any]] = None) -> Any:
        """The monitoring statistics of the samples X (see `Results`)."""
        self._warn_of_uncalibrated_smoothing()
        return Stream(self).push(X, times)

    def stream(self, state: Union[StreamState, Mapping[str, Any], None] = None) -> Stream:
        """A `Stream` of samples under this model, from its start or from a `state` that an
        earlier stream of it gave (a `StreamState`, or its `to_dict` object):
        `stream.push(samples)` gives the statistics of those samples exactly as `monitor`
        gives them for all the samples pushed at once."""
        self._warn_of_uncalibrated_smoothing()
        return Stream(self, state)

    def _warn_of_uncalibrated_smoothing(self) -> None:
        # Alarms of smoothed statistics against the fitted model's limits are no alarms to
        # trust: on the Tennessee Eastman data, Q of a smoothed 2-lag model of 70 components
        # alarms on up to 76% of normal operation that way, T² on none of it.
        why = self.rule.uncalibrated_smoothing()
        if why is not None:
            warnings.warn(why, UncalibratedSmoothingWarning, stacklevel=3)

    # --- the monitor file -------------------------------------------------------------------

    def save(self, path: Any) -> None:
        """Writes the monitor file of this model (see `monitor_file`) to `path`, through a new
        file renamed over it, so an earlier file survives any failure."""
        replace_file(path, self.monitor_file().to_text() + "\n")
