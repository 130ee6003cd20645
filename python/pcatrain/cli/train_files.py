"""`pcatrain train --data PATTERN --percent P`: training on history files with Dask.

    python -m pcatrain train --data 'history/*.npy' --percent 0.85 --out model.json
    python -m pcatrain train --data history/ --percent 0.85 --scheduler tcp://10.0.0.5:8786

Without `--scheduler` a local cluster of worker processes is started on this machine and
stopped afterwards: one per core unless --workers says fewer, each given an equal share of the
memory, which must hold a chunk of the history. A bar on standard error shows each pass. A
scheduler that does not answer, has no workers, loses every worker or stops answering fails
the training after `--timeout` seconds, in one line naming it; an earlier record is kept.

Ctrl-C stops the training and the local cluster's workers (which ignore the terminal's
interrupt, so that only the command reports it): one line, exit status 130; once the record is
written, the command finishes as it would have.
"""

import contextlib
import json
import logging
import os
import signal
import sys
import threading
import warnings

from .common import CommandError, UsageError, check_files, check_writable, write_atomically
from .options import lag_count, point_list, variance_fraction

# Seconds a pass waits for a cluster that has lost every worker, or whose scheduler does not
# answer, before the training fails (`train --timeout`, which the request mode shares).
CLUSTER_TIMEOUT = 180
# Seconds to wait for a scheduler's first answer unless --timeout says otherwise: one that is
# up answers at once.
CONNECT_TIMEOUT = 10
# Bytes a worker process takes before it holds any chunk: the interpreter, numpy, Dask and
# pcatrain (some 150 MB measured), and room for the task bookkeeping.
WORKER_BYTES = 256 * 2**20
# Schemes of the addresses of Dask schedulers, which are reached over TCP.
SCHEMES = ("tcp", "tls", "ws", "wss")


def add_arguments(train):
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


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _size(count):
    return "%.0f MiB" % (count / 2**20)


def local_workers(requested, need, cores=None, memory=None):
    """(worker processes, memory limit of each in bytes, note) of a local cluster whose
    workers each need `need` bytes: `requested` (--workers, or None for as many as the
    cores and the memory allow). UsageError for more workers than cores, or too little
    memory for one chunk per worker."""
    cores = _cores() if cores is None else cores
    if memory is None:
        from distributed.system import MEMORY_LIMIT as memory
    if requested is not None:
        _check_cores(requested, cores)
        if memory // requested < need:
            raise UsageError(
                "--workers %d leaves each worker %s of this machine's %s of memory, too little "
                "for a chunk of this history (about %s with the worker's own); give at most %d"
                % (requested, _size(memory // requested), _size(memory), _size(need),
                   max(1, memory // need))
            )  # fmt: skip
        return requested, memory // requested, ""
    workers = min(cores, memory // need)
    if workers < 1:
        raise UsageError(
            "a worker needs about %s for a chunk of this history and this machine has %s of "
            "memory" % (_size(need), _size(memory))
        )
    note = ""
    if workers < cores:
        note = " (fewer than the %d cores: each needs about %s of the %s of memory)" % (
            cores,
            _size(need),
            _size(memory),
        )
    return workers, memory // workers, note


def _check_cores(requested, cores):
    """UsageError for --workers beyond the cores: more worker processes only take turns on
    them, each with its own memory."""
    if requested > cores:
        raise UsageError(
            "--workers %d is more than the %d cores of this machine; give at most %d"
            % (requested, cores, cores)
        )


def scheduler_address(text):
    """The address of --scheduler, checked: SCHEME://HOST:PORT (tcp:// when no scheme is
    given) with a port from 1 to 65535; UsageError otherwise."""
    from distributed.comm import parse_address, parse_host_port

    example = "such as tcp://10.0.0.5:8786"
    address = text if "://" in text else "tcp://" + text
    try:
        scheme, location = parse_address(address)
        if scheme not in SCHEMES:
            raise ValueError("the scheme %s:// is not one of %s" % (scheme, ", ".join(SCHEMES)))
        host, port = parse_host_port(location)
        if not host:
            raise ValueError("no host")
        if not 1 <= int(port) <= 65535:
            raise ValueError("the port must be a number from 1 to 65535")
    except (ValueError, TypeError) as error:
        raise UsageError(
            "--scheduler %s is not the address of a Dask scheduler (%s): %s"
            % (text, example, error)
        ) from None
    return address


def _reach(address, timeout):
    """OSError, naming the scheduler at `address`, unless a Dask scheduler answers there
    within `timeout` seconds: first a TCP connection (refused at once, or a name that does not
    resolve), then Dask's greeting, which Dask itself waits for without end."""
    import asyncio
    import socket

    from distributed.comm import connect, parse_address, parse_host_port

    failed = "cannot connect to the Dask scheduler at %s: " % address
    host, port = parse_host_port(parse_address(address)[1])
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except socket.gaierror as error:
        known = "the host name %s is not known (%s)" % (host, error.strerror)
        raise OSError(failed + known) from None
    except ConnectionRefusedError:
        raise OSError(failed + "nothing listens there (connection refused)") from None
    except (socket.timeout, TimeoutError):
        raise OSError(failed + "no answer within %g s" % timeout) from None
    except OSError as error:
        raise OSError(failed + (error.strerror or str(error))) from None

    async def greet():
        comm = await connect(address, timeout=timeout)
        await comm.close()

    try:
        asyncio.run(asyncio.wait_for(greet(), timeout))
    except (asyncio.TimeoutError, TimeoutError):
        raise OSError(
            failed + "it accepts connections but gave no Dask greeting within %g s" % timeout
        ) from None
    except Exception as error:  # what a program that speaks no Dask makes of Dask's decoding
        raise OSError(
            failed
            + "what answers there is no Dask scheduler (%s: %s)"
            % (type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        ) from None


def _in_main_thread():
    return threading.current_thread() is threading.main_thread()


@contextlib.contextmanager
def _children_ignore_interrupts():
    """Processes started in the block ignore Ctrl-C: they inherit the ignored signal. So does
    this process meanwhile; the interrupt cannot be held for later either, as BLAS's threads
    would take it."""
    if not _in_main_thread():
        yield
        return
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)


def _ignore_interrupts():
    if _in_main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


class _Cluster:
    """The Dask client of --scheduler, or of a local cluster started and stopped here."""

    def __init__(self, address, workers, memory_limit, timeout, verbose):
        self.address = address
        self.workers = workers
        self.memory_limit = memory_limit
        self.timeout = timeout
        self.verbose = verbose
        self.cluster = None
        self.client = None

    def __enter__(self):
        try:
            if self.address:
                self._connect()
            else:
                self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _connect(self):
        from distributed import Client

        bound = CONNECT_TIMEOUT if self.timeout is None else self.timeout
        _reach(self.address, bound)
        try:
            self.client = Client(self.address, timeout=bound)
        except (OSError, ValueError) + _timeouts() as error:
            raise OSError(
                "cannot connect to the Dask scheduler at %s: %s" % (self.address, error)
            ) from None
        self.where = "the Dask cluster at %s" % self.address

    def _start(self):
        from distributed import LocalCluster

        quiet = None if self.verbose else logging.CRITICAL
        try:
            with _children_ignore_interrupts():
                self.cluster = LocalCluster(
                    n_workers=self.workers,
                    threads_per_worker=1,
                    processes=True,
                    memory_limit=self.memory_limit,
                    dashboard_address=":0",
                    silence_logs=quiet,
                    preload=["pcatrain.chunked.worker"],
                )
            self.client = self.cluster.get_client()
        except (OSError, RuntimeError) + _timeouts() as error:
            raise CommandError(
                "cannot start a local Dask cluster of %d worker processes: %s"
                % (self.workers, error)
            ) from None
        self.where = "a local Dask cluster of %d worker processes" % self.workers

    def check_workers(self, need, timeout):
        """UsageError when a worker's memory limit cannot hold a chunk; OSError when the
        scheduler has no worker and none joins within `timeout` seconds."""
        from ..chunked.training import TIMEOUTS

        client = self.client
        try:
            workers = client.sync(
                client.scheduler.identity, n_workers=-1, callback_timeout=timeout
            ).get("workers", {})
            if not workers:
                client.wait_for_workers(1, timeout=timeout)
                workers = client.sync(
                    client.scheduler.identity, n_workers=-1, callback_timeout=timeout
                ).get("workers", {})
        except TIMEOUTS:
            raise OSError(
                "the Dask scheduler at %s has no workers; none joined within %g s"
                % (self.address, timeout)
            ) from None
        except OSError as error:
            raise OSError(
                "lost the connection to the Dask scheduler at %s before the training: %s"
                % (self.address, error)
            ) from None
        small = sorted(
            (info.get("memory_limit") or 0, worker)
            for worker, info in workers.items()
            if 0 < (info.get("memory_limit") or 0) < need
        )
        if small:
            raise UsageError(
                "%d of the %d workers of the Dask scheduler at %s have memory limits too small "
                "for a chunk of this history (about %s with the worker's own; %s has %s)"
                % (len(small), len(workers), self.address, _size(need), small[0][1],
                   _size(small[0][0]))
            )  # fmt: skip

    def close(self):
        """Stops what was started, Ctrl-C ignored meanwhile: an interrupt has been taken
        already, or the record is written."""
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if _in_main_thread() else None
        try:
            if self.client is not None:
                try:
                    self.client.close(timeout=CONNECT_TIMEOUT)
                except (OSError,) + _timeouts():
                    pass
            if self.cluster is not None:
                try:
                    self.cluster.close(timeout=CONNECT_TIMEOUT)
                except (OSError, RuntimeError) + _timeouts():
                    pass
        finally:
            self.client = self.cluster = None
            if previous is not None:
                signal.signal(signal.SIGINT, previous)

    def __exit__(self, *exc):
        self.close()
        return False


def _timeouts():
    import asyncio

    return (TimeoutError, asyncio.TimeoutError)


@contextlib.contextmanager
def _quiet_dask(verbose):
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
    print("pcatrain: warning: %s" % message, file=sys.stderr)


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
    if args.request is not None and args.data is not None:
        raise UsageError("give a request file or --data PATTERN, not both")
    if args.data is None:
        raise UsageError(
            "give the training request REQUEST.json, or --data PATTERN --percent P to train on "
            "history files"
        )
    if args.raw or args.zorv or args.clean:
        raise UsageError("--raw, --zorv and --clean apply to a training request, not to --data")
    if args.percent is None:
        raise UsageError("--data needs --percent P, the explained-variance target (such as 0.85)")
    if args.workers is not None and (args.scheduler or args.workers < 1):
        raise UsageError(
            "--workers is a positive count of local worker processes, without --scheduler"
        )
    if args.workers is not None:
        _check_cores(args.workers, _cores())


def run(args):
    """`train` with --data; returns the exit status, CommandError on failure."""
    _check_options(args)
    from ..chunked.setup import DaskUnavailable, require_dask

    try:
        require_dask("training on history files (--data)")
    except DaskUnavailable as error:
        raise UsageError(str(error)) from None
    address = scheduler_address(args.scheduler) if args.scheduler else None
    from concurrent.futures import CancelledError

    import numpy
    from distributed.scheduler import KilledWorker

    from ..chunked.files import HistoryError, from_files, history_paths
    from ..chunked.lagged import augmented_dask
    from ..chunked.training import Unfit, train
    from ..record import record_problem
    from .report import summary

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
    # A lagged chunk is read with the rows before it and made (lags + 1) times as wide.
    need = WORKER_BYTES + samples.chunk_memory * (1 + 2 * args.lags)
    workers = memory_limit = None
    note = ""
    if address is None:
        workers, memory_limit, note = local_workers(args.workers, need)
    timeout = CLUSTER_TIMEOUT if args.timeout is None else args.timeout
    with _quiet_dask(args.verbose):
        try:
            with _Cluster(address, workers, memory_limit, args.timeout, args.verbose) as cluster:
                if address is not None:
                    cluster.check_workers(need, timeout)
                print(
                    "Training on %s with %s%s" % (args.data, cluster.where, note), file=sys.stderr
                )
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
                    raise CommandError(
                        "training failed: %s; no record written" % problem, detail=text
                    )
                # From here the record is as good as written: an interrupt would stop only
                # the write, or the cluster's stopping after it.
                _ignore_interrupts()
                write_atomically(args.out, text + "\n")
        except (Unfit, HistoryError) as error:
            raise UsageError(str(error)) from error
        except KilledWorker as error:
            raise CommandError(_killed_worker_error(error)) from error
        except CancelledError as error:
            # Outside a pass, where the passes name what they lost themselves: the client
            # cancels what it waits for when it loses the scheduler.
            where = "the Dask scheduler at %s" % address if address else "the local Dask cluster"
            raise CommandError(
                "lost the connection to %s: the training's results were cancelled" % where
            ) from error
        except OSError as error:
            raise CommandError(str(error)) from error
        except (ValueError, TypeError, numpy.linalg.LinAlgError) as error:
            raise CommandError("training failed: %s" % error) from error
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
