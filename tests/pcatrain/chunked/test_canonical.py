"""A canonical variate model trained on Dask: the model of the same samples in memory."""

import numpy
import pytest

from testbed.samples import autoregressive
from tests.support.dask_cluster import NEEDS_DASK

pytestmark = [NEEDS_DASK, pytest.mark.dask]


@pytest.mark.parametrize("rows", [2500, 600, 4])
def test_the_fit_on_dask_is_the_fit_in_memory(dask_client, rows):
    import dask.array as da

    import pcatrain

    X = autoregressive(2500, [0.9, 0.7, 0.5], seed=61)
    expected = pcatrain.fit_cva(X, past=3, future=2, points=["A", "B", "C"])
    got = pcatrain.fit_cva(
        da.from_array(X, chunks=(rows, 3)), past=3, future=2, points=["A", "B", "C"]
    )
    a, b = expected.parameters, got.parameters
    assert (b.states, b.windows, got.points) == (a.states, a.windows, ("A", "B", "C"))
    # Chunks of fewer rows than a window (4 of 5) reach back over several chunks.
    for name in ("mean", "std", "past_mean", "transform", "correlations"):
        numpy.testing.assert_allclose(getattr(b, name), getattr(a, name), rtol=1e-9, atol=1e-11)
    if rows == len(X):
        assert numpy.array_equal(b.transform, a.transform)
    later = autoregressive(300, [0.9, 0.7, 0.5], seed=62)
    numpy.testing.assert_allclose(got.monitor(later).tr2, expected.monitor(later).tr2, rtol=1e-7)


def test_samples_that_give_no_model_are_refused_on_dask(dask_client):
    import dask.array as da

    import pcatrain

    X = autoregressive(200, [0.9, 0.7], seed=63)
    X[150, 1] = numpy.nan
    with pytest.raises(numpy.linalg.LinAlgError, match="sample 150"):
        pcatrain.fit_cva(da.from_array(X, chunks=(50, 2)), past=2, future=2)
    with pytest.raises(ValueError, match="fewer than the past dimension 12"):
        pcatrain.fit_cva(da.from_array(X[:10], chunks=(5, 2)), past=6, future=2)
