"""The simulated plant: meaningful for PCA monitoring, with dead zones the cleaning removes."""

import numpy as np
import pytest

from pcatrain import SAMPLE_POINTS, sample_request
from pcatrain.sim.cleaning_service import clean, dead_zone_mask
from pcatrain.sim.constraint_language import parse
from pcatrain.sim.plant import MODE_TAG, POINTS, Fault, Plant
from pcatrain.sim.table_source import TableSource
from pcatrain.table import read_table
from pcatrain.timeutil import parse_stamp, sampling_grid

CONTINUOUS = [point[0] for point in POINTS]
FIVE_MINUTES = 300000


def periods_of(time_text):
    return [tuple(parse_stamp(stamp) for stamp in span.split(",")) for span in time_text.split(";")]


def cleaned(plant, time_text, tags=CONTINUOUS, constraint="1==1 and (1==1)"):
    """A sample matrix as the cleaning service delivers it, dead zones cleared (except for
    the operating mode, which holds one value for hours by nature)."""
    answer = clean(
        plant,
        [(tag, tag != MODE_TAG) for tag in tags],
        periods_of(time_text),
        parse(constraint),
        FIVE_MINUTES,
        5,
    )
    return np.array(answer["ClearData"]).T, answer


def raw(plant, start, end, tags=CONTINUOUS):
    times = sampling_grid(parse_stamp(start), parse_stamp(end), FIVE_MINUTES)
    return np.column_stack([plant.values(tag, times) for tag in tags])


class SmallPCA:
    """A PCA monitoring model in a few lines: standardize, keep 90% of the variance, and
    take the 99% quantiles of the training Q and T² as the limits."""

    def __init__(self, data, fraction=0.9):
        self.mean, self.std = data.mean(axis=0), data.std(axis=0)
        values, vectors = np.linalg.eigh(np.cov(self._z(data).T))
        order = np.argsort(values)[::-1]
        values, vectors = values[order], vectors[:, order]
        self.k = int(np.searchsorted(np.cumsum(values) / values.sum(), fraction) + 1)
        self.values, self.loadings = values[: self.k], vectors[:, : self.k]
        q, t2 = self.statistics(data)
        self.q_limit, self.t2_limit = np.quantile(q, 0.99), np.quantile(t2, 0.99)

    def _z(self, data):
        return (data - self.mean) / self.std

    def statistics(self, data):
        z = self._z(data)
        scores = z @ self.loadings
        return ((z - scores @ self.loadings.T) ** 2).sum(axis=1), (scores**2 / self.values).sum(
            axis=1
        )

    def alarm_rate(self, data):
        q, t2 = self.statistics(data)
        return float(np.mean((q > self.q_limit) | (t2 > self.t2_limit)))


@pytest.fixture(scope="module")
def model():
    # Three days of normal operation, cleaned of dead zones, as training data.
    data, _ = cleaned(Plant(), "2020-08-01 00:00:00,2020-08-04 00:00:00")
    return SmallPCA(data)


@pytest.mark.parametrize(
    "fault",
    [
        Fault("TI201.PV", "step", 4.0, "2020-08-04 00:00:00"),  # eight times its sensor noise
        Fault("PI301.PV", "drift", 0.05, "2020-08-04 00:00:00"),  # one bar in the first day
        Fault("LI401.PV", "step", -10.0, "2020-08-04 00:00:00"),
    ],
    ids=lambda fault: "%s-%s" % (fault.kind, fault.tag),
)
def test_a_model_of_normal_operation_flags_a_fault_but_not_fresh_normal_data(model, fault):
    assert 1 < model.k < len(CONTINUOUS)  # a few latent drivers, not one, not all points
    fresh = raw(Plant(), "2020-08-04 00:00:00", "2020-08-06 00:00:00")
    faulty = raw(Plant(faults=[fault]), "2020-08-04 00:00:00", "2020-08-06 00:00:00")
    assert model.alarm_rate(fresh) < 0.2
    assert model.alarm_rate(faulty) > 0.7


def test_a_fault_changes_only_its_point_and_only_after_its_start():
    fault = Fault("TI201.PV", "step", 4.0, "2020-08-04 00:00:00")
    normal = raw(Plant(), "2020-08-03 23:00:00", "2020-08-04 01:00:00")
    faulty = raw(Plant(faults=[fault]), "2020-08-03 23:00:00", "2020-08-04 01:00:00")
    changed = np.argwhere(~np.isclose(normal, faulty))
    assert set(changed[:, 1]) == {CONTINUOUS.index("TI201.PV")}
    assert changed[:, 0].min() == 12  # the sample at 00:00, the fault's start
    with pytest.raises(ValueError):
        Plant(faults=[Fault(MODE_TAG, "step", 1.0, "2020-08-04 00:00:00")])
    with pytest.raises(ValueError):
        Fault("TI201.PV", "spike", 1.0, "2020-08-04 00:00:00")


@pytest.mark.parametrize("end", ["2020-08-04 00:30:00", None])
def test_a_frozen_sensor_holds_its_reading_from_its_start(end):
    import argparse

    from pcatrain.cli.serve import _plant_from

    text = "TI201.PV,frozen,2020-08-04 00:00:00" + ("," + end if end else "")
    plant = _plant_from(argparse.Namespace(fault=[text], seed=2020))
    normal = raw(Plant(), "2020-08-03 23:00:00", "2020-08-04 02:00:00")
    frozen = raw(plant, "2020-08-03 23:00:00", "2020-08-04 02:00:00")
    column = CONTINUOUS.index("TI201.PV")
    held = 12 + np.arange(6 if end else 25)  # from 00:00 on, every five minutes
    assert (frozen[held, column] == normal[12, column]).all()
    others = np.ones(len(normal), dtype=bool)
    others[held] = False
    assert (frozen[others] == normal[others]).all()
    assert (np.delete(frozen, column, axis=1) == np.delete(normal, column, axis=1)).all()


def test_stuck_stretches_occur_and_are_what_dead_zone_clearing_removes():
    plant = Plant()
    times = sampling_grid(
        parse_stamp("2020-08-01 00:00:00"), parse_stamp("2020-08-08 00:00:00"), FIVE_MINUTES
    )
    for tag in CONTINUOUS:
        values = plant.values(tag, times)
        frozen = plant.stuck(tag, times) != times
        assert frozen.any()  # every point sticks now and then in a week
        cleared = ~dead_zone_mask(values, 5)
        # Clearing finds the stuck stretches (those of five samples or more) and nothing else.
        assert not (cleared & ~frozen).any()
        assert cleared.sum() >= 0.8 * frozen.sum()


def test_the_sample_request_gives_a_well_conditioned_cleaned_matrix():
    request = sample_request()
    assert request["Train_Data"]["points"] == ",".join(SAMPLE_POINTS)
    data, answer = cleaned(Plant(), request["Train_Data"]["time"], tags=SAMPLE_POINTS)
    assert answer["BeforeCleanSamNum"] == 84 + 42
    assert (
        0.5 * answer["BeforeCleanSamNum"] < answer["AfterCleanSamNum"] < answer["BeforeCleanSamNum"]
    )
    assert data.shape == (answer["AfterCleanSamNum"], 3)
    correlation = np.corrcoef(data.T)
    assert np.linalg.cond(correlation) < 1000  # no constant or duplicated column
    explained = np.cumsum(np.linalg.eigvalsh(correlation)[::-1]) / 3
    # The request's variance target keeps some components, not all (the Q limit needs a residual).
    assert explained[0] < request["Hyper_para"]["percent"] < explained[1] - 0.01


def test_the_operating_condition_point_selects_modes():
    plant = Plant()
    time_text = "2020-08-01 00:00:00,2020-08-08 00:00:00"
    modes = plant.mode(sampling_grid(*periods_of(time_text)[0], FIVE_MINUTES))
    assert set(modes.tolist()) == {1, 2, 3}
    for mode in (1, 3):
        data, answer = cleaned(
            plant, time_text, tags=[MODE_TAG, "FI101.PV"], constraint="[OP.MODE]==%d" % mode
        )
        assert answer["AfterCleanSamNum"] > 0 and set(data[:, 0].tolist()) == {mode}
    low, _ = cleaned(plant, time_text, tags=["FI101.PV"], constraint="[OP.MODE]==1")
    high, _ = cleaned(plant, time_text, tags=["FI101.PV"], constraint="[OP.MODE]==3")
    assert low.mean() + 10 < high.mean()  # the mode sets the load


def test_other_seeds_give_other_plants_and_the_same_seed_the_same():
    times = sampling_grid(
        parse_stamp("2020-08-02 00:00:00"), parse_stamp("2020-08-02 02:00:00"), 60000
    )
    assert np.array_equal(Plant(7).values("FI101.PV", times), Plant(7).values("FI101.PV", times))
    assert not np.array_equal(
        Plant(7).values("FI101.PV", times), Plant(8).values("FI101.PV", times)
    )


@pytest.mark.parametrize(
    "text, tags, rows",
    [
        ("1 2 3\n4 5 6\n", ["X1", "X2", "X3"], [[1, 2, 3], [4, 5, 6]]),
        ("a,b\n1,2\n\n# note\n3 , 4\n", ["a", "b"], [[1, 2], [3, 4]]),
        ("\ufeffT1\tT2\n1e3\t-2.5\n", ["T1", "T2"], [[1000, -2.5]]),
    ],
)
def test_table_reader(tmp_path, text, tags, rows):
    path = tmp_path / "table.txt"
    path.write_text(text, encoding="utf-8")
    assert read_table(path)[0] == tags
    assert read_table(path)[1].tolist() == rows


@pytest.mark.parametrize(
    "text, message",
    [
        ("1 2\n3\n", "line 2: 1 values where 2 are expected"),
        ("a b\n1 x\n", "line 2: not a number"),
        ("a a\n1 2\n", "repeats a tag"),
        ("[a] b\n1 2\n", "brackets"),
        ("a b\n", "no samples"),
        ("a b\n1 2 3\n", "3 values where 2"),
    ],
)
def test_table_reader_rejects(tmp_path, text, message):
    path = tmp_path / "table.txt"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        read_table(path)
    assert message in str(caught.value)


@pytest.mark.tep
def test_the_tennessee_eastman_table_reads_as_52_points(tep_dir):
    source = TableSource.from_file(tep_dir / "d01.dat", step=180.0)
    assert source.matrix.shape == (480, 52) and source.tags[0] == "X1" and source.tags[-1] == "X52"
    assert source.span() == ("2020-08-02 00:00:00", "2020-08-02 23:57:00")
