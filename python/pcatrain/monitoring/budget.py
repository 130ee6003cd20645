"""Limits calibrated on normal runs, with a false-alarm budget and held-out validation.

Calibration takes one normal run or several: each run is monitored from its own start (the
lags, the smoothing and the alarm rule restart there), and the quantiles are those of every
run's statistics together. A false-alarm budget α with the statistics the alarm is raised on
(`alarm_on`) sets the 99% limits of those statistics at one common quantile level p, chosen
by bisection so that their alarms together (any of them alarming under the alarm rule, with
its on-delay, off-delay and deadband) are at most α of the calibration samples, p as low as
that allows; the other limits are the 0.95 and
0.99 quantiles. Several models of the same points (`pcatrain.monitoring.joint`) share one
level the same way, each alarming on its own statistics.

Validation monitors held-out normal samples (a share at the end of each run, or runs of
their own) under the calibrated limits and counts their false alarms per statistic and of
the alarm, with an uncertainty by episodes (see `Validation`).
"""

import math
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ..chunked.setup import is_dask_collection
from ..record import LEVELS
from .calibration import FEWEST, PROBABILITIES, Validation, quantile
from .samples import is_table, samples_of, table_times
from .settings import rule_alarms

Limits = Dict[Tuple[str, int], float]
# Bisection steps of the common quantile level: its interval shrinks to 2^-60 of 0.5.
STEPS = 60


class FalseAlarmWarning(UserWarning):
    """Held-out normal samples alarm on over twice the false-alarm budget."""


def check_false_alarms(false_alarms: object) -> Optional[float]:
    """The false-alarm budget α as a float, or None; ValueError unless it lies in (0, 0.5)."""
    if false_alarms is None:
        return None
    if isinstance(false_alarms, bool) or not isinstance(false_alarms, (int, float, np.number)):
        raise ValueError("false_alarms must be a share in (0, 0.5), not %r" % (false_alarms,))
    value = float(false_alarms)
    if not 0.0 < value < 0.5:
        raise ValueError("false_alarms must lie in (0, 0.5), not %r" % (false_alarms,))
    return value


@dataclass
class Run:
    """One normal run of samples of a model's points, with its time stamps when known."""

    samples: np.ndarray
    times: Optional[List[Any]] = None


def _is_run(value: Any) -> bool:
    return is_table(value) or (isinstance(value, np.ndarray) and value.ndim == 2)


def runs_of(normal: Any, n: int, points: Optional[Sequence[str]]) -> List[Run]:
    """The runs of `normal`: one run (an m×n array or a table), or a list of runs."""
    if is_dask_collection(normal):
        raise ValueError("calibrate on normal samples in memory, not on a Dask array")
    if isinstance(normal, (list, tuple)) and normal and all(_is_run(run) for run in normal):
        items = list(normal)
    else:
        items = [normal]
    runs = []
    for item in items:
        if is_dask_collection(item):
            raise ValueError("calibrate on normal samples in memory, not on a Dask array")
        runs.append(Run(samples_of(item, n, points), table_times(item)))
    return runs


def split_runs(
    runs: List[Run], validate: Any, n: int, points: Optional[Sequence[str]]
) -> Tuple[List[Run], List[Run]]:
    """(calibration runs, held-out runs): `validate` None holds nothing out; a share in (0, 1)
    holds out that share at the end of each run; anything else is held-out runs of their
    own (one run or a list of runs)."""
    if validate is None:
        return runs, []
    if isinstance(validate, (float, int, np.number)) and not isinstance(validate, bool):
        share = float(validate)
        if not 0.0 < share < 1.0:
            raise ValueError(
                "validate must be a share in (0, 1) held out at the end of each run, or "
                "normal runs of their own, not %r" % (validate,)
            )
        kept, held = [], []
        for run in runs:
            cut = len(run.samples) - int(round(share * len(run.samples)))
            times = run.times
            kept.append(Run(run.samples[:cut], None if times is None else times[:cut]))
            held.append(Run(run.samples[cut:], None if times is None else times[cut:]))
        return kept, held
    return runs, runs_of(validate, n, points)


def sampling_interval(runs: Sequence[Run], interval: Optional[float]) -> Optional[float]:
    """The sampling interval in seconds: `interval` when given, or the median step of the
    runs' time stamps, or None."""
    if interval is not None:
        value = float(interval)
        if not (math.isfinite(value) and value > 0):
            raise ValueError("the sampling interval must be a positive number of seconds")
        return value
    steps: List[float] = []
    for run in runs:
        if run.times is not None and len(run.times) > 1:
            steps.extend(
                (later - earlier).total_seconds()
                for earlier, later in zip(run.times[:-1], run.times[1:])
            )
    steps = [step for step in steps if step > 0]
    return float(np.median(steps)) if steps else None


# --- one model's part: its statistics over the runs, the limits and the alarm ---------------


class Member:
    """A model calibrated with others (or alone): `model`, `alarm_on` (the statistics its part
    of the alarm is raised on) and `series` (per calibration run, the statistics that the
    model's limits are quantiles of: {statistic: values}, NaN where a row has none) and
    `checked` (per calibration run, its samples as the statistics read them)."""

    def __init__(self, model: Any, alarm_on: Sequence[str], runs: Sequence[Run]) -> None:
        from .stream import Stream

        self.model = model
        self.alarm_on = tuple(alarm_on)
        results = [Stream(model).push(run.samples) for run in runs]
        self.series = [model.calibration_series(result) for result in results]
        # The samples as the statistics read them (a value the quality check refuses NaN).
        self.checked = [
            getattr(result, "samples", run.samples) for result, run in zip(results, runs)
        ]
        self.pooled = {
            statistic: _finite(np.concatenate([series[statistic] for series in self.series]))
            for statistic in self.series[0]
        }

    def measured(self, run: int) -> np.ndarray:
        """The rows of a calibration run that have statistics."""
        return np.logical_and.reduce([np.isfinite(v) for v in self.series[run].values()])

    def limits(self, probability: Optional[float], method: str) -> Limits:
        """The limits at the 0.95 and 0.99 quantiles, those of `alarm_on` at 99% at
        `probability` instead (when not None)."""
        levels = {}
        for level, usual in PROBABILITIES.items():
            levels[level] = {
                statistic: probability
                if (level == 99 and probability is not None and statistic in self.alarm_on)
                else usual
                for statistic in self.model.statistics
            }
        return quantile_limits(self.model, self.pooled, levels, method)

    def alarm(self, run: int, limits: Limits) -> np.ndarray:
        """The rows of a calibration run on which the model's part of the alarm is raised."""
        return alarm_rows(self.model, self.series[run], self.alarm_on, limits)


def _finite(values: np.ndarray) -> np.ndarray:
    return values[np.isfinite(values)]


def quantile_limits(
    model: Any,
    pooled: Mapping[str, np.ndarray],
    probabilities: Mapping[int, Mapping[str, float]],
    method: str,
) -> Limits:
    """{(statistic, level): limit}: the quantile of each statistic of the model over the
    pooled normal values at its probability at each level; a statistic derived from others
    (φ of a PCA model) is the quantile of its values weighed by that level's limits."""
    limits: Limits = {}
    for level in LEVELS:
        for statistic in model.statistics:
            if statistic in pooled:
                limits[(statistic, level)] = quantile(
                    pooled[statistic], probabilities[level][statistic], method
                )
        for statistic in model.statistics:
            if statistic not in pooled:
                values = model.compared_series(pooled, limits, statistic, level)
                limits[(statistic, level)] = quantile(
                    values, probabilities[level][statistic], method
                )
    return {(s, level): limits[(s, level)] for s in model.statistics for level in LEVELS}


def alarm_rows(
    model: Any, series: Mapping[str, np.ndarray], alarm_on: Sequence[str], limits: Limits
) -> np.ndarray:
    """m booleans: any of the `alarm_on` statistics of a run alarming at 99% against `limits`
    under the model's alarm rule, its on-delay, off-delay and deadband (restarting at the
    run's start), as monitoring raises them. Higher limits raise no alarm that lower ones do
    not, and clear any that they do, so the share alarming falls as the limits rise."""
    rule = model.rule
    keep = 1.0 - rule.deadband
    above, below, measured = [], [], []
    for statistic in alarm_on:
        values = np.asarray(model.compared_series(series, limits, statistic, 99))
        limit = limits[(statistic, 99)]
        with np.errstate(invalid="ignore"):
            above.append(values > limit)
            below.append(values <= limit * keep)
        measured.append(np.isfinite(values))
    alarms, _ = rule_alarms(
        np.column_stack(above),
        np.column_stack(below),
        np.column_stack(measured),
        rule.persistence,
        rule.off_delay,
    )
    return np.asarray(alarms.any(axis=1))


def check_count(count: int, rows: int, memory: int) -> None:
    """ValueError when fewer normal samples have statistics than the 99% quantile needs."""
    fewest = max(FEWEST.values())
    if count < fewest:
        without = rows - count
        why = (
            " (%d samples, the first %d of them without statistics under %d lags)"
            % (rows, without, memory)
            if without
            else ""
        )
        raise ValueError(
            "calibrating the 99%% limits takes at least %d normal samples with statistics, "
            "not %d%s" % (fewest, count, why)
        )


def budget_level(
    members: Sequence[Member], false_alarms: float, method: str
) -> Tuple[float, float, List[Limits]]:
    """(p, the share of the calibration samples alarming at p, each member's limits at p):
    the lowest common quantile level p of the members' 99% limits of their alarm
    statistics at which the alarm (any member's part alarming) is at most `false_alarms` of
    the calibration samples that every member has statistics for. The share falls as p
    rises, so bisection finds p; at p = 1 the limits are the largest normal values, which no
    normal sample exceeds."""
    runs = len(members[0].series)
    measured = [np.logical_and.reduce([m.measured(run) for m in members]) for run in range(runs)]
    total = int(sum(int(rows.sum()) for rows in measured))

    def share(probability: float) -> Tuple[float, List[Limits]]:
        limits = [member.limits(probability, method) for member in members]
        alarms = 0
        for run in range(runs):
            raised = np.logical_or.reduce(
                [member.alarm(run, limit) for member, limit in zip(members, limits)]
            )
            alarms += int((raised & measured[run]).sum())
        return alarms / total, limits

    low, high = 0.5, 1.0
    low_share, low_limits = share(low)
    if low_share <= false_alarms:
        return low, low_share, low_limits
    high_share, high_limits = share(high)
    for _ in range(STEPS):
        middle = (low + high) / 2
        if not low < middle < high:
            break
        middle_share, middle_limits = share(middle)
        if middle_share <= false_alarms:
            high, high_share, high_limits = middle, middle_share, middle_limits
        else:
            low = middle
    return high, high_share, high_limits


# --- held out ---------------------------------------------------------------------------------


def episode_share(flags: Sequence[np.ndarray]) -> Tuple[float, float, int]:
    """(share alarming, its standard error by episodes, episodes) of the alarms of runs: the
    standard error of the share treats each episode (consecutive alarming samples) and each
    sample without an alarm as one independent cluster."""
    total = sum(len(run) for run in flags)
    if not total:
        return math.nan, math.nan, 0
    lengths: List[int] = []
    for run in flags:
        edges = np.diff(np.concatenate(([0], np.asarray(run, dtype=np.int8), [0])))
        lengths.extend((np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)).tolist())
    alarms = sum(lengths)
    share = alarms / total
    squares = sum((length * (1 - share)) ** 2 for length in lengths) + (total - alarms) * share**2
    return share, math.sqrt(squares) / total, len(lengths)


def validation_of(
    models: Sequence[Any],
    names: Sequence[Tuple[str, int, str]],
    held_out: Sequence[Run],
    interval: Optional[float],
    budget: float,
) -> Validation:
    """The held-out false alarms of calibrated models monitored together: `names` are the
    (name shown, model, statistic) of each statistic counted; the alarm is any model's own
    alarm (`alarm_at`) raised."""
    from .stream import Stream

    flags: Dict[str, List[np.ndarray]] = {name: [] for name, _, _ in names}
    alarm: List[np.ndarray] = []
    for run in held_out:
        results = [Stream(model).push(run.samples) for model in models]
        measured = np.logical_and.reduce(
            [np.isfinite(np.asarray(getattr(r, r.statistics[0]))) for r in results]
        )
        alarms = [np.asarray(result.alarms(99)) for result in results]
        for name, member, statistic in names:
            column = results[member].statistics.index(statistic)
            flags[name].append(alarms[member][measured, column])
        raised = np.logical_or.reduce([np.asarray(result.alarm_at(99)) for result in results])
        alarm.append(raised[measured])
    samples = sum(len(run) for run in alarm)
    if not samples:
        raise ValueError("the held-out normal samples have no statistics to count alarms of")
    rates = {}
    for name, runs in flags.items():
        share, error, _ = episode_share(runs)
        rates[name] = (share, error)
    share, error, episodes = episode_share(alarm)
    return Validation(
        samples=samples,
        runs=len(held_out),
        rates=rates,
        alarm=(share, error),
        episodes=episodes,
        interval=interval,
        budget=budget,
    )


def warn_over_budget(validation: Validation, stacklevel: int = 3) -> None:
    """Warns in one line when the held-out false alarms are over twice the budget."""
    if validation.over_budget:
        warnings.warn(validation.warning(), FalseAlarmWarning, stacklevel=stacklevel)
