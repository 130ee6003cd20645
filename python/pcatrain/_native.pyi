"""Monitoring statistics of the pcatrain package, on the numerical core of PCA_Train."""

from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[np.float64]
# Statistics of a set of rows travel as plain dicts of numbers and numpy arrays.
_Statistics = Dict[str, Any]

class Statistics:
    def __init__(
        self,
        mean: npt.ArrayLike,
        std: npt.ArrayLike,
        loadings: npt.ArrayLike,
        eigenvalues: npt.ArrayLike,
        q_limit: float,
        t2_limit: float,
        lags: int = 0,
        smoothing: Optional[float] = None,
        *,
        covariance: Optional[npt.ArrayLike] = None,
        most_missing: float = 0.0,
        ridge: float = 1e-3,
    ) -> None: ...
    def statistics(self, samples: npt.ArrayLike) -> Tuple[_Array, _Array, _Array]: ...
    def advance(
        self,
        samples: npt.ArrayLike,
        history: Optional[npt.ArrayLike] = None,
        seen: int = 0,
        smoothed: Optional[Tuple[float, float]] = None,
    ) -> Tuple[_Array, _Array, _Array, Optional[Tuple[float, float]]]: ...
    def advance_counted(
        self,
        samples: npt.ArrayLike,
        history: Optional[npt.ArrayLike] = None,
        seen: int = 0,
        smoothed: Optional[Tuple[float, float]] = None,
    ) -> Tuple[_Array, _Array, _Array, Optional[Tuple[float, float]], npt.NDArray[np.uint32]]: ...
    def advance_missing(
        self,
        samples: npt.ArrayLike,
        history: Optional[npt.ArrayLike] = None,
        seen: int = 0,
        smoothed: Optional[Tuple[float, float]] = None,
    ) -> Tuple[
        _Array,
        _Array,
        _Array,
        Optional[Tuple[float, float]],
        npt.NDArray[np.uint32],
        npt.NDArray[np.uint64],
    ]: ...
    def residuals(
        self, samples: npt.ArrayLike, history: Optional[npt.ArrayLike] = None, seen: int = 0
    ) -> _Array: ...
    def scores(
        self, samples: npt.ArrayLike, history: Optional[npt.ArrayLike] = None, seen: int = 0
    ) -> _Array: ...
    @property
    def points(self) -> int: ...
    @property
    def columns(self) -> int: ...
    @property
    def components(self) -> int: ...
    @property
    def lags(self) -> int: ...
    @property
    def smoothing(self) -> Optional[float]: ...
    @property
    def most_missing(self) -> Optional[int]: ...

class CanonicalStatistics:
    def __init__(
        self,
        mean: npt.ArrayLike,
        std: npt.ArrayLike,
        past_mean: npt.ArrayLike,
        transform: npt.ArrayLike,
        states: int,
        past: int,
        smoothing: Optional[float] = None,
    ) -> None: ...
    def statistics(self, samples: npt.ArrayLike) -> Tuple[_Array, _Array, _Array]: ...
    def advance(
        self,
        samples: npt.ArrayLike,
        history: Optional[npt.ArrayLike] = None,
        seen: int = 0,
        smoothed: Optional[Tuple[float, float, float]] = None,
    ) -> Tuple[_Array, _Array, _Array, Optional[Tuple[float, float, float]]]: ...
    def states(
        self, samples: npt.ArrayLike, history: Optional[npt.ArrayLike] = None, seen: int = 0
    ) -> _Array: ...
    @property
    def points(self) -> int: ...
    @property
    def past(self) -> int: ...
    @property
    def state_count(self) -> int: ...
    @property
    def smoothing(self) -> Optional[float]: ...

def exponential_averages(
    values: npt.ArrayLike, smoothing: float, state: npt.ArrayLike
) -> Tuple[_Array, _Array]: ...
def window_products(chunk: npt.ArrayLike, columns: _Statistics, width: int) -> _Statistics: ...
def canonical_fit(
    columns: _Statistics,
    products: _Statistics,
    past: int,
    future: int,
    states: Optional[int] = None,
) -> _Statistics: ...
def column_statistics(chunk: npt.ArrayLike) -> _Statistics: ...
def merge_column_statistics(first: _Statistics, next: _Statistics) -> _Statistics: ...
def standard_deviations(columns: _Statistics) -> _Array: ...
def cross_products(chunk: npt.ArrayLike, columns: _Statistics) -> _Statistics: ...
def merge_cross_products(first: _Statistics, next: _Statistics) -> _Statistics: ...
def decompose(columns: _Statistics, products: _Statistics) -> _Statistics: ...
def choose_components(shares: npt.ArrayLike, p: float) -> Tuple[int, float]: ...
def residual_statistics(
    chunk: npt.ArrayLike, columns: _Statistics, decomposition: _Statistics, k: int
) -> _Statistics: ...
def merge_residual_statistics(first: _Statistics, next: _Statistics) -> _Statistics: ...
def finish_record(
    columns: _Statistics,
    decomposition: _Statistics,
    k: int,
    per: float,
    residuals: _Statistics,
    min_text: str = "",
    max_text: str = "",
) -> str: ...
