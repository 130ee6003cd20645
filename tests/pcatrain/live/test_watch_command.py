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
    assert "stopped by %s" % signal.Signals(signum).name in err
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


def test_demo_live_serves_the_dashboard_until_interrupted(tmp_path):
    import json
    import re
    import urllib.request

    child = subprocess.Popen(
        command(
            "demo",
            "--live",
            "--speed",
            "6000",
            "--dashboard",
            "127.0.0.1:0",
            "--state",
            tmp_path / "state",
        ),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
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
            with urllib.request.urlopen(url + "api/alarms", timeout=10) as answer:
                alarms = json.load(answer)
            if any(alarm["raised"] >= FAULT_STAMP for alarm in alarms):
                break
            time.sleep(0.2)
        assert any(a["raised"] == FAULT_STAMP and a["statistic"] == "q" for a in alarms)
        with urllib.request.urlopen(url + "api/status", timeout=10) as answer:
            assert json.load(answer)["replay"] == {"from": DAY[0], "speed": 6000.0}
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
