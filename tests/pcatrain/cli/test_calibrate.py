"""`pcatrain calibrate` and `pcatrain monitor MONITOR.json`, run as a user runs them."""

import csv
import json
import re

import numpy
import pytest

from pcatrain import Model, fit
from testbed.samples import correlated
from tests.pcatrain.cli.test_monitor import write_table
from tests.pcatrain.conftest import POINTS
from tests.support.command_line import one_line, pcatrain


@pytest.fixture
def files(tmp_path, module):
    """A bare record of a model of 2 lags, a normal table and a table with a fault."""
    process = correlated(1400, len(POINTS), seed=7)  # trained on 400 samples, then normal
    (tmp_path / "model.json").write_text(
        fit(process[:400], 0.9, lags=2).record + "\n", encoding="utf-8"
    )
    normal = numpy.round(process[400:], 3)
    write_table(tmp_path / "normal.csv", normal, POINTS)
    faulty = normal[:300].copy()
    faulty[150:, 2] += 10.0
    write_table(tmp_path / "faulty.csv", faulty[:, ::-1], POINTS[::-1])
    return tmp_path, normal, faulty


def test_calibrate_writes_a_monitor_file_that_monitor_applies(files):
    tmp_path, normal, faulty = files
    args = ("calibrate", "model.json", "normal.csv", "--lags", "2", "--smoothing", "0.2")
    result = pcatrain(
        *args, "--persistence", "2", "--off-delay", "3", "--out", "monitor.json", cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    assert "limits calibrated on 998 normal samples (quantiles)" in result.stdout
    assert "monitor file written  monitor.json" in result.stdout
    expected = Model.load(tmp_path / "model.json", points=POINTS, lags=2).calibrate(
        normal, smoothing=0.2, persistence=2, off_delay=3
    )
    written = Model.load(tmp_path / "monitor.json")
    assert written.limits == expected.limits and written.points == tuple(POINTS)
    assert written.rule == expected.rule
    assert written.record == (tmp_path / "model.json").read_text(encoding="utf-8").strip()

    result = pcatrain(
        "monitor", "monitor.json", "faulty.csv", "--fault-from", "150", "--out", "stats.csv",
        "--chart", "chart.svg", cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0 and not result.stderr, result.stderr
    run = written.monitor(faulty)
    q = run.summary(fault_from=150).statistics["q"]
    for words in (
        "limits calibrated on 998 normal samples (quantiles); 2 lags, smoothing λ = 0.2, "
        "alarm after 2 samples in a row above a limit, cleared after 3 samples in a row under it",
        "the first 2 samples have no statistics",
        "%.1f%%" % (100 * q.detection),
    ):
        assert words in result.stdout
    assert re.search(r"points contributing most to (Q|T2) there: .*C \d+%", result.stdout)
    with open(tmp_path / "stats.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [int(row["alarm_Q_99"]) for row in rows] == run.alarms(99)[:, 1].tolist()
    assert rows[0]["Q"] == "nan" and float(rows[5]["Q"]) == pytest.approx(run.q[5], rel=1e-9)
    assert (tmp_path / "chart.svg").read_bytes().startswith(b"<?xml")


def test_monitor_takes_lags_smoothing_and_persistence_for_a_bare_record(files):
    tmp_path, _, faulty = files
    result = pcatrain(
        "monitor", "model.json", "faulty.csv", "--points", ",".join(POINTS), "--lags", "2",
        "--smoothing", "0.5", "--persistence", "4", "--deadband", "0.2", "--contributions", "rbc",
        "--fault-from", "150", cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "the record's limits; 2 lags, smoothing λ = 0.5, alarm after 4 samples" in result.stdout
    assert "cleared at a sample 20% under it" in result.stdout
    # Those limits hold for unsmoothed statistics, which one line on standard error says.
    assert result.stderr.startswith(
        "pcatrain monitor: warning: smoothed statistics (λ = 0.5) are compared with the record's "
        "limits"
    )
    assert result.stderr.count("\n") == 1
    after = result.stdout.split("Fault from")[1]
    assert re.search(r"points contributing most to (Q|T2) there: C \d+%", after)


@pytest.mark.parametrize(
    "args, message",
    [
        (("--smoothing", "0"), "argument --smoothing: must lie in (0, 1], not '0'"),
        (("--persistence", "0"), "argument --persistence: must be 1 or more, not 0"),
        (("--off-delay", "0"), "argument --off-delay: must be 1 or more, not 0"),
        (("--deadband", "1"), "argument --deadband: must be a fraction in [0, 1), not '1'"),
        (("--lags", "-1"), "argument --lags: must be 0 or more, not -1"),
        (("--lags", "1.5"), "argument --lags: '1.5' is not a whole number"),
        (("--lags", "4"), "model.json: a record of 18 columns is no model of 4 lags"),
        (("--method", "mean"), "argument --method: invalid choice: 'mean'"),
        (("--out", "model.json"), "--out model.json is the same file as the model model.json"),
        (("--normal", "short.csv"), "short.csv: calibrating the 99% limits takes at least 100"),
        (("--normal", "narrow.csv"), "narrow.csv has 5 columns and the model 6 points"),
        (("--normal", "frozen.csv"), "frozen.csv: 999 of the 1000 normal samples are copies"),
        (("--model", "broken.json"), "broken.json: not a monitor file: version 9"),
        (("--model", "normal.csv"), "normal.csv: not a model record: not JSON text"),
    ],
)
def test_calibrate_refuses_bad_input_in_one_line(files, args, message):
    tmp_path, normal, _ = files
    write_table(tmp_path / "short.csv", normal[:100], POINTS)
    write_table(tmp_path / "narrow.csv", normal[:, :5], POINTS[:5])
    write_table(tmp_path / "frozen.csv", numpy.tile(normal[:1], (1000, 1)), POINTS)
    (tmp_path / "broken.json").write_text(
        json.dumps({"format": "pcatrain monitor", "version": 9}), encoding="utf-8"
    )
    options = dict(zip(args[::2], args[1::2]))
    model = options.pop("--model", "model.json")
    table = options.pop("--normal", "normal.csv")
    options.setdefault("--out", "monitor.json")
    if "--lags" not in options and model == "model.json":
        options["--lags"] = "2"
    extra = [item for pair in options.items() for item in pair]
    result = pcatrain("calibrate", model, table, *extra, cwd=tmp_path)
    assert result.returncode == 2
    assert message in one_line(result)
    assert not (tmp_path / "monitor.json").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (("monitor", "model.json", "faulty.csv", "--chart", "c.xyz"), "--chart c.xyz: a chart"),
        (("monitor", "model.json", "faulty.csv", "--smoothing", "2"), "must lie in (0, 1]"),
        (("train", "request.json", "--lags", "2"), "--lags applies to training on history"),
        (("demo", "--out", "m.json", "--chart", "c.xyz"), "--chart c.xyz: a chart is written as"),
        (("monitor", "monitor.json", "faulty.csv", "--smoothing", "0.5"), "calibrate again"),
    ],
)
def test_other_commands_refuse_bad_settings_in_one_line(files, args, message):
    tmp_path, normal, _ = files
    Model.load(tmp_path / "model.json", points=POINTS, lags=2).calibrate(
        normal, smoothing=0.2
    ).save(tmp_path / "monitor.json")
    result = pcatrain(*args, cwd=tmp_path)
    assert result.returncode == 2 and message in one_line(result)
    assert not (tmp_path / "c.xyz").exists()


def test_calibrate_warns_in_one_line_of_normal_samples_far_beyond_the_records_limits(files):
    tmp_path, normal, _ = files
    spiked = normal.copy()
    spiked[::40, 2] += 20 * normal[:, 2].std()  # a spike every 40 samples
    write_table(tmp_path / "spiked.csv", spiked, POINTS)
    args = ("calibrate", "model.json", "--lags", "2", "--out", "monitor.json")
    result = pcatrain(*args[:2], "spiked.csv", *args[2:], cwd=tmp_path)
    assert result.returncode == 0 and "monitor file written  monitor.json" in result.stdout
    line = one_line(result)
    assert line.startswith("pcatrain calibrate: warning: the normal samples may not be normal ")
    assert "have Q above 3 times the record's 99% limit" in line
    clean = pcatrain(*args[:2], "normal.csv", *args[2:], cwd=tmp_path)
    assert clean.returncode == 0 and clean.stderr == ""


def test_monitor_takes_empty_fields_and_nan_as_missing_points(files):
    tmp_path, normal, faulty = files
    args = ("calibrate", "model.json", "normal.csv", "--lags", "2", "--most-missing", "0.2")
    assert pcatrain(*args, "--out", "monitor.json", cwd=tmp_path).returncode == 0
    samples = faulty.copy()
    samples[40:60, 1] = numpy.nan
    samples[100, :] = numpy.nan
    lines = ["," + ",".join(POINTS)]
    for row, values in enumerate(samples):
        fields = ["" if numpy.isnan(v) else "%.3f" % v for v in values]
        if row == 50:
            fields[1] = "nan"
        lines.append("%d,%s" % (row, ",".join(fields)))
    lines[0] = "ROW" + lines[0]
    (tmp_path / "gaps.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = pcatrain("monitor", "monitor.json", "gaps.csv", "--out", "s.csv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    model = Model.load(tmp_path / "monitor.json")
    assert model.rule.most_missing == 0.2
    expected = model.monitor(samples)
    with open(tmp_path / "s.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    q = numpy.array([float(row["Q"]) for row in rows])
    assert numpy.isnan(q).tolist() == numpy.isnan(expected.q).tolist()
    # The sample missing every point, and the two after it that read it at their lags.
    assert numpy.flatnonzero(numpy.isnan(q)).tolist() == [0, 1, 100, 101, 102]
    measured = numpy.isfinite(q)
    assert q[measured] == pytest.approx(expected.q[measured], rel=1e-9)
    gone = numpy.isnan(samples)
    assert (
        "missing points: %d values in %d samples: B %d (no value)"
        % (
            gone.sum(),
            gone.any(axis=1).sum(),
            gone[:, 1].sum(),
        )
        in result.stdout
    )
    # Another share for this run only.
    strict = pcatrain("monitor", "monitor.json", "gaps.csv", "--most-missing", "0", cwd=tmp_path)
    assert strict.returncode == 0, strict.stderr
    without = numpy.isnan(model.monitor(samples, most_missing=0).q[2:]).sum()
    assert "%d samples miss more than 0%% of their points" % without in strict.stdout
    # Normal samples are complete: calibrating on a table with a gap names its line.
    refused = pcatrain("calibrate", "monitor.json", "gaps.csv", "--out", "m.json", cwd=tmp_path)
    assert refused.returncode == 2
    assert one_line(refused) == (
        "pcatrain calibrate: gaps.csv: line 42: the value of B is not a finite number (nan)"
    )
