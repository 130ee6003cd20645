"""`pcatrain models`: the model registry, a folder of each unit's model versions.

    pcatrain models add REG MODEL --unit NAME [--note TEXT] [--request REQUEST.json]
                        [--data PATTERN] [--points A,B,C] [--lags L]
    pcatrain models list REG [--unit NAME]
    pcatrain models show REG NAME VERSION
    pcatrain models promote REG NAME VERSION
    pcatrain models diff REG NAME A B
    pcatrain models journal REG [--unit NAME]

VERSION is a version's number or `promoted`.
"""

import argparse
from typing import Any, List

from .common import CommandError, UsageError, say
from .options import lag_count, point_list


def _unit_name(text):
    """argparse type of a unit's name: one that may name a folder of the registry."""
    from ..stores.registry import RegistryError, check_unit

    try:
        return check_unit(text)
    except RegistryError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _waiting(message):
    say(message)


def _stamp(text):
    """A registry's UTC time (2024-05-01T12:00:00Z) as people read it."""
    if isinstance(text, str) and text.endswith("Z") and "T" in text:
        return text[:-1].replace("T", " ") + " UTC"
    return str(text)


def _model_line(model):
    """A version's model in one line: what it is, its points, components and rule."""
    parts = [
        model["kind"],
        "%d point%s" % (model["n"], "" if model["n"] == 1 else "s"),
        "K = %d" % model["k"],
    ]
    if model["lags"]:
        parts.append("%d lag%s" % (model["lags"], "" if model["lags"] == 1 else "s"))
    if model["smoothing"] is not None:
        parts.append("smoothing λ = %g" % model["smoothing"])
    if model["persistence"] > 1:
        parts.append("persistence %d" % model["persistence"])
    if model.get("off_delay", 1) > 1:
        parts.append("off-delay %d" % model["off_delay"])
    if model.get("deadband"):
        parts.append("deadband %g" % model["deadband"])
    if model["limits_in_force"] != "the record's limits":
        parts.append("calibrated")
    return ", ".join(parts)


def _open(path):
    from ..stores.registry import Registry

    return Registry(path)


def _run(work):
    """Runs `work()`, turning the registry's refusals into one-line failures: bad input
    (exit 2), or another writer holding the registry (exit 1)."""
    from ..stores.registry import RegistryBusy, RegistryError

    try:
        return work()
    except RegistryBusy as error:
        raise CommandError(str(error)) from None
    except RegistryError as error:
        raise UsageError(str(error)) from None
    except OSError as error:  # the registry's disk: full, read-only, not ours to write
        where = " (%s)" % error.filename if error.filename else ""
        raise CommandError("%s%s" % (error.strerror or error, where)) from None


def run_add(args: argparse.Namespace) -> int:
    from ..stores.registry import Registry

    def work():
        registry = Registry.create(args.registry, waiting=_waiting)
        return registry, registry.add(
            args.unit,
            args.model,
            note=args.note,
            request_path=args.request,
            data=args.data,
            points=args.points,
            lags=args.lags,
            waiting=_waiting,
        )

    registry, version = _run(work)
    print("version %d of unit %s added to %s" % (version.number, version.unit, args.registry))
    print("  model      %s, %s" % (version.file, _model_line(version.model)))
    print("  sha256     %s" % version.sha256)
    promoted = _run(lambda: registry.promoted(version.unit))
    if promoted is None or promoted.version != version.number:
        print(
            "  promote it with: pcatrain models promote %s %s %d"
            % (args.registry, version.unit, version.number)
        )
    return 0


def _table(rows):
    """Rows of texts as aligned columns, the last one not padded."""
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)] + [row[-1]]
        print("  ".join(cells).rstrip())


def run_list(args: argparse.Namespace) -> int:
    def work():
        registry = _open(args.registry)
        versions = registry.versions(args.unit)
        promoted = {unit: registry.promoted(unit) for unit in registry.units()}
        return versions, promoted

    versions, promoted = _run(work)
    if not versions:
        print("%s holds no models yet" % args.registry)
        return 0
    rows = [("unit", "version", "promoted", "added", "by", "sha256", "model", "note")]
    for version in versions:
        promotion = promoted.get(version.unit)
        rows.append(
            (
                version.unit,
                str(version.number),
                "yes" if promotion is not None and promotion.version == version.number else "",
                _stamp(version.added),
                version.by,
                version.sha256[:12],
                _model_line(version.model),
                version.note or "",
            )
        )
    _table(rows)
    return 0


def _limits_lines(model):
    from ..stores.registry import limits_of

    lines = ["  limits     %s" % model["limits_in_force"]]
    for name, levels in limits_of(model):
        values = [
            "%d%% %-10s" % (level, "none" if value is None else "%.6g" % value)
            for level, value in levels
        ]
        lines.append(("    %-8s %s" % (name, " ".join(values))).rstrip())
    return lines


def run_show(args: argparse.Namespace) -> int:
    def work():
        registry = _open(args.registry)
        version = registry.version(args.unit, args.version)
        return registry, version, registry.promoted(args.unit)

    registry, version, promotion = _run(work)
    model = version.model
    state = "promoted" if promotion is not None and promotion.version == version.number else ""
    print(
        "unit %s, version %d%s" % (version.unit, version.number, " (%s)" % state if state else "")
    )
    print("  file       %s, %d bytes" % (version.file, version.size))
    print("  sha256     %s" % version.sha256)
    print(
        "  added      %s by %s, pcatrain %s" % (_stamp(version.added), version.by, version.package)
    )
    if version.note:
        print("  note       %s" % version.note)
    print("  model      %s" % _model_line(model))
    points = model["points"]
    print("  points     %s" % (", ".join(points) if points is not None else "not named"))
    if model.get("explained") is not None:
        print(
            "  explained  R = %g of the variance by %d components"
            % (model["explained"], model["k"])
        )
    for line in _limits_lines(model):
        print(line)
    if version.request is not None:
        print("  request    %s, sha256 %s" % (version.request["file"], version.request["sha256"]))
    if version.data is not None:
        data = version.data
        size = sum(entry["bytes"] for entry in data["files"])
        print(
            "  data       %s: %d file%s, %d bytes, sha256 %s"
            % (
                data["pattern"],
                len(data["files"]),
                "" if len(data["files"]) == 1 else "s",
                size,
                data["sha256"],
            )
        )
    print("  stored as  %s" % registry.model_path(version.unit, version.number))
    return 0


def run_promote(args: argparse.Namespace) -> int:
    def work():
        registry = _open(args.registry)
        return registry.promote(args.unit, args.version, waiting=_waiting), registry

    promotion, registry = _run(work)
    if promotion is None:
        number = _run(lambda: registry.resolve(args.unit, args.version))
        print(
            "version %d of unit %s is the promoted one already; nothing changed"
            % (number, args.unit)
        )
        return 0
    was = "" if promotion.previous is None else " (was version %d)" % promotion.previous
    print(
        "unit %s: version %d promoted%s, by %s at %s"
        % (promotion.unit, promotion.version, was, promotion.by, _stamp(promotion.at))
    )
    return 0


def run_diff(args: argparse.Namespace) -> int:
    from ..stores.registry import differences

    def work():
        registry = _open(args.registry)
        return registry.version(args.unit, args.first), registry.version(args.unit, args.second)

    first, second = _run(work)
    print("unit %s: version %d → version %d" % (args.unit, first.number, second.number))
    if first.sha256 == second.sha256:
        print("  the same model file (sha256 %s)" % first.sha256[:12])
        return 0
    found = differences(first, second)
    if not found:
        print("  sha256  %s → %s" % (first.sha256[:12], second.sha256[:12]))
        print(
            "  no change in points, components, lags, smoothing, persistence, off-delay, "
            "deadband or limits"
        )
        return 0
    found.insert(0, ("sha256", "%s → %s" % (first.sha256[:12], second.sha256[:12])))
    width = max(len(what) for what, _ in found)
    for what, how in found:
        print("  %s  %s" % (what.ljust(width), how))
    return 0


def _event_line(event):
    what = event.get("event")
    if what == "add":
        text = "added version %s (sha256 %s)" % (
            event.get("version"),
            str(event.get("sha256"))[:12],
        )
        if event.get("note"):
            text += ": %s" % event["note"]
    elif what == "promote":
        text = "promoted version %s" % event.get("version")
        if event.get("previous") is not None:
            text += " (was version %s)" % event["previous"]
    else:
        text = str(what)
    return (_stamp(event.get("at")), str(event.get("by")), str(event.get("unit")), text)


def run_journal(args: argparse.Namespace) -> int:
    events = _run(lambda: _open(args.registry).journal(args.unit))
    if not events:
        print("%s has no journal entries yet" % args.registry)
        return 0
    _table([("time", "by", "unit", "event")] + [_event_line(event) for event in events])
    return 0


def _action_adder(actions, parents):
    """The function adding one action of the models command, each taking the registry REG."""

    def action(name, run, help, description):
        parser = actions.add_parser(name, parents=parents, help=help, description=description)
        parser.add_argument("registry", metavar="REG", help="the registry folder")
        parser.set_defaults(run=run)
        return parser

    return action


def _add_adding(action):
    """The add action: a model file as a unit's next version, with its provenance."""
    add = action(
        "add",
        run_add,
        "add a model file as a unit's next version",
        "Read MODEL (a bare record or a monitor file) as `pcatrain monitor` reads it and "
        "keep it in REG (made when missing) as the unit's next version. Promote it to put "
        "it in force.",
    )
    add.add_argument("model", metavar="MODEL", help="the model record or monitor file")
    add.add_argument(
        "--unit", required=True, type=_unit_name, metavar="NAME", help="the unit it models"
    )
    add.add_argument("--note", metavar="TEXT", help="a note kept with the version")
    add.add_argument(
        "--request",
        metavar="REQUEST.json",
        help="the training request the model was trained on, kept with it",
    )
    add.add_argument(
        "--data",
        metavar="PATTERN",
        help="the history files it was trained on (as train --data takes them), whose "
        "SHA-256 is kept",
    )
    add.add_argument(
        "--points",
        type=point_list,
        metavar="A,B,C",
        help="the points of a bare record, in record order",
    )
    add.add_argument(
        "--lags", type=lag_count, metavar="L", help="the lags of a bare record's lagged model"
    )


def _add_the_others(action):
    """The actions that read the registry or promote a version: list, show, promote, diff,
    journal."""
    listing = action(
        "list",
        run_list,
        "list the versions of every unit, or of one",
        "List the versions in REG: unit, number, whether promoted, when and by whom added, "
        "the start of the SHA-256, the model and the note.",
    )
    listing.add_argument("--unit", type=_unit_name, metavar="NAME", help="only this unit")

    show = action(
        "show", run_show, "show a version in full", "Show everything REG records of a version."
    )
    show.add_argument("unit", type=_unit_name, metavar="NAME", help="the unit")
    show.add_argument("version", metavar="VERSION", help="the version's number, or 'promoted'")

    promote = action(
        "promote",
        run_promote,
        "put a version of a unit in force",
        "Promote a version of the unit: a watch that follows the unit takes it up. The "
        "promotion is journaled with the user, the time and the version promoted before.",
    )
    promote.add_argument("unit", type=_unit_name, metavar="NAME", help="the unit")
    promote.add_argument("version", metavar="VERSION", help="the version's number")

    diff = action(
        "diff",
        run_diff,
        "what changed between two versions of a unit",
        "Compare two versions of a unit: the points, components, lags, smoothing, alarm "
        "rule and limits that changed.",
    )
    diff.add_argument("unit", type=_unit_name, metavar="NAME", help="the unit")
    diff.add_argument("first", metavar="A", help="a version's number, or 'promoted'")
    diff.add_argument("second", metavar="B", help="another version's number, or 'promoted'")

    journal = action(
        "journal",
        run_journal,
        "the journal of additions and promotions",
        "List what was done in REG, oldest first: versions added and promoted, when and by whom.",
    )
    journal.add_argument("--unit", type=_unit_name, metavar="NAME", help="only this unit")


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the models command with the command line's subparsers."""
    models = commands.add_parser(
        "models",
        parents=parents,
        help="a registry of each unit's model versions: add, list, show, promote, diff",
        description="Keep the versions of each unit's model in a registry folder REG: each "
        "version's file with its SHA-256, when and by whom it was added, the package version, "
        "the training request's and the data's digests and a note; promote one version per "
        "unit (journaled with the user, the time and the version before), and compare "
        "versions. Writers take turns under a lock.",
    )
    actions = models.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    action = _action_adder(actions, parents)
    _add_adding(action)
    _add_the_others(action)
    return models
