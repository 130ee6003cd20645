"""Monitoring Dask arrays: lazy statistics and a summary without gathering the samples."""

import numpy
import pytest

from pcatrain.record import STATISTICS
from testbed import history
from tests.support.dask_cluster import NEEDS_DASK

pytestmark = [NEEDS_DASK, pytest.mark.dask]

ROWS = (700, 1, 2000, 3, 1296)
FAULT = 2500


@pytest.fixture(scope="module")
def case():
    """A model of the first 2,000 samples, and all 4,000 with a step on point 3 from FAULT."""
    import pcatrain

    samples = history.in_memory(ROWS, 8, seed=9)
    model = pcatrain.fit(samples[:2000], 0.85, points=["P%d" % j for j in range(8)])
    samples[FAULT : FAULT + 100, 3] += 20 * samples[:, 3].std()
    return model, samples


def lazy(samples, rows=ROWS):
    import dask.array as da

    return da.from_array(samples, chunks=(rows, samples.shape[1]))


def test_statistics_are_lazy_and_those_of_the_samples_in_memory(dask_client, case):
    import dask.array as da

    model, samples = case
    result = model.monitor(lazy(samples))
    expected = model.monitor(samples)
    for name in ("t2", "q", "phi"):
        value = getattr(result, name)
        assert isinstance(value, da.Array) and value.chunks == (ROWS,)
        numpy.testing.assert_array_equal(value.compute(), getattr(expected, name))
    for level in (95, 99):
        numpy.testing.assert_array_equal(result.alarms(level).compute(), expected.alarms(level))


@pytest.mark.parametrize("fault_from", [None, FAULT, 0, 4000])
def test_summary_is_that_of_the_samples_in_memory(dask_client, case, fault_from):
    model, samples = case
    summary = model.monitor(lazy(samples)).summary(fault_from=fault_from)
    expected = model.monitor(samples).summary(fault_from=fault_from)
    assert str(summary) == str(expected)
    assert summary.statistics["q"].longest_run == expected.statistics["q"].longest_run
    assert summary.contributions.row == expected.contributions.row
    numpy.testing.assert_array_equal(summary.contributions.q, expected.contributions.q)


def test_contributions_take_an_index_as_in_memory(dask_client, case):
    model, samples = case
    result, expected = model.monitor(lazy(samples)), model.monitor(samples)
    for index in (-1, -4000, 2702):
        numpy.testing.assert_array_equal(
            result.contributions(index, "rbc").q, expected.contributions(index, "rbc").q
        )
        assert result.contributions(index).row == expected.contributions(index).row
    with pytest.raises(TypeError, match="sample indices must be integers, not float"):
        result.contributions(1.5)
    with pytest.raises(IndexError, match="sample 4000 of 4000"):
        result.contributions(4000)


@pytest.mark.parametrize(
    "flags",
    [[1, 1, 0, 1, 1, 1, 0, 1, 1, 1], [0, 1, 1, 1, 1, 1, 1, 1, 1, 0], [1] * 10, [0] * 10],
    ids=["runs across chunks", "spanning", "all", "none"],
)
@pytest.mark.parametrize("chunks", [(10,), (3, 3, 4), (1,) * 10, (2, 0, 5, 3)])
def test_runs_of_alarms_merge_across_chunks(flags, chunks):
    """Chunk summaries merged in order give the first alarm and the earliest longest run."""
    from pcatrain.monitoring.summary import AlarmCounts, longest_run, merge_counts

    flags = numpy.array(flags, dtype=bool)
    parts = []
    start = 0
    for size in chunks:
        piece = flags[start : start + size]
        start += size
        entry = {
            "above": {95: 0, 99: int(piece.sum())},
            "first": int(numpy.flatnonzero(piece)[0]) if piece.any() else None,
            "best": longest_run(piece),
            "prefix": size if piece.all() else int(numpy.argmin(piece)),
            "suffix": size if piece.all() else int(numpy.argmin(piece[::-1])),
            "episodes": int(numpy.count_nonzero(numpy.diff(piece.astype(int), prepend=0) == 1)),
        }
        parts.append(
            AlarmCounts.from_dict(
                {"rows": size, "measured": size, "statistics": dict.fromkeys(STATISTICS, entry)}
            )
        )
    total = parts[0]
    for part in parts[1:]:
        total = merge_counts(total, part)
    total = total.to_dict()
    entry = total["statistics"]["q"]
    assert entry["best"] == longest_run(flags)
    assert entry["first"] == (int(numpy.flatnonzero(flags)[0]) if flags.any() else None)
    assert entry["above"][99] == flags.sum() and total["rows"] == len(flags)
    # A run of alarms across a seam between chunks is one alarm.
    assert entry["episodes"] == len(
        numpy.flatnonzero(numpy.diff(flags.astype(int), prepend=0) == 1)
    )


def test_files_of_unknown_chunk_sizes(dask_client, case, tmp_path):
    import pcatrain

    model, samples = case
    path = tmp_path / "history.csv"
    with path.open("w") as handle:
        handle.write(",".join(model.points) + "\n")
        for row in samples:
            handle.write(",".join(repr(float(value)) for value in row) + "\n")
    result = model.monitor(pcatrain.from_files(path, chunk_bytes=50_000))
    assert str(result.summary()) == str(model.monitor(samples).summary())
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        result.summary(fault_from=FAULT)


def test_bad_samples_name_their_chunk(dask_client, case):
    model, samples = case
    broken = samples.copy()
    broken[2710, 5] = numpy.nan
    with pytest.raises(
        ValueError, match=r"row chunk 4: sample 6 is not a finite number at point P5"
    ):
        model.monitor(lazy(broken)).q.compute()
    with pytest.raises(ValueError, match="the samples have 7 columns and the model 8 points"):
        model.monitor(lazy(samples[:, :7]))


def test_summary_of_a_model_without_q_limits(dask_client, case):
    """A model of every component has no Q limit: Q and φ raise no alarm, in both summaries."""
    import pcatrain

    _, samples = case
    model = pcatrain.fit(samples[:2000], 1.0)
    assert model.limits[("q", 99)] is None
    assert str(model.monitor(lazy(samples)).summary()) == str(model.monitor(samples).summary())
