"""The watch's loop: poll the historian on the sampling grid, monitor, tell the sinks.

Each poll fetches the instants after the last logged sample up to the clock's now, less the
schedule's settling time (at most `MAX_CHUNK` of them, so a long backlog is caught up in
pieces), through the watch's own client (`historian.UnitHistorian`) or the module's own
`get_history_value` (`Historian`), pushes them through the `Engine` and tells the outcome (a
`Poll`) to the sinks in their order: the `DurableLog` first, which commits it, then those that
show it (the board, the metrics, a console).

The historian is outside: whatever goes wrong there (no connection, a time-out, an error page,
an answer of the wrong shape or length) is a fault of the plant side. The watcher then retries
with back-off, tells the sinks once per outage (not per try) when it begins and when the
historian answers again, and fetches the missed span then.

SIGINT and SIGTERM end the watch between two polls, or at the end of a poll's record in the
log, never within it: `Stopped` (see `signals`).
"""

import math
import time
from dataclasses import replace
from typing import Any, Callable, List, Optional, Sequence

import numpy as np

from ..text import one_line
from ..timeutil import format_stamp
from .clock import Schedule
from .engine import Engine
from .historian import HistorianFault
from .signals import Signals
from .sinks import Poll, Sink
from .values import ModelSwitch, Outage, WatchState

MAX_CHUNK = 2_000  # instants fetched in one poll at most
MIN_POLL = 0.05  # wall seconds between two polls at least, however fast the clock
BACKOFF_FIRST, BACKOFF_MOST = 0.5, 30.0  # wall seconds between tries in an outage


def historian_address(module: Any) -> str:
    """The historian's address that the module's `config` names ("?" when it names none)."""
    return getattr(getattr(module, "config", None), "_ZORV_IP", "?")


class Historian:
    """The historian's samples of the points on the grid, through `get_history_value`."""

    def __init__(self, module: Any, points: Sequence[str], interval_ms: int) -> None:
        self.module = module
        self.points = list(points)
        self.points_text = ",".join(points)
        self.interval_ms = interval_ms

    @property
    def address(self) -> str:
        return historian_address(self.module)

    def fetch(self, first: str, last: str, count: int) -> np.ndarray:
        """The m×n float samples at the `count` instants from `first` to `last` (stamps).
        A value that is not a number becomes NaN; HistorianFault for anything else."""
        span = "%s,%s" % (first, last)
        try:
            values = self.module.get_history_value(self.points_text, span, self.interval_ms)
            values = np.asarray(values)
        except Exception as error:  # the module lets every failure of the historian through
            raise HistorianFault(
                "%s: %s" % (type(error).__name__, one_line(error, type(error).__name__))
            ) from error
        if values.ndim != 2 or values.shape[1] != len(self.points):
            if values.size == 0 and count:
                raise HistorianFault("answered no samples from %s to %s" % (first, last))
            raise HistorianFault(
                "answered an array of shape %s for %d points" % (values.shape, len(self.points))
            )
        if len(values) != count:
            raise HistorianFault(
                "answered %d samples for the %d instants from %s to %s"
                % (len(values), count, first, last)
            )
        if values.dtype.kind in "fiub":
            return values.astype(float)
        return np.vectorize(_float_or_nan, otypes=[float])(values)


def _float_or_nan(value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return math.nan


class Watcher:
    """The loop of one watch (see the module's docstring) over its engine, its historian, its
    schedule on the grid and its sinks, the durable log first; `signals` stops it."""

    def __init__(
        self,
        engine: Engine,
        historian: Historian,
        schedule: Schedule,
        sinks: Sequence[Sink],
        signals: Optional[Signals] = None,
    ) -> None:
        self.engine = engine
        self.historian = historian
        self.schedule = schedule
        self.sinks: List[Sink] = list(sinks)
        self.signals = signals or Signals()
        self.outage: Optional[Outage] = None
        self.backoff = BACKOFF_FIRST
        self.polls = 0
        self.version: Optional[int] = None  # the registry's version the engine monitors with
        self.switch: Optional[ModelSwitch] = None  # a version taken up, logged at the next poll

    def take_up(self, engine: Engine, version: int, switch: ModelSwitch) -> None:
        """Monitors from the next poll on with `engine` (a fresh one: its stream starts anew,
        a lagged model's first rows without statistics) of the registry's `version`; the
        next poll logs the `switch`, its first sample then the poll's first."""
        self.engine = engine
        self.version = version
        self.switch = switch

    def poll(self) -> int:
        """Fetches, monitors and logs the instants due now, and shows them; the number of
        samples logged. HistorianFault when the historian fails (nothing is logged then)."""
        schedule = self.schedule
        due = schedule.due(MAX_CHUNK)
        if due is None:
            return 0
        first, last = due
        stamps = [format_stamp(schedule.grid.instant(index)) for index in range(first, last + 1)]
        samples = self.historian.fetch(stamps[0], stamps[-1], len(stamps))
        step = self.engine.push(stamps, samples)
        state = WatchState(stamps[-1], schedule.grid, last + 1, self.engine.state, self.version)
        switch = None if self.switch is None else replace(self.switch, first=stamps[0])
        poll = Poll(samples, step, state, format_stamp(schedule.now()), switch)
        for sink in self.sinks:
            sink.polled(poll)
        self.switch = None
        schedule.advance(last + 1, stamps[-1])
        self.polls += 1
        return len(step)

    def _fault(self, fault: HistorianFault) -> float:
        """Tells the sinks when an outage begins; the wall seconds to wait before trying again."""
        if self.outage is None:
            since = self.schedule.last or "the start"
            self.outage = Outage(since, str(fault), format_stamp(self.schedule.now()))
            for sink in self.sinks:
                sink.outage_began(self.outage)
        wait = self.backoff
        self.backoff = min(self.backoff * 2, BACKOFF_MOST)
        return wait

    def _recovered(self) -> None:
        if self.outage is not None:
            ended, self.outage = self.outage, None
            for sink in self.sinks:
                sink.outage_ended(ended)
        self.backoff = BACKOFF_FIRST

    def run(self, sleep: Callable[[float], Any] = time.sleep) -> None:
        """Polls until the schedule's last instant is logged (or for ever); Stopped on SIGINT
        or SIGTERM once `signals` are installed."""
        schedule = self.schedule
        while not schedule.done():
            self.signals.check()
            try:
                logged = self.poll()
            except HistorianFault as fault:
                sleep(self._fault(fault))
                continue
            if logged:
                self._recovered()
                due = schedule.due(MAX_CHUNK)
                if due is not None and due[1] - due[0] + 1 >= MAX_CHUNK:
                    continue  # a backlog: on at once
            if schedule.done():
                break
            sleep(max(MIN_POLL, min(schedule.wall_seconds_ahead(), 1.0)))
