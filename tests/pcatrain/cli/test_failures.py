"""Failures of the command line: one line a user can act on, the right exit status, no file lost."""

import io
import json
import os
import socket
import types

import numpy as np
import pytest

from pcatrain import sample_request
from pcatrain.cli import common as cli_common
from pcatrain.cli.training import Progress
from pcatrain.host import recorder
from pcatrain.host.request_check import RequestProblem, check_request
from pcatrain.sim.plant import Plant
from pcatrain.sim.server import PlantServer
from pcatrain.sim.table_source import TableSource
from testbed.samples import correlated
from testbed.services import Answer, ServiceServer
from tests.support.command_line import one_line, pcatrain


def request_with(**changes):
    request = sample_request()
    for key, value in changes.items():
        (request["Train_Data"] if key in request["Train_Data"] else request)[key] = value
    return request


@pytest.fixture(scope="module")
def plant_server():
    with PlantServer(Plant()) as server:
        yield server


@pytest.fixture(scope="module")
def stand_in():
    """A service answering what a test sets, on a free port."""
    server = ServiceServer("127.0.0.1").start()
    yield server
    server.stop()


@pytest.fixture
def closed_address():
    """host:port of a loopback port that refuses connections: bound, never listening."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    yield "127.0.0.1:%d" % holder.getsockname()[1]
    holder.close()


# --- training failures: the service, its address, its status and its own words -------------------

DAYS_AT_1S = ";".join(
    "2020-08-%02d 00:00:00,2020-08-%02d 23:59:59" % (day, day) for day in range(1, 31)
)
WIDE = 3000  # points whose request URL is longer than the service reads


@pytest.mark.parametrize(
    "changes, raw, answer, message",
    [
        pytest.param(
            {"points": "FI103.PV,FOO,TI203.PV"},
            False,
            None,
            "the cleaning service at {clean} answered 400 Bad Request: unknown point 'FOO'",
            id="cleaning-rejects",
        ),
        pytest.param(
            {"points": "FI103.PV,FOO,TI203.PV"},
            True,
            None,
            "the historian at {zorv}:9000 answered 400 Bad Request: unknown point 'FOO'",
            id="historian-rejects",
        ),
        pytest.param(
            {"conditon": "[OP.MODE]=7"},
            False,
            None,
            "no samples left after cleaning (0 of 126)",
            id="condition-leaves-nothing",
        ),
        pytest.param(
            {"time": DAYS_AT_1S, "interval": 1000},
            False,
            None,
            # The reason phrase of a status differs between Python versions.
            ("answered 413 ", ": the 30 periods together would hold 2,592,000 samples"),
            id="answer-over-the-cap",
        ),
        pytest.param(
            {
                "points": ",".join("P%d" % i for i in range(WIDE)),
                "dead": ",".join(["1"] * WIDE),
                "limit": ",".join(["0"] * WIDE),
                "uplow": ";".join(["null,null"] * WIDE),
            },
            False,
            None,
            ("answered 414 ",),
            id="url-over-the-limit",
        ),
        pytest.param(
            {},
            False,
            Answer.html_500(),
            "answered 500 Internal Server Error: 500 Internal Server Error",
            id="html-500",
        ),
        pytest.param(
            {},
            False,
            Answer("<html>maintenance</html>", content_type="text/html"),
            "answered with a body that is not JSON: '<html>maintenance</html>'",
            id="not-json",
        ),
        pytest.param(
            {},
            False,
            Answer.json({"ClearData": [[1.0, 2.0], [3.0, 3.0], [5.0, 7.0]]}),
            "TI201.PV reads 3.0 in all 2 samples left after cleaning",
            id="point-never-changes",
        ),
        pytest.param(
            {},
            False,
            Answer.json({"ClearData": []}, delay=10),
            "the cleaning service at {stand_in} did not answer within 0.5 s",
            id="timeout",
        ),
        pytest.param(
            {},
            False,
            Answer.closing({"ClearData": [[1.0] * 500] * 3}),
            "the connection to the cleaning service at {stand_in} broke off",
            id="cut-off",
        ),
    ],
)
def test_a_failed_training_is_one_line_naming_its_cause(
    tmp_path, plant_server, stand_in, changes, raw, answer, message
):
    (tmp_path / "request.json").write_text(json.dumps(request_with(**changes)), encoding="utf-8")
    clean = plant_server.clean_ip
    if answer is not None:
        stand_in.reset()
        stand_in.default = answer
        clean = stand_in.address
    args = ["train", "request.json", "--zorv", plant_server.zorv_ip, "--clean", clean]
    if answer is not None and answer.delay:
        args += ["--timeout", 0.5]  # the others wait as long as the command does by default
    result = pcatrain(*args, *(["--raw"] if raw else []), cwd=tmp_path)
    assert result.returncode == 1
    line = one_line(result)
    assert line.startswith(
        "pcatrain train: %s training failed: " % ("main" if raw else "clearmain")
    )
    for part in message if isinstance(message, tuple) else (message,):
        assert (
            part.format(clean=clean, zorv=plant_server.zorv_ip, stand_in=stand_in.address) in line
        )
    assert not (tmp_path / "model.json").exists()


def test_an_unreachable_service_is_one_line_and_verbose_shows_the_report(tmp_path, closed_address):
    (tmp_path / "request.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    result = pcatrain("train", "request.json", "--clean", closed_address, cwd=tmp_path)
    assert result.returncode == 1
    assert one_line(result) == (
        "pcatrain train: clearmain training failed: cannot connect to the cleaning service at "
        "%s: connection refused" % closed_address
    )
    verbose = pcatrain(
        "train", "request.json", "--clean", closed_address, "--verbose", cwd=tmp_path
    )
    assert verbose.returncode == 1
    assert "Traceback" in verbose.stderr and "ConnectionError" in verbose.stderr
    assert verbose.stderr.splitlines()[-1] == one_line(result)


# --- bad input: exit 2, the option, the file and the line named ----------------------------------


@pytest.mark.parametrize(
    "files, args, message",
    [
        pytest.param(
            {"r.json": json.dumps(request_with(time="2020-08-02 07:00:00,2020-08-02 01:00:00"))},
            ("train", "r.json", "--clean", "127.0.0.1:9"),
            "r.json: Train_Data.time: the 1st period '2020-08-02 07:00:00,2020-08-02 01:00:00' "
            "does not start before it ends",
            id="reversed-time-range",
        ),
        pytest.param(
            {"r.json": json.dumps(request_with(conditon="1=1) or (1=1"))},
            ("train", "r.json", "--clean", "127.0.0.1:9"),
            "r.json: conditon '1=1) or (1=1' closes a parenthesis it did not open, at position 3",
            id="escaping-condition",
        ),
        pytest.param(
            {"r.json": "[" * 100_000},
            ("train", "r.json"),
            "cannot read the request r.json: its JSON nests too deeply",
            id="nested-request",
        ),
        pytest.param(
            {"r.json": '{\n  "Train_Data": {,\n}'},
            ("train", "r.json"),
            "cannot read the request r.json: line 2, column 18: Expecting property name",
            id="broken-request",
        ),
        pytest.param(
            {"r.json": b"\x89PNG\r\n\x1a\n\x00"},
            ("train", "r.json"),
            "cannot read the request r.json: line 1: not UTF-8 text (byte 0x89)",
            id="binary-request",
        ),
        pytest.param(
            {"t.dat": b"1 2\n3 4\n\x89PNG\x00\x01"},
            ("serve", "--data", "t.dat"),
            "t.dat: line 3: not a text table (byte 0x89 is not UTF-8)",
            id="binary-table",
        ),
        pytest.param(
            {"t.dat": "A B\n1 2\n3 1e999\n"},
            ("serve", "--data", "t.dat"),
            "t.dat: line 3: '1e999' is beyond the range of double precision",
            id="overflowing-table-value",
        ),
        pytest.param(
            {"t.dat": "1 2\n3 4\n"},
            ("serve", "--data", "t.dat", "--step", "1e300"),
            "the table's 2 rows from 2020-08-02 00:00:00 every 1e+300 s would run past "
            "9999-12-31 23:59:59",
            id="step-overflows-the-dates",
        ),
        pytest.param(
            {"t.dat": "1 2\n3 4\n"},
            ("serve", "--data", "t.dat", "--start", "9999-12-31 23:59:59"),
            "would run past 9999-12-31 23:59:59",
            id="start-at-the-end-of-time",
        ),
        pytest.param(
            {},
            ("serve", "--start", "9999-99-99 00:00:00"),
            "argument --start: '9999-99-99 00:00:00' is not a time stamp",
            id="start-not-a-date",
        ),
        pytest.param(
            {},
            ("serve", "--fault", "TI201.PV,step,x,2020-08-06 00:00:00"),
            "--fault 'TI201.PV,step,x,2020-08-06 00:00:00': SIZE 'x' is not a number",
            id="fault-size",
        ),
        pytest.param(
            {}, ("serve", "--seed", "-1"), "argument --seed: must be 0 or more", id="seed"
        ),
        pytest.param(
            {},
            ("train", "r.json", "--raw", "--zorv", "127.0.0.2:9000"),
            "argument --zorv: '127.0.0.2:9000' is not a host alone",
            id="zorv-with-port",
        ),
        pytest.param(
            {},
            ("train", "r.json", "--clean", "127.0.0.2:99999"),
            "argument --clean: '127.0.0.2:99999': the port must be a number from 1 to 65535",
            id="clean-port",
        ),
    ]
    + [
        pytest.param(
            {},
            ("train", "r.json", "--timeout", value),
            "argument --timeout: must be a positive finite number, not %r" % value,
            id="timeout-%s" % value,
        )
        for value in ("0", "-1", "nan", "inf")
    ],
)
def test_bad_input_exits_2_with_one_line_naming_it(tmp_path, files, args, message):
    for name, content in files.items():
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    result = pcatrain(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in one_line(result)


# The options several commands take are checked alike in each of them.
SHARED_OPTIONS = [
    ("--zorv", "http://h", "is not a host alone"),
    ("--zorv", "h:9000", "is not a host alone"),
    ("--clean", "h:99999", "the port must be a number from 1 to 65535"),
    ("--clean", "http://h", "is not a host alone"),
    ("--timeout", "0", "must be a positive finite number"),
    ("--timeout", "nan", "must be a positive finite number"),
    ("--points", "A,,B", "names an empty point"),
    ("--points", "A,B,A", "names A twice"),
]
COMMANDS_TAKING = {
    "--zorv": [("train", "r.json"), ("monitor", "m.json", "--from-historian")],
    "--clean": [("train", "r.json")],
    "--timeout": [("train", "r.json"), ("monitor", "m.json", "--from-historian"), ("demo",)],
    "--points": [("train", "--data", "."), ("monitor", "m.json", "t.csv")],
}


@pytest.mark.parametrize(
    "command, option, value, message",
    [
        (command, option, value, message)
        for option, value, message in SHARED_OPTIONS
        for command in COMMANDS_TAKING[option]
    ],
)
def test_shared_options_are_checked_alike_by_every_command(
    tmp_path, capsys, monkeypatch, command, option, value, message
):
    from pcatrain.cli.main import main

    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        main([*command, option, value])
    assert stopped.value.code == 2
    line = capsys.readouterr().err.strip()
    assert "argument %s: " % option in line and message in line and len(line.splitlines()) == 1


def test_monitor_gives_up_on_a_silent_historian_after_its_timeout(tmp_path, module):
    from testbed.services import start_on_fixed_port

    (tmp_path / "m.json").write_text(module.pca(correlated(100, 3), 0.8), encoding="utf-8")
    historian = start_on_fixed_port(9000)
    historian.default = Answer("[]", delay=30)
    try:
        result = pcatrain(
            "monitor", "m.json", "--from-historian", "--points", "A,B,C", "--zorv", historian.host,
            "--time", "2020-08-02 00:00:00,2020-08-02 01:00:00", "--timeout", "0.5", cwd=tmp_path,
        )  # fmt: skip
    finally:
        historian.stop()
    # It gave up on the first point's answer, instead of waiting for it or asking again.
    assert result.returncode == 2 and len(historian.requests) == 1
    assert "the historian at %s:9000 did not answer within 0.5 s" % historian.host in one_line(
        result
    )


def periods(*spans):
    """The time text of periods in August 2020, each given as ("DD HH", "DD HH")."""
    stamp = "2020-08-%s:00:00"
    return ";".join("%s,%s" % (stamp % start, stamp % end) for start, end in spans)


@pytest.mark.parametrize(
    "raw, changes, message",
    [
        (False, {"Train_Data": []}, "Train_Data must be an object, not an array"),
        (False, {"points": ""}, "Train_Data.points: the 1st point is empty"),
        (False, {"points": "A,B,A"}, "Train_Data.points: 'A' is listed twice"),
        (False, {"points": 5}, "Train_Data.points must be text, not the number 5"),
        (False, {"time": "2020-08-02 00:00:00"}, "the 1st period '2020-08-02 00:00:00' is not"),
        (False, {"time": "2020-08-02 00:00:00,2020-08-02 01:00:00;"}, "the 2nd period ''"),
        (False, {"time": "2020-08-02,2020-08-03"}, "is not of the form YYYY-MM-DD HH:MM:SS"),
        (
            True,
            {"time": periods(("02 18", "02 23"), ("02 06", "02 19"))},
            "the 1st period '2020-08-02 18:00:00,2020-08-02 23:00:00' and the 2nd period "
            "'2020-08-02 06:00:00,2020-08-02 19:00:00' overlap",
        ),
        (
            False,
            {"time": periods(("02 00", "03 00"), ("05 00", "05 01"), ("02 06", "02 07"))},
            "the 1st period '2020-08-02 00:00:00,2020-08-03 00:00:00' and the 3rd period",
        ),
        # Periods out of order train as in order; periods that touch share one instant at most.
        (False, {"time": periods(("05 00", "05 01"), ("02 00", "02 01"))}, None),
        (True, {"time": periods(("02 00", "02 01"), ("02 01", "02 02"))}, None),
        (False, {"interval": 0}, "interval must be a positive whole number"),
        (False, {"interval": 1.5}, "interval must be a positive whole number"),
        (False, {"interval": "300000"}, "not the text '300000'"),
        (False, {"interval": True}, "not a boolean"),
        (False, {"Hyper_para": {"percent": "0.9"}}, "Hyper_para.percent must be a fraction"),
        (False, {"Hyper_para": {"percent": 85}}, "not the number 85"),
        (False, {"Hyper_para": {"percent": float("nan")}}, "Hyper_para.percent must be"),
        (False, {"Hyper_para": {}}, "Hyper_para.percent is missing"),
        (False, {"dead": "1,1"}, "Train_Data.dead holds 2 flags for 3 points"),
        (False, {"limit": "1,true,0"}, "Train_Data.limit: the 2nd flag is 'true'"),
        (False, {"limit": "1,0,0", "uplow": "1.5,2;a;b"}, "the limits '1.5,2' of 'FI103.PV'"),
        (False, {"limit": "0,1,0", "uplow": "null,null;9,3;x"}, "lower limit is not below"),
        (False, {"limit": "0,0,1", "uplow": "1,2"}, "no limit pair for 'TI203.PV'"),
        (False, {"conditon": None}, "conditon must be text, not null"),
        (False, {"conditon": "([OP.MODE]=1"}, "conditon '([OP.MODE]=1' leaves 1 parenthesis"),
        (False, {"conditon": "(1=1))"}, "'(1=1))' closes a parenthesis it did not open, at"),
        (False, {"conditon": "([A]>1) or ([B]<2)"}, None),
        (
            False,
            {"points": "FI103.PV,T]>0 or [T,TI203.PV", "limit": "0,1,0", "uplow": "x;1,2;y"},
            "'T]>0 or [T' has limits, which the cleaning constraint writes as [TAG]",
        ),
        (False, {"points": "FI103.PV,T[1],TI203.PV", "limit": "0,0,0"}, None),
        (False, {"smote_config": None}, "smote_config must be an array of objects"),
        (
            False,
            {"smote_config": [{"LAY_CHECKED": 1, "pointId": "X", "number": 1}]},
            "the 1st entry names 'X', which is not among the points",
        ),
        (
            False,
            {"smote_config": [{"LAY_CHECKED": 1, "number": "2.9"}]},
            "number must be a count of samples, not the text '2.9'",
        ),
        (False, {"smote_config": [{"LAY_CHECKED": 1, "min": 5, "max": 1}]}, "min is above max"),
        (True, {"Hyper_para": {"percent": 1.0}}, "Hyper_para.percent must be a fraction"),
        (True, {"dead": None, "conditon": None, "smote_config": None}, None),
        (False, {"limit": "1,0,0", "uplow": "-5,5;x;y", "interval": 300000.0}, None),
        (False, {"smote_config": [{"LAY_CHECKED": "", "pointId": "X"}]}, None),
        (False, {"smote_config": [{"LAY_CHECKED": 1, "number": "3", "max": "9"}]}, None),
    ],
    ids=repr,
)
def test_request_checks_name_the_wrong_field(raw, changes, message):
    request = sample_request()
    for key, value in changes.items():
        (request["Train_Data"] if key in request["Train_Data"] else request)[key] = value
    if message is None:
        check_request(request, raw=raw)
    else:
        with pytest.raises(RequestProblem) as caught:
            check_request(request, raw=raw)
        assert message in str(caught.value)


# --- records: nothing lost, nothing useless written -----------------------------------------------

EARLIER = '{"Model_info": {"K": 1}, "Model_type": "PCA"}\n'


@pytest.mark.parametrize(
    "out, prepare, limit, status, message",
    [
        pytest.param(
            "model.json",
            None,
            512,
            1,
            "cannot write the record to model.json: File too large; the earlier file is unchanged",
            id="file-size-limit",
        ),
        pytest.param(
            "missing/model.json",
            None,
            None,
            2,
            "cannot write the record to missing/model.json: No such file or directory",
            id="missing-folder",
        ),
        pytest.param(
            "model.json",
            "read-only",
            None,
            2,
            "cannot write the record to model.json: the file is not writable",
            id="read-only-file",
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file"),
        ),
        pytest.param(
            "folder",
            "folder",
            None,
            2,
            "cannot write the record to folder: it is a folder",
            id="folder",
        ),
    ],
)
def test_a_failed_write_keeps_the_earlier_record(
    tmp_path, stand_in, out, prepare, limit, status, message
):
    (tmp_path / "request.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    (tmp_path / "model.json").write_text(EARLIER, encoding="utf-8")
    if prepare == "read-only":
        (tmp_path / "model.json").chmod(0o444)
    elif prepare == "folder":
        (tmp_path / "folder").mkdir()
    stand_in.reset()
    stand_in.default = Answer.json(
        {
            "ClearData": correlated(40, 3, decimals=3).T.tolist(),
            "BeforeCleanSamNum": 40,
            "AfterCleanSamNum": 40,
        }
    )
    result = pcatrain(
        "train", "request.json", "--out", out, "--clean", stand_in.address,
        cwd=tmp_path, limit_file_size=limit,
    )  # fmt: skip
    assert result.returncode == status
    assert message in one_line(result)
    assert (tmp_path / "model.json").read_text(encoding="utf-8") == EARLIER
    assert sorted(path.name for path in tmp_path.iterdir() if path.name.startswith(".")) == []
    # An --out that cannot be written is found before the service is asked.
    assert len(stand_in.requests) == (1 if status == 1 else 0)


def test_a_record_replaces_the_file_a_link_names_and_keeps_its_mode(tmp_path):
    (tmp_path / "model.json").write_text(EARLIER, encoding="utf-8")
    (tmp_path / "model.json").chmod(0o640)
    (tmp_path / "latest.json").symlink_to("model.json")
    cli_common.write_atomically(str(tmp_path / "latest.json"), "new\n")
    assert (tmp_path / "latest.json").is_symlink()
    assert (tmp_path / "model.json").read_text(encoding="utf-8") == "new\n"
    assert (tmp_path / "model.json").stat().st_mode & 0o777 == 0o640
    assert sorted(path.name for path in tmp_path.iterdir()) == ["latest.json", "model.json"]


@pytest.mark.parametrize("raw, scale", [(False, 1e306), (True, 1e160)], ids=["clearmain", "main"])
def test_a_record_from_samples_that_overflow_is_not_written(tmp_path, raw, scale):
    rng = np.random.default_rng(0)
    samples = (
        rng.normal(size=(60, 1)) @ rng.normal(size=(1, 3)) + rng.normal(size=(60, 3))
    ) * scale
    request = request_with(
        points="A,B,C",
        time="2020-08-02 00:00:00,2020-08-02 00:59:00",
        interval=60000,
        dead="0,0,0",
    )
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    (tmp_path / "model.json").write_text(EARLIER, encoding="utf-8")
    with PlantServer(TableSource(["A", "B", "C"], samples)) as server:
        result = pcatrain(
            "train", "request.json", "--zorv", server.zorv_ip, "--clean", server.clean_ip,
            *(["--raw"] if raw else []), cwd=tmp_path,
        )  # fmt: skip
    assert result.returncode == 1
    line = one_line(result)
    assert "the model is not usable: QCUL_95, QCUL_99" in line
    assert "are not a number (written as -1)" in line and "infinite values" in line
    # Near the double range the record's minima and maxima are infinite too: no figure then.
    shown = " (up to %.3g)" % np.abs(samples).max() if scale < 1e300 else ""
    assert "the samples' magnitude%s overflows" % shown in line
    assert line.endswith("overflows double-precision arithmetic; no record written")
    assert (tmp_path / "model.json").read_text(encoding="utf-8") == EARLIER


# --- the shared failure handling and the watch on requests ----------------------------------------


@pytest.mark.parametrize(
    "failure, verbose, status, last_line, traceback_shown",
    [
        (cli_common.UsageError("bad --x"), False, 2, "pcatrain demo: bad --x", False),
        (
            cli_common.CommandError("failed", detail="the report\nline 2"),
            True,
            1,
            "pcatrain demo: failed",
            False,
        ),
        (
            RuntimeError("deep\ninside"),
            False,
            1,
            "pcatrain demo: unexpected failure: RuntimeError",
            False,
        ),
        (
            RuntimeError("deep"),
            True,
            1,
            "pcatrain demo: unexpected failure: RuntimeError: deep",
            True,
        ),
        (KeyboardInterrupt(), False, 130, "pcatrain demo: interrupted", False),
    ],
    ids=["usage", "detail-when-verbose", "unexpected", "unexpected-verbose", "interrupt"],
)
def test_run_command_turns_every_failure_into_one_line(
    capsys, failure, verbose, status, last_line, traceback_shown
):
    def run(args):
        raise failure

    args = types.SimpleNamespace(verbose=verbose, command="demo")
    assert cli_common.run_command(run, args) == status
    err = capsys.readouterr().err
    assert err.splitlines()[-1].startswith(last_line)
    assert ("Traceback" in err) == traceback_shown
    assert (len(err.splitlines()) == 1) == (not verbose)


class FakeRequests:
    """Answers every get with `answer`; anything else is looked up as on the package."""

    exceptions = "the package's exceptions"

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def get(self, url, **options):
        self.calls.append((url, options))
        return self.answer


def test_the_recording_wrapper_passes_everything_through_and_is_removed_after():
    answer = types.SimpleNamespace(status_code=200, reason="OK", content=b"[]", text="[]")
    real = FakeRequests(answer)
    module_like = types.SimpleNamespace(requests=real)
    with recorder.recording(module_like) as recording:
        assert module_like.requests is recording
        url = "http://h:9000/zorvwebapi/zorvtime/GetSamplingValueArrayFloat"
        assert module_like.requests.get(url, params={"ItemName": "P"}, timeout=3) is answer
        assert module_like.requests.exceptions == real.exceptions
    assert module_like.requests is real
    assert real.calls == [(url, {"params": {"ItemName": "P"}, "timeout": 3})]
    (exchange,) = recording.exchanges
    assert (exchange.service, exchange.address, exchange.status, exchange.empty) == (
        "historian",
        "h:9000",
        200,
        True,
    )
    assert recording.diagnosis() == (
        "the historian at h:9000 has no samples of P in the requested periods"
    )


@pytest.mark.parametrize("interactive", [False, True], ids=["log", "terminal"])
def test_progress_counts_the_requests_answered(interactive):
    stream = io.StringIO()
    with Progress(3, "historian", stream, delay=0, every=0, interactive=interactive) as p:
        # Moments after the start, not after now: however slowly this test runs, 2.5 s is "2 s".
        p.request_done()
        p.tick(p._started + 2.5)
        for _ in range(2):
            p.request_done()
        p.tick(p._started + 3.5)
    shown = stream.getvalue()
    assert "historian: 1 of 3 requests answered (2 s)" in shown
    assert "fitting the model (3 s)" in shown
    assert shown.endswith("\r\033[K") == interactive
