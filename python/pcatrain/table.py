"""The table of samples, as `pcatrain serve --data`, `monitor` and `train --data` read it.

The file holds one sample per line and one column per point, the values separated by commas
or whitespace (or both); a field may be quoted as in CSV ("TI201.PV", "1.5", a doubled quote
standing for a quote). A field left empty between commas (or before the first comma or after
the last) is a missing value, read as NaN, as are the fields "nan" and "NaN". Empty lines and
lines starting with "#" are skipped. The first line is a header of tags when any of its fields
is neither a number nor a time stamp; without a header the points are named X1, X2, ... A
column whose field in the first sample line is a time stamp "YYYY-MM-DD HH:MM:SS" is the
table's time column: it holds the samples' instants, in order, and is no point.

A table is read by NumPy's text reader where its text allows (no comments, quotes or time
stamps among the samples), which reads hundreds of megabytes in seconds; otherwise, and for the
message naming the line of whatever is wrong, line by line. Both read the same values.
"""

import datetime
import io
import itertools
import math
import re

import numpy as np

from .timeutil import STAMP_FORMAT

# A field: quoted as in CSV, a time stamp (its blank is no separator), or the text up to the
# next comma or whitespace. A quote or a stamp counts only as a whole field.
_FIELD = re.compile(
    r'"((?:[^"]|"")*)"(?=[,\s]|\Z)|(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?=[,\s]|\Z)|[^,\s]+'
)
_STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\Z")
# Line ends other than "\n" and "\r\n" that Python's line splitting knows.
_OTHER_LINE_ENDS = ("\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029")


class _Field(str):
    """A field's text that was quoted or is a time stamp, so no separator of the line."""


def fields_of(line):
    """The fields of a table line: the texts between commas and whitespace, quotes removed.
    One comma (with any whitespace around it) separates two fields; each further comma, and
    a comma that starts or ends the line, stands for an empty field."""
    fields = []
    end = 0
    for match in _FIELD.finditer(line):
        commas = line.count(",", end, match.start())
        fields.extend([""] * (commas - 1 if fields else commas))
        quoted, stamp = match.group(1), match.group(2)
        if quoted is not None:
            fields.append(_Field(quoted.replace('""', '"')))
        elif stamp is not None:
            fields.append(_Field(stamp))
        else:
            fields.append(match.group(0))
        end = match.end()
    commas = line.count(",", end)
    fields.extend([""] * (commas + 1 if commas and not fields else commas))
    return fields


def number_of(field):
    """The value of a field, or None when it is not a number; an empty field is a missing
    value, NaN (as are "nan" and "NaN")."""
    if not field:
        return math.nan
    try:
        return float(field)
    except ValueError:
        return None


def stamp_of(field):
    """The datetime of a "YYYY-MM-DD HH:MM:SS" field, or None when it is none."""
    if not _STAMP.match(field):
        return None
    try:
        return datetime.datetime.strptime(field, STAMP_FORMAT)
    except ValueError:
        return None


def is_header(fields):
    """Whether the first line of a table, split into fields, is a header of tags."""
    return any(number_of(field) is None and stamp_of(field) is None for field in fields)


class _LineError(ValueError):
    """A malformed line: the arguments are its number and what is wrong."""


class LineError(ValueError):
    """A line of a table's samples that is no sample: `line` (its number) and `what` is wrong,
    read as "line N: WHAT"."""

    def __init__(self, line, what):
        super().__init__("line %d: %s" % (line, what))
        self.line = line
        self.what = what

    def __reduce__(self):
        return LineError, (self.line, self.what)


class Table:
    """A table of samples: `tags` (the points' names, in column order), `samples` (m×n
    float64), `times` (the datetimes of the time column, or None), `time_tag` (the header's
    name of the time column, or None) and `header` (whether the file names its columns).
    `line_of(row)` is the line number of sample `row` in the file, for messages."""

    def __init__(self, path, tags, samples, times, time_tag, header, lines=None):
        self.path = path
        self.tags = tags
        self.samples = samples
        self.times = times
        self.time_tag = time_tag
        self.header = header
        self._lines = lines

    def line_of(self, row):
        if self._lines is None:
            self._lines = _sample_lines(_text_of(self.path).splitlines(), self.header)
        return self._lines[row]


def _sample_lines(lines, header):
    numbers = [
        number
        for number, line in enumerate(lines, start=1)
        if line.strip() and not line.strip().startswith("#")
    ]
    return numbers[1:] if header else numbers


def _text_of(path):
    """The text of a table file; _LineError for a file that is not UTF-8 text."""
    with open(path, "rb") as handle:
        return _decoded(handle.read())


def _decoded(data):
    """The text of a table file's bytes; _LineError unless they are UTF-8 text."""
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise _LineError(
            line, "not a text table (byte 0x%02x is not UTF-8)" % data[error.start]
        ) from None
    if "\0" in text:
        line = text.count("\n", 0, text.index("\0")) + 1
        raise _LineError(line, "not a text table (it holds NUL bytes)")
    return text


def load_table(path):
    """The `Table` of a table file; ValueError naming the file and line when malformed."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
        return _read_data(path, data)
    except _LineError as error:
        raise ValueError("%s: line %d: %s" % (path, error.args[0], error.args[1])) from None
    except ValueError as error:
        raise ValueError("%s: %s" % (path, error)) from None


def read_table(path):
    """(tags, matrix) from a table file; ValueError naming the file and line when malformed.
    A time column is left out."""
    table = load_table(path)
    return table.tags, table.samples


def _first_lines(data):
    """(header line and its number, or None; first sample line and its number, or None;
    offset of the bytes after the header) of a table's bytes whose lines end in "\n"; None
    when a line before the samples is not UTF-8 text."""
    header = None
    body = 0
    number = 0
    offset = 0
    while offset < len(data):
        end = data.find(b"\n", offset)
        end = len(data) if end < 0 else end + 1
        number += 1
        try:
            stripped = data[offset:end].decode("utf-8").strip()
        except UnicodeDecodeError:
            return None
        offset = end
        if not stripped or stripped.startswith("#"):
            continue
        if header is None and is_header(fields_of(stripped)):
            header, body = (stripped, number), offset
            continue
        return header, (stripped, number), body
    return header, None, body


def _read_data(path, data):
    """The table of a file's bytes: read fast where the bytes allow, else line by line."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
    lines = _first_lines(data) if b"\0" not in data else None
    fast = None
    if lines is not None and lines[1] is not None:
        header, first, body_offset = lines
        body = data[body_offset:]
        fields = fields_of(first[0])
        time_column = _time_column(fields)
        # No line end but "\n" before the samples (text split into lines also ends a line at
        # these).
        head = data[:body_offset].decode("utf-8")
        if (
            not any(end in head for end in _OTHER_LINE_ENDS)
            and _fast_readable(body, time_column)
            and (header is None or len(fields_of(header[0])) == len(fields))
        ):
            fast = _read_fast(body, fields, time_column)
    if fast is None:
        return _read_lines(path, _decoded(data).splitlines())
    samples, times = fast
    tags, time_tag = _names(header[0] if header else None, header[1] if header else 0, fields)
    table = Table(path, tags, samples, times, time_tag, header is not None)
    if times is not None:
        _check_order(table)
    return table


def _fast_readable(body, time_column):
    """Whether NumPy's reader may read the sample lines `body`: plain ASCII, no line end but
    "\n", no comments or quotes, and no colon but in a time column's stamps."""
    return (
        body.isascii()
        and not any(end.encode() in body for end in _OTHER_LINE_ENDS if end < "\x80")
        and not any(mark in body for mark in (b"#", b'"'))
        and (time_column is not None or b":" not in body)
    )


def _time_column(fields):
    """The index of the first field that is a time stamp, or None."""
    for index, field in enumerate(fields):
        if stamp_of(field) is not None:
            return index
    return None


def _read_fast(body, fields, time_column):
    """(samples, times) read by NumPy's text reader, or None where it cannot read the text as
    the line-by-line reader would, which then reads it and names what is wrong."""
    width = len(fields)
    try:
        if time_column is None:
            if b" " in body or b"\t" in body:
                body, delimiter = body.replace(b",", b" "), None
            else:  # commas alone: read as they are, without a copy of the text
                delimiter = ","
            samples = np.loadtxt(
                io.BytesIO(body), delimiter=delimiter, comments=None, ndmin=2, encoding="ascii"
            )
            times = None
        else:
            # A stamp holds a blank, so the fields must be separated by commas alone: as many
            # on every line as on the first (the reader skips columns it is not asked for).
            values = [index for index in range(width) if index != time_column]
            samples = np.loadtxt(
                io.BytesIO(body),
                delimiter=",",
                usecols=values,
                comments=None,
                ndmin=2,
                encoding="ascii",
            )
            if body.count(b",") != (width - 1) * len(samples):
                return None
            stamps = np.loadtxt(
                io.BytesIO(body),
                delimiter=",",
                usecols=[time_column],
                dtype="U32",
                ndmin=1,
                encoding="ascii",
            )
            times = _stamps_of(np.char.strip(stamps))
            if times is None:
                return None
    except ValueError:
        return None
    if samples.shape != (len(samples), width - (time_column is not None)) or not len(samples):
        return None
    if np.isinf(samples).any():
        return None  # a value beyond the double range is named line by line
    return np.ascontiguousarray(samples, dtype=float), times


def _stamps_of(stamps):
    """The datetimes of an array of "YYYY-MM-DD HH:MM:SS" texts, or None unless every one is
    such a stamp of a real instant, as `stamp_of` reads it."""
    if not len(stamps) or (np.char.str_len(stamps) != 19).any():
        return None
    try:
        instants = stamps.astype("datetime64[s]")
    except ValueError:
        return None
    # NumPy also reads other forms, and counts on from an impossible time (23:59:60); only
    # stamps that it writes back as they are, but for the "T", are taken.
    written = np.datetime_as_string(instants, unit="s").astype("U19")
    given = stamps.astype("U19").view("U1").reshape(len(stamps), 19)
    back = written.view("U1").reshape(len(stamps), 19)
    given_rest = np.delete(given, 10, axis=1)
    if not ((given_rest == np.delete(back, 10, axis=1)).all() and (given[:, 10] == " ").all()):
        return None
    if (instants < np.datetime64("0001-01-01T00:00:00")).any():
        return None
    return instants.tolist()


def _names(header, number, fields):
    """(tags of the points, name of the time column) from the header line (or None) and the
    fields of the first sample line."""
    time_column = _time_column(fields)
    width = len(fields) - (time_column is not None)
    if header is None:
        return ["X%d" % (index + 1) for index in range(width)], None
    tags = fields_of(header)
    if len(set(tags)) != len(tags):
        raise _LineError(number, "the header repeats a tag")
    if not all(tags):
        raise _LineError(number, "the header holds an empty tag")
    bad = [tag for tag in tags if "]" in tag or "[" in tag]
    if bad:
        raise _LineError(number, "tags may not hold brackets: %s" % bad)
    if len(tags) != len(fields):
        return tags, None  # the first sample line is refused, naming its width
    time_tag = None
    if time_column is not None:
        time_tag = tags.pop(time_column)
    return tags, time_tag


def _check_order(table):
    times = table.times
    for row in range(1, len(times)):
        if times[row] < times[row - 1]:
            raise _LineError(
                table.line_of(row),
                "the time %s is before that of the sample above it (%s)"
                % (times[row].strftime(STAMP_FORMAT), times[row - 1].strftime(STAMP_FORMAT)),
            )


def _read_lines(path, lines):
    header = None
    header_number = 0
    numbered = enumerate(lines, start=1)
    first = None
    for number, line in numbered:
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        fields = fields_of(stripped)
        if header is None and is_header(fields):
            header, header_number = stripped, number
            _names(header, number, fields_of(header))  # the header's own checks
            continue
        first = (number, line, fields)
        break
    if first is None:
        raise ValueError("the table holds no samples")
    number, line, first_fields = first
    width = len(first_fields)
    if header is not None and len(fields_of(header)) != width:
        width = len(fields_of(header))
    time_column = _time_column(first_fields)
    rows, times, numbers = _parse_rows(
        itertools.chain([(number, line)], numbered), width, time_column, ordered=True
    )
    tags, time_tag = _names(header, header_number, first_fields)
    samples = np.array(rows, dtype=float).reshape(len(rows), -1)
    return Table(
        path,
        tags,
        samples,
        times if time_column is not None else None,
        time_tag,
        header is not None,
        numbers,
    )


def _parse_rows(numbered, width, time_column, ordered):
    """(rows of values, times, line numbers) of the sample lines among the (number, line)
    pairs `numbered`, each of `width` fields, the field `time_column` (an index or None) a
    time stamp, in order when `ordered`. _LineError for a line that is not such a sample."""
    rows = []
    times = []
    numbers = []
    for number, line in numbered:
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        fields = fields_of(stripped)
        if len(fields) != width:
            raise _LineError(number, "%d values where %d are expected" % (len(fields), width))
        values = []
        for index, field in enumerate(fields):
            if index == time_column:
                stamp = stamp_of(field)
                if stamp is None:
                    raise _LineError(
                        number, "%r is not a time stamp YYYY-MM-DD HH:MM:SS" % str(field)
                    )
                if ordered and times and stamp < times[-1]:
                    raise _LineError(
                        number,
                        "the time %s is before that of the sample above it (%s)"
                        % (field, times[-1].strftime(STAMP_FORMAT)),
                    )
                times.append(stamp)
                continue
            value = number_of(field)
            if value is None:
                raise _LineError(number, "not a number: %r" % str(field))
            if math.isinf(value) and "inf" not in field.lower():
                raise _LineError(number, "%r is beyond the range of double precision" % field)
            values.append(value)
        rows.append(values)
        numbers.append(number)
    return rows, times, numbers


# --- tables read in parts ------------------------------------------------------------------


def point_tags(header, number, fields):
    """(tags of the points, name of the time column or None) of a table whose header is the
    line `header` (text, or None without a header; line `number` of the file) and whose first
    sample line splits into `fields` (as many as the header's); ValueError "line N: WHAT" for a
    header that cannot name the points."""
    try:
        return _names(header, number, fields)
    except _LineError as error:
        raise ValueError("line %d: %s" % error.args) from None


def sample_rows(data, fields, first_line=1):
    """The samples of `data`, the bytes of whole lines of a table after its header (sample,
    empty and comment lines), of a table whose first sample line splits into `fields`: an
    array of the values of each sample line without the time column, read by NumPy's reader
    where the text allows. The times are not checked for order. LineError for a line that is
    not such a sample, its number counted from `first_line` for the first line of `data`."""
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
    time_column = _time_column(fields)
    width = len(fields) - (time_column is not None)
    if not data.strip():
        return np.empty((0, width))
    if _fast_readable(data, time_column):
        fast = _read_fast(data, fields, time_column)
        if fast is not None:
            return fast[0]
    try:
        try:
            lines = _decoded(data).splitlines()
        except _LineError as error:
            raise _LineError(error.args[0] + first_line - 1, error.args[1]) from None
        rows, _, _ = _parse_rows(
            enumerate(lines, start=first_line), len(fields), time_column, ordered=False
        )
    except _LineError as error:
        raise LineError(*error.args) from None
    return np.array(rows, dtype=float).reshape(len(rows), width)
