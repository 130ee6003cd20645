"""The watch's loop on a replay clock that sleeps in no time, against a historian that fails
now and then: one line per outage, the missed span fetched afterwards, the same log as a run
without faults; samples that are not numbers logged as missing."""

import io
import math
import signal
import types

import numpy
import pytest
import requests

from pcatrain.cli.watching import Console
from pcatrain.live.board import Board, sample_entry
from pcatrain.live.clock import Grid
from pcatrain.live.engine import Engine
from pcatrain.live.session import UnitConfig, WatchConfig, build_watch
from pcatrain.live.signals import Signals, Stopped
from pcatrain.live.values import Replay
from pcatrain.live.watcher import Historian
from pcatrain.monitoring.model import Model
from pcatrain.timeutil import parse_stamp, sampling_grid

from .conftest import PLANT_POINTS, about

START, UNTIL = "2020-08-11 11:00:00", "2020-08-11 13:00:00"


class Historian_:
    """get_history_value on the plant itself; `faults` maps a call's number (from 1) to what
    that call does instead of answering: an exception to raise or a function of the answer."""

    def __init__(self, plant, faults=None):
        self.plant = plant
        self.faults = faults or {}
        self.calls = 0
        self.config = types.SimpleNamespace(_ZORV_IP="stand-in")

    def get_history_value(self, points, time, interval):
        self.calls += 1
        start, end = (parse_stamp(text) for text in time.split(","))
        times = sampling_grid(start, end, interval)
        answer = numpy.transpose([self.plant.values(tag, times) for tag in points.split(",")])
        fault = self.faults.get(self.calls)
        if isinstance(fault, Exception):
            raise fault
        return fault(answer) if fault else answer


def watch(tmp_path, plant_model, module, speed=600.0, signals=None, sinks=()):
    """Runs a replay from START to UNTIL, telling `sinks` too; (samples.csv, alarms.jsonl,
    stderr, board, naps)."""
    text = plant_model.read_text()
    model = Model.from_record(text, points=PLANT_POINTS)
    unit = UnitConfig(model, "m", text, PLANT_POINTS, str(tmp_path))
    config = WatchConfig(unit, 300000, Replay(START, speed), UNTIL)
    fake = {"now": 0.0}
    err = io.StringIO()
    console = Console("stand-in", io.StringIO(), err)
    built = build_watch(config, module, [console, *sinks], signals, monotonic=lambda: fake["now"])
    board = built.board
    naps = []

    def sleep(seconds):
        naps.append((seconds, board.status().outage))
        fake["now"] += seconds

    with built:
        built.run(sleep)
    return (
        (tmp_path / "samples.csv").read_text(),
        (tmp_path / "alarms.jsonl").read_text(),
        err.getvalue(),
        board,
        naps,
    )


def test_outages_are_one_line_each_and_leave_no_gap(tmp_path, plant, plant_model):
    clean = watch(tmp_path / "clean", plant_model, Historian_(plant))
    assert len(clean[0].splitlines()) == 1 + 25 and clean[1]  # the fault at 12:00 alarms
    faults = {
        3: requests.ConnectionError("connection refused"),
        4: requests.ConnectionError("connection refused"),
        5: requests.ReadTimeout("read timed out"),
        8: ValueError("the historian's answer holds a row that is not a [time, value] pair"),
        10: lambda answer: answer[:0],  # no samples at all
        12: lambda answer: [list(row) for row in answer] + [[1.0]],  # ragged
        14: lambda answer: numpy.vstack([answer, answer]),  # too many
    }
    faulty = watch(tmp_path / "faulty", plant_model, Historian_(plant, faults))
    assert faulty[0] == clean[0] and faulty[1] == clean[1]
    lines = faulty[2].splitlines()
    assert len(lines) == 5, lines
    assert "connection refused" in lines[0] and "no data since 2020-08-11 11:05:00" in lines[0]
    assert "not a [time, value] pair" in lines[1]
    assert (
        "answered 0 samples for the 1 instants" in lines[2]
        and "answered 2 samples for the 1 instants" in lines[4]
    )
    # The board says so while it lasts; the tries back off.
    outage_naps = [(seconds, outage) for seconds, outage in faulty[4] if outage]
    assert [seconds for seconds, _ in outage_naps[:3]] == [0.5, 1.0, 2.0]
    assert outage_naps[0][1].since == "2020-08-11 11:05:00"
    assert faulty[3].status().outage is None


def test_a_sink_is_told_of_committed_polls_and_of_each_outage_once(tmp_path, plant, plant_model):
    """The log is told first and commits: what a later sink is told is in the log already."""
    import json

    from pcatrain.live.sinks import Sink

    class Told(Sink):
        def __init__(self):
            self.heard = []

        def polled(self, poll):
            committed = json.loads((tmp_path / "watch.json").read_text())["last"]
            logged = (tmp_path / "samples.csv").read_text().splitlines()[-1].split(",")[0]
            assert committed == logged == poll.step.times[-1] == poll.state.last
            assert poll.samples.shape == (len(poll.step), len(PLANT_POINTS))
            self.heard.append(("polled", len(poll.step)))

        def outage_began(self, outage):
            self.heard.append(("began", outage.since))

        def outage_ended(self, outage):
            self.heard.append(("ended", outage.since))

    faults = {2: requests.ConnectionError("refused"), 3: requests.ReadTimeout("late")}
    told = Told()
    watch(tmp_path, plant_model, Historian_(plant, faults), sinks=[told])
    # One outage, after the first poll: it ends once the missed span is polled.
    kinds = [kind for kind, _ in told.heard]
    assert kinds[:4] == ["polled", "began", "polled", "ended"] and kinds.count("began") == 1
    assert told.heard[1] == ("began", "2020-08-11 11:00:00")
    assert told.heard[3] == ("ended", "2020-08-11 11:00:00")
    assert sum(count for kind, count in told.heard if kind == "polled") == 25


def test_a_stop_that_code_on_the_way_swallows_still_stops_the_watch(tmp_path, plant, plant_model):
    """SIGINT raises where the main thread is; code that clears every error of a callback
    (as native code may) loses that raise, and the loop must still stop."""

    class Swallowing(Historian_):
        def get_history_value(self, points, time, interval):
            if self.calls == 2:
                try:
                    signal.raise_signal(signal.SIGINT)
                except BaseException:
                    pass
            return super().get_history_value(points, time, interval)

    with pytest.raises(Stopped) as stopped:
        watch(tmp_path, plant_model, Swallowing(plant), signals=Signals())
    assert stopped.value.signum == signal.SIGINT
    # The poll whose fetch took the signal is logged; no other after it.
    assert len((tmp_path / "samples.csv").read_text().splitlines()) == 1 + 3


@pytest.mark.parametrize("bad", [math.nan, math.inf, None, "Bad Input"])
def test_values_that_are_not_numbers_are_missing_and_raise_no_alarm(
    tmp_path, plant, plant_model, bad
):
    def spoil(answer):
        # The module answers texts as numpy makes them of rows that mix texts and numbers.
        answer = answer.astype(str if isinstance(bad, str) else object)
        answer[:, 3] = bad  # TI201.PV, the faulty point
        return answer

    faults = {call: spoil for call in range(10, 20)}
    samples, alarms, err, board, _ = watch(tmp_path, plant_model, Historian_(plant, faults))
    rows = samples.splitlines()[1:]
    assert all(row.endswith(",,,,0,0,0") for row in rows[9:19]) and err == ""
    assert not any(row.endswith(",,,,0,0,0") for row in rows[:9] + rows[19:])
    assert [entry["q"] for entry in board.samples()][9:19] == [None] * 10


def test_the_drill_down_fetches_again_what_memory_no_longer_holds(plant, plant_model):
    from pcatrain.live.drilldown import DrillDown

    model = Model.from_record(plant_model.read_text(), points=PLANT_POINTS)
    engine = Engine(model)
    board = Board(about(model, window=1))
    grid = Grid(parse_stamp(START), 300.0)
    stamps = [START, "2020-08-11 11:05:00"]
    samples = Historian_(plant).get_history_value(",".join(PLANT_POINTS), ",".join(stamps), 300000)
    step = engine.push(stamps, samples)
    entries = [
        sample_entry(t, step.t2[i], step.q[i], step.phi[i], step.alarms[i])
        for i, t in enumerate(stamps)
    ]
    board.add_samples(entries, samples)
    fails = Historian_(plant, {1: requests.ConnectionError("refused")})
    drill = DrillDown(engine, board, Historian(fails, PLANT_POINTS, 300000), grid)
    with pytest.raises(LookupError, match="no longer in memory and the historian fails"):
        drill(START)
    kept = drill(stamps[1])  # still in memory
    fetched = drill(START)
    assert fetched["q"] == step.contributions_at(0)["q"].tolist()
    assert fetched["t2"] == step.contributions_at(0)["t2"].tolist() and fails.calls == 2
    assert kept["q"] == step.contributions_at(1)["q"].tolist()
    assert kept["points"] == PLANT_POINTS and len(kept["phi"]) == len(PLANT_POINTS)
    for stamp, why in [
        ("2020-08-11 11:02:00", "not an instant"),
        ("2020-08-11 11:10:00", "no sample"),
    ]:
        with pytest.raises(LookupError, match=why):
            drill(stamp)
