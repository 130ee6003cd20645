"""`pcatrain.Model` from the records of `pca`, `main` and `clearmain`, and `pcatrain.fit`."""

import json
import math
import re

import numpy
import pytest

from pcatrain import Model, fit
from testbed import monitor as oracle
from tests.pcatrain.conftest import POINTS


def clearmain_text(pca_text):
    """The record as clearmain returns it: NaN written -1, and the cleaning report added."""
    record = json.loads(pca_text.replace("NaN", "-1"))
    record.update(BeforeCleanSamNum=450, AfterCleanSamNum=400, CleanOrNot=True)
    return json.dumps(record)


@pytest.mark.parametrize("form", ["pca text", "mapping", "clearmain text", "file"])
def test_a_model_reads_every_form_of_the_record(training, tmp_path, form):
    text = training[0]
    given = {
        "pca text": lambda: text,
        "mapping": lambda: json.loads(text),
        "clearmain text": lambda: clearmain_text(text),
        "file": lambda: None,
    }[form]()
    if form == "file":
        (tmp_path / "model.json").write_text(text + "\n", encoding="utf-8")
        model = Model.load(tmp_path / "model.json", points=POINTS)
    else:
        model = Model.from_record(given, points=POINTS)
    info = json.loads(text)["Model_info"]
    parameters = model.parameters
    assert model.points == tuple(POINTS) and (model.n, parameters.k) == (6, info["K"])
    assert parameters.loadings.tolist() == info["selectVec"]
    assert parameters.eigenvalues.tolist() == info["featValue"][: info["K"]]
    assert model.limits[("q", 99)] == info["QCUL_99"]
    assert model.limits[("phi", 95)] == info["Kesi_95"]
    assert json.loads(model.record)["Model_info"] == info


def test_an_error_report_raises_its_message():
    report = json.dumps([{"CleanOrNot": False, "msg": "Traceback ...\nKeyError: 'ClearData'\n"}])
    with pytest.raises(ValueError, match="(?s)error report: Traceback .*KeyError: 'ClearData'"):
        Model.from_record(report)


def _broken(training, change):
    record = json.loads(training[0])
    change(record["Model_info"])
    return record


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda info: info.pop("selectVec"), "lacks selectVec"),
        (lambda info: info.update(K=0), "K = 0 is not a count of 1 to 6"),
        (lambda info: info.update(K=7), "K = 7"),
        (lambda info: info.update(K=2.0), "K = 2.0"),
        (lambda info: info["selectVec"].pop(), "selectVec holds 5 rows where the record's"),
        (lambda info: info["selectVec"][0].append(1.0), "selectVec is not 6 rows"),
        (lambda info: info["Train_X_std"].pop(), "Train_X_std holds 5 values where the record's"),
        (lambda info: info["Train_X_std"].append(1.0), "Train_X_std holds 7 values"),
        (
            lambda info: info["Train_X_mean"].pop(),
            "Train_X_mean holds 5 values where the record's other members hold one per point, 6",
        ),
        (lambda info: info["QCUL_99_line"].pop(), "QCUL_99_line holds 5 values"),
        (lambda info: info.update(Train_X_std=5), "Train_X_std is not a list of 6 numbers"),
        (lambda info: info["Train_X_mean"].__setitem__(1, "x"), "Train_X_mean is not a list"),
        (lambda info: info["Train_X_std"].__setitem__(2, 0.0), "cannot standardize point C"),
        (lambda info: info["featValue"].__setitem__(1, 0.0), "eigenvalue of retained component 2"),
    ],
)
def test_a_broken_record_is_refused_with_a_message(training, change, message):
    with pytest.raises(ValueError, match=message):
        Model.from_record(_broken(training, change), points=POINTS)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "not JSON text"),
        ("{model}", "not JSON text"),
        ("[1, 2]", "a JSON array"),
        ('{"Model_type": "PCA"}', "no Model_info"),
        ('{"Model_info": {"K": 1}}', "Model_info lacks Train_X_mean"),
        ("[" * 100_000 + "]" * 100_000, "its JSON nests too deeply"),
        ('{"Model_info": ' + "[" * 100_000 + "]" * 100_000 + "}", "its JSON nests too deeply"),
    ],
)
def test_what_is_not_a_record_is_refused(text, message):
    with pytest.raises(ValueError, match="not a model record: " + message):
        Model.from_record(text)


@pytest.mark.parametrize(
    "change, scale, message",
    [
        (
            lambda info: info["selectVec"][0].__setitem__(0, 1e308),
            1,
            "the record's selectVec holds",
        ),
        (lambda info: info["featValue"].__setitem__(0, 1e-320), 1, "the record's featValue holds"),
        (lambda info: info["Train_X_std"].__setitem__(1, 1e-300), 1, "the record's Train_X_std"),
        (lambda info: None, 1e200, "point B is -1.54e+200, too far from its mean -4.186"),
    ],
)
def test_statistics_that_overflow_name_their_cause(training, new_samples, change, scale, message):
    from pcatrain.monitoring.model import RecordOverflow, SampleOverflow

    model = Model.from_record(_broken(training, change), points=POINTS)
    samples = new_samples.copy()
    samples[7, 1] *= scale
    with pytest.raises(SampleOverflow if scale != 1 else RecordOverflow) as caught:
        model.monitor(samples)
    assert "the statistics of sample %d overflow: " % (7 if scale != 1 else 0) in str(caught.value)
    assert message in str(caught.value)


def test_a_model_is_immutable_and_replace_derives_another(training, new_samples):
    model = Model.from_record(training[0], points=POINTS)
    with pytest.raises(AttributeError):
        model.points = POINTS[::-1]
    with pytest.raises(ValueError, match="read-only"):
        model.parameters.mean[0] = 0.0
    with pytest.raises(TypeError):
        model.limits[("q", 99)] = 1.0
    renamed = model.replace(points=POINTS[::-1])
    assert renamed.points == tuple(POINTS[::-1]) and model.points == tuple(POINTS)
    assert renamed.parameters is model.parameters and renamed.rule == model.rule
    smoothed = model.replace(smoothing=0.2, persistence=3)
    assert (smoothed.rule.smoothing, smoothed.rule.persistence) == (0.2, 3)
    assert model.rule.smoothing is None
    # A result keeps the names of the model it was computed with.
    result = model.monitor(new_samples)
    model.replace(points=list("UVWXYZ"))
    assert result.contributions(250).points == POINTS
    with pytest.raises(TypeError, match="unexpected keyword argument 'point'"):
        model.replace(point=POINTS)
    with pytest.raises(ValueError, match="5 point names given for a model of 6 points"):
        model.replace(points=POINTS[:5])


def test_points_must_name_each_point_once(training):
    with pytest.raises(ValueError, match="5 point names given for a model of 6 points"):
        Model.from_record(training[0], points=POINTS[:5])
    with pytest.raises(ValueError, match="repeat"):
        Model.from_record(training[0], points=["A"] * 6)


@pytest.mark.parametrize("missing", [-1, math.nan], ids=["-1", "NaN"])
def test_a_limit_that_is_not_available_raises_no_alarm(training, new_samples, missing):
    def drop(info):
        info["QCUL_99"] = missing
        info["Kesi_95"] = missing

    model = Model.from_record(_broken(training, drop), points=POINTS)
    result = model.monitor(new_samples)
    assert model.limits[("q", 99)] is None and model.limits[("q", 95)] is not None
    assert result.q.min() > 0  # Q is still computed, and above the -1
    alarms99, alarms95 = result.alarms(99), result.alarms(95)
    assert not alarms99[:, 1].any() and not alarms99[:, 2].any()  # no Q limit, no φ weight
    assert numpy.isnan(result.phi).all()
    assert alarms95[:, 1].any() and not alarms95[:, 2].any()
    assert (alarms99[:, 0] == (result.t2 > model.limits[("t2", 99)])).all()
    text = str(result.summary())
    assert text.count("no 99% limit in the record: no alarms") == 2


def test_all_components_retained_leaves_q_without_limits(module, training):
    full = module.pca(training[1], 1.0).replace("NaN", "-1")
    model = Model.from_record(full)
    assert model.parameters.k == 6
    assert all(model.limits[(s, level)] is None for s in ("q", "phi") for level in (95, 99))
    result = model.monitor(training[1][:50])
    assert not result.alarms(99)[:, 1:].any() and not result.alarms(95)[:, 1:].any()


def test_fit_trains_with_pca_and_keeps_the_points(module, training):
    X = training[1]
    model = fit(X, 0.9, points=POINTS)
    assert model.record == module.pca(X, 0.9)
    assert model.points == tuple(POINTS)


def test_fit_takes_the_points_of_a_data_frame(module, training):
    pandas = pytest.importorskip("pandas")
    X = training[1]
    model = fit(pandas.DataFrame(X, columns=POINTS), 0.9)
    assert model.points == tuple(POINTS) and model.record == module.pca(X, 0.9)


def _user_target(record, components):
    """The target a user would pick from the record: midway between the running shares of its
    eigenvalues at components − 1 and components."""
    values = numpy.array(json.loads(record)["Model_info"]["featValue"])
    shares = numpy.concatenate([[0.0], numpy.cumsum(values) / values.sum()])
    return float((shares[components - 1] + shares[components]) / 2)


@pytest.mark.parametrize("components", [1, 3, 5])
def test_fit_retains_the_number_of_components_asked_for(module, training, components):
    X = training[1]
    model = fit(X, components=components, points=POINTS, lags=0)
    assert model.parameters.k == components
    # The record is pca's, as for any target that retains as many.
    assert model.record == module.pca(X, _user_target(model.record, components))
    lagged = fit(X, components=2 * components, lags=1)
    assert lagged.parameters.k == 2 * components
    assert lagged.record == module.pca(
        oracle.lagged(X, 1), _user_target(lagged.record, 2 * components)
    )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"components": 0}, ValueError, "components must be a whole number of 1 to 6, not 0"),
        ({"components": 7}, ValueError, "of 1 to 6, not 7"),
        ({"components": 2.5}, ValueError, "not 2.5"),
        ({"components": True}, ValueError, "not True"),
        ({"components": 6, "duplicate": True}, ValueError, "retains exactly 6 components"),
        ({"components": 3, "percent": 0.9}, TypeError, "not both"),
        ({}, TypeError, "one of them"),
    ],
    ids=["zero", "more than points", "fraction", "bool", "no variance", "both", "neither"],
)
def test_fit_refuses_a_number_of_components_it_cannot_retain(training, kwargs, error, message):
    X = training[1].copy()
    if kwargs.pop("duplicate", False):
        X[:, 5] = X[:, 4]  # the sixth component carries no variance
    with pytest.raises(error, match=message):
        fit(X, **kwargs)


def _exact(X, components):
    """The model of X written with NumPy, in full precision: (mean, std, loadings, values)."""
    mean, std = X.mean(axis=0), X.std(axis=0)
    values, vectors = numpy.linalg.eigh(numpy.cov(((X - mean) / std).T))
    order = numpy.argsort(values)[::-1][:components]
    return mean, std, vectors[:, order], values[order]


def test_a_fitted_model_keeps_the_fits_own_parameters(module, training, new_samples):
    X = training[1]
    model = fit(X, 0.9, points=POINTS)
    p, info = model.parameters, json.loads(model.record)["Model_info"]
    assert p.full_precision and not Model.from_record(model.record).parameters.full_precision
    mean, std, loadings, values = _exact(X, p.k)
    numpy.testing.assert_allclose(p.mean, mean, rtol=1e-13, atol=1e-13)
    numpy.testing.assert_allclose(p.std, std, rtol=1e-13)
    numpy.testing.assert_allclose(p.eigenvalues, values, rtol=1e-12)
    numpy.testing.assert_allclose(numpy.abs(p.loadings), numpy.abs(loadings), atol=1e-12)
    # The record holds them rounded, as before.
    for name, key in (("mean", "Train_X_mean"), ("std", "Train_X_std"), ("loadings", "selectVec")):
        assert numpy.around(getattr(p, name), 3).tolist() == info[key]
    assert p.mean.tolist() != info["Train_X_mean"]
    # The statistics are those of the exact model.
    z = (new_samples - mean) / std
    t2 = numpy.sum((z @ loadings) ** 2 / values, axis=1)
    numpy.testing.assert_allclose(model.monitor(new_samples).t2, t2, rtol=1e-10)


def _small_last_component(noise, seed=3):
    """Six points: four independent, a fifth their sum plus `noise`, a sixth nearly exact."""
    rng = numpy.random.default_rng(seed)
    base = rng.normal(size=(500, 4))
    fifth = base[:, 0] + base[:, 1] + noise * rng.normal(size=500)
    sixth = base[:, 2] - base[:, 3] + 0.002 * rng.normal(size=500)
    return numpy.column_stack([base, fifth, sixth])


@pytest.mark.parametrize(
    "noise, rounded", [(0.05, 0.001), (0.03, 0.0)], ids=["rounded up", "rounded to zero"]
)
def test_small_retained_eigenvalues_keep_their_precision(module, noise, rounded):
    """The record's 3 decimals of a retained eigenvalue of a few ten-thousandths distort T², or
    leave a zero T² cannot divide by; the fitted model keeps the eigenvalue itself."""
    X = _small_last_component(noise)
    model = fit(X, components=5)
    info = json.loads(model.record)["Model_info"]
    assert info["featValue"][4] == rounded and 0 < model.parameters.eigenvalues[4] < 0.0007
    samples = X[:200] + 0.01 * numpy.random.default_rng(5).normal(size=(200, 6))
    mean, std, loadings, values = _exact(X, 5)
    z = (samples - mean) / std
    t2 = numpy.sum((z @ loadings) ** 2 / values, axis=1)
    numpy.testing.assert_allclose(model.monitor(samples).t2, t2, rtol=1e-8)
    if rounded:
        from_record = Model.from_record(model.record).monitor(samples).t2
        assert numpy.max(numpy.abs(from_record / t2 - 1)) > 0.2
    else:
        with pytest.raises(ValueError, match="eigenvalue of retained component 5 is 0.0"):
            Model.from_record(model.record)


def _with(X, row, column, value):
    X = X.copy()
    X[row, column] = value
    return X


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda X: _with(X, 12, 1, numpy.nan), "sample 12 is not a finite number at point B (nan)"),
        (lambda X: _with(X, 0, 5, -numpy.inf), "sample 0 is not a finite number at point F (-inf)"),
        (lambda X: _with(X, slice(None), 3, 7.0), "point D never changes: all 400 samples are 7.0"),
        (lambda X: X[:1], "a model needs two samples or more, not 1"),
    ],
    ids=["nan", "infinite", "constant", "one sample"],
)
def test_fit_names_the_sample_or_point_that_gives_no_model(training, change, message):
    with pytest.raises(numpy.linalg.LinAlgError, match=re.escape(message)):
        fit(change(training[1]), 0.9, points=POINTS)


def test_fit_warns_of_fewer_samples_than_points(training):
    with pytest.warns(UserWarning, match="4 samples of 6 points: .* is the matrix transposed"):
        model = fit(training[1][:4], 0.9)
    assert model.n == 6


def _monitor_file_text(model, tmp_path):
    model.save(tmp_path / "model.json")
    return (tmp_path / "model.json").read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "form",
    ["record", "record, its matrices holding text", "fitted monitor file", "lagged calibrated"],
)
def test_a_model_read_for_monitoring_only_monitors_as_the_whole_one(
    training, new_samples, tmp_path, form
):
    if form == "record":
        text, lags = training[0], None
    elif form == "record, its matrices holding text":
        # Not a matrix of numbers alone: read whole, as ever.
        record = json.loads(training[0])
        record["Model_info"]["featVec"][0][0] = "]]"
        text, lags = json.dumps(record), None
    elif form == "fitted monitor file":
        text, lags = _monitor_file_text(fit(training[1], 0.9, points=POINTS), tmp_path), None
    else:
        lagged = fit(training[1], 0.9, points=POINTS, lags=2)
        calibrated = lagged.calibrate(training[1], smoothing=0.2, persistence=2)
        text, lags = _monitor_file_text(calibrated, tmp_path), 2
    whole = Model.from_text(text, POINTS, lags)
    lean = Model.from_text(text, POINTS, lags, kept=False)
    assert "featVec" in json.loads(whole.record)["Model_info"]
    assert "featVec" not in lean.parameters.info
    assert lean.limits == whole.limits and lean.rule == whole.rule
    # Samples missing a point are completed with the record's covariance, which both keep.
    samples = new_samples.copy()
    samples[::7, 1] = numpy.nan
    expected, got = whole.monitor(samples), lean.monitor(samples)
    assert numpy.isfinite(expected.q[::7]).sum() > 10
    for statistic in ("t2", "q", "phi"):
        numpy.testing.assert_array_equal(getattr(got, statistic), getattr(expected, statistic))
    with pytest.raises(ValueError, match="monitoring only"):
        lean.save(tmp_path / "again.json")
