"""Hostile tags in the constraint, texts in the historian's rows, and long point lists."""

import json

import pytest

from testbed.services import Answer
from tests.support.stand_ins import training_request


def last_line(report_text):
    (report,) = json.loads(report_text)
    return report["msg"].rstrip("\n").splitlines()[-1]


@pytest.fixture
def served(cleaning):
    cleaning.default = Answer.json(
        {"ClearData": [[1.0, 2.0], [3.0, 4.0]], "BeforeCleanSamNum": 2, "AfterCleanSamNum": 2}
    )
    return cleaning


@pytest.mark.parametrize("tag", ["P]>0 or [P", "a[b", "a]b", "[P]"])
def test_a_tag_with_brackets_is_refused_before_the_request(served, module, stand_in_pca, tag):
    request = training_request(points="Q," + tag, dead="0,0", limit="1,1", uplow="0,10;0,10")
    assert last_line(module.clearmain(request)) == (
        "ValueError: the point tag %r cannot be written into the constraint: it holds '[' or "
        "']', which delimit a tag there" % tag
    )
    assert served.requests == []


def test_a_tag_with_brackets_outside_the_constraint_is_sent(served, module, stand_in_pca):
    request = training_request(points="P,a]b", dead="0,0", limit="1,0", uplow="0,10;0,10")
    assert json.loads(module.clearmain(request))["CleanOrNot"] is True
    (sent,) = served.requests
    assert sent.param("Constraint") == "[P]>0 and [P]<10  and (1==1)"
    assert "'a]b'" in sent.param("ItemsInfo")


def test_a_long_point_list_gives_the_whole_constraint(served, module, stand_in_pca):
    tags = ["T%05d" % i for i in range(300)]
    request = training_request(
        points=",".join(tags),
        dead=",".join("0" for _ in tags),
        limit=",".join("1" if i % 3 else "0" for i in range(len(tags))),
        uplow=";".join("%d,%d" % (-i, i) for i in range(len(tags))),
    )
    module.clearmain(request)
    limits = "".join(
        "[%s]>%d and [%s]<%d and " % (tag, -i, tag, i) for i, tag in enumerate(tags) if i % 3
    )
    assert served.requests[0].param("Constraint") == limits[:-4] + " and (1==1)"


@pytest.mark.parametrize(
    "answers, period",
    [
        pytest.param(['["ok", "ok", "ok"]'], "a,b", id="list-of-texts"),
        pytest.param(['"no such point"'], "a,b", id="one-text"),
        pytest.param(["[[0, 1.5], [0, 2.5]]", '["ok", "ok"]'], "c,d", id="good-then-bad-period"),
        pytest.param(['[[0, 1.5], "ok"]'], "a,b", id="text-among-rows"),
    ],
)
def test_texts_where_rows_should_be_fail_naming_point_and_period(
    historian, module, answers, period
):
    historian.key = lambda request: request.param("StartingTime")
    historian.answers = {start: Answer(body) for start, body in zip("ac", answers)}
    time = ";".join(["a,b", "c,d"][: len(answers)])
    with pytest.raises(ValueError) as failure:
        module.get_history_value("TI-101", time, 1)
    message = str(failure.value)
    assert message.startswith(
        "the historian's answer for point 'TI-101' over %r holds text where [time, value] rows "
        "should be: " % period
    )
    request = {"Train_Data": {"points": "TI-101", "time": time, "interval": 1}}
    request["Hyper_para"] = {"percent": 0.9}
    with pytest.raises(ValueError, match="holds text where"):
        module.main(request)
