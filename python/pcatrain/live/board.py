"""What the dashboard shows, shared by the watcher (which writes it, as one of the watch's sinks)
and the HTTP server (which reads it): the last samples in a bounded window, the recent alarms,
the watch's status.

Memory stays bounded however long the watch runs: the window keeps the last `about.window`
samples' statistics and, for the drill-down, the points' values at as many of them as fit in
`ROW_VALUES` numbers (the contributions are computed from them when asked for); everything
else is in the durable log.
"""

import bisect
import collections
import dataclasses
import math
import threading
from typing import Any, Deque, Dict, List, Optional, Sequence, Tuple

from ..monitoring.statistics import PCA_STATISTICS
from .sinks import Poll, Sink
from .values import About, AlarmEvent, Outage, Status

ROW_VALUES = 4_000_000  # the points' values kept for the drill-down (32 MB)
ALARMS_KEPT = 500

Entry = Dict[str, Any]  # a sample as JSON gives it (see `sample_entry`)
Cursor = Tuple[int, int, Status]


def _number(value: float) -> Optional[float]:
    value = float(value)
    return value if math.isfinite(value) else None


def sample_entry(stamp: str, *fields: Any, statistics: Sequence[str] = PCA_STATISTICS) -> Entry:
    """The JSON form of a sample from its statistics' values then its alarms, in the order of
    `statistics`: {"time", "t2", "q", "phi", "alarms": [t2, q, phi]} of a PCA model."""
    *values, alarms = fields
    entry: Entry = {"time": stamp}
    for statistic, value in zip(statistics, values):
        entry[statistic] = _number(value)
    entry["alarms"] = [bool(flag) for flag in alarms]
    return entry


class Board(Sink):
    """The dashboard's view of a watch; every method may be called from any thread."""

    def __init__(self, about: About) -> None:
        self.about = about
        self._changed = threading.Condition()
        self._samples: Deque[Entry] = collections.deque(maxlen=about.window)
        self._added = 0  # samples added since the watch started; the window's last is number _added
        points = max(1, len(about.points))
        self._rows: "collections.OrderedDict[str, Any]" = collections.OrderedDict()
        self._rows_kept = max(1, min(about.window, ROW_VALUES // points))
        self._alarms: "collections.OrderedDict[Tuple[str, str], AlarmEvent]"
        self._alarms = collections.OrderedDict()
        self._alarm_version = 0
        self._status = Status()
        self.closing = False

    # --- writing (the watcher) -------------------------------------------------------------------

    def polled(self, poll: Poll) -> None:
        step = poll.step
        names = step.statistics
        entries = [
            sample_entry(
                stamp, *[step.values[s][i] for s in names], step.alarms[i], statistics=names
            )
            for i, stamp in enumerate(step.times)
        ]
        self.add_alarms(step.events)
        self.add_samples(entries, poll.samples)
        self.update_status(clock=poll.clock)

    def outage_began(self, outage: Outage) -> None:
        self.update_status(outage=outage)

    def outage_ended(self, outage: Outage) -> None:
        self.update_status(outage=None)

    def resume(self, entries: Sequence[Entry], events: Sequence[AlarmEvent]) -> None:
        """Shows the samples and alarms a resumed log holds, as logged before this watch."""
        self.add_samples(entries)
        self.add_alarms(events)
        self.update_status(logged=0)

    def add_samples(self, entries: Sequence[Entry], rows: Any = None) -> None:
        """Adds sample entries (see `sample_entry`), with the points' values at each (`rows`,
        one per entry) where known."""
        with self._changed:
            for index, entry in enumerate(entries):
                self._samples.append(entry)
                if rows is not None:
                    self._rows[entry["time"]] = rows[index]
            while len(self._rows) > self._rows_kept:
                self._rows.popitem(last=False)
            self._added += len(entries)
            if entries:
                self._status = dataclasses.replace(
                    self._status,
                    last_sample=entries[-1]["time"],
                    logged=self._status.logged + len(entries),
                )
            self._changed.notify_all()

    def add_alarms(self, events: Sequence[AlarmEvent]) -> None:
        """Adds or completes alarm events (the later report of an event replaces the earlier)."""
        if not events:
            return
        with self._changed:
            for event in events:
                self._alarms[event.key] = event
                self._alarms.move_to_end(event.key)
                while len(self._alarms) > ALARMS_KEPT:
                    self._alarms.popitem(last=False)
            self._alarm_version += 1
            self._changed.notify_all()

    def update_status(self, **changes: Any) -> None:
        """Changes fields of the `Status`."""
        with self._changed:
            self._status = dataclasses.replace(self._status, **changes)
            self._changed.notify_all()

    def change_about(self, about: About) -> None:
        """What stays while the watch runs changed: a unit took up another model's version."""
        with self._changed:
            self.about = about
            self._status = dataclasses.replace(self._status, version=about.unit.version)
            self._changed.notify_all()

    def close(self) -> None:
        with self._changed:
            self.closing = True
            self._changed.notify_all()

    # --- reading (the server) --------------------------------------------------------------------

    def samples(self, since: Optional[str] = None) -> List[Entry]:
        """The samples in the window, or those after the time stamp `since`."""
        with self._changed:
            entries = list(self._samples)
        if since is None:
            return entries
        return [entry for entry in entries if entry["time"] > since]

    def sample(self, stamp: str) -> Optional[Entry]:
        """The entry of the sample at the time stamp when it is in the window, else None."""
        with self._changed:
            entries = list(self._samples)
        found = bisect.bisect_left([entry["time"] for entry in entries], stamp)
        if found < len(entries) and entries[found]["time"] == stamp:
            return entries[found]
        return None

    def alarms(self) -> List[AlarmEvent]:
        with self._changed:
            events = list(self._alarms.values())
        order = list(self.about.unit.model.statistics)
        return sorted(events, key=lambda event: (event.raised, order.index(event.statistic)))

    def status(self) -> Status:
        with self._changed:
            return self._status

    def status_answer(self, status: Optional[Status] = None) -> Dict[str, Any]:
        """The JSON of /api/status: what stays (`about`) and the status now (or `status`)."""
        shown = self.status() if status is None else status
        with self._changed:
            about = self.about
        return dict(about.to_dict(), **shown.to_dict())

    def rows(self, stamps: Sequence[str]) -> Optional[List[Any]]:
        """The points' values at the time stamps when all are still kept, else None."""
        with self._changed:
            found = [self._rows.get(stamp) for stamp in stamps]
        return None if any(row is None for row in found) else found

    def cursor(self) -> Cursor:
        """Where a reader stands: (samples added, alarm version, status)."""
        with self._changed:
            return self._added, self._alarm_version, self._status

    def changes(self, cursor: Cursor, timeout: float) -> Tuple[Cursor, Optional[Dict[str, Any]]]:
        """(new cursor, change) once something changed after `cursor`, or (cursor, None) after
        `timeout` seconds. The change holds the new samples (at most the window), the alarms
        when any changed, and the status."""
        added, version, status = cursor
        with self._changed:
            self._changed.wait_for(
                lambda: (
                    self.closing
                    or self._added != added
                    or self._alarm_version != version
                    or self._status != status
                ),
                timeout,
            )
            if self.closing:
                return cursor, None
            fresh = min(self._added - added, len(self._samples))
            samples = list(self._samples)[len(self._samples) - fresh :] if fresh else []
            now = (self._added, self._alarm_version, self._status)
        if now == cursor:
            return cursor, None
        change: Dict[str, Any] = {"samples": samples, "status": self.status_answer(now[2])}
        if now[1] != version:
            change["alarms"] = [event.to_dict() for event in self.alarms()]
        return now, change
