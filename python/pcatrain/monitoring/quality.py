"""The quality check of each point's samples before they are monitored: a value that is frozen
(the same as the samples before it, for as many samples in a row as the point never holds in
normal operation) or outside the point's range counts as missing, with that reason.

    quality = Quality.learn(normal)               # both checks learned from normal samples
    quality = quality.replace_point(3, frozen=0)  # no frozen check of the fourth point
    checker = quality.checker()                   # carries the runs of equal values on
    flags = checker.check(samples)                # the frozen and out-of-range values

The defaults, learned from the normal samples (chosen for the Tennessee Eastman data):

- frozen after N equal samples in a row, N = max(FROZEN_LEAST, FROZEN_FACTOR × the longest run
  of equal values of the point in the normal samples): the analyser points of that plant hold
  each reading for 2 to 5 samples, and its normal test set holds runs longer than the training
  set's, which a factor of 2 would flag;
- outside the normal range widened by RANGE_MARGIN times its width on each side: a process
  fault takes points far out of their normal range (many widths on that plant), and a range
  check that counted those values as missing would hide the fault from the monitor; so a
  learned range catches only values no process upset reaches (a sentinel such as -9999, a unit
  error), and a point's instrument range is better given.

A value that is not a number neither starts nor continues a run of equal values.
"""

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

FROZEN_LEAST = 5
FROZEN_FACTOR = 3
RANGE_MARGIN = 25.0
# The reasons a value counts as missing, as stored per value (0: the value reports).
NO_VALUE, INFINITE, FROZEN, OUT_OF_RANGE, ABSENT = 1, 2, 3, 4, 5
# Rows checked at once: the arrays of one block stay a few megabytes.
_BLOCK_VALUES = 1 << 20


def longest_runs(samples: np.ndarray) -> np.ndarray:
    """Per column, the longest run of equal consecutive finite values (1 for a column whose
    values all differ from their neighbours, 0 for one without a finite value)."""
    samples = np.asarray(samples, dtype=float)
    m, n = samples.shape
    best = np.zeros(n, dtype=np.int64)
    if not m:
        return best
    runs = np.where(np.isfinite(samples[0]), 1, 0)
    best = runs.copy()
    for first in range(1, m, max(1, _BLOCK_VALUES // max(1, n))):
        block = samples[first - 1 : first - 1 + max(1, _BLOCK_VALUES // max(1, n)) + 1]
        found, runs = _runs(block[1:], block[0], runs)
        best = np.maximum(best, found.max(axis=0, initial=0))
    return best


def _runs(
    block: np.ndarray, last: np.ndarray, carried: np.ndarray
) -> Tuple[np.ndarray, np.ndarray]:
    """(runs, runs at the last row): per value, the number of equal finite values in a row up
    to it, the run before the block being `carried` (ending at the values `last`)."""
    rows = len(block)
    if not rows:
        return np.zeros((0, len(last)), dtype=np.int64), carried
    before = np.concatenate([last[None, :], block[:-1]])
    same = (block == before) & np.isfinite(block)
    # The run up to row i is i − (the last row at or before i that starts a run) + 1, with a
    # run carried into the block counted from before its first row.
    index = np.arange(rows)[:, None]
    starts = np.where(same, np.iinfo(np.int64).min, index)
    starts[0] = np.where(same[0], -carried, 0)
    starts = np.maximum.accumulate(starts, axis=0)
    runs = index - starts + 1
    runs[~np.isfinite(block)] = 0
    return runs, runs[-1].copy()


def _point_array(values: Any, n: int, what: str, kind: type) -> Tuple[Any, ...]:
    values = tuple(values)
    if len(values) != n:
        raise ValueError("the quality check has %d %s for %d points" % (len(values), what, n))
    return tuple(kind(value) for value in values)


@dataclass(frozen=True)
class Quality:
    """The quality check of a model's points: per point `frozen` (the number of equal samples
    in a row from which the value counts as frozen; 0: not checked), `low` and `high` (the
    range; -inf and inf: not checked). Checked when made (ValueError)."""

    frozen: Tuple[int, ...]
    low: Tuple[float, ...]
    high: Tuple[float, ...]

    def __post_init__(self) -> None:
        n = len(self.frozen)
        object.__setattr__(self, "frozen", _point_array(self.frozen, n, "frozen counts", int))
        object.__setattr__(self, "low", _point_array(self.low, n, "low bounds", float))
        object.__setattr__(self, "high", _point_array(self.high, n, "high bounds", float))
        for j in range(n):
            if self.frozen[j] < 0 or self.frozen[j] == 1:
                raise ValueError(
                    "a value is frozen after 2 or more equal samples (0: not checked), not %d"
                    % self.frozen[j]
                )
            if math.isnan(self.low[j]) or math.isnan(self.high[j]) or self.low[j] > self.high[j]:
                raise ValueError(
                    "the range of point %d is %r to %r, not a range"
                    % (j + 1, self.low[j], self.high[j])
                )

    @property
    def n(self) -> int:
        return len(self.frozen)

    @property
    def checks_frozen(self) -> bool:
        return any(self.frozen)

    @property
    def checks_range(self) -> bool:
        return any(math.isfinite(v) for v in self.low + self.high)

    @classmethod
    def learn(
        cls,
        normal: np.ndarray,
        frozen: Any = "auto",
        margin: Optional[float] = RANGE_MARGIN,
        ranges: Optional[Mapping[int, Tuple[float, float]]] = None,
        frozen_at: Optional[Mapping[int, int]] = None,
    ) -> "Quality":
        """The quality check learned from normal samples (m×n): `frozen` "auto" (from the
        longest run of equal values of each point, see the module), None (no frozen check) or
        a count for every point; `margin` the widening of each point's normal range by that
        many times its width on each side (None: no learned range); `ranges` {point: (low,
        high)} given ranges and `frozen_at` {point: count} given counts, which replace the
        learned ones."""
        normal = np.asarray(normal, dtype=float)
        n = normal.shape[1]
        if frozen == "auto":
            counts = np.maximum(FROZEN_LEAST, FROZEN_FACTOR * longest_runs(normal))
        elif frozen is None:
            counts = np.zeros(n, dtype=np.int64)
        else:
            counts = np.full(n, check_frozen(frozen), dtype=np.int64)
        low = np.full(n, -math.inf)
        high = np.full(n, math.inf)
        if margin is not None:
            margin = check_margin(margin)
            with np.errstate(invalid="ignore"):
                least = np.nanmin(np.where(np.isfinite(normal), normal, np.nan), axis=0)
                most = np.nanmax(np.where(np.isfinite(normal), normal, np.nan), axis=0)
            width = most - least
            known = np.isfinite(width)
            low[known] = (least - margin * width)[known]
            high[known] = (most + margin * width)[known]
        for point, (bottom, top) in (ranges or {}).items():
            low[point], high[point] = float(bottom), float(top)
        for point, count in (frozen_at or {}).items():
            counts[point] = check_frozen(count)
        return cls(tuple(int(c) for c in counts), tuple(low.tolist()), tuple(high.tolist()))

    def checker(self, state: Optional[Mapping[str, Any]] = None) -> "QualityChecker":
        """The check of samples as they come, from the start or from a checker's `state`."""
        return QualityChecker(self, state)

    def to_dict(self) -> Dict[str, List[Any]]:
        """The check's JSON object: per point its frozen count, and its range with null for
        no bound."""
        return {
            "frozen": list(self.frozen),
            "low": [value if math.isfinite(value) else None for value in self.low],
            "high": [value if math.isfinite(value) else None for value in self.high],
        }

    @classmethod
    def from_dict(cls, content: Any) -> "Quality":
        """The check of its JSON object; ValueError for one that is no quality check."""
        if not isinstance(content, dict) or set(content) != {"frozen", "low", "high"}:
            raise ValueError("the quality check is not an object of frozen, low and high")
        n = len(content["frozen"]) if isinstance(content["frozen"], list) else -1
        for key in ("frozen", "low", "high"):
            values = content[key]
            if not isinstance(values, list) or len(values) != n:
                raise ValueError("the quality check's %s are not %d values" % (key, n))
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in content["frozen"]):
            raise ValueError("the quality check's frozen counts are not whole numbers")
        bounds = {}
        for key, none in (("low", -math.inf), ("high", math.inf)):
            values = content[key]
            if not all(v is None or (_is_number(v) and math.isfinite(v)) for v in values):
                raise ValueError("the quality check's %s bounds are not numbers or null" % key)
            bounds[key] = tuple(none if v is None else float(v) for v in values)
        return cls(tuple(content["frozen"]), bounds["low"], bounds["high"])

    def describe(self, points: Sequence[str]) -> str:
        """The check in words: which points are checked for what."""
        frozen = [(points[j], count) for j, count in enumerate(self.frozen) if count]
        ranged = [
            j for j in range(self.n) if math.isfinite(self.low[j]) or math.isfinite(self.high[j])
        ]
        parts = []
        if frozen:
            counts = sorted({count for _, count in frozen})
            parts.append(
                "frozen after %s equal samples (%d points)"
                % (
                    "/".join(str(c) for c in counts[:4]) + ("/..." if len(counts) > 4 else ""),
                    len(frozen),
                )
            )
        if ranged:
            parts.append("out of range (%d points)" % len(ranged))
        return ", ".join(parts) if parts else "no quality check"


def check_frozen(count: Any) -> int:
    """A frozen count as an int; ValueError unless a whole number of 2 or more, or 0."""
    if (
        isinstance(count, bool)
        or not isinstance(count, (int, float, np.integer, np.floating))
        or not float(count).is_integer()
        or count < 0
        or count == 1
    ):
        raise ValueError(
            "a value is frozen after a whole number of 2 or more equal samples (0: not "
            "checked), not %r" % (count,)
        )
    return int(count)


def check_margin(margin: Any) -> float:
    """A range margin as a float; ValueError unless a finite number of 0 or more."""
    if (
        isinstance(margin, bool)
        or not isinstance(margin, (int, float, np.integer, np.floating))
        or not math.isfinite(margin)
        or margin < 0
    ):
        raise ValueError(
            "the range margin is a number of 0 or more widths of the normal range, not %r"
            % (margin,)
        )
    return float(margin)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class QualityFlags:
    """The values a check refused in m rows: `rows`, `columns` and `reasons` (FROZEN or
    OUT_OF_RANGE), one entry per value, in row order."""

    def __init__(self, rows: np.ndarray, columns: np.ndarray, reasons: np.ndarray) -> None:
        self.rows = rows
        self.columns = columns
        self.reasons = reasons

    def __len__(self) -> int:
        return len(self.rows)


class QualityChecker:
    """A quality check applied to samples as they come: `check(samples)` gives the values it
    refuses, carrying the runs of equal values from call to call (`state`), so the samples
    give the same flags whichever pieces they come in."""

    def __init__(self, quality: Quality, state: Optional[Mapping[str, Any]] = None) -> None:
        self.quality = quality
        n = quality.n
        self._frozen = np.array(quality.frozen, dtype=np.int64)
        self._low = np.array(quality.low)
        self._high = np.array(quality.high)
        self._columns = np.flatnonzero(self._frozen)
        self._last = np.full(n, math.nan)
        self._runs = np.zeros(n, dtype=np.int64)
        if state is not None:
            self._restore(state)

    @property
    def state(self) -> Dict[str, List[Any]]:
        """The JSON object of what the check carries: per point the last value (null when it
        was no number) and the run of equal values up to it."""
        return {
            "last": [float(v) if math.isfinite(v) else None for v in self._last],
            "runs": [int(v) for v in self._runs],
        }

    def _restore(self, state: Mapping[str, Any]) -> None:
        n = self.quality.n
        last, runs = state.get("last"), state.get("runs")
        if not (
            isinstance(last, list)
            and isinstance(runs, list)
            and len(last) == n
            and len(runs) == n
            and all(v is None or _is_number(v) for v in last)
            and all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in runs)
        ):
            raise ValueError("not a state of the quality check of %d points" % n)
        self._last = np.array([math.nan if v is None else float(v) for v in last])
        self._runs = np.array(runs, dtype=np.int64)

    def check(self, samples: np.ndarray) -> Optional[QualityFlags]:
        """The values of the samples (m×n) the check refuses, or None when it refuses none;
        the check goes on from them. A value both frozen and out of range is out of range."""
        m, n = samples.shape
        found_rows, found_columns, found_reasons = [], [], []
        if m == 0:
            return None
        step = max(1, _BLOCK_VALUES // max(1, n))
        for first in range(0, m, step):
            block = samples[first : first + step]
            flagged = np.zeros(block.shape, dtype=np.uint8)
            if len(self._columns):
                columns = self._columns
                runs, self._runs[columns] = _runs(
                    block[:, columns], self._last[columns], self._runs[columns]
                )
                flagged[:, columns] = np.where(runs >= self._frozen[columns], FROZEN, 0)
                self._last[columns] = block[-1, columns]
            if self.quality.checks_range:
                with np.errstate(invalid="ignore"):
                    outside = (block < self._low) | (block > self._high)
                flagged[outside] = OUT_OF_RANGE
            if flagged.any():
                rows, columns = np.nonzero(flagged)
                found_rows.append(rows + first)
                found_columns.append(columns)
                found_reasons.append(flagged[rows, columns])
        if not found_rows:
            return None
        return QualityFlags(
            np.concatenate(found_rows), np.concatenate(found_columns), np.concatenate(found_reasons)
        )
