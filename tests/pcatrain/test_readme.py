"""The README's examples run as written, in one folder after the demo as a newcomer runs them,
and print what the README shows: the monitoring snippet, the calibration's worked example with
its warning and its table, and the model registry's commands with the `diff` they print."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
RUN_TIMEOUT = 300


def blocks(heading):
    """The fenced blocks of the README's section `heading` (up to the next heading of any
    level), as (language, text) in order."""
    lines = README.read_text(encoding="utf-8").splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("#")), len(lines))
    found, i = [], start
    while i < end:
        if lines[i].startswith("```"):
            close = next(j for j in range(i + 1, end) if lines[j].startswith("```"))
            found.append((lines[i][3:], "\n".join(lines[i + 1 : close]) + "\n"))
            i = close
        i += 1
    return found


def run(language, text, folder):
    """The finished run of a README block in `folder`, `python` being this interpreter."""
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    argv = [sys.executable, "-c", text] if language == "python" else ["bash", "-ec", text]
    result = subprocess.run(
        argv, cwd=str(folder), env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT
    )
    assert result.returncode == 0, result.stderr
    return result


@pytest.fixture(scope="module")
def after_demo(tmp_path_factory):
    """A folder in which the quick start's demo has run."""
    folder = tmp_path_factory.mktemp("readme")
    (_, quick_start), *_ = blocks("## Quick start: train on the embedded simulated plant")
    # The install has happened: the tests run in it.
    run("", quick_start.split("&&")[-1], folder)
    assert (folder / "plant_model.json").is_file()
    return folder


@pytest.fixture(scope="module")
def worked_example(after_demo):
    """The calibration's worked example run in order: the tables, the calibration on the raw
    history (its run) and on the cleaned samples (its run)."""
    (tables, raw, _, cleaned) = blocks("### Calibrating limits: a worked example")[:4]
    run(*tables, after_demo)
    return run(*raw, after_demo), run(*cleaned, after_demo)


def test_monitoring_snippet_runs_after_the_demo(after_demo):
    (language, snippet), *_ = [
        block for block in blocks("## Monitoring with a trained model") if block[0] == "python"
    ]
    result = run(language, snippet, after_demo)
    assert "Fault from sample 144 (2020-08-11 12:00:00)" in result.stdout
    assert (after_demo / "day.png").stat().st_size > 0


def test_worked_example_warns_of_the_raw_history_as_shown_and_not_of_the_cleaned(
    worked_example,
):
    raw, cleaned = worked_example
    shown = blocks("### Calibrating limits: a worked example")[2][1]
    assert raw.stderr == shown
    assert cleaned.stderr == ""


def test_worked_example_table_is_what_monitor_prints(after_demo, worked_example):
    section = README.read_text(encoding="utf-8").split("### Calibrating limits")[1]
    rows = [line for line in section.splitlines() if line.startswith("| ")][2:]
    files = ["plant_model.json", "raw_monitor.json", "plain_monitor.json", "monitor.json"]
    assert len(rows) == len(files)
    for row, name in zip(rows, files):
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        _, limit, detection, false_alarms, first = cells
        command = 'python -m pcatrain monitor %s day.csv --fault-from "2020-08-11 12:00:00"'
        printed = run("", command % name, after_demo).stdout
        limits, fault = printed.split("Fault from sample 144")
        q_limit = re.search(r"^  Q\s+\S+\s+(\S+)", limits, re.M).group(1)
        assert round(float(q_limit), 3) == float(limit), (name, printed)
        q_rates = re.search(r"^  Q\s+(\S+)%\s+(\S+)%", fault, re.M).groups()
        assert q_rates == (detection.rstrip("%"), false_alarms.rstrip("%")), (name, printed)
        clock = re.match(r"\d\d:\d\d", first).group(0)
        assert re.search(
            r"first alarm from the fault start: sample \d+ \(2020-08-11 %s:00\), by Q" % clock,
            fault,
        ), (name, printed)


def test_registry_commands_print_the_diff_shown(after_demo, worked_example):
    (_, commands), (_, shown) = blocks("## Model versions: `pcatrain models`")[:2]
    printed = run("", commands, after_demo).stdout
    diff = shown[shown.index("unit reactor: version 1") :]
    assert printed.endswith(diff), printed
