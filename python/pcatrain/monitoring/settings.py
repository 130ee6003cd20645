"""A model's monitoring rule beside its fitted parameters: the lags its statistics read, the
smoothing of its statistics, the persistence of its alarm rule and the limits calibrated on
normal operation (`Rule`), with the checks of each setting."""

from dataclasses import dataclass
from typing import Optional

import numpy as np

from ..matrix import check_lags
from .calibration import Calibration
from .missing import DEFAULT_MOST_MISSING, check_most_missing
from .quality import Quality

# The smoothing λ is the weight of the newest statistic in the smoothed one: 1 smooths nothing.
SMOOTHING_RULE = "must lie in (0, 1]"


def check_smoothing(smoothing: object) -> Optional[float]:
    """The smoothing λ as a float, or None; ValueError unless it lies in (0, 1]."""
    if smoothing is None:
        return None
    if isinstance(smoothing, bool) or not isinstance(smoothing, (int, float, np.number)):
        raise ValueError("the smoothing must be a number in (0, 1], not %r" % (smoothing,))
    value = float(smoothing)
    if not 0.0 < value <= 1.0:
        raise ValueError("the smoothing %s, not %r" % (SMOOTHING_RULE, smoothing))
    return value


def check_persistence(persistence: object) -> int:
    """The persistence as an int; ValueError unless it is a whole number of 1 or more."""
    if (
        isinstance(persistence, bool)
        or not isinstance(persistence, (int, float, np.number))
        or not float(persistence).is_integer()
        or persistence < 1
    ):
        raise ValueError(
            "the persistence must be a whole number of samples, 1 or more, not %r" % (persistence,)
        )
    return int(persistence)


class UncalibratedSmoothingWarning(UserWarning):
    """Smoothed statistics are compared with limits that hold for unsmoothed ones."""


def _smoothing_words(smoothing: Optional[float]) -> str:
    return "unsmoothed statistics" if smoothing is None else "smoothing %g" % smoothing


@dataclass(frozen=True)
class Rule:
    """How a model's statistics are read and alarmed on, whatever its fitted parameters.

    `lags` L: the statistics of a sample read it and the L samples before it; `smoothing`: λ of
    the exponentially weighted moving averages that replace the statistics, or None;
    `persistence` k: a sample alarms when its statistic is above the limit at it and at the
    k − 1 samples before it; `calibration`: the limits calibrated on normal operation, or None
    for the fitted model's own; `most_missing`: the share of a sample's points (of its
    lag-augmented row) that may be missing for it to have statistics, in [0, 1)
    (`pcatrain.monitoring.missing`); `quality`: the check that refuses frozen and out-of-range
    values (`pcatrain.monitoring.quality`), or None. Each is checked when the rule is made
    (ValueError).
    """

    lags: int = 0
    smoothing: Optional[float] = None
    persistence: int = 1
    calibration: Optional[Calibration] = None
    most_missing: float = DEFAULT_MOST_MISSING
    quality: Optional[Quality] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "lags", check_lags(self.lags))
        object.__setattr__(self, "smoothing", check_smoothing(self.smoothing))
        object.__setattr__(self, "persistence", check_persistence(self.persistence))
        object.__setattr__(self, "most_missing", check_most_missing(self.most_missing))
        if self.calibration is not None and not isinstance(self.calibration, Calibration):
            raise TypeError("calibration must be a Calibration, not %r" % (self.calibration,))
        if self.quality is not None and not isinstance(self.quality, Quality):
            raise TypeError("quality must be a Quality, not %r" % (self.quality,))

    def recalibration_needed(self, lags: int, smoothing: Optional[float]) -> Optional[str]:
        """Why this rule's calibrated limits do not hold for statistics of `lags` lags and
        `smoothing` (a sentence that says to calibrate again), or None when they do or there
        are none. Limits hold for the statistics they were calibrated on."""
        if self.calibration is None:
            return None
        smoothing = check_smoothing(smoothing)
        if smoothing != self.smoothing:
            return "the limits were calibrated for %s; calibrate again for %s" % (
                _smoothing_words(self.smoothing),
                _smoothing_words(smoothing),
            )
        if check_lags(lags) != self.lags:
            return "the limits were calibrated for a model of %d lags; calibrate again for %d" % (
                self.lags,
                lags,
            )
        return None

    def uncalibrated_smoothing(self) -> Optional[str]:
        """The one-line warning for smoothed statistics compared with the fitted model's own
        limits, which hold for unsmoothed statistics; None when the rule does not do that."""
        if self.smoothing is None or self.calibration is not None:
            return None
        return (
            "smoothed statistics (λ = %g) are compared with the record's limits, which hold for "
            "unsmoothed statistics; calibrate the limits on normal samples with this smoothing "
            "(Model.calibrate, pcatrain calibrate)" % self.smoothing
        )

    def limits_text(self) -> str:
        """Which limits are in force: the record's, or calibrated on N samples."""
        if self.calibration is None:
            return "the record's limits"
        return self.calibration.describe()

    def describe(self) -> str:
        """The lags, smoothing and alarm rule in words (empty for a static rule that neither
        smooths nor waits)."""
        parts = []
        if self.lags:
            parts.append("%d lag%s" % (self.lags, "" if self.lags == 1 else "s"))
        if self.smoothing is not None:
            parts.append("smoothing λ = %g" % self.smoothing)
        if self.persistence > 1:
            parts.append("alarm after %d samples in a row above a limit" % self.persistence)
        if self.most_missing != DEFAULT_MOST_MISSING:
            parts.append(
                "statistics with at most %s of the points missing" % share_text(self.most_missing)
            )
        return ", ".join(parts)


def share_text(share: float) -> str:
    """A share as a percentage: "25%", "12.5%"."""
    return "%g%%" % (100 * share)
