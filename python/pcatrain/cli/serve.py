"""`pcatrain serve`: the historian and the cleaning service of the simulated plant, or of a
table of samples, on a loopback address until interrupted.

    python -m pcatrain serve [--data FILE [--start STAMP] [--step SECONDS]] [--fault ...]
"""

import argparse
from typing import Any, List

from ..wire import CLEANING_PATH, HISTORIAN_PATH, PORT
from .common import UsageError, check_writable
from .options import add_plant, finite_number, positive_number, time_stamp


def _plant_from(args):
    from ..sim.plant import Fault, Plant

    faults = []
    for text in args.fault or ():
        parts = text.split(",", 3)
        wrong = "--fault %r: " % (text,)
        if len(parts) >= 3 and parts[1] == "frozen":
            faults.append(_frozen(parts, wrong))
            continue
        if len(parts) != 4:
            raise UsageError(
                wrong + "a fault is TAG,step|drift,SIZE,YYYY-MM-DD HH:MM:SS or TAG,frozen,FROM[,TO]"
            )
        try:
            size = finite_number(parts[2])
        except argparse.ArgumentTypeError as error:
            raise UsageError(wrong + "SIZE %s" % error) from None
        try:
            time_stamp(parts[3])
            faults.append(Fault(parts[0], parts[1], size, parts[3]))
        except (argparse.ArgumentTypeError, ValueError) as error:
            raise UsageError(wrong + str(error)) from None
    try:
        return Plant(seed=args.seed, faults=faults)
    except ValueError as error:
        raise UsageError("--fault: %s" % error) from None


def _frozen(parts, wrong):
    """The Fault of a sensor frozen from FROM (to TO) of the fields TAG,frozen,FROM[,TO]."""
    from ..sim.plant import Fault

    try:
        for stamp in parts[2:]:
            time_stamp(stamp)
        return Fault(parts[0], "frozen", 0.0, *parts[2:])
    except (argparse.ArgumentTypeError, ValueError) as error:
        raise UsageError(wrong + str(error)) from None


def _table_from(args):
    from ..sim.table_source import TableSource

    try:
        source = TableSource.from_file(args.data, start=args.start, step=args.step)
    except OSError as error:
        raise UsageError(
            "cannot read the table %s: %s" % (args.data, error.strerror or error)
        ) from None
    first, last = source.span()
    what = "table %s: %d samples of %d points, %s to %s every %g s" % (
        args.data,
        len(source.matrix),
        len(source.tags),
        first,
        last,
        source.step,
    )
    return source, what


def _stop_on_sigterm(signum: int, frame: Any) -> None:
    # SIGTERM ends the server as Ctrl-C does, so that its services file is removed.
    raise _Terminated()


class _Terminated(Exception):
    """SIGTERM arrived while serving."""


def run(args: argparse.Namespace) -> int:
    import signal

    from ..sim.server import PlantServer
    from .services import remove_services, write_services

    if args.data and args.fault:
        raise UsageError("--fault applies to the simulated plant, not to a table given with --data")
    if args.services_out:
        check_writable(args.services_out, "the services file")
    try:
        if args.data:
            source, what = _table_from(args)
        else:
            source = _plant_from(args)
            what = "simulated plant (seed %d)" % args.seed
        server = PlantServer(source, host=args.host, quoted=args.quoted, verbose=args.verbose)
    except (OSError, ValueError) as error:
        raise UsageError(str(error)) from None
    tags = source.tags
    shown = ", ".join(tags[:12]) + (", ..." if len(tags) > 12 else "")
    written = None
    previous = signal.signal(signal.SIGTERM, _stop_on_sigterm)
    status = 0
    try:
        if args.services_out:
            try:
                written = write_services(args.services_out, server.zorv_ip, server.clean_ip)
            except OSError as error:
                raise UsageError(
                    "cannot write the services file %s: %s"
                    % (args.services_out, error.strerror or error)
                ) from None
        addresses = (
            "--services %s" % args.services_out
            if written
            else "--zorv %s --clean %s" % (server.zorv_ip, server.clean_ip)
        )
        print("Serving the %s" % what)
        print("  points     %s" % shown)
        print("  historian  %s%s" % (server.base_url, HISTORIAN_PATH))
        print("  cleaning   %s%s" % (server.base_url, CLEANING_PATH))
        print("  config     _ZORV_IP = %r; _CLEAN_IP = %r" % (server.zorv_ip, server.clean_ip))
        if written:
            print("  services   %s, removed when the server stops" % args.services_out)
        print("  train      python -m pcatrain train REQUEST.json %s" % addresses)
        print(
            "  history    %s for `monitor --from-historian` and `watch`"
            % ("--services %s" % args.services_out if written else "--zorv %s" % server.zorv_ip)
        )
        print("Press Ctrl-C to stop.", flush=True)
        server.serve_forever()
    except KeyboardInterrupt:
        print("Stopped.")
    except _Terminated:
        print("Stopped by SIGTERM.")
        status = 143
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.stop()
        if written:
            remove_services(args.services_out, written)
    return status


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the serve command with the command line's subparsers."""
    serve = commands.add_parser(
        "serve",
        parents=parents,
        help="serve the simulated plant, or a table of samples, until Ctrl-C",
        description="Run the historian and the cleaning service on port %d of a loopback "
        "address until interrupted, serving the simulated plant or, with --data, a table of "
        "samples (one column per point, comma or whitespace separated, optional header of "
        "tags; without a header the points are X1, X2, ...). With --verbose every request is "
        "logged on standard error." % PORT,
    )
    serve.add_argument(
        "--data", metavar="FILE", help="table of samples to serve as the plant's history"
    )
    serve.add_argument(
        "--start",
        type=time_stamp,
        default="2020-08-02 00:00:00",
        help="time stamp of the table's first row (default: %(default)s)",
    )
    serve.add_argument(
        "--step",
        type=positive_number,
        default=60.0,
        help="seconds between the table's rows (default: %(default)s)",
    )
    add_plant(serve)
    serve.add_argument(
        "--services",
        dest="services_out",
        metavar="FILE",
        help="write the services' addresses to FILE once serving, for the --services FILE of "
        "train, monitor and watch; removed when the server stops",
    )
    serve.add_argument(
        "--fault",
        action="append",
        metavar="TAG,KIND,SIZE,STAMP",
        help="add a fault to the simulated plant: KIND step (SIZE added) or drift (SIZE per hour) "
        "from the time stamp on, e.g. 'TI201.PV,step,4,2020-08-06 00:00:00', or a sensor frozen "
        "at its reading of FROM (until TO), 'TAG,frozen,FROM[,TO]'; repeatable",
    )
    serve.set_defaults(run=run)
    return serve
