"""The historian and cleaning service clients, against the loopback test services."""

import ipaddress
import json
import math
from urllib.parse import quote

import numpy as np
import pytest
import requests

from testbed.services import Answer
from tests.support.network import refusing_host
from tests.support.stand_ins import training_request

HISTORIAN_PATH = "/zorvwebapi/zorvtime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/zorvwebapi/zorvtime/GetCleaningData"
RANGE_1 = "2020-08-02 00:40:00,2020-08-02 07:36:03"
RANGE_2 = "2020-08-05 15:20:43,2020-08-05 18:45:46"


def by_point_and_start(request):
    return (request.param("ItemName"), request.param("StartingTime"))


def sent(server):
    return [request.query for request in server.requests]


# --- historian: the requests sent -------------------------------------------------------------


def test_historian_request_line_and_header(historian, module):
    module.get_history_value("TI-101", RANGE_1, 300000)

    (request,) = historian.requests
    assert request.request_line == (
        "GET " + HISTORIAN_PATH + "?ItemName=TI-101&StartingTime=2020-08-02+00%3A40%3A00"
        "&TerminalTime=2020-08-02+07%3A36%3A03&SamplingPeriod=300000 HTTP/1.1"
    )
    assert request.headers["Content-Type"] == "application/json;charset=utf-8"
    assert "Content-Length" not in request.headers  # no body


@pytest.mark.parametrize(
    "points, time, interval, expected",
    [
        pytest.param(
            "P,Q",
            "a,b;c,d",
            300000,
            [("P", "a", "b"), ("P", "c", "d"), ("Q", "a", "b"), ("Q", "c", "d")],
            id="point-by-point-then-range-by-range",
        ),
        pytest.param("P, Q", "a,b", 10000, [("P", "a", "b"), (" Q", "a", "b")], id="blank-kept"),
        pytest.param("P", "a,b,c", 10000, [("P", "a", "b")], id="third-piece-ignored"),
        pytest.param("P,", "a,b", 10000, [("P", "a", "b"), ("", "a", "b")], id="empty-name-kept"),
        pytest.param("温度&x=1", "a,b", 1, [("温度&x=1", "a", "b")], id="non-ascii-and-reserved"),
    ],
)
def test_historian_requests_in_order(historian, module, points, time, interval, expected):
    module.get_history_value(points, time, interval)

    assert sent(historian) == [
        [
            ("ItemName", name),
            ("StartingTime", st),
            ("TerminalTime", et),
            ("SamplingPeriod", str(interval)),
        ]
        for name, st, et in expected
    ]
    assert {request.headers["Content-Type"] for request in historian.requests} == {
        "application/json;charset=utf-8"
    }


@pytest.mark.parametrize(
    "interval, sent_as", [(300000.0, "300000.0"), ("5000", "5000"), (True, "True")], ids=repr
)
def test_historian_interval_passed_unchanged(historian, module, interval, sent_as):
    module.get_history_value("P", "a,b", interval)
    assert historian.requests[0].param("SamplingPeriod") == sent_as


def test_historian_address_read_at_each_call_in_text_form(historian, module):
    module.config._ZORV_IP = ipaddress.IPv4Address(historian.host)
    module.get_history_value("P", "a,b", 1)
    with refusing_host() as host:
        module.config._ZORV_IP = host
        with pytest.raises(requests.ConnectionError):
            module.get_history_value("P", "a,b", 1)
    assert len(historian.requests) == 1


# --- historian: the answers -------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, status, expected",
    [
        pytest.param("[[1, 2.5], [2, 3.5]]", 200, [[2.5], [3.5]], id="array"),
        pytest.param('"[[1, 2.5], [2, 3.5]]"', 200, [[2.5], [3.5]], id="quoted-array"),
        pytest.param(
            '[["t1", 2.5, "x"], ["t2", 3.5]]', 200, [[2.5], [3.5]], id="other-elements-ignored"
        ),
        pytest.param("[[1, 2.5]]", 500, [[2.5]], id="error-status-used"),
        pytest.param("[[1, 7]]", 200, [[7]], id="integers-stay-integers"),
    ],
)
def test_historian_answer_forms(historian, module, body, status, expected):
    historian.default = Answer(body, status=status)
    matrix = module.get_history_value("P", "a,b", 1)
    assert isinstance(matrix, np.ndarray)
    assert matrix.tolist() == expected
    assert matrix.dtype == np.asarray(expected).dtype


def test_historian_nan_and_infinity_enter_the_matrix(historian, module):
    historian.default = Answer("[[1, NaN], [2, Infinity], [3, -Infinity]]")
    column = module.get_history_value("P", "a,b", 1)[:, 0]
    assert math.isnan(column[0]) and column[1] == math.inf and column[2] == -math.inf


def test_historian_ranges_concatenate_and_points_are_columns(historian, module):
    historian.key = by_point_and_start
    historian.answers = {
        ("P", "a"): Answer("[[0, 1.0], [0, 2.0]]"),
        ("P", "c"): Answer('"[[0, 3.0]]"'),
        ("Q", "a"): Answer("[[0, 10.0], [0, 20.0]]"),
        ("Q", "c"): Answer("[[0, 30.0]]"),
    }
    matrix = module.get_history_value("P,Q", "a,b;c,d", 1)
    assert matrix.tolist() == [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]


def test_historian_empty_answers_give_no_rows(historian, module):
    assert module.get_history_value("P,Q,R", "a,b", 1).shape == (0, 3)


def test_historian_huge_answer(historian, module):
    historian.default = Answer.huge(200000)
    column = module.get_history_value("P", "a,b", 1)[:, 0]
    assert column.shape == (200000,) and column[-1] == 199999.0


def test_historian_unequal_answers_reach_numpy(historian, module):
    historian.key = by_point_and_start
    historian.answers = {
        ("P", "a"): Answer("[[0, 1.0], [0, 2.0]]"),
        ("Q", "a"): Answer("[[0, 1.0]]"),
    }
    with pytest.raises(ValueError, match="inhomogeneous"):
        module.get_history_value("P,Q", "a,b", 1)
    assert len(historian.requests) == 2


# --- historian: failures ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, points, time, error, requests_sent",
    [
        pytest.param(None, "P", "a,b;", IndexError, 1, id="trailing-semicolon-after-first-request"),
        pytest.param(None, "P", "a", IndexError, 0, id="range-without-comma"),
        pytest.param(None, 5, "a,b", AttributeError, 0, id="points-not-text"),
        pytest.param(None, "P", None, AttributeError, 0, id="time-not-text"),
        pytest.param(Answer.html_500(), "P", "a,b", json.JSONDecodeError, 1, id="html-error-page"),
        pytest.param(Answer.empty(), "P", "a,b", json.JSONDecodeError, 1, id="empty-body"),
        pytest.param(Answer("5"), "P", "a,b", TypeError, 1, id="not-an-array"),
        pytest.param(Answer("[[1]]"), "P", "a,b", IndexError, 1, id="row-without-second-element"),
        pytest.param(Answer('[{"a": 1}]'), "P", "a,b", KeyError, 1, id="row-is-an-object"),
        pytest.param(
            Answer.closing([[0, 1.0]] * 50),
            "P",
            "a,b",
            requests.RequestException,
            1,
            id="closed-mid-answer",
        ),
    ],
)
def test_historian_failures(historian, module, answer, points, time, error, requests_sent):
    if answer is not None:
        historian.default = answer
    with pytest.raises(error):
        module.get_history_value(points, time, 1)
    assert len(historian.requests) == requests_sent


def test_historian_without_address_fails_before_any_request(historian, module):
    del module.config._ZORV_IP
    with pytest.raises(AttributeError, match="_ZORV_IP"):
        module.get_history_value("P", "a,b", 1)
    assert historian.requests == []


# --- time limits ------------------------------------------------------------------------------


class RecordingRequests:
    """The real `requests`, with the keyword arguments of every `get` recorded."""

    def __init__(self):
        self.keywords = []

    def get(self, url, **keywords):
        self.keywords.append(sorted(keywords))
        return requests.get(url, **keywords)


@pytest.mark.parametrize(
    "timeout, keywords", [(None, []), (7.5, ["timeout"])], ids=["unset", "set"]
)
def test_timeout_keyword_only_when_configured(
    historian, cleaning, module, stand_in_pca, monkeypatch, timeout, keywords
):
    if timeout is not None:
        module.config._HTTP_TIMEOUT = timeout
    spy = RecordingRequests()
    monkeypatch.setattr(module, "requests", spy)
    cleaning.default = Answer.json(
        {"ClearData": [[1.0]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}
    )
    module.get_history_value("P", "a,b", 1)
    module.clearmain(training_request(points="P", dead="1", limit="0", uplow="null,null"))
    assert spy.keywords == [sorted(["headers", "params"] + keywords), keywords]


def test_timeout_bounds_the_wait(historian, cleaning, module, stand_in_pca):
    module.config._HTTP_TIMEOUT = 0.2
    historian.default = Answer("[[0, 1.0]]", delay=5)
    cleaning.default = Answer("{}", delay=5)
    with pytest.raises(requests.Timeout):
        module.get_history_value("P", "a,b", 1)
    report = json.loads(module.clearmain(training_request()))
    assert report[0]["msg"].rstrip().splitlines()[-1].startswith("requests.exceptions.ReadTimeout")


def test_no_timeout_waits_for_a_slow_answer(historian, module):
    historian.default = Answer("[[0, 1.0]]", delay=0.5)
    assert module.get_history_value("P", "a,b", 1).tolist() == [[1.0]]


# --- cleaning client --------------------------------------------------------------------------


def cleaning_answer(clear_data=((1.0,),), **fields):
    answer = {"ClearData": [list(series) for series in clear_data], "BeforeCleanSamNum": 10}
    answer["AfterCleanSamNum"] = 8
    answer.update(fields)
    return Answer.json(answer)


@pytest.fixture
def served(cleaning):
    cleaning.default = cleaning_answer()
    return cleaning


def test_cleaning_request_line_of_the_sample_request(served, module, stand_in_pca):
    module.clearmain(training_request())

    (request,) = served.requests
    assert request.method == "GET"
    assert request.request_line == (
        "GET " + CLEANING_PATH + "?ItemsInfo="
        "%5B%7B%27ItemName%27%3A%20%27TI-101%27%2C%20%27ClearDeadZone%27%3A%20%27true%27%7D%2C%20"
        "%7B%27ItemName%27%3A%20%27PI-102%27%2C%20%27ClearDeadZone%27%3A%20%27true%27%7D%2C%20"
        "%7B%27ItemName%27%3A%20%27FI-103%27%2C%20%27ClearDeadZone%27%3A%20%27true%27%7D%5D"
        "&SamplingTimePeriods="
        "%5B%7B%27StartingTime%27%3A%20%272020-08-02%2000%3A40%3A00%27%2C%20"
        "%27TerminalTime%27%3A%20%272020-08-02%2007%3A36%3A03%27%7D%2C%20"
        "%7B%27StartingTime%27%3A%20%272020-08-05%2015%3A20%3A43%27%2C%20"
        "%27TerminalTime%27%3A%20%272020-08-05%2018%3A45%3A46%27%7D%5D"
        "&Constraint=1%3D%3D1%20and%20%281%3D%3D1%29&SamplingPeriod=300000&DCount=5 HTTP/1.1"
    )


@pytest.mark.parametrize(
    "interval, sampling_period, dcount",
    [
        (10000, "10000", "60"),
        (100000, "100000", "6"),
        (300000, "300000", "5"),
        (300000.0, "300000.0", "5"),
        (600, "600", "4"),
        ("10000", "10000", "4"),
        (None, "None", "4"),
    ],
    ids=repr,
)
def test_cleaning_dcount_and_sampling_period(
    served, module, stand_in_pca, interval, sampling_period, dcount
):
    module.clearmain(training_request(interval=interval))
    request = served.requests[0]
    assert (request.param("SamplingPeriod"), request.param("DCount")) == (sampling_period, dcount)


@pytest.mark.parametrize(
    "time, periods",
    [
        pytest.param("a,b", [("a", "b")], id="one"),
        pytest.param("a,b;c,d", [("a", "b"), ("c", "d")], id="two-in-order"),
        pytest.param("a,b,c", [("a", "b")], id="third-part-ignored"),
        pytest.param(" a,b ", [(" a", "b ")], id="blanks-kept"),
    ],
)
def test_cleaning_sampling_time_periods(served, module, stand_in_pca, time, periods):
    module.clearmain(training_request(time=time))
    expected = [{"StartingTime": start, "TerminalTime": end} for start, end in periods]
    assert served.requests[0].param("SamplingTimePeriods") == str(expected)


@pytest.mark.parametrize(
    "tag, rendered",
    [
        pytest.param("it's", '"it\'s"', id="single-quote-uses-double-quotes"),
        pytest.param("a'b\"c", "'a\\'b\"c'", id="both-quotes"),
        pytest.param("a&b=c/d?e#f+g%h", "'a&b=c/d?e#f+g%h'", id="reserved-characters"),
        pytest.param("温度", "'温度'", id="printable-non-ascii"),
        pytest.param("a\tb\\c", "'a\\tb\\\\c'", id="tab-and-backslash"),
        pytest.param("a\xa0b\x7f", "'a\\xa0b\\x7f'", id="non-printable"),
        pytest.param("a\u2028\U000e0001", "'a\\u2028\\U000e0001'", id="separators-and-format"),
    ],
)
def test_cleaning_items_info_literal_notation(served, module, stand_in_pca, tag, rendered):
    module.clearmain(training_request(points=tag, dead="0", limit="0", uplow="null,null"))
    request = served.requests[0]
    assert (
        request.param("ItemsInfo") == "[{'ItemName': " + rendered + ", 'ClearDeadZone': 'false'}]"
    )
    # Every filled-in value is percent-encoded over its UTF-8 bytes, unreserved characters kept.
    items_info = request.raw_query.split("&")[0].split("=", 1)[1]
    assert items_info == quote(request.param("ItemsInfo"), safe="", encoding="utf-8")


def test_cleaning_constraint_with_reserved_characters_reaches_the_service(
    served, module, stand_in_pca
):
    request = training_request(points="a&b", dead="1", limit="1", uplow="-5,5")
    request["conditon"] = "x=1&y>=2"
    module.clearmain(request)
    assert served.requests[0].param("Constraint") == "[a&b]>-5 and [a&b]<5  and (x==1&y>=2)"


def test_cleaning_address_in_text_form_read_at_each_request(served, module, stand_in_pca):
    class Address:
        def __str__(self):
            return served.address

    module.config._CLEAN_IP = Address()
    assert json.loads(module.clearmain(training_request()))["CleanOrNot"] is True
    assert len(served.requests) == 1


@pytest.mark.parametrize("status", [200, 500], ids=lambda status: f"status-{status}")
def test_cleaning_answer_becomes_the_transposed_matrix(cleaning, module, stand_in_pca, status):
    cleaning.default = Answer(
        json.dumps(
            {"ClearData": [[1, 2, 3], [4, 5, 6]], "BeforeCleanSamNum": 3, "AfterCleanSamNum": 3}
        ),
        status=status,
    )
    result = json.loads(module.clearmain(training_request(points="P,Q", dead="1,1", limit="0,0")))
    assert result["CleanOrNot"] is True
    ((matrix, percent),) = stand_in_pca.calls
    assert isinstance(matrix, np.ndarray)
    assert matrix.tolist() == [[1, 4], [2, 5], [3, 6]]
    assert percent == 0.94375


@pytest.mark.parametrize(
    "answer, time, last_line",
    [
        pytest.param(None, "a,b;", "IndexError: list index out of range", id="trailing-semicolon"),
        pytest.param(None, "a", "IndexError: list index out of range", id="period-without-comma"),
        pytest.param(
            Answer.html_500(), "a,b", "json.decoder.JSONDecodeError: ", id="html-error-page"
        ),
        pytest.param(Answer.empty(), "a,b", "json.decoder.JSONDecodeError: ", id="empty-body"),
        pytest.param(
            Answer.json({"BeforeCleanSamNum": 1}),
            "a,b",
            "KeyError: 'ClearData'",
            id="no-clear-data",
        ),
        pytest.param(
            Answer.closing({"ClearData": [[1.0] * 200]}), "a,b", "requests.exceptions.", id="closed"
        ),
        pytest.param(
            Answer.json({"ClearData": [[1.0, 2.0], [1.0]]}),
            "a,b",
            "ValueError: ",
            id="unequal-series",
        ),
    ],
)
def test_cleaning_failures_end_in_the_error_report(
    cleaning, module, stand_in_pca, answer, time, last_line
):
    if answer is not None:
        cleaning.default = answer
    (report,) = json.loads(module.clearmain(training_request(time=time)))
    assert report["CleanOrNot"] is False
    assert report["msg"].rstrip("\n").splitlines()[-1].startswith(last_line)
    assert stand_in_pca.calls == []
    assert len(cleaning.requests) == (0 if answer is None else 1)


def test_cleaning_service_unreachable(module, stand_in_pca):
    module.config._CLEAN_IP = "127.0.0.254:9"
    (report,) = json.loads(module.clearmain(training_request()))
    assert (
        report["msg"]
        .rstrip("\n")
        .splitlines()[-1]
        .startswith("requests.exceptions.ConnectionError")
    )


def test_cleaning_huge_answer(cleaning, module, stand_in_pca):
    series = [float(i) for i in range(200000)]
    cleaning.default = Answer.json(
        {"ClearData": [series, series], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}
    )
    assert json.loads(module.clearmain(training_request(points="P,Q", dead="1,1", limit="0,0")))[
        "CleanOrNot"
    ]
    assert stand_in_pca.calls[0][0].shape == (200000, 2)
