"""The values that cross the live monitor's modules, each frozen: an alarm's event, an outage
of the historian, the engine's and the watch's committed state, a watch's configuration, and
what the dashboard shows of a watch. Those kept in a file or sent over HTTP have `to_dict`,
whose form is the file's or the answer's, and those read back have `from_dict`, which refuses
what they cannot be.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Mapping, NoReturn, Optional, Sequence, Tuple, Union

from ..monitoring.statistics import is_statistic_name
from ..timeutil import format_stamp, parse_stamp
from .clock import Grid

if TYPE_CHECKING:  # what the monitoring carries is read only with a state
    from ..monitoring.joint import JointStreamState
    from ..monitoring.stream import StreamState

RAISED, CLEARED = "raised", "cleared"


def _refuse(what: str, why: str) -> NoReturn:
    raise ValueError("not %s: %s" % (what, why))


def _is_stamp(value: Any) -> bool:
    """True for a "YYYY-MM-DD HH:MM:SS" time stamp written as the log writes it."""
    try:
        return isinstance(value, str) and format_stamp(parse_stamp(value)) == value
    except (ValueError, OverflowError):
        return False


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _leading_pair(pair: Any) -> bool:
    return (
        isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str) and _number(pair[1])
    )


@dataclass(frozen=True)
class AlarmEvent:
    """An alarm as one report tells it: `kind` RAISED when it is raised (`cleared` None, `peak`
    its value then) or CLEARED when it clears (`cleared` the first sample without it, `peak` the
    highest value of the whole alarm). `raised` is the time stamp of the raising sample, `limit`
    the statistic's limit and `leading` the points [(point, share), ...] leading at the raise."""

    kind: str
    statistic: str
    raised: str
    cleared: Optional[str]
    peak: float
    limit: Optional[float]
    leading: Tuple[Tuple[str, float], ...]

    def __post_init__(self) -> None:
        if self.kind not in (RAISED, CLEARED):
            _refuse("an alarm event", "its kind is %r" % (self.kind,))
        if (self.kind == RAISED) != (self.cleared is None):
            _refuse("an alarm event", "a %s alarm cleared at %r" % (self.kind, self.cleared))

    @property
    def time(self) -> str:
        """When the report happened: the raise, or the clearing."""
        return self.raised if self.cleared is None else self.cleared

    @property
    def key(self) -> Tuple[str, str]:
        """What names the alarm among all (both of its reports share it)."""
        return self.statistic, self.raised

    def to_dict(self) -> Dict[str, Any]:
        return {
            "statistic": self.statistic,
            "raised": self.raised,
            "cleared": self.cleared,
            "peak": self.peak,
            "limit": self.limit,
            "leading": [[point, share] for point, share in self.leading],
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "AlarmEvent":
        """The event of a line of alarms.jsonl (its kind is whether it is cleared)."""
        what = "an alarm event"
        if not isinstance(data, dict):
            _refuse(what, "a %s" % type(data).__name__)
        keys = ("statistic", "raised", "cleared", "peak", "limit", "leading")
        missing = [key for key in keys if key not in data]
        if missing:
            _refuse(what, "it lacks %s" % ", ".join(missing))
        if not is_statistic_name(data["statistic"]):
            _refuse(what, "its statistic is %r" % (data["statistic"],))
        stamps = (data["raised"], data["cleared"])
        if not isinstance(stamps[0], str) or not isinstance(stamps[1], (str, type(None))):
            _refuse(what, "its times are %r" % (stamps,))
        if not _number(data["peak"]) or not (data["limit"] is None or _number(data["limit"])):
            _refuse(what, "its peak and limit are %r" % ((data["peak"], data["limit"]),))
        leading = data["leading"]
        if not isinstance(leading, list) or not all(
            isinstance(pair, list)
            and len(pair) == 2
            and isinstance(pair[0], str)
            and _number(pair[1])
            for pair in leading
        ):
            _refuse(what, "its leading points are %r" % (leading,))
        return cls(
            RAISED if data["cleared"] is None else CLEARED,
            data["statistic"],
            data["raised"],
            data["cleared"],
            data["peak"],
            data["limit"],
            tuple((point, share) for point, share in leading),
        )


@dataclass(frozen=True)
class Outage:
    """The historian failing: `since` the last sample logged before (or "the start"), `error`
    what the first failing poll met, `began` the clock's time when it began."""

    since: str
    error: str
    began: str

    def to_dict(self) -> Dict[str, str]:
        return {"since": self.since, "error": self.error, "began": self.began}


@dataclass(frozen=True)
class EngineState:
    """What the engine carries from poll to poll: its stream's state (`Stream.state`) and the
    alarms in force, in the order they were raised."""

    stream: Union["StreamState", "JointStreamState"]
    active: Tuple[AlarmEvent, ...] = ()

    def to_dict(self) -> Dict[str, Any]:
        return {
            "stream": self.stream.to_dict(),
            "active": {event.statistic: event.to_dict() for event in self.active},
        }

    @classmethod
    def from_dict(cls, data: Any) -> "EngineState":
        from ..monitoring.stream import StreamState

        if not isinstance(data, dict) or not all(
            isinstance(data.get(key), dict) for key in ("stream", "active")
        ):
            _refuse("the state of an engine", "it lacks its stream or its alarms in force")
        active = tuple(AlarmEvent.from_dict(event) for event in data["active"].values())
        if [event.statistic for event in active] != list(data["active"]) or any(
            event.kind != RAISED for event in active
        ):
            _refuse("the state of an engine", "its alarms in force are %r" % (data["active"],))
        stream = data["stream"]
        if "members" in stream:
            from ..monitoring.joint import JointStreamState

            return cls(JointStreamState.from_dict(stream), active)
        return cls(StreamState.from_dict(stream), active)


@dataclass(frozen=True)
class WatchState:
    """What a watch's log commits: `last` the time stamp of the last sample logged (None before
    the first) and, once a poll is committed, the sampling `grid`, the index of the next instant
    to fetch and the engine's state. A unit that follows a registry also commits the
    `version` its engine monitors with."""

    last: Optional[str] = None
    grid: Optional[Grid] = None
    next_index: Optional[int] = None
    engine: Optional[EngineState] = None
    version: Optional[int] = None

    def __post_init__(self) -> None:
        given = [part is not None for part in (self.grid, self.next_index, self.engine)]
        if any(given) and not all(given):
            _refuse("the state of a watch", "a grid, the next instant and an engine go together")

    def to_dict(self) -> Dict[str, Any]:
        data: Dict[str, Any] = {"last": self.last}
        if self.grid is not None and self.engine is not None:
            data.update(
                grid=self.grid.to_dict(), next=self.next_index, engine=self.engine.to_dict()
            )
        if self.version is not None:
            data["version"] = self.version
        return data

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "WatchState":
        what = "the state of a watch"
        last = data.get("last")
        if last is not None and not _is_stamp(last):
            _refuse(what, "its last sample is %r" % (last,))
        version = data.get("version")
        if version is not None and (
            isinstance(version, bool) or not isinstance(version, int) or version < 1
        ):
            _refuse(what, "its model's version is %r" % (version,))
        if data.get("grid") is None:
            return cls(last, version=version)
        next_index = data.get("next")
        if isinstance(next_index, bool) or not isinstance(next_index, int):
            _refuse(what, "its next instant is %r" % (next_index,))
        grid = Grid.from_dict(data["grid"])
        # The next instant follows the last sample logged: any other would leave a gap in the
        # log, or fetch samples it holds already.
        if last is None:
            _refuse(what, "it has a next instant but no last sample")
        try:
            following = grid.index_of(parse_stamp(last)) + 1
        except ValueError:
            _refuse(what, "its last sample %s is not on its sampling grid" % last)
        if next_index != following:
            _refuse(
                what,
                "its next instant is %d where %d follows its last sample %s"
                % (next_index, following, last),
            )
        return cls(last, grid, next_index, EngineState.from_dict(data.get("engine")), version)


@dataclass(frozen=True)
class ModelSwitch:
    """A unit that follows a registry taking up a version: the `version` and the SHA-256 of
    its model file, the time stamp of the `first` sample it monitors, and the promotion it
    came with (when `promoted` and by whom; both None for a pinned version) and the version
    in force before (`previous`, None at the log's start)."""

    version: int
    sha256: str
    first: str
    promoted: Optional[str] = None
    by: Optional[str] = None
    previous: Optional[int] = None

    def to_dict(self) -> Dict[str, Any]:
        return {
            "version": self.version,
            "sha256": self.sha256,
            "first": self.first,
            "promoted": self.promoted,
            "by": self.by,
            "previous": self.previous,
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "ModelSwitch":
        what = "a model's switch"
        if not isinstance(data, dict):
            _refuse(what, "a %s" % type(data).__name__)
        version, previous = data.get("version"), data.get("previous")
        for number in (version, previous):
            if number is not None and (isinstance(number, bool) or not isinstance(number, int)):
                _refuse(what, "its versions are %r" % ((version, previous),))
        if version is None or not _is_stamp(data.get("first")):
            _refuse(what, "it lacks its version or the time stamp of its first sample")
        if not isinstance(data.get("sha256"), str):
            _refuse(what, "its SHA-256 is %r" % (data.get("sha256"),))
        return cls(
            version, data["sha256"], data["first"], data.get("promoted"), data.get("by"), previous
        )


@dataclass(frozen=True)
class Replay:
    """The replay clock of a watch: it starts at the time stamp `start` and runs `speed` times
    faster than the wall clock."""

    start: str
    speed: float

    def to_dict(self) -> Dict[str, Any]:
        return {"from": self.start, "speed": self.speed}


@dataclass(frozen=True)
class Follow:
    """A unit that takes its model from a model registry: the registry's folder, the unit's
    name there, and the version pinned (None: the promoted one, followed as it changes), with
    the smoothing and persistence that every version is applied with instead of its own
    (None: the version's)."""

    registry: str
    unit: str
    pinned: Optional[int] = None
    smoothing: Optional[float] = None
    persistence: Optional[int] = None


@dataclass(frozen=True)
class UnitConfig:
    """One model watched and its log: the `model` (read, its points set), the name and text of
    its file (which name the log), its `points` in the model's order and the `state` folder of
    its log. A unit of a site has a `name`; one that takes its model from a registry `follows`
    it, and `version` is the version its `model` is."""

    model: Any
    model_name: str
    model_text: str
    points: Tuple[str, ...]
    state: str
    name: str = ""
    follows: Optional[Follow] = None
    version: Optional[int] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "points", tuple(self.points))
        check_points(self.model, self.points)


def check_points(model: Any, points: Sequence[str]) -> None:
    """ValueError unless `points` are the model's, in its order."""
    named = model.points
    if len(points) != model.n or (named is not None and tuple(named) != tuple(points)):
        raise ValueError(
            "the points %s for a model of %d points %s"
            % (",".join(points), model.n, ",".join(named or ()))
        )


@dataclass(frozen=True)
class ClientConfig:
    """How the watch's own client asks the historian: `timeout` seconds for each answer as a
    whole, and `settle` seconds after each instant before a poll asks for it."""

    timeout: float
    settle: float


@dataclass(frozen=True)
class WatchConfig:
    """What a watch is: its `units` (one, or the units of a site; a single `UnitConfig` is
    taken as the only one), the sampling interval in milliseconds (whole seconds), the
    `replay` clock (None: the wall clock), the time stamp `until` which it watches (None: for
    ever), the samples shown from memory (`window`), the dashboard's (host, port) (None:
    none), the host names it answers to besides its address's own (`allowed_hosts`, NAME
    or NAME:PORT), the watch's own `client` of the historian (None: the module's
    `get_history_value`, each instant polled once the clock reaches it) and the `site` file
    it was read from (None: a watch of one model, with no site)."""

    units: Tuple[UnitConfig, ...]
    interval_ms: int
    replay: Optional[Replay] = None
    until: Optional[str] = None
    window: int = 10_000
    dashboard: Optional[Tuple[str, int]] = None
    allowed_hosts: Tuple[str, ...] = ()
    client: Optional[ClientConfig] = None
    site: Optional[str] = None

    def __post_init__(self) -> None:
        units = (self.units,) if isinstance(self.units, UnitConfig) else tuple(self.units)
        object.__setattr__(self, "units", units)
        if self.interval_ms < 1000 or self.interval_ms % 1000 or self.window < 1:
            raise ValueError(
                "an interval of %r ms and a window of %r samples" % (self.interval_ms, self.window)
            )
        if not units:
            raise ValueError("a watch of no unit")
        names = [unit.name for unit in units]
        if self.site is None and len(units) != 1:
            raise ValueError("a watch of %d units without a site" % len(units))
        if self.site is not None and (len(set(names)) != len(names) or not all(names)):
            raise ValueError("the units of a site need names of their own, not %r" % (names,))

    @property
    def unit(self) -> UnitConfig:
        """The unit of a watch of one model (ValueError for a site of several)."""
        if len(self.units) != 1:
            raise ValueError("a site of %d units has no one unit" % len(self.units))
        return self.units[0]


@dataclass(frozen=True)
class About:
    """What the dashboard shows of a watch that stays as it is while the watch runs: its unit
    (the model, its points and K, the alarm rule and the limits in force at 99% and 95%, the
    state folder), the interval, the replay clock and the samples kept in memory (`window`)."""

    unit: UnitConfig
    interval_ms: int
    replay: Optional[Replay]
    window: int

    @property
    def points(self) -> Tuple[str, ...]:
        return self.unit.points

    def to_dict(self) -> Dict[str, Any]:
        model = self.unit.model
        limits = model.limits
        return {
            "model": self.unit.model_name,
            "points": list(self.unit.points),
            "k": model.dimension,
            "kind": model.kind,
            "dimension": model.dimension_text(),
            "statistics": list(model.statistics),
            "interval_ms": self.interval_ms,
            "persistence": model.rule.persistence,
            "rule": model.rule.describe(),
            "limits_in_force": model.rule.limits_text(),
            "limits": {s: limits[(s, 99)] for s in model.statistics},
            "limits95": {s: limits[(s, 95)] for s in model.statistics},
            "state": self.unit.state,
            "replay": None if self.replay is None else self.replay.to_dict(),
            "window": self.window,
            **({"unit": self.unit.name} if self.unit.name else {}),
        }


@dataclass(frozen=True)
class Status:
    """What the dashboard shows of a watch as it runs: the last sample, an outage, the clock's
    time at the last poll and the samples logged since the watch started; for a unit of a
    site, also the `version` of its model in force (a registry's) and why it is `stopped`
    (None while it runs)."""

    last_sample: Optional[str] = None
    outage: Optional[Outage] = None
    clock: Optional[str] = None
    logged: int = 0
    version: Optional[int] = None
    stopped: Optional[str] = None

    def to_dict(self) -> Dict[str, Any]:
        data = {
            "last_sample": self.last_sample,
            "outage": None if self.outage is None else self.outage.to_dict(),
            "clock": self.clock,
            "logged": self.logged,
        }
        if self.version is not None:
            data["version"] = self.version
        if self.stopped is not None:
            data["stopped"] = self.stopped
        return data
