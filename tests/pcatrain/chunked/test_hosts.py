"""`pcatrain train --scheduler` on a cluster of hosts: a scheduler, worker hosts and a client in
network namespaces (tools/cluster.sh), with delays on the worker links, a host cut off or
killed during a pass, and a cluster that loses all its workers or its scheduler."""

import subprocess
import sys
import threading
import time

import numpy
import pytest

from testbed import history, hosts
from tests.support.dask_cluster import NEEDS_DASK

pytestmark = [NEEDS_DASK, pytest.mark.dask, pytest.mark.hosts]

FILES, ROWS, POINTS = 12, 2000, 6
# Each worker link holds every frame this long each way, so a pass lasts long enough to be
# cut into: a chunk costs a round trip of 200 ms and every worker runs several.
DELAY_MS = 100


@pytest.fixture(scope="module")
def history_files(tmp_path_factory):
    """A directory of twelve .npy files, one chunk each, and the samples they hold."""
    directory = tmp_path_factory.mktemp("history")
    samples = history.in_memory((FILES * ROWS,), POINTS, seed=29)
    for part in range(FILES):
        numpy.save(directory / ("part-%02d.npy" % part), samples[part * ROWS : (part + 1) * ROWS])
    return directory, samples


@pytest.fixture
def cluster():
    """A scheduler and three worker hosts of one worker each, taken down after the test; named
    for this test alone, so that another run's clusters are never touched."""
    reason = hosts.unavailable()
    if reason:
        pytest.skip(reason)
    made = hosts.HostCluster()
    try:
        yield made.up(3, workers=1, delay=DELAY_MS)
    finally:
        made.down()


class Training:
    """`pcatrain train --scheduler` running on the client host, its standard error read as it
    comes, so that a test can act when a pass begins."""

    def __init__(self, cluster, directory, out, *options):
        argv = [sys.executable, "-m", "pcatrain", "train", "--data", directory, "--percent"]
        argv += ["0.85", "--out", out, "--scheduler", cluster.address, *options]
        self.process = cluster.popen("client", argv, cwd=str(directory))
        self.lines = []
        self.seen = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.seen:
                self.lines.append(line.rstrip("\n"))
                self.seen.notify_all()

    def wait_for(self, text, timeout=120):
        with self.seen:
            found = self.seen.wait_for(
                lambda: any(text in line for line in self.lines) or self.process.poll() is not None,
                timeout,
            )
        assert found and self.process.poll() is None, "no %r while it ran: %s" % (
            text,
            self.lines,
        )

    def finish(self, timeout=240):
        """(exit status, standard error lines); a hang fails the test."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the training hung: %s" % self.lines) from None
        finally:
            self.reader.join(10)
            self.process.stderr.close()
        return status, self.lines


def test_the_record_over_the_cluster_is_the_in_memory_record(
    cluster, history_files, module, tmp_path
):
    directory, samples = history_files
    out = tmp_path / "model.json"
    status, lines = Training(cluster, directory, out).finish()
    assert status == 0, lines
    assert out.read_text(encoding="utf-8") == module.pca(samples, 0.85) + "\n"


@pytest.mark.parametrize("fault", ["partition", "kill"])
def test_a_worker_host_cut_off_or_killed_during_a_pass_gives_the_same_record(
    cluster, history_files, module, tmp_path, fault
):
    """A host cut off for 20 s holds up the pass until it is back; a killed host's chunks are
    computed again on the others."""
    directory, samples = history_files
    out = tmp_path / "model.json"
    training = Training(cluster, directory, out)
    training.wait_for("pass 2 of 3")
    if fault == "partition":
        cluster.partition("w2")
        time.sleep(20)
        assert training.process.poll() is None, "the pass ended without the cut-off host"
        cluster.heal("w2")
    else:
        cluster.kill("w2")
    status, lines = training.finish()
    assert status == 0, lines
    assert out.read_text(encoding="utf-8") == module.pca(samples, 0.85) + "\n"


LOST = {
    "every worker killed": (
        ("kill", ("w1", "w2", "w3")),
        "lost every worker of the Dask scheduler at {address} during pass 2 of 3 (cross "
        "products); none came back within 5 s",
    ),
    "every worker cut off": (
        ("partition", ("w1", "w2", "w3")),
        "lost every worker of the Dask scheduler at {address} during pass 2 of 3 (cross "
        "products); none came back within 5 s",
    ),
    "scheduler killed": (
        ("kill", ("scheduler",)),
        "lost the connection to the Dask scheduler at {address} during pass 2 of 3 (cross "
        "products)",
    ),
    "scheduler cut off": (
        ("partition", ("scheduler",)),
        "the Dask scheduler at {address} has not answered for 5 s, during pass 2 of 3 (cross "
        "products)",
    ),
}


@pytest.mark.parametrize("fault, message", LOST.values(), ids=LOST.keys())
def test_a_cluster_that_cannot_go_on_fails_in_one_line_within_the_timeout(
    cluster, history_files, tmp_path, fault, message
):
    directory, _ = history_files
    out = tmp_path / "model.json"
    training = Training(cluster, directory, out, "--timeout", "5")
    training.wait_for("pass 2 of 3")
    action, targets = fault
    for host in targets:
        getattr(cluster, action)(host)
    status, lines = training.finish(timeout=120)
    assert status == 1, lines
    failures = [line for line in lines if line.startswith("pcatrain train:")]
    assert failures == ["pcatrain train: " + message.format(address=cluster.address)], lines
    assert lines[-1] == failures[0] and not any("Traceback" in line for line in lines), lines
    assert not out.exists()
