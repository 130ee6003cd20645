"""`pca` from several host threads at once."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy

from testbed.samples import correlated
from tests.support.threads import run_in_threads


def test_pca_from_several_threads_gives_the_sequential_records(module):
    # Small and large matrices in several layouts; the largest ones are split
    # over the model's own worker threads as well.
    matrices = [
        correlated(40, 4, seed=0),
        numpy.asfortranarray(correlated(300, 12, seed=1)),
        numpy.round(correlated(200, 6, seed=2) * 100).astype(numpy.int64),
        correlated(50, 8, seed=3).astype(">f8"),
        correlated(30000, 40, seed=4),
        numpy.asfortranarray(correlated(30000, 40, seed=5)),
    ]
    expected = [module.pca(matrix, 0.9) for matrix in matrices]

    def work(index):
        order = [(index + j) % len(matrices) for j in range(len(matrices))]
        return [(j, module.pca(matrices[j], 0.9)) for j in order * 2]

    for results in run_in_threads(work):
        for j, record in results:
            assert record == expected[j]


def test_threaded_calls_give_the_sequential_records(module):
    matrices = [
        correlated(300 + 50 * i, 4 + i, 30 + i)
        if i % 2
        else numpy.asfortranarray(correlated(300, 5 + i, 30 + i))
        for i in range(8)
    ]
    matrices.append(numpy.rint(correlated(500, 6, 40) * 10).astype(numpy.int32))
    sequential = [module.pca(x, 0.85) for x in matrices]
    with ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(lambda x: module.pca(x, 0.85), matrices * 3))
    assert threaded == sequential * 3


def test_numerics_run_without_the_gil(module):
    """A pure-Python counter thread advances while a large `pca` runs.

    With a switch interval far longer than the calls, the interpreter never
    takes the GIL from the calling thread by force; the counter gives it up
    voluntarily on every step.  So the counter can advance during a call
    only if `pca` itself releases the GIL while it computes.  A loaded
    machine may not run the counter within one call: the calls go on until
    it has (a `pca` that holds the GIL never lets it advance).
    """
    XMat = correlated(50000, 40, 50)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0002)

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    advanced = []
    try:
        sys.setswitchinterval(100.0)
        thread.start()
        deadline = time.monotonic() + 60
        while count[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.001)  # sleeping hands the counter the GIL
        assert count[0] > 0, "the counter thread never ran"
        while len(advanced) < 20 and not any(advanced):
            before = count[0]
            module.pca(XMat, 0.85)
            advanced.append(count[0] - before)
    finally:
        stop.set()
        thread.join(10)
        sys.setswitchinterval(interval)
    assert any(advanced), advanced
