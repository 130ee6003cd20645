"""`pcatrain train --data`: training on history files from the command line."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import numpy
import pytest

from testbed import history
from tests.support.command_line import command, one_line, pcatrain
from tests.support.dask_cluster import NEEDS_DASK

pytestmark = [NEEDS_DASK, pytest.mark.dask]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A directory of four .npy parts and the samples they hold."""
    directory = tmp_path_factory.mktemp("history")
    samples = history.in_memory((8000,), 6, seed=13)
    for part in range(4):
        numpy.save(directory / ("part-%d.npy" % part), samples[part * 2000 : (part + 1) * 2000])
    return directory, samples


def test_train_on_a_running_scheduler(dask_client, module, files, tmp_path):
    directory, samples = files
    out = tmp_path / "model.json"
    result = pcatrain(
        "train",
        "--data",
        directory / "part-*.npy",
        "--percent",
        0.85,
        "--points",
        "A,B,C,D,E,F",
        "--out",
        out,
        "--scheduler",
        dask_client.scheduler.address,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert out.read_text(encoding="utf-8") == module.pca(samples, 0.85) + "\n"
    assert "PCA model from 8000 samples of" in result.stdout
    assert "points          A, B, C, D, E, F" in result.stdout
    for number, name in enumerate(("column statistics", "cross products", "residual"), 1):
        assert "pass %d of 3: %s" % (number, name) in result.stderr
    assert "100%, 4 of 4" in result.stderr


def test_train_on_a_local_cluster(module, files, tmp_path):
    directory, samples = files
    result = pcatrain(
        "train", "--data", directory, "--percent", 0.9, "--workers", 2, "--out", "m.json",
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "a local Dask cluster of 2 worker processes" in result.stderr
    record = (tmp_path / "m.json").read_text(encoding="utf-8").strip()
    assert json.loads(record) == json.loads(module.pca(samples, 0.9))


def test_train_a_lagged_model_on_files(dask_client, module, files, tmp_path):
    from pcatrain import fit

    directory, samples = files
    result = pcatrain(
        "train", "--data", directory, "--percent", 0.85, "--lags", 2, "--points",
        "A,B,C,D,E,F", "--out", "lagged.json", "--scheduler", dask_client.scheduler.address,
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    record = (tmp_path / "lagged.json").read_text(encoding="utf-8").strip()
    assert json.loads(record) == json.loads(fit(samples, 0.85, lags=2).record)
    assert "PCA model of 2 lags from 7998 lagged samples" in result.stdout
    assert "A, B, C, D, E, F, each at lags 0 to 2 (18 columns)" in result.stdout
    assert "--lags 2" in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "give the training request REQUEST.json, or --data PATTERN"),
        (("--data", ".", "--percent", "0.8", "--lags", "3"), "3 lags need more than 3 samples"),
        (("--data", ".", "--percent", "0.8", "--lags", "x"), "--lags: 'x' is not a whole"),
        (("request.json", "--data", "."), "not both"),
        (("--data", "."), "--data needs --percent P"),
        (("--data", ".", "--percent", "0.8", "--raw"), "apply to a training request"),
        (("--data", ".", "--percent", "nan"), "--percent: must be a finite number"),
        (("--data", "missing/", "--percent", "0.8"), "no such file or directory: missing/"),
        (("--data", "*.npy", "--percent", "0.8"), "names no history files"),
        (("--data", ".", "--percent", "0.8", "--scheduler", "tcp://127.0.0.1:1"), "cannot conn"),
        (("--data", ".", "--percent", "0"), "--percent: must be a fraction of the variance betw"),
        (
            ("--data", ".", "--percent", "-0.5"),
            "between 0 and 1, such as 0.85, not -0.5 (1 or more",
        ),
        (("--data", ".", "--percent", "1.5"), "not 1.5 (1 or more keeps every component and lea"),
        (("--data", ".", "--percent", "0.8", "--workers", "1000"), "--workers 1000 is more than"),
        (("--data", ".", "--percent", "0.8", "--workers", "0"), "--workers is a positive count"),
    ],
    ids=[
        "nothing",
        "lags",
        "bad lags",
        "both",
        "no percent",
        "raw",
        "nan",
        "missing",
        "no files",
        "no scheduler",
        "percent 0",
        "negative percent",
        "percent 1.5",
        "workers beyond the cores",
        "no workers",
    ],  # fmt: skip
)
def test_usage_errors_are_one_line(tmp_path, args, message):
    numpy.save(tmp_path / "part.npy", numpy.ones((3, 2)))
    result = pcatrain("train", *args, cwd=tmp_path if "*.npy" not in args else tmp_path.parent)
    assert result.returncode in (1, 2)
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    lines = [line for line in result.stderr.splitlines() if line.startswith("pcatrain")]
    assert len(lines) == 1


def test_a_point_that_never_changes_fails_training(dask_client, tmp_path):
    """Also with a record already there, which stays as it was."""
    samples = history.in_memory((500,), 4)
    samples[:, 2] = 7.0
    numpy.save(tmp_path / "part.npy", samples)
    (tmp_path / "model.json").write_text("the earlier record\n")
    result = pcatrain(
        "train", "--data", "part.npy", "--percent", 0.85, "--scheduler",
        dask_client.scheduler.address, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 2
    assert result.stderr.strip().splitlines()[-1] == (
        "pcatrain train: point 3 never changes: all 500 samples are 7.0; it has no variance to "
        "model"
    )
    assert (tmp_path / "model.json").read_text() == "the earlier record\n"


def test_help_names_the_file_options(tmp_path):
    result = pcatrain("train", "--help", cwd=tmp_path)
    assert result.returncode == 0
    for word in ("REQUEST.json", "--data PATTERN", "--percent P", "--scheduler ADDRESS", "dask"):
        assert word in result.stdout


@pytest.mark.parametrize(
    "requested, need_mib, cores, memory_mib, expected",
    [
        (None, 300, 4, 8192, (4, 2048, "")),
        (None, 1024, 8, 4096, (4, 1024, "fewer than the 8 cores: each needs about 1024 MiB")),
        (2, 300, 4, 8192, (2, 4096, "")),
        (5, 300, 4, 8192, "--workers 5 is more than the 4 cores of this machine; give at most 4"),
        (4, 3072, 8, 8192, "--workers 4 leaves each worker 2048 MiB of this machine's 8192 MiB"),
        (None, 16384, 8, 8192, "a worker needs about 16384 MiB for a chunk of this history"),
    ],
    ids=["one per core", "memory bounds", "as asked", "beyond cores", "too small", "no room"],
)
def test_local_workers_are_bounded_by_the_cores_and_the_memory(
    requested, need_mib, cores, memory_mib, expected
):
    from pcatrain.cli.common import UsageError
    from pcatrain.cli.train import local_workers

    arguments = (requested, need_mib * 2**20, cores, memory_mib * 2**20)
    if isinstance(expected, str):
        with pytest.raises(UsageError, match=expected):
            local_workers(*arguments)
        return
    workers, limit, note = local_workers(*arguments)
    assert (workers, limit // 2**20) == expected[:2] and expected[2] in note


def _write_parts(directory, kind, samples, tail=""):
    """Two parts of a history: .npy files, or tables with a header of tags A, B, ..."""
    for name, part in (("a", samples[:300]), ("b", samples[300:])):
        if kind == "npy":
            numpy.save(directory / ("%s.npy" % name), part)
        else:
            tags = ",".join(chr(ord("A") + column) for column in range(samples.shape[1]))
            lines = [tags] + [",".join(repr(float(value)) for value in row) for row in part]
            text = "\n".join(lines) + "\n" + (tail if name == "b" else "")
            (directory / ("%s.csv" % name)).write_text(text)


def _cut_short(directory):
    data = (directory / "b.npy").read_bytes()
    (directory / "b.npy").write_bytes(data[:-100])


@pytest.mark.parametrize(
    "kind, spoil, message",
    [
        ("csv", (301, 2, numpy.nan), "b.csv: line 3: sample 301 is not a finite number at point "
         "C (nan)"),
        ("npy", (42, 0, numpy.inf), "a.npy: row 42: sample 42 is not a finite number at point 1 "
         "(inf)"),
        ("csv", (None, 1, 3.0), "point B never changes: all 600 samples are 3.0; it has no "
         "variance to model"),
        ("csv", "1.0,2.0\n", "b.csv: line 302: 2 values where 4 are expected"),
        ("csv", "1.0,2.0,x,4\n", "b.csv: line 302: not a number: 'x'"),
        ("npy", _cut_short, "b.npy is cut short: its header gives 300 rows of 4 values, the "
         "file holds 296"),
    ],
    ids=["NaN", "inf", "constant", "ragged", "text", "cut short"],
)  # fmt: skip
def test_a_history_that_gives_no_model_is_named_in_one_line(dask_client, tmp_path, kind, spoil,
                                                            message):  # fmt: skip
    """Exit 2, the file and the line or row named; an earlier record stays as it was."""
    samples = history.in_memory((600,), 4, seed=4)
    tail = spoil if isinstance(spoil, str) else ""
    if isinstance(spoil, tuple):
        row, column, value = spoil
        samples[slice(None) if row is None else row, column] = value
    _write_parts(tmp_path, kind, samples, tail)
    if callable(spoil):
        spoil(tmp_path)
    (tmp_path / "model.json").write_text("the earlier record\n")
    result = pcatrain(
        "train", "--data", ".", "--percent", 0.85, "--scheduler", dask_client.scheduler.address,
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 2, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("pcatrain train: ") and last.endswith(message), result.stderr
    assert "Traceback" not in result.stderr and "Compute Failed" not in result.stderr
    assert (tmp_path / "model.json").read_text() == "the earlier record\n"


def test_a_transposed_history_is_warned_about(dask_client, tmp_path):
    numpy.save(tmp_path / "part.npy", history.in_memory((30,), 4, seed=1).T.copy())
    result = pcatrain(
        "train", "--data", "part.npy", "--percent", 0.85, "--scheduler",
        dask_client.scheduler.address, cwd=tmp_path,
    )  # fmt: skip
    warnings = [line for line in result.stderr.splitlines() if "warning" in line]
    assert warnings == [
        "pcatrain train: warning: 4 samples of 30 points: fewer samples than points, so most "
        "components carry no variance; is the matrix transposed (one row per sample, one column "
        "per point)?"
    ], result.stderr


class _Listener:
    """A TCP port on this machine that is no Dask scheduler: it accepts connections and says
    nothing, or answers as a web server and hangs up."""

    def __init__(self, answer):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.address = "tcp://127.0.0.1:%d" % self.server.getsockname()[1]
        self.answer = answer
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            if self.answer:
                connection.sendall(self.answer)
                connection.close()
            else:
                self.held.append(connection)

    def close(self):
        self.server.close()
        for connection in self.held:
            connection.close()


# A short --timeout where the wait it bounds never ends (no greeting, no worker); elsewhere the
# command's own, so that a loaded machine's slow answer is no failure.
@pytest.mark.parametrize(
    "what, timeout, status, message",
    [
        ("silent", 2, 1, "it accepts connections but gave no Dask greeting within 2 s"),
        ("web server", None, 1, "what answers there is no Dask scheduler"),
        ("no workers", 2, 1, "has no workers; none joined within 2 s"),
        ("small workers", None, 2, "have memory limits too small for a chunk of this history"),
    ],
)
def test_a_scheduler_that_cannot_train_is_named_in_one_line(
    tmp_path, what, timeout, status, message
):
    from distributed import LocalCluster

    from tests.support.dask_cluster import local_cluster

    numpy.save(tmp_path / "part.npy", history.in_memory((500,), 4))
    (tmp_path / "model.json").write_text("the earlier record\n")
    if what in ("silent", "web server"):
        server = _Listener(b"" if what == "silent" else b"HTTP/1.1 400 Bad Request\r\n\r\n")
        address, stop = server.address, server.close
    elif what == "no workers":
        cluster = LocalCluster(n_workers=0, dashboard_address=":0")
        address, stop = cluster.scheduler_address, cluster.close
    else:
        # Room for the worker process itself, not for it and a chunk.
        cluster = local_cluster(1, memory_limit="240MB")
        cluster.wait_for_workers(1, timeout=60)
        address, stop = cluster.scheduler_address, cluster.close
    try:
        result = pcatrain(
            "train", "--data", "part.npy", "--percent", 0.85, "--scheduler", address,
            *(["--timeout", timeout] if timeout else []), cwd=tmp_path,
        )  # fmt: skip
    finally:
        stop()
    assert result.returncode == status
    line = one_line(result)
    assert line.startswith("pcatrain train: ") and message in line and address in line
    assert (tmp_path / "model.json").read_text() == "the earlier record\n"


def _session_processes(session):
    """The processes of a session, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == session:
                    found.append(int(entry))
            except OSError:  # ended meanwhile
                pass
    return found


@pytest.fixture(scope="module")
def slow_table(tmp_path_factory):
    """A table of quoted fields, read line by line: seconds a pass."""
    path = tmp_path_factory.mktemp("slow") / "history.csv"
    samples = history.in_memory((150_000,), 6, seed=8)
    lines = [",".join('"P%d"' % column for column in range(6))]
    lines.extend(",".join('"%r"' % float(value) for value in row) for row in samples)
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("when", ["during a pass", "once the record is written"])
def test_ctrl_c_stops_the_training_in_one_line(slow_table, tmp_path, when):
    """Ctrl-C in a terminal reaches the whole foreground process group: the command and the
    local cluster's workers."""
    out = tmp_path / "model.json"
    out.write_text("the earlier record\n")
    process = subprocess.Popen(
        command("train", "--data", slow_table, "--percent", 0.85, "--workers", 2, "--out", out),
        cwd=str(tmp_path),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    stderr = bytearray()

    def read():
        for block in iter(lambda: process.stderr.read1(4096), b""):
            stderr.extend(block)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + 120
    if when == "during a pass":
        # The command reports each pass as it starts; the first takes seconds, the worker
        # reading the table, and the command must be found running within it below.
        while b"pass 1 of 3" not in stderr and time.monotonic() < deadline:
            time.sleep(0.05)
    else:
        while out.read_text() == "the earlier record\n" and time.monotonic() < deadline:
            time.sleep(0.01)
    try:
        os.killpg(process.pid, signal.SIGINT)
    except ProcessLookupError:  # finished already
        pass
    status = process.wait(timeout=60)
    reader.join(timeout=60)
    process.stderr.close()
    lines = stderr.decode().splitlines()
    assert "Traceback" not in stderr.decode()
    if when == "during a pass":
        assert status == 130 and lines[-1] == "pcatrain train: interrupted", stderr.decode()
        assert all(line.startswith(("Training on", "pass ")) for line in lines[:-1]), lines
        assert out.read_text() == "the earlier record\n"
    else:
        assert status == 0 and not any(line.startswith("pcatrain") for line in lines), lines
        assert len(json.loads(out.read_text())["Model_info"]["Train_X_mean"]) == 6
    # The workers end with the command, without it waiting for them.
    while time.monotonic() < deadline:
        if not _session_processes(process.pid):
            break
        time.sleep(0.1)
    else:
        pytest.fail("processes of the command's session are still running")
