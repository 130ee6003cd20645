"""The services' answers decoded natively give what json.loads and the clients' own steps give.

Each answer shape is served by the loopback services (a requests Response, read from its
bytes) and by a host `requests` whose answers are plain objects with a `text` (read from that
text). Every outcome, a sample matrix or a failure, is compared with `json.loads` of the same
text followed by the steps the clients always took; the cases of the common shapes must not
call `json.loads` at all, every other one must.
"""

import json
import sys
import types

import numpy as np
import pytest
import requests

from testbed.services import Answer
from tests.support.stand_ins import training_request

LOADS_CODE = json.loads.__code__


class LoadsCalls:
    """Counts the calls of the standard json.loads made on this thread while active."""

    def __init__(self):
        self.count = 0

    def __enter__(self):
        def profile(frame, event, arg):
            if event == "call" and frame.f_code is LOADS_CODE:
                self.count += 1

        sys.setprofile(profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


def answer_text(body, content_type):
    """The `text` requests makes of this body under this Content-Type."""
    response = requests.models.Response()
    response._content = body.encode("utf-8") if isinstance(body, str) else body
    response.encoding = requests.utils.get_encoding_from_headers({"content-type": content_type})
    return response.text


def outcome(call):
    try:
        return ("value", call())
    except Exception as error:  # the failure itself is the outcome compared
        return ("error", type(error), str(error))


def assert_same(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "error":
        assert got[1:] == expected[1:]
        return
    a, b = got[1], expected[1]
    assert (type(a), a.dtype, a.shape, a.strides) == (type(b), b.dtype, b.shape, b.strides)
    assert (a.flags.c_contiguous, a.flags.f_contiguous) == (
        b.flags.c_contiguous,
        b.flags.f_contiguous,
    )
    if a.dtype == object:
        assert repr(a.tolist()) == repr(b.tolist())
    else:
        assert a.tobytes() == b.tobytes()  # bit for bit: -0.0, NaN payloads, last bits


@pytest.fixture
def native(historian, module):
    """Whether this build decodes answers natively: a plain answer, decoded without json.loads."""
    historian.default = Answer("[[0, 1.5]]")
    with LoadsCalls() as loads:
        module.get_history_value("P", "a,b", 1)
    historian.reset()
    return loads.count == 0


@pytest.mark.skipif(sys.version_info < (3, 9), reason="boost-headers is built for 3.9 and later")
def test_the_build_decodes_natively(native):
    assert native


@pytest.fixture(params=["response", "text"])
def delivery(request, module, monkeypatch):
    """How answers reach the client: "response" (the loopback services, a requests Response)
    or "text" (a host `requests` whose answers only have a `text`)."""
    if request.param == "text":
        real_get = requests.get

        def get(url, **keywords):
            answer = real_get(url, **keywords)
            return types.SimpleNamespace(text=answer.content.decode("utf-8"))

        monkeypatch.setattr(module, "requests", types.SimpleNamespace(get=get))
    return request.param


# --- historian ------------------------------------------------------------------------------


def history_steps(texts_by_point, points=None, ranges=None):
    """json.loads of each repaired text, then the row loop and numpy, as the client does it."""
    value_array = []
    for i, texts in enumerate(texts_by_point):
        group = []
        for j, text in enumerate(texts):
            for row in json.loads(text.replace('"[', "[").replace(']"', "]")):
                if isinstance(row, str):
                    raise ValueError(
                        "the historian's answer for point %r over %r holds text where "
                        "[time, value] rows should be: %s" % (points[i], ranges[j], repr(row)[:200])
                    )
                group.append(row[1])
        value_array.append(group)
    return np.transpose(np.array(value_array))


ROUNDING = ", ".join(
    "[0, %s]" % literal
    for literal in [
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "1e23",
        "8.589973e9",
        "0.1",
        "9007199254740993.0",
        "1.00000000000000011102230246251565404236316680908203125",
        "0.500000000000000166533453693773481063544750213623046875",
        "1e400",
        "-1e-400",
        "-0.0",
        "1E5",
        "1e+5",
        "123e-2",
        "0." + "3" * 800,
        "7" * 400 + ".5",
    ]
)


def random_literals(count, seed):
    """Decimal literals of 1 to 20 significant digits and any exponent, and repr() of doubles."""
    rng = np.random.default_rng(seed)
    literals = []
    for _ in range(count):
        digits = "".join(rng.choice(list("0123456789"), size=int(rng.integers(1, 21))))
        literals.append(
            "%s%s.%se%d"
            % (rng.choice(["", "-"]), digits[0], digits[1:] or "0", rng.integers(-330, 310))
        )
        literals.append(repr(float(rng.normal() * 10.0 ** rng.integers(-20, 20))))
    return "[" + ", ".join('["2020-08-02 00:40:00", %s]' % literal for literal in literals) + "]"


def short_decimals(count, seed):
    """Readings as plants write them: 1 to 17 digits, exponents near zero, some written out."""
    rng = np.random.default_rng(seed)
    literals = []
    for _ in range(count):
        digits = "".join(rng.choice(list("0123456789"), size=int(rng.integers(1, 18))))
        point = int(rng.integers(0, len(digits) + 1))
        literal = (digits[:point] or "0") + "." + (digits[point:] or "0")
        literal = literal.lstrip("0") or "0"
        literal = "0" + literal if literal.startswith(".") else literal
        if rng.random() < 0.3:
            literal += "e%d" % rng.integers(-25, 26)
        literals.append(rng.choice(["", "-"]) + literal)
    return "[" + ", ".join('["t", %s]' % literal for literal in literals) + "]"


FAST, HOST = True, False

# (id, bodies: one list of answer bodies per point, in range order; whether it is decoded natively)
HISTORY_CASES = [
    ("floats", [['[["2020-08-02 00:40:00", 1.5], ["2020-08-02 00:45:00", 2.25]]']], FAST),
    ("integers-stay-int64", [["[[1, 7], [2, -3], [3, 9223372036854775807], [4, -0]]"]], FAST),
    ("int-and-float-in-one-answer", [["[[1, 7], [2, 2.5], [3, 8]]"]], FAST),
    ("int-point-and-float-point", [["[[0, 1], [0, 2]]"], ["[[0, 1.5], [0, 2.5]]"]], FAST),
    (
        "ranges-concatenate",
        [["[[0, 1.0]]", '"[[0, 2.0], [0, 3.0]]"'], ["[[0, 4.0]]", "[[0, 5.0], [0, 6.0]]"]],
        FAST,
    ),
    ("quoted-array", [['"[[1, 2.5], [2, 3.5]]"'], ['"[]"']], FAST),
    ("rounding-and-range", [["[" + ROUNDING + "]"]], FAST),
    ("random-literals", [[random_literals(500, 1)], [random_literals(500, 2)]], FAST),
    ("short-decimals", [[short_decimals(3000, 3)]], FAST),
    (
        "other-elements-any-json",
        [['[["t", 1.5, null, {"a": [1, "x"]}, [true]], [[1, 2], 2.5, "z"]]']],
        FAST,
    ),
    ("whitespace", [["\t[ [ 0 , 1.5 ] ,\r\n[0,2.0] ] \n"]], FAST),
    ("non-ascii-time-texts", [['[["2020年8月2日", 1.5], ["\\u00e9\\ud83d\\ude00", 2.5]]']], FAST),
    ("empty-answers", [["[]"], ["[]", "[]"]], FAST),
    ("bracket-quote-inside-a-time-text", [['[["[t]", 1.5]]']], HOST),
    ("uint64", [["[[0, 9223372036854775808]]"]], HOST),
    ("int-beyond-64-bits", [["[[0, 123456789012345678901234567890]]"]], HOST),
    ("int64-min-minus-one", [["[[0, -9223372036854775809], [0, 1.5]]"]], HOST),
    ("int-of-5000-digits", [["[[0, " + "9" * 5000 + "]]"]], HOST),
    ("nan-and-infinity", [["[[1, NaN], [2, Infinity], [3, -Infinity]]"]], HOST),
    ("null-value", [["[[0, 1.5], [0, null]]"]], HOST),
    ("text-value", [['[[0, "1.5"], [0, "2"]]']], HOST),
    ("boolean-value", [["[[0, true], [0, 2]]"]], HOST),
    ("nested-value", [["[[0, [1.5]], [0, [2.5]]]"]], HOST),
    ("unequal-points", [["[[0, 1.0], [0, 2.0]]"], ["[[0, 1.0]]"]], FAST),
    ("deeply-nested-element", [["[[0, 1.5, " + "[" * 40 + "]" * 40 + "]]"]], HOST),
    ("lone-surrogate-in-a-time-text", [['[["\\ud800", 1.5]]']], HOST),
    ("control-character-in-a-text", [['[["a\x01b", 1.5]]']], HOST),
    ("duplicate-keys-elsewhere", [['[[{"a": 1, "a": 2}, 1.5]]']], FAST),
    ("row-of-one-element", [["[[1]]"]], HOST),
    ("row-is-an-object", [['[{"1": 5}]']], HOST),
    ("answer-is-a-number", [["5"]], HOST),
    ("answer-is-an-object", [['{"a": 1}']], HOST),
    ("not-json", [["<html><body>error</body></html>"]], HOST),
    ("empty-body", [[""]], HOST),
    ("extra-data", [["[[0, 1.5]] x"]], HOST),
    ("trailing-comma", [["[[0, 1.5],]"]], HOST),
    ("comment", [["[[0, 1.5]] // c"]], HOST),
    ("leading-zero", [["[[0, 01]]"]], HOST),
    ("byte-order-mark", [["\ufeff[[0, 1.5]]"]], HOST),
]


@pytest.mark.parametrize(
    "bodies, fast", [pytest.param(bodies, fast, id=name) for name, bodies, fast in HISTORY_CASES]
)
def test_history_answers_decode_as_json_loads_and_the_row_loop(
    native, historian, module, delivery, bodies, fast
):
    points = ["P%d" % i for i in range(len(bodies))]
    ranges = ["r%d,e" % j for j in range(len(bodies[0]))]
    historian.key = lambda request: (request.param("ItemName"), request.param("StartingTime"))
    historian.answers = {
        (point, "r%d" % j): Answer(body)
        for point, texts in zip(points, bodies)
        for j, body in enumerate(texts)
    }
    with LoadsCalls() as loads:
        got = outcome(lambda: module.get_history_value(",".join(points), ";".join(ranges), 1))
    texts = [[answer_text(body, "application/json") for body in texts] for texts in bodies]
    assert_same(got, outcome(lambda: history_steps(texts, points, ranges)))
    assert (loads.count == 0) == (fast and native)


@pytest.mark.parametrize(
    "content_type, body, fast",
    [
        pytest.param(None, b"[[0, 1.5], [0, 2]]", FAST, id="no-content-type"),
        pytest.param("text/plain", b"[[0, 1.5]]", FAST, id="text-is-latin-1"),
        pytest.param("application/json; charset=UTF8", b"[[0, 1.5]]", FAST, id="utf8-alias"),
        pytest.param("application/json", '[["\u00e9", 1.5]]'.encode(), FAST, id="utf-8"),
        pytest.param("text/plain", '[["\u00e9", 1.5]]'.encode(), FAST, id="non-ascii-latin-1"),
        pytest.param(None, '[["\u00e9", 1.5]]'.encode(), FAST, id="non-ascii-no-charset"),
        pytest.param("application/json", b'[["\xff", 1.5]]', HOST, id="invalid-utf-8"),
        pytest.param(
            "application/json; charset=utf-16", "[[0, 1.5]]".encode("utf-16"), FAST, id="utf-16"
        ),
        pytest.param(
            "application/json; charset=nonesuch", b"[[0, 1.5]]", FAST, id="unknown-charset"
        ),
        pytest.param("application/json; charset=utf-8", b"\xef\xbb\xbf[[0, 1.5]]", HOST, id="bom"),
    ],
)
def test_history_body_read_as_requests_decodes_it(
    native, historian, module, content_type, body, fast
):
    # Bodies that requests does not decode as UTF-8 are decoded natively from its `text`.
    historian.default = Answer(body, content_type=content_type)
    with LoadsCalls() as loads:
        got = outcome(lambda: module.get_history_value("P", "a,b", 1))
    text = answer_text(body, content_type or "")
    assert_same(got, outcome(lambda: history_steps([[text]])))
    assert (loads.count == 0) == (fast and native)


def test_host_json_rebound_takes_the_host_path(historian, module, monkeypatch):
    historian.default = Answer("[[0, 1.5], [0, 2.5]]")
    calls = []
    host_json = types.SimpleNamespace(loads=lambda text: calls.append(text) or json.loads(text))
    monkeypatch.setattr(module, "json", host_json)
    assert module.get_history_value("P", "a,b", 1).tolist() == [[1.5], [2.5]]
    assert calls == ["[[0, 1.5], [0, 2.5]]"]


def test_host_numpy_rebound_takes_the_host_path(historian, module, monkeypatch):
    historian.default = Answer("[[0, 1.5], [0, 2.5]]")
    arrays = []
    host_numpy = types.SimpleNamespace(
        array=lambda value: arrays.append(value) or np.array(value), transpose=np.transpose
    )
    monkeypatch.setattr(module, "np", host_numpy)
    assert module.get_history_value("P,Q", "a,b", 1).tolist() == [[1.5, 1.5], [2.5, 2.5]]
    assert arrays == [[[1.5, 2.5], [1.5, 2.5]]]


@pytest.mark.parametrize(
    "patch",
    [
        pytest.param(lambda mp: mp.setattr(json, "loads", lambda s: [[0, 9.0]]), id="json.loads"),
        pytest.param(
            lambda mp: mp.setattr(json, "_default_decoder", json.JSONDecoder(parse_float=str)),
            id="default-decoder",
        ),
        pytest.param(
            lambda mp: mp.setattr(
                requests.models.Response, "text", property(lambda r: "[[0, 9.0]]")
            ),
            id="response-text",
        ),
    ],
)
def test_a_patched_standard_module_takes_the_host_path(historian, module, monkeypatch, patch):
    historian.default = Answer("[[0, 1.5]]")
    patch(monkeypatch)
    text = requests.get("http://%s:9000/" % historian.host).text
    expected = history_steps([[text]])
    assert_same(outcome(lambda: module.get_history_value("P", "a,b", 1)), ("value", expected))


# --- cleaning service -----------------------------------------------------------------------


def answer(clear_data="[[1.5]]", before="1", after="1", first=""):
    """A cleaning answer's text from its members' texts (None leaves a member out)."""
    members = [first] if first else []
    members += [
        '"%s": %s' % (key, value)
        for key, value in (
            ("ClearData", clear_data),
            ("BeforeCleanSamNum", before),
            ("AfterCleanSamNum", after),
        )
        if value is not None
    ]
    return "{" + ", ".join(members) + "}"


ROUNDING_SERIES = "[[" + ROUNDING.replace("[0, ", "").replace("]", "") + "]]"

CLEANING_CASES = [
    ("floats", answer("[[1.5, 2.5], [3.5, 4.25]]", "10", "8"), FAST),
    ("integers-stay-int64", answer("[[1, 2, 3], [4, 5, -0]]"), FAST),
    ("int-and-float", answer("[[1, 2.5], [3, 4]]"), FAST),
    ("rounding", answer(ROUNDING_SERIES), FAST),
    (
        "other-members",
        answer(first='"x": {"ClearData": 5, "y": [[null, "AfterCleanSamNum"]]}'),
        FAST,
    ),
    ("counts-first", '{"AfterCleanSamNum": 1, "BeforeCleanSamNum": 2, "ClearData": [[0.1]]}', FAST),
    ("count-texts", answer(before='"10 \\u00e9\\ud83d\\ude00"', after='""'), FAST),
    ("count-uint64-and-real", answer(before="9223372036854775808", after="2.5e3"), FAST),
    ("count-true-null", answer(before="true", after="null"), FAST),
    ("escaped-key", answer(None, first='"Clear\\u0044ata": [[1.5, 2.5]]'), FAST),
    ("empty-series", answer("[[], []]"), FAST),
    ("no-series", answer("[]"), FAST),
    ("unequal-series", answer("[[1.0, 2.0], [1.0]]"), FAST),
    ("without-counts", answer(before=None, after=None), FAST),
    ("without-after", answer(after=None), FAST),
    ("count-is-an-object", answer(before='{"n": 1}'), HOST),
    ("count-is-a-list", answer(after="[1]"), HOST),
    ("count-beyond-64-bits", answer(before="123456789012345678901234567890"), HOST),
    ("duplicate-clear-data", answer(first='"ClearData": [[1]]'), HOST),
    ("duplicate-count", answer(first='"BeforeCleanSamNum": 7'), HOST),
    ("nan-in-a-series", answer("[[1.5, NaN]]"), HOST),
    ("null-in-a-series", answer("[[1.5, null]]"), HOST),
    ("text-in-a-series", answer('[[1.5, "2"]]'), HOST),
    ("uint64-in-a-series", answer("[[9223372036854775808]]"), HOST),
    ("numbers-for-series", answer("[1.5, 2.5]"), HOST),
    ("nested-series", answer("[[[1.5]]]"), HOST),
    ("clear-data-not-a-list", answer("5"), HOST),
    ("no-clear-data", answer(clear_data=None), HOST),
    ("answer-is-a-list", "[[1.5]]", HOST),
    ("not-json", "<html>", HOST),
    ("extra-data", answer() + " {}", HOST),
]


def cleaning_steps(text, stand_in_pca):
    """json.loads, the matrix of ClearData, the stand-in's record and the counts, as clearmain
    does them; the error report's last line on failure."""
    try:
        content = json.loads(text)
        data = np.array(list(content["ClearData"])).T
        result = json.loads(stand_in_pca.record)
        result["BeforeCleanSamNum"] = content["BeforeCleanSamNum"]
        result["AfterCleanSamNum"] = content["AfterCleanSamNum"]
        result["CleanOrNot"] = True
        return data, json.dumps(result)
    except Exception as error:
        return None, "%s: %s" % (type(error).__name__, error)


def last_line(report_text):
    """The failure's type name and message from the error report's last line."""
    line = json.loads(report_text)[0]["msg"].rstrip("\n").splitlines()[-1]
    name, _, message = line.partition(": ")
    return "%s: %s" % (name.rsplit(".", 1)[-1], message)


@pytest.mark.parametrize(
    "body, fast", [pytest.param(body, fast, id=name) for name, body, fast in CLEANING_CASES]
)
def test_cleaning_answers_decode_as_json_loads_and_today_s_steps(
    native, cleaning, module, stand_in_pca, delivery, body, fast
):
    cleaning.default = Answer(body)
    request = training_request(points="P,Q", dead="1,1", limit="0,0", uplow="null,null;null,null")
    with LoadsCalls() as loads:
        text = module.clearmain(request)
    data, expected = cleaning_steps(answer_text(body, "application/json"), stand_in_pca)
    if isinstance(json.loads(text), list):
        assert last_line(text) == expected
    else:
        assert text == expected
    if data is not None:
        ((matrix, _),) = stand_in_pca.calls
        assert_same(("value", matrix), ("value", data))
    # The record is decoded with json.loads once pca has run; the answer only on the host path.
    assert loads.count == (0 if fast and native else 1) + (1 if stand_in_pca.calls else 0)
