"""The canonical variate model of the package against NumPy and against PCA of lagged samples.

Two measurements, each as ratios of medians within one run, the implementations alternated:

- the fit of p = f = 3 on m × n samples: `pcatrain.fit_cva` (the native passes
  `column_statistics`, `window_products` and `canonical_fit`) against `PCA_Train.pca` of the
  3-lag augmented samples (4n columns, variance target 0.9) and against the NumPy oracle's
  fit (`testbed.cva.fit`);
- the monitoring of 1,000,000 × 50 samples (p = 3): `model.monitor` (the native statistics
  behind the package's results) against the same statistics in NumPy
  (`testbed.cva.statistics`: the windows built by `numpy.hstack`, `@ J.T`, the sums).

The results must agree before a figure is printed: the native and NumPy states and
statistics to the rounding.

    python -m benchmarks.canonical [--quick] [--reps N]
"""

import argparse
import os
import statistics
import sys
import time

import numpy

from benchmarks.measure import BenchmarkError, load_module, seconds_text, size_text

PAST = FUTURE = 3


def process(m, n, seed):
    """m samples of n points: five autocorrelated factors mixed, plus noise of each point."""
    from scipy import signal

    rng = numpy.random.default_rng(seed)
    factors = signal.lfilter([1.0], [1.0, -0.8], rng.normal(size=(m, 5)), axis=0)
    return factors @ rng.normal(size=(5, n)) + 0.5 * rng.normal(size=(m, n))


def fitted(X, states=None):
    import pcatrain

    return pcatrain.fit_cva(X, past=PAST, future=FUTURE, states=states)


def median_times(calls, reps):
    """{name: median seconds} of the calls, alternated `reps` times, and their last results."""
    times = {name: [] for name in calls}
    results = {}
    for _ in range(reps):
        for name, call in calls.items():
            start = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}, results


def time_fit(size, reps):
    from pcatrain.matrix import augmented
    from testbed import cva

    module = load_module()
    m, n = size
    X = process(m, n, seed=20240602)
    lagged = augmented(X, 3)
    calls = {
        "native": lambda: fitted(X),
        "pca": lambda: module.pca(lagged, 0.9),
        "numpy": lambda: cva.fit(X, PAST, FUTURE),
    }
    medians, results = median_times(calls, reps)
    fit, reference = results["native"].parameters, results["numpy"]
    if fit.states != reference.states or not numpy.allclose(
        fit.correlations, reference.correlations, rtol=1e-8, atol=1e-10
    ):
        raise BenchmarkError("the fit at %s disagrees with NumPy" % size_text(size), 1)
    return {"size": size, "states": fit.states, "medians": medians, "reps": reps}


def time_monitoring(size, training_rows, reps):
    from testbed import cva

    m, n = size
    model = fitted(process(training_rows, n, seed=1))
    fit = model.parameters
    oracle = cva.CanonicalModel(
        points=n, past=PAST, future=FUTURE, mean=fit.mean, std=fit.std,
        past_mean=fit.past_mean, transform=fit.transform, states=fit.states,
    )  # fmt: skip
    X = process(m, n, seed=2)
    calls = {"native": lambda: model.monitor(X), "numpy": lambda: cva.statistics(oracle, X)}
    medians, results = median_times(calls, reps)
    got = [getattr(results["native"], name) for name in ("ts2", "tr2", "q")]
    for name, a, b in zip(("ts2", "tr2", "q"), got, results["numpy"]):
        if not numpy.allclose(a, b, rtol=1e-10, atol=0, equal_nan=True):
            raise BenchmarkError("monitoring: %s disagrees with NumPy" % name, 1)
    return {"size": size, "states": fit.states, "medians": medians, "reps": reps}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--reps", type=int, default=5, help="alternated repetitions (5)")
    args = parser.parse_args(argv)
    fit_size, monitor_size, training = (200_000, 50), (1_000_000, 50), 20_000
    if args.quick:
        fit_size, monitor_size, training = (20_000, 20), (100_000, 20), 5_000
    try:
        fit = time_fit(fit_size, args.reps)
        monitoring = time_monitoring(monitor_size, training, args.reps)
    except BenchmarkError as error:
        print("error: %s" % error, file=sys.stderr)
        return error.status
    print("%d cores, load average %.1f at the end" % (os.cpu_count(), os.getloadavg()[0]))
    med = fit["medians"]
    print(
        "fit of p = f = %d on %s (k = %d), %d reps: native %s, pca of the 3-lag augmented "
        "samples %s, NumPy %s: native / pca %.2f, NumPy / native %.1fx"
        % (PAST, size_text(fit["size"]), fit["states"], fit["reps"],
           seconds_text(med["native"]), seconds_text(med["pca"]), seconds_text(med["numpy"]),
           med["native"] / med["pca"], med["numpy"] / med["native"])
    )  # fmt: skip
    med = monitoring["medians"]
    print(
        "monitoring of %s (p = %d, k = %d), %d reps: native %s, NumPy %s: %.1fx"
        % (size_text(monitoring["size"]), PAST, monitoring["states"], monitoring["reps"],
           seconds_text(med["native"]), seconds_text(med["numpy"]), med["numpy"] / med["native"])
    )  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
