"""A model's monitoring rule beside its fitted parameters: the lags its statistics read, the
smoothing of its statistics, the alarm rule (its persistence, off-delay and deadband), the
statistics its alarm is raised on and the limits calibrated on normal operation (`Rule`),
with the checks of each setting, and the alarm rule itself (`rule_alarms`: the alarms of
statistics above and under their limits, with what the rule carries from one run of
samples to the next, `RuleState`)."""

from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np

from ..matrix import check_lags
from .calibration import Calibration
from .missing import DEFAULT_MOST_MISSING, check_most_missing
from .quality import Quality
from .statistics import name_of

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


def check_off_delay(off_delay: object) -> int:
    """The off-delay as an int; ValueError unless it is a whole number of 1 or more."""
    if (
        isinstance(off_delay, bool)
        or not isinstance(off_delay, (int, float, np.number))
        or not float(off_delay).is_integer()
        or off_delay < 1
    ):
        raise ValueError(
            "the off-delay must be a whole number of samples, 1 or more, not %r" % (off_delay,)
        )
    return int(off_delay)


def check_deadband(deadband: object) -> float:
    """The deadband as a float; ValueError unless it is a fraction of the limit in [0, 1)."""
    if (
        isinstance(deadband, bool)
        or not isinstance(deadband, (int, float, np.number))
        or not 0.0 <= float(deadband) < 1.0
    ):
        raise ValueError(
            "the deadband must be a fraction of the limit in [0, 1), not %r" % (deadband,)
        )
    return float(deadband)


@dataclass(frozen=True)
class RuleState:
    """What the alarm rule carries from the last sample of a run to the next sample, per
    statistic (tuples in the statistics' order): `above` the samples in a row above the limit,
    `below` those in a row under it beyond the deadband, `on` whether the alarm is on. A
    sample without a statistic (NaN) changes none of them."""

    above: Tuple[int, ...]
    below: Tuple[int, ...]
    on: Tuple[bool, ...]

    @classmethod
    def start(cls, count: int) -> "RuleState":
        """The state before any sample, of `count` statistics."""
        return cls((0,) * count, (0,) * count, (False,) * count)

    @property
    def initial(self) -> bool:
        """Whether nothing is carried (as before the first sample)."""
        return not any(self.above) and not any(self.below) and not any(self.on)


def _runs(flags: np.ndarray, carried: int) -> np.ndarray:
    """The samples in a row that are True up to each of a boolean vector, counting `carried`
    before its first."""
    rows = np.arange(len(flags))
    last_false = np.maximum.accumulate(np.where(flags, -1 - carried, rows))
    return rows - last_false


def rule_alarms(
    above: np.ndarray,
    below: np.ndarray,
    measured: np.ndarray,
    persistence: int,
    off_delay: int = 1,
    carried: Optional[RuleState] = None,
) -> Tuple[np.ndarray, RuleState]:
    """The alarm rule: (m×s alarms, the state after the last row) of m samples of s statistics,
    from m×s booleans: `above` (the statistic above its limit), `below` (under it, beyond the
    deadband) and `measured` (the sample has the statistic), with the state `carried` into the
    first row (none: the start).

    An alarm is raised at a sample above the limit that ends `persistence` samples in a row
    above it (the on-delay), and stays on until `off_delay` samples in a row are under the
    limit beyond the deadband, the last of which clears it: a sample in the deadband neither
    raises nor clears, and breaks both runs. A sample without the statistic raises no alarm and
    changes nothing of the rule's state: the runs and the alarm go on across it. With an
    off-delay of 1 and no deadband a sample alarms exactly when it ends `persistence` samples
    in a row above the limit."""
    m, count = above.shape
    state = carried if carried is not None else RuleState.start(count)
    alarms = np.zeros((m, count), dtype=bool)
    after_above, after_below, after_on = [], [], []
    for column in range(count):
        rows = np.flatnonzero(measured[:, column])
        up = above[rows, column]
        down = below[rows, column]
        runs_up = _runs(up, state.above[column])
        runs_down = _runs(down, state.below[column])
        # +1 where the rule raises, 0 where it clears, -1 where it holds the alarm as it was.
        events = np.where(runs_up >= persistence, 1, np.where(runs_down >= off_delay, 0, -1))
        if persistence == 1 and off_delay == 1 and not (~up & ~down).any():
            on = up  # every measured sample raises or clears
        else:
            at = np.maximum.accumulate(np.where(events >= 0, np.arange(len(events)), -1))
            on = np.where(at >= 0, events[np.maximum(at, 0)] == 1, state.on[column])
        alarms[rows, column] = on
        if len(rows):
            after_above.append(int(runs_up[-1]))
            after_below.append(int(runs_down[-1]))
            after_on.append(bool(on[-1]))
        else:
            after_above.append(state.above[column])
            after_below.append(state.below[column])
            after_on.append(state.on[column])
    return alarms, RuleState(tuple(after_above), tuple(after_below), tuple(after_on))


def derived_state(runs: Sequence[int], persistence: int) -> RuleState:
    """The state of a rule of off-delay 1 and no deadband after samples whose runs above the
    limit are `runs`: its alarm is on exactly when a run reaches the persistence, and a sample
    on it was above the limit (so no run under it is under way)."""
    return RuleState(
        tuple(int(run) for run in runs),
        tuple(0 for _ in runs),
        tuple(bool(run >= persistence) for run in runs),
    )


class UncalibratedSmoothingWarning(UserWarning):
    """Smoothed statistics are compared with limits that hold for unsmoothed ones."""


def _smoothing_words(smoothing: Optional[float]) -> str:
    return "unsmoothed statistics" if smoothing is None else "smoothing %g" % smoothing


@dataclass(frozen=True)
class Rule:
    """How a model's statistics are read and alarmed on, whatever its fitted parameters.

    `lags` L: the statistics of a sample read it and the L samples before it; `smoothing`: λ of
    the exponentially weighted moving averages that replace the statistics, or None;
    `persistence` k (the on-delay): an alarm is raised when its statistic is above the limit
    at a sample and at the k − 1 samples before it; `calibration`: the limits calibrated on
    normal operation, or None for the fitted model's own; `off_delay` d: a raised alarm
    clears only at the d-th sample in a row under its limit, so a statistic that dips under
    the limit for fewer samples keeps one alarm rather than raising a new one at each return;
    `deadband` b: a sample counts as under the limit only under limit × (1 − b) (see
    `rule_alarms`); `alarm_on`: the statistics whose alarms make the model's alarm, or None
    for all of them (the model checks the names); `most_missing`: the share of a sample's
    points (of its lag-augmented row) that may be missing for it to have statistics, in [0, 1)
    (`pcatrain.monitoring.missing`); `quality`: the check that refuses frozen and out-of-range
    values (`pcatrain.monitoring.quality`), or None. Each is checked when the rule is made
    (ValueError).
    """

    lags: int = 0
    smoothing: Optional[float] = None
    persistence: int = 1
    calibration: Optional[Calibration] = None
    alarm_on: Optional[Tuple[str, ...]] = None
    off_delay: int = 1
    deadband: float = 0.0
    most_missing: float = DEFAULT_MOST_MISSING
    quality: Optional[Quality] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "lags", check_lags(self.lags))
        object.__setattr__(self, "smoothing", check_smoothing(self.smoothing))
        object.__setattr__(self, "persistence", check_persistence(self.persistence))
        object.__setattr__(self, "off_delay", check_off_delay(self.off_delay))
        object.__setattr__(self, "deadband", check_deadband(self.deadband))
        object.__setattr__(self, "most_missing", check_most_missing(self.most_missing))
        if self.calibration is not None and not isinstance(self.calibration, Calibration):
            raise TypeError("calibration must be a Calibration, not %r" % (self.calibration,))
        if self.alarm_on is not None:
            names = (self.alarm_on,) if isinstance(self.alarm_on, str) else self.alarm_on
            if not names or not all(isinstance(name, str) for name in names):
                raise ValueError("alarm_on must name statistics, not %r" % (self.alarm_on,))
            object.__setattr__(self, "alarm_on", tuple(names))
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
        budget = self.calibration is not None and self.calibration.false_alarms is not None
        if self.alarm_on is not None and not budget:
            parts.append("the alarm on %s" % ", ".join(name_of(name) for name in self.alarm_on))
        clearing = self.clearing_words()
        if clearing:
            parts.append(clearing)
        if self.most_missing != DEFAULT_MOST_MISSING:
            parts.append(
                "statistics with at most %s of the points missing" % share_text(self.most_missing)
            )
        return ", ".join(parts)

    @property
    def latches(self) -> bool:
        """Whether an alarm outlasts the samples above its limit (an off-delay or a deadband),
        so that it is no function of the runs above the limit alone."""
        return self.off_delay > 1 or self.deadband > 0.0

    def clearing_words(self) -> str:
        """How an alarm clears, in words, when not at the first sample under its limit."""
        if not self.latches:
            return ""
        under = "under it" if not self.deadband else "%g%% under it" % (100 * self.deadband)
        if self.off_delay == 1:
            return "cleared at a sample %s" % under
        return "cleared after %d samples in a row %s" % (self.off_delay, under)


def share_text(share: float) -> str:
    """A share as a percentage: "25%", "12.5%"."""
    return "%g%%" % (100 * share)
