"""The training entry points `main` and `clearmain`, the constraint builder and `isnumber`."""

import json

import numpy as np
import pytest

from testbed.services import Answer
from tests.support.stand_ins import training_request

CLEAN_ANSWER = {
    "ClearData": [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
    "BeforeCleanSamNum": 12,
    "AfterCleanSamNum": 2,
}


@pytest.fixture
def served(cleaning):
    cleaning.default = Answer.json(CLEAN_ANSWER)
    return cleaning


def last_line(report_text):
    (report,) = json.loads(report_text)
    assert report["CleanOrNot"] is False
    return report["msg"].rstrip("\n").splitlines()[-1]


# --- isnumber ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "limits, expected",
    [
        (["10", "20"], True),
        (["-5", "5"], True),
        (["1-2"], True),
        (["--7-"], True),
        ([], True),
        (["1.5", "2"], False),
        (["null", "null"], False),
        (["-"], False),
        ([""], False),
        (["+5"], False),
        ([" 5"], False),
        (["10", "x"], False),
        (["٣"], True),  # the host's isdigit counts every decimal digit
        ("12", True),  # any iterable of texts: here the characters
    ],
    ids=repr,
)
def test_isnumber(module, limits, expected):
    assert module.isnumber(limits) is expected


def test_isnumber_stops_at_the_first_failing_item(module):
    def items():
        yield "x"
        raise AssertionError("looked past the first failing item")

    assert module.isnumber(items()) is False
    assert module.isnumber(["x", None]) is False


@pytest.mark.parametrize(
    "limits, error", [([None], AttributeError), (5, TypeError)], ids=["null-item", "number"]
)
def test_isnumber_fails_as_the_host_does(module, limits, error):
    with pytest.raises(error):
        module.isnumber(limits)


# --- items and constraint ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "points, dead, limit, uplow, conditon, constraint",
    [
        pytest.param(
            "P,Q,R",
            "1,1,1",
            "0,0,0",
            "null,null;null,null;null,null",
            "1=1",
            "1==1 and (1==1)",
            id="sample",
        ),
        pytest.param(
            "P", "0", "1", "10,20", "1=1", "[P]>10 and [P]<20  and (1==1)", id="one-point"
        ),
        pytest.param(
            "P", "0", "1", "-5,5", "1=1", "[P]>-5 and [P]<5  and (1==1)", id="negative-lower"
        ),
        pytest.param(
            "P", "0", "1", "1,2,3", "1=1", "[P]>1 and [P]<2  and (1==1)", id="third-limit-ignored"
        ),
        pytest.param(
            "P,Q",
            "0,0",
            "1,1",
            "1,2;3,4",
            "1=1",
            "[P]>1 and [P]<2 and [Q]>3 and [Q]<4  and (1==1)",
            id="two-points",
        ),
        pytest.param(
            "P,Q",
            "0,0",
            "1,1",
            "null,null;3,4",
            "c",
            "[Q]>3 and [Q]<4  and (c)",
            id="null-pair-skipped",
        ),
        pytest.param("P", "0", "1", "null,null", "c", "1==1 and (c)", id="only-null-pair"),
        pytest.param("P", "0", "1", "1.5,2", "c", "1==1 and (c)", id="fraction-skipped"),
        pytest.param("P", "0", " 1", "1,2", "c", "1==1 and (c)", id="flag-with-blank-unset"),
        pytest.param("P", "0", "0", "1", "c", "1==1 and (c)", id="unset-flag-reads-no-pair"),
        pytest.param(
            "P,Q",
            "0,0",
            "1,0",
            "1,2",
            "c",
            "[P]>1 and [P]<2  and (c)",
            id="pairs-beyond-last-flag-unread",
        ),
        pytest.param(
            "P",
            "0",
            "1",
            "1,2",
            "a\nb\rc",
            "[P]>1 and [P]<2  and (a b\rc)",
            id="line-feed-to-blank",
        ),
        pytest.param(
            "P\nX", "0", "1", "1,2", "c", "[P X]>1 and [P X]<2  and (c)", id="line-feed-in-tag"
        ),
    ],
)
def test_constraint_shapes(
    served, module, stand_in_pca, points, dead, limit, uplow, conditon, constraint
):
    request = training_request(points=points, dead=dead, limit=limit, uplow=uplow)
    request["conditon"] = conditon
    module.clearmain(request)
    assert served.requests[0].param("Constraint") == constraint


@pytest.mark.parametrize(
    "conditon, translated",
    [
        ("1=1", "1==1"),
        ("a=b", "a==b"),
        ("a>=b", "a>=b"),
        ("a<=b", "a<=b"),
        ("a==b", "a====b"),
        ("a!=b", "a!==b"),
        ("a>b", "a>b"),
        ("a<b", "a<b"),
        ("a>==b", "a>===b"),
    ],
    ids=repr,
)
def test_condition_translation(served, module, stand_in_pca, conditon, translated):
    request = training_request()
    request["conditon"] = conditon
    module.clearmain(request)
    assert served.requests[0].param("Constraint") == "1==1 and (" + translated + ")"


@pytest.mark.parametrize(
    "conditon, sent",
    [
        ("(a=b) or (c=d)", "[P]>1 and [P]<2  and ((a==b) or (c==d))"),
        ("((a>=b))", "[P]>1 and [P]<2  and (((a>=b)))"),
        ("[T(1)]=2", "[P]>1 and [P]<2  and ([T(1)]==2)"),
        ("1=1) or (1=1", "closes a parenthesis it did not open, at position 3"),
        (")(", "closes a parenthesis it did not open, at position 0"),
        ("(a=b", "leaves 1 parenthesis open"),
        ("((a=b) or (c", "leaves 2 parentheses open"),
    ],
    ids=repr,
)
def test_condition_stays_inside_its_parentheses(served, module, stand_in_pca, conditon, sent):
    # "1=1) or (1=1" would close the condition's pair early and or-join the rest with the
    # limits, so every sample outside them would pass: such conditions are refused.
    request = training_request(points="P", dead="0", limit="1", uplow="1,2")
    request["conditon"] = conditon
    result = module.clearmain(request)
    if sent.startswith("[P]"):
        assert served.requests[0].param("Constraint") == sent
    else:
        assert last_line(result) == "ValueError: the condition %r %s" % (conditon, sent)
        assert served.requests == []


@pytest.mark.parametrize(
    "dead, clear",
    [
        ("1,0,1", ["true", "false", "true"]),
        ("true,1 ,", ["false", "false", "false"]),
        ("1,1,1,1", ["true"] * 3),
    ],
    ids=repr,
)
def test_items_info_dead_zone_flags(served, module, stand_in_pca, dead, clear):
    module.clearmain(training_request(points="P,Q,R", dead=dead))
    expected = [{"ItemName": name, "ClearDeadZone": flag} for name, flag in zip("PQR", clear)]
    assert served.requests[0].param("ItemsInfo") == str(expected)


@pytest.mark.parametrize(
    "dead, limit, uplow",
    [
        pytest.param("1", "0,0", "null,null;null,null", id="fewer-dead-flags"),
        pytest.param("1,1", "0", "null,null;null,null", id="fewer-limit-flags"),
        pytest.param("1,1", "0,1", "null,null", id="pair-missing"),
        pytest.param("1,1", "1,0", "10;null,null", id="pair-without-upper"),
    ],
)
def test_constraint_failures_end_in_the_report(served, module, stand_in_pca, dead, limit, uplow):
    result = module.clearmain(training_request(points="P,Q", dead=dead, limit=limit, uplow=uplow))
    assert last_line(result) == "IndexError: list index out of range"
    assert served.requests == []


def test_isnumber_is_looked_up_at_the_moment_of_use(served, module, stand_in_pca, monkeypatch):
    monkeypatch.setattr(module, "isnumber", lambda limits: True)
    module.clearmain(training_request(points="P", dead="0", limit="1", uplow="null,null"))
    assert served.requests[0].param("Constraint") == "[P]>null and [P]<null  and (1==1)"


# --- clearmain: oversampling ------------------------------------------------------------------


class SmoteSpy:
    def __init__(self, result=None, failure=None):
        self.calls = []
        self.result = result
        self.failure = failure

    def __call__(self, *args):
        self.calls.append(args)
        if self.failure is not None:
            raise self.failure
        return self.result if self.result is not None else (args[0] + 100,)


ABSENT = object()


def entry(point="PI-102", checked=True, number=3, max=5.0, min=1.0):  # noqa: A002
    """A `smote_config` entry; fields given as ABSENT are left out."""
    fields = {"LAY_CHECKED": checked, "pointId": point, "number": number, "max": max, "min": min}
    return {key: value for key, value in fields.items() if value is not ABSENT}


@pytest.mark.parametrize(
    "smote, smote_config, called",
    [
        pytest.param(ABSENT, None, False, id="no-smote-key-never-reads-config"),
        pytest.param(False, None, False, id="smote-false-never-reads-config"),
        pytest.param(0, None, False, id="smote-zero"),
        pytest.param(True, ABSENT, False, id="no-smote-config"),
        pytest.param(True, [], False, id="empty-config"),
        pytest.param(
            True,
            [entry(checked=False), entry(checked=None), entry(checked="")],
            False,
            id="none-selected",
        ),
        pytest.param(True, [entry(), entry(min=ABSENT)], False, id="selected-entry-without-min"),
        pytest.param(True, [entry(checked=ABSENT)], False, id="entry-without-lay-checked"),
        pytest.param(
            True, [entry(checked=False, point=ABSENT)], False, id="unselected-needs-no-fields"
        ),
        pytest.param(True, [entry()], True, id="one-selected"),
        pytest.param("yes", [entry(checked="false")], True, id="text-false-selects"),
    ],
)
def test_oversampling_selection(
    served, module, stand_in_pca, monkeypatch, smote, smote_config, called
):
    spy = SmoteSpy()
    monkeypatch.setattr(module, "smote", spy)
    request = training_request()
    for key, value in (("smote", smote), ("smote_config", smote_config)):
        if value is ABSENT:
            del request[key]
        else:
            request[key] = value

    result = json.loads(module.clearmain(request))

    assert result["CleanOrNot"] is True
    assert bool(spy.calls) is called
    ((data, _),) = stand_in_pca.calls
    expected = np.array(CLEAN_ANSWER["ClearData"]).T
    np.testing.assert_array_equal(data, expected + 100 if called else expected)


def test_oversampling_call_arguments(served, module, stand_in_pca, monkeypatch):
    spy = SmoteSpy()
    monkeypatch.setattr(module, "smote", spy)
    request = training_request()
    request["smote_config"] = [
        entry("FI-103", number=2.9, max="7.5", min=-1),
        entry("TI-101", checked=False, number="bad"),
        entry("PI-102", checked="false", number="4", max=9, min="0.5"),
    ]
    module.clearmain(request)

    ((data, index, number, upper, lower),) = spy.calls
    np.testing.assert_array_equal(data, np.array(CLEAN_ANSWER["ClearData"]).T)
    assert (index, number, upper, lower) == ([2, 1], [2, 4], [7.5, 9.0], [-1.0, 0.5])
    assert [type(value) for value in number + upper + lower] == [int, int] + [float] * 4


class FailsAfterFirst:
    """A result whose iteration fails after its first element."""

    def __iter__(self):
        yield np.zeros((1, 3))
        raise RuntimeError("labels unavailable")


@pytest.mark.parametrize(
    "smote_config, result, failure, error",
    [
        pytest.param(
            None, None, None, "TypeError: 'NoneType' object is not iterable", id="null-config"
        ),
        pytest.param(
            [entry("XX-9")], None, None, "ValueError: 'XX-9' is not in list", id="unknown-point"
        ),
        pytest.param(
            [entry(number="2.9")],
            None,
            None,
            "ValueError: invalid literal for int()",
            id="number-text-2.9",
        ),
        pytest.param(
            [entry(max="high")],
            None,
            None,
            "ValueError: could not convert string to float",
            id="bad-max",
        ),
        pytest.param(
            [entry()], (), None, "ValueError: not enough values to unpack", id="empty-result"
        ),
        pytest.param(
            [entry()], FailsAfterFirst(), None, "RuntimeError: labels", id="iterating-result-fails"
        ),
        pytest.param(
            [entry()], None, KeyError("inside"), "KeyError: 'inside'", id="key-error-inside-smote"
        ),
    ],
)
def test_oversampling_failures_end_in_the_report(
    served, module, stand_in_pca, monkeypatch, smote_config, result, failure, error
):
    monkeypatch.setattr(module, "smote", SmoteSpy(result=result, failure=failure))
    request = training_request()
    request["smote_config"] = smote_config
    assert last_line(module.clearmain(request)).startswith(error)
    assert stand_in_pca.calls == []


def test_oversampling_pair_result_drops_its_second_element(
    served, module, stand_in_pca, monkeypatch
):
    oversampled = np.arange(6.0).reshape(3, 2)
    monkeypatch.setattr(module, "smote", SmoteSpy(result=(oversampled, ["labels"])))
    request = training_request()
    request["smote_config"] = [entry()]
    module.clearmain(request)
    assert stand_in_pca.calls[0][0] is oversampled


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit], ids=lambda e: e.__name__)
def test_interrupts_pass_through_clearmain(served, module, stand_in_pca, monkeypatch, interrupt):
    monkeypatch.setattr(module, "smote", SmoteSpy(failure=interrupt()))
    request = training_request()
    request["smote_config"] = [entry()]
    with pytest.raises(interrupt):
        module.clearmain(request)


# --- clearmain: results and reports -----------------------------------------------------------


def test_clearmain_success_object(served, module, stand_in_pca):
    stand_in_pca.record = (
        '{"Model_info": {"K": 1, "name": "温度", "a": NaN, "b": [Infinity, -Infinity]}, '
        '"Model_type": "PCA"}'
    )
    text = module.clearmain(training_request())

    assert text == (
        '{"Model_info": {"K": 1, "name": "\\u6e29\\u5ea6", "a": -1, "b": [Infinity, -Infinity]}, '
        '"Model_type": "PCA", "BeforeCleanSamNum": 12, "AfterCleanSamNum": 2, "CleanOrNot": true}'
    )
    assert stand_in_pca.calls[0][1] == 0.94375


@pytest.mark.parametrize(
    "failure, expected_tail",
    [
        pytest.param(
            ValueError("温度 out of range"), "ValueError: 温度 out of range", id="non-ascii-message"
        ),
        pytest.param(
            np.linalg.LinAlgError("singular"),
            "numpy.linalg.LinAlgError: singular",
            id="qualified-type",
        ),
    ],
)
def test_clearmain_error_report(served, module, stand_in_pca, failure, expected_tail):
    stand_in_pca.failure = failure
    text = module.clearmain(training_request())

    assert expected_tail in text  # written unescaped
    report = json.loads(text)
    assert isinstance(report, list) and len(report) == 1
    assert list(report[0]) == ["CleanOrNot", "msg"]
    msg = report[0]["msg"]
    assert msg.startswith("Traceback (most recent call last):\n")
    assert "in __call__" in msg
    assert msg.endswith(expected_tail + "\n")


@pytest.mark.parametrize(
    "missing, error",
    [
        pytest.param("Train_Data", "KeyError: 'Train_Data'", id="Train_Data"),
        pytest.param("conditon", "KeyError: 'conditon'", id="conditon"),
        pytest.param("Hyper_para", "KeyError: 'Hyper_para'", id="Hyper_para"),
        pytest.param("Train_Data.dead", "KeyError: 'dead'", id="dead"),
        pytest.param("Train_Data.uplow", "KeyError: 'uplow'", id="uplow"),
        pytest.param("Hyper_para.percent", "KeyError: 'percent'", id="percent"),
    ],
)
def test_clearmain_missing_field_reports_before_the_request(
    served, module, stand_in_pca, missing, error
):
    request = training_request()
    *outer, key = missing.split(".")
    del (request[outer[0]] if outer else request)[key]
    assert last_line(module.clearmain(request)) == error
    assert served.requests == []


@pytest.mark.parametrize("field", ["BeforeCleanSamNum", "AfterCleanSamNum"])
def test_clearmain_answer_without_sample_count_reports_after_the_fit(
    cleaning, module, stand_in_pca, field
):
    answer = dict(CLEAN_ANSWER)
    del answer[field]
    cleaning.default = Answer.json(answer)
    assert last_line(module.clearmain(training_request())) == f"KeyError: '{field}'"
    assert len(stand_in_pca.calls) == 1


class RecordingJson:
    """The host's `json`, with the keyword arguments of every `dumps` recorded."""

    def __init__(self):
        self.dumps_keywords = []
        self.loads = json.loads

    def dumps(self, value, **keywords):
        self.dumps_keywords.append(keywords)
        return json.dumps(value, **keywords)


@pytest.mark.parametrize(
    "fails, keywords", [(False, {}), (True, {"ensure_ascii": False})], ids=["success", "report"]
)
def test_clearmain_writes_through_the_namespace_json(
    served, module, stand_in_pca, monkeypatch, fails, keywords
):
    recording = RecordingJson()
    monkeypatch.setattr(module, "json", recording)
    if fails:
        stand_in_pca.failure = ValueError("x")
    module.clearmain(training_request())
    assert recording.dumps_keywords == [keywords]


# --- main -------------------------------------------------------------------------------------


def main_request(**train_data):
    request = {
        "Train_Data": {"points": "P,Q", "time": "a,b;c,d", "interval": 300000},
        "Hyper_para": {"percent": 0.9},
    }
    request["Train_Data"].update(train_data)
    return request


@pytest.fixture
def history(historian):
    historian.key = lambda request: request.param("ItemName")
    historian.answers = {"P": Answer("[[0, 1.0], [0, 2.0]]"), "Q": Answer('"[[0, 5.0], [0, 7.0]]"')}
    return historian


@pytest.mark.parametrize(
    "record, returned",
    [
        pytest.param('{"a": 1.5, "b": [2, 3]}', '{"a": 1.5, "b": [2, 3]}', id="unchanged"),
        pytest.param(
            '{"a": NaN, "b": [NaN, Infinity, -Infinity]}',
            '{"a": -1, "b": [-1, Infinity, -Infinity]}',
            id="nan",
        ),
    ],
)
def test_main_returns_the_record_with_nan_replaced(history, module, stand_in_pca, record, returned):
    stand_in_pca.record = record
    assert module.main(main_request()) == returned
    ((matrix, percent),) = stand_in_pca.calls
    assert matrix.tolist() == [[1.0, 5.0], [2.0, 7.0], [1.0, 5.0], [2.0, 7.0]]
    assert percent == 0.9
    assert [request.param("ItemName") for request in history.requests] == ["P", "P", "Q", "Q"]


def test_main_ignores_the_cleaning_fields(history, module, stand_in_pca):
    plain = main_request()
    full = training_request(points="P,Q", time="a,b;c,d")
    full["Hyper_para"] = {"percent": 0.9}
    assert module.main(full) == module.main(plain)
    np.testing.assert_array_equal(stand_in_pca.calls[0][0], stand_in_pca.calls[1][0])


@pytest.mark.parametrize(
    "drop, error",
    [
        pytest.param("Train_Data", KeyError, id="Train_Data"),
        pytest.param("Train_Data.points", KeyError, id="points"),
        pytest.param("Train_Data.time", KeyError, id="time"),
        pytest.param("Train_Data.interval", KeyError, id="interval"),
        pytest.param("Hyper_para", KeyError, id="Hyper_para"),
        pytest.param("Hyper_para.percent", KeyError, id="percent"),
    ],
)
def test_main_missing_field_fails_before_any_request(history, module, stand_in_pca, drop, error):
    request = main_request()
    *outer, key = drop.split(".")
    del (request[outer[0]] if outer else request)[key]
    with pytest.raises(error) as caught:
        module.main(request)
    assert caught.value.args == (key,)
    assert history.requests == []


def test_main_failures_reach_the_caller(history, module, stand_in_pca):
    with pytest.raises(TypeError):
        module.main(["not", "a", "mapping"])
    history.answers["Q"] = Answer.html_500()
    with pytest.raises(json.JSONDecodeError):
        module.main(main_request())
    stand_in_pca.failure = ValueError("fit failed")
    del history.answers["Q"]
    history.default = Answer("[[0, 5.0], [0, 7.0]]")
    with pytest.raises(ValueError, match="fit failed"):
        module.main(main_request())


def test_main_calls_get_history_value_through_the_namespace(module, stand_in_pca, monkeypatch):
    seen = []
    monkeypatch.setattr(
        module, "get_history_value", lambda *args: seen.append(args) or np.ones((2, 2))
    )
    module.main(main_request())
    assert seen == [("P,Q", "a,b;c,d", 300000)]
