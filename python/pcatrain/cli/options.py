"""The values of the commands' options, and the options several commands share.

Each value type is an argparse `type`: it returns the checked value or raises
`argparse.ArgumentTypeError`, which the parser reports as one line. An option that two
commands take is added by one function here, so that it is checked alike in both.
"""

import argparse
import datetime
import math
from typing import List, Optional

from ..timeutil import STAMP_FORMAT
from ..wire import PORT


def _float_of(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % (text,)) from None


def finite_number(text: str) -> float:
    """argparse type: a finite number."""
    value = _float_of(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a finite number, not %r" % (text,))
    return value


def positive_number(text: str) -> float:
    """argparse type: a positive, finite number."""
    value = _float_of(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("must be a positive finite number, not %r" % (text,))
    return value


def variance_fraction(text: str) -> float:
    """argparse type of a training's --percent: a fraction of the variance between 0 and 1,
    as a training request's Hyper_para.percent must be."""
    value = finite_number(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(
            "must be a fraction of the variance between 0 and 1, such as 0.85, not %s (1 or "
            "more keeps every component and leaves no residual for the Q limits)" % text
        )
    return value


def non_negative_integer(text: str) -> int:
    """argparse type: a whole number of 0 or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % (text,)) from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %d" % value)
    return value


def time_stamp(text: str) -> str:
    """argparse type: a "YYYY-MM-DD HH:MM:SS" time stamp (years 1 to 9999)."""
    try:
        datetime.datetime.strptime(text.strip(), STAMP_FORMAT)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "%r is not a time stamp YYYY-MM-DD HH:MM:SS" % (text,)
        ) from None
    return text


def point_list(text: str) -> List[str]:
    """argparse type: point names separated by commas, none of them empty or repeated."""
    points = [point.strip() for point in text.split(",")]
    if not all(points):
        raise argparse.ArgumentTypeError("%r names an empty point" % (text,))
    repeated = sorted({point for point in points if points.count(point) > 1})
    if repeated:
        raise argparse.ArgumentTypeError("%r names %s twice" % (text, ", ".join(repeated)))
    return points


def host_name(text: str) -> str:
    """argparse type of --zorv: a host name or address alone (the module adds the port); an
    IPv6 address goes in brackets, as in a URL."""
    bracketed = text.startswith("[") and text.endswith("]") and "/" not in text
    if not text or (not bracketed and any(char in text for char in ":/ ")):
        raise argparse.ArgumentTypeError(
            "%r is not a host alone; give the name or address without scheme, port or path"
            % (text,)
        )
    return text


def host_and_port(text: str) -> str:
    """argparse type of --clean: HOST or HOST:PORT, the port a number from 1 to 65535."""
    if "/" in text:
        raise argparse.ArgumentTypeError(
            "%r is not a host alone or HOST:PORT; give the address without scheme or path" % (text,)
        )
    if text.endswith("]") or ":" not in text:
        host, colon, port = text, "", ""
    else:
        host, colon, port = text.rpartition(":")
    if colon and not (port.isdigit() and 1 <= int(port) <= 65535):
        raise argparse.ArgumentTypeError("%r: the port must be a number from 1 to 65535" % (text,))
    host_name(host)
    return text


# --- options of several commands -----------------------------------------------------------------


def add_historian(parser: argparse.ArgumentParser) -> None:
    """--zorv HOST: the historian's host, as `config._ZORV_IP` takes it; and --services FILE,
    the addresses a running `pcatrain serve --services FILE` wrote (`pcatrain.cli.services`)."""
    parser.add_argument(
        "--zorv",
        metavar="HOST",
        type=host_name,
        help="historian host (config._ZORV_IP; the module adds port %d)" % PORT,
    )
    parser.add_argument(
        "--services",
        metavar="FILE",
        help="take the services' addresses from FILE, which `pcatrain serve --services FILE` "
        "writes while it serves (instead of --zorv or --clean)",
    )


def add_cleaning(parser: argparse.ArgumentParser) -> None:
    """--clean HOST:PORT: the cleaning service's address, as `config._CLEAN_IP` takes it."""
    parser.add_argument(
        "--clean",
        metavar="HOST:PORT",
        type=host_and_port,
        help="cleaning service address (config._CLEAN_IP)",
    )


def add_timeout(
    parser: argparse.ArgumentParser,
    cluster_timeout: Optional[float] = None,
    default: Optional[float] = None,
) -> None:
    """--timeout SECONDS: the wait for each answer of a service, `default` seconds unless given
    (the module's host default when None). With `cluster_timeout` (train, whose --data trains
    on Dask), also how long a pass waits for a cluster that has lost its workers or its
    scheduler; the option's value is then None unless given, for each use to take its own
    default."""
    from ..host.siblings import DEFAULT_TIMEOUT

    if default is None:
        default = DEFAULT_TIMEOUT
    help = (
        "seconds to wait for each answer of a service, unless the host's config sets "
        "_HTTP_TIMEOUT (default: %g)" % default
    )
    if cluster_timeout is not None:
        help += (
            "; with --data, how long a pass waits for a cluster that has lost every worker or "
            "whose scheduler does not answer, before the training fails (default: %g)"
            % cluster_timeout
        )
    parser.add_argument(
        "--timeout",
        type=positive_number,
        default=default if cluster_timeout is None else None,
        metavar="SECONDS",
        help=help,
    )


def add_plant(parser: argparse.ArgumentParser) -> None:
    """--host, --quoted and --seed: where and how the simulated plant's services answer."""
    parser.add_argument(
        "--host", help="loopback address to serve on (default: the first free 127.0.0.x)"
    )
    parser.add_argument(
        "--quoted", action="store_true", help="historian answers in the quoted-array form"
    )
    parser.add_argument(
        "--seed",
        type=non_negative_integer,
        default=2020,
        help="seed of the simulated plant (default: %(default)s)",
    )


def lag_count(text: str) -> int:
    """argparse type of --lags: a whole number of 0 or more."""
    return non_negative_integer(text)


def smoothing_weight(text: str) -> float:
    """argparse type of --smoothing: λ in (0, 1], the weight of the newest statistic."""
    from ..monitoring.settings import SMOOTHING_RULE, check_smoothing

    value = _float_of(text)
    try:
        check_smoothing(value)
    except ValueError:
        raise argparse.ArgumentTypeError("%s, not %r" % (SMOOTHING_RULE, text)) from None
    return value


def missing_share(text: str) -> float:
    """argparse type of --most-missing: the share of a sample's points that may be missing,
    in [0, 1)."""
    from ..monitoring.missing import check_most_missing

    value = _float_of(text)
    try:
        return check_most_missing(value)
    except ValueError:
        raise argparse.ArgumentTypeError("must be a share in [0, 1), not %r" % text) from None


def add_missing_share(parser: argparse.ArgumentParser) -> None:
    """--most-missing: the share of a sample's points that may be missing."""
    parser.add_argument(
        "--most-missing",
        type=missing_share,
        metavar="SHARE",
        help="the share in [0, 1) of a sample's points (for a model of lags, of the columns "
        "of its row over the lags) that may be missing for it to have statistics (default: "
        "the monitor file's, else 0.25); a missing point is an empty field, nan or inf",
    )


def persistence_count(text: str) -> int:
    """argparse type of --persistence: a whole number of samples, 1 or more."""
    value = non_negative_integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more, not %d" % value)
    return value


def deadband_fraction(text: str) -> float:
    """argparse type of --deadband: a fraction of the limit in [0, 1)."""
    value = _float_of(text)
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError("must be a fraction in [0, 1), not %r" % text)
    return value


def add_monitoring_rule(parser: argparse.ArgumentParser, lags_help: str) -> None:
    """--lags, --smoothing, --persistence, --off-delay and --deadband: a model's lags (of a
    bare record) and how its statistics are smoothed and its alarms raised and cleared."""
    parser.add_argument("--lags", type=lag_count, metavar="L", help=lags_help)
    parser.add_argument(
        "--smoothing",
        type=smoothing_weight,
        metavar="λ",
        help="smooth T2, Q and phi as exponentially weighted moving averages of weight λ in "
        "(0, 1] (1: not smoothed)",
    )
    parser.add_argument(
        "--persistence",
        type=persistence_count,
        metavar="K",
        help="raise an alarm only when a statistic is above its limit at K samples in a row",
    )
    parser.add_argument(
        "--off-delay",
        type=persistence_count,
        metavar="K",
        help="clear an alarm only after K samples in a row under its limit, so that short dips "
        "under it keep one alarm (default: the model's, else 1)",
    )
    parser.add_argument(
        "--deadband",
        type=deadband_fraction,
        metavar="B",
        help="count a sample as under its limit only under limit × (1 − B), B in [0, 1)",
    )
