"""The simulated plant with the demo's fault, and models of its points, for the live monitor."""

import numpy
import pytest

from pcatrain.sim.plant import POINTS
from pcatrain.sim.scenario import FAULT, faulty_plant
from pcatrain.sim.server import PlantServer
from pcatrain.stores.registry import Registry
from pcatrain.timeutil import parse_stamp, sampling_grid

PLANT_POINTS = [point[0] for point in POINTS]
FAULT_STAMP = FAULT[3]


@pytest.fixture(scope="session")
def plant():
    return faulty_plant()


@pytest.fixture(scope="session")
def plant_model(plant, tmp_path_factory):
    """The path of a record trained with `pca` on three normal days of the plant."""
    import pcatrain

    times = sampling_grid(
        parse_stamp("2020-08-02 00:00:00"), parse_stamp("2020-08-05 00:00:00"), 3e5
    )
    samples = [plant.values(tag, times) for tag in PLANT_POINTS]
    import numpy

    model = pcatrain.fit(numpy.transpose(samples), 0.9, points=PLANT_POINTS)
    path = tmp_path_factory.mktemp("model") / "plant_model.json"
    path.write_text(model.record, encoding="utf-8")
    return path


@pytest.fixture(scope="session")
def plant_monitor(plant, tmp_path_factory):
    """The path of a monitor file: a model of 2 lags, its smoothed limits calibrated on a
    fourth normal day, and an alarm rule of 2 samples in a row."""
    import warnings

    import numpy

    import pcatrain
    from pcatrain.monitoring.calibration import SuspectNormalSamplesWarning

    def day_samples(first, last):
        times = sampling_grid(parse_stamp(first), parse_stamp(last), 3e5)
        return numpy.transpose([plant.values(tag, times) for tag in PLANT_POINTS])

    model = pcatrain.fit(
        day_samples("2020-08-02 00:00:00", "2020-08-05 00:00:00"), 0.9, PLANT_POINTS, lags=2
    )
    normal = day_samples("2020-08-06 00:00:00", "2020-08-07 00:00:00")
    with warnings.catch_warnings():
        # The raw day keeps the plant's spikes and stuck sensors, which calibrate warns of:
        # these tests need a monitor file of lags, smoothing and a rule, not the best limits.
        warnings.simplefilter("ignore", SuspectNormalSamplesWarning)
        monitor = model.calibrate(normal, smoothing=0.3, persistence=2)
    path = tmp_path_factory.mktemp("monitor") / "plant_monitor.json"
    monitor.save(str(path))
    return path


@pytest.fixture(scope="session")
def plant_server(plant):
    with PlantServer(plant) as server:
        yield server


def about(model, window=10_000):
    """What a board shows of a watch of `model` (its points set), for tests of the board."""
    from pcatrain.live.values import About, UnitConfig

    unit = UnitConfig(model, "model.json", "", model.points, "state")
    return About(unit, 300000, None, window)


FEED = PLANT_POINTS[:4]  # TI201.PV steps at noon
REACTOR = PLANT_POINTS[3:8]
COLUMN = PLANT_POINTS[6:]


def _days(plant, points, first, last):
    times = sampling_grid(parse_stamp(first), parse_stamp(last), 3e5)
    return numpy.transpose([plant.values(tag, times) for tag in points])


@pytest.fixture(scope="session")
def site_models(plant, tmp_path_factory):
    """The three units' model files: a record of FEED, a lagged monitor file of REACTOR
    calibrated on a fourth day, and two versions of a COLUMN model in a registry (the first
    promoted), with a version of other points."""
    import pcatrain

    folder = tmp_path_factory.mktemp("site-models")
    normal = ("2020-08-02 00:00:00", "2020-08-05 00:00:00")
    feed = pcatrain.fit(_days(plant, FEED, *normal), 0.9, points=FEED)
    (folder / "feed.json").write_text(feed.record, encoding="utf-8")
    reactor = pcatrain.fit(_days(plant, REACTOR, *normal), 0.9, REACTOR, lags=2)
    reactor = reactor.calibrate(
        _days(plant, REACTOR, "2020-08-06 00:00:00", "2020-08-07 00:00:00"),
        smoothing=0.3,
        persistence=2,
    )
    reactor.save(str(folder / "reactor.json"))
    registry = Registry.create(str(folder / "registry"))
    for number, (percent, points, lags) in enumerate(
        [(0.9, COLUMN, 0), (0.99, COLUMN, 1), (0.9, FEED, 0)], 1
    ):
        fitted = pcatrain.fit(_days(plant, points, *normal), percent, points, lags=lags)
        path = folder / ("column%d.json" % number)
        if lags:
            fitted.save(str(path))
        else:
            path.write_text(fitted.record, encoding="utf-8")
        registry.add("column", str(path), points=list(points))
    registry.promote("column", 1)
    return folder
