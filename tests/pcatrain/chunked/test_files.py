"""Histories read from files as row-chunked Dask arrays: .npy, tables, Parquet."""

import re
import sys

import numpy
import pytest

from pcatrain.chunked.setup import DaskUnavailable
from testbed.samples import correlated
from tests.support.dask_cluster import NEEDS_DASK

SAMPLES = correlated(1003, 4, seed=5)
TAGS = ["FI101.PV", "TI201.PV", "PI301.PV", "LI401.PV"]


def compute(array):
    import dask

    with dask.config.set(scheduler="sync"):
        return array.compute()


def write_table(path, rows, header=None, separator=",", bom=False, comments=False):
    lines = ["# exported history"] if comments else []
    if header:
        lines.append(separator.join(header))
    for row in rows:
        lines.append(separator.join(repr(float(value)) for value in row))
        if comments:
            lines.extend(["", "# a comment between samples"])
    text = "\n".join(lines) + "\n"
    path.write_text(("\ufeff" if bom else "") + text, encoding="utf-8")


@NEEDS_DASK
class TestFromFiles:
    def test_npy_files_in_name_order_in_chunks_of_rows(self, tmp_path):
        from pcatrain import from_files

        numpy.save(tmp_path / "part-2.npy", numpy.asfortranarray(SAMPLES[600:]))
        numpy.save(tmp_path / "part-1.npy", SAMPLES[:600])
        (tmp_path / "notes.md").write_text("not a history file")
        array = from_files(tmp_path, chunk_bytes=77 * 4 * 8)
        assert array.chunks[0][:8] == (77,) * 7 + (600 - 7 * 77,)
        assert array.chunks[1] == (4,) and array.points is None
        numpy.testing.assert_array_equal(compute(array), SAMPLES)
        named = from_files(str(tmp_path / "part-*.npy"), points=TAGS)
        assert named.points == TAGS
        numpy.testing.assert_array_equal(compute(named), SAMPLES)

    @pytest.mark.parametrize(
        "separator, bom, comments", [(",", False, False), (" ", True, True), (", ", False, True)]
    )
    @pytest.mark.parametrize("chunk_bytes", [10**6, 1000, 11], ids=["whole", "ranges", "tiny"])
    def test_tables_in_byte_ranges_that_end_at_line_ends(
        self, tmp_path, separator, bom, comments, chunk_bytes
    ):
        from pcatrain import from_files

        samples = SAMPLES[:200]
        write_table(tmp_path / "a.csv", samples[:120], TAGS, separator, bom, comments)
        write_table(tmp_path / "b.csv", samples[120:], TAGS, separator, bom, comments)
        array = from_files(tmp_path, chunk_bytes=chunk_bytes)
        assert array.points == TAGS
        numpy.testing.assert_array_equal(compute(array), samples)
        chosen = from_files(tmp_path / "*.csv", points=TAGS[2::-2], chunk_bytes=chunk_bytes)
        assert chosen.points == ["PI301.PV", "FI101.PV"]
        numpy.testing.assert_array_equal(compute(chosen), samples[:, [2, 0]])

    def test_tables_without_header_take_the_points_given(self, tmp_path):
        from pcatrain import from_files

        write_table(tmp_path / "d01.dat", SAMPLES, separator="  ")
        assert from_files(tmp_path / "d01.dat").points is None
        array = from_files(tmp_path / "d01.dat", points=TAGS, chunk_bytes=1000)
        assert array.points == TAGS
        numpy.testing.assert_array_equal(compute(array), SAMPLES)

    def test_parquet_columns_by_name(self, tmp_path):
        import pandas

        from pcatrain import from_files

        for name, rows in (("a", SAMPLES[:400]), ("b", SAMPLES[400:])):
            frame = pandas.DataFrame(rows, columns=TAGS)
            frame["stamp"] = pandas.Timestamp("2020-08-02")
            frame.to_parquet(tmp_path / ("%s.parquet" % name))
        with pytest.raises(
            ValueError,
            match=r"a.parquet: columns that are not numbers: stamp \(timestamp.*; name the points",
        ):
            from_files(tmp_path)
        array = from_files(tmp_path, points=TAGS[::-1])
        assert array.points == TAGS[::-1] and array.dtype == numpy.float64
        numpy.testing.assert_array_equal(compute(array), SAMPLES[:, ::-1])

    @pytest.mark.parametrize(
        "files, points, message",
        [
            ({}, None, "names no history files"),
            ({"a.npy": SAMPLES, "b.csv": (SAMPLES, None)}, None, "mixes file formats"),
            ({"a.npy": SAMPLES, "b.npy": SAMPLES[:, :3]}, None, "has 3 columns where"),
            ({"a.npy": SAMPLES[0]}, None, "holds a 1-D array"),
            ({"a.npy": SAMPLES}, TAGS[:3], "3 points given for files of 4 columns"),
            ({"a.csv": (SAMPLES, TAGS), "b.csv": (SAMPLES, TAGS[::-1])}, None, "header differs"),
            ({"a.csv": (SAMPLES, TAGS)}, ["FI101.PV", "XX.PV"], "not in the tables' header: XX"),
            ({"a.csv": (SAMPLES, None), "b.csv": (SAMPLES[:, :3], None)}, None, "numbers of col"),
            ({"a.csv": (SAMPLES, TAGS)}, ["FI101.PV", "FI101.PV"], "distinct names"),
        ],
        ids=["none", "mixed", "widths", "1-D", "count", "headers", "unknown", "tables", "twice"],
    )
    def test_inconsistent_files_are_refused(self, tmp_path, files, points, message):
        from pcatrain import from_files

        for name, content in files.items():
            if name.endswith(".npy"):
                numpy.save(tmp_path / name, content)
            else:
                write_table(tmp_path / name, content[0], content[1])
        with pytest.raises(ValueError, match=message):
            from_files(tmp_path, points=points)

    @pytest.mark.parametrize(
        "tail, line_end, chunk_bytes, message",
        [
            ("1.0,2.0,oops,4.0\n", "\n", None, "line 1002: not a number: 'oops'"),
            ("1.0,2.0,3.0\n", "\n", None, "line 1002: 3 values where 4 are expected"),
            ("1.0,2.0,3.0\n", "\n", 2000, "line 1002: 3 values where 4 are expected"),
            ("1.0,2.0,3.0\r\n", "\r\n", 2000, "line 1002: 3 values where 4 are expected"),
            ('1.0,"2.0",3.0,"x"\n', "\n", 2000, "line 1002: not a number: 'x'"),
            ("1.0,2.0,3.0,4", "\n", 2000, None),  # a last line without its line end
            ("1.0,2.0,3.", "\n", 2000, "line 1002: 3 values where 4 are expected"),  # cut short
        ],
        ids=["text", "ragged", "ragged in a later chunk", "CRLF", "quoted", "no end", "cut"],
    )
    def test_a_line_that_is_no_sample_names_its_file_and_line(
        self, tmp_path, tail, line_end, chunk_bytes, message
    ):
        """The line is counted over the whole file, also when it is in a later chunk of it."""
        from pcatrain import from_files
        from pcatrain.chunked.files import HistoryError

        path = tmp_path / "history.csv"
        lines = [",".join(TAGS)] + [
            ",".join(repr(float(value)) for value in row) for row in SAMPLES[:1000]
        ]
        path.write_bytes((line_end.join(lines) + line_end + tail).encode())
        options = {} if chunk_bytes is None else {"chunk_bytes": chunk_bytes}
        array = from_files(path, **options)
        if message is None:
            assert compute(array).shape == (1001, 4)
            return
        with pytest.raises(HistoryError, match="^%s: %s$" % (re.escape(str(path)), message)):
            compute(array)

    def test_files_that_are_no_history_are_refused_up_front(self, tmp_path):
        from pcatrain import from_files
        from pcatrain.chunked.files import HistoryError

        numpy.save(tmp_path / "a.npy", SAMPLES[:100])
        data = (tmp_path / "a.npy").read_bytes()
        (tmp_path / "a.npy").write_bytes(data[: len(data) - 50 * 4 * 8 - 3])
        with pytest.raises(
            HistoryError, match="a.npy is cut short: its header gives 100 rows of 4"
        ):
            from_files(tmp_path)
        (tmp_path / "a.npy").unlink()
        (tmp_path / "a.csv").write_bytes(b"A,B\n1,2\n\xff\xfe,3\n")
        with pytest.raises(HistoryError, match=r"a.csv: line 3: not a text table \(byte 0xff"):
            compute(from_files(tmp_path))

    def test_a_table_that_monitor_reads_is_read_alike(self, tmp_path):
        """Quoted fields, a time column, CRLF line ends and comments, over several chunks."""
        from pcatrain import from_files
        from pcatrain.table import load_table

        path = tmp_path / "history.csv"
        lines = ['"Time",' + ",".join('"%s"' % tag for tag in TAGS)]
        for number, row in enumerate(SAMPLES):
            stamp = "2020-08-02 %02d:%02d:%02d" % (number // 3600, number // 60 % 60, number % 60)
            lines.append('"%s",' % stamp + ",".join('"%r"' % float(value) for value in row))
            if number % 100 == 0:
                lines.append("# a comment")
        path.write_bytes(("\r\n".join(lines) + "\r\n").encode())
        table = load_table(path)
        array = from_files(path, chunk_bytes=5000)
        assert array.points == table.tags == TAGS
        numpy.testing.assert_array_equal(compute(array), table.samples)
        numpy.testing.assert_array_equal(table.samples, SAMPLES)
        assert table.line_of(1000) == 1012 and array.locate(1000) == "%s: line 1012" % path

    def test_missing_extra_says_how_to_install_it(self, tmp_path, monkeypatch):
        from pcatrain import from_files

        monkeypatch.setitem(sys.modules, "distributed", None)
        with pytest.raises(DaskUnavailable, match=r"needs the dask extra \(pip install"):
            from_files(tmp_path)


@pytest.mark.skipif(sys.version_info >= (3, 10), reason="Python 3.10 and newer train on Dask")
def test_older_pythons_are_told_what_dask_needs(tmp_path):
    from pcatrain import from_files

    with pytest.raises(DaskUnavailable, match="needs Python 3.10 or newer with the dask extra"):
        from_files(tmp_path)
