"""The units of a site in one loop: each polled in its own step, none stopping the others.

A `SiteUnit` is one unit as the site runs it: its board and metrics (made once, so that the
page shows the unit whatever becomes of it) and, once it has started, its durable log and
its `Watcher`. `SiteLoop.run()` steps every unit that is due, one after another, and sleeps
until the next is:

- a unit that cannot start (its log refused, its registry unreadable) is shown stopped with
  the reason and tried again `retry` seconds later;
- a unit whose historian fails (an outage, a point that fails) backs off on its own, as a
  single watch does, while the others poll on;
- anything else a unit's poll meets stops that unit (its log is closed and opened again at
  the next try, which resumes after its last committed sample);
- a unit that follows a registry looks at its promotion before each poll (one `stat` while
  nothing changed) and takes up a newly promoted version at that poll: the log records the
  version from the poll's first sample on, and the stream starts afresh on the new model. A
  version that cannot monitor the unit's points stops the unit until another is promoted.

SIGINT and SIGTERM (`Stopped`) end the whole loop, between two units' steps or at the end of
a poll's record, as they end a single watch.
"""

import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ..stores.registry import Registry, RegistryError
from .board import Board
from .engine import Engine
from .historian import HistorianFault
from .metrics import Metrics
from .signals import Signals, Stopped
from .values import About, Follow, ModelSwitch, UnitConfig, check_points
from .watcher import MAX_CHUNK, MIN_POLL, Watcher

RETRY = 30.0  # wall seconds before a unit that is stopped is tried again
LONGEST_SLEEP = 1.0  # wall seconds the loop sleeps at most, to look at the signals

# The tile's states, most urgent first.
STOPPED, OUTAGE, UNACKNOWLEDGED, ALARM, NORMAL = (
    "stopped",
    "outage",
    "unacknowledged",
    "alarm",
    "normal",
)


class VersionError(ValueError):
    """A registry's version that cannot monitor a unit; `field` is what of the unit's is
    wrong: "version" (none promoted, or unknown), "model" (its file), or "points"."""

    def __init__(self, message: str, field: str = "version") -> None:
        super().__init__(message)
        self.field = field


def version_model(
    registry: Registry, follow: Follow, points: Sequence[str], version: Optional[int] = None
) -> Tuple[Any, str, int]:
    """(model, text, version) of the unit's version (`version`, else the pinned one, else the
    promoted one), applied with the unit's smoothing and persistence, its points set.
    VersionError (a RegistryError or ValueError's message) when it cannot monitor them."""
    from ..monitoring.model import Model

    if version is None:
        version = follow.pinned
    try:
        if version is None:
            promotion = registry.promoted(follow.unit)
            if promotion is None:
                raise VersionError(
                    "%s has no promoted version of unit %s (pcatrain models promote)"
                    % (registry.path, follow.unit)
                )
            version = promotion.version
        number = registry.resolve(follow.unit, version)
        recorded = registry.version(follow.unit, number)
    except RegistryError as error:
        raise VersionError(str(error)) from None
    try:
        text = registry.model_text(follow.unit, number)
        model = Model.from_text(text, recorded.model["points"], recorded.model["lags"], kept=False)
        if follow.smoothing is not None or follow.persistence is not None:
            model = model.configured(follow.smoothing, follow.persistence)
    except (RegistryError, ValueError) as error:
        raise VersionError("version %d: %s" % (number, error), "model") from None
    try:
        check_points(model, points)
        return model.replace(points=tuple(points)), text, number
    except ValueError as error:
        raise VersionError("version %d: %s" % (number, error), "points") from None


class Started:
    """What a unit is made of once started: its `log`, its `watcher`, what is told of a new
    version (`retarget(engine)`), its `drill` (the drill-down), and the (model, text,
    version) to take up at once (`pending`: the version in force is not the log's), or None."""

    def __init__(
        self,
        log: Any,
        watcher: Watcher,
        retarget: Callable[[Engine], None],
        drill: Any = None,
        pending: Optional[Tuple[Any, str, int]] = None,
    ) -> None:
        self.log = log
        self.watcher = watcher
        self.retarget = retarget
        self.drill = drill
        self.pending = pending

    def close(self) -> None:
        self.log.close()


class SiteUnit:
    """One unit of a site (see the module's docstring). `start()` makes its log and watcher
    (LogError, VersionError or OSError when it cannot); `registry` is the registry a unit
    that follows one reads; `monotonic` the wall clock of its retries."""

    def __init__(
        self,
        config: UnitConfig,
        interval_ms: int,
        board: Board,
        metrics: Metrics,
        start: Callable[["SiteUnit"], Started],
        registry: Optional[Registry] = None,
        retry: float = RETRY,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        self.config = config
        self.interval_ms = interval_ms
        self.name = config.name
        self.board = board
        self.metrics = metrics
        self.registry = registry
        self.retry = retry
        self._start = start
        self._monotonic = monotonic
        self.started: Optional[Started] = None
        self.stopped: Optional[str] = None
        self.ready_at = monotonic()
        # The promotion last looked at: nothing more is read while it stays in force.
        self.promotion: Any = None
        self.model = config.model
        self.version = config.version

    @property
    def follows(self) -> Optional[Follow]:
        """The registry followed by its promotions (None: a model file, or a pinned version)."""
        follow = self.config.follows
        return follow if follow is not None and follow.pinned is None else None

    @property
    def watcher(self) -> Optional[Watcher]:
        return None if self.started is None else self.started.watcher

    def done(self) -> bool:
        """Whether the unit has logged its last instant (or is stopped: it has none now)."""
        watcher = self.watcher
        return self.stopped is not None or (watcher is not None and watcher.schedule.done())

    def step(self) -> None:
        """Starts the unit, takes up a promoted version, or polls it: what is due now."""
        now = self._monotonic()
        if self.started is None:
            try:
                self.started = self._start(self)
            except (ValueError, OSError) as error:  # LogError and VersionError are ValueErrors
                self._stop(str(error), now)
                return
            self.promotion = None if self.follows is None else self._promotion()
            self._resume()
            if self.started.pending is not None:
                self.take_up(*self.started.pending)
        if self.follows is not None and not self._follow(now):
            return
        watcher = self.started.watcher
        try:
            logged = watcher.poll()
        except HistorianFault as fault:
            self.ready_at = now + watcher._fault(fault)
            return
        except Stopped:
            raise
        except Exception as error:  # the unit's own fault: the others poll on
            self.close()
            self._stop("%s: %s" % (type(error).__name__, error), now)
            return
        if logged:
            watcher._recovered()
            self.metrics.set_version(self.version)
        due = watcher.schedule.due(MAX_CHUNK)
        if due is not None and due[1] - due[0] + 1 >= MAX_CHUNK:
            self.ready_at = now  # a backlog: on at the next round
        else:
            ahead = watcher.schedule.wall_seconds_ahead()
            self.ready_at = now + max(MIN_POLL, ahead)

    def _resume(self) -> None:
        self.stopped = None
        self.board.update_status(stopped=None, version=self.version)

    def _stop(self, reason: str, now: float) -> None:
        self.stopped = reason
        self.ready_at = now + self.retry
        self.board.update_status(stopped=reason)

    def _followed(self) -> Tuple[Registry, Follow]:
        """The registry and the unit there that this unit follows (it must follow one)."""
        registry, follow = self.registry, self.config.follows
        assert registry is not None and follow is not None, "%s follows no registry" % self.name
        return registry, follow

    def _promotion(self) -> Any:
        registry, follow = self._followed()
        try:
            return registry.promoted(follow.unit)
        except RegistryError:
            return None

    def _follow(self, now: float) -> bool:
        """Takes up the version promoted since the last look; whether the unit polls now."""
        registry, follow = self._followed()
        try:
            changed = registry.promotion_changed(follow.unit, self.promotion)
        except RegistryError as error:
            self._stop(str(error), now)
            return False
        if not changed:
            if self.stopped is not None:
                self.ready_at = now + self.retry
                return False
            return True
        self.promotion = self._promotion()
        if self.promotion is None or self.promotion.version == self.version:
            if self.stopped is not None:
                self._resume()
            return True
        try:
            model, text, version = version_model(registry, follow, self.config.points)
        except VersionError as error:
            self._stop(str(error), now)
            return False
        self.take_up(model, text, version)
        return True

    def take_up(self, model: Any, text: str, version: int) -> None:
        """Monitors with the model of a registry's `version` from the next poll on."""
        import hashlib

        engine = Engine(model)
        promotion = self.promotion
        switch = ModelSwitch(
            version,
            hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "",
            promotion.at if promotion is not None else None,
            promotion.by if promotion is not None else None,
            self.version,
        )
        assert self.started is not None
        self.started.watcher.take_up(engine, version, switch)
        self.started.retarget(engine)
        self.model, self.version = model, version
        about = self.board.about
        self.board.change_about(
            About(
                _with_model(about.unit, model, version),
                about.interval_ms,
                about.replay,
                about.window,
            )
        )
        self.metrics.set_limits(model.limits)
        self._resume()

    def close(self) -> None:
        if self.started is not None:
            started, self.started = self.started, None
            started.close()

    def tile(self) -> Dict[str, Any]:
        """The overview's tile of the unit: its name, state, version in force, last sample
        and active alarms, and why it is stopped or the historian fails."""
        status = self.board.status()
        active = [event for event in self.board.alarms() if event.cleared is None]
        if self.stopped is not None:
            state = STOPPED
        elif status.outage is not None:
            state = OUTAGE
        elif active:
            state = ALARM
        else:
            state = NORMAL
        return {
            "name": self.name,
            "state": state,
            "version": self.version,
            "model": self.board.about.unit.model_name,
            "points": len(self.config.points),
            "last_sample": status.last_sample,
            "active_alarms": [event.to_dict() for event in active],
            "stopped": self.stopped,
            "outage": None if status.outage is None else status.outage.to_dict(),
        }


def _with_model(unit: UnitConfig, model: Any, version: int) -> UnitConfig:
    import dataclasses

    follow = unit.follows
    name = unit.model_name if follow is None else version_name(follow, version)
    return dataclasses.replace(unit, model=model, model_name=name, version=version)


def version_name(follow: Follow, version: int) -> str:
    """How the page names a registry's version of a unit's model."""
    return "%s version %d" % (follow.unit, version)


class SiteLoop:
    """The loop of a site over its units (see the module's docstring); `signals` stop it, and
    so does `stop()` from another thread (after the unit being stepped)."""

    def __init__(
        self,
        units: Sequence[SiteUnit],
        signals: Optional[Signals] = None,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        self.units: List[SiteUnit] = list(units)
        self.signals = signals or Signals()
        self._monotonic = monotonic
        self._stopping = threading.Event()
        self.rounds = 0

    def done(self) -> bool:
        return all(unit.done() for unit in self.units) and any(
            unit.stopped is None for unit in self.units
        )

    def stop(self) -> None:
        self._stopping.set()

    def run(self, sleep: Optional[Callable[[float], Any]] = None) -> None:
        """Steps the units that are due until every one has logged `until` (or for ever)."""
        wait = sleep or self._stopping.wait
        while not self._stopping.is_set() and not self.done():
            self.signals.check()
            now = self._monotonic()
            for unit in self.units:
                if unit.ready_at <= now:
                    self.signals.check()
                    unit.step()
                    if self._stopping.is_set():
                        return
            self.rounds += 1
            soonest = min(unit.ready_at for unit in self.units) - self._monotonic()
            if soonest > 0:
                wait(min(soonest, LONGEST_SLEEP))

    def close(self) -> None:
        for unit in self.units:
            unit.close()
