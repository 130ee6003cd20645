"""The scenario's history helpers, which the README's examples write their tables with."""

import datetime

import numpy as np
import pytest

from pcatrain.live.historian import HistorianClient
from pcatrain.sim import scenario
from pcatrain.sim.server import PlantServer


def test_history_is_what_the_plants_historian_answers():
    plant = scenario.faulty_plant()
    first, last = "2020-08-11 11:00:00", "2020-08-11 13:00:00"
    samples, times = scenario.history(plant, first, last)
    with PlantServer(plant) as server, HistorianClient(server.zorv_ip, timeout=10) as client:
        answered = client.fetch(scenario.plant_points(), first, last, scenario.INTERVAL_MS)
    np.testing.assert_array_equal(samples, answered)
    assert samples.shape == (25, len(scenario.plant_points()))
    assert times[0] == datetime.datetime(2020, 8, 11, 11)
    assert times[-1] == datetime.datetime(2020, 8, 11, 13)
    assert np.diff(times).tolist() == [datetime.timedelta(minutes=5)] * 24
    # Points given in another order give the columns in that order.
    two, _ = scenario.history(plant, first, last, points=["TI201.PV", "FI101.PV"])
    points = scenario.plant_points()
    np.testing.assert_array_equal(
        two, samples[:, [points.index("TI201.PV"), points.index("FI101.PV")]]
    )


@pytest.mark.parametrize(
    "column_a, column_b, kept",
    [
        # A run of 5 equal readings of one point leaves those rows out, whatever the other reads.
        ([1, 2, 2, 2, 2, 2, 3, 4], [1, 2, 3, 4, 5, 6, 7, 8], [1, 0, 0, 0, 0, 0, 1, 1]),
        # A run of 4 is no stuck sensor.
        ([1, 2, 2, 2, 2, 3, 4, 5], [1, 2, 3, 4, 5, 6, 7, 8], [1, 1, 1, 1, 1, 1, 1, 1]),
        # Each point's runs count alone: the rows of either are left out.
        ([7, 7, 7, 7, 7, 1, 2, 3], [1, 2, 3, 9, 9, 9, 9, 9], [0, 0, 0, 0, 0, 0, 0, 0]),
    ],
)
def test_without_stuck_sensors_leaves_out_every_run_of_any_point(column_a, column_b, kept):
    samples = np.column_stack([column_a, column_b]).astype(float)
    assert scenario.without_stuck_sensors(samples).tolist() == [bool(k) for k in kept]


def test_the_demo_days_lose_their_stuck_stretches_and_keep_most_samples():
    plant = scenario.faulty_plant()
    samples, _ = scenario.history(plant, "2020-08-06 00:00:00", "2020-08-08 23:55:00")
    kept = scenario.without_stuck_sensors(samples)
    assert 0.5 * len(samples) < kept.sum() < len(samples)
    # No point of the rows kept holds a reading 5 samples in a row.
    clean = samples[kept]
    contiguous = np.flatnonzero(kept)
    for start in range(len(clean) - 4):
        if contiguous[start + 4] - contiguous[start] == 4:
            window = clean[start : start + 5]
            assert not np.any(np.all(window == window[0], axis=0))
