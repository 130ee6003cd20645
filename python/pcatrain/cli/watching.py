"""A watch run from the command line, as `pcatrain watch` and `pcatrain demo --live` run it: the
dashboard's address checked, the console (the alarms on standard output, an outage's beginning
and a dashboard's failed request on standard error, one line each), and the exit status (0 once
`--until` is logged, 130 and 143 when SIGINT and SIGTERM stop it).
"""

import signal
import sys
from typing import IO, Any, Dict, Optional, Tuple

from ..live.sinks import Poll, Sink
from ..live.values import RAISED, AlarmEvent, Outage
from ..monitoring.statistics import name_of
from ..timeutil import format_stamp
from .common import UsageError, line

EXIT_STOPPED: Dict[int, int] = {signal.SIGINT: 130, signal.SIGTERM: 143}


def require_extra(what: str = "the live watch", dashboard: bool = True) -> None:
    """UsageError, naming the `live` extra and how to install it, when a package the watch
    needs is missing."""
    from ..live.setup import LiveUnavailable, require_live

    try:
        require_live(what, dashboard)
    except LiveUnavailable as error:
        raise UsageError(str(error)) from None


def dashboard_address(text: str, remote: bool) -> Tuple[str, int]:
    """(host, port) of --dashboard, on a loopback address unless --remote-dashboard: a name
    counts as loopback only when every address it resolves to is one."""
    from ..live.hosts import AddressError, is_address, is_loopback, parse_address, resolve

    try:
        host, port = parse_address(text)
        if remote:
            return host, port
        addresses = [host] if is_address(host) else resolve(host)
    except AddressError as error:
        raise UsageError("--dashboard %s" % error) from None
    outside = [address for address in addresses if not is_loopback(address)]
    if outside:
        also = "" if outside == [host] else " (%s resolves to %s)" % (host, ", ".join(outside))
        raise UsageError(
            "--dashboard %s is not a loopback address%s; the dashboard has no login, so serving "
            "it to the network needs --remote-dashboard" % (text, also)
        )
    return host, port


def alarm_line(event: AlarmEvent) -> str:
    """The console's line of an alarm's raise or clearing."""
    name = name_of(event.statistic)
    if event.kind == RAISED:
        leading = ", ".join("%s %.0f%%" % (point, 100 * share) for point, share in event.leading)
        # An alarm read back from the log may have no limit (null in its line).
        limit = "none" if event.limit is None else "%.4g" % event.limit
        return "alarm   %-3s raised  %s  %.4g above its limit %s; leading: %s" % (
            name,
            event.raised,
            event.peak,
            limit,
            leading,
        )
    return "alarm   %-3s cleared %s  raised %s, peak %.4g" % (
        name,
        event.cleared,
        event.raised,
        event.peak,
    )


class Console(Sink):
    """The watch on the terminal (see the module's docstring); `historian` is the address the
    outages name."""

    def __init__(
        self,
        historian: str,
        out: Optional[IO[str]] = None,
        err: Optional[IO[str]] = None,
        unit: Optional[str] = None,
    ) -> None:
        self.historian = historian
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        # A site's lines begin with the unit's name.
        self.prefix = "" if unit is None else "%s  " % unit
        self.about = "" if unit is None else "unit %s: " % unit

    def polled(self, poll: Poll) -> None:
        if poll.switch is not None:
            switch = poll.switch
            print(
                "%sversion %d in force from %s (promoted %s by %s)"
                % (self.prefix, switch.version, switch.first, switch.promoted, switch.by)
                if switch.promoted is not None
                else "%sversion %d in force from %s" % (self.prefix, switch.version, switch.first),
                file=self.out,
                flush=True,
            )
        for event in poll.step.events:
            print(self.prefix + alarm_line(event), file=self.out, flush=True)

    def outage_began(self, outage: Outage) -> None:
        print(
            line(
                "%sthe historian at %s fails (%s); no data since %s, retrying"
                % (self.about, self.historian, outage.error, outage.since)
            ),
            file=self.err,
            flush=True,
        )

    def request_failed(self, error: BaseException) -> None:
        self.err.write(
            line("the dashboard's request failed: %s: %s" % (type(error).__name__, error)) + "\n"
        )
        self.err.flush()


def describe(watch: Any) -> str:
    """The lines a watch starts with: the model and the historian, the clock, the log and the
    dashboard's addresses."""
    config = watch.config
    unit = config.unit
    schedule = watch.watcher.schedule
    lines = [
        "Watching %d points with %s (%s) on the historian at %s, every %g s"
        % (
            unit.model.n,
            unit.model_name,
            unit.model.dimension_text(),
            watch.watcher.historian.address,
            schedule.grid.step,
        )
    ]
    if config.replay is not None:
        lines.append(
            "  replay clock  from %s at %gx"
            % (format_stamp(schedule.clock.start), config.replay.speed)
        )
    resuming = "" if watch.resumed is None else " (resuming after %s)" % watch.resumed
    lines.append("  log           %s%s" % (unit.state, resuming))
    if watch.server is not None:
        lines.append("  dashboard     %s" % watch.server.url)
        lines.append("  metrics       %smetrics" % watch.server.url)
    return "\n".join(lines)


def run_watch(config: Any, module: Any, hold: bool = False) -> int:
    """Runs the watch of `config` (a `pcatrain.live.session.WatchConfig`) on the historian of
    `module` with its console, and returns its exit status; UsageError when it cannot start.
    With `hold`, the dashboard stays served once `until` is logged, until SIGINT or SIGTERM."""
    from ..live.log import LogError
    from ..live.server import AddressError
    from ..live.session import build_watch
    from ..live.signals import Signals, Stopped
    from ..live.watcher import historian_address

    try:
        watch = build_watch(config, module, [Console(historian_address(module))], Signals())
    except AddressError as error:
        raise UsageError(str(error)) from None
    except LogError as error:
        raise UsageError("--state %s" % error) from None
    try:
        with watch:
            print(describe(watch), flush=True)
            last = watch.run(hold=hold and config.dashboard is not None)
    except Stopped as stop:
        print(
            line(
                "stopped by %s; the log in %s ends at %s"
                % (stop, config.unit.state, watch.last or "its start")
            ),
            file=sys.stderr,
            flush=True,
        )
        return EXIT_STOPPED.get(stop.signum, 128 + stop.signum)
    print("Watch ended: %s logged up to %s" % (config.unit.state, last), flush=True)
    return 0


def describe_site(site: Any, historian: str) -> str:
    """The lines a site's watch starts with: its units, the historian, the clock, the logs'
    folder and the dashboard's addresses."""
    from ..live.session import site_folder

    config = site.config
    lines = [
        "Watching the %d units of %s on the historian at %s, every %g s"
        % (len(config.units), config.site, historian, config.interval_ms / 1000.0)
    ]
    for unit in config.units:
        lines.append(
            "  %-12s %d points, %s (K = %d)"
            % (unit.name, len(unit.points), unit.model_name, unit.model.parameters.k)
        )
    if config.replay is not None:
        lines.append("  replay clock  from %s at %gx" % (config.replay.start, config.replay.speed))
    lines.append("  logs          %s" % site_folder(config))
    if site.server is not None:
        lines.append("  overview      %s" % site.server.url)
        lines.append("  metrics       %smetrics" % site.server.url)
    return "\n".join(lines)


def run_site_watch(config: Any, zorv: str) -> int:
    """Runs the site of `config` on the historian at `zorv` (one pooled client for all its
    units, with the timeout and settle wait of `config.client`) with a console per unit; its
    exit status. UsageError when it cannot start."""
    from ..live.historian import HistorianClient
    from ..live.log import LogError
    from ..live.server import AddressError
    from ..live.session import build_site, site_folder
    from ..live.signals import Signals, Stopped
    from ..stores.registry import RegistryError

    try:
        client = HistorianClient(zorv, timeout=config.client.timeout, settle=config.client.settle)
    except ValueError as error:
        raise UsageError("the historian's address: %s" % error) from None
    try:
        try:
            site = build_site(
                config, client, lambda unit: [Console(zorv, unit=unit.name)], Signals()
            )
        except AddressError as error:
            raise UsageError(str(error)) from None
        except (LogError, RegistryError) as error:
            raise UsageError("--state %s" % error) from None
        try:
            with site:
                print(describe_site(site, zorv), flush=True)
                site.run()
        except Stopped as stop:
            print(
                line(
                    "stopped by %s; the logs in %s end at %s"
                    % (stop, site_folder(config), _ends(site))
                ),
                file=sys.stderr,
                flush=True,
            )
            return EXIT_STOPPED.get(stop.signum, 128 + stop.signum)
    finally:
        client.close()
    print("Watch ended: %s logged up to %s" % (site_folder(config), _ends(site)), flush=True)
    return 0


def _ends(site: Any) -> str:
    """Where each unit's log ends, as one line."""
    return ", ".join(
        "%s %s" % (unit.name, unit.board.status().last_sample or "at its start")
        for unit in site.units
    )
