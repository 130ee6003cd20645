"""Samples with missing points: the share of a sample's points that may be missing, why a value
is missing, and which limits apply to a sample that misses points.

A point of a sample is missing when its value is not a finite number, or when the model's
quality check refuses it (`quality`: frozen, out of range). A sample (for a model of L lags,
its lag-augmented row, the L + 1 samples it reads) with at most `most_missing` of its columns
missing gets the statistics of its completion by the conditional mean of the missing columns
under the record's covariance (the native core); beyond that share it has none, and neither
raises nor clears an alarm, nor extends or ends a run of the alarm rule.

The limits that apply to a sample (`LimitsOfRows`, one code per sample in `kinds`):

- a full sample: the model's limits (LIMITS_MODEL);
- a sample whose pattern of missing columns is that of the sample before it (a sensor out
  for some time: the usual case): the limits of its pattern (LIMITS_PATTERN, see `patterns`),
  computed once per pattern and kept;
- any other sample with missing points (values missing at random, the first sample of an
  outage): the limits of its count of missing columns (LIMITS_COUNT), computed once per count.
  Computing the limits of every pattern would cost about a millisecond each, a thousand
  seconds for a million samples each of its own pattern; the limits of a count are meant
  for samples missing that many columns at random (their false alarms beside the limits of
  each pattern are not measured yet).

The rule depends on a sample and the one before it alone, so a stream's pushes give the same
limits however they are split. For a model that smooths, the limits in force are the model's
times the same exponentially weighted average of each sample's ratios as the statistics are
averaged with, so a sensor out for long has its pattern's limits and the limits follow the
smoothed statistics back to the model's when it reports again.
"""

import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from .patterns import LIMIT_ORDER
from .quality import ABSENT, FROZEN, INFINITE, NO_VALUE, OUT_OF_RANGE

# A quarter of a sample's points (of its lag-augmented row) may be missing by default: the
# statistics of the rest still hold the false-alarm rates and most of the detection of full
# data on the Tennessee Eastman data with 10% of the values missing at random
# (`benchmarks/tep.md`, the missing-sensor part), where nearly every sample misses 2 to 10 of
# its 52 points.
DEFAULT_MOST_MISSING = 0.25
LIMITS_NONE, LIMITS_MODEL, LIMITS_PATTERN, LIMITS_COUNT = 0, 1, 2, 3
LIMIT_KINDS = {
    LIMITS_NONE: "none",
    LIMITS_MODEL: "model",
    LIMITS_PATTERN: "pattern",
    LIMITS_COUNT: "count",
}
LIMIT_WORDS = {
    LIMITS_MODEL: "the model's limits",
    LIMITS_PATTERN: "the limits of their pattern of missing points",
    LIMITS_COUNT: "the limits of their count of missing points",
}
# Why a value is missing: the code stored per value, its word in logs and its words for people.
REASONS = {
    NO_VALUE: ("nan", "no value"),
    INFINITE: ("inf", "not finite"),
    FROZEN: ("frozen", "frozen"),
    OUT_OF_RANGE: ("range", "out of range"),
    ABSENT: ("absent", "no sample from the historian"),
}
REASON_CODES = {word: code for code, (word, _) in REASONS.items()}


def check_most_missing(share: Any) -> float:
    """The share of a sample's points that may be missing, as a float; ValueError unless a
    number in [0, 1)."""
    if isinstance(share, bool) or not isinstance(share, (int, float, np.integer, np.floating)):
        raise ValueError(
            "the share of missing points must be a number in [0, 1), not %r" % (share,)
        )
    value = float(share)
    if not 0.0 <= value < 1.0:
        raise ValueError("the share of missing points must lie in [0, 1), not %r" % (share,))
    return value


def most_columns(share: float, columns: int) -> int:
    """The most columns of a row of `columns` that may be missing at the share, as the native
    core counts them: the largest whole number within the share (a share that is a whole
    number of columns in decimal, such as 0.1 of 50, counts it), at most columns − 1."""
    return min(int(math.floor(share * columns * (1.0 + 1e-12))), max(0, columns - 1))


class LimitsOfRows:
    """The limits that apply to m rows: `kinds` (one LIMITS_* code per row), `counts` (each
    row's missing columns), and per row the ratio of each limit to the model's
    (`ratio(statistic, level)`, 1 for a full row)."""

    def __init__(
        self,
        kinds: np.ndarray,
        counts: np.ndarray,
        table: np.ndarray,
        exact: Optional[Tuple[np.ndarray, np.ndarray]] = None,
        smoothed: Optional[np.ndarray] = None,
    ) -> None:
        self.kinds = kinds
        self.counts = counts
        self._table = table  # (most + 2) × 6: the ratios of each count, 1 beyond the share
        self._exact = exact  # (rows, their ratios) of the rows with their pattern's limits
        self._smoothed = smoothed  # m × 6, the averaged ratios of a model that smooths
        self._cache: Dict[int, np.ndarray] = {}

    def ratio(self, statistic: str, level: int) -> np.ndarray:
        index = LIMIT_ORDER.index((statistic, level))
        found = self._cache.get(index)
        if found is None:
            if self._smoothed is not None:
                found = self._smoothed[:, index]
            else:
                found = self._table[np.minimum(self.counts, len(self._table) - 1), index]
                if self._exact is not None:
                    found[self._exact[0]] = self._exact[1][:, index]
            self._cache[index] = found
        return found

    def varies(self, statistic: str, level: int) -> bool:
        """Whether some row's limit differs from the model's."""
        return bool((self.ratio(statistic, level) != 1.0).any())


class MissingCarry:
    """What the limits of rows carry from push to push: the pattern identity of the last row
    (0 for a full row or none) and, for a model that smooths, the averaged ratios after it
    (None while every row so far had the model's limits)."""

    def __init__(self, pattern: int = 0, ratios: Optional[List[float]] = None) -> None:
        self.pattern = int(pattern)
        self.ratios = None if ratios is None else [float(v) for v in ratios]

    def to_dict(self) -> Dict[str, Any]:
        return {"pattern": self.pattern, "ratios": self.ratios}

    @classmethod
    def from_dict(cls, content: Any) -> "MissingCarry":
        if content is None:
            return cls()
        if not isinstance(content, dict):
            raise ValueError("its missing points' state is not an object")
        pattern, ratios = content.get("pattern", 0), content.get("ratios")
        if isinstance(pattern, bool) or not isinstance(pattern, int) or pattern < 0:
            raise ValueError("its last pattern is %r, not an identity" % (pattern,))
        if ratios is not None and not (
            isinstance(ratios, list)
            and len(ratios) == len(LIMIT_ORDER)
            and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in ratios)
            and all(math.isfinite(v) and v > 0 for v in ratios)
        ):
            raise ValueError("its averaged limit ratios are not %d numbers" % len(LIMIT_ORDER))
        return cls(pattern, ratios)


def limits_of_rows(
    patterns_of: Any,
    counts: np.ndarray,
    identities: np.ndarray,
    measured: np.ndarray,
    carry: MissingCarry,
    mask_of: Callable[[int], np.ndarray],
    most: int,
    smoothing: Optional[float],
    started: bool = True,
) -> Tuple[Optional[LimitsOfRows], MissingCarry]:
    """(the limits of m rows, the carry after them): `patterns_of` the model's PatternLimits
    (called for the patterns and counts the rows need), `counts` and `identities` the native
    counts and pattern identities of the rows, `measured` whether each row has statistics,
    `mask_of(i)` the missing columns of row i (record order), `started` whether a row with
    statistics came before (a model that smooths starts its averages there). None for rows
    that all have the model's limits (the carry then says so too)."""
    m = len(counts)
    has_points = counts > 0
    smoothed_before = carry.ratios is not None
    if not has_points.any() and not smoothed_before:
        last = carry.pattern if m == 0 else int(identities[-1])
        return None, MissingCarry(last, None)
    previous = np.empty(m, dtype=np.uint64)
    if m:
        previous[0] = carry.pattern
        previous[1:] = identities[:-1]
    same = (identities == previous) & (identities != 0) & measured
    kinds = np.full(m, LIMITS_NONE, dtype=np.uint8)
    kinds[measured & ~has_points] = LIMITS_MODEL
    kinds[measured & has_points] = LIMITS_COUNT
    kinds[same] = LIMITS_PATTERN
    # The ratios of the counts the rows take, the rest 1 (beyond the share: no statistics).
    present = np.bincount(np.minimum(counts[kinds == LIMITS_COUNT], most + 1), minlength=most + 2)
    table = np.ones((most + 2, len(LIMIT_ORDER)))
    for count in np.flatnonzero(present[: most + 1]):
        table[count] = patterns_of.count(int(count))
    exact = None
    rows = np.flatnonzero(same)
    if rows.size:
        # The first row of each run of one pattern gives the run its ratios.
        starts = np.ones(rows.size, dtype=bool)
        starts[1:] = (rows[1:] != rows[:-1] + 1) | (identities[rows[1:]] != identities[rows[:-1]])
        run_of = np.cumsum(starts) - 1
        ratios = np.array([patterns_of.pattern(mask_of(int(row))) for row in rows[starts]])
        exact = (rows, ratios[run_of])
    smoothed = None
    new_ratios = None
    if smoothing is not None:
        from .._native import exponential_averages

        per_row = table[np.minimum(counts, most + 1)]
        if exact is not None:
            per_row[exact[0]] = exact[1]
        per_row[~measured] = np.nan
        if smoothed_before:
            state = np.array(carry.ratios)
        else:
            state = np.full(len(LIMIT_ORDER), 1.0 if started else math.nan)
        smoothed, state = exponential_averages(per_row, smoothing, state)
        smoothed[~measured] = 1.0
        new_ratios = None if bool((state == 1.0).all() | np.isnan(state).all()) else state.tolist()
    last = carry.pattern if m == 0 else int(identities[-1])
    return LimitsOfRows(kinds, counts, table, exact, smoothed), MissingCarry(last, new_ratios)


def reasons_of(
    samples: np.ndarray,
    flagged: Optional[Any] = None,
    given: Optional[np.ndarray] = None,
) -> np.ndarray:
    """The m×n reason codes of the samples as monitored (0 where a value reports): NO_VALUE
    for NaN, INFINITE for an infinity, the quality check's reasons where it refused a value
    (`flagged`, a QualityFlags), and the reasons `given` for values missing before (such as
    ABSENT for the watch's instants without a row from the historian)."""
    reasons = np.zeros(samples.shape, dtype=np.uint8)
    reasons[np.isnan(samples)] = NO_VALUE
    reasons[np.isinf(samples)] = INFINITE
    if given is not None:
        known = given != 0
        reasons[known] = given[known]
    if flagged is not None and len(flagged):
        reasons[flagged.rows, flagged.columns] = flagged.reasons
    return reasons


def reason_counts(reasons: np.ndarray) -> Mapping[int, int]:
    """{reason code: values} of an m×n array of reason codes."""
    found = np.bincount(reasons.reshape(-1), minlength=max(REASONS) + 1)
    return {code: int(found[code]) for code in REASONS if found[code]}


class MissingSummary:
    """What a run's summary says of its missing points: `values` (missing values of the
    samples), `samples` (samples missing a point), `without` (samples with no statistics for
    their missing points), `points` ([(point, values, {reason word: values})], most first),
    `limits` ({LIMITS_* code: samples}) and the `share` allowed."""

    def __init__(self, result: Any) -> None:
        reasons = result.reasons
        missing = reasons != 0
        per_point = missing.sum(axis=0)
        names = result.model.point_names()
        self.values = int(per_point.sum())
        self.samples = int(missing.any(axis=1).sum())
        self.share = result.model._kernel.most_missing
        kinds = np.asarray(result.limit_kinds)
        lags = result.model.rule.lags
        # The first rows of a lagged run have no statistics for want of samples before them.
        warming = min(len(kinds), max(0, lags - getattr(result, "start", 0)))
        self.without = int((kinds[warming:] == LIMITS_NONE).sum())
        self.limits = {code: int((kinds == code).sum()) for code in LIMIT_WORDS}
        self.points = []
        for j in np.argsort(-per_point, kind="stable"):
            if not per_point[j]:
                break
            codes = reason_counts(reasons[:, j])
            self.points.append(
                (names[j], int(per_point[j]), {REASONS[c][1]: n for c, n in codes.items()})
            )

    def lines(self, most: int = 4) -> List[str]:
        """The summary's lines, empty when no point is missing."""
        if not self.values:
            return []
        shown = []
        for name, count, reasons in self.points[:most]:
            why = ", ".join(
                "%s %d" % (reason, n) if len(reasons) > 1 else reason
                for reason, n in reasons.items()
            )
            shown.append("%s %d (%s)" % (name, count, why))
        more = len(self.points) - most
        lines = [
            "  missing points: %d value%s in %d sample%s: %s%s"
            % (
                self.values,
                "" if self.values == 1 else "s",
                self.samples,
                "" if self.samples == 1 else "s",
                "; ".join(shown),
                "; %d more point%s" % (more, "" if more == 1 else "s") if more > 0 else "",
            )
        ]
        if self.without:
            lines.append(
                "  %d sample%s miss%s more than %g%% of %s points: no statistics, no alarm"
                % (
                    self.without,
                    "" if self.without == 1 else "s",
                    "es" if self.without == 1 else "",
                    100 * self.share,
                    "its" if self.without == 1 else "their",
                )
            )
        counted = [
            "%s for %d" % (words, self.limits[code])
            for code, words in LIMIT_WORDS.items()
            if self.limits[code]
        ]
        lines.append("  limits applied: %s" % ", ".join(counted))
        return lines
