"""The `pcatrain` command line: demo, train and serve, run as a user runs them."""

import json
import re
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import requests

from pcatrain import sample_request
from pcatrain.sim.plant import Plant
from pcatrain.sim.server import PlantServer
from pcatrain.sim.table_source import TableSource
from pcatrain.wire import HISTORIAN_PATH
from tests.support.command_line import command, one_line, pcatrain

LIMITS = ("QCUL_95", "QCUL_99", "T2CUL_95", "T2CUL_99", "Kesi_95", "Kesi_99")


def check_record(path, cleaned):
    record = json.loads(Path(path).read_text(encoding="utf-8"))
    info = record["Model_info"]
    assert record["Model_type"] == "PCA" and len(info) == 25
    assert isinstance(info["K"], int) and 1 <= info["K"] < len(info["Train_X_mean"])
    for key in LIMITS:
        assert isinstance(info[key], float) and info[key] > 0, key
    assert info["QCUL_95"] < info["QCUL_99"] and info["T2CUL_95"] < info["T2CUL_99"]
    if cleaned:
        assert record["CleanOrNot"] is True
        assert 0 < record["AfterCleanSamNum"] <= record["BeforeCleanSamNum"]
    return record


@pytest.mark.parametrize(
    "command, words",
    [
        ((), ["demo", "train", "serve", "monitor"]),
        (("demo",), ["--out", "--raw-out", "--plant-out", "--chart", "--host", "--quoted"]),
        (("train",), ["REQUEST.json", "--out", "--raw", "--zorv", "--clean", "--timeout"]),
        (("serve",), ["--data", "--start", "--step", "--fault", "--quoted"]),
    ],
)
def test_help(tmp_path, command, words):
    result = pcatrain(*command, "--help", cwd=tmp_path)
    assert result.returncode == 0
    for word in words:
        assert word in result.stdout


def test_version_is_the_installed_distributions(tmp_path):
    from importlib.metadata import version

    result = pcatrain("--version", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        "pcatrain %s\n" % version("PCA_Train"),
        "",
    )


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "required"),
        (("train", "missing.json"), "cannot read the request"),
        (("train", "request.json"), "no address of the cleaning service: give --clean HOST:PORT"),
        (("train", "request.json", "--raw"), "no address of the historian: give --zorv HOST"),
        (("train", "request.json", "--services", "gone.json"), "--services gone.json does not"),
        (("train", "request.json", "--services", "t.txt"), "t.txt is no services file of"),
        (("train", "--data", "t.txt", "--services", "s.json"), "--services apply to a training"),
        (("monitor", "m.json", "--zorv", "h", "--services", "s.json"), "give --zorv or --services"),
        (("serve", "--services", "."), "cannot write the services file to .: it is a folder"),
        (("serve", "--data", "missing.txt"), "missing.txt"),
        (("serve", "--host", "10.1.2.3"), "loopback"),
        (("serve", "--fault", "TI201.PV,step,4"), "a fault is"),
        (("serve", "--fault", "NOPE,step,4,2020-08-06 00:00:00"), "continuous point"),
        (("serve", "--fault", "TI201.PV,frozen,soon"), "--fault 'TI201.PV,frozen,soon': "),
        (
            ("serve", "--fault", "TI201.PV,frozen,2020-08-06 00:00:00,2020-08-05 00:00:00"),
            "a frozen sensor's end must come after its start",
        ),
        (
            ("serve", "--data", "t.txt", "--fault", "X1,step,4,2020-08-06 00:00:00"),
            "--fault applies",
        ),
    ],
)
def test_usage_errors_exit_2_with_a_message(tmp_path, args, message):
    (tmp_path / "request.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    (tmp_path / "t.txt").write_text("1 2\n3 4\n", encoding="utf-8")
    services_text = (
        '{"format": "pcatrain services", "version": 1, "historian": "h", "cleaning": "h:1"}'
    )
    (tmp_path / "s.json").write_text(services_text, encoding="utf-8")
    result = pcatrain(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in one_line(result)


def _serve(tmp_path, *args):
    """Runs `pcatrain serve`; returns the process and its printed lines up to the prompt."""
    process = subprocess.Popen(
        command("serve", *args),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    watchdog = threading.Timer(60, process.kill)
    watchdog.start()
    lines = []
    for _ in range(20):
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.startswith("Press Ctrl-C"):
            break
    return process, watchdog, lines


@pytest.mark.parametrize("source", ["tep", "plant"])
def test_serve_answers_until_interrupted(tmp_path, request, source):
    if source == "tep":
        tep_dir = request.getfixturevalue("tep_dir")
        args = ("--data", tep_dir / "d01.dat", "--step", "180")
        tag = "X1"
    else:
        args = ("--quoted", "--fault", "TI201.PV,step,4,2020-08-02 00:05:00")
        tag = "TI201.PV"
    process, watchdog, lines = _serve(tmp_path, *map(str, args))
    try:
        assert lines and lines[-1].startswith("Press Ctrl-C"), lines
        historian = next(line.split()[1] for line in lines if line.strip().startswith("historian"))
        assert historian.startswith("http://127.") and historian.endswith(":9000" + HISTORIAN_PATH)
        params = {
            "ItemName": tag,
            "StartingTime": "2020-08-02 00:00:00",
            "TerminalTime": "2020-08-02 00:09:00",
            "SamplingPeriod": 180000,
        }
        answer = requests.get(historian, params=params, timeout=10)
        assert answer.status_code == 200
        if source == "tep":
            rows = answer.json()
            first = (tep_dir / "d01.dat").read_text().split()[0]
            assert len(rows) == 4 and rows[0] == ["2020-08-02 00:00:00", float(first)]
        else:
            rows = json.loads(json.loads(answer.text))  # the quoted form
            normal = Plant().values(tag, [18489600.0 + 180.0 * i for i in range(4)]).tolist()
            assert [row[1] for row in rows] == pytest.approx(
                [normal[0], normal[1], normal[2] + 4, normal[3] + 4]
            )
    finally:
        process.send_signal(signal.SIGINT)
        try:
            out, err = process.communicate(timeout=30)
        finally:
            watchdog.cancel()
    assert process.returncode == 0, err
    assert "Stopped." in out


def test_serve_writes_its_addresses_for_the_commands_while_it_serves(tmp_path):
    process, watchdog, lines = _serve(tmp_path, "--services", "plant.services")
    try:
        assert lines and lines[-1].startswith("Press Ctrl-C"), (lines, process.stderr.read())
        written = json.loads((tmp_path / "plant.services").read_text(encoding="utf-8"))
        historian = next(line.split()[1] for line in lines if line.strip().startswith("historian"))
        assert historian.startswith("http://%s:9000/" % written["historian"])
        assert written["cleaning"] == written["historian"] + ":9000"
        assert (
            "  train      python -m pcatrain train REQUEST.json --services plant.services" in lines
        )
        result = pcatrain("request", "--out", "request.json", cwd=tmp_path)
        assert (
            result.returncode == 0
            and json.loads((tmp_path / "request.json").read_text(encoding="utf-8"))
            == sample_request()
        ), result.stderr
        result = pcatrain("train", "request.json", "--services", "plant.services", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        check_record(tmp_path / "model.json", cleaned=True)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            out, err = process.communicate(timeout=30)
        finally:
            watchdog.cancel()
    # A stopped server's addresses are gone with it, so no command asks whoever takes them next.
    assert process.returncode == 143 and "Stopped by SIGTERM." in out, err
    assert not (tmp_path / "plant.services").exists()
    result = pcatrain("train", "request.json", "--services", "plant.services", cwd=tmp_path)
    assert result.returncode == 2 and "does not exist" in one_line(result)


def test_demo_trains_end_to_end(tmp_path):
    result = pcatrain("demo", "--out", "record.json", "--raw-out", "raw.json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    record = check_record(tmp_path / "record.json", cleaned=True)
    check_record(tmp_path / "raw.json", cleaned=False)
    assert (
        record["BeforeCleanSamNum"] == 126 and record["AfterCleanSamNum"] < 126
    )  # dead zones cleared
    for text in (
        "FI103.PV, TI201.PV, TI203.PV",
        "126 before cleaning",
        "K = %d of 3" % record["Model_info"]["K"],
        "record.json",
    ):
        assert text in result.stdout
    assert "(main)" in result.stdout and "(clearmain)" in result.stdout
    # The monitoring stretch: the step is found, few alarms before it, the stepped point first.
    check_record(tmp_path / "plant_model.json", cleaned=True)
    assert (tmp_path / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "chart.png").stat().st_size > 30_000
    day, fault = result.stdout.split("Monitoring ")[1].split("Fault from sample")
    q = next(line.split() for line in fault.splitlines() if line.strip().startswith("Q "))
    detection, false_alarms = (float(text.rstrip("%")) for text in q[1:3])
    assert detection > 90 and false_alarms == 0
    # Its alarm rule raises one Q alarm on the day, after the step and held to the day's end.
    q_day = next(line.split() for line in day.splitlines() if line.strip().startswith("Q "))
    alarms, first, run = int(q_day[5]), int(q_day[7]), int(q_day[8])
    fault_row = int(fault.split()[0])
    assert alarms == 1 and first >= fault_row and first + run == 288
    assert "points contributing most to Q there: TI201.PV" in fault


def test_the_demos_default_outputs_are_ignored_in_the_repository():
    # Run from the repository's root without --out, the demo leaves no untracked files.
    from pcatrain.cli.demo import demo_outputs
    from pcatrain.cli.main import build_parser

    root = Path(__file__).resolve().parents[3]
    if not (root / ".git").exists() or shutil.which("git") is None:
        pytest.skip("not a git checkout")
    args = build_parser().parse_args(["demo"])
    outputs = [args.out, *demo_outputs(args)]
    checked = subprocess.run(
        ["git", "check-ignore", "--no-index", *outputs], cwd=root, capture_output=True, text=True
    )
    assert checked.stdout.split() == outputs, checked.stderr


@pytest.fixture(scope="module")
def plant_server():
    with PlantServer(Plant()) as server:
        yield server


@pytest.mark.parametrize("raw", [False, True], ids=["clearmain", "main"])
def test_train_uses_the_host_config_and_smote_of_the_working_directory(tmp_path, plant_server, raw):
    # A host's own sibling modules beside the request: the oversampler marks that it ran.
    (tmp_path / "config.py").write_text(
        "_ZORV_IP = %r\n_CLEAN_IP = %r\n" % (plant_server.zorv_ip, plant_server.clean_ip),
        encoding="utf-8",
    )
    (tmp_path / "smote.py").write_text(
        "import pathlib\n\n"
        "def smote(data, *lists):\n"
        "    pathlib.Path('smote-ran').write_text(repr(lists))\n"
        "    return [data]\n",
        encoding="utf-8",
    )
    request = sample_request()
    request["smote_config"] = [
        {"LAY_CHECKED": True, "pointId": "TI201.PV", "number": 3, "max": 200, "min": 100}
    ]
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    args = ["train", "request.json", "--out", "model.json"] + (["--raw"] if raw else [])
    result = pcatrain(*args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    check_record(tmp_path / "model.json", cleaned=not raw)
    assert (tmp_path / "smote-ran").exists() != raw  # main never oversamples
    if not raw:
        assert (tmp_path / "smote-ran").read_text() == "([1], [3], [200.0], [100.0])"


@pytest.mark.tep
def test_train_on_the_tennessee_eastman_table(tmp_path, tep_dir):
    source = TableSource.from_file(tep_dir / "d00_te.dat", start="2020-08-02 00:00:00", step=180.0)
    # All 52 points of the first day of the normal test run, one sample every three minutes.
    request = sample_request()
    request["Train_Data"].update(
        time="2020-08-02 00:00:00,2020-08-02 23:59:59",
        points=",".join("X%d" % (i + 1) for i in range(52)),
        interval=180000,
        dead=",".join(["0"] * 52),
        limit=",".join(["0"] * 52),
        uplow=";".join(["null,null"] * 52),
    )
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    with PlantServer(source) as server:
        result = pcatrain(
            "train",
            "request.json",
            "--out",
            "model.json",
            "--zorv",
            server.zorv_ip,
            "--clean",
            server.clean_ip,
            cwd=tmp_path,
        )
    assert result.returncode == 0, result.stderr
    record = check_record(tmp_path / "model.json", cleaned=True)
    assert record["BeforeCleanSamNum"] == record["AfterCleanSamNum"] == 480
    assert "points          X1, X2, X3, X4, X5, X6, ..., X52 (52 points)\n" in result.stdout


def test_a_failed_training_prints_the_report_and_exits_1(tmp_path, plant_server):
    request = sample_request()
    request["Train_Data"]["points"] = "FI101.PV,NO.SUCH.POINT,TI203.PV"
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    result = pcatrain("train", "request.json", "--clean", plant_server.clean_ip, cwd=tmp_path)
    assert result.returncode == 1
    assert "training failed" in result.stderr
    assert not (tmp_path / "model.json").exists()


def every_parser():
    """(prog, parser) of the command line and of each of its commands and their actions."""
    import argparse

    from pcatrain.cli.main import build_parser

    pending = [build_parser()]
    while pending:
        parser = pending.pop(0)
        yield parser.prog, parser
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                pending.extend(action.choices.values())


def shown_defaults(help_text):
    """The texts after "default:" or "default " in a help text, up to the bracket or clause end."""
    return [
        match.strip()
        for match in re.findall(r"\(default:? ([^;)]*)", help_text)
        + re.findall(r"; default:? ([^;)]*)", help_text)
    ]


def test_every_help_shows_the_defaults_in_force_and_no_stray_percent_signs():
    wrong = []
    for prog, parser in every_parser():
        text = parser.format_help()
        if "%%" in text or "%(" in text:
            wrong.append((prog, "a stray percent sign"))
        for action in parser._actions:
            if not action.help or action.default in (None, False, "==SUPPRESS=="):
                continue
            shown = shown_defaults(action.help % dict(vars(action), prog=prog))
            forms = {str(action.default)}
            if isinstance(action.default, (int, float)):
                forms |= {"%g" % action.default, format(action.default, ",")}
            if shown and not any(form in text for text in shown for form in forms):
                wrong.append((prog, action.option_strings, shown, action.default))
    assert not wrong


@pytest.mark.parametrize(
    "args, missing, extra",
    [
        (("watch", "m.json", "--zorv", "h"), "prometheus_client", "live"),
        (("watch", "m.json", "--zorv", "h"), "plotly", "live"),
        (("watch", "m.json", "--zorv", "h", "--no-dashboard"), "plotly", None),
        (("demo", "--live"), "plotly", "live"),
        (("train", "--data", "h/*.npy", "--percent", "0.9"), "distributed", "dask"),
    ],
)
def test_a_missing_optional_part_names_its_extra_in_one_line(
    tmp_path, capsys, monkeypatch, args, missing, extra
):
    from pcatrain.cli.main import main

    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, missing, None)  # its import fails, as where not installed
    status = main(list(args))
    line = capsys.readouterr().err.strip()
    assert len(line.splitlines()) == 1 and "unexpected failure" not in line, line
    if extra is None:  # a watch without its dashboard needs no plotly: it goes on to the model
        assert status == 2 and "cannot read the model m.json" in line
        return
    assert status == 2 and line.startswith("pcatrain %s: " % args[0]), line
    # Below Python 3.10 training on files needs a newer Python as well, and says so.
    assert "the %s extra (pip install '.[%s]' in the PCA_Train source folder)" % (
        extra,
        extra,
    ) in line and ("needs the" in line or "needs Python 3.10 or newer with the" in line)
