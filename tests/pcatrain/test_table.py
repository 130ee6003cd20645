"""The table of samples: its format's rules, read alike by the fast reader and line by line."""

import datetime

import numpy as np
import pytest

from pcatrain import table
from pcatrain.table import load_table

RNG = np.random.default_rng(4)
WIDE = RNG.normal(size=(40, 5)) * 10.0 ** RNG.integers(-300, 300, size=(40, 5))


def stamps(count, start="2020-08-11 00:00:00", step=300):
    first = datetime.datetime.strptime(start, "%Y-%m-%d %H:%M:%S")
    return [first + datetime.timedelta(seconds=step * row) for row in range(count)]


TABLES = {
    "numbers to the last bit": "\n".join(",".join("%.17g" % v for v in row) for row in WIDE),
    "header, blank lines, tabs": "A\tB  C\n1\t2 3\n\n   \n4,5, 6\nnan 7 -0\n",
    "crlf and a byte order mark": "\ufeffA,B\r\n1,2\r\n3,4\r\n",
    "quoted header": '"TI 201, top","say ""hi"""\n1.5,2\n3,4\n',
    "time column first": "time,A,B\n"
    + "".join("%s,%d,%d\n" % (t, i, -i) for i, t in enumerate(stamps(30))),
    "time column between, no header": "".join(
        "%d,%s,%d\n" % (i, t, -i) for i, t in enumerate(stamps(5))
    ),
    "time column, blanks after commas": "t, A\n2020-08-11 00:00:00, 1\n2020-08-11 00:00:00, 2\n",
}


@pytest.mark.parametrize("text", TABLES.values(), ids=TABLES.keys())
def test_the_fast_reader_reads_what_the_line_reader_reads(tmp_path, monkeypatch, text):
    # A comment line makes the reader take the table line by line.
    (tmp_path / "fast.csv").write_bytes(text.encode("utf-8"))
    bom = "\ufeff" if text.startswith("\ufeff") else ""
    commented = bom + "# a comment\n" + text[len(bom) :]
    (tmp_path / "lines.csv").write_bytes(commented.encode("utf-8"))
    lines = load_table(tmp_path / "lines.csv")
    with monkeypatch.context() as patch:
        patch.setattr(table, "_read_lines", None)  # the fast reader alone
        fast = load_table(tmp_path / "fast.csv")
    assert fast.tags == lines.tags and fast.time_tag == lines.time_tag
    assert fast.samples.dtype == np.float64 and fast.samples.flags.c_contiguous
    np.testing.assert_array_equal(fast.samples, lines.samples)
    assert fast.times == lines.times
    rows = range(len(fast.samples))
    assert [fast.line_of(row) + 1 for row in rows] == [lines.line_of(row) for row in rows]


@pytest.mark.parametrize(
    "text, tags, samples, times, time_tag",
    [
        (
            '"TI 201, top","say ""hi"""\n"1.5",2\n',
            ["TI 201, top", 'say "hi"'],
            [[1.5, 2]],
            None,
            None,
        ),
        (
            "time,A\n2020-08-11 00:00:00,1\n2020-08-11 00:05:00,2\n",
            ["A"],
            [[1], [2]],
            stamps(2),
            "time",
        ),
        ("2020-08-11 00:00:00 1 2\n", ["X1", "X2"], [[1, 2]], stamps(1), None),
        ("a,b\n1, \t2\n", ["a", "b"], [[1, 2]], None, None),  # separators run together
        ('"a" "b"\n"1.5" -inf\n', ["a", "b"], [[1.5, -np.inf]], None, None),
        ("1 2020-08-11 00:00:00 2\n", ["X1", "X2"], [[1, 2]], stamps(1), None),
    ],
)
def test_quoted_fields_and_a_time_column(tmp_path, text, tags, samples, times, time_tag):
    (tmp_path / "t.csv").write_text(text, encoding="utf-8")
    table = load_table(tmp_path / "t.csv")
    assert (table.tags, table.samples.tolist(), table.times, table.time_tag) == (
        tags,
        samples,
        times,
        time_tag,
    )


@pytest.mark.parametrize(
    "body, samples",
    [
        ("1,,3\n4,,6\n", [[1, None, 3], [4, None, 6]]),
        ("1, ,3\n4 , , 6\n", [[1, None, 3], [4, None, 6]]),
        (",2,3\n4,5,\n", [[None, 2, 3], [4, 5, None]]),
        ('1,"",3\n,,\n', [[1, None, 3], [None, None, None]]),
        ("1 nan 3\nNaN,5,6\n", [[1, None, 3], [None, 5, 6]]),
        ("1,2,3\n" * 50 + "4,,6\n", [[1, 2, 3]] * 50 + [[4, None, 6]]),
    ],
)
def test_an_empty_field_is_a_missing_value(tmp_path, body, samples):
    (tmp_path / "t.csv").write_text("A,B,C\n" + body, encoding="utf-8")
    table = load_table(tmp_path / "t.csv")
    read = [[None if np.isnan(value) else value for value in row] for row in table.samples]
    assert table.tags == ["A", "B", "C"] and read == samples


TIMES = "".join("%s,%d\n" % (t, i) for i, t in enumerate(stamps(6)))


@pytest.mark.parametrize(
    "text, message",
    [
        ("time,A\n" + TIMES + "2020-08-10 00:00:00,1\n", "line 8: the time 2020-08-10 00:00:00"),
        ("time,A\n" + TIMES + "2020-02-30 00:00:00,1\n", "line 8: '2020-02-30 00:00:00' is not a"),
        ("time,A\n" + TIMES + "2020-08-12 00:00:00,1,2\n", "line 8: 3 values where 2 are expected"),
        ("time,A\n" + TIMES + "2020-08-12 00:00,1\n", "line 8: 3 values where 2 are expected"),
        ("time,A\n" + TIMES + "1,2020-08-12 00:00:00\n", "line 8: '1' is not a time stamp"),
        ("A,B\n1,2\n3,1e999\n", "line 3: '1e999' is beyond the range of double precision"),
        ("A,B\n1,2\n3,x\n", "line 3: not a number: 'x'"),
        ('"",B\n1,2\n', "line 1: the header holds an empty tag"),
        ('"[A]",B\n1,2\n', "line 1: tags may not hold brackets"),
        ("A,B\n1,2\n3\n", "line 3: 1 values where 2 are expected"),
        ("A,B\n1,2\n3,,4\n", "line 3: 3 values where 2 are expected"),
        ("A,B\n1,2\n3,4,\n", "line 3: 3 values where 2 are expected"),
        ("A,,B\n1,2,3\n", "line 1: the header holds an empty tag"),
    ],
)
def test_a_malformed_table_is_refused_naming_its_line(tmp_path, text, message):
    for name, prefix in (("fast.csv", ""), ("lines.csv", "# a comment\n")):
        (tmp_path / name).write_text(prefix + text, encoding="utf-8")
        with pytest.raises(ValueError) as caught:
            load_table(tmp_path / name)
        if prefix:
            line = int(message.split()[1].rstrip(":"))
            message = message.replace("line %d" % line, "line %d" % (line + 1))
        assert message in str(caught.value)
