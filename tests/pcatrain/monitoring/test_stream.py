"""Samples pushed to a stream in pieces give, to the last bit, what monitoring them at once
gives."""

import json

import numpy
import pytest

from pcatrain import Model, fit
from pcatrain.monitoring.stream import StreamState
from testbed.samples import correlated
from tests.pcatrain.conftest import POINTS


@pytest.fixture(scope="module")
def run():
    """Samples of the training process, a stretch of them shifted: several row blocks of the
    native statistics, whatever the model's columns."""
    rng = numpy.random.default_rng(5)
    X = correlated(7000, len(POINTS), seed=7)
    X += rng.normal(scale=0.05, size=X.shape)
    X[5000:5400, 2] += 2.5
    return X


def models(module):
    training = correlated(400, len(POINTS), seed=7)
    static = fit(training, 0.9, points=POINTS)
    lagged = fit(training, 0.9, points=POINTS, lags=2)
    # Smoothed statistics with limits calibrated for them, as a monitor applies them.
    return {
        "static": static,
        "static, persistence 3": static.configured(persistence=3),
        "2 lags": lagged,
        "2 lags, smoothed": lagged.calibrate(training, smoothing=0.2),
        "3 lags, smoothed, persistence 2": fit(training, 0.9, lags=3).calibrate(
            training, smoothing=0.05, persistence=2
        ),
        "static, off-delay 5": static.configured(off_delay=5),
        "2 lags, smoothed, persistence 2, off-delay 3, deadband": lagged.calibrate(
            training, smoothing=0.2, persistence=2, off_delay=3, deadband=0.3
        ),
    }


CASES = [
    "static",
    "static, persistence 3",
    "2 lags",
    "2 lags, smoothed",
    "3 lags, smoothed, persistence 2",
    "static, off-delay 5",
    "2 lags, smoothed, persistence 2, off-delay 3, deadband",
]


def splits(m, seed):
    """Consecutive pieces of m rows: empty ones, single rows, pieces shorter than the lags and
    pieces of several row blocks."""
    rng = numpy.random.default_rng(seed)
    cuts = {0, 1, 2, 3, m}
    cuts |= set(rng.integers(0, m, 25).tolist())
    cuts |= {cut + 1 for cut in rng.integers(0, m - 1, 8).tolist()}
    bounds = sorted(cuts)
    return list(zip(bounds[:-1], bounds[1:])) + [(m, m)]


def concatenated(results, name):
    return numpy.concatenate([getattr(result, name) for result in results])


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("resumed", [False, True], ids=["one stream", "resumed from its state"])
def test_pushes_in_pieces_equal_the_whole_run_bit_for_bit(module, run, case, resumed):
    model = models(module)[case]
    whole = model.monitor(run)
    stream = model.stream()
    results = []
    for first, last in splits(len(run), seed=len(case)):
        if resumed:
            # The state goes through JSON text, as a watcher would keep it between runs.
            stream = model.stream(state=json.loads(json.dumps(stream.state.to_dict())))
        results.append(stream.push(run[first:last]))
    assert stream.seen == len(run)
    for name in ("t2", "q", "phi"):
        pieces, expected = concatenated(results, name), getattr(whole, name)
        assert pieces.tobytes() == expected.tobytes(), name
    for level in (95, 99):
        pieces = numpy.concatenate([r.alarms(level) for r in results])
        assert (pieces == whole.alarms(level)).all(), level
        if model.rule.latches:
            continue  # another persistence is that of another stream (the test after this one)
        for persistence in (1, 2, 5):
            pieces = numpy.concatenate([r.alarms(level, persistence) for r in results])
            assert (pieces == whole.alarms(level, persistence)).all(), (level, persistence)
    # The first L rows of the whole stream have no statistics, and no others lack them.
    lags = model.rule.lags
    assert numpy.isnan(whole.t2[:lags]).all()
    assert numpy.isfinite(whole.t2[lags:]).all()
    assert whole.alarms(99)[5000:5400].any() and not whole.alarms(95)[:lags].any()


def test_an_off_delay_keeps_one_alarm_through_short_dips(module, run):
    """With an off-delay, the shifted stretch of the run raises fewer alarms, each lasting at
    least as long, and the alarms of the rule without it are among them. Another persistence
    is taken up only at the start of the stream, where nothing is carried."""
    from pcatrain.monitoring.summary import _episodes

    plain = models(module)["static"]
    delayed = models(module)["static, off-delay 5"]
    loose, held = plain.monitor(run).alarms(99)[:, 1], delayed.monitor(run).alarms(99)[:, 1]
    assert (held >= loose).all() and 0 < _episodes(held) < _episodes(loose)
    stream = delayed.stream()
    assert stream.push(run[:3000]).alarms(99, persistence=3).shape == (3000, 3)
    later = stream.push(run[3000:])
    with pytest.raises(ValueError, match="alarms of persistence 3 under an off-delay"):
        later.alarms(99, persistence=3)
    # A state of the rule with an off-delay carries it; the plain model refuses that state.
    state = stream.state.to_dict()
    assert set(state["active"]["99"]) == {"t2", "q", "phi"}
    with pytest.raises(ValueError, match="an alarm rule with an off-delay or a deadband"):
        plain.stream(state=state)


def test_a_stream_of_a_lagged_model_reaches_back_into_the_pushes_before(module, run):
    model = models(module)["2 lags, smoothed"]
    stream = model.stream()
    first = stream.push(run[:1])
    assert numpy.isnan(first.t2).all() and len(first) == 1
    second = stream.push(run[1:4])
    # Rows 2 and 3 of the run have their 2 samples before them; row 1 has not.
    assert numpy.isnan(second.t2[0]) and numpy.isfinite(second.t2[1:]).all()
    whole = model.monitor(run[:4])
    contributions = second.contributions(2)
    expected = whole.contributions(3)
    assert (contributions.q == expected.q).all() and (contributions.t2 == expected.t2).all()
    assert (second.residuals[1:] == whole.residuals[2:]).all()
    with pytest.raises(ValueError, match="sample 0 has no statistics: a model of 2 lags"):
        second.contributions(0)


def test_a_failed_push_leaves_the_stream_as_it_was(module, run):
    # Without the range check, which would take the overflowing value for a bad one.
    model = models(module)["2 lags, smoothed"].replace(quality=None)
    stream = model.stream()
    stream.push(run[:100])
    before = stream.state
    broken = run[100:200].copy()
    broken[40, 3] = 1e300
    with pytest.raises(ValueError, match="sample 40 overflow: point D is 1e"):
        stream.push(broken)
    assert stream.state == before
    resumed = stream.push(run[100:200])
    assert resumed.t2.tobytes() == model.monitor(run[:200]).t2[100:].tobytes()


def test_the_state_is_plain_json_of_what_the_stream_carries(module, run):
    model = models(module)["3 lags, smoothed, persistence 2"]
    stream = model.stream()
    stream.push(run[:50])
    state = stream.state.to_dict()
    assert json.loads(json.dumps(state, allow_nan=False)) == state
    assert state["seen"] == 50 and state["lags"] == 3 and state["smoothing"] == 0.05
    assert state["history"] == run[47:50].tolist()
    assert set(state["runs"]) == {"95", "99"}
    assert StreamState.from_dict(state) == stream.state


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s.update(lags=2), "it is of 2 lags, the model of 3"),
        (lambda s: s.update(points=5), "it is of 5 points, the model of 6"),
        (
            lambda s: s.update(smoothing=0.5),
            "it was smoothed with 0.5, the model smooths with 0.05",
        ),
        (lambda s: s.update(history=s["history"][1:]), "its history holds 2 rows where 3"),
        (lambda s: s.update(seen=-1), "the count of rows seen is -1, not a count"),
        (lambda s: s.pop("runs"), "it lacks runs"),
        (lambda s: s["runs"]["99"].update(q=1.5), "a run of alarms is 1.5"),
        (lambda s: s.update(smoothed=[1.0, "x"]), "a smoothed statistic is 'x'"),
        (
            lambda s: s.update(smoothed=[1.0, -899999.73]),
            r"a smoothed statistic is -899999.73 \(its q\)",
        ),
        (lambda s: s.update(seen=2**64), "the count of rows seen is 18446744073709551616, more"),
        (lambda s: s["runs"]["95"].update(t2=2**63), "a run of alarms is 9223372036854775808"),
    ],
)
def test_a_state_of_another_stream_is_refused(module, run, change, message):
    model = models(module)["3 lags, smoothed, persistence 2"]
    stream = model.stream()
    stream.push(run[:10])
    state = stream.state.to_dict()
    change(state)
    with pytest.raises(ValueError, match="not a stream state of this model: " + message):
        model.stream(state=state)


def test_a_model_loaded_without_lags_is_no_model_of_another_stream(module, run):
    lagged = models(module)["2 lags"]
    static = Model.from_record(lagged.record)
    assert static.n == 18 and static.rule.lags == 0
    with pytest.raises(ValueError, match="it is of 6 points, the model of 18"):
        static.stream(state=lagged.stream().state)
