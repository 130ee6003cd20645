"""`pcatrain request`: the built-in sample training request written as a file to start from.

python -m pcatrain request [--out REQUEST.json]
"""

import argparse
import json
from typing import Any, List

from .common import check_writable, write_atomically

DEFAULT_OUT = "request.json"


def run(args: argparse.Namespace) -> int:
    from ..host.sample import sample_request

    check_writable(args.out, "the request")
    request = sample_request()
    write_atomically(args.out, json.dumps(request, indent=2) + "\n", "the request")
    train_data = request["Train_Data"]
    print("Sample training request written  %s" % args.out)
    print("  points    %s" % train_data["points"].replace(",", ", "))
    print("  periods   %s" % train_data["time"].replace(",", " to ").replace(";", "; "))
    print(
        "  train it  python -m pcatrain train %s --services FILE (or --zorv HOST --clean "
        "HOST:PORT)" % args.out
    )
    return 0


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the request command with the command line's subparsers."""
    request = commands.add_parser(
        "request",
        parents=parents,
        help="write the built-in sample training request, to edit or to train on",
        description="Write the built-in sample training request (three points of the "
        "simulated plant over two periods, cleaned by the cleaning service) as JSON, for "
        "`pcatrain train REQUEST.json`. Its fields are described in the README's "
        "'Request and record'.",
    )
    request.add_argument(
        "--out",
        default=DEFAULT_OUT,
        metavar="REQUEST.json",
        help="file for the request (default: %(default)s)",
    )
    request.set_defaults(run=run)
    return request
