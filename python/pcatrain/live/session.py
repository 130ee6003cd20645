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
"""

import time
from typing import Any, Callable, Dict, Optional, Sequence

from ..timeutil import parse_stamp
from .board import Board, sample_entry
from .clock import Grid, ReplayClock, Schedule, WallClock
from .drilldown import DrillDown
from .engine import Engine
from .historian import HistorianClient, UnitHistorian
from .log import DurableLog, LogError, identity
from .metrics import Metrics
from .server import AddressError, Dashboard, Listener
from .signals import Signals
from .sinks import Sink
from .values import About, ClientConfig, Replay, UnitConfig, WatchConfig, WatchState
from .watcher import Historian, Watcher, historian_address

__all__ = ["ClientConfig", "Replay", "UnitConfig", "Watch", "WatchConfig", "build_watch"]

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
    metrics = Metrics(unit.model.limits, unit.model.statistics)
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


def _identity(config: WatchConfig) -> Dict[str, Any]:
    unit = config.unit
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
) -> Schedule:
    """Where the watch begins: after the log's last sample, on the log's grid; or, for a new
    log, at the replay clock's start or at the wall clock's last instant before now."""
    replay = config.replay
    if committed.grid is not None and committed.next_index is not None:
        grid, next_index = committed.grid, committed.next_index
    else:
        start = parse_stamp(replay.start) if replay else WallClock().now()
        grid = Grid(start if replay else 0.0, config.interval_ms / 1000.0)
        next_index = 0 if replay else grid.last_index_at(start)
    clock = (
        ReplayClock(grid.instant(next_index), replay.speed, monotonic) if replay else WallClock()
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
