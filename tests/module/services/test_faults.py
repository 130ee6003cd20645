"""Service faults against the loopback services, and interrupts during `clearmain`.

Each fault ends as a host exception (`get_history_value`, `main`) or as the
error report (`clearmain`), and the next call on the same thread works again.
"""

import json
import signal
import socket
import sys
import threading
import types

import numpy as np
import pytest
import requests

from testbed.services import Answer
from tests.support.fuzz import assert_record, clearmain_result, report_tail
from tests.support.network import refusing_host
from tests.support.stand_ins import training_request

_rng = np.random.default_rng(5)
_base = _rng.normal(size=(60, 1))
SERIES = np.round(
    np.hstack([_base, _base + _rng.normal(size=(60, 1)), _rng.normal(size=(60, 1))]), 4
).T
CLEAN_ANSWER = {"ClearData": SERIES.tolist(), "BeforeCleanSamNum": 70, "AfterCleanSamNum": 60}
POINTS = ["TI-101", "PI-102", "FI-103"]
HUGE_ROWS = 150_000  # about 3.5 MB of JSON per point

# The client's time-out in these tests, and a delay well beyond it.
TIMEOUT = 0.5
SLOW = Answer.json(CLEAN_ANSWER, delay=20)


def history_rows(column, rows=60):
    return [[i, float(value)] for i, value in enumerate(np.resize(SERIES[column], rows))]


def by_point(request):
    return request.param("ItemName")


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections: bound, never listening."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    yield holder.getsockname()[1]
    holder.close()


@pytest.fixture
def timeout(module):
    module.config._HTTP_TIMEOUT = TIMEOUT
    return TIMEOUT


def serve_history(historian, answers=None):
    historian.key = by_point
    historian.answers = {name: Answer(json.dumps(history_rows(j))) for j, name in enumerate(POINTS)}
    historian.answers.update(answers or {})


def call_main(module):
    return module.main(
        {
            "Train_Data": {"points": ",".join(POINTS), "time": "a,b", "interval": 300000},
            "Hyper_para": {"percent": 0.9},
        }
    )


HISTORIAN_FAULTS = [
    pytest.param(
        {"PI-102": Answer.closing(history_rows(1))},
        requests.RequestException,
        2,
        id="closed-mid-answer",
    ),
    pytest.param({"PI-102": Answer.html_500()}, json.JSONDecodeError, 2, id="html-500"),
    pytest.param({"PI-102": Answer.empty()}, json.JSONDecodeError, 2, id="empty-body"),
    pytest.param({"PI-102": Answer("{not json")}, json.JSONDecodeError, 2, id="not-json"),
    pytest.param(
        {"PI-102": Answer(json.dumps(history_rows(1, 59)))}, ValueError, 3, id="unequal-rows"
    ),
    pytest.param({"PI-102": Answer("5")}, TypeError, 2, id="number-not-array"),
    pytest.param({"PI-102": Answer("[[1]]")}, IndexError, 2, id="row-without-value"),
    pytest.param(
        {"PI-102": Answer(json.dumps(history_rows(1)), delay=20)}, requests.Timeout, 2, id="slow"
    ),
]


# Each fault with the number of points asked before the failure showed: the
# matrix of unequal columns fails only once all points have answered.
@pytest.mark.parametrize("answers, error, sent", HISTORIAN_FAULTS)
@pytest.mark.parametrize("entry", ["get_history_value", "main"])
def test_historian_fault_reaches_the_caller_and_the_next_call_works(
    historian, module, timeout, entry, answers, error, sent
):
    serve_history(historian, answers)
    with pytest.raises(error):
        if entry == "main":
            call_main(module)
        else:
            module.get_history_value(",".join(POINTS), "a,b", 300000)
    assert [request.param("ItemName") for request in historian.requests] == POINTS[:sent]

    serve_history(historian)
    assert_record(call_main(module))


def test_historian_refusing_connections(historian, module):
    with refusing_host() as host:
        module.config._ZORV_IP = host
        with pytest.raises(requests.ConnectionError):
            module.get_history_value("P", "a,b", 1)
        with pytest.raises(requests.ConnectionError):
            call_main(module)
    module.config._ZORV_IP = historian.host
    serve_history(historian)
    assert_record(call_main(module))


def test_historian_huge_answer(historian, module):
    historian.key = by_point
    historian.answers = {
        name: Answer(json.dumps(history_rows(j, HUGE_ROWS))) for j, name in enumerate(POINTS)
    }
    matrix = module.get_history_value(",".join(POINTS), "a,b", 300000)
    assert matrix.shape == (HUGE_ROWS, 3)
    assert_record(call_main(module))


def test_slow_answer_leaves_the_host_free_to_run_other_threads(historian, module, timeout):
    serve_history(historian, {"PI-102": Answer("[]", delay=20)})
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(None)
            done.wait(0.01)

    # With a switch interval far longer than the call, the ticker runs only where this
    # thread lets go of the GIL of its own accord: in the call, while it waits.
    interval = sys.getswitchinterval()
    thread = threading.Thread(target=ticker)
    try:
        sys.setswitchinterval(100.0)
        thread.start()
        while not ticks:
            done.wait(0.01)
        before = len(ticks)
        with pytest.raises(requests.Timeout):
            module.get_history_value(",".join(POINTS), "a,b", 1)
        during = len(ticks) - before
    finally:
        sys.setswitchinterval(interval)
        done.set()
        thread.join()
    assert during > 0  # the other host thread ran while the request waited


CLEANING_FAULTS = [
    pytest.param(Answer.closing(CLEAN_ANSWER), "requests.exceptions.", id="closed-mid-answer"),
    pytest.param(Answer.html_500(), "json.decoder.JSONDecodeError: ", id="html-500"),
    pytest.param(Answer.empty(), "json.decoder.JSONDecodeError: ", id="empty-body"),
    pytest.param(Answer("{not json"), "json.decoder.JSONDecodeError: ", id="not-json"),
    pytest.param(Answer.json([1, 2]), "TypeError: ", id="array-not-object"),
    pytest.param(
        Answer.json(
            dict(
                CLEAN_ANSWER,
                ClearData=[SERIES[0].tolist(), SERIES[1, :-1].tolist(), SERIES[2].tolist()],
            )
        ),
        "ValueError: ",
        id="unequal-series",
    ),
    pytest.param(SLOW, "requests.exceptions.ReadTimeout: ", id="slow"),
]


@pytest.mark.parametrize("answer, tail", CLEANING_FAULTS)
def test_cleaning_fault_ends_in_the_report_and_the_next_call_works(
    cleaning, module, timeout, answer, tail
):
    cleaning.default = answer
    kind, message = clearmain_result(module.clearmain(training_request()))
    assert kind == "report"
    assert report_tail(message).startswith(tail)
    assert len(cleaning.requests) == 1

    cleaning.default = Answer.json(CLEAN_ANSWER)
    assert clearmain_result(module.clearmain(training_request()))[0] == "ok"


def test_cleaning_refusing_connections(cleaning, module, closed_port):
    module.config._CLEAN_IP = "127.0.0.1:%d" % closed_port
    kind, message = clearmain_result(module.clearmain(training_request()))
    assert kind == "report"
    assert report_tail(message).startswith("requests.exceptions.ConnectionError: ")
    module.config._CLEAN_IP = cleaning.address
    cleaning.default = Answer.json(CLEAN_ANSWER)
    assert clearmain_result(module.clearmain(training_request()))[0] == "ok"


def test_cleaning_huge_answer(cleaning, module):
    series = np.resize(SERIES, (3, HUGE_ROWS)).tolist()
    cleaning.default = Answer.json(dict(CLEAN_ANSWER, ClearData=series))
    kind, result = clearmain_result(module.clearmain(training_request()))
    assert kind == "ok"
    assert result["AfterCleanSamNum"] == 60


# --- interrupts and exit requests ---------------------------------------------------------------


class RaisingRequests:
    """A `requests` whose get raises `failure`."""

    def __init__(self, failure):
        self.failure = failure
        self.calls = 0

    def get(self, *args, **kwargs):
        self.calls += 1
        raise self.failure


def smote_raising(failure):
    def smote(*args):
        raise failure

    return smote


def pca_raising(failure):
    def pca(XMat, p):
        raise failure

    return pca


class ConfigRaising(types.ModuleType):
    """A `config` whose cleaning address cannot be read."""

    def __init__(self, failure):
        super().__init__("config")
        self.failure = failure

    @property
    def _CLEAN_IP(self):  # noqa: N802 (the attribute's name)
        raise self.failure


INTERRUPTS = [KeyboardInterrupt, SystemExit, type("PlantStop", (KeyboardInterrupt,), {})]


@pytest.mark.parametrize("interrupt", INTERRUPTS, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize(
    "name, make",
    [
        ("requests", RaisingRequests),
        ("smote", smote_raising),
        ("pca", pca_raising),
        ("config", ConfigRaising),
    ],
)
def test_interrupts_pass_through_clearmain(cleaning, module, monkeypatch, interrupt, name, make):
    cleaning.default = Answer.json(CLEAN_ANSWER)
    request = training_request()
    request["smote_config"] = [
        {"LAY_CHECKED": True, "pointId": "TI-101", "number": 2, "max": 1, "min": 0}
    ]
    failure = interrupt("stop")
    with monkeypatch.context() as patch:
        patch.setattr(module, name, make(failure))
        with pytest.raises(interrupt) as caught:
            module.clearmain(request)
    assert caught.value is failure

    # Nothing is left pending: the next call trains as usual.
    assert clearmain_result(module.clearmain(request))[0] == "ok"


@pytest.mark.skipif(
    threading.current_thread() is not threading.main_thread(),
    reason="signals reach the main thread",
)
def test_ctrl_c_during_the_cleaning_request_passes_through_clearmain(cleaning, module, timeout):
    module.config._HTTP_TIMEOUT = 30
    cleaning.default = SLOW

    def interrupt_when_the_request_waits():
        while not stop.is_set():  # the test's end, should the request never come
            if cleaning.requests:
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return
            stop.wait(0.01)

    stop = threading.Event()
    thread = threading.Thread(target=interrupt_when_the_request_waits)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            module.clearmain(training_request())
    finally:
        stop.set()
        thread.join()
    assert len(cleaning.requests) == 1
