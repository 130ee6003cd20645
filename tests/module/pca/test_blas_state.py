"""`pca` and `Model.monitor` at once, from two threads: SciPy's BLAS thread count
is the host's afterwards, and every result is the one a call alone gives.

The count is one setting for the whole process, which both native modules
change for stretches of their work; the last bits of the library's products
follow it.
"""

import ctypes
import os
import threading
import time

import numpy
import pytest

from pcatrain import Model, _native
from testbed.samples import correlated
from tests.support.interrupts import InterruptInside


def scipy_blas_controls():
    """(get, set) of the thread count of the OpenBLAS SciPy has loaded."""
    import scipy.linalg.cython_blas  # noqa: F401  (loads the library)

    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.lower()}
    for path in sorted(paths):
        library = ctypes.CDLL(path)
        # Newer builds prefix the names; NumPy's OpenBLAS gives them a 64_ suffix.
        for prefix in ("scipy_openblas", "openblas"):
            if hasattr(library, prefix + "_get_num_threads"):
                return (
                    getattr(library, prefix + "_get_num_threads"),
                    getattr(library, prefix + "_set_num_threads"),
                )
    pytest.skip("SciPy's BLAS library does not tell its thread count")


@pytest.fixture
def blas_count():
    """The host's own count, set to one neither module would choose; put back after."""
    get, set_count = scipy_blas_controls()
    before = get()
    set_count(5)
    yield get
    set_count(before)


def noise(m, n, seed):
    # Independent points: a model of many components, whose products the
    # library splits over its threads.
    return numpy.random.default_rng(seed).normal(size=(m, n)) * numpy.arange(1, n + 1)


def test_pca_and_monitor_in_two_threads_leave_the_host_count_and_their_results(module, blas_count):
    trainings = [
        correlated(600, 320, seed=1),  # the eigensolver on three BLAS threads
        correlated(30000, 40, seed=2),  # passes over the samples on worker threads
    ]
    model = Model.from_record(module.pca(noise(3000, 60, seed=3), 0.9))
    assert model.parameters.k > 16
    samples = [noise(20000, 60, seed=4), noise(40, 60, seed=5)]  # many workers, one
    records = [module.pca(x, 0.9) for x in trainings]
    statistics = [model.monitor(x) for x in samples]
    assert blas_count() == 5

    done = threading.Event()
    wrong = []

    def train():
        try:
            for _ in range(20):
                for x, record in zip(trainings, records):
                    if module.pca(x, 0.9) != record:
                        wrong.append("pca")
        finally:
            done.set()

    def monitor():
        while not done.is_set():
            for x, alone in zip(samples, statistics):
                result = model.monitor(x)
                if not (
                    numpy.array_equal(result.t2, alone.t2)
                    and numpy.array_equal(result.q, alone.q)
                    and numpy.array_equal(result.phi, alone.phi)
                ):
                    wrong.append("monitor of %d samples" % len(x))

    threads = [threading.Thread(target=train), threading.Thread(target=monitor)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert (wrong, blas_count()) == ([], 5)


class Alarm(Exception):
    pass


def cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


@pytest.mark.skipif(
    cores() < 2, reason="on one core the eigensolver and the small fit ask for the same count"
)
def test_a_call_waiting_for_its_count_answers_a_signal(module, blas_count):
    """While the companion module's eigensolver runs on BLAS threads of its own
    (three, or as many as there are cores) in another thread, a fit on the main
    thread waits for its own count, and a signal handler's exception stops it
    there, before the eigensolver is done."""
    wide = correlated(2100, 2000, seed=6)
    columns = _native.column_statistics(wide)
    products = _native.cross_products(wide, columns)  # the eigensolver alone is left
    small = correlated(2000, 20, seed=7)
    other = threading.Thread(target=_native.decompose, args=(columns, products))
    inside = InterruptInside(module.pca, error=Alarm)
    other.start()
    try:
        while blas_count() == 5 and other.is_alive():
            time.sleep(0.001)
        solving = blas_count()
        with inside, pytest.raises(Alarm):
            module.pca(small, 0.9)
        still_solving = blas_count() == solving
    finally:
        other.join()
    assert solving != 5, "the eigensolver ended before it was seen to run"
    assert (inside.landed, inside.ended, still_solving) == (True, ["c_exception"], True)
    assert blas_count() == 5
