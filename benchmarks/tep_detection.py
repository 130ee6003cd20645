"""Fault detection on the Tennessee Eastman process under a held-out protocol, through the
public API of pcatrain alone (`fit`, `fit_cva`, `combine`, `calibrate`, `monitor`).

Every model is fitted on the normal training set `d00.dat` (stored transposed, 52 x 500) and
calibrated on samples 1-480 of the normal test set `d00_te.dat`; every test run (`d00_te` and
the fault sets `d01_te.dat` ... `d21_te.dat`, 960 samples, the fault introduced after sample
160) is monitored whole. False alarms are pooled over samples 481-960 of `d00_te` and samples
1-160 of the 21 fault sets (the samples with statistics); detection is the share of samples
161-960 that alarm at 99%; the delay is the number of samples from sample 161 to the first of
3 alarms in a row. The monitors: static PCA (K = 11), DPCA (2 lags, K = 29), DPCA-EWMA (2
lags, K = 70, λ = 0.03), CVA (p = f = 3, states by AIC) and the joint monitor of DPCA-EWMA's Q
and CVA's T²r under one false-alarm budget of 1%. The script prints, as Markdown tables:

1. Per fault, the detection and delay of every statistic of every monitor, held out.
2. Per statistic, the held-out false alarms (pooled, and on each part).
3. The targets of the joint monitor and of CVA, met or missed and by how much.
4. By the published protocol (Russell, Chiang and Braatz, "Fault detection in industrial
   processes using canonical variate analysis and dynamic principal component analysis",
   Chemometrics and Intelligent Laboratory Systems 51, 2000: limits the 0.99 quantiles over
   all of `d00_te`), the detection of static PCA, DPCA and CVA beside the published columns.
5. The lags the Ku, Storer and Georgakis criterion chooses on `d00.dat`.
6. Diagnosis: for the faults whose root variable is known, its rank among the contributions at
   the first alarm of DPCA-EWMA, by the complete decomposition and reconstruction-based.

    python -m benchmarks.tep_detection [--data DIR] [--charts DIR]
"""

import argparse
import sys
import warnings
from pathlib import Path
from typing import Any, Dict

import numpy

DEFAULT_DATA = Path(__file__).resolve().parents[2] / "shared" / "data" / "tep"
FAULT_START = 160  # the first faulty sample, counted from 0
FAULTS = range(1, 22)
UNDETECTABLE = (3, 9, 15)
DETECTABLE = tuple(f for f in FAULTS if f not in UNDETECTABLE)
CALIBRATION = slice(0, 480)  # d00_te samples 1-480
HELD_OUT = slice(480, 960)  # d00_te samples 481-960
RUN = 3  # alarms in a row that make a detection
BUDGET = 0.01  # of the joint monitor
POINTS = ["XMEAS(%d)" % j for j in range(1, 42)] + ["XMV(%d)" % j for j in range(1, 12)]
NAMES = {"t2": "T²", "q": "Q", "phi": "φ", "ts2": "T²s", "tr2": "T²r", "alarm": "alarm"}

# Table 4 of Russell, Chiang and Braatz (2000), as detection rates (1 − missed detection):
# PCA with a = 11 (T², Q), DPCA with h = 2 lags and a = 29 (T², Q), and CVA's T² of the
# residual space T²r, its best statistic on the slow faults.
PUBLISHED = {
    1: (0.992, 0.997, 0.994, 0.995, 1.000),
    2: (0.980, 0.986, 0.981, 0.985, 0.990),
    3: (0.002, 0.009, 0.009, 0.010, 0.014),
    4: (0.044, 0.962, 0.061, 1.000, 1.000),
    5: (0.225, 0.254, 0.242, 0.252, 1.000),
    6: (0.989, 1.000, 0.987, 1.000, 1.000),
    7: (0.915, 1.000, 0.841, 1.000, 1.000),
    8: (0.966, 0.976, 0.972, 0.975, 0.984),
    9: (0.006, 0.019, 0.005, 0.006, 0.007),
    10: (0.334, 0.341, 0.420, 0.335, 0.901),
    11: (0.206, 0.644, 0.199, 0.807, 0.805),
    12: (0.971, 0.975, 0.990, 0.976, 1.000),
    13: (0.940, 0.955, 0.951, 0.951, 0.960),
    14: (0.842, 1.000, 0.939, 1.000, 1.000),
    15: (0.012, 0.027, 0.036, 0.024, 0.097),
    16: (0.166, 0.245, 0.217, 0.292, 0.916),
    17: (0.741, 0.892, 0.760, 0.947, 0.976),
    18: (0.887, 0.899, 0.889, 0.900, 0.906),
    19: (0.004, 0.127, 0.007, 0.265, 0.981),
    20: (0.299, 0.450, 0.356, 0.510, 0.913),
    21: (0.264, 0.430, 0.356, 0.442, 0.466),
}
PUBLISHED_COLUMNS = ("PCA T²", "PCA Q", "DPCA T²", "DPCA Q", "CVA T²r")
# CVA T²r (p = f = 3, states by AIC) under the held-out protocol as measured before the
# package had a CVA model: (detection, delay in samples) on the 18 detectable faults.
EARLIER = {
    1: (0.999, 1), 2: (0.988, 9), 4: (1.0, 0), 5: (1.0, 0), 6: (1.0, 0), 7: (1.0, 0),
    8: (0.983, 16), 10: (0.905, 21), 11: (0.824, 5), 12: (0.999, 1), 13: (0.959, 33),
    14: (1.0, 0), 16: (0.924, 8), 17: (0.975, 18), 18: (0.906, 75), 19: (0.985, 1),
    20: (0.905, 65), 21: (0.605, 220),
}  # fmt: skip


# Faults whose disturbance acts on one measured or manipulated variable (Downs and Vogel, "A
# plant-wide industrial process control problem", Computers and Chemical Engineering 17,
# 1993, Table 8 of the disturbances IDV(1) ... IDV(20), and the data set's control structure
# in which a loop's manipulated variable absorbs a disturbance of what it controls).
ROOTS = {
    4: (
        "XMV(10)",
        "reactor cooling water inlet temperature step, countered by the reactor cooling water flow",
    ),
    5: (
        "XMV(11)",
        "condenser cooling water inlet temperature step, countered by the "
        "condenser cooling water flow",
    ),
    6: ("XMEAS(1)", "loss of the A feed, stream 1"),
    7: ("XMEAS(4)", "C header pressure loss: less A and C feed, stream 4"),
    11: ("XMV(10)", "random variation of the reactor cooling water inlet temperature"),
    14: ("XMV(10)", "sticking reactor cooling water valve"),
    21: ("XMV(4)", "the valve of stream 4 (A and C feed) held at its steady-state position"),
}


class Data:
    """The TEP sets: `training` (500 × 52), `normal` (d00_te) and `faults` {number: 960 × 52}."""

    def __init__(self, folder):
        self.training = numpy.loadtxt(folder / "d00.dat").T
        self.normal = numpy.loadtxt(folder / "d00_te.dat")
        self.faults = {f: numpy.loadtxt(folder / ("d%02d_te.dat" % f)) for f in FAULTS}


def monitors(data):
    """(label, uncalibrated model, smoothing) of the monitors, and the joint's members."""
    import pcatrain

    training = data.training
    static = pcatrain.fit(training, points=POINTS, components=11)
    dpca = pcatrain.fit(training, points=POINTS, components=29, lags=2)
    smoothed = pcatrain.fit(training, points=POINTS, components=70, lags=2)
    cva = pcatrain.fit_cva(training, past=3, future=3, points=POINTS)
    return [
        ("static PCA, K = 11", static, None),
        ("DPCA, 2 lags, K = 29", dpca, None),
        ("DPCA-EWMA, 2 lags, K = 70, λ = 0.03", smoothed, 0.03),
        ("CVA, p = f = 3, %d states" % cva.parameters.states, cva, None),
    ]


def joint_of(models):
    """The joint monitor of DPCA-EWMA's Q and CVA's T²r, uncalibrated."""
    import pcatrain

    smoothed, cva = models[2][1], models[3][1]
    return pcatrain.combine([smoothed.configured(smoothing=0.03), cva], alarm_on=["q", "tr2"])


def first_run(alarms, length=RUN):
    """The index of the first of `length` alarms in a row, or None."""
    count = 0
    for i, alarm in enumerate(alarms):
        count = count + 1 if alarm else 0
        if count == length:
            return i - length + 1
    return None


def columns_of(result):
    """{name: the 99% alarms} of a run: every statistic, or the joint monitor's alarm."""
    if result.model.kind == "joint":
        return {"alarm": numpy.asarray(result.alarm)}
    alarms = numpy.asarray(result.alarms(99))
    return {statistic: alarms[:, j] for j, statistic in enumerate(result.statistics)}


def evaluate(model, data, held_out=HELD_OUT):
    """{"false": {name: (pooled, d00_te part, fault sets' part, samples pooled)},
    "faults": {fault: {name: (detection, delay)}}} of a calibrated model; `held_out` is the
    part of d00_te whose false alarms count."""
    memory = model.memory
    normal = columns_of(model.monitor(data.normal))
    faults = {fault: columns_of(model.monitor(samples)) for fault, samples in data.faults.items()}
    start = max(memory, held_out.start or 0)
    result = {"false": {}, "faults": {}}
    for name, alarms in normal.items():
        own = alarms[start : held_out.stop]
        before = numpy.concatenate([faults[f][name][memory:FAULT_START] for f in FAULTS])
        pooled = numpy.concatenate([own, before])
        result["false"][name] = (pooled.mean(), own.mean(), before.mean(), len(pooled))
    for fault in FAULTS:
        result["faults"][fault] = {
            name: (alarms[FAULT_START:].mean(), first_run(alarms[FAULT_START:]))
            for name, alarms in faults[fault].items()
        }
    return result


def _row(cells):
    return "| " + " | ".join(cells) + " |"


def _delay(value):
    return "—" if value is None else str(value)


def _short(label):
    return label.split(",")[0]


def detection_table(evaluations):
    """Per fault, the detection and the delay of every statistic of every monitor."""
    header = ["fault"]
    for label, evaluation in evaluations:
        header += ["%s %s" % (_short(label), NAMES[name]) for name in evaluation["false"]]
    lines = [_row(header), "|" + "---|" * len(header)]
    for fault in FAULTS:
        cells = [str(fault) + (" (not detectable)" if fault in UNDETECTABLE else "")]
        for _, evaluation in evaluations:
            for name in evaluation["false"]:
                rate, delay = evaluation["faults"][fault][name]
                cells.append("%.3f (%s)" % (rate, _delay(delay)))
        lines.append(_row(cells))
    cells = ["mean of the 18 detectable"]
    for _, evaluation in evaluations:
        for name in evaluation["false"]:
            cells.append(
                "%.3f" % numpy.mean([evaluation["faults"][f][name][0] for f in DETECTABLE])
            )
    lines.append(_row(cells))
    return "\n".join(lines)


def false_alarm_table(evaluations):
    header = ["monitor", "statistic", "held out, pooled", "d00_te 481-960", "fault sets 1-160",
              "samples pooled"]  # fmt: skip
    lines = [_row(header), "|" + "---|" * len(header)]
    for label, evaluation in evaluations:
        for name, (pooled, own, before, count) in evaluation["false"].items():
            shares = ["%.2f%%" % (100 * share) for share in (pooled, own, before)]
            lines.append(_row([label, NAMES[name]] + shares + [str(count)]))
    return "\n".join(lines)


def target_lines(cva, joint):
    """The targets, each met or missed and by how much, as lines."""
    lines = []
    tr2 = {f: cva["faults"][f]["tr2"] for f in FAULTS}
    worst = max(DETECTABLE, key=lambda f: abs(tr2[f][0] - EARLIER[f][0]))
    gap = abs(tr2[worst][0] - EARLIER[worst][0])
    lines.append(
        "- CVA T²r within 0.03 of the column measured before on every detectable fault: "
        "worst %.3f (fault %d): %s" % (gap, worst, "met" if gap <= 0.03 else "missed")
    )
    pooled = cva["false"]["tr2"][0]
    lines.append(
        "- CVA T²r held-out false alarms at most 1.5%%: %.2f%%: %s"
        % (100 * pooled, "met" if pooled <= 0.015 else "missed by %.2f%%" % (100 * pooled - 1.5))
    )
    pooled = joint["false"]["alarm"][0]
    lines.append(
        "- joint pooled held-out false alarms at most 1.0%%: %.2f%%: %s"
        % (100 * pooled, "met" if pooled <= 0.01 else "missed by %.2f%%" % (100 * pooled - 1.0))
    )
    alarm = {f: joint["faults"][f]["alarm"] for f in FAULTS}
    losses = {f: tr2[f][0] - alarm[f][0] for f in DETECTABLE}
    worst = max(losses, key=losses.get)
    lines.append(
        "- joint detection at least CVA T²r's minus 0.005 on every detectable fault: worst "
        "%+.3f (fault %d): %s"
        % (-losses[worst], worst, "met" if losses[worst] <= 0.005 else "missed")
    )
    for faults, margin in (((10, 11, 16, 21), 0.03), ((18,), 0.02)):
        for fault in faults:
            gain = alarm[fault][0] - tr2[fault][0]
            lines.append(
                "- joint detection at least %.2f above CVA T²r on fault %d: %+.3f: %s"
                % (margin, fault, gain, "met" if gain >= margin else "missed")
            )
    mean = numpy.mean([alarm[f][0] for f in DETECTABLE])
    lines.append(
        "- joint mean detection of the 18 detectable at least 0.96: %.3f: %s"
        % (mean, "met" if mean >= 0.96 else "missed by %.3f" % (0.96 - mean))
    )
    late = []
    for fault in DETECTABLE:
        own, theirs = alarm[fault][1], tr2[fault][1]
        if theirs is not None and (own is None or own > theirs + 2):
            late.append("fault %d: %s against %d" % (fault, _delay(own), theirs))
    lines.append(
        "- joint delays no longer than CVA T²r's plus 2 samples: %s"
        % ("met" if not late else "missed on " + "; ".join(late))
    )
    return lines


def published_table(evaluations):
    """The published protocol's detection beside the published columns."""
    header = ["fault"]
    for label, evaluation in evaluations:
        header += ["%s %s" % (_short(label), NAMES[name]) for name in evaluation["false"]]
    header += ["published " + name + " (unverified)" for name in PUBLISHED_COLUMNS]
    lines = [_row(header), "|" + "---|" * len(header)]
    for fault in FAULTS:
        cells = [str(fault)]
        for _, evaluation in evaluations:
            cells += ["%.3f" % evaluation["faults"][fault][name][0] for name in evaluation["false"]]
        cells += ["%.3f" % value for value in PUBLISHED[fault]]
        lines.append(_row(cells))
    cells = ["false alarms, d00_te"]
    for _, evaluation in evaluations:
        cells += ["%.3f" % evaluation["false"][name][1] for name in evaluation["false"]]
    cells += [""] * len(PUBLISHED_COLUMNS)
    lines.append(_row(cells))
    return "\n".join(lines)


def lag_choice_text(data):
    from pcatrain import choose_lags

    lines = []
    for percent in (0.8, 0.9, 0.95):
        choice = choose_lags(data.training, percent, most=6)
        lines.append("percent %g:" % percent)
        lines.append(str(choice))
    return "\n".join(lines)


def diagnosis_table(model, data):
    header = ["fault", "root variable", "statistic at the first alarm"]
    header += ["rank, complete", "rank, reconstruction-based"]
    header += ["median rank over the first 20 alarms: complete, rbc", "the disturbance"]
    lines = [_row(header), "|" + "---|" * len(header)]
    firsts = {"complete": 0, "rbc": 0}
    for fault, (root, why) in ROOTS.items():
        result = model.monitor(data.faults[fault])
        alarms = numpy.asarray(result.alarms(99))
        rows = FAULT_START + numpy.flatnonzero(alarms[FAULT_START:].any(axis=1))
        if not rows.size:
            lines.append(_row([str(fault), root, "no alarm", "", "", "", why]))
            continue
        ranks = {}
        for method in ("complete", "rbc"):
            per_alarm = []
            for row in rows[:20]:
                contributions = result.contributions(int(row), method)
                order = [point for point, _, _ in contributions.ranked(contributions.leading())]
                per_alarm.append(order.index(root) + 1)
            ranks[method] = per_alarm
            firsts[method] += per_alarm[0] == 1
        leading = result.contributions(int(rows[0])).leading()
        cells = [str(fault), root, "%s (sample %d)" % (NAMES[leading], rows[0] + 1)]
        cells += [str(ranks["complete"][0]), str(ranks["rbc"][0])]
        cells.append("%g, %g" % (numpy.median(ranks["complete"]), numpy.median(ranks["rbc"])))
        cells.append(why)
        lines.append(_row(cells))
    lines.append("")
    lines.append(
        "Root variable ranked first at the first alarm: complete %d of %d, reconstruction-based "
        "%d of %d." % (firsts["complete"], len(ROOTS), firsts["rbc"], len(ROOTS))
    )
    return "\n".join(lines)


def write_charts(model, data, folder, label):
    folder.mkdir(parents=True, exist_ok=True)
    for fault in FAULTS:
        model.monitor(data.faults[fault]).chart(
            folder / ("%s_d%02d.png" % (label, fault)),
            fault_from=FAULT_START,
            title="Tennessee Eastman fault %d" % fault,
            method="rbc",
        )


def unchecked(model: Any) -> Dict[str, Any]:
    """The options that calibrate a PCA model without a quality check, as the published
    protocol monitors: a fault's values beyond the normal range stay values, not missing
    points."""
    return {"quality": None} if model.kind == "PCA" else {}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="the TEP data folder")
    parser.add_argument(
        "--charts", type=Path, help="also write the joint monitor's chart of each fault"
    )
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        print("error: the Tennessee Eastman data is not in %s" % args.data, file=sys.stderr)
        return 2
    import pcatrain
    from pcatrain.monitoring.budget import FalseAlarmWarning

    pcatrain.install_siblings()
    data = Data(args.data)
    print("Training: d00.dat, %d samples of %d points" % data.training.shape)
    models = monitors(data)
    calibration = data.normal[CALIBRATION]
    evaluations, calibrated = [], []
    for label, model, smoothing in models:
        model = model.calibrate(calibration, smoothing=smoothing, **unchecked(model))
        calibrated.append(model)
        evaluations.append((label, evaluate(model, data)))
    joint = joint_of(models).calibrate(calibration, false_alarms=BUDGET)
    budget = joint.calibration
    label = "joint: DPCA-EWMA Q or CVA T²r, one budget of 1%"
    evaluations.append((label, evaluate(joint, data)))
    print(
        "Joint monitor: both 99%% limits at the quantile level %.6f, at which %.2f%% of the %d "
        "calibration samples alarm" % (budget.probability, 100 * budget.achieved, budget.samples)
    )
    print()
    print("## 1. Held out: detection (delay) per fault")
    print()
    print(detection_table(evaluations))
    print()
    print("## 2. Held-out false alarms per statistic")
    print()
    print(false_alarm_table(evaluations))
    print()
    print("## 3. The targets")
    print()
    print("\n".join(target_lines(evaluations[3][1], evaluations[4][1])))
    print()
    print("## 4. The published protocol: limits the 0.99 quantiles over all of d00_te")
    print()
    published = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FalseAlarmWarning)
        for label, model, smoothing in (models[0], models[1], models[3]):
            model = model.calibrate(data.normal, smoothing=smoothing, **unchecked(model))
            published.append((label, evaluate(model, data, held_out=slice(0, 960))))
    print(published_table(published))
    print()
    print("## 5. The lags chosen on d00.dat (Ku, Storer and Georgakis 1995)")
    print()
    print(lag_choice_text(data))
    print()
    print("## 6. Diagnosis at the first alarm, DPCA-EWMA")
    print()
    print(diagnosis_table(calibrated[2], data))
    if args.charts is not None:
        write_charts(joint, data, args.charts, "joint")
    return 0


if __name__ == "__main__":
    sys.exit(main())
