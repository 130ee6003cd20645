"""`main` and `clearmain` with the module's own `pca`, on data the test services serve."""

import json

import numpy as np
import pytest

from testbed.services import Answer
from tests.support.stand_ins import training_request


@pytest.fixture
def samples():
    """Forty correlated samples of three points."""
    rng = np.random.default_rng(7)
    base = rng.normal(size=(40, 1))
    return np.round(
        np.hstack([base, 2 * base, np.zeros((40, 1))]) + rng.normal(scale=0.1, size=(40, 3)), 6
    )


def test_main_end_to_end(historian, module, samples):
    columns = dict(zip(["TI-101", "PI-102", "FI-103"], samples.T.tolist()))
    first, second = 25, 15
    historian.key = lambda request: (request.param("ItemName"), request.param("StartingTime"))
    for name, column in columns.items():
        rows = [[k, value] for k, value in enumerate(column)]
        historian.answers[(name, "a")] = Answer(json.dumps(rows[:first]))
        historian.answers[(name, "c")] = Answer(
            json.dumps(json.dumps(rows[first : first + second]))
        )

    request = {
        "Train_Data": {"points": ",".join(columns), "time": "a,b;c,d", "interval": 300000},
        "Hyper_para": {"percent": 0.9},
    }
    text = module.main(request)

    assert len(historian.requests) == 6
    # The clients build the matrix as points by samples and transpose it; the
    # direct fit gets the same layout, so even the last bits must agree.
    assert text == module.pca(np.array(samples.T.tolist()).T, 0.9).replace("NaN", "-1")
    record = json.loads(text)
    assert list(record) == ["Model_info", "Model_type"]
    assert record["Model_type"] == "PCA"
    assert len(record["Model_info"]) == 25


def test_clearmain_end_to_end(cleaning, module, samples):
    cleaning.default = Answer.json(
        {"ClearData": samples.T.tolist(), "BeforeCleanSamNum": 50, "AfterCleanSamNum": 40}
    )

    text = module.clearmain(training_request())

    result = json.loads(text)
    expected = json.loads(module.pca(np.array(samples.T.tolist()).T, 0.94375).replace("NaN", "-1"))
    assert list(result) == list(expected) + ["BeforeCleanSamNum", "AfterCleanSamNum", "CleanOrNot"]
    assert json.dumps(result) == text
    assert {key: result[key] for key in expected} == expected
    assert (result["BeforeCleanSamNum"], result["AfterCleanSamNum"], result["CleanOrNot"]) == (
        50,
        40,
        True,
    )
