"""The watch over HTTP: the JSON API, the metrics, the events and the charting library served
from its package; loopback unless asked otherwise."""

import datetime
import io
import json
import math
import types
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


@pytest.mark.parametrize(
    "path, expected",
    [
        ("api/samples?since=2020-8-11%2000:00:00", ["2020-08-11 00:05:00", "2020-08-11 00:10:00"]),
        ("api/samples?since=%202020-08-11%200:5:0%20", ["2020-08-11 00:10:00"]),
        ("api/samples?since=2020-08-11%2000:10:00", []),
        ("api/contributions?time=2020-8-11%200:5:0", "2020-08-11 00:05:00"),
    ],
)
def test_loosely_written_stamps_are_read_as_times_not_compared_as_text(served, path, expected):
    status, _, body = get(served[0] + path)
    assert status == 200, body
    found = json.loads(body)
    assert (found["time"] if isinstance(found, dict) else [s["time"] for s in found]) == expected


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


def with_host(url, path, hosts, method="GET"):
    """(status, decoded JSON or None) of a request whose Host headers are `hosts`."""
    from http.client import HTTPConnection
    from urllib.parse import urlsplit

    address = urlsplit(url)
    connection = HTTPConnection(address.hostname, address.port, timeout=10)
    try:
        connection.putrequest(method, path, skip_host=True)
        for host in hosts:
            connection.putheader("Host", host)
        connection.endheaders()
        answer = connection.getresponse()
        body = answer.read()
        if answer.headers["Content-Type"].startswith("application/json"):
            return answer.status, json.loads(body)
        return answer.status, None
    finally:
        connection.close()


def test_only_the_served_host_names_are_answered(model):
    """A page of another site rebound to the watch's address (DNS rebinding) names its own
    host: it is refused on every route, whatever the method. The served address, `localhost`
    for a loopback one and the names allowed are answered, on the served port."""
    board = Board(about(model))
    listener = Listener(("127.0.0.1", 0), allowed_hosts=("plant.example", "proxy.example:443"))
    dashboard = Dashboard(listener, board, lambda stamp: {}, Metrics(LIMITS)).start()
    port = listener.server_address[1]
    try:
        for hosts, status in [
            (["127.0.0.1:%d" % port], 200),
            (["localhost:%d" % port], 200),
            (["LocalHost.:%d" % port], 200),
            (["plant.example"], 200),
            (["plant.example:8443"], 200),
            (["proxy.example:443"], 200),
            (["proxy.example"], 421),
            (["attacker.example"], 421),
            (["attacker.example:%d" % port], 421),
            (["127.0.0.1:%d" % (port + 1)], 421),
            (["127.0.0.1"], 421),
            (["localhost:%d@attacker.example" % port], 400),
            ([], 400),
            (["127.0.0.1:%d" % port, "attacker.example"], 400),
        ]:
            # (The event stream of an answered host would not end: it is followed elsewhere.)
            paths = ["/api/samples", "/", "/metrics", "/assets/dashboard.js"]
            for path in paths + (["/events"] if status != 200 else []):
                found = with_host(dashboard.url, path, hosts)
                assert found[0] == status, (hosts, path, found)
                if status != 200:
                    assert found[1]["error"] and "\n" not in found[1]["error"], (hosts, path)
            assert with_host(dashboard.url, "/api/alarms", hosts, "POST")[0] == (
                405 if status == 200 else status
            ), hosts
    finally:
        dashboard.stop()


# What the names of the table below resolve to, whatever this machine's resolver says.
RESOLVED = {
    "localhost": ["127.0.0.1", "::1"],
    "loop.example": ["127.0.0.2"],
    "split.example": ["127.0.0.1", "192.0.2.7"],
    "plant-host": ["192.0.2.8"],
}


@pytest.mark.parametrize(
    "text, remote, expected",
    [
        ("127.0.0.1:8090", False, ("127.0.0.1", 8090)),
        ("[::1]:0", False, ("::1", 0)),
        ("[::ffff:127.0.0.1]:0", False, ("::ffff:127.0.0.1", 0)),
        ("localhost:80", False, ("localhost", 80)),
        ("loop.example:80", False, ("loop.example", 80)),
        ("0.0.0.0:8090", True, ("0.0.0.0", 8090)),
        ("split.example:8090", True, ("split.example", 8090)),
        ("0.0.0.0:8090", False, "needs --remote-dashboard"),
        ("plant-host:8090", False, "needs --remote-dashboard"),
        ("split.example:8090", False, r"resolves to 192\.0\.2\.7\).*needs --remote-dashboard"),
        ("nowhere.invalid:8090", False, "cannot resolve nowhere.invalid"),
        ("127.0.0.1", False, "HOST:PORT"),
        ("127.0.0.1:70000", False, "HOST:PORT"),
    ],
)
def test_the_dashboard_listens_on_loopback_unless_asked(text, remote, expected, monkeypatch):
    """A name is loopback when every address it resolves to is, not by its spelling."""
    import socket

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        if host not in RESOLVED:
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return [
            (socket.AF_INET6 if ":" in a else socket.AF_INET, type, proto, "", (a, 0))
            for a in RESOLVED[host]
        ]

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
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
        def __init__(self, address, allowed_hosts=()):
            super().__init__(address, allowed_hosts)
            bound.append(self)

    monkeypatch.setattr(session, "Listener", Recorded)
    unit = UnitConfig(model, "model.json", "{}x", model.points, str(tmp_path))
    config = WatchConfig(unit, 300000, dashboard=("127.0.0.1", 0))
    with pytest.raises(LogError, match="another model: other.json"):
        session.build_watch(config, module=None)
    assert len(bound) == 1 and bound[0].socket.fileno() == -1


class PlantHistorian:
    """get_history_value on the simulated plant itself, in this process."""

    def __init__(self, plant):
        self.plant = plant
        self.config = types.SimpleNamespace(_ZORV_IP="stand-in")

    def get_history_value(self, points, time, interval):
        from pcatrain.timeutil import parse_stamp, sampling_grid

        start, end = (parse_stamp(text) for text in time.split(","))
        times = sampling_grid(start, end, interval)
        return numpy.transpose([self.plant.values(tag, times) for tag in points.split(",")])


@pytest.fixture
def lagged_watch(plant, plant_monitor, tmp_path):
    """(dashboard URL, the console's standard error) of a watch of a monitor of 2 lags that
    has logged 11:00 to 11:30 on a replay clock, its first two samples without statistics."""
    from pcatrain.cli.watching import Console
    from pcatrain.live.session import Replay, UnitConfig, WatchConfig, build_watch
    from pcatrain.monitoring.model import Model

    from .conftest import PLANT_POINTS

    model = Model.load(str(plant_monitor))
    unit = UnitConfig(model, "m", plant_monitor.read_text(), PLANT_POINTS, str(tmp_path))
    config = WatchConfig(
        unit,
        300000,
        Replay("2020-08-11 11:00:00", 600.0),
        "2020-08-11 11:30:00",
        dashboard=("127.0.0.1", 0),
    )
    now = {"seconds": 0.0}
    err = io.StringIO()
    console = Console("stand-in", io.StringIO(), err)
    built = build_watch(config, PlantHistorian(plant), [console], monotonic=lambda: now["seconds"])

    def sleep(seconds):
        now["seconds"] += seconds

    with built:
        built.run(sleep)
        yield built.server.url, err


def test_the_contributions_at_a_sample_without_statistics_are_refused_with_a_reason(
    lagged_watch,
):
    """A lagged model's first samples are logged without statistics: the drill-down says so
    (409), and the console hears of no failed request."""
    url, err = lagged_watch
    samples = json.loads(get(url + "api/samples")[2])
    assert [s["q"] is None for s in samples[:3]] == [True, True, False]
    for stamp in ("2020-08-11%2011:00:00", "2020-08-11%2011:05:00"):
        status, kind, body = get(url + "api/contributions?time=" + stamp)
        assert status == 409 and kind.startswith("application/json"), body
        assert "without statistics" in json.loads(body)["error"]
    assert get(url + "api/contributions?time=2020-08-11%2011:10:00")[0] == 200
    assert err.getvalue() == ""


ROUTES = ["/", "/api/status", "/api/samples", "/api/alarms", "/api/contributions", "/metrics"]
ODD_PATHS = ["/assets/", "/assets/../server.py", "//api/status", "/api/samples/", "/%zz", "/\u00e9"]


def _stamp(moment, padded, spaced):
    """A time stamp as the log writes it, or with its fields unpadded; spaces around."""
    form = "%04d-%02d-%02d %02d:%02d:%02d" if padded else "%d-%d-%d %d:%d:%d"
    fields = (moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)
    return (" %s " if spaced else "%s") % (form % fields)


@pytest.fixture
def fuzzed_queries():
    from hypothesis import strategies as st

    moments = st.datetimes(
        min_value=datetime.datetime(1, 1, 1), max_value=datetime.datetime(9999, 12, 31)
    )
    # The instants around those logged, from 11:00 to 11:30.
    around = st.integers(-3, 12).map(
        lambda k: datetime.datetime(2020, 8, 11, 11) + datetime.timedelta(minutes=5 * k)
    )
    stamps, near = (
        st.builds(_stamp, found, st.booleans(), st.booleans()) for found in (moments, around)
    )
    values = st.one_of(near, stamps, st.text(max_size=30), st.sampled_from(["%zz", "%00", "%ff"]))
    keys = st.sampled_from(["since", "time", "since", "time", "x", ""])
    pairs = st.lists(st.tuples(keys, values), max_size=4)
    paths = st.one_of(
        st.sampled_from(ROUTES[1:5]),
        st.sampled_from(ROUTES + ODD_PATHS),
        st.text(max_size=20).map("/".__add__),
    )
    return st.tuples(paths, pairs)


def test_odd_requests_are_each_answered_in_one_line_and_none_fails(lagged_watch, fuzzed_queries):
    """Whatever the path and the query, every request gets an answer: the page, JSON, or a
    4xx with a one-line JSON error; never a dropped connection, a 5xx or a failure told."""
    from http.client import HTTPConnection
    from urllib.parse import quote, urlsplit

    from hypothesis import given

    from tests.support.fuzz import FUZZ

    url, err = lagged_watch
    address = urlsplit(url)

    @FUZZ
    @given(fuzzed_queries)
    def answered(request):
        path, pairs = request
        query = "&".join(
            "%s=%s" % (quote(key), value if value.startswith("%") else quote(value))
            for key, value in pairs
        )
        target = quote(path, safe="/%") + ("?" + query if pairs else "")
        connection = HTTPConnection(address.hostname, address.port, timeout=30)
        try:
            connection.request("GET", target)
            answer = connection.getresponse()
            body = answer.read()
        finally:
            connection.close()
        assert answer.status < 500, (target, answer.status, body)
        if answer.status >= 400:
            assert answer.headers["Content-Type"].startswith("application/json"), target
            error = json.loads(body)["error"]
            assert error and "\n" not in error, target

    answered()
    assert err.getvalue() == ""


def test_a_request_trickled_a_byte_at_a_time_is_cut_off(served, monkeypatch):
    """A client that sends its headers a byte at a time, each well within the socket's
    time-out, is cut off once the request has taken its time in all; a request sent at once
    is answered as before."""
    import select
    import socket
    from urllib.parse import urlsplit

    from pcatrain.live import server

    monkeypatch.setattr(server._Handler, "request_seconds", 1.0, raising=False)
    url, _ = served
    address = urlsplit(url)
    trickler = socket.create_connection((address.hostname, address.port), timeout=10)
    closed = False
    try:
        trickler.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        for _ in range(600):  # 30 s of trickling
            if select.select([trickler], [], [], 0.05)[0]:
                closed = trickler.recv(100) == b""
                break
            try:
                trickler.sendall(b"X")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
    finally:
        trickler.close()
    assert closed
    assert get(url + "api/status")[0] == 200
