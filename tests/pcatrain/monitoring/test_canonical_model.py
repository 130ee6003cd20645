"""The canonical variate model of the package: fitted and monitored as the NumPy oracle
(testbed.cva) does, streamed and saved to the last bit, and refusing what it cannot fit."""

import json

import numpy
import pytest

import pcatrain
from testbed import cva
from testbed.samples import autoregressive


@pytest.fixture(scope="module")
def process():
    """Two normal runs of three points of a three-state process, and a later run with a step
    in point C from sample 300 on."""
    first = autoregressive(1500, [0.9, 0.7, 0.5], seed=3)
    second = autoregressive(900, [0.9, 0.7, 0.5], seed=4)
    later = autoregressive(600, [0.9, 0.7, 0.5], seed=5)
    later[300:, 2] += 6.0
    return first, second, later


@pytest.fixture(scope="module")
def model(process):
    first, second, _ = process
    return pcatrain.fit_cva([first, second], past=3, future=2, points=["A", "B", "C"])


def test_fit_and_statistics_are_the_oracles_of_several_runs(process, model):
    first, second, later = process
    oracle = cva.fit([first, second], 3, 2)
    parameters = model.parameters
    assert parameters.states == oracle.states and parameters.windows == oracle.windows
    numpy.testing.assert_allclose(parameters.correlations, oracle.correlations, atol=1e-10)
    result = model.monitor(later)
    assert result.statistics == ("ts2", "tr2", "q")
    for statistic, expected in zip(result.statistics, cva.statistics(oracle, later)):
        numpy.testing.assert_allclose(getattr(result, statistic), expected, rtol=1e-8)
    for (statistic, level), limit in cva.limits(oracle).items():
        assert model.limits[(statistic, level)] == pytest.approx(limit, rel=1e-8)
    # One column per statistic in that order, each its values above its limit.
    alarms = result.alarms(99)
    for column, statistic in enumerate(result.statistics):
        with numpy.errstate(invalid="ignore"):
            above = getattr(result, statistic) > model.limits[(statistic, 99)]
        assert (alarms[:, column] == above).all()
    # A single run's windows never straddle the join of two.
    joined = pcatrain.fit_cva(numpy.vstack([first, second]), past=3, future=2)
    assert joined.parameters.windows == parameters.windows + 4


def test_contributions_are_the_reconstruction_based_ones_of_the_oracle(process, model):
    first, second, later = process
    oracle = cva.fit([first, second], 3, 2)
    result = model.monitor(later)
    row = 301  # just after the step in C
    got = result.contributions(row)
    expected = cva.contributions(oracle, later[row - 2 : row + 1])
    for statistic in result.statistics:
        numpy.testing.assert_allclose(getattr(got, statistic), expected[statistic], rtol=1e-7)
    assert got.ranked(got.leading())[0][0] == "C"
    with pytest.raises(ValueError, match="sample 1 has no statistics"):
        result.contributions(1)


@pytest.mark.parametrize("rule", [{}, {"off_delay": 5, "deadband": 0.1}])
def test_pushes_and_a_resumed_stream_give_the_statistics_of_the_whole_run(process, model, rule):
    first, second, later = process
    calibrated = model.calibrate([first, second], smoothing=0.2, persistence=2, **rule)
    whole = calibrated.monitor(later)
    stream = calibrated.stream()
    pieces = [stream.push(later[:1]), stream.push(later[1:250])]
    saved = json.loads(json.dumps(stream.state.to_dict()))
    resumed = calibrated.stream(state=saved)
    pieces.append(resumed.push(later[250:]))
    for statistic in whole.statistics:
        joined = numpy.concatenate([getattr(piece, statistic) for piece in pieces])
        assert numpy.array_equal(joined, getattr(whole, statistic), equal_nan=True)
    alarms = numpy.concatenate([piece.alarms(99) for piece in pieces])
    assert numpy.array_equal(alarms, whole.alarms(99))
    # A state of another kind of model with as many rows before a sample is refused.
    other = model.stream().state.to_dict()
    with pytest.raises(ValueError, match="its runs are of ts2, tr2, q"):
        pcatrain.fit(first, 0.9, lags=2).stream(state=other)


def test_a_sample_that_misses_a_point_is_refused_by_name_and_leaves_the_stream(process, model):
    _, _, later = process
    gap = later[:20].copy()
    gap[12, 1] = numpy.nan
    with pytest.raises(ValueError, match="sample 12 .* point B .*takes no missing points"):
        model.monitor(gap)
    stream = model.stream()
    stream.push(later[:5])
    with pytest.raises(ValueError, match="takes no missing points"):
        stream.push(gap[5:])
    assert stream.seen == 5
    rest = stream.push(later[5:20])
    assert numpy.array_equal(rest.tr2, model.monitor(later[:20]).tr2[5:], equal_nan=True)


@pytest.mark.parametrize("rule", [{}, {"persistence": 3, "off_delay": 6, "deadband": 0.05}])
def test_the_monitor_file_gives_the_model_back_to_the_last_bit(process, model, tmp_path, rule):
    first, second, later = process
    calibrated = model.calibrate([first, second], false_alarms=0.02, alarm_on=["tr2", "q"], **rule)
    path = tmp_path / "cva.json"
    calibrated.save(path)
    # The off-delay and deadband are written only when the rule has them.
    assert ('"off_delay"' in path.read_text()) == ("off_delay" in rule)
    loaded = pcatrain.load(path)
    assert type(loaded) is type(calibrated) and loaded.points == ("A", "B", "C")
    assert loaded.rule == calibrated.rule
    a, b = calibrated.monitor(later), loaded.monitor(later)
    for statistic in a.statistics:
        assert numpy.array_equal(getattr(a, statistic), getattr(b, statistic), equal_nan=True)
    assert numpy.array_equal(a.alarm, b.alarm)
    with pytest.raises(ValueError, match="pcatrain.load"):
        pcatrain.Model.load(path)


def test_the_summary_names_the_canonical_statistics(process, model):
    first, second, later = process
    calibrated = model.calibrate([first, second], false_alarms=0.01, alarm_on=["tr2"])
    text = str(calibrated.monitor(later).summary(fault_from=300))
    assert "CVA, past 3, future 2, %d states" % model.parameters.states in text
    for name in ("T2s", "T2r", "Q"):
        assert "\n  %-10s" % name in text
    assert "alarm            any of          T2r" in text
    assert "phi" not in text


@pytest.mark.parametrize(
    "arguments, words",
    [
        (dict(past=0), "past must be a whole number of 1 or more, not 0"),
        (dict(future=0), "future must be a whole number of 1 or more, not 0"),
        (dict(states=10), r"states must lie in 1 … 9 \(the past dimension\), not 10"),
        (dict(rows=8), "the samples are 8, fewer than the past dimension 9"),
        (dict(rows=12), "7 windows of 6 samples, no more than the past dimension 9"),
        (dict(runs=True), "the runs are of 2 and 3 points"),
    ],
)
def test_what_no_model_is_fitted_to_is_refused_by_name(process, arguments, words):
    first = process[0]
    rows = arguments.pop("rows", len(first))
    X = [first, first[:, :2]] if arguments.pop("runs", False) else first[:rows]
    options = dict(past=3, future=3)
    options.update(arguments)
    with pytest.raises(ValueError, match=words):
        pcatrain.fit_cva(X, **options)


def test_samples_that_give_no_model_are_named_as_fit_names_them(process):
    first = process[0].copy()
    first[40, 1] = numpy.inf
    with pytest.raises(numpy.linalg.LinAlgError, match="sample 40") as refused:
        pcatrain.fit_cva(first, points=["A", "B", "C"])
    assert "B" in str(refused.value)
    first[:, 1] = 2.0
    with pytest.raises(numpy.linalg.LinAlgError, match="never changes"):
        pcatrain.fit_cva(first)
