"""The matrix of samples a model is trained on and applied to: one row per sample, one column
per point. A dynamic model of L lags is the model of the lag-augmented matrix, whose row of
instant t (t = L … m−1) holds [x(t), x(t−1), …, x(t−L)]: the samples of all points at lag 0
first, then at lag 1 and so on.

Here live the rules of that matrix, which the model in memory (`monitoring`) and training on
Dask (`chunked`) both follow: its shape, its lags, its columns' names, its lag-augmented form
in memory, and the words that name a sample or a point that gives no model.
"""

import numbers
from typing import Optional, Sequence

import numpy as np

from .record import point_name


def check_dimensions(ndim: int, n: Optional[int] = None) -> None:
    """ValueError unless `ndim`, the dimensions of an array of samples, is 2: one row per
    sample, one column per point (`n` of them, when known)."""
    if ndim != 2:
        raise ValueError(
            "the samples must be an m×%s array, not of %d dimensions"
            % ("n" if n is None else n, ndim)
        )


def check_lags(lags: object, rows: Optional[int] = None) -> int:
    """`lags` as an int; ValueError unless it is a whole number of 0 or more (and fewer than
    `rows`, the number of samples, when given)."""
    if isinstance(lags, bool) or not isinstance(lags, (numbers.Integral, numbers.Real)):
        raise ValueError("the lags must be a whole number of 0 or more, not %r" % (lags,))
    if isinstance(lags, numbers.Integral):
        count = int(lags)
    elif float(lags).is_integer():
        count = int(float(lags))
    else:
        raise ValueError("the lags must be a whole number of 0 or more, not %r" % (lags,))
    lags = count
    if lags < 0:
        raise ValueError("the lags must be a whole number of 0 or more, not %d" % lags)
    if rows is not None and lags and lags >= rows:
        raise ValueError(
            "%d lags need more than %d samples: a lagged row takes %d consecutive samples"
            % (lags, rows, lags + 1)
        )
    return lags


def column_names(points: Sequence[str], lags: int) -> list:
    """The names of the columns of a lagged model: every point at lag 0 (its own name), then
    every point at lag 1 ("TAG[t-1]"), and so on."""
    names = list(points)
    for lag in range(1, lags + 1):
        names += ["%s[t-%d]" % (point, lag) for point in points]
    return names


def augmented(X: np.ndarray, lags: int) -> np.ndarray:
    """The (m − lags) × (lags + 1)·n lag-augmented matrix of the m×n samples X, C-ordered, of
    the samples' own type, built in one allocation."""
    X = np.asarray(X)
    if lags == 0:
        return X
    m, n = X.shape
    out = np.empty((m - lags, (lags + 1) * n), dtype=X.dtype)
    for lag in range(lags + 1):
        out[:, lag * n : (lag + 1) * n] = X[lags - lag : m - lag]
    return out


def not_finite(sample: int, point: int, value: float, points: Optional[Sequence] = None) -> str:
    """The words naming a value that is not a finite number: its sample and point (counted
    from 0; the point by its name in `points`, when known) and the value."""
    return "sample %d is not a finite number at point %s (%r)" % (
        sample,
        point_name(point, points),
        value,
    )


def never_changes(point: int, count: int, value: float, points: Optional[Sequence] = None) -> str:
    """The words naming a point whose `count` samples all hold `value`: no model can have it."""
    return "point %s never changes: all %d samples are %r; it has no variance to model" % (
        point_name(point, points),
        count,
        value,
    )


def too_few_samples(count: int, lagged: bool = False) -> str:
    """The words naming samples too few for a model: it needs two (lagged ones, of a dynamic
    model) or more."""
    return "a model needs two %ssamples or more, not %d" % ("lagged " if lagged else "", count)


def fewer_samples_than_points(samples: int, points: int) -> str:
    """The warning of fewer samples than points, which a transposed matrix often is."""
    return (
        "%d samples of %d points: fewer samples than points, so most components carry no "
        "variance; is the matrix transposed (one row per sample, one column per point)?"
        % (samples, points)
    )
