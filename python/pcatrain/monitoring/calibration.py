"""Limits calibrated on normal operation: the 0.95 and 0.99 quantiles of a model's statistics
over normal samples, empirical ("quantile") or of a Gaussian kernel density estimate ("kde").

The record's limits assume independent, normally distributed samples, which a plant's
autocorrelated samples are not; limits taken from normal operation itself hold the false-alarm
rate they promise on more normal operation.
"""

import math
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple

import numpy as np

from ..record import LEVELS, NAMES, STATISTICS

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
                % (100 * share, NAMES[statistic], FAR, limit)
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


@dataclass(frozen=True)
class Calibration:
    """How a model's limits were calibrated: `method` ("quantile" or "kde"), `samples` (the
    number of normal samples whose statistics gave them), `limits` ((statistic, level) to
    the limit), checked when made (ValueError), and `kept` (some of the normal samples, a
    `pcatrain.monitoring.patterns.CalibrationSamples`, from which the limits of samples that
    miss points are calibrated; None for limits calibrated before they were kept)."""

    method: str
    samples: int
    limits: Mapping[Tuple[str, int], float]
    kept: Optional[Any] = field(default=None, compare=False, repr=False)

    def __post_init__(self) -> None:
        check_method(self.method)
        limits = {}
        for statistic in STATISTICS:
            for level in LEVELS:
                value = self.limits[(statistic, level)]
                if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                    raise ValueError(
                        "the calibrated %s limit at %d%% is %r, not a positive number"
                        % (NAMES[statistic], level, value)
                    )
                limits[(statistic, level)] = float(value)
        object.__setattr__(self, "samples", int(self.samples))
        object.__setattr__(self, "limits", limits)

    def describe(self) -> str:
        """The limits in force, in words: calibrated on how many samples, and how."""
        how = "quantiles" if self.method == "quantile" else "kernel density estimate"
        return "limits calibrated on %d normal samples (%s)" % (self.samples, how)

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
