"""Training on Dask, for histories that do not fit in memory.

The model needs only sufficient statistics of the samples, which add up over chunks of rows.
Training makes three passes over the row chunks of a Dask array, each chunk through the native
chunk functions of the numerical core that `PCA_Train.pca` uses:

1. the column statistics of each chunk (count, sums, means, sums of squared deviations,
   extremes);
2. the cross products of each chunk standardized with the statistics of all the rows;
3. the residual statistics of each chunk under the model of the first two passes.

A pass is one task per chunk: the pass's function is mapped over the chunks with
`map_blocks`, so Dask fuses it with the tasks that make the chunk (reading it from its file,
say), and the scheduler sends all of a pass's tasks to the workers at once (see `_Passes`). A
pass so costs two round trips between the client's cluster and its workers: the tasks going
out and coming back done, and the client fetching their results. What a pass shares with every
chunk (the column statistics, the eigenvectors) travels inside the tasks while it is small
beside them, otherwise as one value of the graph that each worker fetches once. Where the
tasks of a chunk do not fuse (a chunk made by tasks that other chunks share), the pass still
gives the same statistics, at the cost of a hand-off more.

The statistics of the chunks are merged in chunk order, in as few levels as their size allows:
the client fetches them all and folds them left to right when they come to at most
`MERGE_BYTES`, otherwise merge tasks on the workers first fold runs of consecutive partial
results of that size. The shape of the merges depends on the numbers of chunks and points
alone, so the result does not depend on the scheduling. The eigen-decomposition, the choice
of k, the limits and the record text then run on the client through the code `pca` uses.

On a distributed cluster, `timeout` bounds how long a pass waits while the cluster cannot go
on: no worker has been heard from, or the scheduler does not answer, for that many seconds;
the pass then fails with `ClusterLost`, naming the scheduler and what was lost.
"""

import asyncio
import json
import numbers
import sys
import time
import warnings
from concurrent.futures import CancelledError
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .._native import (
    choose_components,
    column_statistics,
    cross_products,
    decompose,
    finish_record,
    merge_column_statistics,
    merge_cross_products,
    merge_residual_statistics,
    residual_statistics,
    standard_deviations,
)
from ..matrix import (
    check_dimensions,
    column_names,
    fewer_samples_than_points,
    never_changes,
    not_finite,
    too_few_samples,
)
from ..record import point_name, variance_target
from .setup import require_dask

# Bytes of partial results one merge folds, on a worker or on the client: a few thousand
# chunks of statistics of 50 points, 16 chunks of cross products of 500 points.
MERGE_BYTES = 32 * 2**20
# Bytes that the copies of a pass's shared statistics inside its tasks may come to; beyond,
# the statistics are one value of the graph, fetched once by each worker.
SHARED_BYTES = 64 * 2**20
# Seconds between looks at a pass's progress while it waits, and at most between questions
# to the scheduler about its workers.
POLL = 0.5
LOOK = 5.0
PASSES = ("column statistics", "cross products", "residual statistics")
# What Dask raises when a bounded wait ends first (distinct classes before Python 3.11).
TIMEOUTS = (TimeoutError, asyncio.TimeoutError)


class ClusterLost(OSError):
    """A pass on a distributed cluster cannot go on: its workers or its scheduler are lost."""


class Unfit(np.linalg.LinAlgError):
    """Samples that give no model. `sample` and `point` (counted from 0, in the samples before
    any lags) locate a value that is not a finite number, or are None."""

    def __init__(
        self, message: str, sample: Optional[int] = None, point: Optional[int] = None
    ) -> None:
        super().__init__(message)
        self.sample = sample
        self.point = point

    def __reduce__(self):
        return Unfit, (str(self), self.sample, self.point)


# --- the tasks, run on the workers ----------------------------------------------------------


def chunk_columns(chunk: np.ndarray) -> Dict[str, Any]:
    """The column statistics of a chunk, and under "bad" the (row, column, value) of its
    first value that is not a finite number, if any."""
    columns = column_statistics(chunk)
    if chunk.dtype.kind == "f" and not np.isfinite(columns["sum"]).all():
        finite = np.isfinite(chunk)
        if not finite.all():
            row, column = divmod(int(np.argmin(finite.reshape(-1))), chunk.shape[1])
            columns["bad"] = (row, column, float(chunk[row, column]))
    return columns


def _merge_columns(left, right):
    """The column statistics of two consecutive runs of chunks; the first bad value of
    either, its row counted over both."""
    bad = left.get("bad")
    if bad is None and right.get("bad") is not None:
        row, column, value = right["bad"]
        bad = (left["count"] + row, column, value)
    merged = merge_column_statistics(
        {key: value for key, value in left.items() if key != "bad"},
        {key: value for key, value in right.items() if key != "bad"},
    )
    if bad is not None:
        merged["bad"] = bad
    return merged


def chunk_cross_products(chunk: np.ndarray, columns: Dict[str, Any]) -> Dict[str, Any]:
    return cross_products(chunk, columns)


def chunk_residuals(
    chunk: np.ndarray, columns: Dict[str, Any], loadings: Dict[str, Any], k: int
) -> Dict[str, Any]:
    return residual_statistics(chunk, columns, loadings, k)


_MERGES = {
    "columns": _merge_columns,
    "products": merge_cross_products,
    "residuals": merge_residual_statistics,
}


def merge_run(kind: str, partials: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    """The statistics of consecutive chunks, folded left to right in chunk order."""
    merge = _MERGES[kind]
    total = partials[0]
    for partial in partials[1:]:
        total = merge(total, partial)
    return total


# --- the client side ------------------------------------------------------------------------


def partial_bytes(kind: str, n: int) -> int:
    """Bytes of one chunk's statistics of n points: 5n numbers, or n×n + n cross products."""
    return 8 * (n * n + n + 1 if kind == "products" else 5 * n + 1)


def merge_levels(kind: str, partials: Sequence[Any], n: int) -> List[Any]:
    """The partial results of a pass, merged on the workers in runs of consecutive ones until
    what is left comes to at most MERGE_BYTES; the client folds that."""
    import dask

    run = max(2, MERGE_BYTES // partial_bytes(kind, n))
    level = list(partials)
    while len(level) > run:
        level = [
            dask.delayed(merge_run, pure=True)(kind, level[start : start + run])
            for start in range(0, len(level), run)
        ]
    return level


def _shared(value, chunks):
    """A pass's shared statistics as an argument of its tasks: the value itself while its
    copies in all tasks stay within SHARED_BYTES, otherwise one value of the graph."""
    import dask

    size = sum(np.asarray(item).nbytes for item in value.values())
    if size * chunks <= SHARED_BYTES:
        return value
    return dask.delayed(value, traverse=False)


def _distributed_client():
    try:
        from distributed import default_client

        return default_client()
    except ValueError:
        return None


class _Pass:
    """The wait of one pass on a distributed cluster: progress on standard error when asked
    for, and ClusterLost once the cluster has had no worker, or the scheduler has not
    answered, for `timeout` seconds."""

    def __init__(self, client, number, progress, timeout):
        self.client = client
        self.address = client.scheduler.address
        self.what = "pass %d of %d (%s)" % (number, len(PASSES), PASSES[number - 1])
        self.progress = progress
        self.timeout = timeout
        self.heard = {}  # worker: (its last-seen time on the scheduler, when that changed here)
        now = time.monotonic()
        self.last_worker = now
        self.last_answer = now
        self.looked = now
        # The scheduler is asked about its workers a few times per timeout, at most every
        # LOOK seconds: its answer lists every worker.
        self.interval = None if timeout is None else min(max(POLL, timeout / 5), LOOK)
        self.drawn = None
        if progress:
            print("pass %d of %d: %s" % (number, len(PASSES), PASSES[number - 1]), file=sys.stderr)

    def wait(self, futures):
        from distributed import wait

        while True:
            try:
                wait(futures, timeout=POLL)
            except TIMEOUTS:
                self.look(futures)
                continue
            self.draw(futures, final=True)
            return self.gather(futures)

    def gather(self, futures):
        """The results, fetched from the workers that hold them; while the cluster can go on,
        a fetch that takes longer than `timeout` is tried again for twice as long."""
        if self.timeout is None:
            return self.client.gather(futures)
        bound = self.timeout
        while True:
            try:
                return self.client.sync(self.client._gather, futures, callback_timeout=bound)
            except TIMEOUTS:
                self.look(futures)
                bound *= 2

    def look(self, futures):
        self.draw(futures)
        self.check(futures)
        if self.timeout is None:
            return
        now = time.monotonic()
        if now - self.last_answer > self.timeout:
            raise ClusterLost(
                "the Dask scheduler at %s has not answered for %g s, during %s"
                % (self.address, self.timeout, self.what)
            )
        if now - self.last_worker > self.timeout:
            raise ClusterLost(
                "lost every worker of the Dask scheduler at %s during %s; none came back "
                "within %g s" % (self.address, self.what, self.timeout)
            )
        if now - self.looked < self.interval:
            return
        self.looked = now
        try:
            identity = self.client.sync(
                self.client.scheduler.identity, n_workers=-1, callback_timeout=POLL * 2
            )
        except (OSError,) + TIMEOUTS:
            return
        self.last_answer = now
        heard = {}
        for worker, info in identity.get("workers", {}).items():
            seen = info.get("last_seen")
            before = self.heard.get(worker)
            heard[worker] = (seen, now if before is None or before[0] != seen else before[1])
        self.heard = heard
        if any(now - changed <= self.timeout for _, changed in heard.values()):
            self.last_worker = max(changed for _, changed in heard.values())

    def check(self, futures):
        """ClusterLost when the client lost the scheduler: its futures are cancelled then."""
        for future in futures:
            if future.status == "cancelled" or self.client.status in ("closed", "closing"):
                raise ClusterLost(
                    "lost the connection to the Dask scheduler at %s during %s"
                    % (self.address, self.what)
                )

    def draw(self, futures, final=False):
        """The bar of the pass: redrawn in place on a terminal, otherwise drawn once, full."""
        if not self.progress:
            return
        done = sum(future.done() for future in futures)
        terminal = sys.stderr.isatty()
        if done == self.drawn or not (final or terminal):
            return
        self.drawn = done
        total = len(futures)
        print(
            "%s[%-40s] %3d%%, %d of %d"
            % (
                "\r" if terminal else "",
                "#" * (40 * done // total),
                100 * done // total,
                done,
                total,
            ),
            end="\n" if final else "",
            file=sys.stderr,
            flush=True,
        )


class _Passes:
    """The passes of one training: on the default distributed client when there is one,
    otherwise on Dask's configured scheduler."""

    def __init__(self, progress, timeout):
        self.progress = progress
        self.timeout = timeout
        self.client = _distributed_client()
        # Tasks restricted to workers, even loosely, are never queued: the scheduler sends a
        # pass's chunks to the workers at once. Queued, each worker would get its next chunk
        # only once the end of its last one reached the scheduler, which on a slow link leaves
        # it idle for a round trip per chunk; the results are small, so there is nothing for
        # the queue to hold back.
        self.workers = list(self.client.nthreads()) if self.client is not None else None

    def run(self, X, number, function, kind, *shared):
        """The merged statistics of pass `number`, of `function` over the row chunks of X."""
        chunks = X.numblocks[0]
        arguments = [
            _shared(value, chunks) if isinstance(value, dict) else value for value in shared
        ]
        partials = X.map_blocks(
            function,
            *arguments,
            dtype=object,
            meta=np.empty((0, 0), dtype=object),
            token=function.__name__,
        ).to_delayed()[:, 0]
        return merge_run(kind, self.values(merge_levels(kind, partials, X.shape[1]), number))

    def values(self, values, number):
        """The values of the Dask delayed `values`."""
        import dask

        if self.client is None:
            return list(dask.compute(*values))
        watch = _Pass(self.client, number, self.progress, self.timeout)
        futures = self.client.compute(values, workers=self.workers, allow_other_workers=True)
        try:
            return watch.wait(futures)
        except CancelledError:
            watch.check(futures)
            raise
        finally:
            # The results are the client's now. A bounded wait that ran out left the futures
            # in a traceback's frames, which would hold them, and the workers their results,
            # until the garbage collector found the cycle.
            for future in futures:
                future.release()


def _row_chunks(X):
    """X checked and in one chunk over the columns."""
    check_dimensions(X.ndim)
    kind = X.dtype.kind
    if kind not in "iufb":
        raise TypeError("samples of type %s cannot be trained on" % X.dtype)
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    return X


def _extreme_texts(X, columns):
    """The record's minima and maxima of integer samples as pca writes them: integers, as
    json.dumps writes numpy's rounding of them. Empty for other samples."""
    if X.dtype.kind not in "iub":
        return "", ""
    texts = []
    for key in ("min", "max"):
        values = np.asarray(columns[key]).astype(X.dtype)
        texts.append(json.dumps(np.around(values, decimals=3).tolist()))
    return texts[0], texts[1]


def full_precision(
    columns: Dict[str, Any], decomposition: Dict[str, Any], k: int
) -> Dict[str, np.ndarray]:
    """The parameters a monitor reads, as the fit gave them before the record rounds them:
    {"mean", "std" (per column), "loadings" (columns × k), "eigenvalues" (the k retained)}."""
    return {
        "mean": np.array(columns["mean"], dtype=float),
        "std": np.array(standard_deviations(columns), dtype=float),
        "loadings": np.array(decomposition["eigenvectors"][:, :k], dtype=float),
        "eigenvalues": np.array(decomposition["eigenvalues"][:k], dtype=float),
    }


def record_of(
    X: Any,
    percent: float,
    progress: bool = False,
    timeout: Optional[float] = None,
    points: Optional[Sequence[str]] = None,
    lags: int = 0,
    locate: Optional[Callable[[int], Optional[str]]] = None,
) -> str:
    """The model record text of the samples of the Dask array X (m×n, chunked by rows).

    The record is the one `PCA_Train.pca` writes for the same samples in memory, member by
    member, eigenvector signs aside (each eigenvector's largest component is positive in both).
    The chunks' column sums are added in chunk order and each mean is taken as sum / count, as
    numpy takes it; the sums of squared deviations, the cross products and the residual
    statistics are merged by the pairwise updates of Chan, Golub and LeVeque. Where the column
    sums are exact in double, as for integer samples whose column sums stay below 2^53 in
    magnitude, the means are numpy's to the last bit, so means lying on a rounding tie of the
    third decimal (3.7685, as integer samples often give) are written as `pca` writes them.
    Elsewhere, where `pca` sums a column of m values in one order and chunked training sums
    chunk by chunk, the means, standard deviations and covariances agree to a few units in the
    last place of a double (relative differences of about 1e-15 for well-scaled samples),
    which changes a 3-decimal member only where its value lies within that distance of a
    rounding tie. One chunk gives exactly `pca`'s record of the same rows in a C-ordered
    matrix.

    `percent` is the explained-variance target, a number such as 0.85. `timeout` (seconds, or
    None to wait as long as Dask does) bounds the wait of a pass on a distributed cluster that
    has lost its workers or its scheduler (ClusterLost); it should exceed the workers'
    heartbeats (half a second apart on small clusters, a few seconds on clusters of hundreds),
    or workers that are merely quiet count as lost. Raises ValueError for samples without
    rows or of the wrong shape.

    Samples that give no model raise `Unfit` (a numpy.linalg.LinAlgError) once the first pass
    has seen them, as `pcatrain.fit` names them in memory: the sample and the point of a value
    that is not a finite number, or the point that never changes. `points` (names) and `lags`
    (when X holds lag-augmented samples, `pcatrain.matrix`) name them in the samples
    before the lags; `locate(sample)`, such as the `locate` of `from_files`, gives the file and
    line to name with them. Fewer samples than points (a transposed matrix, often) are warned
    about.
    """
    return train(X, percent, progress, timeout, points, lags, locate)[0]


def _point_of(column, points, lags, width):
    """(sample offset, point, name) of column `column` of lag-augmented samples."""
    lag, point = divmod(column, width)
    name = point_name(point, points)
    return lag, point, name if not lag else column_names([name], lag)[-1]


def _check_samples(columns, n, points, lags, locate):
    """Unfit where the column statistics show samples that give no model; the warning of
    fewer samples than points."""
    count = columns["count"]
    width = n // (lags + 1)
    if count < 2:
        raise Unfit(too_few_samples(count, lagged=bool(lags)))
    bad = columns.get("bad")
    if bad is not None:
        row, column, value = bad
        lag, point, _ = _point_of(column, points, lags, width)
        sample = row + lags - lag
        message = not_finite(sample, point, value, points)
        where = locate(sample) if locate is not None else None
        raise Unfit("%s: %s" % (where, message) if where else message, sample, point)
    constant = np.flatnonzero(np.asarray(columns["min"]) == np.asarray(columns["max"]))
    if constant.size:
        # A point constant at one lag is constant at all: named as in the samples before the
        # lags, of which there are `lags` more.
        column = int(constant[0])
        raise Unfit(
            never_changes(column % width, count + lags, float(columns["min"][column]), points)
        )
    if count + lags < width:
        warnings.warn(fewer_samples_than_points(count + lags, width), UserWarning, stacklevel=4)


def _overflow(columns, points, lags, n):
    """Unfit for samples whose covariance is beyond double precision, naming the point of the
    largest magnitude."""
    largest = np.maximum(np.abs(columns["min"]), np.abs(columns["max"]))
    column = int(np.argmax(largest))
    return Unfit(
        "the covariance of the samples is not finite: values of up to %r at point %s overflow "
        "double precision"
        % (float(largest[column]), _point_of(column, points, lags, n // (lags + 1))[2])
    )


def train(
    X: Any,
    percent: float,
    progress: bool = False,
    timeout: Optional[float] = None,
    points: Optional[Sequence[str]] = None,
    lags: int = 0,
    locate: Optional[Callable[[int], Optional[str]]] = None,
) -> Tuple[str, int]:
    """(record text, number of samples) of the Dask array X; see `record_of`."""
    text, count, _ = fitted(X, percent, progress, timeout, points, lags, locate)
    return text, count


def fitted(
    X: Any,
    percent: Optional[float] = None,
    progress: bool = False,
    timeout: Optional[float] = None,
    points: Optional[Sequence[str]] = None,
    lags: int = 0,
    locate: Optional[Callable[[int], Any]] = None,
    components: Optional[int] = None,
) -> Tuple[str, int, Dict[str, np.ndarray]]:
    """(record text, number of samples, `full_precision` parameters) of the Dask array X; see
    `record_of`. `components`, given instead of `percent`, is the number of components to
    retain: the target is chosen from the components' shares (`record.variance_target`)."""
    require_dask()

    if components is None and (not isinstance(percent, numbers.Real) or isinstance(percent, bool)):
        raise TypeError("percent must be a number, such as 0.85, not %r" % (percent,))
    samples = _row_chunks(X)
    passes = _Passes(progress, timeout)

    columns = passes.run(samples, 1, chunk_columns, "columns")
    if columns["count"] == 0:
        raise ValueError("the samples hold no rows")
    _check_samples(columns, samples.shape[1], points, lags, locate)

    products = passes.run(samples, 2, chunk_cross_products, "products", columns)
    try:
        decomposition = decompose(columns, products)
    except np.linalg.LinAlgError:
        raise _overflow(columns, points, lags, samples.shape[1]) from None
    if components is not None:
        percent = variance_target(decomposition["shares"], components)
    k, per = choose_components(decomposition["shares"], float(percent))

    loadings = {"eigenvectors": decomposition["eigenvectors"]}
    residuals = passes.run(samples, 3, chunk_residuals, "residuals", columns, loadings, k)
    min_text, max_text = _extreme_texts(X, columns)
    text = finish_record(columns, decomposition, k, per, residuals, min_text, max_text)
    return text, columns["count"], full_precision(columns, decomposition, k)
