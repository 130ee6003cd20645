"""The samples a model monitors: an array of the model's points, or a table's columns."""

from typing import Any, List, Optional, Sequence

import numpy as np

from ..matrix import check_dimensions


def check_shape(shape: Sequence[int], n: int) -> None:
    """Raises ValueError unless `shape` is that of m samples of a model's n points."""
    check_dimensions(len(shape), n)
    if shape[1] != n:
        raise ValueError("the samples have %d columns and the model %d points" % (shape[1], n))


def is_table(X: Any) -> bool:
    """Whether X is a table with named columns, such as a pandas DataFrame."""
    return hasattr(X, "columns") and hasattr(X, "to_numpy")


def table_times(X: Any) -> Optional[List[Any]]:
    """The datetimes of a table's index, or None when its index holds none."""
    index: Any = getattr(X, "index", None)
    if is_table(X) and getattr(getattr(index, "dtype", None), "kind", "") == "M":
        return list(index.to_pydatetime())
    return None


def default_names(n: int) -> List[str]:
    """The names of a model's points when they are not known: "X1", "X2", ..."""
    return ["X%d" % (index + 1) for index in range(n)]


def samples_of(X: Any, n: int, points: Optional[Sequence[str]] = None) -> np.ndarray:
    """The m×n float64 samples of an array, or of a table's columns named by `points`. A
    table's columns are always taken by name: when the points are not known, those named as
    the model names its points then ("X1", "X2", ...); any other table is refused."""
    if is_table(X):
        columns = [str(column) for column in X.columns]
        if points is None:
            points = default_names(n)
            if not set(points) <= set(columns):
                raise ValueError(
                    "the model's point names are not known, so the table's columns (%s) "
                    "cannot be matched to its %d points; give the model its points, or pass "
                    "an array in the model's point order" % (_shown(columns), n)
                )
        missing = [point for point in points if point not in columns]
        if missing:
            raise ValueError("the table lacks the model's points %s" % ", ".join(missing))
        where = [columns.index(point) for point in points]
        return np.ascontiguousarray(X.to_numpy(dtype=float)[:, where])
    samples = np.asarray(X, dtype=float)
    if samples.ndim == 1 and samples.shape[0] == n:
        samples = samples.reshape(1, n)
    check_shape(samples.shape, n)
    if not (samples.flags.c_contiguous or samples.flags.f_contiguous):
        samples = np.ascontiguousarray(samples)
    return samples


def _shown(names: Sequence[str], most: int = 5) -> str:
    shown = ", ".join(names[:most])
    return shown + (", ..." if len(names) > most else "")
