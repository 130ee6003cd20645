"""The demo's scenario on the simulated plant: a model of the plant's points, trained on three
normal days, watches a later day on which one point steps. `pcatrain demo`, the watch's
benchmark and the dashboard's screenshot play it; the tests of the watch follow its fault.

    TRAINING     the training period (its first and last instant)
    DAY          the watched day (its first and last sample)
    FAULT        the step: (point, kind, size, start), as `Fault` takes it
    PERCENT      the explained-variance target of the model
    INTERVAL_MS  the sampling interval, in milliseconds
    ALARM_RULE   the alarm rule the demo monitors with, as `Model.configured` takes it

The fault lies after every training period of the demo.
"""

import datetime
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ..timeutil import ORIGIN, parse_stamp, sampling_grid
from .plant import POINTS, Fault, Plant

TRAINING = ("2020-08-02 00:00:00", "2020-08-05 00:00:00")
DAY = ("2020-08-11 00:00:00", "2020-08-11 23:55:00")
FAULT = ("TI201.PV", "step", 4.0, "2020-08-11 12:00:00")
PERCENT = 0.9
INTERVAL_MS = 300000
# An on-delay of 5 samples keeps the short Q excursion at 09:00 (4 samples) from alarming; an
# off-delay of 6 samples (half an hour) holds the fault's alarm through its dips under the limit.
ALARM_RULE = {"persistence": 5, "off_delay": 6}


def plant_points() -> List[str]:
    """The tags of the plant's continuous points, which the model monitors."""
    return [point[0] for point in POINTS]


def fault() -> Fault:
    return Fault(*FAULT)


def faulty_plant(seed: Optional[int] = None) -> Plant:
    """The simulated plant with the scenario's fault (of its default seed, or `seed`)."""
    if seed is None:
        return Plant(faults=[fault()])
    return Plant(seed=seed, faults=[fault()])


def training_samples(plant: Plant) -> np.ndarray:
    """The plant's samples of the training period, m×n in the order of `plant_points()`."""
    start, end = TRAINING
    times = sampling_grid(parse_stamp(start), parse_stamp(end), INTERVAL_MS)
    return np.transpose([plant.values(tag, times) for tag in plant_points()])


def history(
    plant: Plant, first: str, last: str, points: Optional[List[str]] = None
) -> Tuple[np.ndarray, List[datetime.datetime]]:
    """(samples, times) of the plant from `first` to `last` (time stamps, both included) every
    INTERVAL_MS: m×n in the order of `points` (the scenario's, `plant_points()`, by default),
    as the historian answers them, and the instant of each row."""
    points = plant_points() if points is None else list(points)
    seconds = sampling_grid(parse_stamp(first), parse_stamp(last), INTERVAL_MS)
    samples = np.transpose([plant.values(tag, seconds) for tag in points])
    return samples, [ORIGIN + datetime.timedelta(seconds=float(value)) for value in seconds]


def without_stuck_sensors(samples: np.ndarray, run: int = 5) -> np.ndarray:
    """A boolean per row of `samples`: True outside every stuck sensor's stretch, as the
    cleaning service keeps the rows of points whose dead-zone flag is set: every row of a run of
    `run` or more equal readings of a point is left out (the module asks for 5 at 5 minutes)."""
    from .cleaning_service import dead_zone_mask

    return np.all([dead_zone_mask(column, run) for column in np.transpose(samples)], axis=0)


def training_request() -> Dict[str, Any]:
    """The training request of the scenario's model, for PCA_Train's `clearmain`."""
    points = plant_points()
    count = len(points)
    return {
        "Train_Data": {
            "time": ",".join(TRAINING),
            "points": ",".join(points),
            "interval": INTERVAL_MS,
            "dead": ",".join(["1"] * count),
            "limit": ",".join(["0"] * count),
            "uplow": ";".join(["null,null"] * count),
        },
        "Hyper_para": {"percent": PERCENT},
        "conditon": "1=1",
        "smote": False,
        "smote_config": [],
    }
