"""`pcatrain watch --site` as a user runs it: a site file's three units replayed over a day
into their own logs, a second watch refused on the same folder, and bad site files refused
in one line naming the file, the unit and the field."""

import subprocess

import pytest

from tests.support.command_line import command, one_line, pcatrain

from .conftest import COLUMN, FEED, REACTOR

DAY = ("2020-08-11 00:00:00", "2020-08-11 23:55:00")


def site_text(models, zorv, **changes):
    """A site file of the three units; `changes` replace a unit's lines (by its name) or add
    lines at the top (`top`)."""
    units = {
        "feed": 'name = "feed"\npoints = %s\nmodel = "%s"\n' % (_list(FEED), models / "feed.json"),
        "reactor": 'name = "reactor"\npoints = "%s"\nmodel = "%s"\n'
        % (",".join(REACTOR), models / "reactor.json"),
        "column": 'name = "column"\npoints = %s\nregistry = "%s"\n'
        % (_list(COLUMN), models / "registry"),
    }
    units.update({name: text for name, text in changes.items() if name in units})
    top = changes.get("top", "")
    return 'zorv = "%s"\ninterval = 300000\n%s\n' % (zorv, top) + "".join(
        "[[unit]]\n%s\n" % text for text in units.values() if text is not None
    )


def _list(points):
    return "[%s]" % ", ".join('"%s"' % point for point in points)


def site_args(site, state, *more):
    return ["watch", "--site", site, "--from", DAY[0], "--speed", 36000, "--state", state, *more]


def test_a_site_file_replays_its_units_into_their_own_logs(site_models, plant_server, tmp_path):
    site = tmp_path / "plant.toml"
    site.write_text(site_text(site_models, plant_server.zorv_ip))
    done = pcatrain(
        *site_args(site, tmp_path / "logs", "--until", DAY[1], "--no-dashboard"), cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Watching the 3 units of %s" % site)
    assert "feed  alarm   Q   raised  2020-08-11 " in done.stdout
    for unit in ("feed", "reactor", "column"):
        rows = (tmp_path / "logs" / unit / "samples.csv").read_text().splitlines()
        assert len(rows) == 1 + 288 and rows[-1].startswith(DAY[1]), unit
    assert "column %s" % DAY[1] in done.stdout.splitlines()[-1]


def test_a_second_watch_of_the_same_site_folder_is_refused(site_models, plant_server, tmp_path):
    site = tmp_path / "plant.toml"
    site.write_text(site_text(site_models, plant_server.zorv_ip))
    args = site_args(site, tmp_path / "logs", "--speed", 1, "--no-dashboard")
    with subprocess.Popen(
        command(*args), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    ) as first:
        try:
            # Its first line is printed once the site's folder is locked.
            assert first.stdout.readline().startswith(b"Watching the 3 units")
            second = pcatrain(*args, cwd=tmp_path)
            assert second.returncode == 2
            line = one_line(second)
            assert str(tmp_path / "logs") in line and "another watch of a site" in line
        finally:
            first.terminate()
            first.wait(60)
    assert first.returncode == 143


@pytest.mark.parametrize(
    "changes, where",
    [
        ({"top": "interval = [1"}, "not a TOML file"),
        ({"reactor": 'name = "reactor"\nmodel = "x.json"\n'}, "unit reactor: points: missing"),
        (
            {"feed": None, "reactor": None, "column": 'points = "A"\nmodel = "m.json"\n'},
            "unit 1: name: missing",
        ),
        (
            {"column": 'name = "feed"\npoints = "A"\nmodel = "m.json"\n'},
            "unit feed: name: units 1 and 3 have this name",
        ),
        (
            {"feed": 'name = "feed"\npoints = %s\nmodel = "%s"\n' % (_list(REACTOR), "{feed}")},
            "unit feed: points: 5 point names given for a model of 4",
        ),
        (
            {
                "column": 'name = "column"\npoints = %s\nregistry = "{registry}"\nversion = 9\n'
                % _list(COLUMN)
            },
            "unit column: version: ",
        ),
        (
            {
                "column": 'name = "column"\npoints = %s\nregistry = "{registry}"\nversion = 3\n'
                % _list(COLUMN)
            },
            "unit column: points: version 3: the points",
        ),
        (
            {
                "column": 'name = "column"\npoints = %s\nmodel = "{feed}"\ncolour = 1\n'
                % _list(COLUMN)
            },
            "unit column: colour: not a field of a unit",
        ),
        ({"feed": 'name = "../feed"\npoints = "A"\nmodel = "m.json"\n'}, "unit ../feed: name: "),
    ],
)
def test_a_bad_site_file_is_refused_in_one_line(site_models, tmp_path, changes, where):
    changes = {
        key: None
        if text is None
        else text.format(feed=site_models / "feed.json", registry=site_models / "registry")
        for key, text in changes.items()
    }
    site = tmp_path / "plant.toml"
    site.write_text(site_text(site_models, "127.0.0.1", **changes))
    done = pcatrain(*site_args(site, tmp_path / "logs", "--no-dashboard"), cwd=tmp_path)
    assert done.returncode == 2, (done.stdout, done.stderr)
    line = one_line(done)
    assert line.startswith("pcatrain watch: %s: " % site) and where in line, line
    assert not (tmp_path / "logs").exists()
