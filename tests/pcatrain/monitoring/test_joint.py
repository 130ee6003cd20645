"""A joint monitor of a smoothed dynamic PCA model and a canonical variate model under one
false-alarm budget."""

import json

import numpy
import pytest

import pcatrain
from pcatrain.monitoring.stream import Stream
from testbed.samples import autoregressive

GAINS = [0.9, 0.7, 0.5, 0.3]
POINTS = ["A", "B", "C", "D"]


@pytest.fixture(scope="module")
def data():
    training = autoregressive(2000, GAINS, seed=41)
    normal = [autoregressive(600, GAINS, seed=seed) for seed in (42, 43)]
    faulty = autoregressive(500, GAINS, seed=44)
    faulty[250:, 1] += 4.0
    return training, normal, faulty


def joint_of(data, rule):
    training, normal, _ = data
    members = [
        pcatrain.fit(training, components=3, lags=2, points=POINTS).configured(
            smoothing=0.2, **rule
        ),
        pcatrain.fit_cva(training, past=3, future=3, points=POINTS).configured(**rule),
    ]
    return pcatrain.combine(members, alarm_on=["q", "tr2"]).calibrate(normal, false_alarms=0.02)


@pytest.fixture(scope="module")
def joint(data):
    return joint_of(data, {})


# The members' alarm rules: the on-delay alone, and with an off-delay and a deadband.
@pytest.fixture(
    scope="module",
    params=[{}, {"persistence": 2, "off_delay": 4, "deadband": 0.1}],
    ids=["on-delay", "off-delay"],
)
def ruled(data, request):
    return joint_of(data, request.param)


def test_one_common_level_keeps_the_joint_alarm_within_the_budget(data, ruled):
    joint = ruled
    _, normal, faulty = data
    calibration = joint.calibration
    p = calibration.probability
    assert joint.statistics == ("q", "tr2")
    pooled = {}
    raised = measured = 0
    for run in normal:
        results = [Stream(m.replace(calibration=None)).push(run) for m in joint.members]
        for member, statistic in zip(results, joint.alarm_on):
            pooled.setdefault(statistic, []).append(getattr(member, statistic)[2:])
        on = [m.monitor(run) for m in joint.members]
        raised += (on[0].alarms(99)[:, 1] | on[1].alarms(99)[:, 1])[2:].sum()
        measured += len(run) - 2
    for member, statistic in zip(joint.members, joint.alarm_on):
        level = numpy.quantile(numpy.concatenate(pooled[statistic]), p)
        assert member.limits[(statistic, 99)] == level
        assert member.rule.calibration.probability == p
    assert raised / measured == calibration.achieved <= 0.02
    result = joint.monitor(faulty)
    members = result.members
    assert numpy.array_equal(
        result.alarm, members[0].alarms(99)[:, 1] | members[1].alarms(99)[:, 1]
    )
    assert numpy.array_equal(result.tr2, members[1].tr2, equal_nan=True)


def test_contributions_come_from_the_member_that_alarmed(data, joint):
    result = joint.monitor(data[2])
    alarms = result.alarms(99)
    for member in (0, 1):
        row = next(i for i in range(250, 500) if list(numpy.flatnonzero(alarms[i])) == [member])
        got = result.contributions(row)
        own = result.members[member].contributions(row)
        assert list(got.parts) == list(own.parts)
        for statistic in got.parts:
            assert numpy.array_equal(got.parts[statistic], own.parts[statistic])


def test_the_joint_file_and_a_split_stream_give_the_same_alarms(data, ruled, tmp_path):
    joint = ruled
    faulty = data[2]
    joint.save(tmp_path / "joint.json")
    loaded = pcatrain.load(tmp_path / "joint.json")
    assert loaded.statistics == joint.statistics
    assert loaded.calibration == joint.calibration
    whole = joint.monitor(faulty)
    assert numpy.array_equal(loaded.monitor(faulty).alarm, whole.alarm)
    stream = loaded.stream()
    first = stream.push(faulty[:260])
    state = json.loads(json.dumps(stream.state.to_dict()))
    second = loaded.stream(state=state).push(faulty[260:])
    assert numpy.array_equal(numpy.concatenate([first.alarm, second.alarm]), whole.alarm)
    text = str(whole.summary(fault_from=250))
    assert "alarm            any of       Q, T2r" in text


def test_members_must_watch_the_same_points(data):
    training = data[0]
    pca = pcatrain.fit(training, components=3, points=POINTS)
    cva = pcatrain.fit_cva(training[:, :3], past=2, future=2)
    renamed = pcatrain.fit_cva(training, past=2, future=2, points=["A", "B", "X", "D"])
    cases = [
        ([pca, cva], ["q", "tr2"], "model 1 has 4 points, model 2 has 3"),
        ([pca, renamed], ["q", "tr2"], "point 3 is C in model 1 and X in model 2"),
        ([pca, renamed], ["q"], "alarm_on names 1 statistics for 2 models"),
        ([pca, renamed], ["q", "t2"], "alarm_on names 't2', which is not a statistic"),
    ]
    for models, alarm_on, words in cases:
        with pytest.raises(ValueError, match=words):
            pcatrain.combine(models, alarm_on=alarm_on)
    with pytest.raises(ValueError, match=r"false_alarms must lie in \(0, 0.5\)"):
        pcatrain.combine([pca, pca], alarm_on=["q", "t2"]).calibrate(data[1], false_alarms=0.6)
