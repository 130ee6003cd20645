"""Many calls of every function, successes and each kind of failure: the host's
objects (tracemalloc), the process's resident memory (native buffers) and the
reference counts of the arguments do not grow."""

import gc
import json
import os
import socket
import sys
import tracemalloc

import numpy as np
import pytest

from testbed.samples import correlated
from testbed.services import Answer
from tests.support.fuzz import clearmain_result
from tests.support.stand_ins import training_request

ROUNDS = 60
WARM_UP = 10
# Thresholds far above the noise of a loaded interpreter, far below what one
# leaked sample matrix per call adds up to over the rounds (see `samples`).
HOST_GROWTH_LIMIT = 1 << 20
NATIVE_GROWTH_LIMIT = 24 << 20


# 500×8 doubles: 32 kB per matrix, 1.9 MB over the rounds if one leaks per call.
SAMPLES = correlated(500, 8, seed=9, decimals=4)
# 5000×60 doubles: 2.4 MB per matrix, the size of the module's work buffers.
LARGE = correlated(5000, 60, seed=10, decimals=4)
SERIES = correlated(500, 3, seed=11, decimals=4).T
CLEAN_ANSWER = {"ClearData": SERIES.tolist(), "BeforeCleanSamNum": 600, "AfterCleanSamNum": 500}
HISTORY = {
    name: Answer(json.dumps([[i, v] for i, v in enumerate(SERIES[j])]))
    for j, name in enumerate("PQR")
}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect(error, function, *args):
    try:
        function(*args)
    except error:
        return
    raise AssertionError("%s did not fail with %s" % (function.__name__, error.__name__))


@pytest.fixture
def services(historian, cleaning, module):
    historian.key = lambda request: request.param("ItemName")
    historian.answers = dict(HISTORY)
    cleaning.default = Answer.json(CLEAN_ANSWER)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    yield historian, cleaning, "127.0.0.1:%d" % holder.getsockname()[1]
    holder.close()


def one_round(module, services, XMat, p, info, limits):
    """Every function once per outcome: a success and each failure kind."""
    historian, cleaning, refusing = services
    # pca: a record; too few dimensions; too many; non-finite; a p that does
    # not compare; ragged rows.
    json.loads(module.pca(XMat, p))
    json.loads(module.pca(XMat.tolist(), p))
    expect(IndexError, module.pca, XMat[0], p)
    expect(ValueError, module.pca, XMat[None], p)
    expect(np.linalg.LinAlgError, module.pca, np.full((5, 2), np.nan), p)
    expect(TypeError, module.pca, XMat, None)
    expect(ValueError, module.pca, [[1.0, 2.0], [3.0]], p)
    # isnumber: both answers and both failures.
    assert module.isnumber(limits) is True
    assert module.isnumber(["1.5"]) is False
    expect(TypeError, module.isnumber, 5)
    expect(AttributeError, module.isnumber, [5])
    # get_history_value: a matrix; a range without end; no text; a page that is
    # not JSON; a refused connection.
    module.get_history_value("P,Q,R", "a,b", 300000)
    expect(IndexError, module.get_history_value, "P", "a", 1)
    expect(AttributeError, module.get_history_value, 5, "a,b", 1)
    historian.answers["Q"] = Answer.html_500()
    expect(json.JSONDecodeError, module.get_history_value, "P,Q", "a,b", 1)
    historian.answers["Q"] = HISTORY["Q"]
    # main: a record; a missing key; no mapping.
    module.main(
        {
            "Train_Data": {"points": "P,Q,R", "time": "a,b", "interval": 1},
            "Hyper_para": {"percent": p},
        }
    )
    expect(KeyError, module.main, {"Train_Data": {}})
    expect(TypeError, module.main, [])
    # clearmain: a model; reports for a missing key, a page that is not JSON, a
    # refused connection and a failing fit; an interrupt passing through.
    assert clearmain_result(module.clearmain(info))[0] == "ok"
    assert clearmain_result(module.clearmain({}))[0] == "report"
    cleaning.default = Answer("<html>")
    assert clearmain_result(module.clearmain(info))[0] == "report"
    cleaning.default = Answer.json(CLEAN_ANSWER)
    address = module.config._CLEAN_IP
    module.config._CLEAN_IP = refusing
    assert clearmain_result(module.clearmain(info))[0] == "report"
    module.config._CLEAN_IP = address
    bad_percent = dict(info, Hyper_para={"percent": "high"})
    assert clearmain_result(module.clearmain(bad_percent))[0] == "report"
    smote = module.smote
    module.smote = interrupting_smote
    try:
        module.clearmain(
            dict(
                info,
                smote_config=[
                    {"LAY_CHECKED": 1, "pointId": "TI-101", "number": 1, "max": 1, "min": 0}
                ],
            )
        )
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the interrupt did not pass through")
    finally:
        module.smote = smote
    historian.requests.clear()
    cleaning.requests.clear()


def interrupting_smote(*args):
    raise KeyboardInterrupt


def test_calls_do_not_grow_the_process(module, services):
    XMat, p, info, limits = SAMPLES, float("0.85"), training_request(), ["10", "-20"]
    counts = [sys.getrefcount(value) for value in (XMat, p, info, limits)]

    for _ in range(WARM_UP):
        one_round(module, services, XMat, p, info, limits)
    gc.collect()
    resident = resident_bytes()
    for _ in range(ROUNDS):
        one_round(module, services, XMat, p, info, limits)
        module.pca(LARGE, 0.9)
    gc.collect()
    native_growth = resident_bytes() - resident

    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS):
            one_round(module, services, XMat, p, info, limits)
        gc.collect()
        host_growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()

    print(
        "\n%d rounds of %d calls twice, %d large fits: resident growth %d kB, traced growth %d kB"
        % (ROUNDS, CALLS_PER_ROUND, ROUNDS, native_growth >> 10, host_growth >> 10)
    )
    assert [sys.getrefcount(value) for value in (XMat, p, info, limits)] == counts
    assert host_growth < HOST_GROWTH_LIMIT
    assert native_growth < NATIVE_GROWTH_LIMIT


CALLS_PER_ROUND = 24  # the calls of one_round
