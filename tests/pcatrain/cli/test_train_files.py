"""`pcatrain train --data`: training on history files from the command line."""

import json

import numpy
import pytest

from testbed import history
from tests.support.command_line import pcatrain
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
        (("--data", ".", "--percent", "-0.5"), "between 0 and 1, such as 0.85, not -0.5 (1 or more"),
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
        "pcatrain: point 3 never changes: all 500 samples are 7.0; it has no variance to model"
    )
    assert (tmp_path / "model.json").read_text() == "the earlier record\n"


def test_help_names_the_file_options(tmp_path):
    result = pcatrain("train", "--help", cwd=tmp_path)
    assert result.returncode == 0
    for word in ("REQUEST.json", "--data PATTERN", "--percent P", "--scheduler ADDRESS", "dask"):
        assert word in result.stdout
