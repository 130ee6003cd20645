"""`pcatrain train`: training on a request file against the services of the host's config, or,
with --data, on history files with Dask.

    python -m pcatrain train REQUEST.json --out MODEL.json [--raw] [--zorv HOST] [--clean HOST:PORT]
    python -m pcatrain train --data 'history/*.npy' --percent 0.85 --out model.json
    python -m pcatrain train --data history/ --percent 0.85 --scheduler tcp://10.0.0.5:8786

With --data and without `--scheduler` a local cluster of worker processes is started on this
machine and stopped afterwards: one per core unless --workers says fewer, each given an equal
share of the memory, which must hold a chunk of the history. A bar on standard error shows each
pass. A scheduler that does not answer, has no workers, loses every worker or stops answering
fails the training after `--timeout` seconds, in one line naming it; an earlier record is kept.

Ctrl-C stops the training and the local cluster's workers (which ignore the terminal's
interrupt, so that only the command reports it): one line, exit status 130; once the record is
written, the command finishes as it would have.
"""

import argparse
import contextlib
import json
import logging
import sys
import warnings
from typing import Any, Iterator, List, Optional, Tuple

from .common import (
    CommandError,
    UsageError,
    check_files,
    check_writable,
    warning_line,
    write_atomically,
)
from .options import (
    add_cleaning,
    add_historian,
    add_timeout,
    lag_count,
    point_list,
    variance_fraction,
)

# Seconds a pass waits for a cluster that has lost every worker, or whose scheduler does not
# answer, before the training fails (`train --timeout`, which the request mode shares).
CLUSTER_TIMEOUT = 180


# --- a request file ------------------------------------------------------------------------------


def read_request(path: str) -> Any:
    """The decoded request file; UsageError naming the file (and the line) when unreadable."""
    failed = "cannot read the request %s: " % path
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise UsageError(failed + (error.strerror or str(error))) from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise UsageError(
            failed + "line %d: not UTF-8 text (byte 0x%02x)" % (line, data[error.start])
        ) from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise UsageError(
            failed + "line %d, column %d: %s" % (error.lineno, error.colno, error.msg)
        ) from None
    except RecursionError:
        raise UsageError(failed + "its JSON nests too deeply") from None
    except ValueError as error:  # e.g. an integer of more digits than the host converts
        raise UsageError(failed + str(error)) from None


def _points_of(request):
    try:
        return [tag for tag in request["Train_Data"]["points"].split(",")]
    except (KeyError, TypeError, AttributeError):
        return ["?"]


def _run_on_request(args):
    """`train REQUEST.json`; returns the exit status, CommandError on failure."""
    from ..host.request_check import RequestProblem, check_request
    from ..host.siblings import DEFAULT_TIMEOUT, host_module, make_config
    from .training import load, train_and_report

    if args.lags:
        raise UsageError("--lags applies to training on history files (--data)")
    check_files(inputs=[("the request", args.request)], outputs=[("--out", args.out)])
    request = read_request(args.request)
    try:
        check_request(request, raw=args.raw)
    except RequestProblem as problem:
        raise UsageError("%s: %s" % (args.request, problem)) from None
    if args.out:
        check_writable(args.out)
    base = host_module("config")
    timeout = DEFAULT_TIMEOUT if args.timeout is None else args.timeout
    config = make_config(args.zorv, args.clean, timeout=timeout, base=base)
    needed = "_ZORV_IP" if args.raw else "_CLEAN_IP"
    if not hasattr(config, needed):
        service = "the historian" if args.raw else "the cleaning service"
        option = "--zorv HOST" if args.raw else "--clean HOST:PORT"
        ways = "%s or --services FILE (which `pcatrain serve --services FILE` writes)" % option
        if base is None:
            raise UsageError(
                "no address of %s: give %s, or make a config module with %s importable"
                % (service, ways, needed)
            )
        raise UsageError(
            "the host's config module sets no %s: give the address of %s with %s"
            % (needed, service, ways)
        )
    train_and_report(load(config), request, _points_of(request), raw=args.raw, out=args.out)
    return 0


# --- history files on Dask -----------------------------------------------------------------------


def _cluster_line(error):
    """The line of a cluster too small for the history, in terms of --workers where it was
    asked for."""
    from ..chunked.cluster import MoreWorkersThanCores, TooLittleMemory, size_text

    if isinstance(error, MoreWorkersThanCores):
        return "--workers %d is more than the %d cores of this machine; give at most %d" % (
            error.workers,
            error.cores,
            error.cores,
        )
    if isinstance(error, TooLittleMemory) and error.workers is not None:
        return (
            "--workers %d leaves each worker %s of this machine's %s of memory, too little "
            "for a chunk of this history (about %s with the worker's own); give at most %d"
            % (error.workers, size_text(error.memory // error.workers), size_text(error.memory),
               size_text(error.need), max(1, error.memory // error.need))
        )  # fmt: skip
    return str(error)


def local_workers(
    requested: Optional[int],
    need: int,
    cores: Optional[int] = None,
    memory: Optional[int] = None,
) -> Tuple[int, int, str]:
    """(worker processes, memory limit of each in bytes, note) of a local cluster whose
    workers each need `need` bytes: `requested` (--workers, or None for as many as the
    cores and the memory allow). UsageError for more workers than cores, or too little
    memory for one chunk per worker."""
    from ..chunked import cluster
    from ..chunked.cluster import size_text

    try:
        plan = cluster.local_workers(requested, need, cores, memory)
    except cluster.ClusterTooSmall as error:
        raise UsageError(_cluster_line(error)) from None
    note = ""
    if requested is None and plan.workers < plan.cores:
        note = " (fewer than the %d cores: each needs about %s of the %s of memory)" % (
            plan.cores,
            size_text(need),
            size_text(plan.memory),
        )
    return plan.workers, plan.memory_limit, note


@contextlib.contextmanager
def _quiet_dask(verbose: bool) -> Iterator[None]:
    """Dask's own log lines (lost connections, reconnection attempts) kept off standard error,
    which has the command's progress and its one-line error, unless --verbose: Dask writes
    them through the handlers of its `distributed` logger. Warnings are one line each."""
    handlers = [] if verbose else logging.getLogger("distributed").handlers
    levels = [handler.level for handler in handlers]
    for handler in handlers:
        handler.setLevel(logging.CRITICAL)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            yield
    finally:
        for handler, level in zip(handlers, levels):
            handler.setLevel(level)


def _one_line_warning(message, category, filename, lineno, file=None, line=None):
    print(warning_line(message), file=sys.stderr)


def _killed_worker_error(error):
    """The line of Dask's KilledWorker: a task that ended every worker process it ran on."""
    task = error.args[0] if error.args else "?"
    name = task[0] if isinstance(task, tuple) else task
    name = str(name).rsplit("-", 1)[0]
    return (
        "a task of the training (%s) ended each of the %s worker processes that ran it, the "
        "last %s; a chunk of the history may need more memory than a worker has"
        % (name, error.args[2] + 1 if len(error.args) > 2 else "several",
           getattr(error.args[1], "address", error.args[1]) if len(error.args) > 1 else "?")
    )  # fmt: skip


def _check_options(args):
    from ..chunked.cluster import ClusterTooSmall, check_cores

    if args.request is not None and args.data is not None:
        raise UsageError("give a request file or --data PATTERN, not both")
    if args.data is None:
        raise UsageError(
            "give the training request REQUEST.json, or --data PATTERN --percent P to train on "
            "history files"
        )
    if args.raw or args.zorv or args.clean or args.services:
        raise UsageError(
            "--raw, --zorv, --clean and --services apply to a training request, not to --data"
        )
    if args.percent is None:
        raise UsageError("--data needs --percent P, the explained-variance target (such as 0.85)")
    if args.workers is not None and (args.scheduler or args.workers < 1):
        raise UsageError(
            "--workers is a positive count of local worker processes, without --scheduler"
        )
    if args.workers is not None:
        try:
            check_cores(args.workers)
        except ClusterTooSmall as error:
            raise UsageError(_cluster_line(error)) from None


def _scheduler_address(text):
    from ..chunked.cluster import EXAMPLE_ADDRESS, scheduler_address

    try:
        return scheduler_address(text)
    except ValueError as error:
        raise UsageError(
            "--scheduler %s is not the address of a Dask scheduler (such as %s): %s"
            % (text, EXAMPLE_ADDRESS, error)
        ) from None


def _history(args):
    """(samples, lag-augmented rows) of --data, checked against the outputs."""
    from ..chunked.files import from_files, history_paths
    from ..chunked.lagged import augmented_dask

    try:
        paths, _ = history_paths(args.data)
        check_files(
            inputs=[("the history file", path) for path in paths], outputs=[("--out", args.out)]
        )
        samples = from_files(args.data, args.points)
        rows = augmented_dask(samples, args.lags)
    except (OSError, ValueError) as error:
        raise UsageError(str(error)) from error
    check_writable(args.out)
    return samples, rows


def _train_on_cluster(args, address, samples, rows, need):
    """(record text, record, samples trained on) on the cluster of --scheduler or a local
    one, the record written; the failures of the cluster and the training as CommandError."""
    from concurrent.futures import CancelledError

    import numpy
    from distributed.scheduler import KilledWorker

    from ..chunked.cluster import Cluster, ClusterTooSmall, ignore_interrupts
    from ..chunked.files import HistoryError
    from ..chunked.training import Unfit, train
    from ..record import record_problem

    workers = memory_limit = None
    note = ""
    if address is None:
        workers, memory_limit, note = local_workers(args.workers, need)
    timeout = CLUSTER_TIMEOUT if args.timeout is None else args.timeout
    try:
        with Cluster(address, workers, memory_limit, args.timeout, not args.verbose) as cluster:
            if address is not None:
                cluster.check_workers(need, timeout)
            print("Training on %s with %s%s" % (args.data, cluster.where, note), file=sys.stderr)
            text, count = train(
                rows,
                args.percent,
                progress=True,
                timeout=timeout,
                points=samples.points,
                lags=args.lags,
                locate=samples.locate,
            )
            record = json.loads(text)
            problem = record_problem(record)
            if problem:
                raise CommandError("training failed: %s; no record written" % problem, detail=text)
            # From here the record is as good as written: an interrupt would stop only the
            # write, or the cluster's stopping after it.
            ignore_interrupts()
            write_atomically(args.out, text + "\n")
    except ClusterTooSmall as error:
        raise UsageError(_cluster_line(error)) from error
    except (Unfit, HistoryError) as error:
        raise UsageError(str(error)) from error
    except KilledWorker as error:
        raise CommandError(_killed_worker_error(error)) from error
    except CancelledError as error:
        # Outside a pass, where the passes name what they lost themselves: the client cancels
        # what it waits for when it loses the scheduler.
        where = "the Dask scheduler at %s" % address if address else "the local Dask cluster"
        raise CommandError(
            "lost the connection to %s: the training's results were cancelled" % where
        ) from error
    except OSError as error:
        raise CommandError(str(error)) from error
    except (ValueError, TypeError, numpy.linalg.LinAlgError) as error:
        raise CommandError("training failed: %s" % error) from error
    return text, record, count


def _run_on_files(args):
    """`train --data`; returns the exit status, CommandError on failure."""
    _check_options(args)
    from ..chunked.cluster import WORKER_BYTES
    from ..chunked.setup import DaskUnavailable, require_dask
    from .report import summary

    try:
        require_dask("training on history files (--data)")
    except DaskUnavailable as error:
        raise UsageError(str(error)) from None
    address = _scheduler_address(args.scheduler) if args.scheduler else None
    samples, rows = _history(args)
    # A lagged chunk is read with the rows before it and made (lags + 1) times as wide.
    need = WORKER_BYTES + samples.chunk_memory * (1 + 2 * args.lags)
    with _quiet_dask(args.verbose):
        text, record, count = _train_on_cluster(args, address, samples, rows, need)
    points = samples.points or ["X%d" % (index + 1) for index in range(samples.shape[1])]
    title = "PCA model from %d samples of %s (Dask)" % (count, args.data)
    if args.lags:
        title = "PCA model of %d lags from %d lagged samples of %s (Dask)" % (
            args.lags,
            count,
            args.data,
        )
    print(summary(record, points, title, written=args.out, lags=args.lags))
    if args.lags:
        print(
            "  a model of %d lags: monitor with `pcatrain monitor %s DATA --lags %d`, or "
            "calibrate it into a monitor file with `pcatrain calibrate`"
            % (args.lags, args.out, args.lags)
        )
    return 0


def run(args: argparse.Namespace) -> int:
    """`train`, on a request file or with --data; returns the exit status."""
    if args.data is not None or args.request is None:
        return _run_on_files(args)
    return _run_on_request(args)


# --- the parser ----------------------------------------------------------------------------------


def _add_file_arguments(train):
    """The options of training on files, on the `train` command's parser."""
    files = train.add_argument_group(
        "training on history files with Dask (instead of REQUEST.json)",
        "Three passes over the files' chunks of rows on Dask workers; the files are never "
        "loaded whole. Needs Python 3.10 or newer and the dask extra "
        "(pip install '.[dask]' in the PCA_Train source folder).",
    )
    files.add_argument(
        "--data",
        metavar="PATTERN",
        help="a directory, glob pattern or file of .npy arrays, Parquet files or tables "
        "(the formats of serve --data), taken in name order",
    )
    files.add_argument(
        "--percent",
        type=variance_fraction,
        metavar="P",
        help="explained-variance target, a fraction between 0 and 1 such as 0.85 (needed with "
        "--data)",
    )
    files.add_argument(
        "--points",
        type=point_list,
        metavar="A,B,C",
        help="the points: selects columns of files with a header or Parquet columns, names the "
        "columns of .npy files and tables without a header",
    )
    files.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="address of a running Dask scheduler, such as tcp://10.0.0.5:8786, whose workers "
        "have pcatrain installed and can read the files (default: a local cluster)",
    )
    files.add_argument(
        "--lags",
        type=lag_count,
        default=0,
        metavar="L",
        help="train a dynamic model of L lags: each sample with the L before it, every chunk "
        "read with the L rows before it (default: %(default)s)",
    )
    files.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="worker processes of the local cluster, at most one per core (default: one per "
        "core, fewer where the memory holds fewer chunks)",
    )


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the train command with the command line's subparsers."""
    train = commands.add_parser(
        "train",
        parents=parents,
        help="train on a request file against the services of the host's config, or on "
        "history files with Dask",
        description="Train with clearmain (or main with --raw) on the JSON training request in "
        "REQUEST, against the services named by the host's config module or by --zorv/--clean, "
        "write the model record and print a summary. With --data, train instead on history "
        "files larger than memory, on a Dask cluster.",
    )
    train.add_argument(
        "request",
        metavar="REQUEST.json",
        nargs="?",
        help="the training request (a JSON object); or --data to train on history files",
    )
    train.add_argument(
        "--out",
        default="model.json",
        metavar="MODEL.json",
        help="file for the model record (default: %(default)s)",
    )
    train.add_argument(
        "--raw", action="store_true", help="train with main on raw historian data, without cleaning"
    )
    add_historian(train)
    add_cleaning(train)
    add_timeout(train, cluster_timeout=CLUSTER_TIMEOUT)
    _add_file_arguments(train)
    train.set_defaults(run=run)
    return train
