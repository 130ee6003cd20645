"""The model applied piece by piece: the same statistics, alarms and events as in one piece,
whatever the pieces and across a resumed state."""

import json
import math

import numpy
import pytest

from pcatrain.live.engine import Engine, contribution_shares
from pcatrain.live.values import EngineState
from pcatrain.timeutil import format_stamp
from tests.pcatrain.conftest import POINTS


@pytest.fixture
def samples(new_samples):
    """The shifted samples with a few that are not numbers."""
    samples = new_samples.copy()
    samples[[5, 201, 240], [0, 3, 2]] = [math.nan, math.inf, math.nan]
    return samples


def stamps(count):
    return [format_stamp(300.0 * i) for i in range(count)]


@pytest.fixture(
    params=["static", "persistence 3", "off-delay 4", "2 lags, smoothed, persistence 2"]
)
def watched(request, model, training):
    """The models a watch applies: a bare record's, ones with an alarm rule (an on-delay, an
    off-delay with a deadband), and a lagged, smoothed one with an alarm rule and limits
    calibrated for it."""
    import pcatrain

    if request.param == "static":
        return model
    if request.param == "persistence 3":
        return model.configured(persistence=3)
    if request.param == "off-delay 4":
        return model.configured(persistence=2, off_delay=4, deadband=0.1)
    lagged = pcatrain.fit(training[1], 0.9, points=POINTS, lags=2)
    return lagged.calibrate(training[1], smoothing=0.2, persistence=2)


def run(model, samples, cuts, through_json=False):
    """The steps of the samples pushed in pieces split at `cuts`; with `through_json` the engine
    is made anew from its state (as JSON) before every piece."""
    engine = Engine(model)
    times = stamps(len(samples))
    steps = []
    for begin, end in zip([0, *cuts], [*cuts, len(samples)]):
        if through_json:
            state = json.loads(json.dumps(engine.state.to_dict()))
            engine = Engine(model, EngineState.from_dict(state))
        steps.append(engine.push(times[begin:end], samples[begin:end]))
    return steps


def joined(steps):
    stats = {s: numpy.concatenate([getattr(step, s) for step in steps]) for s in ("t2", "q", "phi")}
    alarms = numpy.concatenate([step.alarms for step in steps])
    events = [json.dumps(event.to_dict()) for step in steps for event in step.events]
    return stats, alarms, sorted(events)


@pytest.mark.parametrize(
    "cuts, through_json",
    [([1, 2, 3, 150, 201, 202], False), (list(range(1, 300)), True), ([200], True)],
)
def test_pieces_give_what_one_piece_gives(watched, samples, cuts, through_json):
    whole = joined(run(watched, samples, []))
    pieces = joined(run(watched, samples, cuts, through_json))
    for s in ("t2", "q", "phi"):
        numpy.testing.assert_array_equal(pieces[0][s], whole[0][s])
    numpy.testing.assert_array_equal(pieces[1], whole[1])
    assert pieces[2] == whole[2]


# A lagged model's rows restart after a missing sample: the test after this one.
@pytest.mark.parametrize("watched", ["static", "persistence 3", "off-delay 4"], indirect=True)
def test_statistics_alarms_and_events_match_the_model(watched, samples):
    """The samples that are numbers, pushed as a stream, give the model's statistics; the
    missing ones are left out of it."""
    model = watched
    engine = Engine(model)
    step = engine.push(stamps(len(samples)), samples)
    good = numpy.isfinite(samples).all(axis=1)
    assert list(numpy.flatnonzero(~good)) == [5, 201, 240]
    result = model.monitor(samples[good])
    numpy.testing.assert_array_equal(step.q[good], result.q)
    numpy.testing.assert_array_equal(step.phi[good], result.phi)
    assert numpy.isnan(step.q[~good]).all() and not step.alarms[~good].any()
    numpy.testing.assert_array_equal(step.alarms[good], result.alarms(99))
    times = stamps(len(samples))
    q_alarm = step.alarms[:, 1]
    # Each Q event runs from an alarm after a sample without one to the next sample without one,
    # a missing sample neither raising nor clearing it.
    events = [e for e in step.events if e.statistic == "q" and e.cleared is None]
    assert events
    for event in events:
        raised = times.index(event.raised)
        assert q_alarm[raised] and (raised == 0 or not q_alarm[raised - 1] or not good[raised - 1])
        cleared = [e for e in step.events if e.key == event.key][-1]
        end = times.index(cleared.cleared) if cleared.cleared else len(times)
        assert all(q_alarm[i] or not good[i] for i in range(raised, end))
        assert event.peak == step.q[raised]
        active = {e.statistic: e for e in engine.state.active}
        final = cleared if cleared.cleared else active["q"]
        assert final.peak == numpy.nanmax(step.q[raised:end])
        assert event.limit == model.limits[("q", 99)]
        if cleared.cleared:
            assert not q_alarm[end] and good[end]
        ranked = result.contributions(int(good[:raised].sum())).ranked("q")
        assert [p for p, _ in event.leading] == [p for p, _, _ in ranked[:3]]


@pytest.mark.parametrize("smoothing", [None, 0.2])
def test_a_missing_sample_restarts_a_lagged_models_rows(training, samples, smoothing):
    """After a missing sample the next L samples have no statistics and raise no alarm (their
    lags would reach across the gap); the rows after them are those of the samples after the
    gap monitored alone, and smoothing goes on from its value before the gap."""
    import pcatrain

    lagged = pcatrain.fit(training[1], 0.9, points=POINTS, lags=2)
    model = lagged.calibrate(training[1], smoothing=smoothing)
    gap = 201  # one of the fixture's missing samples; the next is 240
    step = Engine(model).push(stamps(len(samples)), samples)
    assert numpy.isnan(step.q[gap : gap + 3]).all() and not step.alarms[gap : gap + 3].any()
    assert numpy.isfinite(step.q[gap + 3 : 240]).all()
    if smoothing is None:
        after = model.monitor(samples[gap + 1 : 240])
        numpy.testing.assert_array_equal(step.q[gap + 1 : 240], after.q)
        numpy.testing.assert_array_equal(step.t2[gap + 1 : 240], after.t2)
        numpy.testing.assert_array_equal(step.alarms[gap + 1 : 240], after.alarms(99))
    else:
        raw = lagged.monitor(samples[gap + 1 : 240]).q[2]
        expected = smoothing * raw + (1 - smoothing) * step.q[gap - 1]
        assert step.q[gap + 3] == pytest.approx(expected, rel=1e-12)


def test_phi_shares_weigh_both_parts_and_add_up(model, samples):
    found = model.monitor(samples[200:201]).contributions(0)
    limits = {"q": model.limits[("q", 99)], "t2": model.limits[("t2", 99)]}
    shares = contribution_shares(found, "phi", limits)
    assert sum(share for _, share in shares) == pytest.approx(1.0)
    assert shares[0][0] == POINTS[2]  # the shifted point
    assert Engine(model).contributions(samples[5]) is None
    # The dashboard is sent the shares the summaries rank.
    sent = Engine(model).answer("2020-08-11 00:00:00", found.parts)["shares"]
    assert sent["phi"] == [list(pair) for pair in shares]
    for statistic in ("q", "t2"):
        assert sent[statistic] == [[p, share] for p, _, share in found.ranked(statistic)]
