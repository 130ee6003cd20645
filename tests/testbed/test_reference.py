"""The NumPy reference model on cases whose record is known exactly.

The reference is the oracle the module's records are compared with, so its
component selection, control limits, rounding and record layout are checked
here against values worked out by hand.
"""

import json
import math

import numpy
import pytest
from scipy.stats import norm

from testbed import model as reference_model
from testbed.samples import correlated
from tests.support.fuzz import RECORD_KEYS as KEYS


@pytest.fixture
def eigenvalues_4211(monkeypatch):
    """The eigen-solver returns (1, 4, 2, 1) with unit eigenvectors, out of order."""
    values = numpy.array([1.0, 4.0, 2.0, 1.0])
    vectors = numpy.eye(4)[:, [3, 0, 1, 2]]
    monkeypatch.setattr(numpy.linalg, "eig", lambda matrix: (values.copy(), vectors.copy()))


@pytest.mark.parametrize(
    "p, k, r",
    [(0.4, 1, 0.5), (0.7, 2, 0.75), (0.75, 3, 0.875), (0.9, 4, 1.0), (1.0, 4, 1.0),
     (0.0, 1, 0.5), (-1, 1, 0.5), (85, 4, 1.0)],
)  # fmt: skip
def test_components_kept_until_share_strictly_exceeds_target(eigenvalues_4211, p, k, r):
    info = json.loads(reference_model.pca(correlated(50, 4), p))["Model_info"]
    assert (info["K"], info["R"]) == (k, r)
    assert info["featValue"] == [4.0, 2.0, 1.0, 1.0]
    # Columns follow their eigenvalues: 4 belonged to the solver's column 1, i.e. point 0.
    # The equal eigenvalues keep the solver's order: its column 0 (point 3) before column 3.
    columns = [[row[j] for row in info["featVec"]] for j in range(4)]
    assert columns == [
        [1.0, 0.0, 0.0, 0.0],
        [0.0, 1.0, 0.0, 0.0],
        [0.0, 0.0, 0.0, 1.0],
        [0.0, 0.0, 1.0, 0.0],
    ]
    assert len(info["selectVec"]) == 4 and all(len(row) == k for row in info["selectVec"])


def test_limits_for_two_left_out_unit_eigenvalues(eigenvalues_4211):
    # Left out (1, 1): theta1 = theta2 = theta3 = 2 and h0 = 1/3.
    m = 50
    info = json.loads(reference_model.pca(correlated(m, 4), 0.7))["Model_info"]
    h0 = 1 - 2 * 2 * 2 / (3 * 2.0**2)
    for level, key in ((0.95, "QCUL_95"), (0.99, "QCUL_99")):
        ca = norm.ppf(level)
        expected = 2 * (h0 * ca * math.sqrt(4) / 2 + 1 + 2 * h0 * (h0 - 1) / 4) ** (1 / h0)
        assert info[key] == pytest.approx(expected, abs=1e-9)
    assert info["QCUL_99"] > info["QCUL_95"] and info["T2CUL_99"] > info["T2CUL_95"]
    assert all(math.isfinite(info[key]) for key in ("Kesi_95", "Kesi_99"))


def test_all_components_kept_gives_nan_q_and_combined_limits():
    n = 5
    info = json.loads(reference_model.pca(correlated(200, n), 1.5))["Model_info"]
    assert info["K"] == n
    for key in ("QCUL_95", "QCUL_99", "Kesi_95", "Kesi_99"):
        assert math.isnan(info[key]), key
    for key in ("Kesi_95_line", "Kesi_99_line"):
        assert len(info[key]) == n and all(math.isnan(v) for v in info[key]), key
    for key in ("T2CUL_95", "T2CUL_99"):
        assert math.isfinite(info[key]), key
    assert all(math.isfinite(v) for v in info["T2CUL_95_line"] + info["QCUL_95_line"])
    assert len(info["selectVec"]) == n and all(len(row) == n for row in info["selectVec"])
    # Everything is reconstructed: the residual statistics vanish at three decimals.
    assert info["Train_X_bais_max"] == [[0.0] * n]


def test_record_layout_and_rounding_ties():
    # Column minima 1/16, 3/16, -1/16, 1/400 and -0.0001 are ties or near-zero at 3 decimals.
    minima = [1 / 16, 3 / 16, -1 / 16, 1 / 400, -0.0001]
    x = correlated(100, 5, seed=3) ** 2 + 1.0
    x[7] = minima
    text = reference_model.pca(x, 0.8)
    record = json.loads(text)
    assert list(record) == ["Model_info", "Model_type"] and record["Model_type"] == "PCA"
    assert list(record["Model_info"]) == KEYS
    assert '"Train_X_min": [0.062, 0.188, -0.062, 0.002, -0.0], ' in text
    assert '"Train_X_bais_max": [[' in text and '"Train_X_std": [' in text
    assert '"K": %d, ' % record["Model_info"]["K"] in text and "\n" not in text


def test_integer_samples_keep_integer_extremes():
    x = numpy.rint(10 * correlated(60, 3, seed=4)).astype(numpy.int64)
    text = reference_model.pca(x, 0.9)
    lows = ", ".join(str(v) for v in x.min(axis=0))
    assert '"Train_X_min": [%s], ' % lows in text
    assert '"Train_X_mean": [%r, ' % float(numpy.around(x.mean(axis=0), decimals=3)[0]) in text


@pytest.mark.parametrize(
    "xmat, error",
    [
        ([1.0, 2.0, 3.0], IndexError),
        ([], IndexError),
        (numpy.ones((3, 2, 2)), ValueError),
        (numpy.c_[numpy.arange(5.0), numpy.zeros(5)], numpy.linalg.LinAlgError),
        (numpy.arange(5.0).reshape(5, 1), numpy.linalg.LinAlgError),
        ([[1.0, 2.0]], numpy.linalg.LinAlgError),
    ],
)
def test_failures_reach_the_caller(xmat, error):
    with pytest.raises(error):
        reference_model.pca(xmat, 0.85)


def test_records_agree_up_to_column_signs_only():
    text = reference_model.pca(correlated(300, 6, seed=5), 0.8)
    record = json.loads(text)
    assert reference_model.records_agree(text, text) == (True, "")

    flipped = json.loads(text)
    for name in ("featVec", "selectVec"):
        for row in flipped["Model_info"][name]:
            row[0] = -row[0]
    assert reference_model.records_agree(text, json.dumps(flipped))[0]

    half = json.loads(text)
    half["Model_info"]["featVec"][0][1] *= -1
    if record["Model_info"]["featVec"][0][1] != 0:
        agree, reason = reference_model.records_agree(text, json.dumps(half))
        assert not agree and "featVec: column 1" in reason

    changed = json.loads(text)
    changed["Model_info"]["Kesi_99"] += 0.001
    agree, reason = reference_model.records_agree(text, json.dumps(changed))
    assert not agree and reason.startswith("Kesi_99: ")
    changed = json.loads(text)
    changed["Model_info"]["COV"][2][3] = 7.0
    agree, reason = reference_model.records_agree(text, json.dumps(changed))
    assert not agree and reason.startswith("COV[2][3]: ") and reason.endswith(" against 7.0")

    reordered = json.loads(text)
    reordered["Model_info"] = dict(reversed(list(reordered["Model_info"].items())))
    assert not reference_model.records_agree(text, json.dumps(reordered))[0]
    assert not reference_model.records_agree(text, text.replace('"PCA"', '"pca"'))[0]
