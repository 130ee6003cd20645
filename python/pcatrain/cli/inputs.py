"""What the commands read for monitoring: a model or monitor file, a table of samples for its
points, and the points' samples from the historian through PCA_Train's own get_history_value.
Each failure is a UsageError naming the file, the line or the option."""

import datetime
import math
from typing import Any, Callable, List, Optional, Sequence, Tuple

from ..timeutil import ORIGIN, format_stamp, parse_stamp
from .common import UsageError


def read_model(
    path: str,
    lags: Optional[int] = None,
    smoothing: Optional[float] = None,
    persistence: Optional[int] = None,
    off_delay: Optional[int] = None,
    deadband: Optional[float] = None,
    kept: bool = True,
) -> Any:
    """The model of a monitor file of any kind (a PCA model's, a canonical variate model's or
    a joint monitor's) or a bare record file (of `lags` lags), with the smoothing,
    persistence, off-delay and deadband given instead of its own; UsageError naming the
    file. `kept` False reads a PCA model for monitoring only (no record text kept, see
    `Model.from_record`)."""
    from ..monitoring.loading import load

    try:
        model = load(path, lags=lags, kept=kept)
        given = (smoothing, persistence, off_delay, deadband)
        if any(value is not None for value in given):
            if model.kind == "joint":
                raise UsageError(
                    "%s: a joint monitor's members keep the smoothing and alarm rule they were "
                    "calibrated with; --smoothing, --persistence, --off-delay and --deadband "
                    "are for one model" % path
                )
            model = model.configured(
                smoothing=smoothing, persistence=persistence, off_delay=off_delay, deadband=deadband
            )
    except OSError as error:
        raise UsageError("cannot read the model %s: %s" % (path, error.strerror or error)) from None
    except ValueError as error:
        raise UsageError("%s: %s" % (path, error)) from None
    return model


def table_samples(
    path: str, n: int, points: Optional[Sequence[str]] = None, take_missing: bool = False
) -> Tuple[Any, List[str], Optional[list], Callable[[int], int]]:
    """(samples, names, times, line_of) of the table's columns for a model of n points:
    `times` are those of the table's time column, or None, and `line_of(row)` the line of a
    sample.

    With `points`, the columns are taken by name: by the table's header, or by the names
    X1, X2, ... of the columns of a table without one. A table without a header and exactly n
    columns is taken in order when none of the points is such a name. Without `points`, the
    table must have exactly n columns. A value taken that is not a finite number (an empty
    field, "nan", "inf") is refused with its line, unless `take_missing` takes it as a
    missing point."""
    import numpy as np

    from ..table import load_table

    try:
        table = load_table(path)
    except OSError as error:
        raise UsageError("cannot read %s: %s" % (path, error.strerror or error)) from None
    except ValueError as error:
        # The table reader's messages name the file and line already.
        raise UsageError(str(error)) from None
    tags, matrix = table.tags, table.samples
    width = matrix.shape[1]
    if points is None:
        if width != n:
            raise UsageError(
                "%s has %d columns and the model %d points; name the model's points with "
                "--points (the table's header must hold them)" % (path, width, n)
            )
        names, columns = tags, list(range(width))
    elif table.header or any(point in tags for point in points):
        missing = [point for point in points if point not in tags]
        if missing:
            where = "" if table.header else " (without a header its columns are X1 to X%d)" % width
            raise UsageError("%s has no column %s%s" % (path, ", ".join(missing), where))
        names, columns = list(points), [tags.index(point) for point in points]
    elif width != n:
        raise UsageError(
            "%s has %d columns and no header; the model has %d points" % (path, width, n)
        )
    else:
        names, columns = list(points), list(range(width))
    samples = matrix if columns == list(range(width)) else matrix[:, columns]
    finite = np.isfinite(samples)
    if not take_missing and not finite.all():
        row, column = (int(index[0]) for index in np.nonzero(~finite))
        raise UsageError(
            "%s: line %d: the value of %s is not a finite number (%r)"
            % (path, table.line_of(row), names[column], float(samples[row, column]))
        )
    return np.ascontiguousarray(samples), names, table.times, table.line_of


def historian_module(zorv: Optional[str], timeout: Optional[float]) -> Any:
    """PCA_Train with a `config` naming the historian: --zorv, or the host's config; `timeout`
    (seconds) bounds the wait for each answer unless that config sets its own."""
    from ..host.siblings import HostError, host_module, load_with, make_config

    config = make_config(zorv_ip=zorv, timeout=timeout, base=host_module("config"))
    if not hasattr(config, "_ZORV_IP"):
        raise UsageError("no historian address: give --zorv HOST")
    try:
        return load_with(config)
    except HostError as error:
        raise UsageError(str(error)) from None


# The most sampling instants one request asks the historian for: a longer --time range is
# fetched in pieces of this many, as the watch fetches a long backlog, since a historian answers
# a bounded number of samples at once (the simulated one 200,000).
PIECE = 10_000


def _pieces_of(time_text, interval):
    """(pieces, instants) of a --time value: the (start, end) seconds of the ranges to ask
    for, each range cut into pieces of at most PIECE instants where the interval is a whole
    number of seconds (so that every piece starts on a stamp of the grid), and the sampling
    instants of all of them in order. UsageError for ranges that are malformed, run back or
    overlap."""
    import numpy as np

    from ..timeutil import sample_count

    pieces, instants = [], []
    previous = None
    step = interval / 1000.0
    whole = float(interval) % 1000 == 0
    for span in time_text.split(";"):
        bounds = span.split(",")
        if len(bounds) != 2:
            raise UsageError("--time ranges are START,END separated by ';', not %r" % span)
        try:
            start, end = (parse_stamp(bound) for bound in bounds)
            if end < start:
                raise ValueError("the range %r ends before it starts" % span)
            # The samples follow the ranges: out of order, or overlapping, they would run back
            # in time, and a fault start would fall on the wrong sample.
            if previous is not None and start < previous[1]:
                raise ValueError(
                    "the range %r starts before the range %r ends; give the ranges in time "
                    "order, without overlap" % (span, previous[0])
                )
            previous = (span, end)
            count = sample_count(start, end, interval)
        except ValueError as error:
            raise UsageError("--time: %s" % error) from None
        instants.append(start + step * np.arange(count, dtype=float))
        size = PIECE if whole else max(count, 1)
        for first in range(0, max(count, 1), size):
            last = min(first + size - 1, count - 1)
            pieces.append((start + first * step, end if last == count - 1 else start + last * step))
    return pieces, np.concatenate(instants) if instants else np.zeros(0)


def fetch_history(
    module: Any, points: Sequence[str], time_text: str, interval: float
) -> Tuple[Any, Optional[List[datetime.datetime]]]:
    """(samples, times) of the points from the historian, through PCA_Train's own
    get_history_value, a long range asked for in pieces (PIECE), with progress on standard
    error; the time stamps are the sampling grid of each range, when the historian answers
    one sample per instant of it."""
    import numpy as np

    from ..host.recorder import recording
    from .training import Progress

    if not (math.isfinite(interval) and interval > 0):
        raise UsageError("--interval must be a positive number of milliseconds")
    interval = int(interval) if float(interval).is_integer() else interval
    pieces, times = _pieces_of(time_text, interval)
    asked = time_text
    if len(pieces) > len(time_text.split(";")):
        asked = ";".join(
            "%s,%s" % (format_stamp(first), format_stamp(last)) for first, last in pieces
        )
    with Progress(len(points) * len(pieces), "historian") as progress:
        with recording(module, progress) as recorder:
            try:
                samples = module.get_history_value(",".join(points), asked, interval)
            except Exception as error:  # the module lets the historian's failures through
                where = getattr(module.config, "_ZORV_IP", "?")
                raise UsageError(
                    recorder.diagnosis() or "the historian at %s failed: %s" % (where, error)
                ) from None
    samples = np.asarray(samples, dtype=float)
    if samples.ndim != 2 or samples.shape[1] != len(points) or not len(samples):
        raise UsageError("the historian answered no samples for %s" % time_text)
    stamps = None
    if len(times) == len(samples):
        stamps = [ORIGIN + datetime.timedelta(seconds=float(seconds)) for seconds in times]
    return samples, stamps


def model_points(points: Optional[List[str]], model: Any) -> Optional[List[str]]:
    """The points of --points, or the model's own (None when neither names them); UsageError
    for another number of points than the model's."""
    if points is None and model.points is not None:
        points = list(model.points)
    if points is not None and len(points) != model.n:
        raise UsageError("--points names %d points; the model has %d" % (len(points), model.n))
    return points
