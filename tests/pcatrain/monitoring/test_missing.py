"""Monitoring samples with missing points: the statistics of the points that report within the
allowed share, the limits of each sample's pattern or count of missing points, why each value is
missing, contributions that list the missing points, the quality check, and the same results
however a stream's pushes are split."""

import json
import math

import numpy
import pytest

from pcatrain import Model
from pcatrain.monitoring.missing import (
    LIMITS_COUNT,
    LIMITS_MODEL,
    LIMITS_NONE,
    LIMITS_PATTERN,
)
from pcatrain.monitoring.quality import Quality
from testbed.samples import correlated
from tests.pcatrain.conftest import POINTS
from tests.pcatrain.monitoring.test_stream import concatenated, models, splits


def with_faults(X):
    """A copy of X with a sensor out for a stretch, values missing at random, a sample
    missing half its points, one missing them all and a reading frozen for long."""
    X = numpy.array(X, dtype=float)
    rng = numpy.random.default_rng(3)
    X[50:80, 1] = numpy.nan
    X[rng.random(len(X)) < 0.1, 4] = numpy.nan
    X[120, :3] = numpy.nan
    X[130] = numpy.nan
    X[140:200, 3] = X[140, 3]
    return X


@pytest.fixture(scope="module")
def run():
    """Samples of the process the stream models are fitted to, a stretch of them shifted."""
    X = correlated(3000, len(POINTS), seed=7)
    X += numpy.random.default_rng(5).normal(scale=0.05, size=X.shape)
    X[2000:2400, 2] += 2.5
    return X


def test_samples_within_the_share_get_statistics_under_their_own_limits(model, new_samples):
    samples = with_faults(new_samples)
    result = model.monitor(samples)
    full = numpy.isfinite(samples).all(axis=1)
    kinds = result.limit_kinds
    # A full sample is monitored as if no other sample missed a point, to the last bit.
    alone = model.monitor(samples[full])
    assert result.t2[full].tobytes() == alone.t2.tobytes()
    assert result.q[full].tobytes() == alone.q.tobytes()
    assert (kinds[full] == LIMITS_MODEL).all()
    # A sample missing the points the sample before it missed has the limits of its pattern
    # (a sensor out for a stretch), any other the limits of its count of missing points;
    # two of six points are beyond the default quarter.
    gone = numpy.isnan(samples)
    counts = gone.sum(axis=1)
    repeated = numpy.r_[False, (gone[1:] == gone[:-1]).all(axis=1)] & (counts > 0)
    assert (kinds[(counts == 1) & repeated] == LIMITS_PATTERN).all()
    assert (kinds[(counts == 1) & ~repeated] == LIMITS_COUNT).all()
    assert (kinds[counts > 1] == LIMITS_NONE).all()
    assert kinds[50] == LIMITS_COUNT and kinds[51] == LIMITS_PATTERN
    # Beyond the share (half the points, or all of them): no statistics, no alarm.
    for row in (120, 130):
        assert kinds[row] == LIMITS_NONE and math.isnan(result.t2[row])
        assert not result.alarms(95)[row].any()
    # The limits of a sample that misses points are its own, and its alarms are against them.
    q_limits = result.limits_at("q")
    assert (q_limits[full] == result.limit("q")).all()
    assert (q_limits[counts == 1] < result.limit("q")).all()
    measured = numpy.isfinite(result.q)
    assert (result.exceedances()[measured, 1] == (result.q > q_limits)[measured]).all()
    # The missing points and why, value by value.
    assert (result.missing == gone).all()
    assert result.missing_points(60) == [("B", "no value")]
    assert result.missing_points(int(numpy.flatnonzero(full)[0])) == []


def test_a_sample_without_statistics_neither_extends_nor_ends_a_run_of_alarms(model, new_samples):
    samples = new_samples[200:206].copy()  # shifted off the model: every sample alarms by Q
    samples[2, :3] = numpy.nan
    result = model.monitor(samples)
    assert result.exceedances()[[0, 1, 3, 4, 5], 1].all()
    alarms = result.alarms(99, persistence=3)[:, 1]
    assert alarms.tolist() == [False, False, False, True, True, True]


@pytest.mark.parametrize(
    "case",
    [
        "static",
        "2 lags, smoothed",
        "3 lags, smoothed, persistence 2",
        "2 lags, smoothed, persistence 2, off-delay 3, deadband",
    ],
)
def test_pushes_in_pieces_equal_the_whole_run_with_missing_points(module, run, case):
    model = models(module)[case]
    samples = with_faults(run)
    samples[1000:1003] = numpy.nan  # no statistics for the lags after them either
    whole = model.monitor(samples)
    stream = model.stream()
    results = []
    for first, last in splits(len(samples), seed=len(case)):
        # The state goes through JSON text, as a watcher keeps it between runs.
        stream = model.stream(state=json.loads(json.dumps(stream.state.to_dict())))
        results.append(stream.push(samples[first:last]))
    for name in ("t2", "q", "phi", "limit_kinds", "reasons"):
        pieces, expected = concatenated(results, name), getattr(whole, name)
        assert pieces.tobytes() == expected.tobytes(), name
    for statistic in ("t2", "q"):
        pieces = numpy.concatenate(
            [numpy.broadcast_to(r.limits_at(statistic), len(r)) for r in results]
        )
        assert pieces.tobytes() == numpy.asarray(whole.limits_at(statistic)).tobytes()
    # A rule with an off-delay carries its own persistence only; the others any.
    rules = [(95, None), (99, None)] if model.rule.latches else [(95, 1), (99, 2)]
    for level, persistence in rules:
        pieces = numpy.concatenate([r.alarms(level, persistence) for r in results])
        assert (pieces == whole.alarms(level, persistence)).all()
    kinds = set(whole.limit_kinds.tolist())
    assert {LIMITS_MODEL, LIMITS_PATTERN, LIMITS_COUNT, LIMITS_NONE} <= kinds


@pytest.mark.parametrize("share", [1.0, -0.1, 1.5, math.nan, "0.2", True])
def test_a_share_of_missing_points_outside_zero_to_one_is_refused(model, new_samples, share):
    with pytest.raises(ValueError, match="share of missing points"):
        model.monitor(new_samples, most_missing=share)
    with pytest.raises(ValueError, match="share of missing points"):
        model.replace(most_missing=share)


def test_the_share_is_set_per_call_and_kept_in_the_monitor_file(model, new_samples, tmp_path):
    samples = with_faults(new_samples)
    counts = numpy.isnan(samples).sum(axis=1)
    none = model.monitor(samples, most_missing=0.0)
    assert (numpy.isnan(none.t2) == (counts > 0)).all()
    # Half of six points: three may be missing, never all six.
    half = model.monitor(samples, most_missing=0.5)
    assert (numpy.isnan(half.t2) == (counts > 3)).all()
    assert model.monitor(samples).limit_kinds[120] == LIMITS_NONE
    lenient = model.replace(most_missing=0.5)
    path = tmp_path / "lenient.json"
    lenient.save(path)
    loaded = Model.load(path)
    assert loaded.rule.most_missing == 0.5
    assert loaded.monitor(samples).t2.tobytes() == half.t2.tobytes()
    # The default share is not written, so a model's file is as it was before.
    assert "most_missing" not in json.loads(model.monitor_file().to_text())


@pytest.mark.parametrize("method", ["complete", "rbc"])
def test_contributions_are_over_the_points_that_report(model, new_samples, method):
    samples = with_faults(new_samples)
    result = model.monitor(samples)
    contributions = result.contributions(60, method)
    b = POINTS.index("B")
    assert math.isnan(contributions.q[b]) and math.isnan(contributions.t2[b])
    reporting = numpy.arange(len(POINTS)) != b
    assert numpy.isfinite(contributions.q[reporting]).all()
    assert contributions.missing == {"B": "no value"}
    ranked = contributions.ranked("q")
    assert ranked[-1][0] == "B" and math.isnan(ranked[-1][2])
    assert sum(share for _, _, share in ranked[:-1]) == pytest.approx(1.0)
    assert "B                    missing: no value" in str(contributions)
    with pytest.raises(ValueError, match="sample 120 has no statistics: it misses 3 of its 6"):
        result.contributions(120, method)


def test_the_quality_check_counts_frozen_and_out_of_range_values_as_missing(
    model, training, new_samples, tmp_path
):
    calibrated = model.calibrate(training[1])
    quality = calibrated.rule.quality
    assert quality is not None and quality.checks_frozen and quality.checks_range
    samples = new_samples[:100].copy()
    samples[20:60, 3] = samples[20, 3]
    samples[70, 0] = -9999.0
    result = calibrated.monitor(samples)
    frozen = result.reasons[:, 3] != 0
    # Frozen from the sample that makes the run longer than normal operation ever holds it.
    first = quality.to_dict()["frozen"][3]
    assert numpy.flatnonzero(frozen).tolist() == list(range(20 + first - 1, 60))
    assert result.missing_points(70) == [("A", "out of range")]
    assert result.missing_points(40) == [("D", "frozen")]
    assert numpy.isfinite(result.t2[40]) and result.limit_kinds[40] == LIMITS_PATTERN
    # A run of equal values carried across pushes is found at the same sample.
    stream = calibrated.stream()
    pieces = [stream.push(samples[:25]), stream.push(samples[25:])]
    assert concatenated(pieces, "reasons").tobytes() == result.reasons.tobytes()
    # The check is kept in the monitor file; without it, the values report.
    path = tmp_path / "checked.json"
    calibrated.save(path)
    assert Model.load(path).rule.quality == quality
    unchecked = calibrated.replace(quality=None).monitor(samples)
    assert not unchecked.missing.any()
    strict = calibrated.replace(quality=Quality.learn(training[1], frozen=0))
    assert not strict.monitor(samples).missing[:, 3].any()


def test_the_summary_counts_the_missing_points(model, new_samples):
    samples = with_faults(new_samples)
    samples[140:200, 3] = new_samples[140:200, 3]  # no quality check here to freeze them
    gone = numpy.isnan(samples)
    counts = gone.sum(axis=1)
    text = str(model.monitor(samples).summary())
    assert (
        "missing points: %d values in %d samples: B %d (no value); E %d (no value)"
        % (
            gone.sum(),
            (counts > 0).sum(),
            gone[:, 1].sum(),
            gone[:, 4].sum(),
        )
        in text
    )
    without = (counts > 1).sum()  # more than a quarter of six points
    assert (
        "%d samples miss more than 25%% of their points: no statistics, no alarm" % (without)
        in text
    )
    assert "limits applied: the model's limits for %d," % (counts == 0).sum() in text
    assert "rates are of the %d samples that have statistics" % (300 - without) in text
    assert "missing" not in str(model.monitor(new_samples).summary())


def test_a_record_without_a_covariance_gives_missing_samples_no_statistics(training):
    record = json.loads(training[0])
    del record["Model_info"]["COV"]
    model = Model.from_record(json.dumps(record), points=POINTS)
    samples = training[1][:20].copy()
    samples[5, 1] = numpy.nan
    result = model.monitor(samples)
    assert math.isnan(result.t2[5]) and numpy.isfinite(numpy.delete(result.t2, 5)).all()
    # A full sample whose statistics overflow is still named.
    samples[7, 2] = 1e300
    with pytest.raises(ValueError, match="sample 7 overflow: point C is 1e"):
        model.monitor(samples)
