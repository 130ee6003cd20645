"""`pcatrain demo`: training and monitoring against the simulated plant, end to end.

The demo serves the simulated plant on a free loopback address, trains with `clearmain` and
`main` on the built-in sample request, then trains a model of the plant's eleven continuous
points on three normal days and monitors a later day on which one point steps.
"""

import os
from typing import Any, List, Optional, Tuple

from ..host.sample import SAMPLE_POINTS, sample_request
from .common import UsageError, check_files, check_writable
from .options import add_plant, add_timeout, positive_number


def _day(stamp: str) -> str:
    """The date of a "YYYY-MM-DD HH:MM:SS" stamp."""
    return stamp.split(" ")[0]


def _clock(stamp: str) -> str:
    """The time of day of a "YYYY-MM-DD HH:MM:SS" stamp."""
    return stamp.split(" ")[1]


def demo_title(points: List[str]) -> str:
    from ..sim import scenario

    return "PCA model of the plant's %d points for monitoring (clearmain, %s to %s)" % (
        len(points),
        _day(scenario.TRAINING[0]),
        _day(scenario.TRAINING[1]),
    )


def _announce_fault() -> None:
    from ..sim.scenario import FAULT

    tag, kind, size, stamp = FAULT
    print("Fault on the simulated plant: a %s of %+g on %s from %s" % (kind, size, tag, stamp))


def _train_plant_model(module: Any, plant_out: str) -> Tuple[str, List[str]]:
    """Trains the scenario's monitoring model with clearmain, writes it to `plant_out` and
    prints its summary; (record text, points)."""
    from ..sim import scenario
    from .training import train_and_report

    points = scenario.plant_points()
    text = train_and_report(
        module, scenario.training_request(), points, False, plant_out, demo_title(points)
    )
    return text, points


def demo_monitoring(module: Any, record_text: str, points: List[str], chart: Optional[str]) -> None:
    """Monitors the demo's day, fetched from the simulated historian with the module's
    get_history_value, prints the summary and writes the chart."""
    from ..monitoring.model import Model
    from ..sim.scenario import ALARM_RULE, DAY, FAULT, INTERVAL_MS
    from .inputs import fetch_history
    from .report import fault_row, report

    tag, kind, size, stamp = FAULT
    _announce_fault()
    model = Model.from_record(record_text, points=points).configured(**ALARM_RULE)
    samples, times = fetch_history(module, points, ",".join(DAY), INTERVAL_MS)
    result = model.monitor(samples, times=times)
    report(
        result,
        fault_row(stamp, times),
        chart=chart,
        title="Simulated plant, %s: %s %+g on %s from %s"
        % (_day(DAY[0]), kind, size, tag, _clock(stamp)),
    )


def demo_outputs(args: Any) -> Tuple[str, str]:
    """The demo's monitoring model file and chart: the options, or beside --out."""
    folder = os.path.dirname(args.out) if args.out else ""
    out = args.plant_out or os.path.join(folder, "plant_model.json")
    chart = args.chart or os.path.join(folder, "chart.png")
    return out, chart


def demo_live(args: Any, module: Any) -> int:
    """Trains the demo's monitoring model and watches the day of its fault on the replay clock,
    to its last sample, with the dashboard served until interrupted. Without --state the log
    lives in a temporary folder, removed when the demo ends."""
    import shutil
    import tempfile

    from ..live.session import UnitConfig, WatchConfig
    from ..live.values import Replay
    from ..monitoring.model import Model
    from ..sim.scenario import ALARM_RULE, DAY, INTERVAL_MS
    from .watching import dashboard_address, run_watch

    address = dashboard_address(args.dashboard, remote=False)
    plant_out, _ = demo_outputs(args)
    text, points = _train_plant_model(module, plant_out)
    print()
    _announce_fault()
    state = args.state or tempfile.mkdtemp(prefix="pcatrain-demo-watch-")
    try:
        model = Model.from_record(text, points=points).configured(**ALARM_RULE)
        unit = UnitConfig(model, os.path.basename(plant_out), text, tuple(points), state)
        config = WatchConfig(
            (unit,),
            INTERVAL_MS,
            replay=Replay(DAY[0], args.speed),
            until=DAY[1],
            dashboard=address,
        )
        print(
            "The day is replayed to %s; the dashboard stays up until Ctrl-C" % _clock(DAY[1]),
            flush=True,
        )
        return run_watch(config, module, hold=True)
    finally:
        if not args.state:
            shutil.rmtree(state, ignore_errors=True)


def run(args: Any) -> int:
    from ..host.siblings import make_config
    from ..sim.scenario import faulty_plant
    from ..sim.server import PlantServer
    from .report import check_chart
    from .training import load, train_and_report
    from .watching import require_extra

    if args.live:
        require_extra("demo --live")
    plant_out, chart = demo_outputs(args)
    check_files(
        outputs=[
            ("--out", args.out),
            ("--raw-out", args.raw_out),
            ("--plant-out", plant_out),
            ("--chart", chart),
        ]
    )
    for path in (args.out, args.raw_out, plant_out):
        if path:
            check_writable(path)
    check_chart(chart)
    try:
        plant = faulty_plant(args.seed)
        server = PlantServer(plant, host=args.host, quoted=args.quoted)
    except (OSError, ValueError) as error:
        raise UsageError("cannot start the simulated plant: %s" % error) from None
    with server:
        print(
            "Simulated plant serving the historian and the cleaning service on %s" % server.base_url
        )
        # The demo always trains on the simulated plant; a host smote is used where present.
        module = load(make_config(server.zorv_ip, server.clean_ip, timeout=args.timeout))
        if args.live:
            print()
            return demo_live(args, module)
        request = sample_request()
        points = list(SAMPLE_POINTS)
        print()
        train_and_report(module, request, points, raw=False, out=args.out)
        print()
        train_and_report(module, request, points, raw=True, out=args.raw_out)
        print()
        text, plant_points = _train_plant_model(module, plant_out)
        print()
        demo_monitoring(module, text, plant_points, chart)
        return 0


def add_parser(commands: Any, parents: Any) -> Any:
    """Registers the demo command with the command line's subparsers."""
    demo = commands.add_parser(
        "demo",
        parents=parents,
        help="train on the built-in sample request against the simulated plant",
        description="Start the simulated plant's services on a free loopback address, give "
        "PCA_Train a config pointing at them and the default smote, train with clearmain on the "
        "built-in sample request and with main on the same points, and print summaries; then "
        "train a model of the plant's eleven points and monitor a later day on which one point "
        "steps, print the monitoring summary and write the control chart.",
    )
    demo.add_argument(
        "--out",
        default="model.json",
        help="file for the clearmain model record (default: %(default)s)",
    )
    demo.add_argument("--raw-out", metavar="FILE", help="also write the main model record to FILE")
    demo.add_argument(
        "--plant-out",
        metavar="FILE",
        help="file for the monitoring model of the plant's eleven points "
        "(default: plant_model.json beside --out)",
    )
    demo.add_argument(
        "--chart", metavar="FILE", help="the control chart (default: chart.png beside --out)"
    )
    live = demo.add_argument_group("live monitoring (--live)")
    live.add_argument(
        "--live",
        action="store_true",
        help="train the monitoring model, then watch the day of the fault with the "
        "replay clock and serve the live dashboard until Ctrl-C",
    )
    live.add_argument(
        "--speed",
        type=positive_number,
        default=600.0,
        metavar="X",
        help="the replay clock's speed (default: %(default)g, a day in 2.4 minutes)",
    )
    live.add_argument(
        "--dashboard",
        default="127.0.0.1:8090",
        metavar="HOST:PORT",
        help="loopback address of the dashboard (default: %(default)s)",
    )
    live.add_argument(
        "--state",
        metavar="DIR",
        help="folder of the watch's log (default: a temporary folder, removed at the end)",
    )
    add_plant(demo)
    add_timeout(demo)
    demo.set_defaults(run=run)
    return demo
