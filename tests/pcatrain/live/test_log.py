"""The durable log: what a crash leaves beyond the committed state is cut off on opening, and a
folder that holds another watch's log is refused."""

import json
import os

import numpy
import pytest

from pcatrain.live import log as durable
from pcatrain.live.engine import Step
from pcatrain.live.log import HEADER, DurableLog, LogError, identity
from pcatrain.live.values import AlarmEvent, WatchState

WANTED = identity("plant.json", '{"Model_info": {}}', ["A", "B"], 300000, 1)
EVENT = {
    "statistic": "q",
    "raised": "2020-08-11 00:05:00",
    "cleared": None,
    "peak": 2.0,
    "limit": 1.0,
    "leading": [["A", 0.75], ["B", 0.25]],
}


def step(stamps, missing=(), q_alarms=()):
    m = len(stamps)
    values = numpy.arange(1.0, m + 1) / 3.0
    flags = numpy.zeros((m, 3), dtype=bool)
    flags[list(q_alarms), 1] = True
    return Step(
        stamps,
        {"t2": values, "q": values * 2, "phi": values * 3},
        flags,
        numpy.array([i in missing for i in range(m)]),
        [],
    )


def stamp(minutes):
    return "2020-08-11 %02d:%02d:00" % divmod(minutes, 60)


def committed_log(folder):
    """A log with two committed polls (the second with an event and a missing sample)."""
    log = DurableLog(str(folder), WANTED)
    log.append(step([stamp(0)]), [])
    log.commit(WatchState(stamp(0)))
    log.append(
        step([stamp(5), stamp(10)], missing=[1], q_alarms=[0]), [AlarmEvent.from_dict(EVENT)]
    )
    log.commit(WatchState(stamp(10)))
    log.close()
    return (folder / "samples.csv").read_bytes(), (folder / "alarms.jsonl").read_bytes()


def test_rows_are_written_as_the_header_says(tmp_path):
    samples, alarms = committed_log(tmp_path)
    lines = samples.decode().splitlines()
    assert lines[0] == HEADER
    assert lines[1] == "2020-08-11 00:00:00,%r,%r,%r,0,0,0" % (1 / 3, 2 / 3, 1.0)
    assert lines[2].endswith(",0,1,0") and lines[3] == "2020-08-11 00:10:00,,,,0,0,0"
    assert json.loads(alarms) == EVENT


CLEARED = json.dumps(dict(EVENT, cleared=stamp(15))) + "\n"


@pytest.mark.parametrize(
    "samples_tail, alarms_tail",
    [
        ("2020-08-11 00:15:00,0.5,1.0,1.", ""),  # torn in a sample row
        ("2020-08-11 00:1", ""),  # torn in a time stamp
        ("2020-08-11 00:15:00,0.5,1,1.5,0,1,0\n", CLEARED),  # a poll never committed
        ("2020-08-11 00:15:00,0.5,1,1.5,0,1,0\n", CLEARED[:40]),  # ... torn in its event
        ("", CLEARED),  # killed between the event and the samples
        ("\x00\x00\x00\x00\n", ""),  # a block of zeros a crash left
    ],
)
def test_what_lies_beyond_the_state_is_cut_off(tmp_path, samples_tail, alarms_tail):
    samples, alarms = committed_log(tmp_path)
    with open(tmp_path / "samples.csv", "a") as handle:
        handle.write(samples_tail)
    with open(tmp_path / "alarms.jsonl", "a") as handle:
        handle.write(alarms_tail)
    log = DurableLog(str(tmp_path), WANTED)
    assert log.state.last == stamp(10)
    assert (tmp_path / "samples.csv").read_bytes() == samples
    assert (tmp_path / "alarms.jsonl").read_bytes() == alarms
    # and the log goes on from there
    log.append(step([stamp(15)]), [])
    log.close()
    assert (tmp_path / "samples.csv").read_text().splitlines()[-1].startswith(stamp(15) + ",")


@pytest.mark.parametrize(
    "name, tail, message",
    [
        (
            "samples.csv",
            "a note\n2020-08-11 00:15:00,0.5,1,1.5,0,1,0\n",
            "samples.csv: line 5 is not a row of samples: 'a note'",
        ),
        ("samples.csv", "2020-08-11 00:15:00,0.5,1,1.5,0,1,0\r\n", r"line 5 .*0,1,0\\r'"),
        ("alarms.jsonl", "[1, 2]\n", r"alarms.jsonl: line 2 is not an alarm event: '\[1, 2\]'"),
    ],
)
def test_beyond_the_state_only_the_log_s_own_lines_are_cut(tmp_path, name, tail, message):
    committed_log(tmp_path)
    with open(tmp_path / name, "a", newline="") as handle:
        handle.write(tail)

    def contents():  # of the log's files (the lock names its last holder)
        files = [path for path in tmp_path.iterdir() if path.name != "watch.lock"]
        return {path.name: path.read_bytes() for path in files}

    before = contents()
    with pytest.raises(LogError, match=message):
        DurableLog(str(tmp_path), WANTED)
    assert contents() == before and len(before) == 3


def test_a_log_read_in_small_blocks(tmp_path, monkeypatch):
    committed_log(tmp_path)
    monkeypatch.setattr(durable, "_BLOCK", 3)
    log = DurableLog(str(tmp_path), WANTED)
    assert [row[0] for row in log.recent_samples(2)] == [stamp(5), stamp(10)]
    assert numpy.isnan(log.recent_samples(1)[0][1])
    assert log.recent_alarms(10) == [AlarmEvent.from_dict(EVENT)]
    log.close()


@pytest.mark.parametrize(
    "change, named",
    [
        (dict(sha256="0" * 64, model="other.json"), "another model: plant.json"),
        (dict(points=["A", "C"]), "--points A,B, not A,C"),
        (dict(interval_ms=60000), "--interval 300000 ms, not 60000 ms"),
        (dict(persistence=3), "--persistence 1, not 3"),
        (dict(lags=2, smoothing=0.2), "--lags 0, not 2"),
        # A log kept before the off-delay is one of an off-delay of 1.
        (dict(off_delay=6), "--off-delay 1, not 6"),
        (dict(deadband=0.1), "--deadband 0.0, not 0.1"),
    ],
)
def test_the_log_of_another_watch_is_refused(tmp_path, change, named):
    committed_log(tmp_path)
    with pytest.raises(LogError, match=named.replace(".", r"\.")):
        DurableLog(str(tmp_path), dict(WANTED, **change))


def test_a_damaged_folder_is_refused(tmp_path):
    committed_log(tmp_path)
    state = json.loads((tmp_path / "watch.json").read_text())
    (tmp_path / "watch.json").write_text(json.dumps(dict(state, last=stamp(30))))
    with pytest.raises(LogError, match="ends at 2020-08-11 00:10:00 but the watch's state at"):
        DurableLog(str(tmp_path), WANTED)
    (tmp_path / "watch.json").unlink()
    with pytest.raises(LogError, match="without its watch.json"):
        DurableLog(str(tmp_path), WANTED)


def test_a_folder_is_one_open_log_s_until_it_is_closed(tmp_path):
    first = DurableLog(str(tmp_path), WANTED)
    with pytest.raises(LogError, match="is in use by the watch of pid %d, started " % os.getpid()):
        DurableLog(str(tmp_path), WANTED)
    with pytest.raises(LogError, match="in use"):  # a refusal for another reason holds nothing
        DurableLog(str(tmp_path), dict(WANTED, persistence=3))
    first.close()
    with pytest.raises(LogError, match="--persistence"):
        DurableLog(str(tmp_path), dict(WANTED, persistence=3))
    DurableLog(str(tmp_path), WANTED).close()


RUNS = {"t2": 0, "q": 1, "phi": 0}
STREAM = {
    "points": 2,
    "lags": 0,
    "smoothing": None,
    "seen": 3,
    "history": [],
    "smoothed": None,
    "runs": {"95": RUNS, "99": RUNS},
}
RESUME = {
    "grid": {"origin": 19267200.0, "step": 300.0},
    "next": 3,
    "engine": {"stream": STREAM, "active": {"q": EVENT}},
}


def test_the_committed_state_reads_back_as_it_was_written(tmp_path):
    committed_log(tmp_path)
    path = tmp_path / "watch.json"
    kept = json.loads(path.read_text())
    # As the watch writes it: what it commits, then what makes it this watch's.
    written = json.dumps(dict(last=kept["last"], **RESUME, format=1, identity=kept["identity"]))
    path.write_text(written)
    log = DurableLog(str(tmp_path), WANTED)
    assert log.state.next_index == 3 and log.state.engine.active == (AlarmEvent.from_dict(EVENT),)
    log.commit(log.state)
    log.close()
    assert path.read_text() == written


@pytest.mark.parametrize(
    "change, why",
    [
        (dict(next="3"), "its next instant is '3'"),
        (dict(grid={"origin": 0.0}), "not a sampling grid"),
        (dict(engine=None), "it lacks its stream or its alarms in force"),
        (dict(engine={"stream": STREAM, "active": {"q": dict(EVENT, cleared=stamp(5))}}), "force"),
        (dict(engine={"stream": STREAM, "active": {"t2": EVENT}}), "its alarms in force"),
        (dict(engine={"stream": STREAM, "active": {"q": dict(EVENT, peak="high")}}), "peak"),
        (dict(engine={"stream": dict(STREAM, seen=-1), "active": {}}), "rows seen is -1"),
    ],
)
def test_a_committed_state_read_wrongly_is_refused(tmp_path, change, why):
    committed_log(tmp_path)
    path = tmp_path / "watch.json"
    path.write_text(json.dumps(dict(json.loads(path.read_text()), **dict(RESUME, **change))))
    with pytest.raises(LogError, match="watch.json is not the state of a watch: .*" + why):
        DurableLog(str(tmp_path), WANTED)


def test_a_registry_unit_s_versions_are_cut_and_refused_as_its_other_lines(tmp_path):
    """versions.jsonl keeps the versions taken up by committed polls, loses one taken up by a
    poll never committed, and a line that is no version taken up is refused, file untouched."""
    from pcatrain.live.log import following
    from pcatrain.live.values import ModelSwitch

    wanted = following("unit column", str(tmp_path / "registry"), "column", ["A"], 300000, {})
    folder = tmp_path / "unit"
    log = DurableLog(str(folder), wanted)
    log.append_switch(ModelSwitch(1, "ab" * 32, stamp(0)))
    log.append(step([stamp(0)]), [])
    log.commit(WatchState(stamp(0)))
    log.append_switch(ModelSwitch(2, "cd" * 32, stamp(5), previous=1))  # never committed
    log.close()
    log = DurableLog(str(folder), wanted)
    assert [switch.version for switch in log.switches()] == [1]
    log.close()
    path = folder / "versions.jsonl"
    kept = path.read_bytes()
    path.write_bytes(kept + b'{"version": 2, "first": "soon"}\n')
    with pytest.raises(LogError, match=r"versions.jsonl: line 2 is not a model's switch: .*soon"):
        DurableLog(str(folder), wanted)
    assert path.read_bytes() == kept + b'{"version": 2, "first": "soon"}\n'
