"""The points' contributions at a logged sample, for the dashboard's drill-down: computed from
the samples the board keeps in memory, or from those fetched again from the historian. A sample
logged without statistics (a missing value, or among a lagged model's first samples) has none:
`NoStatistics`, a LookupError the server answers with 409."""

from typing import Any, Dict

from ..timeutil import format_stamp, parse_stamp
from .board import Board
from .clock import Grid
from .engine import Engine
from .watcher import Historian, HistorianFault


class NoStatistics(LookupError):
    """The sample asked for was logged without statistics."""


class DrillDown:
    """`drill(stamp)`: the engine's answer for the contributions at the sample logged at the
    time stamp; LookupError saying why there is none."""

    def __init__(self, engine: Engine, board: Board, historian: Historian, grid: Grid) -> None:
        self.engine = engine
        self.board = board
        self.historian = historian
        self.grid = grid

    def __call__(self, stamp: str) -> Dict[str, Any]:
        engine = self.engine  # the version in force, for the whole answer
        entry = self.board.sample(stamp)
        if entry is not None and entry["q"] is None:
            raise NoStatistics(
                "the sample at %s was logged without statistics (a value was missing, or "
                "the model's lags reach before the first sample of its run)" % stamp
            )
        last = self.board.status().last_sample
        moment = parse_stamp(stamp)
        try:
            index = self.grid.index_of(moment)
        except ValueError:
            raise LookupError("%s is not an instant of the sampling grid" % stamp) from None
        if last is None or stamp > last or index < 0:
            raise LookupError("no sample at %s has been logged" % stamp)
        if index < engine.context:
            raise NoStatistics(
                "the sample at %s has no statistics: the model's %d lags reach before the "
                "first instant of the watch" % (stamp, engine.context)
            )
        stamps = [
            format_stamp(self.grid.instant(i)) for i in range(index - engine.context, index + 1)
        ]
        samples: Any = self.board.rows(stamps)
        if samples is None:
            try:
                samples = self.historian.fetch(stamps[0], stamp, len(stamps))
            except HistorianFault as fault:
                raise LookupError(
                    "the sample at %s is no longer in memory and the historian fails: %s"
                    % (stamp, fault)
                ) from None
        parts = engine.contributions(samples)
        if parts is None:
            raise NoStatistics("the sample at %s is missing (not a number at some point)" % stamp)
        return engine.answer(stamp, parts)
