"""Benchmark: training on a cluster of hosts, with a delay on every worker host's link.

A scheduler, worker hosts and a client in network namespaces on one bridge (tools/cluster.sh:
root, iproute2, nftables and vde2), the history in .npy files that every host reads by the same
path. For each one-way delay the client trains `REPEATS` times after a warm-up training, and a
scheduler plugin counts the round trips of each training (`RoundTrips`). `benchmarks.scale
--hosts` prints the table; the same client runs against real machines:

    python -m benchmarks.hosts --write DIR
        the benchmark's history: 4,000,000 x 50 samples in 16 .npy files in DIR
    python -m benchmarks.hosts --scheduler tcp://HOST:8786 --data 'DIR/*.npy'
        trains on the files with the cluster of that scheduler, whose workers read them by
        the same path; prints the times, the round trips and whether the record is `pca`'s

The script asserts no timing. It exits with status 1 when a record differs from `pca`'s.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

from distributed.diagnostics.plugin import SchedulerPlugin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POINTS = 50
PERCENT = 0.85
SEED = 17
ROWS, FILES, HOSTS, WORKERS = 4_000_000, 16, 4, 2
DELAYS = (0, 5, 50)
REPEATS = 5


class RoundTrips(SchedulerPlugin):
    """Counts the round trips between the scheduler and the workers that a training waits for.

    Each graph the client sends is a pass. The scheduler sends a task to a worker on a stimulus:
    the graph's arrival, or the end of another task reported by its worker (the task it needed,
    or the one before it in the worker's queue). Following these causes back from the last task
    of a pass to end gives the chain of exchanges the pass waited for: one round trip for each
    task sent on the chain, one more for each of its tasks that fetched a result held by another
    worker, and one for the client fetching the pass's results. Values put on the workers other
    than by a task (scattered) count one round trip each.
    """

    name = "pcatrain-round-trips"

    def __init__(self):
        self.reset()

    def reset(self):
        self.passes = []
        self.scattered = 0
        self.chain = {}
        self.ended_on = {}

    async def start(self, scheduler):
        self.scheduler = scheduler

    def update_graph(self, scheduler, *, keys, tasks, **kwargs):
        self.passes.append(None)

    def transition(self, key, start, finish, *args, stimulus_id=None, **kwargs):
        if not self.passes:
            return
        if finish == "processing":
            state = self.scheduler.tasks.get(key)
            worker = state.processing_on.address if state and state.processing_on else None
            fetch = any(
                dependency.who_has and all(ws.address != worker for ws in dependency.who_has)
                for dependency in (state.dependencies if state else ())
            )
            cause = self.ended_on.get(stimulus_id)
            self.chain[key] = self.chain.get(cause, 0) + 1 + fetch
        elif finish == "memory":
            if start != "processing":
                self.scattered += 1
                return
            self.ended_on[stimulus_id] = key
            self.passes[-1] = key

    def summary(self):
        passes = [self.chain.get(last, 0) + 1 for last in self.passes if last is not None]
        return {
            "passes": passes,
            "scattered": self.scattered,
            "total": sum(passes) + self.scattered,
        }


def _plugin_call(method, dask_scheduler=None):
    return getattr(dask_scheduler.plugins[RoundTrips.name], method)()


def _nothing():
    return None


def _tasks(dask_scheduler=None):
    return len(dask_scheduler.tasks)


def _settle(client):
    """Waits until the scheduler has forgotten the last training's tasks, so that the next
    one computes every pass again instead of finding the first pass's results still held."""
    deadline = time.monotonic() + 30
    while client.run_on_scheduler(_tasks) and time.monotonic() < deadline:
        time.sleep(0.02)


# --- the client -----------------------------------------------------------------------------


def client_run(address, pattern, repeats):
    """Trains on the files `repeats` times after a warm-up; returns the times, the round trips
    of each training, the record and the median time of a call that every worker answers."""
    import cloudpickle
    from distributed import Client

    import pcatrain

    # The scheduler has no copy of this module: the plugin travels as code.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with Client(address, timeout="60s") as client:
        client.register_plugin(RoundTrips())
        samples = pcatrain.from_files(pattern)
        pcatrain.fit(samples, PERCENT)
        calls = []
        for _ in range(5):
            start = time.perf_counter()
            client.run(_nothing)
            calls.append(time.perf_counter() - start)
        times, trips = [], []
        record = None
        for _ in range(repeats):
            _settle(client)
            client.run_on_scheduler(_plugin_call, "reset")
            start = time.perf_counter()
            model = pcatrain.fit(samples, PERCENT)
            times.append(time.perf_counter() - start)
            trips.append(client.run_on_scheduler(_plugin_call, "summary"))
            if record is None:
                record = model.record
            elif model.record != record:
                raise SystemExit("two trainings on the cluster gave different records")
        workers = len(client.scheduler_info()["workers"])
    return {
        "times": times,
        "trips": trips,
        "record": record,
        "call": statistics.median(calls),
        "workers": workers,
    }


def agreement(text, expected):
    """(agree, reason) of a record against `pca`'s: every member, the mean's last bit aside
    (see `pcatrain.chunked.training.record_of`)."""
    from testbed import model as reference_model

    agree, reason = reference_model.records_agree(text, expected)
    if agree:
        return True, ""
    info, want = json.loads(text)["Model_info"], json.loads(expected)["Model_info"]
    if [key for key in info if info[key] != want[key]] == ["Train_X_mean"]:
        return True, "the mean's last bit"
    return False, reason


# --- the cluster of network namespaces ------------------------------------------------------


def write_history(directory, rows=ROWS, files=FILES):
    """The history in `files` .npy files of rows / files rows each; returns the matrix."""
    import numpy

    from testbed import history

    per_file = rows // files
    matrix = history.in_memory(history.even_chunks(rows, per_file), POINTS, seed=SEED)
    os.makedirs(directory, exist_ok=True)
    for number in range(files):
        part = matrix[number * per_file : (number + 1) * per_file]
        numpy.save(os.path.join(directory, "part-%03d.npy" % number), part)
    return matrix


def multi_host(rows, files, hosts, workers, delays, repeats, name="pcabench"):
    """[(delay, outcome of client_run, agree, reason)] on a cluster of `hosts` worker hosts of
    `workers` workers, the files written to a temporary directory."""
    from benchmarks.measure import load_module
    from testbed.hosts import HostCluster, unavailable

    reason = unavailable()
    if reason:
        raise SystemExit("no cluster of hosts: %s" % reason)
    results = []
    with tempfile.TemporaryDirectory(prefix="pcatrain-hosts-") as directory:
        matrix = write_history(directory, rows, files)
        expected = load_module().pca(matrix, PERCENT)
        del matrix
        cluster = HostCluster(name=name)
        cluster.down()
        try:
            cluster.up(hosts, workers=workers)
            for delay in delays:
                for host in cluster.hosts:
                    cluster.delay(host, delay)
                argv = [sys.executable, "-m", "benchmarks.hosts", "--client", cluster.address]
                argv += [os.path.join(directory, "*.npy"), "--repeats", repeats]
                done = cluster.run("client", argv, cwd=ROOT)
                if done.returncode != 0:
                    raise SystemExit("the client failed: %s" % done.stderr.strip()[-2000:])
                outcome = json.loads(done.stdout.strip().splitlines()[-1])
                results.append((delay, outcome) + agreement(outcome["record"], expected))
                print(
                    "  %d ms: %s s, round trips %s"
                    % (
                        delay,
                        ", ".join("%.2f" % t for t in outcome["times"]),
                        [trip["total"] for trip in outcome["trips"]],
                    ),
                    file=sys.stderr,
                    flush=True,
                )
        finally:
            cluster.down()
    return results


def table(results):
    """The markdown table of `multi_host`'s results."""
    lines = [
        "| one-way delay on each worker link | `pcatrain.fit`, median (range) | per pass "
        "| round trips counted (per pass) | round trips from the delay | record as `pca`'s |",
        "|---|---|---|---|---|---|",
    ]
    base = statistics.median(results[0][1]["times"])
    for delay, outcome, agree, reason in results:
        times = outcome["times"]
        trips = outcome["trips"][len(times) // 2]
        median = statistics.median(times)
        # The delay adds 2 x delay to each exchange between the scheduler and a worker.
        from_delay = "%.1f" % ((median - base) / (2 * delay / 1000.0)) if delay else "-"
        lines.append(
            "| %s | %.2f s (%.2f-%.2f) | %.2f s | %d (%s) | %s | %s |"
            % (
                "%d ms" % delay if delay else "none",
                median,
                min(times),
                max(times),
                median / len(trips["passes"]),
                trips["total"],
                " + ".join(map(str, trips["passes"])),
                from_delay,
                ("yes (but %s)" % reason if reason else "yes") if agree else "no",
            )
        )
    return "\n".join(lines)


# --- real machines ---------------------------------------------------------------------------


def real_machines(address, pattern, repeats):
    """client_run against a running scheduler, the record compared with `pca`'s of the files
    loaded here. Returns the exit status."""
    import glob

    import numpy

    from benchmarks.measure import load_module

    outcome = client_run(address, pattern, repeats)
    paths = sorted(glob.glob(pattern))
    expected = load_module().pca(numpy.concatenate([numpy.load(path) for path in paths]), PERCENT)
    agree, reason = agreement(outcome["record"], expected)
    times = outcome["times"]
    call = 1000 * outcome["call"]
    print(
        "%s: %d workers; a call every worker answers: %.1f ms" % (address, outcome["workers"], call)
    )
    print(
        "pcatrain.fit: %s s (median %.2f s)"
        % (", ".join("%.2f" % t for t in times), statistics.median(times))
    )
    print(
        "round trips counted: %s"
        % ", ".join(
            "%d (%s)" % (trip["total"], " + ".join(map(str, trip["passes"])))
            for trip in outcome["trips"]
        )
    )
    verdict = ("yes, but %s" % reason if reason else "yes") if agree else "no: %s" % reason
    print("record as pca's: %s" % verdict)
    return 0 if agree else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--write", metavar="DIR", help="write the benchmark's history to DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    parser.add_argument("--data", metavar="PATTERN", help="the .npy files, with --scheduler")
    parser.add_argument("--repeats", type=int, default=REPEATS, help="timed trainings")
    parser.add_argument("--client", nargs=2, metavar=("ADDRESS", "PATTERN"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.client:
        # On the client host of a cluster of namespaces: one JSON line for the driver.
        print(json.dumps(client_run(args.client[0], args.client[1], args.repeats)))
        return 0
    if args.write:
        write_history(args.write)
        print("%s x %d samples in %d files in %s" % (format(ROWS, ","), POINTS, FILES, args.write))
        return 0
    if args.scheduler and args.data:
        return real_machines(args.scheduler, args.data, args.repeats)
    parser.error("give --write DIR, or --scheduler ADDRESS --data PATTERN (see benchmarks.scale)")
    return 2


if __name__ == "__main__":
    sys.exit(main())
