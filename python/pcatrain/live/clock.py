"""The watch's clocks and its sampling grid.

Times are seconds since `timeutil.ORIGIN`, naive like the historian's stamps. The wall clock
reads the local time; the replay clock starts at a given instant and runs `speed` times faster
than the wall clock, so a simulated plant (which answers any time range) can be followed at the
pace of a demonstration or a test.
"""

import datetime
import math
import time

from ..timeutil import ORIGIN


class WallClock:
    """The local time, as the historian's stamps give it."""

    speed = 1.0

    def now(self):
        return (datetime.datetime.now() - ORIGIN).total_seconds()

    def wall_seconds(self, seconds):
        """The wall-clock seconds it takes this clock to advance by `seconds`."""
        return seconds


class ReplayClock:
    """A clock that reads `start` when made and runs `speed` times faster than the wall."""

    def __init__(self, start, speed, monotonic=time.monotonic):
        if not (math.isfinite(speed) and speed > 0):
            raise ValueError("the replay speed must be a positive number, not %r" % (speed,))
        self.start = float(start)
        self.speed = float(speed)
        self._monotonic = monotonic
        self._began = monotonic()

    def now(self):
        return self.start + (self._monotonic() - self._began) * self.speed

    def wall_seconds(self, seconds):
        return seconds / self.speed


class Grid:
    """The sampling instants origin + i·step, i = 0, 1, ...; step in whole seconds."""

    def __init__(self, origin, step):
        self.origin = float(origin)
        self.step = float(step)

    def instant(self, index):
        return self.origin + index * self.step

    def last_index_at(self, moment):
        """The index of the last instant at or before `moment` (-1 before the origin)."""
        return int(math.floor((moment - self.origin) / self.step + 1e-9))

    def index_of(self, moment):
        """The index of an instant of the grid; ValueError when `moment` is not on it."""
        index = round((moment - self.origin) / self.step)
        if abs(self.instant(index) - moment) > 1e-6:
            raise ValueError("%r is not on the sampling grid" % (moment,))
        return index
