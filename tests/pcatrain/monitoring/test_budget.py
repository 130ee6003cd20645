"""Calibration on several normal runs, a false-alarm budget over the statistics an alarm is
raised on, and the false alarms of held-out normal samples."""

import warnings

import numpy
import pytest

import pcatrain
from pcatrain.monitoring.budget import FalseAlarmWarning, episode_share
from pcatrain.monitoring.settings import rule_alarms
from testbed.samples import autoregressive

GAINS = [0.9, 0.7, 0.5]


def runs(*seeds, rows=700):
    return [autoregressive(rows, GAINS, seed=seed) for seed in seeds]


@pytest.fixture(scope="module")
def lagged():
    (training,) = runs(21, rows=2000)
    return pcatrain.fit(training, components=2, lags=2)


def per_run(model, normal):
    from pcatrain.monitoring.stream import Stream

    return [Stream(model).push(run) for run in normal]


def test_each_run_restarts_the_lags_and_the_smoothing(lagged):
    normal = runs(22, 23, 24)
    calibrated = lagged.calibrate(normal, smoothing=0.1)
    statistics = per_run(calibrated.replace(calibration=None), normal)
    t2 = numpy.concatenate([r.t2[2:] for r in statistics])
    q = numpy.concatenate([r.q[2:] for r in statistics])
    calibration = calibrated.rule.calibration
    assert calibration.runs == 3 and calibration.samples == 3 * (700 - 2)
    assert calibrated.limits[("t2", 99)] == numpy.quantile(t2, 0.99)
    assert calibrated.limits[("q", 95)] == numpy.quantile(q, 0.95)
    # Joined into one run, the lags and the average would reach across the joins.
    assert lagged.calibrate(numpy.vstack(normal), smoothing=0.1).limits != calibrated.limits


@pytest.mark.parametrize(
    "persistence, off_delay, deadband", [(1, 1, 0.0), (3, 1, 0.0), (3, 4, 0.0), (2, 3, 0.2)]
)
def test_the_budget_is_the_lowest_common_quantile_that_keeps_the_alarm_within_it(
    lagged, persistence, off_delay, deadband
):
    normal = runs(25, 26)
    alpha = 0.02
    calibrated = lagged.calibrate(
        normal,
        persistence=persistence,
        off_delay=off_delay,
        deadband=deadband,
        false_alarms=alpha,
        alarm_on=["t2", "q"],
    )
    calibration = calibrated.rule.calibration
    p = calibration.probability
    uncalibrated = calibrated.replace(calibration=None)
    results = per_run(uncalibrated, normal)
    t2 = numpy.concatenate([r.t2[2:] for r in results])
    q = numpy.concatenate([r.q[2:] for r in results])

    def share(level):
        raised = 0
        limits = numpy.quantile(t2, level), numpy.quantile(q, level)
        keep = 1.0 - deadband
        for r in results:
            above = numpy.column_stack([r.t2 > limits[0], r.q > limits[1]])[2:]
            below = numpy.column_stack([r.t2 <= limits[0] * keep, r.q <= limits[1] * keep])[2:]
            alarms, _ = rule_alarms(above, below, numpy.ones_like(above), persistence, off_delay)
            raised += alarms.any(axis=1).sum()
        return raised / len(t2)

    assert calibrated.limits[("t2", 99)] == numpy.quantile(t2, p)
    assert calibrated.limits[("q", 99)] == numpy.quantile(q, p)
    assert calibration.achieved == share(p) <= alpha < share(p - 1e-3)
    # The budget counts the alarms that monitoring the calibration runs raises.
    monitored = [calibrated.monitor(run).alarm[2:] for run in normal]
    assert calibration.achieved == numpy.concatenate(monitored).mean()
    # φ is not alarmed on: its limit is its 0.99 quantile under the new T² and Q limits.
    index = q / calibrated.limits[("q", 99)] + t2 / calibrated.limits[("t2", 99)]
    assert calibrated.limits[("phi", 99)] == pytest.approx(numpy.quantile(index, 0.99))
    result = calibrated.monitor(normal[0])
    assert numpy.array_equal(result.alarm, result.alarms(99)[:, :2].any(axis=1))


def test_held_out_false_alarms_per_statistic_and_of_the_alarm(lagged, tmp_path):
    normal = runs(27, 28)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FalseAlarmWarning)
        calibrated = lagged.calibrate(
            normal, false_alarms=0.05, alarm_on=["q"], validate=0.25, interval=180
        )
    validation = calibrated.rule.calibration.validation
    held = [run[525:] for run in normal]
    results = per_run(calibrated, held)
    alarms = numpy.concatenate([r.alarms(99)[2:] for r in results])
    assert validation.runs == 2 and validation.samples == len(alarms) == 2 * 173
    for column, statistic in enumerate(("t2", "q", "phi")):
        assert validation.rates[statistic][0] == alarms[:, column].mean()
    assert validation.alarm[0] == alarms[:, 1].mean()
    assert validation.per_day == pytest.approx(validation.alarm[0] * 480)
    assert calibrated.rule.calibration.samples == 2 * (525 - 2)
    # Kept in the monitor file and shown in the summary.
    calibrated.save(tmp_path / "monitor.json")
    loaded = pcatrain.load(tmp_path / "monitor.json")
    assert loaded.rule.calibration == calibrated.rule.calibration
    assert "held out: 346 normal samples of 2 runs" in str(loaded.monitor(held[0]).summary())


def test_held_out_runs_over_twice_the_budget_are_warned_of_in_one_line(lagged):
    normal = runs(29)
    shifted = runs(30)[0] + [0.0, 0.0, 1.5]
    with pytest.warns(FalseAlarmWarning) as caught:
        calibrated = lagged.calibrate(normal, false_alarms=0.01, validate=[shifted])
    (warning,) = caught
    text = str(warning.message)
    assert "\n" not in text and warning.filename == __file__
    assert "over twice the budget of 1.00%" in text
    assert calibrated.rule.calibration.validation.alarm[0] > 0.02


@pytest.mark.parametrize(
    "flags, expected",
    [
        # Two episodes of 2 and 1 alarms among 10 samples: p = 0.3; each episode and each
        # quiet sample a cluster: sqrt((2·0.7)² + 0.7² + 7·0.3²) / 10.
        ([[1, 1, 0, 0, 0, 1, 0, 0, 0, 0]], (0.3, (1.4**2 + 0.7**2 + 7 * 0.3**2) ** 0.5 / 10, 2)),
        # An episode cut by the end of a run and another at the start of the next.
        ([[0, 0, 1], [1, 0, 0]], (2 / 6, (2 * (2 / 3) ** 2 + 4 / 9) ** 0.5 / 6, 2)),
        ([[0, 0, 0]], (0.0, 0.0, 0)),
    ],
)
def test_the_uncertainty_counts_episodes_not_samples(flags, expected):
    share, error, episodes = episode_share([numpy.array(run, dtype=bool) for run in flags])
    assert (share, episodes) == (expected[0], expected[2])
    assert error == pytest.approx(expected[1])


@pytest.mark.parametrize(
    "options, words",
    [
        (dict(false_alarms=0.5), r"false_alarms must lie in \(0, 0.5\), not 0.5"),
        (dict(false_alarms=0.0), r"false_alarms must lie in \(0, 0.5\), not 0.0"),
        (dict(false_alarms=0.01, alarm_on=["tr2"]), "alarm_on names 'tr2', which is not"),
        (dict(false_alarms=0.01, method="kde"), "empirical quantiles"),
        (dict(validate=1.0), r"validate must be a share in \(0, 1\)"),
    ],
)
def test_a_budget_that_cannot_be_kept_is_refused_by_name(lagged, options, words):
    with pytest.raises(ValueError, match=words):
        lagged.calibrate(runs(31), **options)
