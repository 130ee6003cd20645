"""`pcatrain monitor`, run as a user runs it."""

import copy
import csv
import datetime
import json
import os
import struct
import subprocess

import numpy
import pytest

from pcatrain.sim.plant import Fault, Plant
from pcatrain.sim.server import PlantServer
from tests.pcatrain.conftest import POINTS
from tests.support.command_line import RUN_TIMEOUT, command, pcatrain
from tests.support.network import refusing_host

ORIGIN_OF_DAY = datetime.datetime(2020, 8, 11)


def png_size(path):
    """(width, height) from a PNG's header; fails for anything else."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def write_table(path, samples, columns, header=True):
    lines = [",".join(columns)] if header else []
    lines += [",".join("%.3f" % value for value in row) for row in samples]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.fixture
def table_samples(new_samples):
    """The new samples as a table holds them, to three decimals."""
    return numpy.round(new_samples, 3)


@pytest.fixture
def files(tmp_path, training, table_samples):
    new_samples = table_samples
    (tmp_path / "model.json").write_text(training[0] + "\n", encoding="utf-8")
    # The table's columns in another order than the model's, with one more.
    order = [5, 2, 0, 4, 1, 3]
    extra = numpy.column_stack([new_samples[:, order], numpy.arange(len(new_samples))])
    write_table(tmp_path / "data.csv", extra, [POINTS[j] for j in order] + ["ROW"])
    write_table(tmp_path / "plain.txt", new_samples, POINTS, header=False)
    return tmp_path


def test_monitor_prints_the_summary_and_writes_statistics_and_chart(files, model, table_samples):
    new_samples = table_samples
    result = pcatrain(
        "monitor",
        "model.json",
        "data.csv",
        "--points",
        ",".join(POINTS),
        "--fault-from",
        "200",
        "--out",
        "stats.csv",
        "--chart",
        "chart.png",
        cwd=files,
    )
    assert result.returncode == 0, result.stderr
    expected = model.monitor(new_samples).summary(fault_from=200)
    q = expected.statistics["q"]
    for words in (
        "Monitoring 300 samples of 6 points (K = 3)",
        "Fault from sample 200",
        "%.1f%%" % (100 * q.detection),
        "%.1f%%" % (100 * q.false_alarms),
        "points contributing most to Q there: C ",
    ):
        assert words in result.stdout
    with open(files / "stats.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 300 and list(rows[0]) == [
        "row",
        "T2",
        "Q",
        "phi",
        "alarm_T2_99",
        "alarm_Q_99",
        "alarm_phi_99",
    ]
    statistics = model.monitor(new_samples)
    assert [float(row["Q"]) for row in rows] == pytest.approx(statistics.q, rel=1e-9, abs=1e-12)
    assert [int(row["alarm_Q_99"]) for row in rows] == statistics.alarms(99)[:, 1].tolist()
    assert png_size(files / "chart.png") == (1300, 850)
    assert 30_000 < (files / "chart.png").stat().st_size < 2_000_000


def test_a_table_without_header_is_taken_in_order(files, model, table_samples):
    result = pcatrain("monitor", "model.json", "plain.txt", cwd=files)
    assert result.returncode == 0, result.stderr
    rate = model.monitor(table_samples).summary().statistics["t2"].rates[99]
    assert "%.1f%%" % (100 * rate) in result.stdout


def read_statistics(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def test_points_take_the_columns_of_a_table_without_header_by_their_names(files, model):
    # The columns in reverse order, named by their places X1 ... X6.
    write_table(
        files / "reversed.txt",
        numpy.loadtxt(files / "plain.txt", delimiter=",")[:, ::-1],
        [],
        False,
    )
    names = ",".join("X%d" % (6 - j) for j in range(6))
    result = pcatrain(
        "monitor", "model.json", "reversed.txt", "--points", names, "--out", "s.csv", cwd=files
    )
    assert result.returncode == 0, result.stderr
    expected = model.monitor(numpy.loadtxt(files / "plain.txt", delimiter=",")).q
    q = [float(row["Q"]) for row in read_statistics(files / "s.csv")]
    assert q == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_a_time_column_gives_the_samples_their_time(files, model, table_samples):
    times = [ORIGIN_OF_DAY + datetime.timedelta(minutes=5 * row) for row in range(300)]
    lines = ["time," + ",".join(POINTS)] + [
        "%s,%s" % (stamp.strftime("%Y-%m-%d %H:%M:%S"), ",".join("%.3f" % v for v in row))
        for stamp, row in zip(times, table_samples)
    ]
    (files / "timed.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = pcatrain(
        "monitor", "model.json", "timed.csv", "--points", ",".join(POINTS),
        "--fault-from", "2020-08-11 16:40:00", "--out", "s.csv", cwd=files,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "Fault from sample 200 (2020-08-11 16:40:00)" in result.stdout
    assert "2020-08-11 00:00:00 to 2020-08-12 00:55:00" in result.stdout
    rows = read_statistics(files / "s.csv")
    assert (rows[200]["row"], rows[200]["time"]) == ("200", "2020-08-11 16:40:00")


@pytest.mark.parametrize(
    "args, message",
    [
        (("missing.json", "data.csv"), "cannot read the model missing.json"),
        (("data.csv", "data.csv"), "data.csv: not a model record"),
        (("report.json", "data.csv"), "error report: Traceback"),
        (("model.json", "missing.csv"), "cannot read missing.csv"),
        (("model.json", "data.csv"), "data.csv has 7 columns and the model 6 points"),
        (("model.json", "data.csv", "--points", "A,B,C,D,E,G"), "data.csv has no column G"),
        (("model.json", "data.csv", "--points", "A,B"), "--points names 2 points"),
        (
            ("model.json", "plain.txt", "--points", "X1,X2,X3,X4,X5,X9"),
            "plain.txt has no column X9 (without a header its columns are X1 to X6)",
        ),
        (("model.json", "plain.txt", "--most-missing", "1"), "must be a share in [0, 1)"),
        (("model.json", "plain.txt", "--most-missing", "nan"), "must be a share in [0, 1)"),
        (
            ("model.json", "short.txt"),
            "pcatrain monitor: short.txt: line 2: 5 values where 6 are expected",
        ),
        (("model.json", "plain.txt", "--fault-from", "300"), "outside the 300 samples"),
        (("model.json", "plain.txt", "--fault-from", "2024-01-01 00:00:00"), "no time stamps"),
        (("model.json", "plain.txt", "--fault-from", "soon"), "no time stamps"),
        (("model.json",), "give a table of samples DATA, or --from-historian"),
        (("model.json", "--from-historian", "--time", "x"), "needs the model's points"),
        (
            ("model.json", "--from-historian", "--points", "A,B,C,D,E,F", "--zorv", "127.0.0.1")
            + ("--time", "2020-08-02 01:00:00,2020-08-02 00:00:00"),
            "ends before it starts",
        ),
        (
            ("model.json", "--from-historian", "--points", "A,B,C,D,E,F", "--zorv", "127.0.0.1")
            + (
                "--time",
                "2020-08-02 18:00:00,2020-08-02 23:00:00;2020-08-02 06:00:00,2020-08-02 13:00:00",
            ),
            "--time: the range '2020-08-02 06:00:00,2020-08-02 13:00:00' starts before the range "
            "'2020-08-02 18:00:00,2020-08-02 23:00:00' ends",
        ),
        (
            ("model.json", "--from-historian", "--points", "A,B,C,D,E,F", "--zorv", "{refusing}")
            + ("--time", "2020-08-02 00:00:00,2020-08-02 01:00:00"),
            "cannot connect to the historian at {refusing}:9000",
        ),
        (("model.json", "plain.txt", "--chart", "no/such/dir/chart.png"), "cannot write"),
        # The member, the file and the line at fault are named.
        (("short.json", "plain.txt"), "short.json: not a model record: Train_X_mean holds 5"),
        (("nested.json", "plain.txt"), "nested.json: not a model record: its JSON nests too"),
        (
            ("huge.json", "plain.txt"),
            "huge.json: the statistics of sample 0 overflow: the record's",
        ),
        (("model.json", "big.txt"), "big.txt: line 3: the statistics overflow: point X2 is 1e+200"),
    ],
)
def test_bad_input_gets_one_line_and_exit_2(files, args, message):
    (files / "report.json").write_text(
        '[{"CleanOrNot": false, "msg": "Traceback (most recent call last): ..."}]',
        encoding="utf-8",
    )
    record = json.loads((files / "model.json").read_text(encoding="utf-8"))
    for name, change in (
        ("short", lambda info: info["Train_X_mean"].pop()),
        ("huge", lambda info: info["selectVec"][0].__setitem__(0, 1e308)),
    ):
        broken = copy.deepcopy(record)
        change(broken["Model_info"])
        (files / (name + ".json")).write_text(json.dumps(broken), encoding="utf-8")
    (files / "nested.json").write_text("[" * 100_000 + "]" * 100_000, encoding="utf-8")
    (files / "big.txt").write_text("# one\n1 2 3 4 5 6\n1 1e200 3 4 5 6\n", encoding="utf-8")
    (files / "short.txt").write_text("1 2 3 4 5 6\n1 2 3 4 5\n", encoding="utf-8")
    with refusing_host() as refusing:  # a historian's address where none answers
        args = [arg.replace("{refusing}", refusing) for arg in args]
        result = pcatrain("monitor", *args, cwd=files)
    assert result.returncode == 2
    assert message.replace("{refusing}", refusing) in result.stderr
    assert "Traceback (most recent call last)" not in result.stderr.replace(
        "error report: Traceback (most recent call last): ...", ""
    )
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr


def test_a_closed_standard_output_is_no_failure_and_the_files_are_written(files):
    # As `pcatrain monitor ... | head -1` once head has gone: every write to the pipe fails.
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run(
            command("monitor", "model.json", "plain.txt", "--out", "s.csv", "--chart", "c.png"),
            cwd=str(files),
            stdout=writer,
            stderr=subprocess.PIPE,
            text=True,
            timeout=RUN_TIMEOUT,
        )
    finally:
        os.close(writer)
    assert (result.returncode, result.stderr) == (0, "")
    assert len((files / "s.csv").read_text(encoding="utf-8").splitlines()) == 301
    assert png_size(files / "c.png") == (1300, 850)


def test_verbose_shows_the_traceback(files):
    result = pcatrain("monitor", "model.json", "data.csv", "--verbose", cwd=files)
    assert result.returncode == 2 and "Traceback (most recent call last)" in result.stderr


def test_monitor_from_the_historian_with_time_stamps(tmp_path, module):
    from pcatrain import fit
    from pcatrain.sim.plant import POINTS as PLANT_POINTS

    tags = [point[0] for point in PLANT_POINTS]
    normal = Plant()
    times = 18489600.0 + 300.0 * numpy.arange(600)  # from 2020-08-02 00:00:00
    training = numpy.column_stack([normal.values(tag, times) for tag in tags])
    (tmp_path / "model.json").write_text(fit(training, 0.9).record, encoding="utf-8")
    plant = Plant(faults=[Fault("PI302.PV", "step", 1.0, "2020-08-06 12:00:00")])
    with PlantServer(plant) as server:
        result = pcatrain(
            "monitor",
            "model.json",
            "--from-historian",
            "--points",
            ",".join(tags),
            "--time",
            "2020-08-06 06:00:00,2020-08-06 17:55:00",
            "--interval",
            "300000",
            "--zorv",
            server.zorv_ip,
            "--fault-from",
            "2020-08-06 12:00:00",
            cwd=tmp_path,
        )
    assert result.returncode == 0, result.stderr
    assert "Monitoring 144 samples of 11 points" in result.stdout
    assert "2020-08-06 06:00:00 to 2020-08-06 17:55:00" in result.stdout
    assert "Fault from sample 72 (2020-08-06 12:00:00)" in result.stdout
    assert "points contributing most to Q there: PI302.PV" in result.stdout.split("Fault from")[1]


def test_help_names_the_options(tmp_path):
    result = pcatrain("monitor", "--help", cwd=tmp_path)
    assert result.returncode == 0
    for word in ("--points", "--out", "--chart", "--fault-from", "--from-historian", "--time"):
        assert word in result.stdout


def test_a_span_longer_than_one_answer_holds_is_fetched_in_pieces(tmp_path, module):
    from pcatrain import Model, fit
    from pcatrain.timeutil import MAX_SAMPLES, parse_stamp

    tags = ["FI103.PV", "TI201.PV", "TI203.PV"]
    plant = Plant()
    start = parse_stamp("2020-08-02 00:00:00")
    training = numpy.column_stack(
        [plant.values(tag, start + 300.0 * numpy.arange(500)) for tag in tags]
    )
    model = fit(training, 0.9, points=tags)
    (tmp_path / "model.json").write_text(model.record, encoding="utf-8")
    # More instants at 1 s than the historian answers at once, then a range of ten.
    long_end = start + MAX_SAMPLES + 49_999
    spans = "2020-08-02 00:00:00,2020-08-04 21:26:39;2020-08-05 00:00:00,2020-08-05 00:00:09"
    with PlantServer(plant) as server:
        result = pcatrain(
            "monitor", "model.json", "--from-historian", "--points", ",".join(tags), "--time",
            spans, "--interval", "1000", "--zorv", server.zorv_ip, "--out", "stats.csv",
            cwd=tmp_path,
        )  # fmt: skip
    assert result.returncode == 0, result.stderr
    times = numpy.concatenate(
        [numpy.arange(start, long_end + 1), parse_stamp("2020-08-05 00:00:00") + numpy.arange(10)]
    )
    assert "Monitoring 250010 samples of 3 points" in result.stdout.replace(",", "")
    assert "2020-08-02 00:00:00 to 2020-08-05 00:00:09" in result.stdout
    samples = numpy.column_stack([plant.values(tag, times) for tag in tags])
    expected = Model.from_record(model.record, points=tags).monitor(samples)
    with open(tmp_path / "stats.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == len(times)
    for index in (0, MAX_SAMPLES - 1, MAX_SAMPLES, len(times) - 11, len(times) - 1):
        assert float(rows[index]["Q"]) == pytest.approx(expected.q[index], rel=1e-9)
