"""Lagged models, smoothed statistics and the alarm rule, against NumPy."""

import json
import os
import subprocess
import sys

import numpy
import pytest

from pcatrain import Model, fit
from testbed import monitor as oracle
from tests.pcatrain.conftest import POINTS, oracle_record


@pytest.fixture
def lagged(module, training):
    return fit(training[1], 0.9, points=POINTS, lags=2)


def test_a_lagged_model_is_pca_of_the_lag_augmented_samples(module, training, lagged):
    X = training[1]
    assert lagged.record == module.pca(oracle.lagged(X, 2), 0.9)
    assert (lagged.n, lagged.parameters.columns, lagged.rule.lags) == (6, 18, 2)
    names = lagged.column_names()
    assert names[:7] == POINTS + ["A[t-1]"] and names[-1] == "F[t-2]"
    # A record of lagged samples read without its lags is a static model of its columns.
    assert Model.from_record(lagged.record).n == 18
    with pytest.raises(ValueError, match="a record of 18 columns is no model of 4 lags"):
        Model.from_record(lagged.record, lags=4)


# The smoothed statistics themselves, against NumPy: the record's limits only weigh φ here.
@pytest.mark.filterwarnings("ignore::pcatrain.monitoring.settings.UncalibratedSmoothingWarning")
@pytest.mark.parametrize("smoothing", [None, 0.3, 1.0])
def test_lagged_and_smoothed_statistics_equal_numpy(lagged, new_samples, smoothing):
    model = lagged.configured(smoothing=smoothing)
    result = model.monitor(new_samples)
    t2, q, phi = oracle.dynamic_statistics(oracle_record(model), new_samples, 2, smoothing)
    assert len(result) == len(new_samples)
    for name, expected in (("t2", t2), ("q", q), ("phi", phi)):
        numpy.testing.assert_allclose(getattr(result, name), expected, rtol=1e-11, atol=1e-12)
    assert numpy.isnan(result.t2[:2]).all() and not result.alarms(95)[:2].any()
    residuals = result.residuals
    rebuilt = oracle.residuals(oracle_record(model), oracle.lagged(new_samples, 2))[:, :6]
    numpy.testing.assert_allclose(residuals[2:], rebuilt, rtol=1e-12, atol=1e-9)
    assert numpy.isnan(residuals[:2]).all() and not result.band_exits(99)[:2].any()


@pytest.mark.filterwarnings("ignore::pcatrain.monitoring.settings.UncalibratedSmoothingWarning")
def test_smoothing_starts_at_the_first_statistic_and_damps_the_noise(lagged, new_samples):
    raw = lagged.monitor(new_samples)
    smooth = lagged.configured(smoothing=0.1).monitor(new_samples)
    assert smooth.q[2] == raw.q[2] and smooth.t2[2] == raw.t2[2]
    assert smooth.q[3] == pytest.approx(0.1 * raw.q[3] + 0.9 * raw.q[2], rel=1e-15)
    assert numpy.std(numpy.diff(smooth.q[2:200])) < 0.3 * numpy.std(numpy.diff(raw.q[2:200]))


@pytest.mark.parametrize("persistence", [1, 2, 3, 7])
def test_the_alarm_rule_wants_k_samples_in_a_row_above_the_limit(lagged, new_samples, persistence):
    result = lagged.configured(persistence=persistence).monitor(new_samples)
    above = result.exceedances(99)
    # A sample alarms when it and the k - 1 before it are above the limit.
    window = numpy.ones(persistence, dtype=int)
    expected = numpy.stack(
        [numpy.convolve(above[:, c], window)[: len(above)] == persistence for c in range(3)],
        axis=1,
    )
    assert (result.alarms(99) == expected).all()
    assert (result.alarms(99, persistence=1) == above).all()
    summary = result.summary(fault_from=200)
    first = numpy.flatnonzero(expected[200:, 1])[0] + 200
    assert summary.statistics["q"].first_detection == first
    assert summary.statistics["q"].detection == pytest.approx(expected[200:, 1].mean())
    if persistence > 1:
        assert "alarm after %d samples in a row" % persistence in str(summary)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X: fit(X, 0.9, lags=-1), "the lags must be a whole number of 0 or more, not -1"),
        (lambda X: fit(X, 0.9, lags=1.5), "not 1.5"),
        (lambda X: fit(X, 0.9, lags=True), "not True"),
        (lambda X: fit(X[:5], 0.9, lags=5), "5 lags need more than 5 samples"),
        (lambda X: fit(X, 0.9).configured(smoothing=0), "smoothing must lie in \\(0, 1\\]"),
        (lambda X: fit(X, 0.9).configured(smoothing=1.5), "not 1.5"),
        (lambda X: fit(X, 0.9).configured(persistence=0), "persistence must be a whole"),
        (lambda X: fit(X, 0.9).monitor(X).alarms(99, persistence=2.5), "not 2.5"),
    ],
)
def test_bad_lags_smoothing_and_persistence_are_refused(module, training, call, message):
    with pytest.raises(ValueError, match=message):
        call(training[1])


def test_a_lagged_model_from_a_data_frame_names_its_columns(module, training):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(training[1], columns=POINTS)
    model = fit(frame, 0.9, lags=1)
    assert model.points == tuple(POINTS) and model.column_names()[6] == "A[t-1]"
    shuffled = frame[POINTS[::-1]]
    assert (model.monitor(shuffled).q[1:] == model.monitor(training[1]).q[1:]).all()
    info = json.loads(model.record)["Model_info"]
    assert len(info["Train_X_mean"]) == 12


def _latent_process(m, persistence, seed=3):
    """Six points driven by three latent signals s(t) = a·s(t−1) + u(t), with little noise
    of their own: three static relations, and with a near 1 three more reaching one lag."""
    rng = numpy.random.default_rng(seed)
    latent = numpy.zeros((m, 3))
    for t in range(1, m):
        latent[t] = persistence * latent[t - 1] + rng.normal(size=3)
    return latent @ rng.normal(size=(3, 6)) + 1e-3 * rng.normal(size=(m, 6))


@pytest.mark.parametrize("persistence, lags", [(0.0, 0), (0.995, 1)])
def test_the_lags_chosen_are_those_after_which_no_relation_is_new(module, persistence, lags):
    from pcatrain import choose_lags

    choice = choose_lags(_latent_process(3000, persistence), 0.99, most=4)
    assert choice.settled and choice.lags == lags
    assert choice.new_relations[0] == 3 and choice.new_relations[-1] <= 0
    assert "no new relation at %d lags: %d lags" % (lags + 1, lags) in str(choice)


def _rule_of(sequence, persistence=1, off_delay=1, deadband=0.0, carried=None):
    """(alarms, state) of one statistic's values under a limit of 1 (None: no statistic)."""
    from pcatrain.monitoring.settings import rule_alarms

    values = numpy.array([numpy.nan if v is None else v for v in sequence], dtype=float)[:, None]
    with numpy.errstate(invalid="ignore"):
        above, below = values > 1.0, values <= 1.0 - deadband
    return rule_alarms(above, below, numpy.isfinite(values), persistence, off_delay, carried)


@pytest.mark.parametrize(
    "values, rule, expected",
    [
        ([2, 0.5, 2], {}, "101"),
        # One alarm through dips under the limit shorter than the off-delay; cleared at the third.
        ([2, 0.5, 2, 0.5, 0.5, 0.5, 2], dict(off_delay=3), "1111101"),
        ([2, 0.5, 2, 2, 0.5, 2, 0.5, 0.5], dict(persistence=2, off_delay=2), "00011110"),
        # In the deadband (between 0.8 and the limit) an alarm holds, and a raising run breaks.
        ([2, 0.9, 0.9, 0.7, 0.9], dict(deadband=0.2), "11100"),
        ([2, 0.9, 2, 2], dict(persistence=2, deadband=0.2), "0001"),
        # A sample without a statistic raises nothing and breaks neither run.
        ([2, None, 2, 0.5, None, 0.5], dict(persistence=2, off_delay=2), "001100"),
    ],
)
def test_the_alarm_rule_raises_after_its_on_delay_and_clears_after_its_off_delay(
    values, rule, expected
):
    alarms, _ = _rule_of(values, **rule)
    assert "".join("1" if flag else "0" for flag in alarms[:, 0]) == expected


def test_the_alarm_rule_carries_its_state_across_pieces():
    """Any split of a sequence, each piece given the state after the one before, gives the
    alarms of the whole, for sequences that dip under, sit in the deadband and lack values."""
    rng = numpy.random.default_rng(4)
    values = rng.choice([2.0, 1.5, 0.9, 0.5, None], size=400, p=[0.3, 0.2, 0.15, 0.25, 0.1])
    for persistence, off_delay, deadband in [(1, 1, 0.0), (3, 1, 0.0), (2, 4, 0.2), (1, 6, 0.0)]:
        whole, end = _rule_of(values, persistence, off_delay, deadband)
        cuts = sorted({0, 400, *rng.integers(0, 400, 12).tolist()})
        state, pieces = None, []
        for first, last in zip(cuts[:-1], cuts[1:]):
            found, state = _rule_of(values[first:last], persistence, off_delay, deadband, state)
            pieces.append(found)
        assert (numpy.concatenate(pieces) == whole).all()
        assert state == end and whole.any() and not whole.all()


# Loads a model whose lags its record cannot hold, in a process of bounded memory: the names of
# (lags + 1)·n columns must not be made before the lags are checked against the record.
_LOAD_HUGE_LAGS = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from pcatrain import Model
text, record = open(sys.argv[1]).read(), open(sys.argv[2]).read()
for load in (Model.from_text, lambda _: Model.from_record(record, list("ABCDEF"), 10**9)):
    try:
        load(text)
    except ValueError as error:
        print(error)
"""


def test_lags_the_record_cannot_hold_are_refused_before_names_are_made(tmp_path, lagged):
    content = json.loads(lagged.monitor_file().to_text())
    content["lags"] = 10**9
    (tmp_path / "model.json").write_text(json.dumps(content))
    (tmp_path / "record.json").write_text(lagged.record)
    run = subprocess.run(
        [sys.executable, "-c", _LOAD_HUGE_LAGS, "model.json", "record.json"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"),
        timeout=120,
    )
    refusal = "a record of 18 columns is no model of 1000000000 lags"
    assert run.returncode == 0, run.stderr
    assert run.stdout.count(refusal) == 2, run.stdout
