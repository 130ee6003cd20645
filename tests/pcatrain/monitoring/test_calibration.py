"""Limits calibrated on normal samples, and the monitor file that keeps them with the record."""

import json
import warnings
from pathlib import Path

import numpy
import pytest

from pcatrain import Model, fit
from testbed.samples import correlated
from tests.pcatrain.conftest import POINTS

# One process of correlated points: the first 400 samples train, the rest are its normal
# operation after them.
PROCESS = correlated(1400, len(POINTS), seed=7)


@pytest.fixture
def normal():
    """More normal operation of the training process."""
    rng = numpy.random.default_rng(21)
    return PROCESS[400:] + rng.normal(scale=0.02, size=(1000, 6))


@pytest.fixture
def lagged(module):
    return fit(PROCESS[:400], 0.9, points=POINTS, lags=1)


# The smoothed statistics that calibration reads, before it calibrates.
@pytest.mark.filterwarnings("ignore::pcatrain.monitoring.settings.UncalibratedSmoothingWarning")
@pytest.mark.parametrize("smoothing", [None, 0.2])
def test_quantile_limits_are_those_of_the_smoothed_normal_statistics(lagged, normal, smoothing):
    calibrated = lagged.calibrate(normal, smoothing=smoothing, persistence=2)
    rule = calibrated.rule
    assert calibrated.record == lagged.record and rule.lags == 1
    assert (rule.smoothing, rule.persistence) == (smoothing, 2)
    assert rule.calibration.samples == 999 and rule.calibration.method == "quantile"
    stats = lagged.configured(smoothing=smoothing).monitor(normal)
    t2, q = stats.t2[1:], stats.q[1:]
    limits = calibrated.limits
    for level in (95, 99):
        assert limits[("t2", level)] == numpy.quantile(t2, level / 100)
        assert limits[("q", level)] == numpy.quantile(q, level / 100)
        index = q / limits[("q", level)] + t2 / limits[("t2", level)]
        assert limits[("phi", level)] == numpy.quantile(index, level / 100)
    # φ is weighed by the calibrated 99% limits, and the alarms are against them.
    result = calibrated.monitor(normal)
    numpy.testing.assert_allclose(
        result.phi[1:], q / limits[("q", 99)] + t2 / limits[("t2", 99)], rtol=1e-15
    )
    assert result.exceedances(99)[1:, 1].mean() == pytest.approx(0.01, abs=0.002)
    assert calibrated.parameters.limits == lagged.limits
    text = str(result.summary())
    assert "limits calibrated on 999 normal samples (quantiles)" in text
    assert "the record's limits" in str(lagged.monitor(normal).summary())


def test_calibrated_limits_keep_their_smoothing(lagged, normal):
    calibrated = lagged.calibrate(normal, smoothing=0.2)
    assert calibrated.configured(persistence=4).limits == calibrated.limits
    assert calibrated.configured(smoothing=0.2).rule.calibration == calibrated.rule.calibration
    with pytest.raises(ValueError, match="calibrated for smoothing 0.2; calibrate again for"):
        calibrated.configured(smoothing=0.5)
    with pytest.raises(ValueError, match="calibrated for unsmoothed statistics"):
        lagged.calibrate(normal).configured(smoothing=0.5)
    # Calibrating again for another smoothing is what to do instead.
    assert calibrated.calibrate(normal, smoothing=0.5).rule.smoothing == 0.5


@pytest.mark.parametrize(
    "changes, message",
    [
        (
            lambda: {"smoothing": None},
            "calibrated for smoothing 0.2; calibrate again for unsmoothed",
        ),
        (lambda: {"lags": 0, "points": None}, "calibrated for a model of 1 lags; calibrate again"),
        (
            lambda: {"parameters": fit(correlated(300, 6, seed=8), 0.9, lags=1).parameters},
            "calibrated for other parameters",
        ),
    ],
    ids=["smoothing", "lags", "parameters"],
)
def test_replace_keeps_no_limits_calibrated_for_another_model(lagged, normal, changes, message):
    calibrated = lagged.calibrate(normal, smoothing=0.2)
    with pytest.raises(ValueError, match=message):
        calibrated.replace(**changes())
    # Said outright, the model goes without them: the record's limits are in force again.
    uncalibrated = calibrated.replace(calibration=None, **changes())
    assert uncalibrated.rule.calibration is None
    assert uncalibrated.limits == uncalibrated.parameters.limits != calibrated.limits


def test_smoothed_statistics_against_the_records_limits_are_warned_of(lagged, normal):
    from pcatrain.monitoring.settings import UncalibratedSmoothingWarning

    smoothed = lagged.configured(smoothing=0.2)
    for start in (lambda: smoothed.monitor(normal), lambda: smoothed.stream()):
        with pytest.warns(UncalibratedSmoothingWarning) as caught:
            start()
        (warning,) = caught
        text = str(warning.message)
        assert "\n" not in text and warning.filename == __file__
        assert text.startswith("smoothed statistics (λ = 0.2) are compared with the record's")
    # Where the limits hold for the statistics, and while calibrating, nothing is said.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        calibrated = smoothed.calibrate(normal)
        calibrated.monitor(normal), calibrated.stream(), lagged.monitor(normal)


def test_kde_limits_hold_the_density_estimate_at_the_level(lagged, normal):
    from scipy import stats

    calibrated = lagged.calibrate(normal, method="kde")
    values = lagged.monitor(normal).q[1:]
    density = stats.gaussian_kde(values)
    for level in (95, 99):
        limit = calibrated.limits[("q", level)]
        assert density.integrate_box_1d(-numpy.inf, limit) == pytest.approx(level / 100, abs=1e-9)
        # Near the empirical quantile of the same samples.
        assert limit == pytest.approx(numpy.quantile(values, level / 100), rel=0.1)
    assert "kernel density estimate" in calibrated.rule.limits_text()


@pytest.mark.parametrize(
    "select, kwargs, message",
    [
        (
            lambda x: x[:100],
            {},
            "at least 100 normal samples with statistics, not 99 \\(100 samples, the first 1 "
            "of them without statistics under 1 lags\\)",
        ),
        (lambda x: x[:, :5], {}, "the samples have 5 columns and the model 6 points"),
        (lambda x: x, {"method": "mean"}, "'quantile' or 'kde', not 'mean'"),
        (lambda x: x, {"smoothing": 2}, "smoothing must lie in"),
        (lambda x: x * 0 + 1, {"method": "kde"}, "999 of the 1000 normal samples are copies"),
    ],
)
def test_calibration_refuses_what_gives_no_limits(lagged, normal, select, kwargs, message):
    with pytest.raises(ValueError, match=message):
        lagged.calibrate(select(normal), **kwargs)


def frozen_from(start, length):
    """Normal samples in which the historian repeats sample `start` `length` times more."""

    def freeze(x):
        x = x.copy()
        x[start + 1 : start + 1 + length] = x[start]
        return x

    return freeze


def looping(x):
    """Normal samples in which the historian gives the same three samples over and over."""
    return numpy.tile(x[:3], (len(x) // 3 + 1, 1))[: len(x)]


@pytest.mark.parametrize("method", ["quantile", "kde"])
@pytest.mark.parametrize(
    "select, copies",
    [
        (lambda x: x * 0 + 1, 999),  # a historian that never updated
        (frozen_from(400, 60), 60),  # five hours of the last value at 5 minutes
        (looping, 997),
        (frozen_from(400, 50), None),  # 5% of copies are still taken
    ],
)
def test_normal_samples_that_look_frozen_are_refused(lagged, normal, select, copies, method):
    samples = select(normal)
    if copies is None:
        assert lagged.calibrate(samples, method=method).rule.calibration.samples == 999
        return
    with pytest.raises(ValueError) as refused:
        lagged.calibrate(samples, method=method)
    assert str(refused.value).startswith(
        "%d of the 1000 normal samples are copies of an earlier one at every point, more than "
        "the 5%% normal operation could give: they look frozen" % copies
    )


def test_statistics_that_do_not_vary_give_no_limits():
    from pcatrain.monitoring.calibration import calibrated_limits

    varying = numpy.random.default_rng(4).gamma(2.0, size=300)
    for t2, q, name in ((numpy.full(300, 3.0), varying, "T2"), (varying, varying * 0, "Q")):
        with pytest.raises(ValueError, match="the normal samples' %s is .* at every sample" % name):
            calibrated_limits(t2, q, "quantile", 300)


def spiked(x, share, size=8.0, seed=12):
    """Normal samples with spikes on one point of a `share` of them, as historians keep them."""
    x = x.copy()
    rng = numpy.random.default_rng(seed)
    rows = rng.choice(len(x), size=int(round(share * len(x))), replace=False)
    x[rows, 2] += size * x[:, 2].std() * rng.choice([-1.0, 1.0], size=len(rows))
    return x


@pytest.mark.filterwarnings("ignore::pcatrain.monitoring.settings.UncalibratedSmoothingWarning")
@pytest.mark.parametrize("smoothing", [None, 0.1])
# A spike enters two lag-augmented rows of the 1-lag model: 0.2% of spiked samples give 0.4%.
@pytest.mark.parametrize("share, warned", [(0.03, True), (0.002, False)])
def test_normal_samples_far_beyond_the_records_limits_are_warned_of(
    lagged, normal, smoothing, share, warned
):
    samples = spiked(normal, share)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calibrated = lagged.calibrate(samples, smoothing=smoothing)
    suspect = [w for w in caught if w.category.__name__ == "SuspectNormalSamplesWarning"]
    assert len(suspect) == int(warned), [str(w.message) for w in caught]
    if warned:
        # Read against the record's limits, which hold for unsmoothed statistics, whatever the
        # smoothing calibrated for.
        plain = lagged.monitor(samples).q[1:]
        far = (plain > 3 * lagged.limits[("q", 99)]).mean()
        message = str(suspect[0].message)
        assert message.startswith("the normal samples may not be normal operation: ")
        assert (
            "%.1f%% of them have Q above 3 times the record's 99%% limit (%.6g)"
            % (
                100 * far,
                lagged.limits[("q", 99)],
            )
            in message
        )
        # The spikes are what raises the calibrated limit above the clean samples' one.
        if smoothing is None:
            assert calibrated.limits[("q", 99)] > 2 * lagged.calibrate(normal).limits[("q", 99)]


@pytest.mark.tep
def test_autocorrelated_normal_operation_alarming_at_the_records_limits_is_not_suspect(tep_dir):
    # Normal operation of the Tennessee Eastman plant alarms by Q on half of its test run
    # against a 2-lag model's record limits: autocorrelation, which calibration is for.
    model = fit(numpy.loadtxt(tep_dir / "d00.dat").T, components=70, lags=2)
    normal = numpy.loadtxt(tep_dir / "d00_te.dat")
    assert model.monitor(normal).alarms(99)[2:, 1].mean() > 0.4
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.calibrate(normal, smoothing=0.05)


def test_a_monitor_file_keeps_the_record_text_and_the_settings(lagged, normal, tmp_path):
    calibrated = lagged.calibrate(
        normal, smoothing=0.1, method="kde", persistence=3, off_delay=4, deadband=0.25
    )
    path = tmp_path / "monitor.json"
    calibrated.save(path)
    loaded = Model.load(path)
    assert loaded.record == lagged.record  # the text, character for character
    assert loaded.rule == calibrated.rule and loaded.points == tuple(POINTS)
    assert (loaded.rule.lags, loaded.rule.smoothing, loaded.rule.persistence) == (1, 0.1, 3)
    assert (loaded.rule.off_delay, loaded.rule.deadband) == (4, 0.25)
    # The off-delay clears no limit: the limits are the quantiles whatever the alarm rule.
    assert calibrated.limits == lagged.calibrate(normal, smoothing=0.1, method="kde").limits
    assert loaded.limits == calibrated.limits  # the doubles, bit for bit
    # The fit's own parameters beside the record, one row of loadings a line.
    assert loaded.parameters.full_precision
    for name in ("mean", "std", "loadings", "eigenvalues"):
        assert (
            getattr(loaded.parameters, name).tobytes() == getattr(lagged.parameters, name).tobytes()
        )
    rows = [line for line in path.read_text(encoding="utf-8").splitlines() if line[:4] == "   ["]
    assert len(rows) == lagged.parameters.columns
    a, b = loaded.monitor(normal), calibrated.monitor(normal)
    assert a.phi.tobytes() == b.phi.tobytes() and (a.alarms(99) == b.alarms(99)).all()
    # A bare record file still loads, with the lags given.
    (tmp_path / "record.json").write_text(lagged.record + "\n", encoding="utf-8")
    bare = Model.load(tmp_path / "record.json", lags=1)
    rule = bare.rule
    assert rule.lags == 1 and rule.calibration is None and rule.persistence == 1
    with pytest.raises(ValueError, match="the monitor file's model has 1 lags, not 2"):
        Model.load(path, lags=2)


def test_a_monitor_file_written_before_loads_and_saves_to_the_same_bytes(tmp_path):
    """A monitor file as pcatrain has written it since its first version."""
    written = Path(__file__).parent / "data" / "monitor_v1.json"
    model = Model.load(written)
    assert model.points == ("FI101.PV", "TI201.PV", "PI301.PV") and model.parameters.k == 4
    rule = model.rule
    assert (rule.lags, rule.smoothing, rule.persistence) == (1, 0.25, 2)
    assert rule.calibration.samples == 199 and model.limits[("q", 99)] == 4.658735540431497
    model.save(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_bytes() == written.read_bytes()


def _file(lagged, change):
    content = lagged.monitor_file().to_dict()
    change(content)
    return json.dumps(content)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda c: c.update(version=7), "not a monitor file: version 7"),
        (lambda c: c.update(record=json.loads(c["record"])), "its record is not the text"),
        (lambda c: c.update(record='{"Model_type": "PCA"}'), "not a model record: no Model_info"),
        (lambda c: c.update(record="[1]"), "not a model record: a JSON array"),
        (lambda c: c.update(lags=4), "a record of 12 columns is no model of 4 lags"),
        (lambda c: c.update(lags="1"), "its lags are '1'"),
        (lambda c: c.update(smoothing=-1), "smoothing must lie in"),
        (lambda c: c.update(persistence=0), "persistence must be a whole"),
        (lambda c: c.update(off_delay=2.5), "off-delay must be a whole number of samples"),
        (lambda c: c.update(deadband=1), "deadband must be a fraction of the limit in \\[0, 1\\)"),
        (lambda c: c.update(extra=1), "unknown members extra"),
        (lambda c: c.update(calibration={"limits": {}}), "calibration lacks the limits of t2"),
        (lambda c: c["parameters"].pop("std"), "its parameters are not the lists of mean, std"),
        (
            lambda c: c["parameters"]["mean"].pop(),
            "the full-precision parameters are not those of the record: the means are of shape "
            "\\(11,\\), the record's Train_X_mean of \\(12,\\)",
        ),
        (
            lambda c: c["parameters"]["eigenvalues"].__setitem__(1, 10.0),
            "eigenvalues\\[1\\] is 10.0, which does not round to the record's featValue there",
        ),
        (lambda c: c["parameters"]["loadings"][2].__setitem__(0, "x"), "loadings are not numbers"),
    ],
)
def test_a_broken_monitor_file_is_refused(lagged, tmp_path, change, message):
    path = tmp_path / "monitor.json"
    path.write_text(_file(lagged, change), encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        Model.load(path)
