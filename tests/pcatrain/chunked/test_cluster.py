"""Training on a local cluster of worker processes when workers die and memory is short."""

import os
import resource
import signal
import threading
import time

import pytest

from testbed import history
from tests.support.dask_cluster import NEEDS_DASK, local_cluster

pytestmark = [NEEDS_DASK, pytest.mark.dask]


def _in_thread(function):
    """Runs function() on a thread; returns the thread and the dict its result lands in."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def _holder_of(client, prefix, timeout=60):
    """A worker holding a result whose key starts with `prefix`, once one does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for worker, keys in client.has_what().items():
            names = (key[0] if isinstance(key, tuple) else key for key in keys)
            if any(str(name).startswith(prefix) for name in names):
                return worker
        time.sleep(0.01)
    raise AssertionError("no worker came to hold a %s result" % prefix)


def test_a_worker_killed_during_the_cross_products_gives_the_same_record(
    dask_client, module, tmp_path
):
    import pcatrain

    rows = history.even_chunks(6000, 100)
    expected = module.pca(history.in_memory(rows, 10, seed=21), 0.85)
    # The cross products of the second half of the chunks wait until the worker is killed.
    hold = history.Hold(tmp_path, first=len(rows) // 2)
    samples = history.lazy(rows, 10, seed=21, hold=hold)
    thread, outcome = _in_thread(lambda: pcatrain.fit(samples, 0.85))
    try:
        victim = _holder_of(dask_client, "chunk_cross_products")
        pid = dask_client.run(os.getpid, workers=[victim])[victim]
        assert thread.is_alive(), "the cross products were done before the worker was killed"
        os.kill(pid, signal.SIGKILL)
    finally:
        hold.release()
    thread.join(180)

    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    assert outcome["value"].record == expected
    assert victim not in dask_client.scheduler_info()["workers"]
    dask_client.wait_for_workers(3, timeout=60)


def test_a_history_larger_than_the_workers_memory_stays_within_it():
    """Four workers of 1 GB each train on 3 GB of samples generated chunk by chunk."""
    from distributed import Client

    import pcatrain

    limit = 10**9
    rows = history.even_chunks(7_500_000, 125_000)  # 60 chunks of 50 MB
    client_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with local_cluster(4, memory_limit=limit) as cluster, Client(cluster) as client:
        workers = set(client.scheduler_info()["workers"])
        model = pcatrain.fit(history.lazy(rows, 50, seed=5), 0.85)
        assert set(client.scheduler_info()["workers"]) == workers, "a worker was lost"
        peaks = client.run(_peak_resident_bytes)
    # Dask pauses a worker at 80% of its limit and restarts it at 95%.
    assert set(peaks) == workers and max(peaks.values()) < 0.8 * limit, peaks
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - client_peak
    assert grown < 0.5 * limit, "the client grew by %d bytes" % grown
    assert model.parameters.k == 3 and model.limits[("q", 99)] > model.limits[("q", 95)] > 0


def _peak_resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/self/status")


def test_a_cluster_left_without_workers_fails_the_pass_within_the_timeout(tmp_path):
    """The workers leave during the cross products and none comes back: the pass ends with
    ClusterLost naming the scheduler, instead of waiting for workers forever."""
    from distributed import Client

    from pcatrain.chunked.training import ClusterLost, record_of

    rows = history.even_chunks(4000, 100)
    # The cross products of the second half of the chunks wait until the workers are gone.
    hold = history.Hold(tmp_path, first=len(rows) // 2)
    samples = history.lazy(rows, 6, seed=3, hold=hold)
    with local_cluster(2) as cluster, Client(cluster) as client:
        try:
            thread, outcome = _in_thread(lambda: record_of(samples, 0.85, timeout=3))
            _holder_of(client, "chunk_cross_products")
            cluster.scale(0)
            thread.join(60)
        finally:
            hold.release()
        address = cluster.scheduler_address
    assert not thread.is_alive(), "the training waited past its timeout"
    assert isinstance(outcome.get("error"), ClusterLost), outcome
    assert str(outcome["error"]) == (
        "lost every worker of the Dask scheduler at %s during pass 2 of 3 (cross products); "
        "none came back within 3 s" % address
    )


@pytest.mark.parametrize(
    "call, error, facts",
    [
        (lambda c: c.check_cores(5, 4), "MoreWorkersThanCores", {"workers": 5, "cores": 4}),
        (lambda c: c.local_workers(4, 3 * 2**30, 8, 8 * 2**30), "TooLittleMemory",
         {"workers": 4, "need": 3 * 2**30, "memory": 8 * 2**30}),
        (lambda c: c.local_workers(None, 16 * 2**30, 8, 8 * 2**30), "TooLittleMemory",
         {"workers": None, "need": 16 * 2**30}),
        (lambda c: c.scheduler_address("udp://10.0.0.5:8786"), "ValueError", {}),
        (lambda c: c.Cluster("tcp://127.0.0.1:1", timeout=2).__enter__(), "ClusterUnavailable",
         {}),
    ],
    ids=["beyond the cores", "workers too small", "no room", "not a scheduler", "refused"],
)  # fmt: skip
def test_a_cluster_that_cannot_be_had_raises_the_librarys_own_errors(call, error, facts):
    """What the command line maps to its lines and exit statuses: no error of its own."""
    from pcatrain.chunked import cluster
    from pcatrain.cli.common import CommandError

    with pytest.raises(getattr(cluster, error, ValueError)) as caught:
        call(cluster)
    assert type(caught.value).__name__ == error and not isinstance(caught.value, CommandError)
    assert {name: getattr(caught.value, name) for name in facts} == facts
