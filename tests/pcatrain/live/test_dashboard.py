"""The dashboard in a real browser while a watch replays the plant's fault: the charts fill
with the samples, an alarm appears in the list when the fault starts, a click on it shows the
points' contributions with the stepped point first, an outage of the historian shows "no
data since" until it answers again, and a restart of the watch leaves no hole in the charts.

The historian and the dashboard keep their addresses through the outage and the restart: the
historian fails its answers instead of closing, and the dashboard's port lies outside the
range the kernel hands out meanwhile."""

import re
import subprocess
import threading

import pytest

from pcatrain.sim.server import PlantServer
from pcatrain.timeutil import parse_stamp
from tests.support.browser import browser  # noqa: F401 (a fixture)
from tests.support.command_line import command
from tests.support.network import port_to_reuse

from .conftest import FAULT_STAMP, PLANT_POINTS

CHARTS = "document.getElementById('charts')"


class Historian:
    """The plant's samples, or while `out` is set none: every request of the historian fails
    (its server answers 500) until it is cleared."""

    def __init__(self, plant):
        self.plant = plant
        self.out = threading.Event()

    def __getattr__(self, name):
        if self.out.is_set():
            raise RuntimeError("the historian is out")
        return getattr(self.plant, name)


def start_watch(args, cwd, port=0):
    """(process, dashboard URL) of a watch started with `args` and the dashboard's port (by
    default one the system picks)."""
    child = subprocess.Popen(
        command("watch", *args, "--dashboard", "127.0.0.1:%d" % port),
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    for line in child.stdout:
        found = re.search(r"dashboard\s+(http://\S+)", line)
        if found:
            return child, found.group(1)
    raise AssertionError(child.stderr.read())


@pytest.fixture
def watching(plant, plant_model, tmp_path):
    """(dashboard URL, what runs) of a watch replaying from 11:00 at 1200x; what runs holds
    the historian, its server, the dashboard's port and the watch's process, which the test
    may replace."""
    historian = Historian(plant)
    server = PlantServer(historian).start()
    args = [
        plant_model,
        "--zorv",
        server.zorv_ip,
        "--points",
        ",".join(PLANT_POINTS),
        "--from",
        "2020-08-11 11:00:00",
        "--speed",
        "1200",
        "--state",
        tmp_path / "state",
        "--allowed-host",
        "board.plant.example",
    ]
    running = {"historian": historian, "args": args, "cwd": tmp_path, "port": port_to_reuse()}
    try:
        running["watch"], url = start_watch(args, tmp_path, running["port"])
        yield url, running
    finally:
        running["watch"].terminate()
        running["watch"].communicate(timeout=30)
        server.stop()


def test_the_watch_answers_its_own_and_the_allowed_host_names_only(watching):
    from http.client import HTTPConnection
    from urllib.parse import urlsplit

    address = urlsplit(watching[0])
    for host, status in [
        ("127.0.0.1:%d" % address.port, 200),
        ("board.plant.example", 200),
        ("attacker.example", 421),
        ("attacker.example:%d" % address.port, 421),
    ]:
        connection = HTTPConnection(address.hostname, address.port, timeout=30)
        try:
            connection.request("GET", "/api/status", headers={"Host": host})
            answer = connection.getresponse()
            answer.read()
            assert answer.status == status, host
        finally:
            connection.close()


def test_the_dashboard_follows_the_watch(browser, watching):  # noqa: F811
    url, running = watching
    page = browser.new_page(viewport={"width": 1500, "height": 860})
    errors = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(url)
    page.wait_for_function("%s.data && %s.data[0].x.length >= 5" % (CHARTS, CHARTS))
    axes = page.evaluate(
        "[1, 2, 3].map((i) => %s.layout['yaxis' + (i > 1 ? i : '')].type)" % CHARTS
    )
    assert axes == ["log", "log", "log"]
    limits = page.evaluate("%s.data.filter((t) => /^9[59]%% limit$/.test(t.name)).length" % CHARTS)
    assert limits == 5  # 99% of T², Q and φ, 95% of T² and Q

    row = "#alarms tbody tr[data-raised='%s'][data-statistic='q']" % FAULT_STAMP
    page.wait_for_selector(row, timeout=30_000)
    page.click(row)
    page.wait_for_selector("#contributions[data-time='%s'] .plot-container" % FAULT_STAMP)
    bars = page.evaluate("document.getElementById('contributions').data[0].y")
    assert bars[-1] == "TI201.PV"  # the longest bar, drawn on top
    assert "Contributions to Q at %s" % FAULT_STAMP in page.inner_text("#contributions-title")

    # A click on a sample of the Q chart shows the contributions there.
    page.evaluate(
        "(() => { const gd = %s; const i = gd.data.findIndex((t) => t.meta === 'q');"
        " gd.emit('plotly_click', {points: [{customdata: gd.data[i].customdata[2],"
        " data: gd.data[i]}]}); })()" % CHARTS
    )
    page.wait_for_selector("#contributions[data-time='2020-08-11 11:10:00']")

    running["historian"].out.set()
    page.wait_for_selector("#nodata:not([hidden])", timeout=30_000)
    assert page.inner_text("#nodata").startswith("no data since 2020-08-11 ")
    count = page.evaluate("%s.data[0].x.length" % CHARTS)
    running["historian"].out.clear()
    page.wait_for_selector("#nodata", state="hidden", timeout=60_000)
    page.wait_for_function("%s.data[0].x.length > %d" % (CHARTS, count))

    # The watch restarted on the same address: the page says it is gone, then catches up,
    # every sample once and in order.
    running["watch"].terminate()
    running["watch"].communicate(timeout=30)
    page.wait_for_selector("#nodata:not([hidden])", timeout=30_000)
    assert "the watch does not answer" in page.inner_text("#nodata")
    count = page.evaluate("%s.data[0].x.length" % CHARTS)
    running["watch"], _ = start_watch(running["args"], running["cwd"], running["port"])
    page.wait_for_selector("#nodata", state="hidden", timeout=60_000)
    page.wait_for_function("%s.data[0].x.length > %d" % (CHARTS, count + 5))
    shown = page.evaluate("%s.data[0].x" % CHARTS)
    assert shown == sorted(set(shown)) and shown[0] == "2020-08-11 11:00:00"
    assert len(shown) == 1 + (parse_stamp(shown[-1]) - parse_stamp(shown[0])) / 300
    assert errors == []


def test_the_page_keeps_the_watchs_window_and_reads_each_answer_once(
    browser,  # noqa: F811
    plant,
    plant_model,
    tmp_path,
):
    """With --window 5 the charts hold the last 5 samples however many the events bring, and
    loading the page reads the status, the samples and the alarms once each."""
    from urllib.parse import urlsplit

    from pcatrain.timeutil import format_stamp

    server = PlantServer(plant).start()
    args = [
        plant_model,
        "--zorv",
        server.zorv_ip,
        "--points",
        ",".join(PLANT_POINTS),
        "--from",
        "2020-08-11 11:00:00",
        "--speed",
        "1200",
        "--state",
        tmp_path / "state",
        "--window",
        "5",
    ]
    child, url = start_watch(args, tmp_path)
    try:
        page = browser.new_page()
        reads = []
        page.on("request", lambda request: reads.append(urlsplit(request.url).path))
        page.goto(url)
        last = "%s.data[0].x[%s.data[0].x.length - 1]" % (CHARTS, CHARTS)
        page.wait_for_function("%s.data && %s.data[0].x.length > 0" % (CHARTS, CHARTS))
        # Six samples more than the page first read have come through the events.
        later = format_stamp(parse_stamp(page.evaluate(last)) + 6 * 300)
        page.wait_for_function("%s >= '%s'" % (last, later), timeout=60_000)
        shown = page.evaluate("%s.data[0].x" % CHARTS)
        assert len(shown) == 5 and shown[-1] >= later
        assert [parse_stamp(b) - parse_stamp(a) for a, b in zip(shown, shown[1:])] == [300] * 4
        assert sorted(path for path in reads if path.startswith("/api/")) == [
            "/api/alarms",
            "/api/samples",
            "/api/status",
        ]
    finally:
        child.terminate()
        child.communicate(timeout=30)
        server.stop()


def test_a_joint_monitor_shows_a_chart_per_member_and_their_alarms(
    browser,  # noqa: F811
    plant,
    tmp_path,
):
    """A joint monitor file watched: one log chart per member's statistic, named as the
    joint names them, with its limits; a Q alarm listed under that name, its click showing
    the contributions of the member that raised it. (Under the joint budget the fault's Q
    first alarms at 21:40, so the replay starts shortly before.)"""
    import numpy

    import pcatrain
    from pcatrain.timeutil import sampling_grid

    def samples(first, last):
        times = sampling_grid(parse_stamp(first), parse_stamp(last), 3e5)
        return numpy.transpose([plant.values(tag, times) for tag in PLANT_POINTS])

    training = samples("2020-08-02 00:00:00", "2020-08-05 00:00:00")
    members = [
        pcatrain.fit(training, 0.9, PLANT_POINTS, lags=1),
        pcatrain.fit_cva(training, past=2, future=2, points=PLANT_POINTS),
    ]
    joint = pcatrain.combine(members, alarm_on=["q", "tr2"])
    joint = joint.calibrate(samples("2020-08-06 00:00:00", "2020-08-07 00:00:00"), 0.01)
    joint.save(tmp_path / "joint.json")
    server = PlantServer(plant).start()
    args = [tmp_path / "joint.json", "--zorv", server.zorv_ip, "--from", "2020-08-11 21:00:00"]
    args += ["--speed", "1200", "--state", tmp_path / "state"]
    child, url = start_watch(args, tmp_path)
    try:
        page = browser.new_page(viewport={"width": 1500, "height": 860})
        errors = []
        page.on("pageerror", lambda error: errors.append(str(error)))
        page.goto(url)
        page.wait_for_function("%s.data && %s.data[0].x.length >= 5" % (CHARTS, CHARTS))
        titles = page.evaluate(
            "[1, 2].map((i) => %s.layout['yaxis' + (i > 1 ? i : '')].title.text)" % CHARTS
        )
        assert titles == ["Q", "T²r"]
        assert page.evaluate("%s.layout.yaxis3" % CHARTS) is None
        limits = page.evaluate(
            "%s.data.filter((t) => /^9[59]%% limit$/.test(t.name)).length" % CHARTS
        )
        assert limits == 4  # 99% and 95% of each
        title = "Joint monitor · joint.json · %d points" % len(PLANT_POINTS)
        assert page.inner_text("#title").startswith(title)
        row = "#alarms tbody tr[data-statistic='q']"
        page.wait_for_selector(row, timeout=30_000)
        page.click(row)
        page.wait_for_selector("#contributions .plot-container")
        assert "Contributions to Q at" in page.inner_text("#contributions-title")
        assert errors == []
    finally:
        child.terminate()
        child.communicate(timeout=30)
        server.stop()
