"""Canonical variate analysis on the Tennessee Eastman process, under a held-out protocol.

The model of p = f = 3 past and future samples is fitted with `pcatrain.fit_cva` (states by
the AIC of the one-step predictor) on the normal training set `d00.dat`; every run is
monitored whole by `model.monitor`, whose statistics must agree with the NumPy oracle
`testbed.cva` (given the model's parameters) before a figure is printed. Then, as Markdown tables:

1. The held-out protocol: the 99% limit of each statistic is its 0.99 quantile over samples
   1-480 of `d00_te`; false alarms are pooled over samples 481-960 of `d00_te` and samples
   1-160 of the 21 fault sets; detection is the share of samples 161-960 above the limit, the
   delay the samples from sample 161 to the first run of 3 alarms. Beside it, the CVA T_r²
   column measured before (detection and delay) under the same protocol.
2. The published protocol (limits the 0.99 quantiles over all of `d00_te`, as Russell, Chiang
   and Braatz set theirs) beside their Table 4 CVA T²r column as `tep_detection.py` holds it.
3. The false alarms at the model's own limits (F distribution, Jackson-Mudholkar).
4. The state counts other criteria and counts give, with their worst difference from the
   column measured before.

    python -m benchmarks.tep_cva [--data DIR]
"""

import argparse
import sys

import numpy

from benchmarks.tep_detection import DEFAULT_DATA, FAULT_START, FAULTS, PUBLISHED

PAST = FUTURE = 3
STATISTICS = ("ts2", "tr2", "q")
NAMES = {"ts2": "T²s", "tr2": "T²r", "q": "Q"}
CALIBRATION = slice(0, 480)  # d00_te samples 1-480
HELD_OUT = slice(480, 960)  # d00_te samples 481-960
RUN = 3  # alarms in a row that make a detection
# CVA T_r² (p = f = 3, states by AIC) under this protocol as measured before, on the 18
# detectable faults: (detection, delay in samples).
EARLIER = {
    1: (0.999, 1), 2: (0.988, 9), 4: (1.0, 0), 5: (1.0, 0), 6: (1.0, 0), 7: (1.0, 0),
    8: (0.983, 16), 10: (0.905, 21), 11: (0.824, 5), 12: (0.999, 1), 13: (0.959, 33),
    14: (1.0, 0), 16: (0.924, 8), 17: (0.975, 18), 18: (0.906, 75), 19: (0.985, 1),
    20: (0.905, 65), 21: (0.605, 220),
}  # fmt: skip
UNDETECTABLE = (3, 9, 15)
TOLERANCE = 0.03  # of the target on every detectable fault
FALSE_ALARM_BUDGET = 0.015  # of T_r², held out


class Data:
    """d00.dat (transposed to 500 × 52), d00_te and the fault test sets, 960 × 52 each."""

    def __init__(self, folder):
        self.training = numpy.loadtxt(folder / "d00.dat").T
        self.normal = numpy.loadtxt(folder / "d00_te.dat")
        self.faults = {f: numpy.loadtxt(folder / ("d%02d_te.dat" % f)) for f in FAULTS}


def fitted(training, past, future, states=None):
    """The canonical variate model of the training set (`pcatrain.fit_cva`)."""
    import pcatrain

    return pcatrain.fit_cva(training, past=past, future=future, states=states)


def checked_statistics(model, runs):
    """{name: (ts2, tr2, q)} of each run monitored whole (`model.monitor`); checked against
    the NumPy oracle with the model's parameters."""
    from testbed import cva

    parameters = model.parameters
    oracle = cva.CanonicalModel(
        points=parameters.n,
        past=parameters.past,
        future=parameters.future,
        mean=parameters.mean,
        std=parameters.std,
        past_mean=parameters.past_mean,
        transform=parameters.transform,
        states=parameters.states,
    )
    result = {}
    for name, samples in runs.items():
        monitored = model.monitor(samples)
        got = tuple(getattr(monitored, statistic) for statistic in monitored.statistics)
        for statistic, a, b in zip(STATISTICS, got, cva.statistics(oracle, samples)):
            if not numpy.allclose(a, b, rtol=1e-10, atol=0, equal_nan=True):
                raise SystemExit("%s of %s disagrees with the NumPy oracle" % (statistic, name))
        result[name] = got
    return result


def first_run(alarms, length=RUN):
    """The index of the first of `length` alarms in a row, or None."""
    count = 0
    for i, alarm in enumerate(alarms):
        count = count + 1 if alarm else 0
        if count == length:
            return i - length + 1
    return None


def evaluate(statistics, calibration, held_out):
    """Limits from the calibration rows of d00_te; false alarms and detection per statistic.

    `calibration` and `held_out` select rows of d00_te; the fault sets' rows before the fault
    start are held out as well."""
    normal = statistics["normal"]
    limits = [numpy.quantile(values[calibration][~numpy.isnan(values[calibration])], 0.99)
              for values in normal]  # fmt: skip
    result = {"limits": limits, "false": {}, "faults": {}}
    for j, statistic in enumerate(STATISTICS):
        own = normal[j][held_out]
        before = numpy.concatenate([statistics[f][j][:FAULT_START] for f in FAULTS])
        own, before = own[~numpy.isnan(own)], before[~numpy.isnan(before)]
        pooled = numpy.concatenate([own, before])
        result["false"][statistic] = (
            (pooled > limits[j]).mean(),
            (own > limits[j]).mean(),
            (before > limits[j]).mean(),
            len(pooled),
        )
    for fault in FAULTS:
        rows = []
        for j in range(3):
            alarms = statistics[fault][j][FAULT_START:] > limits[j]
            rows.append((alarms.mean(), first_run(alarms)))
        result["faults"][fault] = rows
    return result


def _row(cells):
    return "| " + " | ".join(cells) + " |"


def _delay(value):
    return "—" if value is None else str(value)


def held_out_table(evaluation):
    header = ["fault"] + ["%s detection" % NAMES[s] for s in STATISTICS]
    header += ["%s delay" % NAMES[s] for s in STATISTICS]
    header += ["T²r measured before", "difference", "delay before"]
    lines = [_row(header), "|" + "---|" * len(header)]
    worst = 0.0
    for fault in FAULTS:
        rows = evaluation["faults"][fault]
        cells = [str(fault)] + ["%.3f" % rate for rate, _ in rows]
        cells += [_delay(delay) for _, delay in rows]
        if fault in EARLIER:
            before, delay = EARLIER[fault]
            difference = rows[1][0] - before
            worst = max(worst, abs(difference))
            cells += ["%.3f" % before, "%+.3f" % difference, str(delay)]
        else:
            cells += ["not detectable", "", ""]
        lines.append(_row(cells))
    detectable = [f for f in FAULTS if f not in UNDETECTABLE]
    means = [numpy.mean([evaluation["faults"][f][j][0] for f in detectable]) for j in range(3)]
    lines.append(
        _row(["mean of the 18 detectable"] + ["%.3f" % v for v in means] + [""] * 3
             + ["%.3f" % numpy.mean([EARLIER[f][0] for f in detectable]), "", ""])
    )  # fmt: skip
    return "\n".join(lines), worst


def false_alarm_table(evaluation):
    header = ["statistic", "99% limit (d00_te 1-480)", "held out, pooled", "d00_te 481-960",
              "fault sets 1-160", "samples pooled"]  # fmt: skip
    lines = [_row(header), "|" + "---|" * len(header)]
    for j, statistic in enumerate(STATISTICS):
        pooled, own, before, count = evaluation["false"][statistic]
        lines.append(_row([NAMES[statistic], "%.6g" % evaluation["limits"][j],
                           "%.2f%%" % (100 * pooled), "%.2f%%" % (100 * own),
                           "%.2f%%" % (100 * before), str(count)]))  # fmt: skip
    return "\n".join(lines)


def published_table(evaluation):
    header = ["fault", "T²s", "T²r", "Q", "published T²r (Table 4)", "difference"]
    lines = [_row(header), "|" + "---|" * len(header)]
    within = 0
    for fault in FAULTS:
        rates = [rate for rate, _ in evaluation["faults"][fault]]
        published = PUBLISHED[fault][4]
        difference = rates[1] - published
        within += abs(difference) <= 0.01
        cells = [str(fault)] + ["%.3f" % r for r in rates]
        cells += ["%.3f" % published, "%+.3f" % difference]
        lines.append(_row(cells))
    false = evaluation["false"]
    lines.append(_row(["false alarms, d00_te"] + ["%.3f" % false[s][1] for s in STATISTICS]
                      + ["", ""]))  # fmt: skip
    return "\n".join(lines), within


def model_limit_table(model, statistics):
    header = ["statistic", "model's 99% limit", "d00_te above it", "d00 (training) above it"]
    lines = [_row(header), "|" + "---|" * len(header)]
    for j, statistic in enumerate(STATISTICS):
        limit = model.parameters.limits[(statistic, 99)]
        shares = []
        for name in ("normal", "training"):
            values = statistics[name][j]
            shares.append("%.1f%%" % (100 * numpy.nanmean(values > limit)))
        lines.append(_row([NAMES[statistic], "%.6g" % limit] + shares))
    return "\n".join(lines)


def criterion_states(model):
    """The state count of the small-sample corrected AIC (Larimore's factor
    N / (N − (M_k/n + (n + 1)/2))) from the same prediction errors."""
    n, N, aic = model.parameters.n, model.parameters.windows, model.parameters.aic
    k = numpy.arange(1, len(aic) + 1)
    parameters = 2 * k * n + n * (n + 1) / 2
    log_det = (aic - 2 * parameters) / N
    factor = N / (N - (parameters / n + (n + 1) / 2))
    corrected = numpy.where(factor > 0, N * log_det + 2 * factor * parameters, numpy.inf)
    return int(numpy.argmin(corrected)) + 1


def states_table(data, model):
    counts = {"AIC (the model's)": model.parameters.states, "AIC, small-sample corrected": None}
    counts["AIC, small-sample corrected"] = criterion_states(model)
    for k in (20, 29, 35, 50, 60):
        counts["given: %d" % k] = k
    header = ["state count", "k", "held-out false alarms T²s, T²r, Q",
              "worst difference of T²r from before", "mean T²r, 18 detectable"]  # fmt: skip
    lines = [_row(header), "|" + "---|" * len(header)]
    detectable = [f for f in FAULTS if f not in UNDETECTABLE]
    for label, k in counts.items():
        other = fitted(data.training, PAST, FUTURE, k)
        statistics = checked_statistics(other, runs_of(data))
        evaluation = evaluate(statistics, CALIBRATION, HELD_OUT)
        worst = max(abs(evaluation["faults"][f][1][0] - EARLIER[f][0]) for f in detectable)
        mean = numpy.mean([evaluation["faults"][f][1][0] for f in detectable])
        false = ", ".join("%.2f%%" % (100 * evaluation["false"][s][0]) for s in STATISTICS)
        lines.append(_row([label, str(k), false, "%.3f" % worst, "%.3f" % mean]))
    return "\n".join(lines)


def runs_of(data):
    runs = {"training": data.training, "normal": data.normal}
    runs.update(data.faults)
    return runs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=type(DEFAULT_DATA), default=DEFAULT_DATA,
                        help="the TEP data folder")  # fmt: skip
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        print("error: the Tennessee Eastman data is not in %s" % args.data, file=sys.stderr)
        return 2
    data = Data(args.data)
    model = fitted(data.training, PAST, FUTURE)
    parameters = model.parameters
    print(
        "CVA of p = f = %d on d00.dat (%d samples of %d points): %d windows, %d of %d states "
        "by AIC" % (PAST, len(data.training), parameters.n, parameters.windows,
                    parameters.states, parameters.width)
    )  # fmt: skip
    print("leading canonical correlations:", numpy.round(parameters.correlations[:12], 3).tolist())
    statistics = checked_statistics(model, runs_of(data))
    held = evaluate(statistics, CALIBRATION, HELD_OUT)
    print()
    print("## 1. Held out: limits on d00_te 1-480; false alarms on d00_te 481-960 and the")
    print("## fault sets' samples 1-160; detection and delay on samples 161-960")
    print()
    table, worst = held_out_table(held)
    print(table)
    print()
    print(false_alarm_table(held))
    print()
    pooled = held["false"]["tr2"][0]
    print(
        "Targets: T²r within %.2f of the column measured before on every detectable fault: "
        "worst difference %.3f (%s); held-out T²r false alarms at most %.1f%%: %.2f%% (%s)"
        % (TOLERANCE, worst, "met" if worst <= TOLERANCE else "not met",
           100 * FALSE_ALARM_BUDGET, 100 * pooled,
           "met" if pooled <= FALSE_ALARM_BUDGET else "not met")
    )  # fmt: skip
    print()
    print("## 2. The published protocol: limits the 0.99 quantiles over all of d00_te")
    print()
    table, within = published_table(evaluate(statistics, slice(0, 960), slice(0, 960)))
    print(table)
    print()
    print("T²r within 0.01 of the published column on %d of 21 faults" % within)
    print()
    print("## 3. The model's own 99% limits")
    print()
    print(model_limit_table(model, statistics))
    print()
    print("## 4. Other state counts (held-out protocol)")
    print()
    print(states_table(data, model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
