"""The watch over HTTP: the JSON API, the metrics, the events and the charting library served
from its package; loopback unless asked otherwise."""

import json
import math
import urllib.error
import urllib.request

import numpy
import pytest

from pcatrain.cli.common import UsageError
from pcatrain.cli.watch import dashboard_address
from pcatrain.live.board import Board, sample_entry
from pcatrain.live.engine import Step
from pcatrain.live.metrics import Metrics
from pcatrain.live.server import Dashboard, Listener
from pcatrain.live.values import AlarmEvent

from .conftest import about

EVENT = {
    "statistic": "q",
    "raised": "2020-08-11 00:05:00",
    "cleared": None,
    "peak": 3.0,
    "limit": 1.5,
    "leading": [["A", 0.7], ["B", 0.2], ["C", 0.1]],
}
LIMITS = {
    (s, level): value for s, value in (("t2", 9.0), ("q", 1.5), ("phi", None)) for level in (95, 99)
}


@pytest.fixture
def served(model):
    board = Board(about(model))
    metrics = Metrics(LIMITS)
    stamps = ["2020-08-11 00:00:00", "2020-08-11 00:05:00", "2020-08-11 00:10:00"]
    alarms = numpy.array([[0, 0, 0], [0, 1, 0], [0, 0, 0]], dtype=bool)
    step = Step(
        stamps,
        {
            "t2": numpy.array([1.0, 2.0, math.nan]),
            "q": numpy.array([0.5, 3.0, math.nan]),
            "phi": numpy.array([0.2, 2.5, math.nan]),
        },
        alarms,
        numpy.array([False, False, True]),
        [AlarmEvent.from_dict(EVENT)],
    )
    metrics.record(step)
    board.add_alarms(step.events)
    board.add_samples(
        [
            sample_entry(t, step.t2[i], step.q[i], step.phi[i], alarms[i])
            for i, t in enumerate(stamps)
        ],
        numpy.ones((3, 3)),
    )

    def contributions(stamp):
        if board.rows([stamp]) is None:
            raise LookupError("no sample at %s" % stamp)
        return {"time": stamp}

    listener = Listener(("127.0.0.1", 0))
    dashboard = Dashboard(listener, board, contributions, metrics).start()
    yield dashboard.url, board
    dashboard.stop()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.headers["Content-Type"], answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers["Content-Type"], error.read()


def test_samples_alarms_and_contributions(served):
    url, _ = served
    status, kind, body = get(url + "api/samples")
    assert status == 200 and kind.startswith("application/json")
    samples = json.loads(body)
    assert samples[1] == {
        "time": "2020-08-11 00:05:00",
        "t2": 2.0,
        "q": 3.0,
        "phi": 2.5,
        "alarms": [False, True, False],
    }
    assert samples[2]["q"] is None  # missing
    since = json.loads(get(url + "api/samples?since=2020-08-11%2000:05:00")[2])
    assert [s["time"] for s in since] == ["2020-08-11 00:10:00"]
    assert json.loads(get(url + "api/alarms")[2]) == [EVENT]
    assert get(url + "api/contributions?time=2020-08-11%2000:05:00")[0] == 200
    for path, status in [
        ("api/samples?since=yesterday", 400),
        ("api/contributions?time=x", 400),
        ("api/contributions?time=2020-08-12%2000:00:00", 404),
        ("nothing", 404),
        ("assets/../server.py", 404),
    ]:
        answer = get(url + path)
        assert answer[0] == status and "error" in json.loads(answer[2]), path
    request = urllib.request.Request(url + "api/alarms", data=b"{}", method="POST")
    with pytest.raises(urllib.error.HTTPError, match="405"):
        urllib.request.urlopen(request, timeout=10)


def test_metrics_in_the_prometheus_format(served):
    from prometheus_client.parser import text_string_to_metric_families

    status, kind, body = get(served[0] + "metrics")
    assert status == 200 and kind.startswith("text/plain")
    samples = {
        (s.name, tuple(sorted(s.labels.items()))): s.value
        for family in text_string_to_metric_families(body.decode())
        for s in family.samples
    }
    assert math.isnan(samples[("pcatrain_q", ())])  # the last sample is missing
    assert samples[("pcatrain_limit", (("level", "99"), ("statistic", "q")))] == 1.5
    assert math.isnan(samples[("pcatrain_limit", (("level", "99"), ("statistic", "phi")))])
    assert samples[("pcatrain_alarms_raised_total", (("statistic", "q"),))] == 1
    assert samples[("pcatrain_alarms_raised_total", (("statistic", "t2"),))] == 0
    assert samples[("pcatrain_missing_samples_total", ())] == 1
    assert samples[("pcatrain_last_sample_timestamp_seconds", ())] > 1.5e9


def test_the_page_its_library_and_its_events(served):
    url, board = served
    status, kind, page = get(url)
    assert status == 200 and b'src="/assets/plotly.min.js"' in page and b"//cdn" not in page
    status, kind, library = get(url + "assets/plotly.min.js")
    assert status == 200 and kind.startswith("text/javascript") and b"plotly.js" in library[:400]
    with urllib.request.urlopen(url + "events", timeout=10) as events:
        board.add_samples([sample_entry("2020-08-11 00:15:00", 1.0, 1.0, 1.0, [0, 0, 0])])
        lines = [events.readline() for _ in range(2)]
    assert lines[0] == b"event: update\n"
    change = json.loads(lines[1][len(b"data: ") :])
    assert [s["time"] for s in change["samples"]] == ["2020-08-11 00:15:00"]


@pytest.mark.parametrize(
    "text, remote, expected",
    [
        ("127.0.0.1:8090", False, ("127.0.0.1", 8090)),
        ("[::1]:0", False, ("::1", 0)),
        ("localhost:80", False, ("localhost", 80)),
        ("0.0.0.0:8090", True, ("0.0.0.0", 8090)),
        ("0.0.0.0:8090", False, "needs --remote-dashboard"),
        ("plant-host:8090", False, "needs --remote-dashboard"),
        ("127.0.0.1", False, "HOST:PORT"),
        ("127.0.0.1:70000", False, "HOST:PORT"),
    ],
)
def test_the_dashboard_listens_on_loopback_unless_asked(text, remote, expected):
    if isinstance(expected, tuple):
        assert dashboard_address(text, remote) == expected
    else:
        with pytest.raises(UsageError, match=expected):
            dashboard_address(text, remote)


def test_an_alarm_raised_and_cleared_within_one_poll_is_counted_once(plant, plant_model):
    """A poll that holds an alarm's raise and its clearing reports the alarm twice (raised,
    then cleared); the counter of raised alarms counts it once."""
    from pcatrain.live.engine import Engine
    from pcatrain.monitoring.model import Model
    from pcatrain.record import STATISTICS
    from pcatrain.timeutil import format_stamp, parse_stamp, sampling_grid

    from .conftest import PLANT_POINTS

    model = Model.from_record(plant_model.read_text(), points=PLANT_POINTS)
    times = sampling_grid(
        parse_stamp("2020-08-11 11:00:00"), parse_stamp("2020-08-11 16:00:00"), 3e5
    )
    samples = numpy.transpose([plant.values(tag, times) for tag in PLANT_POINTS])
    step = Engine(model).push([format_stamp(t) for t in times], samples)
    metrics = Metrics(model.limits)
    metrics.record(step)
    flags = step.alarms
    assert (flags[:-1] & ~flags[1:]).any()  # an alarm clears within the poll
    for column, statistic in enumerate(STATISTICS):
        runs = int(flags[0, column]) + int((flags[1:, column] & ~flags[:-1, column]).sum())
        counted = metrics.registry.get_sample_value(
            "pcatrain_alarms_raised_total", {"statistic": statistic}
        )
        assert counted == runs, statistic


def test_a_watch_whose_log_is_refused_closes_its_dashboard(model, tmp_path, monkeypatch):
    """The dashboard is bound before the log is opened, so that a taken address fails first;
    a refused log then leaves no listening socket behind."""
    from pcatrain.live import session
    from pcatrain.live.log import DurableLog, LogError, identity
    from pcatrain.live.values import UnitConfig, WatchConfig

    DurableLog(str(tmp_path), identity("other.json", "{}", model.points, 300000)).close()
    bound = []

    class Recorded(Listener):
        def __init__(self, address):
            super().__init__(address)
            bound.append(self)

    monkeypatch.setattr(session, "Listener", Recorded)
    unit = UnitConfig(model, "model.json", "{}x", model.points, str(tmp_path))
    config = WatchConfig(unit, 300000, dashboard=("127.0.0.1", 0))
    with pytest.raises(LogError, match="another model: other.json"):
        session.build_watch(config, module=None)
    assert len(bound) == 1 and bound[0].socket.fileno() == -1
