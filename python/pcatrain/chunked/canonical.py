"""A canonical variate model trained on Dask, by the passes of PCA training
(`pcatrain.chunked.training`): the column statistics of each row chunk, then the cross
products of the windows of past + future samples that end in each chunk, each chunk read with
the past + future − 1 rows before it, merged in chunk order; the fit
(`_native.canonical_fit`) runs on the client on the merged statistics.

    model = pcatrain.fit_cva(pcatrain.from_files("history/*.csv"), past=3, future=3)
"""

import math
from typing import Any, Dict, Mapping, Optional, Sequence

import numpy as np

from .._native import canonical_fit, window_products
from .setup import require_dask
from .training import _check_samples, _Passes, _row_chunks, chunk_columns


def check_windows(rows: Sequence[int], n: int, past: int, future: int) -> int:
    """The number of windows of the runs of `rows` samples; ValueError for fewer samples than
    the past dimension, or no more windows than it."""
    width = n * past
    total = sum(rows)
    if total < width:
        raise ValueError(
            "the samples are %d, fewer than the past dimension %d (%d points × past %d)"
            % (total, width, n, past)
        )
    windows = sum(max(0, m - (past + future) + 1) for m in rows)
    if windows <= width:
        raise ValueError(
            "the runs give %d windows of %d samples, no more than the past dimension %d "
            "(%d points × past %d): give more samples" % (windows, past + future, width, n, past)
        )
    return windows


def chunk_windows(chunk: np.ndarray, columns: Mapping[str, Any], width: int) -> Dict[str, Any]:
    """The cross products of the windows of `width` rows of a chunk (read with the rows
    before it that its first windows start in)."""
    return window_products(np.ascontiguousarray(chunk, dtype=float), dict(columns), width)


def _tail(before: Optional[np.ndarray], chunk: np.ndarray, rows: int) -> np.ndarray:
    """The last `rows` rows of the rows before a chunk and the chunk itself."""
    joined = chunk if before is None else np.concatenate([before, chunk])
    return joined[-rows:] if rows else joined[:0]


def _with_rows_before(chunk: np.ndarray, before: Optional[np.ndarray]) -> np.ndarray:
    chunk = np.asarray(chunk)
    return chunk if before is None else np.concatenate([before, chunk])


def windowed(X: Any, width: int) -> Any:
    """The row chunks of X, each with the `width` − 1 rows before it (which may span several
    small chunks), so that each window of `width` rows lies in the chunk it ends in."""
    import dask
    import dask.array as da

    if width == 1:
        return X
    pieces = []
    before = None
    seen = 0
    for chunk, size in zip(X.to_delayed()[:, 0], X.chunks[0]):
        block = dask.delayed(_with_rows_before, pure=True)(chunk, before)
        rows = math.nan if math.isnan(size) else size + min(seen, width - 1)
        pieces.append(da.from_delayed(block, shape=(rows, X.shape[1]), dtype=X.dtype))
        before = dask.delayed(_tail, pure=True)(before, chunk, width - 1)
        seen += 0 if math.isnan(size) else size
    return da.concatenate(pieces, axis=0, allow_unknown_chunksizes=True)


def fitted_canonical(
    X: Any,
    past: int,
    future: int,
    states: Optional[int] = None,
    progress: bool = False,
    timeout: Optional[float] = None,
) -> Dict[str, Any]:
    """The `_native.canonical_fit` of the row-chunked Dask array X (m×n): the model of the
    same samples in memory, up to the order in which the chunks' sums are added."""
    require_dask()
    samples = _row_chunks(X)
    passes = _Passes(progress, timeout)
    columns = passes.run(samples, 1, chunk_columns, "columns")
    if columns["count"] == 0:
        raise ValueError("the samples hold no rows")
    n = samples.shape[1]
    _check_samples(columns, n, None, 0, None)
    check_windows([int(columns["count"])], n, past, future)
    width = past + future
    products = passes.run(windowed(samples, width), 2, chunk_windows, "products", columns, width)
    return canonical_fit(columns, products, past, future, states)
