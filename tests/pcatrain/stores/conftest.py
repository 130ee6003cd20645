"""Model files for the stores' tests, and children that work on a store from a process of
their own."""

import os
import subprocess
import sys
import time

import pytest

from pcatrain import fit
from testbed.samples import correlated
from tests.support.child import ROOT

RECORD_POINTS = ["A", "B", "C", "D"]
MONITOR_POINTS = ["A", "B", "C", "E"]


def write_models(folder):
    """(record, monitor file) of one unit: a bare record of four points, and a monitor file of
    other points with 1 lag, more components, smoothing, persistence, an off-delay and
    calibrated limits."""
    samples = correlated(700, 4, seed=3)
    record = folder / "record.json"
    record.write_text(fit(samples[:400], 0.8).record + "\n", encoding="utf-8")
    monitor = folder / "monitor.json"
    fit(samples[:400], 0.95, points=MONITOR_POINTS, lags=1).calibrate(
        samples[400:], smoothing=0.5, persistence=2, off_delay=3
    ).save(monitor)
    return record, monitor


@pytest.fixture
def models(tmp_path, module):
    return write_models(tmp_path)


def start_child(code, *args):
    """A fresh interpreter running `code` with `args`, its output captured."""
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_for_line(child, expected):
    """Waits until the child writes the line `expected` on standard output."""
    line = child.stdout.readline().strip()
    assert line == expected, (line, child.stderr.read() if child.poll() is not None else "")


def wait_for_files(paths, child_processes, limit=120.0):
    """Waits until every path exists (each child makes one when it is ready); fails at once
    when a child has ended instead."""
    deadline = time.monotonic() + limit
    while not all(os.path.exists(path) for path in paths):
        for child in child_processes:
            assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the children never got ready"
        time.sleep(0.01)


# Holds a store's lock (the lock file argv[1]) until killed, saying so once it holds it.
HOLD_LOCK = """
import sys, time
from pcatrain.stores.lock import exclusive
with exclusive(sys.argv[1], wait=0):
    print("held", flush=True)
    while True:
        time.sleep(60)
"""
