"""The native statistics of samples with missing points against the NumPy reference of
conditional-mean replacement (testbed/missing.py): static and lagged models, the rows without a
missing point unchanged to the last bit, the allowed share, and pieces of a run that give the
whole run's values."""

import json

import numpy
import pytest

from pcatrain import Model
from pcatrain._native import Statistics
from testbed import missing
from testbed.samples import correlated


def native(model, covariance=True, most_missing=0.5, smoothing=None):
    """The native statistics of the model's record, as the reference reads it: its 3-decimal
    values, whatever precision the model keeps."""
    info = json.loads(model.record)["Model_info"]
    lags = model.rule.lags
    record = Model.from_record(model.record, lags=lags).parameters
    return Statistics(
        record.mean,
        record.std,
        record.loadings,
        record.eigenvalues,
        info["QCUL_99"],
        info["T2CUL_99"],
        lags,
        smoothing,
        covariance=numpy.array(info["COV"]) if covariance else None,
        most_missing=most_missing,
    )


def with_holes(X, share, seed):
    """X with each value NaN (or now and then an infinity) with probability `share`."""
    rng = numpy.random.default_rng(seed)
    X = numpy.array(X, dtype=float)
    holes = rng.random(X.shape) < share
    X[holes] = numpy.where(rng.random(holes.sum()) < 0.9, numpy.nan, -numpy.inf)
    return X


@pytest.fixture(scope="module")
def lagged_model():
    import pcatrain

    pcatrain.install_siblings()
    X = correlated(1500, 5, seed=21)
    X[1:] += 0.6 * X[:-1]  # some dynamics for the lags to model
    return pcatrain.fit(X, 0.85, lags=2), X


def test_rows_with_missing_points_equal_the_reference(model, training):
    X = with_holes(correlated(600, 6, seed=8) * training[1].std(0) + training[1].mean(0), 0.15, 1)
    statistics = native(model)
    t2, q, phi, _, counts = statistics.advance_counted(X)
    expected_t2, expected_q = missing.sample_statistics(model.record, X, method="replacement")
    holes = (~numpy.isfinite(X)).sum(axis=1)
    numpy.testing.assert_array_equal(counts, holes)
    within = holes <= statistics.most_missing
    assert statistics.most_missing == 3 and holes.max() > 3 and (within & (holes > 0)).sum() > 200
    numpy.testing.assert_allclose(t2[within], expected_t2[within], rtol=1e-9)
    numpy.testing.assert_allclose(q[within], expected_q[within], rtol=1e-9)
    info = json.loads(model.record)["Model_info"]
    numpy.testing.assert_allclose(
        phi[within], q[within] / info["QCUL_99"] + t2[within] / info["T2CUL_99"], rtol=1e-12
    )
    # Beyond the share a sample has no statistics, as without a covariance.
    assert numpy.isnan(t2[~within]).all() and numpy.isnan(q[~within]).all()
    # The full rows are those of the model's own statistics, to the last bit.
    full = holes == 0
    plain_t2, plain_q, _ = native(model, covariance=False).statistics(X)
    numpy.testing.assert_array_equal(t2[full], plain_t2[full])
    numpy.testing.assert_array_equal(q[full], plain_q[full])
    assert not numpy.isfinite(plain_q[~full]).any()


def test_residuals_and_scores_of_rows_with_missing_points(model, training):
    X = correlated(50, 6, seed=9) * training[1].std(0) + training[1].mean(0)
    X[3, 1] = X[7, 4] = numpy.nan
    statistics = native(model)
    residuals = statistics.residuals(X)
    scores = statistics.scores(X)
    assert numpy.isnan(residuals[3, 1]) and numpy.isnan(residuals[7, 4])
    assert numpy.isfinite(numpy.delete(residuals[3], 1)).all()
    assert numpy.isfinite(scores).all()
    # The scores' T² is the row's T².
    t2, _, _ = statistics.statistics(X)
    eigenvalues = Model.from_record(model.record).parameters.eigenvalues
    numpy.testing.assert_allclose((scores**2 / eigenvalues).sum(axis=1), t2, rtol=1e-12)


def test_lagged_rows_miss_a_sample_at_every_lag_that_takes_it(lagged_model):
    model, X = lagged_model
    samples = with_holes(X[:400], 0.05, 2)
    statistics = native(model)
    t2, q, _, _, counts = statistics.advance_counted(samples)
    expected_t2, expected_q = missing.sample_statistics(
        model.record, samples, method="replacement", lags=2
    )
    augmented = missing.lagged(~numpy.isfinite(samples), 2).sum(axis=1)
    numpy.testing.assert_array_equal(counts[2:], augmented)
    assert (counts[:2] == 0).all() and numpy.isnan(t2[:2]).all()
    within = numpy.concatenate([[False, False], augmented <= statistics.most_missing])
    assert (counts[within] > 0).sum() > 100
    numpy.testing.assert_allclose(t2[within], expected_t2[within], rtol=1e-8)
    numpy.testing.assert_allclose(q[within], expected_q[within], rtol=1e-8)


@pytest.mark.parametrize("lags, smoothing", [(0, None), (2, None), (2, 0.1)])
def test_pieces_of_a_run_give_the_run_at_once(model, training, lagged_model, lags, smoothing):
    if lags:
        fitted, X = lagged_model
        samples = with_holes(X[:700], 0.08, 3)
    else:
        fitted = model
        samples = with_holes(training[1][:700], 0.08, 3)
    statistics = native(fitted, smoothing=smoothing)
    whole = statistics.advance_counted(samples)
    rng = numpy.random.default_rng(4)
    cuts = numpy.sort(rng.choice(numpy.arange(1, 700), 12, replace=False))
    pieces, smoothed, seen = [], None, 0
    for first, last in zip(numpy.concatenate([[0], cuts]), numpy.concatenate([cuts, [700]])):
        # The history may hold missing samples: the rows after them miss them too.
        history = samples[max(0, first - lags) : first] if lags else None
        result = statistics.advance_counted(samples[first:last], history, seen, smoothed)
        pieces.append(result)
        smoothed, seen = result[3], last
    for index in (0, 1, 2, 4):
        numpy.testing.assert_array_equal(
            numpy.concatenate([piece[index] for piece in pieces]), whole[index]
        )
    assert numpy.isfinite(whole[0][lags:]).mean() > 0.9


@pytest.mark.parametrize("share", [-0.1, 1.0, float("nan")])
def test_a_share_outside_0_1_is_refused(model, share):
    with pytest.raises(ValueError, match="share of missing points"):
        native(model, most_missing=share)


def test_a_covariance_of_another_size_is_refused(model):
    with pytest.raises(ValueError, match="n×n"):
        Statistics(
            model.parameters.mean, model.parameters.std, model.parameters.loadings,
            model.parameters.eigenvalues, 1.0, 1.0, covariance=numpy.eye(5),
        )  # fmt: skip


def test_every_point_missing_is_a_missing_sample(model):
    statistics = native(model, most_missing=0.99)
    t2, q, _, _, counts = statistics.advance_counted(numpy.full((2, 6), numpy.nan))
    assert numpy.isnan(t2).all() and numpy.isnan(q).all() and list(counts) == [6, 6]


def test_a_model_without_covariance_counts_nothing(model):
    _, _, _, _, counts = native(model, covariance=False).advance_counted(
        numpy.full((3, 6), numpy.nan)
    )
    assert list(counts) == [0, 0, 0]
