"""The `pcatrain` command line: demo, request, train, serve, monitor, calibrate, watch, models
and users.

    python -m pcatrain demo [--out model.json] [--live]
    python -m pcatrain request [--out REQUEST.json]
    python -m pcatrain train REQUEST.json --out MODEL.json [--raw] [--zorv HOST] [--clean HOST:PORT]
                       [--services FILE]
    python -m pcatrain train --data PATTERN --percent P --out MODEL.json [--scheduler ADDRESS]
    python -m pcatrain serve [--data FILE [--start STAMP] [--step SECONDS]] [--services FILE]
    python -m pcatrain monitor MODEL.json DATA [--points A,B,C] [--chart CHART.png] [...]
    python -m pcatrain calibrate MODEL.json NORMAL --out MONITOR.json [--smoothing λ] [...]
    python -m pcatrain watch MODEL.json --zorv HOST --points A,B,C [--state DIR] [...]
    python -m pcatrain models add|list|show|promote|diff|journal REG [...]
    python -m pcatrain users add|remove|list FILE [...]
    python -m pcatrain --version

Every command takes --verbose. A failure ends as one line on standard error (see
`pcatrain.cli.common`). Exit status: 0 on success, 1 when training fails or gives no usable
model, 2 for bad input (an option, a request or a table) or a setup error, 130 when interrupted.
"""

import argparse
from typing import List, Optional

from .. import __version__
from . import calibrate, demo, models, monitor, request, serve, train, users, watch
from .common import EXIT_FAILED, EXIT_USAGE, CommandParser, common_options, run_command
from .services import apply_services

__all__ = ["EXIT_FAILED", "EXIT_USAGE", "build_parser", "main"]

COMMANDS = (demo, request, train, serve, monitor, calibrate, watch, models, users)


def build_parser() -> argparse.ArgumentParser:
    """The parser of the whole command line: its commands, --version, and --help."""
    parser = CommandParser(
        prog="pcatrain",
        description="Train PCA monitoring models with PCA_Train and monitor with them: a demo "
        "on a simulated plant, training from a request file or on history files, loopback "
        "historian and cleaning services, monitoring, calibrated limits, a live watch, and a "
        "registry of models with its users.",
    )
    parser.add_argument(
        "--version", action="version", version="pcatrain %s" % __version__, help="print the version"
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    parents = [common_options()]
    for command in COMMANDS:
        command.add_parser(commands, parents)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line on `argv` (the process's arguments when None); the exit status."""
    args = build_parser().parse_args(argv)
    return run_command(_run, args)


def _run(args: argparse.Namespace) -> Optional[int]:
    """The command, with the addresses of its --services file in its options."""
    apply_services(args)
    return args.run(args)
