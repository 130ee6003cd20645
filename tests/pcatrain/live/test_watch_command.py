"""`pcatrain watch` run as a user runs it, against the simulated plant with its fault: a replay
that ends where asked, kills at random moments that neither lose nor repeat a sample, SIGINT and
SIGTERM, and the bad input refused in one line."""

import random
import signal
import socket
import subprocess
import time

import numpy
import pytest

from pcatrain.live.log import DurableLog, identity
from tests.support.command_line import command, one_line, pcatrain

from .conftest import FAULT_STAMP, PLANT_POINTS

DAY = ("2020-08-11 00:00:00", "2020-08-11 23:55:00")


def watch_args(plant_model, server, state, *more, speed=36000, until=DAY[1]):
    args = [
        plant_model,
        "--zorv",
        server.zorv_ip,
        "--points",
        ",".join(PLANT_POINTS),
        "--from",
        DAY[0],
        "--speed",
        speed,
        "--state",
        state,
        "--no-dashboard",
    ]
    if until:
        args += ["--until", until]
    return [*args, *more]


def logged(state):
    return (state / "samples.csv").read_text(), (state / "alarms.jsonl").read_text()


@pytest.fixture(scope="module")
def whole_day(plant_model, plant_server, tmp_path_factory):
    """The log of the day watched in one go."""
    state = tmp_path_factory.mktemp("whole") / "state"
    done = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=state.parent)
    assert done.returncode == 0, done.stderr
    return logged(state), done.stdout


def test_a_replayed_day_is_logged_and_its_fault_raises_alarms(whole_day):
    (samples, alarms), out = whole_day
    rows = samples.splitlines()
    assert rows[0] == "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi" and len(rows) == 1 + 288
    assert rows[1].startswith(DAY[0] + ",") and rows[-1].startswith(DAY[1] + ",")
    import json

    events = [json.loads(line) for line in alarms.splitlines()]
    at_fault = [e for e in events if e["raised"] == FAULT_STAMP and e["statistic"] == "q"]
    assert at_fault and at_fault[0]["leading"][0][0] == "TI201.PV"
    assert "alarm   Q   raised  %s" % FAULT_STAMP in out


# The pace of the watches that are killed: a sample every 50 ms, so that the day they would
# finish lies seconds beyond the last kill, on any machine (a watch logs no faster than this).
KILLED_SPEED = 6000


def test_killed_at_random_moments_the_log_has_no_gap_and_no_duplicate(
    whole_day, plant_model, plant_server, tmp_path
):
    state = tmp_path / "state"
    args = command("watch", *watch_args(plant_model, plant_server, state, speed=KILLED_SPEED))
    chance = random.Random(19)
    for _ in range(4):
        # Killed once the log has grown by a few to a few dozen samples since it started, at
        # the first look that sees it (looks a random pause apart): at a random moment of the
        # watch's round of fetching, logging and committing.
        target = _samples(state) + chance.randint(5, 40)
        child = subprocess.Popen(
            args, cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        try:
            _wait_for_samples(state, target, child, pause=chance.uniform(0.001, 0.05))
        finally:
            child.kill()
            _, err = child.communicate(timeout=60)
        assert child.returncode == -signal.SIGKILL, "the watch ended before it was killed: " + err
    done = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert logged(state) == whole_day[0]


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_sigint_and_sigterm_stop_cleanly_and_the_watch_resumes(
    whole_day, plant_model, plant_server, tmp_path, signum, status
):
    state = tmp_path / "state"
    child = subprocess.Popen(
        command("watch", *watch_args(plant_model, plant_server, state, speed=3000)),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    _wait_for_samples(state, 19, child)
    child.send_signal(signum)
    out, err = child.communicate(timeout=60)
    assert child.returncode == status, err
    assert "pcatrain watch: stopped by %s" % signal.Signals(signum).name in err
    samples = (state / "samples.csv").read_text()
    assert samples.endswith("\n") and 20 <= len(samples.splitlines()) < 289
    log = DurableLog(
        str(state),
        identity(plant_model.name, plant_model.read_text().strip(), PLANT_POINTS, 300000, 1),
    )
    log.close()
    assert (state / "samples.csv").read_text() == samples  # nothing to repair
    done = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=tmp_path)
    assert "resuming after" in done.stdout
    assert logged(state) == whole_day[0]


def test_a_second_watch_of_a_folder_is_refused_and_a_killed_one_leaves_no_lock(
    whole_day, plant_model, plant_server, tmp_path
):
    state = tmp_path / "state"
    first = subprocess.Popen(
        command("watch", *watch_args(plant_model, plant_server, state, speed=600, until=None)),
        cwd=str(tmp_path),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        _wait_for_samples(state, 2, first)
        second = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=tmp_path)
        assert second.returncode == 2, second.stderr
        assert "is in use by the watch of pid %d, started " % first.pid in one_line(second)
    finally:
        first.kill()  # a SIGKILL: no chance to release anything
        first.communicate(timeout=60)
    done = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert logged(state) == whole_day[0]


def _samples(state):
    """The samples in the log so far (its last line may be still being written)."""
    try:
        return max(0, len((state / "samples.csv").read_text().splitlines()) - 1)
    except OSError:
        return 0


def _wait_for_samples(state, count, child, pause=0.005, timeout=180):
    """Waits until the log of the running watch `child` holds `count` samples, looking every
    `pause` seconds; a watch that ends or stops logging first fails the test."""
    deadline = time.monotonic() + timeout
    while _samples(state) < count:
        assert child.poll() is None, "the watch ended at %d samples" % _samples(state)
        assert time.monotonic() < deadline, "%d samples after %d s" % (_samples(state), timeout)
        time.sleep(pause)


@pytest.fixture
def taken_port():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        yield taken.getsockname()[1]


def test_bad_input_is_refused_in_one_line(plant_model, plant_server, tmp_path, taken_port):
    inside = tmp_path / "inside"
    inside.mkdir()
    (inside / "alarms.jsonl").write_text(plant_model.read_text())
    other = tmp_path / "other_state"
    DurableLog(str(other), identity("other.json", "{}", PLANT_POINTS, 300000, 1)).close()
    base = [plant_model, "--zorv", plant_server.zorv_ip, "--points", ",".join(PLANT_POINTS)]
    cases = [
        (
            [plant_model, "--zorv", "h", "--points", "A,B"],
            "plant_model.json has 11 points but --points names 2 (A,B)",
        ),
        (
            base + ["--dashboard", "127.0.0.1:%d" % taken_port],
            "cannot serve the dashboard at 127.0.0.1:%d" % taken_port,
        ),
        (base + ["--state", other, "--no-dashboard"], "holds the log of another model: other.json"),
        (base + ["--from", "2020-08-11 25:00:00"], "argument --from: '2020-08-11 25:00:00' is not"),
        (base + ["--from", DAY[0], "--speed", "0"], "argument --speed: must be a positive"),
        (base + ["--speed", "10"], "--speed needs --from"),
        (base + ["--dashboard", "0.0.0.0:8090"], "needs --remote-dashboard"),
        (base + ["--allowed-host", "plant/x"], "argument --allowed-host: 'plant/x' is not a host"),
        (base + ["--interval", "1500"], "--interval 1500 ms is not a whole number of seconds"),
        (
            [inside / "alarms.jsonl", "--points", ",".join(PLANT_POINTS), "--state", inside],
            "is the same file as MODEL",
        ),
    ]
    for args, message in cases:
        done = pcatrain("watch", *args, cwd=tmp_path)
        assert done.returncode == 2, (args, done.stderr)
        assert message in one_line(done), args


@pytest.fixture(scope="module")
def morning(plant_model, plant_server, tmp_path_factory):
    """The folder of a log of the day up to 13:00, with alarms."""
    state = tmp_path_factory.mktemp("morning") / "state"
    args = watch_args(plant_model, plant_server, state, until="2020-08-11 13:00:00")
    done = pcatrain("watch", *args, cwd=state.parent)
    assert done.returncode == 0, done.stderr
    assert len((state / "alarms.jsonl").read_text().splitlines()) >= 3
    return state


def _edit_lines(path, index, text):
    lines = path.read_bytes().split(b"\n")
    lines[index] = text
    path.write_bytes(b"\n".join(lines))


def _append(path, data):
    with open(path, "ab") as handle:
        handle.write(data)


def _edit_state(path, change):
    import json

    state = json.loads(path.read_text())
    change(state)
    path.write_text(json.dumps(state))


def _linked(state, name):
    outside = state.parent / ("outside-" + name)
    outside.write_bytes((state / name).read_bytes())
    (state / name).unlink()
    (state / name).symlink_to(outside)


TAMPERED = {
    "CRLF samples": (
        lambda s: (s / "samples.csv").write_bytes(
            (s / "samples.csv").read_bytes().replace(b"\n", b"\r\n")
        ),
        "samples.csv has CRLF line endings",
    ),
    "a garbage sample amid the log": (
        lambda s: _edit_lines(s / "samples.csv", 2, b"garbage"),
        "samples.csv: line 3 is not a row of samples: 'garbage'",
    ),
    "a row edited into a sample of no time": (
        lambda s: _edit_lines(s / "samples.csv", 4, b"<img src onerror=x>,1,1,1,0,0,0"),
        "samples.csv: line 5 is not a row of samples",
    ),
    "a garbage alarm amid the log": (
        lambda s: _edit_lines(s / "alarms.jsonl", 1, b'{"statistic": "q", '),
        "alarms.jsonl: line 2 is not an alarm event",
    ),
    "a foreign line after the alarms": (
        lambda s: _append(s / "alarms.jsonl", b'{"note": "mine"}\n'),
        "is not an alarm event",
    ),
    "alarms through a link": (lambda s: _linked(s, "alarms.jsonl"), "alarms.jsonl is a symbolic"),
    "samples through a link": (lambda s: _linked(s, "samples.csv"), "samples.csv is a symbolic"),
    "the state through a link": (lambda s: _linked(s, "watch.json"), "watch.json is a symbolic"),
    "a stream of other points": (
        lambda s: _edit_state(
            s / "watch.json", lambda state: state["engine"]["stream"].update(points=12)
        ),
        "watch.json is not the state of a watch: not a stream state of this model: it is of 12",
    ),
    "the next instant moved on": (
        lambda s: _edit_state(
            s / "watch.json", lambda state: state.update(next=state["next"] + 212)
        ),
        ("watch.json is not the state of a watch", "its next instant is 369 where 157 follows"),
    ),
    "alarms of no watch": (
        lambda s: [(s / name).unlink() for name in ("watch.json", "samples.csv")],
        "alarms.jsonl holds lines but the folder has no watch.json",
    ),
}


@pytest.mark.parametrize("case", list(TAMPERED))
def test_a_tampered_state_folder_is_refused_in_one_line_and_left_as_it_is(
    morning, plant_model, plant_server, tmp_path, case
):
    import shutil

    edit, message = TAMPERED[case]
    state = tmp_path / "state"
    shutil.copytree(str(morning), str(state), symlinks=True)
    edit(state)

    def contents():  # of the log and of any file outside it (the lock names its last holder)
        files = [path for path in tmp_path.rglob("*") if path.is_file()]
        return {path.name: path.read_bytes() for path in files if path.name != "watch.lock"}

    before = contents()
    done = pcatrain("watch", *watch_args(plant_model, plant_server, state), cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    line = one_line(done)
    assert all(part in line for part in ((message,) if isinstance(message, str) else message))
    assert contents() == before


def test_demo_live_watches_its_day_and_serves_the_dashboard_until_interrupted(tmp_path):
    import json
    import os
    import re
    import urllib.request

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    child = subprocess.Popen(
        command("demo", "--live", "--speed", "6000", "--dashboard", "127.0.0.1:0"),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, TMPDIR=str(temporary)),
    )
    try:
        url = None
        for line in child.stdout:
            found = re.search(r"dashboard\s+(http://\S+)", line)
            if found:
                url = found.group(1)
                break
        assert url, child.stderr.read()
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            with urllib.request.urlopen(url + "api/status", timeout=10) as answer:
                status = json.load(answer)
            if status["last_sample"] == DAY[1]:
                break
            time.sleep(0.2)
        assert status["last_sample"] == DAY[1] and status["replay"] == {
            "from": DAY[0],
            "speed": 6000.0,
        }
        # The whole day logged, the replay stops there and the dashboard is still served.
        with urllib.request.urlopen(url + "api/alarms", timeout=10) as answer:
            alarms = json.load(answer)
        assert all(alarm["raised"] >= FAULT_STAMP for alarm in alarms), alarms
        assert len([alarm for alarm in alarms if alarm["statistic"] == "q"]) == 1, alarms
        assert child.poll() is None
        with urllib.request.urlopen(url + "api/status", timeout=10) as answer:
            assert json.load(answer)["last_sample"] == DAY[1]
    finally:
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()  # no demo left running into the tests after this one
            child.communicate()
            raise
    assert child.returncode == 130, err
    assert (tmp_path / "plant_model.json").exists()
    assert not list(temporary.iterdir())  # the log's temporary folder is gone


def test_on_the_wall_clock_the_watch_follows_now(plant_model, plant_server, tmp_path):
    import datetime

    state = tmp_path / "state"
    args = [
        plant_model,
        "--zorv",
        plant_server.zorv_ip,
        "--points",
        ",".join(PLANT_POINTS),
        "--interval",
        1000,
        "--state",
        state,
        "--no-dashboard",
    ]

    def moments():
        rows = (state / "samples.csv").read_text().splitlines()[1:]
        return [datetime.datetime.strptime(row.split(",")[0], "%Y-%m-%d %H:%M:%S") for row in rows]

    started = datetime.datetime.now()
    child = subprocess.Popen(
        command("watch", *args), cwd=str(tmp_path), stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        _wait_for_samples(state, 2, child)
    finally:
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=60)
    assert child.returncode == 143, err
    # Resumed up to a moment shortly after the last sample: the watch logs the seconds it
    # missed while it was down (or waits for them), then ends there.
    until = (moments()[-1] + datetime.timedelta(seconds=3)).strftime("%Y-%m-%d %H:%M:%S")
    done = pcatrain("watch", *args, "--until", until, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    seconds = moments()
    # It started at the last instant before it started (not at some earlier one), and goes on
    # every second up to `until`.
    assert seconds[-1].strftime("%Y-%m-%d %H:%M:%S") == until
    assert started - datetime.timedelta(seconds=1) <= seconds[0]
    assert all((b - a).total_seconds() == 1 for a, b in zip(seconds, seconds[1:]))


def test_a_monitor_file_is_watched_as_monitor_applies_it(
    plant, plant_monitor, plant_server, tmp_path
):
    """Lags, smoothing, calibrated limits and the alarm rule of a monitor file, across a stop
    and a restart: the log holds what `model.monitor` gives for the whole day."""
    from pcatrain.monitoring.model import Model
    from pcatrain.timeutil import parse_stamp, sampling_grid

    state = tmp_path / "state"
    base = [
        plant_monitor,
        "--zorv",
        plant_server.zorv_ip,
        "--from",
        DAY[0],
        "--speed",
        36000,
        "--state",
        state,
        "--no-dashboard",
    ]
    for until in ("2020-08-11 10:00:00", DAY[1]):
        done = pcatrain("watch", *base, "--until", until, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    model = Model.load(str(plant_monitor))
    times = sampling_grid(parse_stamp(DAY[0]), parse_stamp(DAY[1]), 3e5)
    result = model.monitor(numpy.transpose([plant.values(tag, times) for tag in PLANT_POINTS]))
    alarms = result.alarms(99)
    rows = (state / "samples.csv").read_text().splitlines()[1:]
    assert len(rows) == 288 and alarms[:, 1].any()
    for i, row in enumerate(rows):
        fields = row.split(",")
        for value, logged in zip((result.t2[i], result.q[i], result.phi[i]), fields[1:4]):
            assert logged == ("" if numpy.isnan(value) else repr(float(value))), (i, row)
        assert fields[4:] == ["%d" % flag for flag in alarms[i]], (i, row)
    assert rows[0].startswith(DAY[0] + ",,,,")  # the first samples precede the lags


@pytest.mark.parametrize("kind", ["cva", "joint"])
def test_a_canonical_or_joint_monitor_file_is_watched_as_monitor_applies_it(
    plant, plant_server, tmp_path, kind
):
    """The log of a watch of a canonical variate or joint monitor file, across a stop and a
    restart, holds the statistics and alarms `model.monitor` gives for the whole day, under
    the model's own statistic names."""
    import pcatrain as package
    from pcatrain.timeutil import parse_stamp, sampling_grid

    def day_samples(first, last):
        times = sampling_grid(parse_stamp(first), parse_stamp(last), 3e5)
        return numpy.transpose([plant.values(tag, times) for tag in PLANT_POINTS])

    training = day_samples("2020-08-02 00:00:00", "2020-08-05 00:00:00")
    normal = day_samples("2020-08-06 00:00:00", "2020-08-07 00:00:00")
    cva = package.fit_cva(training, past=2, future=2, points=PLANT_POINTS)
    if kind == "cva":
        model = cva.calibrate(normal, persistence=2, false_alarms=0.01, alarm_on=["tr2", "q"])
        header = "time,ts2,tr2,q,alarm_ts2,alarm_tr2,alarm_q"
    else:
        pca = package.fit(training, 0.9, PLANT_POINTS, lags=1).configured(smoothing=0.3)
        model = package.combine([pca, cva], alarm_on=["q", "tr2"])
        model = model.calibrate(normal, false_alarms=0.01)
        header = "time,q,tr2,alarm_q,alarm_tr2"
    path = tmp_path / ("%s.json" % kind)
    model.save(path)
    state = tmp_path / "state"
    base = [path, "--zorv", plant_server.zorv_ip, "--from", DAY[0], "--speed", 36000]
    for until in ("2020-08-11 10:00:00", DAY[1]):
        done = pcatrain(
            "watch", *base, "--state", state, "--no-dashboard", "--until", until, cwd=tmp_path
        )
        assert done.returncode == 0, done.stderr
    result = package.load(path).monitor(day_samples(*DAY))
    alarms = result.alarms(99)
    lines = (state / "samples.csv").read_text().splitlines()
    assert lines[0] == header and len(lines) == 289 and alarms.any()
    for i, row in enumerate(lines[1:]):
        fields = row.split(",")
        for statistic, logged in zip(result.statistics, fields[1:]):
            value = getattr(result, statistic)[i]
            assert logged == ("" if numpy.isnan(value) else repr(float(value))), (i, row)
        assert fields[1 + len(result.statistics) :] == ["%d" % flag for flag in alarms[i]]
    events = (state / "alarms.jsonl").read_text()
    for column, statistic in enumerate(result.statistics):
        if alarms[:, column].any():
            assert '"statistic": "%s"' % statistic in events


class _ScriptedHistorian:
    """A historian on port 9000 of a free loopback address whose every answer
    `respond(handler, stamps)` writes itself, `stamps` being the instants asked for."""

    def __init__(self, respond):
        import errno
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        from urllib.parse import parse_qs, urlsplit

        from pcatrain.timeutil import format_stamp, parse_stamp, sampling_grid

        self.stopping = threading.Event()
        scripted = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 (the name http.server calls)
                query = {k: v[0] for k, v in parse_qs(urlsplit(self.path).query).items()}
                instants = sampling_grid(
                    parse_stamp(query["StartingTime"]),
                    parse_stamp(query["TerminalTime"]),
                    float(query["SamplingPeriod"]),
                )
                try:
                    respond(self, [format_stamp(moment) for moment in instants], scripted)
                except OSError:  # the watch gave up on the answer
                    self.close_connection = True

            def log_message(self, format, *args):  # noqa: A002 (the base class's name)
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        for last_octet in range(60, 120):
            try:
                self.httpd = Server(("127.0.0.%d" % last_octet, 9000), Handler)
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
        else:
            raise RuntimeError("no loopback address has port 9000 free")
        self.zorv_ip = self.httpd.server_address[0]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def _answer(handler, body, status=200, length=None):
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body) if length is None else length))
    handler.end_headers()
    handler.wfile.write(body)


def _rows_of(stamps):
    import json

    return json.dumps([[stamp, 1.0] for stamp in stamps]).encode()


def _trickled(handler, stamps, historian):
    body = _rows_of(stamps)
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    for index in range(len(body)):
        handler.wfile.write(body[index : index + 1])
        handler.wfile.flush()
        if historian.stopping.wait(0.5):
            return


def _stamped_later(handler, stamps, historian):
    from pcatrain.timeutil import format_stamp, parse_stamp

    _answer(handler, _rows_of([format_stamp(parse_stamp(stamp) + 300) for stamp in stamps]))


# What a historian answers badly, and what the watch's outage line must say of it.
HOSTILE = {
    "error status": (
        lambda handler, stamps, _: _answer(handler, b'{"Message": "database down"}', 500),
        "answered 500 Internal Server Error: database down",
    ),
    "too large": (
        lambda handler, stamps, _: _answer(handler, _rows_of(stamps) + b" " * (4 << 20)),
        "where at most",
    ),
    "other stamps": (_stamped_later, "was asked for"),
    "trickling": (_trickled, "gave no whole answer within 1s"),
}


def _wait_for(predicate, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "no %s within %ds" % (what, seconds)
        time.sleep(0.1)


@pytest.mark.parametrize("case", list(HOSTILE))
def test_a_hostile_historian_is_an_outage_naming_what_it_did(plant_model, tmp_path, case):
    respond, said = HOSTILE[case]
    state, err = tmp_path / "state", tmp_path / "err.txt"
    with _ScriptedHistorian(respond) as historian, open(str(err), "w") as errors:
        args = watch_args(plant_model, historian, state, "--timeout", 1, until=None)
        child = subprocess.Popen(
            command("watch", *args), cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=errors
        )
        try:
            _wait_for(lambda: "retrying" in err.read_text(), "outage line")
        finally:
            child.terminate()
            child.communicate(timeout=60)
    line = err.read_text().splitlines()[0]
    assert "the historian at %s fails" % historian.zorv_ip in line and said in line, line
    assert "no data since the start" in line
    assert (state / "samples.csv").read_text().count("\n") == 1  # the header alone


def _lagging(handler, stamps, historian):
    # The newest value 2 s behind the wall clock: a later instant has no row yet.
    import datetime

    now = datetime.datetime.now() - datetime.timedelta(seconds=2)
    _answer(handler, _rows_of([s for s in stamps if s <= now.strftime("%Y-%m-%d %H:%M:%S")]))


def test_on_the_wall_clock_the_watch_waits_for_the_historian_to_settle(plant_model, tmp_path):
    state, err = tmp_path / "state", tmp_path / "err.txt"
    with _ScriptedHistorian(_lagging) as historian, open(str(err), "w") as errors:
        args = [
            plant_model,
            "--zorv",
            historian.zorv_ip,
            "--points",
            ",".join(PLANT_POINTS),
            "--interval",
            5000,
            "--state",
            state,
            "--no-dashboard",
        ]
        child = subprocess.Popen(
            command("watch", *args), cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=errors
        )
        try:
            _wait_for(lambda: _samples(state) >= 2, "two samples logged")
        finally:
            child.terminate()
            child.communicate(timeout=60)
    assert "fails" not in err.read_text(), err.read_text()
