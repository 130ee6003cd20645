"""`pcatrain calibrate`: limits calibrated on normal operation, written with the record into a
monitor file that `pcatrain monitor` applies.

pcatrain calibrate MODEL.json NORMAL --out MONITOR.json [--lags L] [--smoothing λ]
                   [--persistence K] [--off-delay K] [--deadband B]
                   [--method quantile|kde] [--most-missing SHARE] [--points A,B,C]
"""

import argparse
from typing import Any, List

from .common import UsageError, check_files, check_writable, write_atomically
from .inputs import model_points, read_model, table_samples
from .options import add_missing_share, add_monitoring_rule, point_list


def describe(model: Any, calibrated: Any, normal: Any, source: str) -> str:
    """The summary: the record's and the calibrated limits, and the alarms they give on the
    normal samples under the rule in force."""
    from ..record import LEVELS, NAMES, STATISTICS

    lines = [
        "Monitor of %d points (K = %d%s), %s"
        % (
            model.n,
            model.parameters.k,
            ", " + calibrated.rule.describe() if calibrated.rule.describe() else "",
            calibrated.rule.limits_text(),
        ),
        "  normal samples   %s, %d samples" % (source, len(normal)),
    ]
    row = "  %-10s %14s %14s %14s %14s %14s"
    lines.append(
        row
        % (
            "statistic",
            "record 95%",
            "record 99%",
            "calibrated 95%",
            "calibrated 99%",
            "alarms there",
        )
    )
    result = calibrated.monitor(normal)
    alarms = result.alarms(99)
    measured = max(1, len(result) - model.rule.lags)
    for column, statistic in enumerate(STATISTICS):
        values = [model.parameters.limits[(statistic, level)] for level in LEVELS]
        values += [calibrated.limits[(statistic, level)] for level in LEVELS]
        texts = ["n/a" if value is None else "%.6g" % value for value in values]
        if statistic == "phi":
            texts[0] += "*" if values[0] is not None else ""
            texts[2] += "*"
        share = "%.1f%%" % (100.0 * alarms[:, column].sum() / measured)
        lines.append(row % tuple([NAMES[statistic]] + texts + [share]))
    lines.append(
        "  * phi at 95% is Q/Q95 + T2/T2_95, weighed by the 95% limits (at 99%, by the 99% "
        "limits), so its limit may lie above the 99% one"
    )
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    check_files(
        inputs=[("the model", args.model), ("the normal samples", args.normal)],
        outputs=[("--out", args.out)],
    )
    model = read_model(args.model, args.lags)
    check_writable(args.out, "the monitor file")
    points = model_points(args.points, model)
    samples, points, _, _ = table_samples(args.normal, model.n, points)
    model = model.replace(points=points)
    try:
        calibrated = model.calibrate(
            samples,
            smoothing=args.smoothing,
            method=args.method,
            persistence=args.persistence,
            off_delay=args.off_delay,
            deadband=args.deadband,
            most_missing=args.most_missing,
        )
    except ValueError as error:
        raise UsageError("%s: %s" % (args.normal, error)) from None
    write_atomically(args.out, calibrated.monitor_file().to_text() + "\n", "the monitor file")
    print(describe(model, calibrated, samples, args.normal))
    print("  monitor file written  %s" % args.out)
    return 0


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the calibrate command with the command line's subparsers."""
    calibrate = commands.add_parser(
        "calibrate",
        parents=parents,
        help="calibrate a model's limits on normal samples into a monitor file",
        description="Compute T2, Q and phi of the normal samples in NORMAL under the model "
        "(smoothed with --smoothing), take their 0.95 and 0.99 quantiles as the limits, and "
        "write a monitor file holding the record unchanged, the lags, the smoothing, the "
        "calibrated limits and the alarm rule, for `pcatrain monitor MONITOR.json DATA`. "
        "NORMAL is a table in the formats `monitor` reads.",
    )
    calibrate.add_argument(
        "model", metavar="MODEL.json", help="the model record, or a monitor file to recalibrate"
    )
    calibrate.add_argument("normal", metavar="NORMAL", help="table of normal samples")
    calibrate.add_argument(
        "--out", required=True, metavar="MONITOR.json", help="file for the monitor file"
    )
    add_monitoring_rule(
        calibrate, "the lags of a model trained with lags whose bare record MODEL.json is"
    )
    calibrate.add_argument(
        "--method",
        choices=("quantile", "kde"),
        default="quantile",
        help="empirical quantiles, or those of a Gaussian kernel density estimate "
        "(default: %(default)s)",
    )
    add_missing_share(calibrate)
    calibrate.add_argument(
        "--points",
        type=point_list,
        metavar="A,B,C",
        help="the model's points in record order: the table's columns to take (by its header)",
    )
    calibrate.set_defaults(run=run)
    return calibrate
