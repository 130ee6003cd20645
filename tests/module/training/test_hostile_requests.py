"""Odd training requests and limit texts: `clearmain` always answers with JSON (a
model or the error report), `main` and `isnumber` with a result or the host's
exception, each exactly when a plain reading of the request says so."""

import copy
import json

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

from testbed.services import Answer
from tests.support.fuzz import FUZZ, assert_host_failure, assert_record, clearmain_result, outcome
from tests.support.stand_ins import training_request

# Forty correlated samples of three points: a well-posed model.
_rng = np.random.default_rng(21)
_base = _rng.normal(size=(40, 1))
SERIES = np.round(
    np.hstack([_base, 2 * _base + _rng.normal(size=(40, 1)), _rng.normal(size=(40, 1))]), 4
)
CLEAN_ANSWER = {"ClearData": SERIES.T.tolist(), "BeforeCleanSamNum": 50, "AfterCleanSamNum": 40}

# Texts with the request lists' separators, the constraint's operators, URL
# reserved characters, control characters, non-ASCII text and lone surrogates.
odd_texts = st.lists(
    st.one_of(
        st.sampled_from(
            list(",;=<>![]()%&?#+ \n\r\t\x00-1") + ["null", "温度", "\ud800", "\U0001f600"]
        ),
        st.characters(),
    ),
    max_size=12,
).map("".join)
wrong_types = st.sampled_from([None, 0, 1.5, True, [], {}, ["a,b"], b"1,2"])

TEXT_FIELDS = ["time", "points", "dead", "limit", "uplow"]


def mutations():
    """One change to a training request: a key dropped, a value of another
    type, or an odd text in one of its text fields."""
    places = st.sampled_from(
        [("Train_Data", field) for field in TEXT_FIELDS + ["interval"]]
        + [
            ("Hyper_para", "percent"),
            ("conditon",),
            ("smote",),
            ("smote_config",),
            ("type",),
            ("Train_Data",),
            ("Hyper_para",),
        ]
    )
    return st.tuples(
        st.sampled_from(["drop", "value", "text"]), places, st.one_of(wrong_types, odd_texts)
    )


def apply(request, mutation):
    action, place, value = mutation
    *outer, key = place
    holder = request.get(outer[0]) if outer else request
    if not isinstance(holder, dict):
        return
    if action == "drop":
        holder.pop(key, None)
    elif action == "value" or isinstance(value, str):
        holder[key] = value


def compares(percent):
    """Whether the model fit can compare a variance share with `percent`."""
    return bool(np.float64(0.5) > percent) in (True, False)


def encodable(text):
    text.encode("utf-8")


def cleaning_should_succeed(info):
    """A plain reading of the request: does every step up to the model fit
    succeed when the cleaning service answers well? Raises where it fails."""
    train_data = info["Train_Data"]
    condition = info["conditon"].replace("=", "==")
    times = train_data["time"].split(";")
    points = train_data["points"].split(",")
    interval = train_data["interval"]
    for value in (10000, 100000, 300000):
        bool(interval == value)
    dead = train_data["dead"].split(",")
    limit = train_data["limit"].split(",")
    uplower = train_data["uplow"].split(";")
    percent = info["Hyper_para"]["percent"]
    # The item list and the periods reach the URL in their host text form,
    # which escapes what UTF-8 cannot carry; tags and limits in the
    # constraint, and the condition, are sent as written.
    for i, point in enumerate(points):
        dead[i]
        if limit[i] == "1":
            limits = uplower[i].split(",")
            if all(item.replace("-", "").isdigit() for item in limits):
                encodable(point + limits[0] + limits[1])
    for period in times:
        period.split(",")[1]
    encodable(condition)
    encodable(str(interval))
    if "smote" in info and info["smote"]:
        try:
            entries = [entry for entry in info["smote_config"] if entry["LAY_CHECKED"]]
        except KeyError:
            entries = []
        for entry in entries:
            points.index(entry["pointId"])
    if not compares(percent):
        raise TypeError("percent does not compare")


def expected_clearmain(info):
    kind, _ = outcome(cleaning_should_succeed, info)
    return "ok" if kind == "ok" else "report"


@pytest.fixture
def served(cleaning):
    cleaning.default = Answer.json(CLEAN_ANSWER)
    return cleaning


@FUZZ
@given(changes=st.lists(mutations(), max_size=3))
def test_clearmain_answers_json_and_fails_exactly_when_the_request_does(served, module, changes):
    request = training_request()
    for change in changes:
        apply(request, change)
    expected = expected_clearmain(copy.deepcopy(request))

    kind, value = clearmain_result(module.clearmain(request))
    event(kind)

    assert kind == expected, value
    if kind == "ok":
        assert (value["BeforeCleanSamNum"], value["AfterCleanSamNum"]) == (50, 40)


@pytest.mark.parametrize(
    "info",
    [None, 0, "text", [], [{"Train_Data": {}}], b"{}", {"Train_Data": []}, {"Train_Data": None}],
    ids=repr,
)
def test_clearmain_on_a_request_that_is_no_mapping_reports(served, module, info):
    assert clearmain_result(module.clearmain(info))[0] == "report"
    assert served.requests == []


# --- main -------------------------------------------------------------------------------------


def main_request():
    return {
        "Train_Data": {"points": "TI-101,PI-102,FI-103", "time": "a,b;c,d", "interval": 300000},
        "Hyper_para": {"percent": 0.9},
    }


def history_should_succeed(info):
    """A plain reading of a `main` request with a historian that answers
    every point well; raises the exception the caller must see."""
    train_data = info["Train_Data"]
    points, time = train_data["points"], train_data["time"]
    train_data["interval"]  # read, as main reads it
    percent = info["Hyper_para"]["percent"]
    names = points.split(",")
    for _ in names:
        for period in time.split(";"):
            bounds = period.split(",")
            bounds[0], bounds[1]
    for text in names + time.split(";"):
        encodable(text)
    if len(names) == 1:
        raise np.linalg.LinAlgError("a single point has no covariance matrix")
    if not compares(percent):
        raise TypeError("percent does not compare")


@pytest.fixture
def history(historian):
    # Each point a column of its own: the answer depends on the item name.
    def key(request):
        return sum(map(ord, request.param("ItemName") or "")) % 3

    historian.key = key
    historian.answers = {
        column: Answer(json.dumps([[i, value] for i, value in enumerate(SERIES[:20, column])]))
        for column in range(3)
    }
    return historian


@FUZZ
@given(
    changes=st.lists(
        st.tuples(
            st.sampled_from(["drop", "value", "text"]),
            st.sampled_from(
                [
                    ("Train_Data", "points"),
                    ("Train_Data", "time"),
                    ("Train_Data", "interval"),
                    ("Hyper_para", "percent"),
                    ("Train_Data",),
                    ("Hyper_para",),
                    ("extra",),
                ]
            ),  # fmt: skip
            st.one_of(wrong_types, odd_texts),
        ),
        max_size=3,
    )
)
def test_main_gives_a_record_or_the_exception_the_request_calls_for(history, module, changes):
    request = main_request()
    for change in changes:
        apply(request, change)
    expected_kind, expected = outcome(history_should_succeed, copy.deepcopy(request))

    kind, value = outcome(module.main, request)
    event(kind if kind == "ok" else type(value).__name__)

    if kind == "ok":
        assert expected_kind == "ok", expected
        assert "NaN" not in value
        assert_record(value)
    else:
        assert_host_failure(value)
        assert expected_kind == "error", value
        # A missing key is the key error naming it, before any request is sent.
        if isinstance(expected, KeyError) and not history.requests:
            assert isinstance(value, KeyError) and value.args == expected.args


# --- isnumber ---------------------------------------------------------------------------------


def isnumber_reading(limits):
    for item in limits:
        if not item.replace("-", "").isdigit():
            return False
    return True


items = st.one_of(
    odd_texts, st.text(alphabet="0123456789-", max_size=6), st.sampled_from([None, 5, b"5", 1.5])
)


@FUZZ
@given(
    limits=st.one_of(
        st.lists(items, max_size=5),
        st.lists(items, max_size=5).map(tuple),
        st.lists(items, max_size=5).map(iter),
        odd_texts,
        st.sampled_from([None, 5, 1.5, {"1": 0}, {"x": 0}, b"12"]),
    )
)
def test_isnumber_answers_as_the_plain_reading_does(module, limits):
    if hasattr(limits, "__next__"):
        limits = list(limits)
        got = outcome(module.isnumber, iter(limits))
    else:
        got = outcome(module.isnumber, limits)
    expected = outcome(isnumber_reading, limits)
    if expected[0] == "ok":
        assert got == expected and type(got[1]) is bool
    else:
        assert got[0] == "error" and type(got[1]) is type(expected[1])
