"""The native statistics of a model, built where they are first used.

The native object does not pickle: a model sent to a Dask worker carries its parameters, and
the worker builds the statistics again on first use.
"""

import math
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np

if TYPE_CHECKING:
    from .parameters import PCAParameters


class Kernel:
    """`native` is the `pcatrain._native.Statistics` of a model: its record's means, standard
    deviations, loadings and eigenvalues (the columns lag 0 first), the 99% limits of Q and T²
    in force (which weigh φ), its lags and its smoothing, and with the record's covariance
    the completion of rows that miss at most `most_missing` of their columns (a record
    without a covariance gives such rows no statistics). `advance` gives the statistics of
    the samples that follow `seen` rows of a run, as a stream pushes them; `smoothed` is the
    number of smoothed statistics a stream carries (T² and Q: φ follows from them)."""

    smoothed = 2
    # The statistics that every row of finite samples has.
    checked = ("t2", "q")
    # Rows that miss points get the statistics of the points that report.
    takes_missing = True

    def __init__(
        self,
        parameters: "PCAParameters",
        limits: Mapping[Tuple[str, int], Optional[float]],
        lags: int = 0,
        smoothing: Optional[float] = None,
        most_missing: float = 0.0,
    ) -> None:
        q99 = limits[("q", 99)]
        t99 = limits[("t2", 99)]
        self._arguments = (
            parameters.mean,
            parameters.std,
            parameters.loadings,
            parameters.eigenvalues,
            math.nan if q99 is None else q99,
            math.nan if t99 is None else t99,
            lags,
            smoothing,
        )
        self.covariance = record_covariance(parameters)
        self.most_missing = most_missing if self.covariance is not None else 0.0
        self._native: Any = None

    @property
    def native(self) -> Any:
        if self._native is None:
            from .._native import Statistics

            self._native = Statistics(
                *self._arguments, covariance=self.covariance, most_missing=self.most_missing
            )
        return self._native

    def advance(
        self,
        samples: np.ndarray,
        history: Optional[np.ndarray],
        seen: int,
        smoothed: Sequence[float],
    ) -> Tuple[Dict[str, np.ndarray], Optional[Tuple[float, ...]]]:
        """({"t2", "q", "phi"}, the smoothed T² and Q after the samples, or None)."""
        t2, q, phi, after = self.native.advance(samples, history, seen, tuple(smoothed))
        return {"t2": t2, "q": q, "phi": phi}, after

    def advance_missing(
        self,
        samples: np.ndarray,
        history: Optional[np.ndarray],
        seen: int,
        smoothed: Sequence[float],
    ) -> Tuple[Dict[str, np.ndarray], Optional[Tuple[float, ...]], np.ndarray, np.ndarray]:
        """As `advance`, of samples that may miss points, with per row the count of its
        missing columns and the identity of their pattern."""
        t2, q, phi, after, counts, identities = self.native.advance_missing(
            samples, history, seen, tuple(smoothed)
        )
        return {"t2": t2, "q": q, "phi": phi}, after, counts, identities

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        state["_native"] = None
        return state


def record_covariance(parameters: "PCAParameters") -> Optional[np.ndarray]:
    """The covariance of the standardized samples the record gives ("COV", columns × columns,
    finite), or None when it gives none."""
    n = parameters.columns
    try:
        covariance = np.array(parameters.info.get("COV"), dtype=float)
    except (TypeError, ValueError):
        return None
    if covariance.shape != (n, n) or not np.isfinite(covariance).all():
        return None
    return covariance
