"""One watch put together from one configuration: the composition root of the live monitor.

    unit = UnitConfig(model, "plant_model.json", text, points, "plant.watch")
    config = WatchConfig(unit, 300000, replay=Replay("2020-08-11 00:00:00", 600.0),
                         dashboard=("127.0.0.1", 8090))
    with build_watch(config, module, sinks=[console], signals=Signals()) as watch:
        last = watch.run()    # once `until` is logged; Stopped on SIGINT / SIGTERM

`build_watch` makes every part from the configuration and hands each what it uses: the
`Board`, the `Metrics`, the historian (the watch's own client, `historian.UnitHistorian`, with a
`client` configuration; the module's `get_history_value` otherwise), the `DurableLog`
(LogError when the folder cannot be this watch's), the `Engine` and the `Schedule` from the
log's committed state, the dashboard (`Dashboard`, only with an address: AddressError when it
cannot be served) and the `Watcher` over the sinks: the log first, then those given, then the
metrics and the board. Signals are installed only when given, for the time of `with watch:`.

A new log starts on the replay clock's first instant, or at the last instant of the wall
clock's grid before now; a resumed one after its last logged sample, on its own grid.

A site (`config.site` set, several units) is built by `build_site` from the same parts, one
set per unit (`site.SiteUnit`), all polled by one `site.SiteLoop` through the historian `source`
(PCA_Train with its config, or a shared `historian.HistorianClient`); each unit's log is in
its own folder, and the site holds a lock on the folder of them all.

    with build_site(config, client, sinks_for=lambda unit: [console]) as site:
        site.run()
"""

import os
import time
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

from ..stores.registry import Registry
from ..timeutil import parse_stamp
from .board import Board, sample_entry
from .clock import Grid, ReplayClock, Schedule, WallClock
from .drilldown import DrillDown
from .engine import Engine
from .historian import HistorianClient, UnitHistorian
from .log import DurableLog, LogError, following, identity
from .metrics import Families, Metrics
from .server import AddressError, Dashboard, Listener
from .signals import Signals
from .sinks import Sink
from .site import RETRY, SiteLoop, SiteUnit, Started, version_model
from .values import About, ClientConfig, Follow, Replay, UnitConfig, WatchConfig, WatchState
from .watcher import Historian, Watcher, historian_address

__all__ = [
    "ClientConfig",
    "Follow",
    "Replay",
    "Site",
    "UnitConfig",
    "Watch",
    "WatchConfig",
    "build_site",
    "build_watch",
]
SITE_LOCK = "site.lock"

RECENT_ALARMS = 200  # the alarms a resumed watch shows from its log


class Watch:
    """A watch ready to run (see the module's docstring): `with watch:` installs its signals
    and closes it after; `run()` serves the dashboard and polls."""

    def __init__(
        self,
        config: WatchConfig,
        log: DurableLog,
        board: Board,
        watcher: Watcher,
        server: Optional[Dashboard] = None,
        signals: Optional[Signals] = None,
        client: Optional[HistorianClient] = None,
    ) -> None:
        self.config = config
        self.client = client
        self.log = log
        self.board = board
        self.watcher = watcher
        self.server = server
        self.signals = signals
        self.resumed = log.state.last  # the last sample logged before this watch

    @property
    def last(self) -> Optional[str]:
        """The time stamp of the last sample committed to the log."""
        return self.log.state.last

    def __enter__(self) -> "Watch":
        if self.signals is not None:
            self.signals.install()
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.signals is not None:
            self.signals.restore()
        self.close()

    def run(self, sleep: Callable[[float], Any] = time.sleep, hold: bool = False) -> Optional[str]:
        """Serves the dashboard and polls until `until` is logged; the last sample logged. With
        `hold` and signals, the dashboard stays served after that until a signal stops the
        watch (`Stopped`)."""
        if self.server is not None:
            self.server.start()
        self.watcher.run(sleep)
        while hold and self.server is not None and self.signals is not None:
            self.signals.check()
            sleep(0.2)
        return self.last

    def close(self) -> None:
        if self.server is not None:
            self.server.stop()
            self.server = None
        if self.client is not None:
            self.client.close()
        self.log.close()


def build_watch(
    config: WatchConfig,
    module: Any,
    sinks: Sequence[Sink] = (),
    signals: Optional[Signals] = None,
    monotonic: Callable[[], float] = time.monotonic,
) -> Watch:
    """The watch of `config` following the historian of `module` (PCA_Train with its config,
    or anything with its `get_history_value`), telling `sinks` what it does; `monotonic` is
    the replay clock's time source. LogError or AddressError when it cannot be built."""
    unit = config.unit
    board = Board(About(unit, config.interval_ms, config.replay, config.window))
    metrics = Metrics(unit.model.limits, statistics=unit.model.statistics)
    client = _client(config.client, module)
    historian: Any = (
        Historian(module, unit.points, config.interval_ms)
        if client is None
        else UnitHistorian(client, unit.points, config.interval_ms)
    )
    # Signals that are not given are never installed: their guard holds nothing off.
    stops = signals or Signals()
    listener = (
        None if config.dashboard is None else Listener(config.dashboard, config.allowed_hosts)
    )
    log = None
    try:
        log = DurableLog(unit.state, _identity(config), stops.critical, unit.model.statistics)
        try:
            engine = Engine(unit.model, log.state.engine)
        except ValueError as error:  # a state of another model's stream
            raise LogError("%s is not the state of a watch: %s" % (log.state_path, error)) from None
        schedule = _schedule(config, log.state, monotonic, client)
        board.resume(
            [
                sample_entry(*row, statistics=unit.model.statistics)
                for row in log.recent_samples(config.window)
            ],
            log.recent_alarms(RECENT_ALARMS),
        )
        told = [log, *sinks, metrics, board]
        server = None
        if listener is not None:
            drill = DrillDown(engine, board, historian, schedule.grid)
            server = Dashboard(listener, board, drill, metrics, _teller(told))
    except BaseException:
        if client is not None:
            client.close()
        if log is not None:
            log.close()
        if listener is not None:
            listener.server_close()
        raise
    watcher = Watcher(engine, historian, schedule, told, stops)
    return Watch(config, log, board, watcher, server, signals, client)


def _client(config: Optional[ClientConfig], module: Any) -> Optional[HistorianClient]:
    """The watch's own client of the historian that the module's config names, or None (the
    module's `get_history_value`); AddressError when that config names no host alone."""
    if config is None:
        return None
    try:
        return HistorianClient(
            historian_address(module), timeout=config.timeout, settle=config.settle
        )
    except ValueError as error:
        raise AddressError("the historian's address: %s" % error) from None


def _identity(config: WatchConfig, unit: Optional[UnitConfig] = None) -> Dict[str, Any]:
    unit = unit or config.unit
    follow = unit.follows
    if follow is not None:
        options = {"smoothing": follow.smoothing, "persistence": follow.persistence}
        if follow.pinned is not None:
            options["pinned"] = follow.pinned
        return following(
            "unit %s of the registry %s" % (follow.unit, follow.registry),
            os.path.realpath(follow.registry),
            follow.unit,
            unit.points,
            config.interval_ms,
            options,
        )
    model = unit.model
    return identity(
        unit.model_name,
        unit.model_text,
        unit.points,
        config.interval_ms,
        model.rule.persistence,
        model.rule.lags,
        model.rule.smoothing,
        model.rule.off_delay,
        model.rule.deadband,
    )


def _schedule(
    config: WatchConfig,
    committed: WatchState,
    monotonic: Callable[[], float],
    client: Optional[HistorianClient] = None,
    began: Optional[float] = None,
) -> Schedule:
    """Where the watch begins: after the log's last sample, on the log's grid; or, for a new
    log, at the replay clock's start or at the wall clock's last instant before now; each
    instant is polled the `client`'s settle wait after it (none without a client). A replay
    clock reads that instant at the moment `began` of `monotonic` (None: now), so that the
    units of a site started at different moments share one replay."""
    replay = config.replay
    if committed.grid is not None and committed.next_index is not None:
        grid, next_index = committed.grid, committed.next_index
    else:
        start = parse_stamp(replay.start) if replay else WallClock().now()
        grid = Grid(start if replay else 0.0, config.interval_ms / 1000.0)
        next_index = 0 if replay else grid.last_index_at(start)
    clock = (
        ReplayClock(grid.instant(next_index), replay.speed, monotonic, began)
        if replay
        else WallClock()
    )
    until = None if config.until is None else grid.last_index_at(parse_stamp(config.until))
    settle = 0.0 if client is None else client.settle
    return Schedule(clock, grid, next_index, committed.last, until, settle)


def _teller(sinks: Sequence[Sink]) -> Callable[[BaseException], None]:
    """Tells every sink of a dashboard's request that failed."""

    def failed(error: BaseException) -> None:
        for sink in sinks:
            sink.request_failed(error)

    return failed


class Site:
    """A site ready to run (see the module's docstring): `with site:` installs its signals and
    closes it after; `run()` serves the dashboard and polls its units until each has logged
    `until` (or for ever); `stop()` ends the loop from another thread."""

    def __init__(
        self,
        config: WatchConfig,
        units: Sequence[SiteUnit],
        loop: SiteLoop,
        families: Families,
        lock: Any,
        server: Any = None,
        signals: Optional[Signals] = None,
    ) -> None:
        self.config = config
        self.units = list(units)
        self.loop = loop
        self.families = families
        self.server = server
        self.signals = signals
        self._lock = lock

    def unit(self, name: str) -> SiteUnit:
        """The unit of that name; KeyError when the site has none."""
        for unit in self.units:
            if unit.name == name:
                return unit
        raise KeyError(name)

    def __enter__(self) -> "Site":
        if self.signals is not None:
            self.signals.install()
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.signals is not None:
            self.signals.restore()
        self.close()

    def run(self, sleep: Optional[Callable[[float], Any]] = None) -> None:
        if self.server is not None:
            self.server.start()
        self.loop.run(sleep)

    def stop(self) -> None:
        self.loop.stop()

    def close(self) -> None:
        if self.server is not None:
            self.server.stop()
            self.server = None
        self.loop.close()
        if self._lock is not None:
            lock, self._lock = self._lock, None
            lock.__exit__(None, None, None)


def site_folder(config: WatchConfig) -> str:
    """The folder holding the site's units' logs: that of their folders' common parent."""
    return os.path.commonpath([os.path.abspath(unit.state) for unit in config.units])


def unit_historian(source: Any, points: Sequence[str], interval_ms: int) -> Any:
    """A unit's historian on `source`: PCA_Train's (anything with `get_history_value`) or a
    shared `HistorianClient`."""
    if hasattr(source, "get_history_value"):
        return Historian(source, points, interval_ms)
    return UnitHistorian(source, points, interval_ms)


def build_site(
    config: WatchConfig,
    source: Any,
    sinks_for: Callable[[UnitConfig], Sequence[Sink]] = lambda unit: (),
    signals: Optional[Signals] = None,
    monotonic: Callable[[], float] = time.monotonic,
    retry: float = RETRY,
) -> Site:
    """The site of `config` following the historian `source` (see `unit_historian`), each
    unit telling `sinks_for(unit)` what it does besides its log, metrics and board; `retry`
    the wall seconds before a stopped unit is tried again. LogError when the site's folder
    is held by another site's watch (or cannot be locked); RegistryError for a registry that
    cannot be read."""
    from ..stores.lock import LockBusy, LockFileError, exclusive

    folder = site_folder(config)
    try:
        os.makedirs(folder, exist_ok=True)
        lock = exclusive(os.path.join(folder, SITE_LOCK), wait=0, shown=folder)
        lock.__enter__()
    except (LockBusy, LockFileError) as error:
        raise LogError("%s (another watch of a site runs on it)" % error) from None
    except OSError as error:
        raise LogError("cannot make %s: %s" % (folder, error.strerror or error)) from None
    stops = signals or Signals()
    families = Families(unit=True)
    registries: Dict[str, Registry] = {}
    units = []
    try:
        for unit in config.units:
            registry = None
            if unit.follows is not None:
                path = unit.follows.registry
                registry = registries.get(path) or registries.setdefault(path, Registry(path))
            board = Board(About(unit, config.interval_ms, config.replay, config.window))
            board.update_status(version=unit.version)
            metrics = Metrics(unit.model.limits, families, unit.name, unit.model.statistics)
            metrics.set_version(unit.version)
            starter = _unit_starter(config, unit, source, sinks_for(unit), stops, monotonic)
            units.append(
                SiteUnit(unit, config.interval_ms, board, metrics, starter, registry, retry)
            )
    except BaseException:
        lock.__exit__(None, None, None)
        raise
    loop = SiteLoop(units, stops, monotonic=time.monotonic)
    return Site(config, units, loop, families, lock, None, signals)


def _unit_starter(
    config: WatchConfig,
    unit: UnitConfig,
    source: Any,
    sinks: Sequence[Sink],
    stops: Signals,
    monotonic: Callable[[], float],
) -> Callable[[SiteUnit], Started]:
    """What starts a unit of a site: its log opened (resumed), its engine on the version in
    force, its schedule, its watcher over its sinks; the board shows what the log held the
    first time."""
    historian = unit_historian(source, unit.points, config.interval_ms)
    shown = {"resumed": False}
    began = monotonic()  # the site's replay begins when the site is built

    def start(site_unit: SiteUnit) -> Started:
        log = DurableLog(unit.state, _identity(config, unit), stops.critical)
        try:
            committed = log.state
            model = site_unit.model
            pending: Optional[Tuple[Any, str, int]] = None  # the version to take up at once
            if unit.follows is not None:  # the version in force now
                registry = site_unit.registry
                assert registry is not None, "a unit that follows a registry reads it"
                model, text, number = version_model(registry, unit.follows, unit.points)
                if committed.version != number:
                    pending = (model, text, number)
            same = pending is None
            try:
                engine = Engine(model, committed.engine if same else None)
            except ValueError as error:  # a state of another model's stream
                raise LogError(
                    "%s is not the state of a watch: %s" % (log.state_path, error)
                ) from None
            client = source if isinstance(source, HistorianClient) else None
            schedule = _schedule(config, committed, monotonic, client, began)
            if not shown["resumed"]:
                site_unit.board.resume(
                    [sample_entry(*row) for row in log.recent_samples(config.window)],
                    log.recent_alarms(RECENT_ALARMS),
                )
                shown["resumed"] = True
            told = [log, *sinks, site_unit.metrics, site_unit.board]
            watcher = Watcher(engine, historian, schedule, told, stops)
            watcher.version = committed.version if same else None
            drill = DrillDown(engine, site_unit.board, historian, schedule.grid)
        except BaseException:
            log.close()
            raise

        def retarget(engine: Engine) -> None:
            drill.engine = engine

        return Started(log, watcher, retarget, drill, pending)

    return start
