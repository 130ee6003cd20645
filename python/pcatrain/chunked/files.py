"""A history too large for memory, read from files as a Dask array chunked by rows.

    X = pcatrain.from_files("history/*.npy")
    model = pcatrain.fit(X, 0.85)

The files are taken in the order of their names, each one's rows in file order, and are never
read whole: every chunk of rows is read by the task that needs it, on a Dask worker.

- `.npy` files: 2-D arrays with the same number of columns, read in chunks of rows.
- `.parquet` / `.pq` files: read with `dask.dataframe`, one chunk per partition.
- any other file: a table in the formats `pcatrain serve --data` reads (comma or whitespace
  separated, "#" comment lines, an optional header of tags), read in byte ranges that end at line
  ends. Every file may have its own header; the headers must agree.

The rows of a chunk read from a table or a Parquet partition are counted when the chunk is read,
so such an array has unknown chunk sizes (NaN in `X.chunks`) until it is computed; training and
monitoring do not need them.

A file that cannot be read as samples raises `HistoryError` naming the file and its line (of a
table) or row (of a `.npy` or Parquet file): up front for what the headers tell, when the chunk
is read for the lines of a table. `X.locate(sample)` names the file and the line or row that
hold a sample, such as a value that training cannot take.
"""

import bisect
import functools
import glob
import itertools
import math
import os

import numpy as np

from ..table import LineError, fields_of, is_header, point_tags, sample_rows
from .setup import require_dask

# Bytes of samples per chunk: a few chunks per worker fit easily in memory, and a chunk is
# large enough that the work on it outweighs the scheduling of its task.
CHUNK_BYTES = 64 * 2**20
NPY_SUFFIXES = (".npy",)
PARQUET_SUFFIXES = (".parquet", ".pq")
TABLE_SUFFIXES = (".csv", ".tsv", ".txt", ".dat")


class HistoryError(ValueError):
    """A history file that cannot be read as samples; the message names the file and, where
    it can, the line or row."""


def _is_pattern(text):
    return any(character in text for character in "*?[")


def _format_of(path):
    suffix = os.path.splitext(path)[1].lower()
    if suffix in NPY_SUFFIXES:
        return "npy"
    if suffix in PARQUET_SUFFIXES:
        return "parquet"
    return "table"


def history_paths(pattern):
    """The files of `pattern` (a directory, a glob pattern or one file) in name order, and
    their format; ValueError when there are none or they mix formats."""
    pattern = os.fspath(pattern)
    if os.path.isdir(pattern):
        known = NPY_SUFFIXES + PARQUET_SUFFIXES + TABLE_SUFFIXES
        paths = [
            os.path.join(pattern, name)
            for name in os.listdir(pattern)
            if os.path.splitext(name)[1].lower() in known
            and not name.startswith(".")
            and os.path.isfile(os.path.join(pattern, name))
        ]
        where = "the directory %s" % pattern
    elif _is_pattern(pattern):
        paths = [path for path in glob.glob(pattern) if os.path.isfile(path)]
        where = "the pattern %s" % pattern
    elif os.path.isfile(pattern):
        paths = [pattern]
        where = pattern
    else:
        raise ValueError("no such file or directory: %s" % pattern)
    if not paths:
        raise ValueError("%s names no history files (.npy, .parquet or tables)" % where)
    # Workers read the files from their own working directory.
    paths = sorted(os.path.abspath(path) for path in paths)
    formats = sorted({_format_of(path) for path in paths})
    if len(formats) > 1:
        raise ValueError("%s mixes file formats (%s); use one format" % (where, ", ".join(formats)))
    return paths, formats[0]


def from_files(pattern, points=None, chunk_bytes=CHUNK_BYTES):
    """The samples of the history files of `pattern` as a Dask array of m×n float64 (the
    `.npy` files' own type) chunked by rows, one chunk over the columns.

    `pattern` is a directory, a glob pattern or one file. `points`, a list of point names,
    selects and orders the columns of files that name them (table headers, Parquet columns)
    and names the columns of files that do not (`.npy`, tables without a header), whose count
    it must then match. The array's attribute `points` holds the point names when they are
    known, and `pcatrain.fit` takes them from there; its method `locate(sample)` gives the file
    and the line or row of a sample (counted from 0 over all the files) as "FILE: line N" or
    "FILE: row N", and `pcatrain.fit` names it where a sample cannot be trained on;
    `chunk_memory` is about the most bytes that reading and training on one chunk take on a
    worker (the chunk, and what its reading and statistics hold beside it).

    ValueError for missing or inconsistent files (HistoryError for a file that is no history:
    cut short, of other columns, or not of numbers); DaskUnavailable without the dask extra.
    """
    require_dask("reading a history from files")
    if points is not None:
        points = [str(point) for point in points]
        if not points or len(set(points)) != len(points):
            raise ValueError("points must be a non-empty list of distinct names")
    paths, kind = history_paths(pattern)
    reader = {"npy": _npy_array, "parquet": _parquet_array, "table": _table_array}[kind]
    array, names, locate, memory = reader(paths, points, chunk_bytes)
    array.points = names
    array.locate = locate
    array.chunk_memory = memory
    return array


# --- chunks read by their tasks -------------------------------------------------------------


def _chunked(name, read, files, counts, chunks, dtype):
    """A Dask array of the chunks of `files`, file after file: `counts[f]` chunks of file f, of
    which chunk j is read(files[f], j). One task reads one chunk, so a pass over the chunks
    (map_blocks) is fused with the reading into one task per chunk."""
    import dask.array as da

    return da.map_blocks(
        _read_chunk,
        chunks=chunks,
        dtype=dtype,
        meta=np.empty((0, chunks[1][0]), dtype),
        token=name,
        layout=_Layout(read, files, counts),
    )


class _Layout:
    """Which file holds chunk i, and how to read it. Every reading task carries the whole
    layout: a list given to map_blocks would become a task of its own, which every reading task
    would wait for and which would draw them all to the worker that holds it."""

    def __init__(self, read, files, counts):
        self.read = read
        self.files = files
        self.counts = counts
        self.firsts = list(itertools.accumulate([0] + counts[:-1]))

    def __dask_tokenize__(self):
        return (self.read.__name__, self.files, self.counts)

    def chunk(self, index):
        number = bisect.bisect_right(self.firsts, index) - 1
        return self.read(self.files[number], index - self.firsts[number])


def _read_chunk(block_info=None, layout=None):
    return layout.chunk(block_info[None]["chunk-location"][0])


# --- .npy files --------------------------------------------------------------------------


def _npy_header(path):
    """(shape, dtype, fortran_order, data offset) of a .npy file, read from its header."""
    with open(path, "rb") as handle:
        try:
            version = np.lib.format.read_magic(handle)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(handle)
            else:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(handle)
        except ValueError as error:
            raise HistoryError("%s is not a .npy file: %s" % (path, error)) from None
        return shape, dtype, fortran, handle.tell()


def read_npy_rows(path, first, last, columns, dtype, fortran, offset):
    """Rows [first, last) of a .npy file of `columns` columns, read without the rest of it."""
    if fortran:
        # Column-major: the rows are scattered over the file; the map reads only their pages.
        mapped = np.load(path, mmap_mode="r")
        rows = np.array(mapped[first:last])
        del mapped
        return rows
    with open(path, "rb") as handle:
        handle.seek(offset + first * columns * dtype.itemsize)
        count = (last - first) * columns
        rows = np.fromfile(handle, dtype=dtype, count=count)
    if rows.size != count:
        whole = first + rows.size // max(1, columns)
        raise HistoryError("%s: row %d: the file ends within it" % (path, whole))
    return rows.reshape(last - first, columns)


def _npy_chunk(file, number):
    """Chunk `number` of a .npy file of the history, in the history's type."""
    path, rows, chunk_rows, width, file_dtype, fortran, offset, dtype = file
    first = number * chunk_rows
    chunk = read_npy_rows(
        path, first, min(rows, first + chunk_rows), width, file_dtype, fortran, offset
    )
    return chunk.astype(dtype, copy=False)


def _locate_in(paths, counts, sample, unit):
    """ "FILE: UNIT N" of sample `sample` of files of `counts` samples each, or None."""
    for path, count in zip(paths, counts):
        if 0 <= sample < count:
            return "%s: %s %d" % (path, unit, sample)
        sample -= count
    return None


def _npy_array(paths, points, chunk_bytes):
    files = []
    counts = []
    rows = []
    lengths = []
    width = dtype = None
    for path in paths:
        shape, file_dtype, fortran, offset = _npy_header(path)
        if len(shape) != 2:
            raise HistoryError(
                "%s holds a %d-D array; the samples are rows × points" % (path, len(shape))
            )
        if file_dtype.kind not in "iuf":
            raise HistoryError("%s holds %s values, not numbers" % (path, file_dtype))
        if width is None:
            width = shape[1]
        elif shape[1] != width:
            raise HistoryError(
                "%s has %d columns where %s has %d" % (path, shape[1], paths[0], width)
            )
        size = os.path.getsize(path)
        if size < offset + shape[0] * shape[1] * file_dtype.itemsize:
            held = (size - offset) // max(1, shape[1] * file_dtype.itemsize)
            raise HistoryError(
                "%s is cut short: its header gives %d rows of %d values, the file holds %d"
                % (path, shape[0], shape[1], held)
            )
        dtype = file_dtype if dtype is None else np.result_type(dtype, file_dtype)
        chunk_rows = max(1, chunk_bytes // max(1, width * file_dtype.itemsize))
        files.append([path, shape[0], chunk_rows, width, file_dtype, fortran, offset])
        counts.append(-(-shape[0] // chunk_rows))
        rows.extend(min(chunk_rows, shape[0] - first) for first in range(0, shape[0], chunk_rows))
        lengths.append(shape[0])
    if points is not None and len(points) != width:
        raise ValueError("%d points given for files of %d columns" % (len(points), width))
    if not rows:
        raise ValueError("the files hold no samples")
    files = [tuple(file) + (dtype,) for file in files]
    array = _chunked("read_npy_rows", _npy_chunk, files, counts, (tuple(rows), (width,)), dtype)
    # A chunk as read, in the history's type, and the working copy of its statistics.
    memory = 2 * max(rows) * width * max(8, dtype.itemsize)
    return array, points, functools.partial(_locate_in, paths, lengths, unit="row"), memory


# --- tables ------------------------------------------------------------------------------


class _TableStart:
    """Where a table file's samples start: `header` (the header line's text, or None) on line
    `header_line`, `fields` of the first sample line (None when there is none) on line
    `first_line`, and `offset`, the byte after the header (or of the first line without one),
    which is line `offset_line`."""

    def __init__(self, path):
        self.header = None
        self.header_line = 0
        self.fields = None
        self.first_line = 0
        with open(path, "rb") as handle:
            start = 3 if handle.read(3) == b"\xef\xbb\xbf" else 0
            handle.seek(start)
            self.offset = offset = start
            self.offset_line = 1
            for number, raw in enumerate(handle, start=1):
                offset += len(raw)
                try:
                    line = raw.decode("utf-8").strip()
                except UnicodeDecodeError as error:
                    raise HistoryError(
                        "%s: line %d: not a text table (byte 0x%02x is not UTF-8)"
                        % (path, number, raw[error.start])
                    ) from None
                if not line or line.startswith("#"):
                    continue
                fields = fields_of(line)
                if self.header is None and is_header(fields):
                    self.header, self.header_line = line, number
                    self.offset, self.offset_line = offset, number + 1
                    continue
                self.fields, self.first_line = fields, number
                break


def _line_at(path, begin, line, end):
    """The number of the line that starts at byte `end` of a file, from the number `line` of
    the line that starts at byte `begin`."""
    with open(path, "rb") as handle:
        handle.seek(begin)
        while begin < end:
            block = handle.read(min(end - begin, 2**24))
            if not block:
                break
            line += block.count(b"\n")
            begin += len(block)
    return line


def read_table_rows(path, begin, end, start, columns, at_line_start=False):
    """The sample lines that start in bytes [begin, end) of a table file whose samples start
    as `start` (a _TableStart) tells, as an array of the points' values, of which `columns`
    (indices, or None for all) are kept; `at_line_start` when a line is known to start at
    `begin`. HistoryError naming the file and the line of a line that is no sample."""
    with open(path, "rb") as handle:
        handle.seek(begin)
        if begin > 0 and not at_line_start:
            # The line under way at `begin` belongs to the range before.
            handle.seek(begin - 1)
            handle.readline()
        first = handle.tell()
        last = first
        if first < end:
            # The range ends with the line under way at its end; found first, so that the
            # text is read in one piece, without a copy.
            handle.seek(end - 1)
            handle.readline()
            last = handle.tell()
        handle.seek(first)
        text = handle.read(last - first)
    try:
        rows = sample_rows(text, start.fields, 1)
    except LineError as error:
        # The lines before this range are counted only here, where a line is wrong.
        line = _line_at(path, start.offset, start.offset_line, first) + error.line - 1
        raise HistoryError("%s: line %d: %s" % (path, line, error.what)) from None
    return rows if columns is None else rows[:, columns]


def _table_array(paths, points, chunk_bytes):

    # Text takes two to three times the bytes of the doubles it holds.
    block_bytes = max(1, 3 * chunk_bytes)
    layout = []
    tags = None
    for path in paths:
        start = _TableStart(path)
        if start.fields is None:
            continue
        try:
            names, _ = point_tags(start.header, start.header_line, start.fields)
        except ValueError as error:
            raise HistoryError("%s: %s" % (path, error)) from None
        if start.header is not None:
            header = fields_of(start.header)
            if len(header) != len(start.fields):
                raise HistoryError(
                    "%s: line %d: %d values where %d are expected"
                    % (path, start.first_line, len(start.fields), len(header))
                )
            if tags is not None and names != tags:
                raise HistoryError("%s: the header differs from that of %s" % (path, layout[0][0]))
            tags = names
        layout.append((path, start, len(names)))
    if not layout:
        raise ValueError("the files hold no samples")
    widths = {width for _, _, width in layout}
    if len(widths) > 1:
        raise HistoryError("the files have different numbers of columns: %s" % sorted(widths))
    width = widths.pop()
    if any(start.header is None for _, start, _ in layout) and tags is not None:
        raise HistoryError("some of the tables have a header and some do not")

    columns = None
    names = points
    if tags is not None:
        if points is None:
            names = tags
        else:
            missing = [point for point in points if point not in tags]
            if missing:
                raise ValueError("points not in the tables' header: %s" % ", ".join(missing))
            columns = [tags.index(point) for point in points]
    elif points is not None and len(points) != width:
        raise ValueError("%d points given for tables of %d columns" % (len(points), width))
    kept = width if columns is None else len(columns)

    files = []
    counts = []
    for path, start, _ in layout:
        size = os.path.getsize(path)
        files.append((path, start, size, block_bytes, columns))
        counts.append(len(range(start.offset, size, block_bytes)))
    if not sum(counts):
        raise ValueError("the files hold no samples")
    chunks = ((math.nan,) * sum(counts), (kept,))
    array = _chunked("read_table_rows", _table_chunk, files, counts, chunks, np.dtype(float))
    starts = [(path, start) for path, start, _ in layout]
    # The text of a byte range, and about twice as much again while NumPy's reader parses it
    # into doubles.
    memory = 3 * min(block_bytes, max(size for _, _, size, _, _ in files))
    return array, names, functools.partial(_locate_line, starts), memory


def _table_chunk(file, number):
    """The sample lines of byte range `number` of a table file of the history."""
    path, start, size, block_bytes, columns = file
    begin = start.offset + number * block_bytes
    return read_table_rows(path, begin, min(size, begin + block_bytes), start, columns, number == 0)


def _locate_line(starts, sample):
    """ "FILE: line N" of sample `sample` of the tables, counted over their sample lines."""
    for path, start in starts:
        with open(path, "rb") as handle:
            handle.seek(start.offset)
            for number, raw in enumerate(handle, start=start.offset_line):
                line = raw.strip()
                if not line or line.startswith(b"#"):
                    continue
                if sample == 0:
                    return "%s: line %d" % (path, number)
                sample -= 1
    return None


# --- Parquet -----------------------------------------------------------------------------


def _parquet_columns(path):
    """{column: its Arrow type} of a Parquet file, its pandas index left out."""
    import pyarrow.parquet as pq

    try:
        schema = pq.read_schema(path)
    except (OSError, ValueError) as error:
        raise HistoryError("%s is not a Parquet file: %s" % (path, error)) from None
    index = (schema.pandas_metadata or {}).get("index_columns", [])
    hidden = {name for name in index if isinstance(name, str)}
    return {name: schema.field(name).type for name in schema.names if name not in hidden}


def _is_numeric(arrow_type):
    import pyarrow as pa

    return (
        pa.types.is_integer(arrow_type)
        or pa.types.is_floating(arrow_type)
        or pa.types.is_boolean(arrow_type)
    )


def _parquet_array(paths, points, chunk_bytes):
    import dask.dataframe as dd

    # Every file's columns are checked here, from the files' footers: a file read by a task
    # would otherwise fail on its worker, for a column it lacks, or take text as numbers.
    schemas = [_parquet_columns(path) for path in paths]
    names = list(points) if points is not None else list(schemas[0])
    for path, schema in zip(paths, schemas):
        missing = [name for name in names if name not in schema]
        if missing:
            if points is not None:
                raise ValueError(
                    "points not in the Parquet columns of %s: %s" % (path, ", ".join(missing))
                )
            raise HistoryError(
                "%s has no column %s, which %s has" % (path, ", ".join(missing), paths[0])
            )
        others = [name for name in names if not _is_numeric(schema[name])]
        if others:
            hint = "; name the points to read" if points is None else ""
            raise HistoryError(
                "%s: columns that are not numbers: %s%s"
                % (path, ", ".join("%s (%s)" % (name, schema[name]) for name in others), hint)
            )
    try:
        frame = dd.read_parquet(paths, columns=names)
    except (KeyError, ValueError) as error:
        raise HistoryError("cannot read the Parquet files: %s" % error) from None
    frame = frame[names]
    array = frame.astype("float64").to_dask_array()
    # A partition is at most a file: its Arrow columns, its frame and its array of doubles.
    counts = _parquet_rows(paths)
    memory = 3 * 8 * len(names) * max(counts)
    return array, names, functools.partial(_locate_in, paths, counts, unit="row"), memory


def _parquet_rows(paths):
    import pyarrow.parquet as pq

    return [pq.ParquetFile(path).metadata.num_rows for path in paths]
