"""The result of `model.monitor`: alarms, residual bands, contributions, summary, tables."""

import datetime
import json

import numpy
import pytest

from pcatrain.monitoring.summary import longest_run
from testbed import monitor as monitor_oracle
from tests.pcatrain.conftest import POINTS, oracle_record


def test_alarms_compare_each_statistic_with_its_own_limits(model, new_samples):
    result = model.monitor(new_samples)
    info = json.loads(model.record)["Model_info"]
    t2, q, phi = monitor_oracle.statistics(model.record, new_samples)
    for level in (95, 99):
        index = q / info["QCUL_%d" % level] + t2 / info["T2CUL_%d" % level]
        expected = numpy.column_stack(
            [
                t2 > info["T2CUL_%d" % level],
                q > info["QCUL_%d" % level],
                index > info["Kesi_%d" % level],
            ]
        )
        assert (result.alarms(level) == expected).all()
    # The shifted samples are found, and every 99% alarm is also a 95% alarm.
    assert result.alarms(99)[200:, 1].mean() > 0.9
    assert not (result.alarms(99) & ~result.alarms(95)).any()
    with pytest.raises(ValueError, match="95 and 99"):
        result.alarms(90)


def test_band_exits_are_residuals_outside_their_lines(model, new_samples):
    result = model.monitor(new_samples)
    info = json.loads(model.record)["Model_info"]
    residuals = monitor_oracle.residuals(model.record, new_samples)
    for level in (95, 99):
        line = numpy.array(info["QCUL_%d_line" % level])
        assert (result.band_exits(level) == (numpy.abs(residuals) > line)).all()
    # The shifted point leaves its band far more often once shifted.
    exits = result.band_exits(99)
    assert exits[200:, 2].mean() > 0.5 > exits[:200, 2].mean()


def test_contributions_decompose_q_and_t2_and_rank_the_shifted_point_first(model, new_samples):
    result = model.monitor(new_samples)
    for i in (3, 250):
        c = result.contributions(i)
        q, t2 = monitor_oracle.contributions(model.record, new_samples[i])
        numpy.testing.assert_allclose(c.q, q, rtol=1e-9, atol=1e-12)
        numpy.testing.assert_allclose(c.t2, t2, rtol=1e-9, atol=1e-12)
        assert c.q.sum() == pytest.approx(result.q[i], rel=1e-9)
        # Complete decomposition: the record's 3-decimal loadings are nearly orthonormal.
        assert c.t2.sum() == pytest.approx(result.t2[i], rel=1e-2)
        ranked = c.ranked("q")
        assert [value for _, value, _ in ranked] == sorted(c.q, reverse=True)
        assert sum(share for _, _, share in ranked) == pytest.approx(1.0)
    shifted = result.contributions(250)
    assert shifted.leading() == "q" and shifted.ranked("q")[0][0] == "C"


@pytest.mark.parametrize(
    "index, row",
    [(-1, 299), (-300, 0), (numpy.int64(5), 5), (True, 1)],
)
def test_contributions_take_an_index_as_a_sequence_does(model, new_samples, index, row):
    result = model.monitor(new_samples)
    assert result.contributions(index).row == row


@pytest.mark.parametrize(
    "index, error", [(1.5, TypeError), (2.0, TypeError), ("3", TypeError), (300, IndexError)]
)
def test_contributions_refuse_what_is_no_index(model, new_samples, index, error):
    with pytest.raises(error, match="sample indices must be integers|sample 300 of 300"):
        model.monitor(new_samples).contributions(index)


@pytest.mark.parametrize("lags", [0, 2])
def test_reconstruction_based_contributions_name_the_faulty_point(module, training, lags):
    from pcatrain import fit

    model = fit(training[1], 0.9, points=POINTS, lags=lags)
    rng = numpy.random.default_rng(4)
    samples = training[1][rng.integers(0, 400, 60)] + rng.normal(scale=0.05, size=(60, 6))
    # A bias of point D, which the other points barely explain.
    samples[30:, 3] += 4.0 * training[1][:, 3].std()
    result = model.monitor(samples)
    for i in (40, 55):
        rbc = result.contributions(i, method="rbc")
        assert rbc.method == "rbc" and rbc.ranked("q")[0][0] == "D"
        z = result.standardized_row(i)
        q, t2 = monitor_oracle.reconstruction_contributions(oracle_record(model), z)
        # Per point: the sum over its lags.
        numpy.testing.assert_allclose(rbc.q, q.reshape(lags + 1, 6).sum(axis=0), rtol=1e-9)
        numpy.testing.assert_allclose(rbc.t2, t2.reshape(lags + 1, 6).sum(axis=0), rtol=1e-9)
    if lags == 0:
        # A single point's contribution is how much Q drops when z is reconstructed along it.
        z = result.standardized_row(40)
        P = model.parameters.loadings
        residual = numpy.eye(6) - P @ P.T
        best = numpy.linalg.lstsq(residual[:, [3]], residual @ z, rcond=None)[0]
        lowered = numpy.sum((residual @ (z - numpy.eye(6)[3] * best)) ** 2)
        assert result.contributions(40, "rbc").q[3] == pytest.approx(result.q[40] - lowered, 1e-2)
    with pytest.raises(ValueError, match="'complete' or 'rbc', not 'pca'"):
        result.contributions(40, method="pca")


@pytest.mark.parametrize(
    "flags, run",
    [
        ([], (None, 0)),
        ([0, 0, 0], (None, 0)),
        ([1], (0, 1)),
        ([0, 1, 1, 0, 1, 1, 1], (4, 3)),
        ([1, 1, 0, 1, 1], (0, 2)),  # the first of equal runs
        ([1, 1, 1, 0, 1], (0, 3)),
    ],
)
def test_longest_run(flags, run):
    assert longest_run(numpy.array(flags, dtype=bool)) == run


def test_summary_reports_rates_first_alarm_runs_and_detection(model, new_samples):
    result = model.monitor(new_samples)
    summary = result.summary(fault_from=200)
    alarms = result.alarms(99)
    q = summary.statistics["q"]
    assert q.rates[99] == pytest.approx(alarms[:, 1].mean())
    assert q.rates[95] == pytest.approx(result.alarms(95)[:, 1].mean())
    assert q.first_alarm == numpy.flatnonzero(alarms[:, 1])[0]
    assert q.longest_run == longest_run(alarms[:, 1])
    assert q.detection == pytest.approx(alarms[200:, 1].mean())
    assert q.false_alarms == pytest.approx(alarms[:200, 1].mean())
    assert summary.first_alarm == numpy.flatnonzero(alarms.any(axis=1))[0]
    assert summary.first_detection == 200 + numpy.flatnonzero(alarms[200:].any(axis=1))[0]
    assert summary.detection_contributions.ranked("q")[0][0] == "C"
    text = str(summary)
    for words in ("above 99%", "first alarm", "detection after", "false alarms before", "C "):
        assert words in text
    with pytest.raises(ValueError, match="outside the 300 samples"):
        result.summary(fault_from=301)


def test_no_alarm_at_all(model, training):
    result = model.monitor(training[1][:5] * 0 + model.parameters.mean)
    summary = result.summary()
    assert summary.first_alarm is None and summary.contributions is None
    assert "none above a 99% limit" in str(summary)
    # No samples at all: no rates, but the limits are there.
    empty = str(model.monitor(numpy.zeros((0, 6))).summary())
    assert "Monitoring 0 samples" in empty and "no 99% limit" not in empty


def test_a_single_alarm_is_one_sample_in_the_summary(model, training):
    samples = training[1][:5] * 0 + model.parameters.mean
    samples[2] += 50 * model.parameters.std
    assert "1 sample from sample 2" in str(model.monitor(samples).summary())


def test_a_data_frame_is_taken_by_name_only(model, new_samples):
    from pcatrain import Model

    pandas = pytest.importorskip("pandas")
    unnamed = Model.from_record(model.record)
    frame = pandas.DataFrame(new_samples, columns=POINTS)
    with pytest.raises(ValueError, match="point names are not known, so the table's columns"):
        unnamed.monitor(frame)
    # Columns named as the model names its points then are taken by name, in any order.
    names = ["X%d" % (j + 1) for j in range(6)]
    renamed = frame.set_axis(names, axis=1)[["X3", "X1", "X2", "X6", "X4", "X5"]]
    assert (unnamed.monitor(renamed).q == model.monitor(new_samples).q).all()


def test_a_data_frame_is_read_by_the_model_points_in_any_order(model, new_samples):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(new_samples, columns=POINTS)
    stamps = pandas.date_range("2024-03-01", periods=len(frame), freq="min")
    shuffled = frame[["F", "C", "A", "E", "B", "D"]].assign(OTHER=1.0).set_index(stamps)
    result = model.monitor(shuffled)
    direct = model.monitor(new_samples)
    assert (result.t2 == direct.t2).all() and (result.q == direct.q).all()
    assert result.times[0] == datetime.datetime(2024, 3, 1, 0, 0)
    with pytest.raises(ValueError, match="lacks the model's points C"):
        model.monitor(shuffled.drop(columns="C"))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda x: x[:, :5], "5 columns and the model 6 points"),
        (lambda x: x[None], "not of 3 dimensions"),
        (lambda x: x * 1e300, "overflow"),
    ],
)
def test_bad_samples_are_refused_with_a_message(model, new_samples, change, message):
    with numpy.errstate(over="ignore"):
        samples = change(new_samples)
    with pytest.raises(ValueError, match=message):
        model.monitor(samples)


@pytest.mark.parametrize(
    "name, start",
    [("c.png", b"\x89PNG"), ("c.PDF", b"%PDF"), ("c.svg", b"<?xml"), ("chart", b"\x89PNG")],
)
def test_a_chart_is_written_in_the_format_of_its_extension(
    model, new_samples, tmp_path, name, start
):
    model.monitor(new_samples[:40]).chart(tmp_path / name)
    assert (tmp_path / name).read_bytes().startswith(start)


def test_a_chart_extension_that_is_no_picture_format_is_refused(model, new_samples, tmp_path):
    with pytest.raises(ValueError, match="a chart is written as .png, .pdf, .svg.*not .csv"):
        model.monitor(new_samples[:40]).chart(tmp_path / "c.csv")
    assert not (tmp_path / "c.csv").exists()
