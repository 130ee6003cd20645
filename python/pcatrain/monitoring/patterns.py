"""The limits of a pattern of missing points: how far the limits of T², Q and φ of a sample
that misses some points lie from those of a full sample.

A sample with missing points gets the statistics of its completion by the conditional mean of
the missing points (the native core), which vary less than those of a full sample: the model's
limits would then raise fewer alarms than they promise for T² and Q. So each pattern of missing
columns (of the lag-augmented row) has limits of its own, as ratios to the limits in force
(`LIMIT_ORDER`: T² at 95 and 99, Q at 95 and 99, φ at 95 and 99):

- a calibrated monitor keeps some of its normal samples (`CalibrationSamples`): a pattern's
  limits are the quantiles (by the calibration's method) of the statistics of those samples
  with the same columns missing, over the quantiles of the full samples;
- a bare record has no normal samples: a pattern's limits are the moment-matched quantiles of
  the masked statistics under the record's covariance (the three-moment quantile of Jackson and
  Mudholkar for T² and Q, Box's g·χ²_h for φ, as the record's own limits are computed) over
  those of the full statistics;
- a pattern that is not worth its own limits (with values missing at random nearly every sample
  misses points of its own) gets the limits of its count of missing columns: the same ratio
  over samples each missing that many columns drawn at random (the kept normal samples, or
  for a bare record samples drawn from the record's covariance).

φ of a pattern is weighed by the pattern's own 99% limits of Q and T² (at 95%, its 95% ones),
as a full sample's is by the model's, so its limit stays near the model's.
"""

import base64
import math
from typing import Any, Dict, Mapping, Optional, Tuple

import numpy as np

from ..record import LEVELS, STATISTICS

# The order of the ratios of a pattern's limits.
LIMIT_ORDER = tuple((statistic, level) for statistic in STATISTICS for level in LEVELS)
# Normal samples a calibrated monitor keeps at most: a 0.99 quantile over 2,000 rows rests on
# the 20 above it.
KEPT_ROWS = 2000
# Samples, per kept row, each missing a random set of columns, for the limits of a count.
DRAWS_PER_ROW = 4
# Samples drawn from a bare record's covariance for the limits of a count.
RECORD_DRAWS = 20_000
# The least eigenvalue of the record's covariance under which samples are completed (the
# rounding unit of its 3 decimals), as in the native core.
RIDGE = 1e-3


def _frozen(values: np.ndarray) -> np.ndarray:
    values = np.ascontiguousarray(values, dtype=float)
    values.flags.writeable = False
    return values


class CalibrationSamples:
    """The normal samples a calibrated monitor keeps for the limits of patterns: `samples`
    (r×p in engineering units, complete, read-only) in runs of `run` consecutive samples (0:
    one run of all of them). `rows(lags)` gives their lag-augmented rows, lag 0 first."""

    def __init__(self, samples: np.ndarray, run: int = 0) -> None:
        samples = np.asarray(samples, dtype=float)
        if samples.ndim != 2 or not np.isfinite(samples).all():
            raise ValueError("the kept normal samples are not a matrix of finite numbers")
        if run < 0 or (run and len(samples) % run):
            raise ValueError("the kept normal samples are not whole runs of %d" % run)
        self.samples = _frozen(samples)
        self.run = int(run)

    @classmethod
    def of(
        cls, normal: np.ndarray, lags: int, most: int = KEPT_ROWS
    ) -> Optional["CalibrationSamples"]:
        """The samples kept of the normal samples (m×p) of a model of `lags` lags: all of
        them when they are at most `most` and complete, else runs of lags + 1 consecutive
        complete samples evenly spread in time, at most `most` samples in all. None when no
        run is complete."""
        normal = np.asarray(normal, dtype=float)
        complete = np.isfinite(normal).all(axis=1)
        if len(normal) <= most and complete.all():
            return cls(normal, 0)
        width = lags + 1
        # The runs that start at each row and are complete.
        whole = np.convolve(complete.astype(np.int64), np.ones(width, dtype=np.int64), "valid")
        starts = np.flatnonzero(whole == width)
        if not starts.size:
            return None
        count = max(1, min(most // width, starts.size))
        chosen = starts[np.linspace(0, starts.size - 1, count).round().astype(np.int64)]
        chosen = np.unique(chosen)
        rows = (chosen[:, None] + np.arange(width)[None, :]).reshape(-1)
        return cls(normal[rows], width)

    def rows(self, lags: int) -> np.ndarray:
        """The lag-augmented rows of the kept samples, lag 0 first."""
        if lags == 0:
            return self.samples
        width = lags + 1
        runs = (
            [self.samples]
            if self.run == 0
            else np.split(self.samples, len(self.samples) // self.run)
        )
        out = []
        for run in runs:
            m = len(run)
            if m < width:
                continue
            out.append(np.hstack([run[lags - lag : m - lag] for lag in range(width)]))
        return np.concatenate(out) if out else np.empty((0, width * self.samples.shape[1]))

    def to_dict(self) -> Dict[str, Any]:
        """The JSON object: the samples as base64 of their little-endian doubles, row by row."""
        data = np.ascontiguousarray(self.samples, dtype="<f8").tobytes()
        return {
            "rows": int(self.samples.shape[0]),
            "points": int(self.samples.shape[1]),
            "run": self.run,
            "samples": base64.b64encode(data).decode("ascii"),
        }

    @classmethod
    def from_dict(cls, content: Any) -> "CalibrationSamples":
        """The kept samples of their JSON object; ValueError for any other value."""
        if not isinstance(content, dict) or set(content) != {"rows", "points", "run", "samples"}:
            raise ValueError("not an object of rows, points, run and samples")
        rows, points, run, text = (content[key] for key in ("rows", "points", "run", "samples"))
        if not all(
            isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in (rows, points, run)
        ):
            raise ValueError("their rows, points and run are not counts")
        try:
            data = base64.b64decode(text, validate=True) if isinstance(text, str) else None
        except ValueError:
            data = None
        if data is None or len(data) != 8 * rows * points:
            raise ValueError(
                "they do not hold %d rows of %d points as base64 doubles" % (rows, points)
            )
        return cls(np.frombuffer(data, dtype="<f8").reshape(rows, points), run)

    def __len__(self) -> int:
        return len(self.samples)


def _quantiles(
    t2: np.ndarray, q: np.ndarray, method: str
) -> Optional[Dict[Tuple[str, int], float]]:
    """The limits at 95 and 99 of statistics of normal samples, as a calibration takes them (φ
    weighed by the level's own limits), or None when too few samples have statistics."""
    from .calibration import calibrated_limits

    try:
        limits, _ = calibrated_limits(t2, q, method, len(t2))
    except ValueError:
        return None
    return limits


def _ratios(limits: Optional[Mapping], base: Optional[Mapping]) -> np.ndarray:
    """The ratios of limits to the base ones in LIMIT_ORDER; 1 where either is missing."""
    out = np.ones(len(LIMIT_ORDER))
    if limits is None or base is None:
        return out
    for index, key in enumerate(LIMIT_ORDER):
        value, reference = limits.get(key), base.get(key)
        if value is not None and reference and math.isfinite(value) and value > 0:
            out[index] = value / reference
    return out


class PatternLimits:
    """The ratios of the limits of patterns of missing columns to the limits in force, for one
    model (see the module): `pattern(mask)` for a pattern (the columns of the lag-augmented
    row that miss, in record order), `count(c)` for any c columns; each is computed once."""

    def __init__(self, model: Any) -> None:
        self.model = model
        parameters = model.parameters
        self.columns = parameters.columns
        # None for a record without a usable covariance: its rows that miss points have no
        # statistics, so no pattern of it is ever asked for.
        self._covariance = model._kernel.covariance
        calibration = model.rule.calibration
        self._kept = None
        self._method = "quantile"
        if calibration is not None and getattr(calibration, "kept", None) is not None:
            self._kept = calibration.kept.rows(model.rule.lags)
            self._method = calibration.method
        self._flat: Any = None
        self._base: Any = None
        self._patterns: Dict[bytes, np.ndarray] = {}
        self._counts: Dict[int, np.ndarray] = {}
        self._draws: Optional[np.ndarray] = None
        self._completion: Optional[np.ndarray] = None
        self._full_forms: Optional[Dict[str, np.ndarray]] = None

    @property
    def calibrated(self) -> bool:
        """Whether the limits come from kept normal samples (else from the record)."""
        return self._kept is not None

    # --- the statistics of rows over the record's columns ---------------------------------

    def _native(self) -> Any:
        if self._flat is None:
            from .._native import Statistics

            p = self.model.parameters
            self._flat = Statistics(
                p.mean,
                p.std,
                p.loadings,
                p.eigenvalues,
                math.nan,
                math.nan,
                0,
                None,
                covariance=self._covariance,
                most_missing=1.0 - 0.5 / self.columns,
                ridge=RIDGE,
            )
        return self._flat

    def _statistics(self, rows: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        t2, q, _ = self._native().statistics(rows)
        return t2, q

    def _reference(self) -> np.ndarray:
        """The rows the limits of counts are measured on: the kept normal rows, or rows drawn
        from the record's covariance (in engineering units)."""
        if self._kept is not None:
            return self._kept
        if self._draws is None:
            p = self.model.parameters
            values, vectors = np.linalg.eigh(self._covariance)
            root = vectors * np.sqrt(np.maximum(values, 0.0) + RIDGE)
            rng = np.random.default_rng([self.columns, 20240602])
            z = rng.standard_normal((RECORD_DRAWS, self.columns)) @ root.T
            self._draws = p.mean + p.std * z
        return self._draws

    def _base_limits(self) -> Optional[Mapping]:
        if self._base is None:
            reference = self._reference()
            self._base = _quantiles(*self._statistics(reference), self._method) or {}
        return self._base

    # --- the ratios -----------------------------------------------------------------------

    def pattern(self, mask: np.ndarray) -> np.ndarray:
        """The ratios (LIMIT_ORDER) of the limits of the pattern `mask` (one boolean per
        record column, True where missing) to the limits in force."""
        mask = np.asarray(mask, dtype=bool)
        key = mask.tobytes()
        found = self._patterns.get(key)
        if found is None:
            if self._kept is not None:
                rows = np.array(self._kept, dtype=float)
                rows[:, mask] = np.nan
                found = _ratios(
                    _quantiles(*self._statistics(rows), self._method), self._base_limits()
                )
            else:
                found = self._moment_ratios(mask)
            found.flags.writeable = False
            self._patterns[key] = found
        return found

    def count(self, count: int) -> np.ndarray:
        """The ratios of the limits of samples missing `count` columns drawn at random."""
        count = int(count)
        found = self._counts.get(count)
        if found is None:
            if count == 0:
                found = np.ones(len(LIMIT_ORDER))
            else:
                reference = self._reference()
                draws = DRAWS_PER_ROW if self._kept is not None else 1
                rows = np.repeat(reference, draws, axis=0)
                rng = np.random.default_rng([count, self.columns, 7])
                order = np.argsort(rng.random(rows.shape), axis=1)[:, :count]
                np.put_along_axis(rows, order, np.nan, axis=1)
                found = _ratios(
                    _quantiles(*self._statistics(rows), self._method), self._base_limits()
                )
            found.flags.writeable = False
            self._counts[count] = found
        return found

    def _moment_ratios(self, mask: np.ndarray) -> np.ndarray:
        """The ratios of the moment-matched quantiles of the masked statistics to those of the
        full statistics, under the record's covariance."""
        limits = self.model.parameters.limits
        S = self._covariance
        if self._completion is None:
            values, vectors = np.linalg.eigh(S)
            self._completion = (vectors * (np.maximum(values, 0.0) + RIDGE)) @ vectors.T
            self._full_forms = _forms(
                self.model, np.zeros(self.columns, dtype=bool), self._completion
            )
        forms, full = _forms(self.model, mask, self._completion), self._full_forms
        out = np.ones(len(LIMIT_ORDER))
        if forms is None or full is None:
            return out
        for level in LEVELS:
            probability = level / 100.0
            own = {}
            for statistic in ("t2", "q"):
                if limits[(statistic, level)] is None:
                    continue
                masked = jackson_mudholkar(moments(forms[statistic], S), probability)
                reference = jackson_mudholkar(moments(full[statistic], S), probability)
                if masked > 0 and reference > 0:
                    out[LIMIT_ORDER.index((statistic, level))] = masked / reference
                    own[statistic] = limits[(statistic, level)] * masked / reference
            if limits[("phi", level)] is None or len(own) < 2:
                continue
            weighed = forms["q"] / own["q"] + forms["t2"] / own["t2"]
            base = full["q"] / limits[("q", level)] + full["t2"] / limits[("t2", level)]
            masked = box(moments(weighed, S, 2), probability)
            reference = box(moments(base, S, 2), probability)
            if masked > 0 and reference > 0:
                out[LIMIT_ORDER.index(("phi", level))] = masked / reference
        return out


def _forms(model: Any, mask: np.ndarray, completion: np.ndarray) -> Optional[Dict[str, np.ndarray]]:
    """{"t2": M, "q": M}: the matrices of the quadratic forms zᵀ·M·z of the T² and Q of a
    standardized row z completed by the conditional mean of its missing columns (`mask`)
    under the covariance `completion`."""
    P = model.parameters.loadings
    eigenvalues = model.parameters.eigenvalues
    n = len(mask)
    observed = np.flatnonzero(~mask)
    missing = np.flatnonzero(mask)
    if not observed.size:
        return None
    fill = np.zeros((n, observed.size))
    fill[observed, np.arange(observed.size)] = 1.0
    if missing.size:
        try:
            fill[missing] = np.linalg.solve(
                completion[np.ix_(observed, observed)], completion[np.ix_(observed, missing)]
            ).T
        except np.linalg.LinAlgError:
            return None
    A = np.zeros((P.shape[1], n))
    A[:, observed] = P.T @ fill
    completed = np.zeros((n, n))
    completed[:, observed] = fill
    H = (np.eye(n) - P @ P.T) @ completed
    return {"t2": A.T @ (A / eigenvalues[:, None]), "q": H.T @ H}


def moments(matrix: np.ndarray, covariance: np.ndarray, count: int = 3) -> Tuple[float, ...]:
    """tr((M·S)^i) for i = 1 … count: the cumulant sums of the quadratic form zᵀ·M·z of
    z ~ N(0, S)."""
    product = matrix @ covariance
    power = product
    result = [float(np.trace(power))]
    for _ in range(count - 1):
        power = power @ product
        result.append(float(np.trace(power)))
    return tuple(result)


def jackson_mudholkar(theta: Tuple[float, ...], probability: float) -> float:
    """The `probability` quantile of a weighted sum of χ²₁ variables with the cumulant sums
    θ1, θ2, θ3 (Jackson and Mudholkar 1979), as the record's Q limit is computed; NaN where
    the approximation does not hold."""
    from scipy import stats

    theta1, theta2, theta3 = theta
    if not (theta1 > 0 and theta2 > 0):
        return math.nan
    h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2**2)
    ca = stats.norm.ppf(probability)
    base = h0 * ca * math.sqrt(2.0 * theta2) / theta1 + 1.0 + theta2 * h0 * (h0 - 1.0) / theta1**2
    if not base > 0 or h0 == 0:
        return math.nan
    return theta1 * base ** (1.0 / h0)


def box(theta: Tuple[float, ...], probability: float) -> float:
    """The `probability` quantile of g·χ²_h with the first two cumulant sums matched (Box
    1954), as the record's combined-index limit is computed."""
    from scipy import stats

    theta1, theta2 = theta[:2]
    if not (theta1 > 0 and theta2 > 0):
        return math.nan
    return theta2 / theta1 * float(stats.chi2.ppf(probability, theta1**2 / theta2))
