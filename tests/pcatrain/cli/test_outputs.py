"""No command writes an output over one of its inputs or over another of its outputs."""

import json
import os
import sys

import numpy
import pytest

from pcatrain import sample_request
from pcatrain.cli.main import main
from testbed.samples import correlated


@pytest.fixture
def files(tmp_path, module, monkeypatch):
    """A model, a table, a request and a folder of history files in the working directory."""
    samples = correlated(200, 3, seed=3)
    (tmp_path / "m.json").write_text(module.pca(samples, 0.8) + "\n", encoding="utf-8")
    numpy.savetxt(tmp_path / "t.csv", samples[:50], delimiter=",", fmt="%.4f")
    (tmp_path / "req.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    (tmp_path / "dl").mkdir()
    numpy.save(tmp_path / "dl" / "a.npy", samples[:100])
    numpy.save(tmp_path / "dl" / "b.npy", samples[100:])
    os.symlink("t.csv", tmp_path / "link.csv")
    os.link(tmp_path / "m.json", tmp_path / "hard.json")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def contents(folder):
    return {
        path: path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and not path.is_symlink()
    }


NEEDS_DASK = pytest.mark.skipif(sys.version_info < (3, 10), reason="--data needs Dask")


@pytest.mark.parametrize(
    "args, named",
    [
        (("monitor", "m.json", "t.csv", "--out", "t.csv"), ("--out t.csv", "the table t.csv")),
        (("monitor", "m.json", "t.csv", "--out", "m.json"), ("--out m.json", "the model m.json")),
        (("monitor", "m.json", "t.csv", "--chart", "t.csv"), ("--chart t.csv", "the table")),
        (
            ("monitor", "m.json", "t.csv", "--out", "s.csv", "--chart", "s.csv"),
            ("--out s.csv and --chart s.csv",),
        ),
        (("monitor", "m.json", "t.csv", "--out", "link.csv"), ("--out link.csv", "t.csv")),
        (("monitor", "m.json", "t.csv", "--chart", "hard.json"), ("--chart hard.json", "m.json")),
        (("monitor", "m.json", "link.csv", "--out", "dl/../t.csv"), ("dl/../t.csv", "link.csv")),
        (("train", "req.json", "--out", "req.json"), ("--out req.json", "the request req.json")),
        (("train", "model.json"), ("--out model.json", "the request model.json")),
        pytest.param(
            ("train", "--data", "dl/", "--percent", "0.8", "--out", "dl/b.npy"),
            ("--out dl/b.npy", "the history file", "b.npy"),
            marks=NEEDS_DASK,
        ),
        (
            ("demo", "--out", "m.json", "--chart", "m.json", "--plant-out", "m.json"),
            ("--out m.json and --plant-out m.json",),
        ),
        (("demo", "--plant-out", "model.json"), ("--out model.json and --plant-out model.json",)),
        (("demo", "--out", "x.json", "--raw-out", "dl/../x.json"), ("--raw-out dl/../x.json",)),
        (
            ("demo", "--out", "dl/m.json", "--chart", "dl/plant_model.json"),
            ("--plant-out", "--chart"),
        ),
    ],
)
def test_an_output_over_an_input_or_another_output_is_refused(files, capsys, args, named):
    if args[:2] == ("train", "model.json"):
        (files / "model.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    before = contents(files)
    assert main(list(args)) == 2
    line = capsys.readouterr().err.strip()
    assert len(line.splitlines()) == 1 and line.startswith("pcatrain %s: " % args[0]), line
    for words in named:
        assert words in line
    assert contents(files) == before


def test_several_outputs_may_go_to_a_device(files, capsys):
    status = main(["monitor", "m.json", "t.csv", "--out", os.devnull, "--chart", os.devnull])
    assert status == 0, capsys.readouterr().err
