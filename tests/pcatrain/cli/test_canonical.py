"""Canonical variate and joint monitor files on the command line: calibrated on several
normal runs for a false-alarm budget with held-out samples, and applied by `monitor`."""

import csv

import numpy
import pytest

import pcatrain
from testbed.samples import autoregressive
from tests.pcatrain.cli.test_monitor import write_table
from tests.support.command_line import one_line
from tests.support.command_line import pcatrain as command

POINTS = ["A", "B", "C", "D"]
GAINS = [0.9, 0.7, 0.5, 0.3]


@pytest.fixture
def files(tmp_path):
    """A canonical variate model file, a joint monitor file, two normal runs, a held-out
    run and a run with a step in B from sample 200."""
    training = autoregressive(2000, GAINS, seed=51)
    pcatrain.fit_cva(training, past=3, future=3, points=POINTS).save(tmp_path / "cva.json")
    members = [
        pcatrain.fit(training, components=3, lags=2, points=POINTS).configured(smoothing=0.2),
        pcatrain.fit_cva(training, past=3, future=3, points=POINTS),
    ]
    pcatrain.combine(members, alarm_on=["q", "tr2"]).save(tmp_path / "joint.json")
    runs = {}
    for name, seed in (("normal1", 52), ("normal2", 53), ("held", 54), ("faulty", 55)):
        runs[name] = numpy.round(autoregressive(500, GAINS, seed=seed), 3)
    runs["faulty"][200:, 1] += 4.0  # still of three decimals
    for name, samples in runs.items():
        write_table(tmp_path / (name + ".csv"), samples, POINTS)
    return tmp_path, runs


@pytest.mark.parametrize(
    "options, rule",
    [((), {}), (("--off-delay", "4", "--deadband", "0.1"), {"off_delay": 4, "deadband": 0.1})],
)
def test_a_canonical_model_calibrated_on_several_runs_with_a_budget(files, options, rule):
    tmp_path, runs = files
    result = command(
        "calibrate", "cva.json", "normal1.csv", "normal2.csv", "--out", "monitor.json",
        "--false-alarms", "0.02", "--alarm-on", "tr2,q", "--validate", "held.csv",
        "--interval", "60000", *options, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    expected = pcatrain.load(tmp_path / "cva.json").calibrate(
        [runs["normal1"], runs["normal2"]],
        false_alarms=0.02,
        alarm_on=["tr2", "q"],
        validate=[runs["held"]],
        interval=60,
        **rule,
    )
    written = pcatrain.load(tmp_path / "monitor.json")
    assert written.rule == expected.rule
    validation = expected.rule.calibration.validation
    for words in (
        "normal1.csv, normal2.csv: 2 runs, 1000 samples",
        "of 2 runs (quantiles); the alarm on T2r, Q set to 2.00% of them",
        "held out: %d normal samples of 1 run: the alarm %.2f%%"
        % (validation.samples, 100 * validation.alarm[0]),
        "a day at a sample every 60 s",
    ):
        assert words in result.stdout
    for statistic in ("T2s", "T2r", "Q"):
        assert "\n  %-10s" % statistic in result.stdout

    result = command(
        "monitor", "monitor.json", "faulty.csv", "--fault-from", "200", "--out", "stats.csv",
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0 and not result.stderr, result.stderr
    assert "Reconstruction" not in result.stdout  # the summary, not the chart
    with open(tmp_path / "stats.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0])[:4] == ["row", "T2s", "T2r", "Q"]
    monitored = written.monitor(runs["faulty"])
    assert [int(row["alarm_99"]) for row in rows] == monitored.alarm.astype(int).tolist()


def test_a_joint_monitor_file_is_calibrated_and_applied(files):
    tmp_path, runs = files
    result = command(
        "calibrate", "joint.json", "normal1.csv", "normal2.csv", "--out", "monitor.json",
        "--false-alarms", "0.01", "--validate", "0.4", cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "Joint monitor of 4 points" in result.stdout
    joint = pcatrain.load(tmp_path / "monitor.json")
    assert joint.calibration.false_alarms == 0.01 and joint.calibration.validation.runs == 2
    result = command(
        "monitor", "monitor.json", "faulty.csv", "--fault-from", "200", "--chart", "chart.png",
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0 and not result.stderr, result.stderr
    detection = joint.monitor(runs["faulty"]).summary(fault_from=200).alarm.detection
    assert "  alarm  " in result.stdout and "%.1f%%" % (100 * detection) in result.stdout
    assert (tmp_path / "chart.png").stat().st_size > 0


@pytest.mark.parametrize(
    "args, words",
    [
        (("--false-alarms", "0.7"), "--false-alarms must be a share in (0, 0.5)"),
        (("--alarm-on", "t2"), "--alarm-on t2: the statistics of this CVA model are ts2, tr2, q"),
        (("--validate", "1.5"), "validate must be a share in (0, 1)"),
        (("--validate", "0.2", "--validate", "0.3"), "--validate takes one share"),
        (("--most-missing", "0.1"), "--most-missing: a CVA model takes no missing points"),
    ],
)
def test_bad_calibrations_are_one_line_and_exit_2(files, args, words):
    tmp_path, _ = files
    result = command(
        "calibrate", "cva.json", "normal1.csv", "--out", "monitor.json", *args, cwd=tmp_path
    )
    assert result.returncode == 2 and words in one_line(result)
    assert not (tmp_path / "monitor.json").exists()


def test_monitor_refuses_what_a_canonical_or_joint_file_does_not_take(files):
    tmp_path, _ = files
    cases = [
        (("cva.json", "faulty.csv", "--contributions", "complete"), "a CVA model's are"),
        (("cva.json", "faulty.csv", "--lags", "2"), "--lags is for a PCA model's record"),
        (("joint.json", "faulty.csv", "--smoothing", "0.5"), "members keep the smoothing"),
        (("joint.json", "faulty.csv", "--off-delay", "3"), "members keep the smoothing"),
        (("cva.json", "faulty.csv", "--most-missing", "0.1"), "a CVA model takes no missing"),
        (("joint.json", "faulty.csv", "--most-missing", "0.1"), "members keep their own share"),
    ]
    for args, words in cases:
        result = command("monitor", *args, cwd=tmp_path)
        assert result.returncode == 2 and words in one_line(result), result.stderr
