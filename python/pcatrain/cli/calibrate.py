"""`pcatrain calibrate`: limits calibrated on normal operation, written with the model into a
monitor file that `pcatrain monitor` applies.

pcatrain calibrate MODEL.json NORMAL [NORMAL ...] --out MONITOR.json [--lags L]
                   [--smoothing λ] [--persistence K] [--off-delay K] [--deadband B]
                   [--method quantile|kde] [--points A,B,C]
                   [--false-alarms α] [--alarm-on S,S] [--validate SHARE|FILE ...]
                   [--interval MS] [--most-missing SHARE]
"""

import argparse
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..monitoring.budget import check_false_alarms
from .common import UsageError, check_files, check_writable, write_atomically
from .inputs import model_points, read_model, table_samples
from .options import add_missing_share, add_monitoring_rule, point_list, positive_number


def _share(text: str) -> Optional[float]:
    try:
        return float(text)
    except ValueError:
        return None


def _pooled_alarms(model: Any, runs: Sequence[Any]) -> Tuple[Any, int]:
    """(per statistic the 99% alarms summed over the runs, the samples with statistics)."""
    import numpy as np

    total = None
    measured = 0
    for run in runs:
        result = model.monitor(run)
        alarms = np.asarray(result.alarms(99)).sum(axis=0)
        total = alarms if total is None else total + alarms
        measured += max(1, len(result) - model.memory)
    return total, measured


def describe(model: Any, calibrated: Any, normal: Sequence[Any], sources: Sequence[str]) -> str:
    """The summary: the fitted model's and the calibrated limits, and the alarms they give on
    the normal samples under the rule in force; with a false-alarm budget, what it set; with
    held-out samples, their false alarms."""
    from ..monitoring.statistics import name_of
    from ..record import LEVELS

    rule = calibrated.rule
    lines = [
        "Monitor of %d points (%s%s), %s"
        % (
            model.n,
            model.dimension_text(),
            ", " + rule.describe() if rule.describe() else "",
            rule.limits_text(),
        )
    ]
    if len(normal) == 1:
        lines.append("  normal samples   %s, %d samples" % (sources[0], len(normal[0])))
    else:
        lines.append(
            "  normal samples   %s: %d runs, %d samples"
            % (", ".join(sources), len(normal), sum(len(run) for run in normal))
        )
    own = "record" if model.kind == "PCA" else "fitted"
    row = "  %-10s %14s %14s %14s %14s %14s"
    lines.append(
        row
        % (
            "statistic",
            own + " 95%",
            own + " 99%",
            "calibrated 95%",
            "calibrated 99%",
            "alarms there",
        )
    )
    alarms, measured = _pooled_alarms(calibrated, normal)
    for column, statistic in enumerate(model.statistics):
        values = [model.limits[(statistic, level)] for level in LEVELS]
        values += [calibrated.limits[(statistic, level)] for level in LEVELS]
        texts = ["n/a" if value is None else "%.6g" % value for value in values]
        if statistic == "phi":
            texts[0] += "*" if values[0] is not None else ""
            texts[2] += "*"
        share = "%.1f%%" % (100.0 * alarms[column] / measured)
        lines.append(row % tuple([name_of(statistic)] + texts + [share]))
    if "phi" in model.statistics:
        lines.append(
            "  * phi at 95% is Q/Q95 + T2/T2_95, weighed by the 95% limits (at 99%, by the 99% "
            "limits), so its limit may lie above the 99% one"
        )
    validation = rule.calibration.validation
    if validation is not None:
        lines += ["  " + line for line in validation.lines()]
    return "\n".join(lines)


def describe_joint(calibrated: Any, normal: Sequence[Any], sources: Sequence[str]) -> str:
    """The summary of a joint monitor's calibration: the members' limits of the statistics
    they alarm on, the common level and the held-out false alarms."""
    from ..monitoring.statistics import name_of

    calibration = calibrated.calibration
    lines = [
        "Joint monitor of %d points (%s), %s"
        % (calibrated.n, calibrated.dimension_text(), calibration.describe()),
        "  normal samples   %s: %d run%s, %d samples"
        % (
            ", ".join(sources),
            len(normal),
            "" if len(normal) == 1 else "s",
            sum(len(run) for run in normal),
        ),
    ]
    for name, member, statistic in zip(
        calibrated.statistics, calibrated.members, calibrated.alarm_on
    ):
        lines.append(
            "  %-10s calibrated 99%% %14.6g  (%s model)"
            % (name_of(name), member.limits[(statistic, 99)], member.kind)
        )
    if calibration.validation is not None:
        lines += ["  " + line for line in calibration.validation.lines()]
    return "\n".join(lines)


def _validation(args: argparse.Namespace, n: int, points: Optional[List[str]]) -> Any:
    """A held-out share, the held-out runs of --validate files, or None."""
    if not args.validate:
        return None
    shares = [_share(text) for text in args.validate]
    if any(share is not None for share in shares):
        if len(shares) != 1:
            raise UsageError("--validate takes one share held out of every run, or files")
        return shares[0]
    check_files(inputs=[("--validate", path) for path in args.validate], outputs=[])
    return [table_samples(path, n, points)[0] for path in args.validate]


def _stamped_interval(stamps: Sequence[Optional[List[Any]]]) -> Optional[float]:
    """The median step in seconds of the tables' time stamps, or None without them."""
    from ..monitoring.budget import Run, sampling_interval

    return sampling_interval([Run(None, times) for times in stamps], None)  # type: ignore[arg-type]


def run(args: argparse.Namespace) -> int:
    check_files(
        inputs=[("the model", args.model)] + [("the normal samples", p) for p in args.normal],
        outputs=[("--out", args.out)],
    )
    model = read_model(args.model, args.lags)
    check_writable(args.out, "the monitor file")
    points = model_points(args.points, model)
    normal, stamps = [], []
    for path in args.normal:
        samples, points, times, _ = table_samples(path, model.n, points)
        normal.append(samples)
        stamps.append(times)
    model = model.replace(points=points)
    try:
        check_false_alarms(args.false_alarms)
    except ValueError:
        raise UsageError(
            "--false-alarms must be a share in (0, 0.5), such as 0.01, not %g" % args.false_alarms
        ) from None
    if args.alarm_on and model.kind != "joint":
        unknown = [name for name in args.alarm_on if name not in model.statistics]
        if unknown:
            raise UsageError(
                "--alarm-on %s: the statistics of this %s model are %s"
                % (unknown[0], model.kind, ", ".join(model.statistics))
            )
    validate = _validation(args, model.n, points)
    interval = None if args.interval is None else args.interval / 1000.0
    if interval is None:
        interval = _stamped_interval(stamps)
    where = args.normal[0] if len(args.normal) == 1 else "the normal samples"
    try:
        if model.kind == "joint":
            if args.false_alarms is None:
                raise UsageError("a joint monitor is calibrated for a budget: give --false-alarms")
            if (
                args.smoothing is not None
                or args.persistence is not None
                or args.off_delay is not None
                or args.deadband is not None
                or args.alarm_on
                or args.most_missing is not None
            ):
                raise UsageError(
                    "a joint monitor's members keep their smoothing, alarm rule, statistics "
                    "and share of missing points; give --false-alarms alone"
                )
            calibrated = model.calibrate(
                normal, false_alarms=args.false_alarms, validate=validate, interval=interval
            )
        else:
            options: Dict[str, Any] = {}
            if args.most_missing is not None:
                if model.kind != "PCA":
                    raise UsageError(
                        "--most-missing: a %s model takes no missing points" % model.kind
                    )
                options["most_missing"] = args.most_missing
            calibrated = model.calibrate(
                normal,
                smoothing=args.smoothing,
                method=args.method,
                persistence=args.persistence,
                off_delay=args.off_delay,
                deadband=args.deadband,
                false_alarms=args.false_alarms,
                alarm_on=args.alarm_on,
                validate=validate,
                interval=interval,
                **options,
            )
    except ValueError as error:
        raise UsageError("%s: %s" % (where, error)) from None
    if model.kind == "joint":
        write_atomically(args.out, calibrated.to_text() + "\n", "the monitor file")
        print(describe_joint(calibrated, normal, args.normal))
    else:
        write_atomically(args.out, calibrated.monitor_file().to_text() + "\n", "the monitor file")
        print(describe(model, calibrated, normal, args.normal))
    print("  monitor file written  %s" % args.out)
    return 0


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the calibrate command with the command line's subparsers."""
    calibrate = commands.add_parser(
        "calibrate",
        parents=parents,
        help="calibrate a model's limits on normal samples into a monitor file",
        description="Compute the statistics of the normal samples in NORMAL under the model "
        "(T2, Q and phi of a PCA model, smoothed with --smoothing), take their 0.95 and 0.99 "
        "quantiles as the limits, and write a monitor file holding the model unchanged, the "
        "smoothing, the calibrated limits and the alarm rule, for `pcatrain monitor "
        "MONITOR.json DATA`. Each NORMAL is a table in the formats `monitor` reads, and a run "
        "of its own: the lags, the smoothing and the alarm rule restart at its start.",
    )
    calibrate.add_argument(
        "model",
        metavar="MODEL.json",
        help="the model record, or a monitor file to recalibrate (of a PCA model, a canonical "
        "variate model or a joint monitor)",
    )
    calibrate.add_argument(
        "normal", metavar="NORMAL", nargs="+", help="tables of normal samples, a run each"
    )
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
    calibrate.add_argument(
        "--false-alarms",
        type=positive_number,
        metavar="α",
        help="set the 99%% limits of the --alarm-on statistics at one quantile level, so that "
        "their alarms together (under the alarm rule) are at most α of the normal samples, "
        "a share in (0, 0.5) such as 0.01",
    )
    calibrate.add_argument(
        "--alarm-on",
        type=point_list,
        metavar="S,S",
        help="the statistics the model's alarm is raised on (t2, q, phi of a PCA model; ts2, "
        "tr2, q of a canonical variate model; default: all of them)",
    )
    calibrate.add_argument(
        "--validate",
        action="append",
        metavar="SHARE|FILE",
        help="hold normal samples out of the calibration and count their false alarms: a share "
        "such as 0.5 at the end of every NORMAL run, or a table of held-out normal samples "
        "(repeat for several)",
    )
    calibrate.add_argument(
        "--interval",
        type=positive_number,
        metavar="MS",
        help="the sampling interval in milliseconds, for the held-out false alarms per day "
        "(default: from the tables' time stamps)",
    )
    calibrate.set_defaults(run=run)
    return calibrate
