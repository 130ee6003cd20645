"""`pcatrain monitor`: a model record applied to a table of samples or to the historian.

pcatrain monitor MODEL.json DATA [--points A,B,C] [--out STATS.csv] [--chart CHART.png]
                 [--fault-from ROW|STAMP] [--lags L] [--smoothing λ] [--persistence K]
                 [--most-missing SHARE]
pcatrain monitor MODEL.json --from-historian --points A,B,C --time START,END[;START,END]
                 [--interval MS] [--zorv HOST] [...]
"""

import argparse
from typing import Any, List

from .common import UsageError, check_files, check_writable
from .inputs import fetch_history, historian_module, model_points, read_model, table_samples
from .options import (
    add_historian,
    add_missing_share,
    add_monitoring_rule,
    add_timeout,
    point_list,
    positive_number,
)
from .report import check_chart, fault_row, report


def run(args: argparse.Namespace) -> int:
    from ..monitoring.model import RecordOverflow, SampleOverflow

    check_files(
        inputs=[("the model", args.model), ("the table", args.data)],
        outputs=[("--out", args.out), ("--chart", args.chart)],
    )
    model = read_model(
        args.model,
        args.lags,
        args.smoothing,
        args.persistence,
        off_delay=args.off_delay,
        deadband=args.deadband,
    )
    if args.contributions == "complete" and model.kind != "PCA":
        raise UsageError(
            "--contributions complete is of a PCA model; a %s model's are reconstruction-based "
            "(rbc)" % model.kind
        )
    if args.most_missing is not None and model.kind == "joint":
        raise UsageError("--most-missing: a joint monitor's members keep their own share")
    if args.most_missing is not None and model.kind != "PCA":
        raise UsageError("--most-missing: a %s model takes no missing points" % model.kind)
    if args.out:
        check_writable(args.out, "the statistics")
    if args.chart:
        check_chart(args.chart)
    points = model_points(args.points, model)
    if args.from_historian:
        if args.data is not None:
            raise UsageError("give either DATA or --from-historian, not both")
        if points is None:
            raise UsageError("--from-historian needs the model's points: give --points")
        if not args.time:
            raise UsageError("--from-historian needs --time START,END")
        module = historian_module(args.zorv, args.timeout)
        samples, times = fetch_history(module, points, args.time, args.interval)
        source, line_of = "the historian", None
    else:
        if args.data is None:
            raise UsageError("give a table of samples DATA, or --from-historian")
        samples, points, times, line_of = table_samples(
            args.data, model.n, points, take_missing=True
        )
        source = args.data
    model = model.replace(points=points)
    try:
        if args.most_missing is None:
            result = model.monitor(samples, times=times)
        else:
            result = model.monitor(samples, times=times, most_missing=args.most_missing)
    except RecordOverflow as error:
        raise UsageError("%s: %s" % (args.model, error)) from None
    except SampleOverflow as error:
        if line_of is None:
            raise UsageError("%s: %s" % (source, error)) from None
        raise UsageError(
            "%s: line %d: the statistics overflow: %s" % (source, line_of(error.row), error.why)
        ) from None
    except ValueError as error:
        raise UsageError("%s: %s" % (source, error)) from None
    fault_from = None
    if args.fault_from is not None:
        fault_from = fault_row(args.fault_from, times)
        if not 0 <= fault_from < len(result):
            raise UsageError(
                "--fault-from row %d is outside the %d samples" % (fault_from, len(result))
            )
    report(result, fault_from, args.out, args.chart, method=args.contributions)
    return 0


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the monitor command with the command line's subparsers."""
    monitor = commands.add_parser(
        "monitor",
        parents=parents,
        help="apply a model record to a table of samples or to the historian",
        description="Compute Hotelling's T2, the residual statistic Q and the combined index "
        "of every sample under the model record, print a summary (alarm rates, first alarm, "
        "longest run of alarms, the points contributing most), and write the statistics and a "
        "control chart. DATA is a table in the formats `serve --data` reads: one column per "
        "point, comma or whitespace separated, an optional header of tags, fields optionally "
        "quoted, and optionally a column of YYYY-MM-DD HH:MM:SS time stamps. An empty field, "
        "nan or inf is a missing point: a sample within --most-missing of them has the "
        "statistics of the points that report, under the limits of its missing points.",
    )
    monitor.add_argument(
        "model",
        metavar="MODEL.json",
        help="the model record, or a monitor file: of a PCA model (written by `pcatrain "
        "calibrate`), of a canonical variate model or of a joint monitor",
    )
    monitor.add_argument("data", metavar="DATA", nargs="?", help="table of samples to monitor")
    monitor.add_argument(
        "--points",
        type=point_list,
        metavar="A,B,C",
        help="the model's points in record order: the table's columns to take (by its header, "
        "or as X1, X2, ... without one), or the points to fetch from the historian",
    )
    monitor.add_argument(
        "--out", metavar="STATS.csv", help="write T2, Q, phi and the 99%% alarms of every sample"
    )
    monitor.add_argument("--chart", metavar="CHART.png", help="write the control chart")
    monitor.add_argument(
        "--fault-from",
        metavar="ROW|STAMP",
        help="first faulty sample, a row counted from 0 or a time stamp: also print each "
        "statistic's detection rate from it on and its false-alarm rate before it",
    )
    monitor.add_argument(
        "--from-historian",
        action="store_true",
        help="fetch the points from the historian with PCA_Train.get_history_value",
    )
    monitor.add_argument(
        "--time",
        metavar="START,END[;START,END]",
        help="time ranges to fetch, 'YYYY-MM-DD HH:MM:SS,YYYY-MM-DD HH:MM:SS'",
    )
    monitor.add_argument(
        "--interval",
        type=positive_number,
        default=300000,
        metavar="MS",
        help="sampling interval in milliseconds (default: %(default)g)",
    )
    add_monitoring_rule(
        monitor, "the lags of a model trained with lags whose bare record MODEL.json is"
    )
    monitor.add_argument(
        "--contributions",
        choices=("complete", "rbc"),
        default=None,
        help="the points' contributions shown at the first alarm: the complete decomposition "
        "or reconstruction-based (default: complete for a PCA model; a canonical variate "
        "model's are reconstruction-based)",
    )
    add_missing_share(monitor)
    add_historian(monitor)
    add_timeout(monitor)
    monitor.set_defaults(run=run)
    return monitor
