"""A site of three units of the simulated plant watched in one process: each unit logs what a
single watch of its model logs, one unit's failing points or refused log stop no other, a
promotion in a registry is in force at the next poll, and the site's folder holds one site."""

import json
import threading

import pytest

from pcatrain.live.historian import HistorianClient
from pcatrain.live.log import LogError
from pcatrain.live.session import (
    Follow,
    Replay,
    UnitConfig,
    WatchConfig,
    build_site,
)
from pcatrain.live.site import version_model, version_name
from pcatrain.monitoring.model import Model
from pcatrain.stores.registry import Registry

from .conftest import COLUMN, FAULT_STAMP, FEED, REACTOR

DAY = ("2020-08-11 00:00:00", "2020-08-11 23:55:00")


def _units(models, state):
    """The site's three units, their logs under `state`."""
    units = []
    for name, points in (("feed", FEED), ("reactor", REACTOR)):
        path = models / ("%s.json" % name)
        text = path.read_text(encoding="utf-8").strip()
        model = Model.load(str(path), points=points)
        units.append(UnitConfig(model, path.name, text, points, str(state / name), name))
    follow = Follow(str(models / "registry"), "column")
    model, text, version = version_model(Registry(follow.registry), follow, COLUMN)
    units.append(
        UnitConfig(
            model,
            version_name(follow, version),
            text,
            COLUMN,
            str(state / "column"),
            "column",
            follow,
            version,
        )
    )
    return units


def _config(units, speed=36000.0, until=DAY[1], **more):
    return WatchConfig(tuple(units), 300000, Replay(DAY[0], speed), until, site="site.toml", **more)


class _Clock:
    """A replay clock's time source that moves only when told."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.fixture
def client(plant_server):
    with HistorianClient(plant_server.zorv_ip, settle=0) as shared:
        yield shared


def test_each_unit_logs_what_a_single_watch_of_its_model_logs(
    site_models, client, plant_server, tmp_path
):
    """The whole day of the three units in one loop, against single watches of each model
    through PCA_Train's own get_history_value."""
    from pcatrain.cli.inputs import historian_module
    from pcatrain.live.session import build_watch

    units = _units(site_models, tmp_path / "site")
    with build_site(_config(units), client) as site:
        site.run()
    module = historian_module(plant_server.zorv_ip, 10.0)
    for unit in units:
        alone = tmp_path / ("alone-" + unit.name)
        single = UnitConfig(unit.model, unit.model_name, unit.model_text, unit.points, str(alone))
        with build_watch(WatchConfig(single, 300000, Replay(DAY[0], 36000.0), DAY[1]), module) as w:
            w.run()
        for name in ("samples.csv", "alarms.jsonl"):
            assert (tmp_path / "site" / unit.name / name).read_bytes() == (
                alone / name
            ).read_bytes(), (unit.name, name)
    rows = (tmp_path / "site" / "feed" / "samples.csv").read_text().splitlines()
    assert len(rows) == 1 + 288
    alarms = (tmp_path / "site" / "feed" / "alarms.jsonl").read_text().splitlines()
    raised = [json.loads(line) for line in alarms]
    assert any(event["raised"] >= FAULT_STAMP for event in raised)
    switches = (tmp_path / "site" / "column" / "versions.jsonl").read_text().splitlines()
    assert [json.loads(line)["version"] for line in switches] == [1]
    assert json.loads(switches[0])["first"] == DAY[0]
    assert not (tmp_path / "site" / "feed" / "versions.jsonl").exists()


def test_a_unit_whose_points_fail_is_in_outage_while_the_others_log(site_models, client, tmp_path):
    units = _units(site_models, tmp_path / "site")
    failing = ("FI101.PV", "FI102.PV", "NO_SUCH.PV", "TI201.PV")
    broken = UnitConfig(
        units[0].model.replace(points=failing),
        units[0].model_name,
        units[0].model_text,
        failing,
        str(tmp_path / "site" / "broken"),
        "broken",
    )
    site = build_site(_config([broken, *units[1:]]), client)
    runner = threading.Thread(target=site.run, daemon=True)
    runner.start()
    try:
        others = [site.unit("reactor"), site.unit("column")]
        for unit in others:
            _wait_for(unit.board, lambda status: status.last_sample == DAY[1])
        tile = site.unit("broken").tile()
        assert tile["state"] == "outage" and "NO_SUCH.PV" in tile["outage"]["error"]
        assert tile["last_sample"] is None
        assert [unit.tile()["state"] for unit in others] != ["outage", "outage"]
    finally:
        site.stop()
        runner.join(30)
        site.close()
    assert not runner.is_alive()
    rows = (tmp_path / "site" / "broken" / "samples.csv").read_text().splitlines()
    assert rows == ["time,t2,q,phi,alarm_t2,alarm_q,alarm_phi"]


def _wait_for(board, reached, timeout=120.0):
    """Waits for the board's status to reach a state, told by the board as it changes."""
    cursor = board.cursor()
    import time

    deadline = time.monotonic() + timeout
    while not reached(cursor[2]):
        assert time.monotonic() < deadline, cursor[2]
        cursor, _ = board.changes(cursor, 1.0)


def _stepper(site, clock):
    """Steps every unit once at the replay clock's time `seconds` (from DAY[0])."""

    def step(seconds):
        clock.now = seconds / 36000.0
        for unit in site.units:
            unit.ready_at = 0.0
            unit.step()

    return step


def _column_rows(tmp_path):
    path = tmp_path / "site" / "column" / "samples.csv"
    return [line.split(",") for line in path.read_text().splitlines()[1:]]


def test_a_promotion_is_in_force_at_the_next_poll_and_a_bad_one_stops_only_its_unit(
    site_models, client, tmp_path
):
    import shutil

    registry_path = tmp_path / "registry"
    shutil.copytree(str(site_models / "registry"), str(registry_path))
    registry = Registry(str(registry_path))
    units = _units(site_models, tmp_path / "site")
    follow = Follow(str(registry_path), "column")
    model, text, version = version_model(registry, follow, COLUMN)
    units[2] = UnitConfig(model, "v1", text, COLUMN, units[2].state, "column", follow, version)
    clock = _Clock()
    site = build_site(_config(units, until=None), client, monotonic=clock, retry=0.0)
    step = _stepper(site, clock)
    column = site.unit("column")
    step(0.0)  # the units start, the replay clock then at 00:00
    step(3600.0)  # 00:00 to 01:00: 13 samples under version 1
    assert len(_column_rows(tmp_path)) == 13
    registry.promote("column", 2)  # a model of one lag
    step(7200.0)
    rows = _column_rows(tmp_path)
    assert len(rows) == 25 and column.tile()["version"] == 2
    # The stream starts afresh on the new model: its first row has no statistics (its lag).
    assert rows[13][1:4] == ["", "", ""] and rows[14][1] != ""
    lines = (tmp_path / "site" / "column" / "versions.jsonl").read_text().splitlines()
    switch = json.loads(lines[-1])
    assert (switch["version"], switch["previous"], switch["first"]) == (
        2,
        1,
        "2020-08-11 01:05:00",
    )
    state = json.loads((tmp_path / "site" / "column" / "watch.json").read_text())
    assert state["version"] == 2
    # The statistics after the switch are those of the version's own stream from there.
    first, last = "2020-08-11 01:05:00", "2020-08-11 02:00:00"
    expected = version_model(registry, follow, COLUMN, 2)[0].monitor(
        client.fetch(COLUMN, first, last, 300000)
    )
    assert [float(row[2] or "nan") for row in rows[13:]] == pytest.approx(
        list(expected.q), rel=0, abs=0, nan_ok=True
    )

    registry.promote("column", 3)  # of other points: the unit stops, the others poll on
    step(10800.0)
    tile = column.tile()
    assert tile["state"] == "stopped" and "points" in tile["stopped"]
    assert len(_column_rows(tmp_path)) == 25
    feed_rows = (tmp_path / "site" / "feed" / "samples.csv").read_text().splitlines()
    assert len(feed_rows) == 1 + 37
    registry.promote("column", 2)  # back to a version that fits: the gap is caught up
    step(10800.0)
    assert column.tile()["state"] != "stopped" and len(_column_rows(tmp_path)) == 37
    site.close()

    # A restart on the version in force resumes its stream: no new switch, no gap.
    clock.now = 0.0
    site = build_site(_config(units, until=None), client, monotonic=clock, retry=0.0)
    step = _stepper(site, clock)
    step(0.0)
    step(3600.0)
    site.close()
    # Version 3 never took over, and version 2 stayed in force: one switch in all.
    again = (tmp_path / "site" / "column" / "versions.jsonl").read_text().splitlines()
    assert again == lines and [json.loads(line)["version"] for line in again] == [1, 2]
    assert len(_column_rows(tmp_path)) == 37 + 13


def test_a_unit_whose_log_is_refused_is_shown_stopped_and_retried(site_models, client, tmp_path):
    units = _units(site_models, tmp_path / "site")
    taken = tmp_path / "site" / "reactor"
    taken.mkdir(parents=True)
    (taken / "samples.csv").write_text("time,t2,q,phi,alarm_t2,alarm_q,alarm_phi\nbroken\n")
    clock = _Clock()
    site = build_site(_config(units, until=None), client, monotonic=clock, retry=0.0)
    step = _stepper(site, clock)
    step(0.0)
    step(3600.0)
    tile = site.unit("reactor").tile()
    assert tile["state"] == "stopped" and "not the folder of a watch" in tile["stopped"]
    assert site.unit("feed").tile()["last_sample"] == "2020-08-11 01:00:00"
    (taken / "samples.csv").unlink()
    step(3600.0)
    assert site.unit("reactor").tile()["state"] != "stopped"
    assert site.unit("reactor").tile()["last_sample"] == "2020-08-11 01:00:00"
    site.close()


def test_a_site_folder_holds_one_site(site_models, client, tmp_path):
    units = _units(site_models, tmp_path / "site")
    with build_site(_config(units), client):
        with pytest.raises(LogError, match="another watch of a site"):
            build_site(_config(units), client)
    build_site(_config(units), client).close()  # free again once the first has closed


def test_a_unit_whose_folder_another_watch_holds_waits_for_it(
    site_models, client, plant_server, tmp_path
):
    """Each unit locks its own state folder: a single watch of the feed's model in the feed's
    folder stops that unit alone until it closes; the unit then resumes that watch's log."""
    from pcatrain.cli.inputs import historian_module
    from pcatrain.live.session import build_watch

    units = _units(site_models, tmp_path / "site")
    feed = units[0]
    single = UnitConfig(feed.model, feed.model_name, feed.model_text, feed.points, feed.state)
    module = historian_module(plant_server.zorv_ip, 10.0)
    holder = build_watch(WatchConfig(single, 300000, Replay(DAY[0], 36000.0)), module)
    clock = _Clock()
    site = build_site(_config(units, until=None), client, monotonic=clock, retry=0.0)
    step = _stepper(site, clock)
    try:
        step(3600.0)
        tile = site.unit("feed").tile()
        assert tile["state"] == "stopped" and "in use by the watch of pid" in tile["stopped"]
        assert site.unit("reactor").tile()["last_sample"] == "2020-08-11 01:00:00"
        holder.close()
        step(3600.0)
        assert site.unit("feed").tile()["state"] != "stopped"
        assert site.unit("feed").tile()["last_sample"] == "2020-08-11 01:00:00"
    finally:
        holder.close()
        site.close()
