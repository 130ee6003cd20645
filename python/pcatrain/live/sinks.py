"""What a watch tells the parts that keep or show it (its sinks: the durable log, the board,
the metrics, the console): the outcome of each poll, the outages of the historian, and the
dashboard's requests that failed.

The watcher tells its sinks in their order, the durable log first: it commits the poll, so a
poll the others are told of is never lost. A sink overrides the methods it needs; the others
do nothing.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

from .values import ModelSwitch, Outage, WatchState

if TYPE_CHECKING:  # the engine's numbers are not needed to know a sink
    import numpy as np

    from .engine import Step


@dataclass(frozen=True)
class Poll:
    """The outcome of one poll: the `samples` the historian gave (m×n, NaN where a value is
    not a number), their `Step` (their times, statistics, alarms, alarm events and
    contributions), the watch's `state` once they are logged, the clock's time stamp when
    the poll ended, and the `switch` of a unit that took up another model's version at this
    poll (its first sample the poll's first), or None."""

    samples: "np.ndarray"
    step: "Step"
    state: WatchState
    clock: str
    switch: Optional[ModelSwitch] = None


class Sink:
    """A part told what the watch does (see the module's docstring)."""

    def polled(self, poll: Poll) -> None:
        """A poll fetched and monitored samples."""

    def outage_began(self, outage: Outage) -> None:
        """A poll failed after the historian had answered the one before."""

    def outage_ended(self, outage: Outage) -> None:
        """The historian answered again after `outage`."""

    def request_failed(self, error: BaseException) -> None:
        """A request to the dashboard failed (in the server's thread)."""
