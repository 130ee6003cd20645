"""`pcatrain watch`: a model following the plant's historian, with a durable log, a live
dashboard and metrics.

    pcatrain watch MODEL --zorv HOST --points A,B,... [--interval MS] [--from STAMP --speed X]
                   [--state DIR] [--dashboard HOST:PORT] [--allowed-host NAME] [--until STAMP]
                   [--lags L] [--smoothing λ] [--persistence K] [--timeout S] [--settle S]
    pcatrain watch --site SITE.toml [--zorv HOST] [--interval MS] [--state DIR] [...]

With --site, the units the site file names (`sitefile`) are watched in one process, each
unit's log in DIR/NAME/.
"""

import os
from typing import Any

from .common import UsageError, check_files
from .inputs import historian_module, read_model
from .options import (
    add_historian,
    add_monitoring_rule,
    add_timeout,
    point_list,
    positive_number,
    time_stamp,
)
from .watching import dashboard_address, require_extra

DEFAULT_DASHBOARD = "127.0.0.1:8090"
DEFAULT_SETTLE = 5.0  # seconds: as the historian client's own default


def _checked_interval(interval: float) -> int:
    """The interval in milliseconds, a whole number of seconds: the log's stamps have no
    finer resolution."""
    if interval < 1000 or interval % 1000:
        raise UsageError(
            "--interval %g ms is not a whole number of seconds (the log's time stamps count "
            "seconds)" % interval
        )
    return int(interval)


def _model_text(path: str) -> str:
    """The text of the model file, whose digest names the log."""
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read().strip()
    except OSError as error:
        raise UsageError("cannot read the model %s: %s" % (path, error.strerror or error)) from None


def _checked_clock(args: Any) -> None:
    if args.speed is not None and args.start is None:
        raise UsageError("--speed needs --from STAMP: it sets the pace of the replay clock")
    if args.until is not None and args.start is not None and args.until < args.start:
        raise UsageError("--until %s is before --from %s" % (args.until, args.start))


def _replay(args: Any) -> Any:
    from ..live.values import Replay

    return None if args.start is None else Replay(args.start.strip(), args.speed or 1.0)


def run(args: Any) -> int:
    require_extra(dashboard=not args.no_dashboard)
    from ..live.log import ALARMS, SAMPLES, STATE
    from ..live.session import ClientConfig, UnitConfig, WatchConfig
    from .watching import run_watch

    if args.site is not None:
        return run_site(args)
    if args.model is None:
        raise UsageError("give the MODEL to watch, or a site file with --site SITE.toml")
    interval = _checked_interval(300000 if args.interval is None else args.interval)
    _checked_clock(args)
    address = (
        None if args.no_dashboard else dashboard_address(args.dashboard, args.remote_dashboard)
    )
    text = _model_text(args.model)
    model = read_model(
        args.model,
        args.lags,
        args.smoothing,
        args.persistence,
        off_delay=args.off_delay,
        deadband=args.deadband,
        kept=False,
    )
    points = args.points or model.points
    if points is None:
        raise UsageError("give the model's points in record order with --points A,B,...")
    if len(points) != model.n:
        raise UsageError(
            "%s has %d points but --points names %d (%s)"
            % (args.model, model.n, len(points), ",".join(points))
        )
    try:
        model = model.replace(points=points)
    except ValueError as error:
        raise UsageError("--points: %s" % error) from None
    name = os.path.basename(args.model)
    state = args.state or "%s.watch" % os.path.splitext(name)[0]
    check_files(
        inputs=[("MODEL", args.model)],
        outputs=[("--state", os.path.join(state, file)) for file in (SAMPLES, ALARMS, STATE)],
    )
    module = historian_module(args.zorv, args.timeout)
    # The host's config may set its own wait for an answer, as it does for the module.
    timeout = getattr(module.config, "_HTTP_TIMEOUT", args.timeout)
    config = WatchConfig(
        (UnitConfig(model, name, text, points, state),),
        interval,
        replay=_replay(args),
        until=args.until and args.until.strip(),
        window=args.window,
        dashboard=address,
        allowed_hosts=tuple(args.allowed_host),
        client=ClientConfig(timeout, args.settle),
    )
    return run_watch(config, module)


def run_site(args: Any) -> int:
    """`pcatrain watch --site SITE.toml`: the site file's units in one watch."""
    from ..live.session import ClientConfig, WatchConfig
    from .sitefile import read_site
    from .watching import run_site_watch

    given = [
        option
        for option, value in (
            ("MODEL", args.model),
            ("--points", args.points),
            ("--lags", args.lags),
            ("--smoothing", args.smoothing),
            ("--persistence", args.persistence),
        )
        if value is not None
    ]
    if given:
        raise UsageError(
            "--site takes each unit's model, points, lags, smoothing and persistence from the "
            "site file, not %s" % given[0]
        )
    _checked_clock(args)
    address = (
        None if args.no_dashboard else dashboard_address(args.dashboard, args.remote_dashboard)
    )
    state = args.state or "%s.watch" % os.path.splitext(os.path.basename(args.site))[0]
    site = read_site(args.site, state)
    interval = args.interval if args.interval is not None else site.interval
    interval = _checked_interval(300000 if interval is None else interval)
    zorv = args.zorv or site.zorv or _configured_historian()
    if zorv is None:
        raise UsageError(
            "%s: zorv: the site names no historian; give it or --zorv HOST" % args.site
        )
    config = WatchConfig(
        tuple(site.units),
        interval,
        replay=_replay(args),
        until=args.until and args.until.strip(),
        window=args.window,
        dashboard=address,
        allowed_hosts=tuple(args.allowed_host),
        client=ClientConfig(args.timeout, args.settle),
        site=args.site,
    )
    return run_site_watch(config, zorv)


def _configured_historian() -> Any:
    """The historian's host that the host's own `config` names, or None."""
    from ..host.siblings import host_module

    return getattr(host_module("config"), "_ZORV_IP", None)


def _allowed_host(text: str) -> str:
    """argparse type of --allowed-host: NAME or NAME:PORT."""
    import argparse

    from ..live.hosts import AddressError, allowed_host

    try:
        return allowed_host(text)
    except AddressError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds(text: str) -> float:
    """argparse type of --settle: a finite number of seconds, 0 or more."""
    import argparse
    import math

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % (text,)) from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError("must be a finite number of 0 or more, not %r" % text)
    return value


def _count(text: str) -> int:
    """argparse type of --window: a whole number, 1 or more."""
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % (text,)) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more, not %d" % value)
    return value


def add_parser(commands: Any, parents: Any) -> Any:
    """Registers the watch command with the command line's subparsers."""
    watch_ = commands.add_parser(
        "watch",
        parents=parents,
        help="follow the plant's historian with a model: durable log, live dashboard, metrics",
        description="Poll the historian on the sampling grid (asking what "
        "PCA_Train.get_history_value asks, each answer bounded in time and size and checked "
        "against the instants asked for), compute every new sample's T2, Q and phi under the "
        "model, raise and clear alarms at the 99% limits, append them to a durable log in "
        "--state DIR (resumed after a restart without gap or duplicate), and serve a live "
        "dashboard, a JSON API and Prometheus metrics. SIGINT and SIGTERM stop it cleanly "
        "(exit 130 and 143).",
    )
    watch_.add_argument(
        "model",
        metavar="MODEL",
        nargs="?",
        help="a model record, or a monitor file (`pcatrain calibrate`)",
    )
    watch_.add_argument(
        "--site",
        metavar="SITE.toml",
        help="watch the units of a site file in one process instead of one MODEL; each "
        "unit's log goes to DIR/NAME/ of --state DIR",
    )
    watch_.add_argument(
        "--points", type=point_list, metavar="A,B,...", help="the model's points in record order"
    )
    _add_clock_options(watch_)
    watch_.add_argument(
        "--state",
        metavar="DIR",
        help="folder of the durable log (default: MODEL's name with .watch, here)",
    )
    _add_dashboard_options(watch_)
    add_monitoring_rule(watch_, "the lags of a model trained with lags whose bare record MODEL is")
    # A poll waits for the historian at most this long by default, then retries.
    add_timeout(watch_, default=10.0)
    watch_.add_argument(
        "--settle",
        type=_seconds,
        default=DEFAULT_SETTLE,
        metavar="SECONDS",
        help="wait this long after each sampling instant before polling it: a historian's "
        "newest value lags the clock (default: %(default)g)",
    )
    watch_.add_argument(
        "--window",
        type=_count,
        default=10_000,
        metavar="N",
        help="samples kept in memory for the dashboard (default: %(default)s)",
    )
    add_historian(watch_)
    watch_.set_defaults(run=run)
    return watch_


def _add_clock_options(watch_: Any) -> None:
    """The options of the sampling grid and the replay clock."""
    watch_.add_argument(
        "--interval",
        type=positive_number,
        metavar="MS",
        help="sampling interval in milliseconds, whole seconds (default: the site file's, "
        "else 300000)",
    )
    watch_.add_argument(
        "--from",
        dest="start",
        type=time_stamp,
        metavar="STAMP",
        help="replay clock: start at this time stamp (inclusive) instead of now",
    )
    watch_.add_argument(
        "--speed",
        type=positive_number,
        metavar="X",
        help="the replay clock runs X times faster than the wall clock (default 1)",
    )
    watch_.add_argument(
        "--until",
        type=time_stamp,
        metavar="STAMP",
        help="stop once the sample at this time stamp is logged",
    )


def _add_dashboard_options(watch_: Any) -> None:
    """The options of the dashboard's address and what it answers."""
    watch_.add_argument(
        "--dashboard",
        default=DEFAULT_DASHBOARD,
        metavar="HOST:PORT",
        help="address of the dashboard, API and metrics (default: "
        "%(default)s; port 0 takes a free one)",
    )
    watch_.add_argument(
        "--remote-dashboard",
        action="store_true",
        help="allow a --dashboard address other than loopback (no login!)",
    )
    watch_.add_argument(
        "--allowed-host",
        action="append",
        default=[],
        type=_allowed_host,
        metavar="NAME",
        help="a host name the dashboard answers to besides its address's own, as a reverse "
        "proxy or a DNS name in front of it names it (NAME on any port, NAME:PORT on that "
        "one); repeatable",
    )
    watch_.add_argument("--no-dashboard", action="store_true", help="serve no dashboard")
