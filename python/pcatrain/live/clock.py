"""The watch's clocks, its sampling grid and its schedule on the grid.

Times are seconds since `timeutil.ORIGIN`, naive like the historian's stamps. The wall clock
reads the local time; the replay clock starts at a given instant and runs `speed` times faster
than the wall clock, so a simulated plant (which answers any time range) can be followed at the
pace of a demonstration or a test. The `Schedule` says which instants of the grid are due.
"""

import datetime
import math
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, Union

from ..timeutil import ORIGIN


class WallClock:
    """The local time, as the historian's stamps give it."""

    speed = 1.0

    def now(self) -> float:
        return (datetime.datetime.now() - ORIGIN).total_seconds()

    def wall_seconds(self, seconds: float) -> float:
        """The wall-clock seconds it takes this clock to advance by `seconds`."""
        return seconds


class ReplayClock:
    """A clock that reads `start` when made (or at the moment `began` of `monotonic`, when
    given) and runs `speed` times faster than the wall."""

    def __init__(
        self,
        start: float,
        speed: float,
        monotonic: Callable[[], float] = time.monotonic,
        began: Optional[float] = None,
    ) -> None:
        if not (math.isfinite(speed) and speed > 0):
            raise ValueError("the replay speed must be a positive number, not %r" % (speed,))
        self.start = float(start)
        self.speed = float(speed)
        self._monotonic = monotonic
        self._began = monotonic() if began is None else began

    def now(self) -> float:
        return self.start + (self._monotonic() - self._began) * self.speed

    def wall_seconds(self, seconds: float) -> float:
        return seconds / self.speed


Clock = Union[WallClock, ReplayClock]


@dataclass(frozen=True)
class Grid:
    """The sampling instants origin + i·step, i = 0, 1, ...; step in whole seconds."""

    origin: float
    step: float

    def __post_init__(self) -> None:
        object.__setattr__(self, "origin", float(self.origin))
        object.__setattr__(self, "step", float(self.step))
        if not (math.isfinite(self.origin) and math.isfinite(self.step) and self.step > 0):
            raise ValueError("not a sampling grid: origin %r, step %r" % (self.origin, self.step))

    def to_dict(self) -> Dict[str, float]:
        return {"origin": self.origin, "step": self.step}

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "Grid":
        try:
            origin, step = data["origin"], data["step"]
        except (KeyError, TypeError):
            raise ValueError("not a sampling grid: %r" % (data,)) from None
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (origin, step)):
            raise ValueError("not a sampling grid: %r" % (data,))
        return cls(origin, step)

    def instant(self, index: int) -> float:
        return self.origin + index * self.step

    def last_index_at(self, moment: float) -> int:
        """The index of the last instant at or before `moment` (-1 before the origin)."""
        return int(math.floor((moment - self.origin) / self.step + 1e-9))

    def index_of(self, moment: float) -> int:
        """The index of an instant of the grid; ValueError when `moment` is not on it."""
        index = round((moment - self.origin) / self.step)
        if abs(self.instant(index) - moment) > 1e-6:
            raise ValueError("%r is not on the sampling grid" % (moment,))
        return index


class Schedule:
    """Where a watch stands on its grid: the index of the next instant to fetch, the time
    stamp of the last one logged (None before the first) and the index of the last instant to
    watch (None: for ever). An instant is due once the clock has passed it by `settle` seconds
    (the historian's newest value lags the clock)."""

    def __init__(
        self,
        clock: Clock,
        grid: Grid,
        next_index: int,
        last: Optional[str] = None,
        until_index: Optional[int] = None,
        settle: float = 0.0,
    ) -> None:
        self.clock = clock
        self.grid = grid
        self.next_index = next_index
        self.last = last
        self.until_index = until_index
        self.settle = settle

    def now(self) -> float:
        return self.clock.now()

    def done(self) -> bool:
        return self.until_index is not None and self.next_index > self.until_index

    def due(self, most: int) -> Optional[Tuple[int, int]]:
        """(first, last) indices of the instants due now, at most `most` of them, or None."""
        last = self.grid.last_index_at(self.clock.now() - self.settle)
        if self.until_index is not None:
            last = min(last, self.until_index)
        if last < self.next_index:
            return None
        return self.next_index, min(last, self.next_index + most - 1)

    def advance(self, next_index: int, last: str) -> None:
        """The instants before `next_index` are logged, the last of them at `last`."""
        self.next_index = next_index
        self.last = last

    def wall_seconds_ahead(self) -> float:
        """The wall-clock seconds until the next instant is due (negative once it is)."""
        due = self.grid.instant(self.next_index) + self.settle
        return self.clock.wall_seconds(due - self.clock.now())
