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
    samples have statistics than the 99% quantile needs."""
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
    limits = {}
    for level, probability in PROBABILITIES.items():
        limits[("t2", level)] = quantile(t2, probability, method)
        limits[("q", level)] = quantile(q, probability, method)
    for level, probability in PROBABILITIES.items():
        index = q / limits[("q", level)] + t2 / limits[("t2", level)]
        limits[("phi", level)] = quantile(index, probability, method)
    return limits, count
