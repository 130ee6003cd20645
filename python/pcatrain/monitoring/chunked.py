"""Monitoring on Dask: the statistics of a row-chunked Dask array of samples under a model.

`model.monitor(X)` for a Dask array X returns a `DaskMonitoring`, whose `t2`, `q` and `phi`
are lazy Dask arrays: every chunk of rows goes through the model's native statistics on the
worker that holds it (`map_blocks`), exactly as `model.monitor` treats an array in memory.
`summary()` counts every chunk's alarms, first alarm and runs of alarms on the workers, and
merges the counts in chunk order on the client: the samples are never gathered.
"""

import math
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np

from .results import Results, sample_index
from .samples import check_shape
from .summary import AlarmCounts, Summary, alarm_counts, merge_counts

if TYPE_CHECKING:
    from .model import Model
    from .results import Contributions


def _chunk_monitoring(
    chunk: np.ndarray, model: "Model", block_id: Any = None, start: Optional[int] = None
) -> Any:
    """The monitoring of a chunk whose first row is row `start` of the samples (when known,
    its rows get exactly the statistics of the samples in memory)."""
    from .stream import Stream

    try:
        _refuse_missing(chunk, model)
        return Stream(model, start=start or 0).push(chunk)
    except ValueError as error:
        where = "" if block_id is None else "row chunk %d: " % block_id[0]
        raise ValueError(where + str(error)) from None


def _refuse_missing(chunk: np.ndarray, model: "Model") -> None:
    """ValueError naming the first value of the chunk that is not a finite number: samples
    with missing points are monitored in memory or as a stream, whose limits of a pattern of
    missing points follow the sample before."""
    from ..matrix import not_finite

    finite = np.isfinite(chunk)
    if not finite.all():
        row, column = (int(index[0]) for index in np.nonzero(~finite))
        raise ValueError(
            not_finite(row, column, float(chunk[row, column]), model.points)
            + "; monitor samples with missing points in memory or as a stream"
        )


def chunk_statistics(
    chunk: np.ndarray, model: "Model", block_id: Any = None, block_info: Any = None
) -> np.ndarray:
    """(rows × 3) T², Q and φ of one chunk of rows."""
    start = None
    if block_info is not None:
        first = block_info[0]["array-location"][0][0]
        start = None if first is None or math.isnan(first) else int(first)
    result = _chunk_monitoring(chunk, model, block_id, start)
    return np.column_stack([result.t2, result.q, result.phi])


def chunk_counts(
    chunk: np.ndarray,
    model: "Model",
    start: Optional[int] = None,
    fault_from: Optional[int] = None,
    block_id: Any = None,
) -> AlarmCounts:
    """The alarm counts of one chunk of rows, whose first row is row `start` of the samples."""
    return alarm_counts(_chunk_monitoring(chunk, model, block_id, start), start, fault_from)


def _locate(sizes: Sequence[int], row: int) -> Tuple[int, int]:
    """(chunk number, row within it) of a row, from the chunks' row counts."""
    start = 0
    for number, size in enumerate(sizes):
        if row < start + size:
            return number, row - start
        start += size
    raise IndexError(row)


class DaskMonitoring(Results):
    """The statistics of the samples of a Dask array under a model, as lazy Dask arrays.

    `t2`, `q` and `phi` are Dask arrays with one value per sample (see `Results` for their
    definitions); `alarms(level)` is a lazy m×3 boolean array; `summary()` computes the rates,
    first alarms and longest runs without gathering the samples; `contributions(i)` reads only
    the chunk that holds sample i. A chunk with a sample that is not a finite number fails,
    when computed, with a ValueError naming the chunk, its row and the point.
    """

    def __init__(self, model: "Model", samples: Any, times: Optional[Sequence[Any]] = None) -> None:
        import dask
        import dask.array as da

        check_shape(samples.shape, model.n)
        rule = model.rule
        if rule.lags or rule.smoothing is not None or rule.persistence > 1 or rule.latches:
            raise ValueError(
                "a model of lags, smoothing, persistence or an off-delay monitors samples in "
                "memory or as a stream (model.stream()), not on a Dask array"
            )
        if len(samples.chunks[1]) > 1:
            samples = samples.rechunk({1: -1})
        # The model travels to each worker once, as one value of the graph.
        self._shared = dask.delayed(model, traverse=False)
        statistics = da.map_blocks(
            chunk_statistics,
            samples,
            self._shared,
            chunks=(samples.chunks[0], (3,)),
            dtype=float,
            meta=np.empty((0, 3)),
        )
        values = {"t2": statistics[:, 0], "q": statistics[:, 1], "phi": statistics[:, 2]}
        super().__init__(model, values, times)
        self.samples = samples
        self.columns = statistics  # the m×3 Dask array of T², Q and φ

    def __len__(self) -> int:
        rows = self.samples.shape[0]
        if isinstance(rows, float) and math.isnan(rows):
            raise TypeError("the number of samples is not known before the chunks are read")
        return int(rows)

    def _chunk_starts(self) -> Tuple[List[int], int]:
        """The first row of every chunk and the number of rows; ValueError where the chunk
        sizes are not known."""
        bounds = np.cumsum((0,) + self.samples.chunks[0])
        if np.isnan(bounds[-1]):
            raise ValueError("the chunk sizes are not known; call X.compute_chunk_sizes() first")
        return [int(start) for start in bounds[:-1]], int(bounds[-1])

    def contributions(
        self, i: int, method: Optional[str] = None, where: Optional[Tuple[int, int]] = None
    ) -> "Contributions":
        """The contributions of the points to the Q and T² of sample i (`Contributions`),
        from the one chunk that holds it. `i` is an integer index, negative counting from the
        end, as in memory."""
        if where is None:
            starts, rows = self._chunk_starts()
            i = sample_index(i, rows)
            block = int(np.searchsorted(starts, i, side="right") - 1)
            where = (block, i - starts[block])
        block, row = where
        chunk = np.asarray(self.samples.blocks[block].compute())
        contributions = _chunk_monitoring(chunk[row : row + 1], self.model).contributions(0, method)
        contributions.row = int(i)
        contributions.time = self.times[int(i)] if self.times is not None else None
        return contributions

    def summary(self, fault_from: Optional[int] = None, method: Optional[str] = None) -> Summary:
        """The `Summary` of the run (printed as the in-memory run's), computed chunk by chunk
        on the workers. `fault_from` (the first faulty row) needs known chunk sizes."""
        import dask

        starts: Sequence[Optional[int]]
        rows: Optional[int]
        try:
            starts, rows = self._chunk_starts()
        except ValueError:
            starts, rows = [None] * self.samples.numblocks[0], None
        if fault_from is not None:
            fault_from = int(fault_from)
            if rows is None:
                raise ValueError(
                    "a fault start needs the chunk sizes; call X.compute_chunk_sizes() first"
                )
            if not 0 <= fault_from <= rows:
                raise ValueError(
                    "the fault start %d is outside the %d samples" % (fault_from, rows)
                )
        chunks = self.samples.to_delayed()[:, 0]
        parts = [
            dask.delayed(chunk_counts, pure=True)(
                chunk, self._shared, start, fault_from, block_id=(number, 0)
            )
            for number, (chunk, start) in enumerate(zip(chunks, starts))
        ]
        parts = dask.compute(*parts)
        sizes = [part.rows for part in parts]
        total = parts[0]
        for part in parts[1:]:
            total = merge_counts(total, part)
        return Summary(
            self,
            total,
            lambda row: self.contributions(row, method, _locate(sizes, row)),
            fault_from,
        )
