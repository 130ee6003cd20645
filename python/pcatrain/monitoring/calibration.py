"""Limits calibrated on normal operation: the 0.95 and 0.99 quantiles of a model's statistics
over normal samples, empirical ("quantile") or of a Gaussian kernel density estimate ("kde").

The record's limits assume independent, normally distributed samples, which a plant's
autocorrelated samples are not; limits taken from normal operation itself hold the false-alarm
rate they promise on more normal operation.
"""

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np

from ..record import LEVELS
from .statistics import name_of

METHODS = ("quantile", "kde")
PROBABILITIES = {95: 0.95, 99: 0.99}
# A quantile of probability p needs at least 1 / (1 − p) samples to lie among them.
FEWEST = {level: int(round(1.0 / (1.0 - p))) for level, p in PROBABILITIES.items()}

# Normal samples that look frozen: more than this share of them are copies of an earlier sample
# at every point. A plant's points hardly ever all read again, to the last stored digit, what
# they read before; a historian that stopped updating repeats its last values, and one stuck
# in a loop repeats a few samples. Limits read off such copies are as tight as they are alike.
FROZEN_SHARE = 0.05
# Normal samples that hold what is not normal operation (spikes, a fault, a stuck sensor): more
# of them than the 1% the record's 99% limit allows lie above FAR times that limit. Autocorrelated
# normal operation may alarm often at the record's limits (Q of a 2-lag model of the Tennessee
# Eastman plant on 28% to 76% of its normal test run), but hardly beyond three times them (none
# of that run's samples), while a few spikes among three days of a plant's history make 2%.
FAR = 3.0
FAR_SHARE = 0.01


class SuspectNormalSamplesWarning(UserWarning):
    """The normal samples alarm far beyond the record's own limits: they hold what is not
    normal operation, and limits calibrated on them would hide such faults."""


def check_not_frozen(samples: np.ndarray) -> None:
    """ValueError when more than FROZEN_SHARE of the samples are copies of an earlier sample
    at every point, as a frozen historian gives them."""
    samples = np.ascontiguousarray(samples, dtype=float)
    if len(samples) < 2:
        return
    # Each sample's bytes as one value: sorting those is several times faster than
    # np.unique(axis=0) (0.6 s for a million samples of 50 points).
    rows = samples.view(np.dtype((np.void, samples.itemsize * samples.shape[1]))).ravel()
    copies = len(samples) - len(np.unique(rows))
    if copies > FROZEN_SHARE * len(samples):
        raise ValueError(
            "%d of the %d normal samples are copies of an earlier one at every point, more "
            "than the %d%% normal operation could give: they look frozen (a historian that "
            "stopped updating repeats its last values); leave such stretches out"
            % (copies, len(samples), round(100 * FROZEN_SHARE))
        )


def check_statistics_vary(t2: np.ndarray, q: np.ndarray) -> None:
    """ValueError when T² or Q takes one value over all the samples with statistics: a limit
    is then that value, at 95% and at 99% alike."""
    for name, values in (("T2", t2), ("Q", q)):
        values = np.asarray(values)
        values = values[np.isfinite(values)]
        if len(values) and not np.ptp(values) > 0:
            raise ValueError(
                "the normal samples' %s is %.6g at every sample: statistics that do not vary "
                "give no limits (are the samples all alike?)" % (name, values[0])
            )


def suspect_normal_samples(
    t2: np.ndarray, q: np.ndarray, limits: Mapping[Tuple[str, int], Any]
) -> str:
    """Why the unsmoothed statistics T² and Q of normal samples look like no normal
    operation against the record's 99% `limits` (more than FAR_SHARE of them above FAR times
    a limit), or "" when they do not."""
    found = []
    for statistic, values in (("t2", t2), ("q", q)):
        limit = limits.get((statistic, 99))
        values = np.asarray(values)
        values = values[np.isfinite(values)]
        if limit is None or not len(values):
            continue
        share = float((values > FAR * limit).mean())
        if share > FAR_SHARE:
            found.append(
                "%.1f%% of them have %s above %g times the record's 99%% limit (%.6g)"
                % (100 * share, name_of(statistic), FAR, limit)
            )
    if not found:
        return ""
    return (
        "the normal samples may not be normal operation: %s, where at most %g%% should lie "
        "above the limit itself; spikes, faults or stuck sensors among them raise the "
        "calibrated limits and hide such faults: leave them out, or choose other normal periods"
        % (" and ".join(found), 100 * FAR_SHARE)
    )


def check_method(method: str) -> str:
    """The calibration method; ValueError unless it is one of METHODS."""
    if method not in METHODS:
        raise ValueError(
            "the calibration method is %s, not %r"
            % (" or ".join(repr(known) for known in METHODS), method)
        )
    return method


def _rate_text(value: float) -> str:
    return "%.2f%%" % (100 * value)


@dataclass(frozen=True)
class Validation:
    """The false alarms of calibrated limits on normal samples held out of the calibration:
    `samples` (held-out samples with statistics) of `runs` runs, `rates` (statistic -> (share
    of them alarming at 99% under the alarm rule, its standard error)), `alarm` (the same of
    the model's alarm: any of the statistics it alarms on), `episodes` (the alarm's episodes:
    runs of consecutive alarming samples), `interval` (the sampling interval in seconds, or
    None when not known) and `budget` (the false-alarm share the limits were set for, or the
    1% of the 99% limits).

    The uncertainty is by episodes: alarms of autocorrelated samples come in episodes, so the
    standard error treats each episode, and each sample that does not alarm, as one
    independent draw (a cluster-robust standard error of the share), not each sample."""

    samples: int
    runs: int
    rates: Mapping[str, Tuple[float, float]]
    alarm: Tuple[float, float]
    episodes: int
    interval: Optional[float] = None
    budget: float = 0.01

    @property
    def per_day(self) -> Optional[float]:
        """The alarm's held-out false alarms per day at the sampling interval, or None."""
        if self.interval is None:
            return None
        return self.alarm[0] * 86400.0 / self.interval

    @property
    def over_budget(self) -> bool:
        """Whether the alarm's held-out rate is over twice the budget."""
        return self.alarm[0] > 2 * self.budget

    def warning(self) -> str:
        """The one-line warning of a held-out rate over twice the budget."""
        return (
            "the held-out false alarms are %s of %d normal samples, over twice the budget of %s: "
            "these limits will alarm more often than they were set to"
            % (_rate_text(self.alarm[0]), self.samples, _rate_text(self.budget))
        )

    def lines(self) -> List[str]:
        """What a summary shows of the validation, a line each."""
        day = ""
        if self.per_day is not None:
            day = ", %.3g a day at a sample every %g s" % (self.per_day, self.interval or 0.0)
        statistics = ", ".join(
            "%s %s" % (name_of(statistic), _rate_text(rate))
            for statistic, (rate, _) in self.rates.items()
        )
        return [
            "held out: %d normal samples of %d run%s: the alarm %s ± %s (by episodes, %d of "
            "them)%s; %s"
            % (
                self.samples,
                self.runs,
                "" if self.runs == 1 else "s",
                _rate_text(self.alarm[0]),
                _rate_text(self.alarm[1]),
                self.episodes,
                day,
                statistics,
            )
        ]

    def to_dict(self) -> Dict[str, Any]:
        """The plain JSON object of the validation."""
        return {
            "samples": self.samples,
            "runs": self.runs,
            "uncertainty": "episodes",
            "rates": {statistic: list(value) for statistic, value in self.rates.items()},
            "alarm": list(self.alarm),
            "episodes": self.episodes,
            "interval": self.interval,
            "budget": self.budget,
        }

    @classmethod
    def from_dict(cls, content: Any) -> "Validation":
        """The validation of its JSON object; ValueError for one that is not."""
        try:
            rates = {
                str(statistic): (float(value[0]), float(value[1]))
                for statistic, value in content["rates"].items()
            }
            interval = content.get("interval")
            return cls(
                samples=int(content["samples"]),
                runs=int(content["runs"]),
                rates=rates,
                alarm=(float(content["alarm"][0]), float(content["alarm"][1])),
                episodes=int(content["episodes"]),
                interval=None if interval is None else float(interval),
                budget=float(content.get("budget", 0.01)),
            )
        except (KeyError, TypeError, ValueError, IndexError, AttributeError):
            raise ValueError("its validation is not an object of held-out rates") from None


@dataclass(frozen=True)
class Calibration:
    """How a model's limits were calibrated: `method` ("quantile" or "kde"), `samples` (the
    number of normal samples whose statistics gave them), `limits` ((statistic, level) to the
    limit, for every statistic of the model at 95 and 99), checked when made (ValueError),
    `runs` (the normal runs the samples came from), and `kept` (some of the normal samples, a
    `pcatrain.monitoring.patterns.CalibrationSamples`, from which the limits of samples that
    miss points are calibrated; None for limits calibrated before they were kept, and for
    models that take no missing points).

    With a false-alarm budget: `false_alarms` (α), `alarm_on` (the statistics whose alarms
    make the model's alarm), `probability` (the quantile level of the 99% limits of those
    statistics, one level for all of them, at which their alarms together, under the alarm
    rule, are α of the calibration samples) and `achieved` (that share itself, at most α).
    `validation` holds the false alarms on held-out normal samples (`Validation`), or None."""

    method: str
    samples: int
    limits: Mapping[Tuple[str, int], float]
    runs: int = 1
    false_alarms: Optional[float] = None
    alarm_on: Optional[Tuple[str, ...]] = None
    probability: Optional[float] = None
    achieved: Optional[float] = None
    validation: Optional[Validation] = None
    kept: Optional[Any] = field(default=None, compare=False, repr=False)

    def __post_init__(self) -> None:
        check_method(self.method)
        limits = {}
        for (statistic, level), value in self.limits.items():
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(
                    "the calibrated %s limit at %d%% is %r, not a positive number"
                    % (name_of(statistic), level, value)
                )
            limits[(statistic, level)] = float(value)
        for statistic in self.statistics:
            for level in LEVELS:
                if (statistic, level) not in limits:
                    raise ValueError(
                        "the calibration lacks the %d%% limit of %s" % (level, name_of(statistic))
                    )
        object.__setattr__(self, "samples", int(self.samples))
        object.__setattr__(self, "runs", int(self.runs))
        object.__setattr__(self, "limits", limits)
        if self.alarm_on is not None:
            object.__setattr__(self, "alarm_on", tuple(self.alarm_on))

    @property
    def statistics(self) -> Tuple[str, ...]:
        """The statistics the limits are of, in the order given."""
        return tuple(dict.fromkeys(statistic for statistic, _ in self.limits))

    def describe(self) -> str:
        """The limits in force, in words: calibrated on how many samples, and how."""
        how = "quantiles" if self.method == "quantile" else "kernel density estimate"
        runs = "" if self.runs == 1 else " of %d runs" % self.runs
        text = "limits calibrated on %d normal samples%s (%s)" % (self.samples, runs, how)
        if self.false_alarms is not None:
            text += (
                "; the alarm on %s set to %s of them (%s under the rule, the 99%% limits at "
                "quantile %.6g)"
                % (
                    ", ".join(name_of(name) for name in self.alarm_on or ()),
                    _rate_text(self.false_alarms),
                    _rate_text(self.achieved or 0.0),
                    self.probability or 0.0,
                )
            )
        return text

    def __repr__(self) -> str:
        return "Calibration(%r, %d samples)" % (self.method, self.samples)


def quantile(values: np.ndarray, probability: float, method: str = "quantile") -> float:
    """The `probability` quantile of the values: empirical (numpy's linear interpolation), or
    that of a Gaussian kernel density estimate with Scott's bandwidth (scipy.stats)."""
    if method == "quantile":
        return float(np.quantile(values, probability))
    from scipy import optimize, stats

    if not np.ptp(values) > 0:
        raise ValueError("the normal statistics do not vary: no kernel density estimate")
    try:
        density = stats.gaussian_kde(values)
    except np.linalg.LinAlgError:
        raise ValueError("the normal statistics do not vary: no kernel density estimate") from None
    width = math.sqrt(float(density.covariance[0, 0]))
    low = float(values.min()) - 10 * width
    high = float(values.max()) + 10 * width

    def above(x: float) -> float:
        return density.integrate_box_1d(-np.inf, x) - probability

    return float(optimize.brentq(above, low, high, xtol=1e-12 * max(1.0, abs(high))))


def calibrated_limits(
    t2: np.ndarray, q: np.ndarray, method: str, rows: int, lags: int = 0
) -> Tuple[Dict[Tuple[str, int], float], int]:
    """({(statistic, level): limit}, number of samples with statistics) from the statistics
    T² and Q (smoothed where the model smooths) of `rows` normal samples. φ at each level is
    Q / Q-limit + T² / T²-limit with that level's calibrated limits. ValueError when fewer
    samples have statistics than the 99% quantile needs, or when T² or Q does not vary."""
    check_method(method)
    available = np.isfinite(t2) & np.isfinite(q)
    count = int(available.sum())
    fewest = max(FEWEST.values())
    if count < fewest:
        without = rows - count
        why = (
            " (%d samples, the first %d of them without statistics under %d lags)"
            % (rows, without, lags)
            if without
            else ""
        )
        raise ValueError(
            "calibrating the 99%% limits takes at least %d normal samples with statistics, "
            "not %d%s" % (fewest, count, why)
        )
    t2, q = np.asarray(t2)[available], np.asarray(q)[available]
    check_statistics_vary(t2, q)
    limits = {}
    for level, probability in PROBABILITIES.items():
        limits[("t2", level)] = quantile(t2, probability, method)
        limits[("q", level)] = quantile(q, probability, method)
    for level, probability in PROBABILITIES.items():
        index = q / limits[("q", level)] + t2 / limits[("t2", level)]
        limits[("phi", level)] = quantile(index, probability, method)
    return limits, count
