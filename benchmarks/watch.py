"""Benchmark of the live monitor (`pcatrain watch`).

1. One poll of 1,000 points x 1 new sample: the watcher's own CPU time (process time, all its
   threads) per poll, with a historian that answers at once, so that no waiting is counted:
   the answer's conversion, the statistics and alarms, the log appended and fsynced, the
   state replaced atomically, the board and the metrics, in a watch built as the command
   builds one (without its signals, dashboard and console).
2. A replay at 3,600x of the simulated plant's 11 points at 5-minute samples: a real
   `pcatrain watch` kept to one core against the plant's services in another process; it keeps
   up when the day is logged in about a day / 3,600 of wall time and its CPU stays below the
   one core.
3. Memory over 24 hours of replay at 3,600x (1,036,800 samples of 11 points): the resident
   size of the watcher at every tenth of the way, with the samples fed without waiting.
4. A model of 2,000 points read as the watch reads it (for monitoring only: the record's n×n
   eigenvectors skipped unread, its covariance kept as one array) and whole: the wall time and
   the peak of the memory traced while reading, from the same record text.

    python -m benchmarks.watch            all four
    python -m benchmarks.watch --quick    fewer polls, a tenth of the samples, 1,000 points

No timing is asserted.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))


def _rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class _Instant:
    """A historian answering at once: the plant's values, or one fixed row per instant."""

    def __init__(self, values):
        self.values = values
        self.config = types.SimpleNamespace(_ZORV_IP="in-process")

    def get_history_value(self, points, time_text, interval):
        from pcatrain.timeutil import parse_stamp

        start, end = (parse_stamp(text) for text in time_text.split(","))
        count = int(round((end - start) / (interval / 1000.0))) + 1
        return self.values(start, count)


def _watcher(folder, model, points, module, window=10_000):
    """A watch of the model built as `pcatrain watch` builds one, without its signals, its
    dashboard or its console, on a replay clock that moves only when told; (watcher, the
    clock's time, the watch)."""
    from pcatrain.live.session import Replay, UnitConfig, WatchConfig, build_watch
    from pcatrain.timeutil import format_stamp

    unit = UnitConfig(model, "model", model.record, points, folder)
    config = WatchConfig(unit, 300000, Replay(format_stamp(0.0), 1.0), window=window)
    fake = {"now": 0.0}
    watch = build_watch(config, module, monotonic=lambda: fake["now"])
    return watch.watcher, fake, watch


def _poll_times(model, points, row, polls):
    """The CPU and wall milliseconds of each poll of one sample, after ten that warm up."""
    with tempfile.TemporaryDirectory() as folder:
        watcher, fake, watch = _watcher(folder, model, points, _Instant(lambda s, c: row))
        cpu, wall = [], []
        for i in range(polls + 10):
            fake["now"] = 300.0 * i
            c0, w0 = time.process_time(), time.perf_counter()
            assert watcher.poll() == 1
            c1, w1 = time.process_time(), time.perf_counter()
            if i >= 10:
                cpu.append(1000 * (c1 - c0))
                wall.append(1000 * (w1 - w0))
        watch.close()
    cpu.sort()
    return statistics.median(cpu), cpu[int(0.95 * len(cpu))], statistics.median(wall)


def poll_cost(polls):
    import pcatrain
    from testbed.samples import correlated

    n = 1000
    X = correlated(4000, n, seed=3)
    points = ["P%d" % j for j in range(n)]
    static = pcatrain.fit(X, 0.9, points=points)
    dynamic = pcatrain.fit(X, 0.9, points=points, lags=2)
    dynamic = dynamic.calibrate(X, smoothing=0.1, persistence=3)
    print("1. one poll of %d points x 1 sample, %d polls (target: CPU <= 10 ms)" % (n, polls))
    for name, model in (("static model", static), ("2 lags, smoothed, persistence 3", dynamic)):
        median, high, wall = _poll_times(model, points, X[:1], polls)
        print(
            "   %-32s CPU median %.2f ms, 95th percentile %.2f ms; wall median %.2f ms"
            % (name, median, high, wall)
        )


def replay_on_one_core(hours):
    from pcatrain.sim import scenario

    points = ",".join(scenario.plant_points())
    with tempfile.TemporaryDirectory() as folder:
        model = os.path.join(folder, "plant_model.json")
        subprocess.run([sys.executable, "-c", _TRAIN, model], check=True, cwd=os.path.dirname(HERE))
        server = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "pcatrain",
                "serve",
                "--fault",
                ",".join(map(str, scenario.FAULT)),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            zorv = next(line.split("'")[1] for line in server.stdout if "_ZORV_IP" in line)
            until = "2020-08-11 %02d:55:00" % (hours - 1) if hours <= 24 else None
            core = min(os.sched_getaffinity(0))
            args = [
                sys.executable,
                "-m",
                "pcatrain",
                "watch",
                model,
                "--zorv",
                zorv,
                "--points",
                points,
                "--from",
                "2020-08-11 00:00:00",
                "--speed",
                "3600",
                "--until",
                until,
                "--state",
                os.path.join(folder, "state"),
                "--no-dashboard",
            ]
            begin = time.perf_counter()
            child = subprocess.Popen(
                args,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                preexec_fn=lambda: os.sched_setaffinity(0, {core}),
            )
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - begin
        finally:
            server.terminate()
            server.wait(timeout=30)
    if status != 0:
        raise SystemExit("the watch failed: %s" % child.stderr.read().decode())
    cpu = usage.ru_utime + usage.ru_stime
    plant = hours * 3600.0
    print(
        "2. replay at 3,600x of 11 points at 5-minute samples, %d h of plant time, one core" % hours
    )
    print(
        "   wall %.1f s for %.1f s of plant time / 3,600 (start-up included)" % (wall, plant / 3600)
    )
    print("   the watcher's CPU %.1f s: %.0f%% of its one core" % (cpu, 100 * cpu / wall))


_TRAIN = """
import sys, pcatrain
from pcatrain.sim import scenario
X = scenario.training_samples(scenario.faulty_plant())
open(sys.argv[1], "w").write(pcatrain.fit(X, scenario.PERCENT).record)
"""


def memory(samples):
    import pcatrain
    from pcatrain.live import watcher as loop
    from pcatrain.sim.plant import POINTS, Plant

    plant = Plant()
    points = [point[0] for point in POINTS]
    times = numpy.arange(0, 3 * 86400, 300.0) + 19_000_000.0
    model = pcatrain.fit(
        numpy.transpose([plant.values(p, times) for p in points]), 0.9, points=points
    )
    origin = 19_267_200.0  # 2020-08-11 00:00:00

    def values(start, count):
        at = origin + start + 300.0 * numpy.arange(count)
        return numpy.transpose([plant.values(p, at) for p in points])

    print(
        "3. memory over %s replayed samples of 11 points (window of 10,000 in memory)"
        % "{:,}".format(samples)
    )
    with tempfile.TemporaryDirectory() as folder:
        watcher, fake, watch = _watcher(folder, model, points, _Instant(values))
        fake["now"] = 300.0 * (samples - 1)
        done, marks = 0, []
        begin = time.perf_counter()
        while done < samples:
            done += watcher.poll()
            if done >= (len(marks) + 1) * samples / 10:
                marks.append((done, _rss_mb()))
        wall = time.perf_counter() - begin
        size = os.path.getsize(os.path.join(folder, "samples.csv"))
        watch.close()
    print("   resident MB at each tenth: %s" % ", ".join("%.0f" % mb for _, mb in marks))
    print(
        "   %.1f s for them (%d polls of up to %d); the log holds %.0f MB"
        % (wall, watcher.polls, loop.MAX_CHUNK, size / 1e6)
    )


def model_reading(n):
    import tracemalloc

    import pcatrain

    rng = numpy.random.default_rng(5)
    latent = rng.normal(size=(2 * n, n // 10)) @ rng.normal(size=(n // 10, n))
    text = pcatrain.fit(latent + rng.normal(scale=0.1, size=(2 * n, n)), 0.9).record
    print("4. a model of %s points read (its record %.0f MB)" % ("{:,}".format(n), len(text) / 1e6))
    for kept, what in ((False, "for monitoring only"), (True, "whole")):
        tracemalloc.start()
        begin = time.perf_counter()
        model = pcatrain.Model.from_text(text, kept=kept)
        wall = time.perf_counter() - begin
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(
            "   %-19s %.2f s, peak %.0f MB traced (k = %d)"
            % (what, wall, peak / 1e6, model.parameters.k)
        )
        del model


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    poll_cost(100 if args.quick else 1000)
    replay_on_one_core(2 if args.quick else 24)
    memory(103_680 if args.quick else 1_036_800)
    model_reading(1000 if args.quick else 2000)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(HERE))
    main()
