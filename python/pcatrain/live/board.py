"""What the dashboard shows, shared by the watcher (which writes it) and the HTTP server (which
reads it): the last samples in a bounded window, the recent alarms, the watch's status.

Memory stays bounded however long the watch runs: the window keeps the last `window` samples'
statistics and, for the drill-down, the points' contributions at as many of them as fit in
`PARTS_VALUES` numbers; everything else is in the durable log.
"""

import collections
import math
import threading

from ..record import STATISTICS

PARTS_VALUES = 4_000_000  # numbers of contributions kept for the drill-down (32 MB)
ALARMS_KEPT = 500


def _number(value):
    value = float(value)
    return value if math.isfinite(value) else None


def sample_entry(stamp, t2, q, phi, alarms):
    """The JSON form of a sample: {"time", "t2", "q", "phi", "alarms": [t2, q, phi]}."""
    return {
        "time": stamp,
        "t2": _number(t2),
        "q": _number(q),
        "phi": _number(phi),
        "alarms": [bool(flag) for flag in alarms],
    }


class Board:
    """The dashboard's view of a watch; every method may be called from any thread."""

    def __init__(self, about, window=10_000):
        self.about = dict(about)  # model, points, limits, interval: fixed for the watch
        self._changed = threading.Condition()
        self._samples = collections.deque(maxlen=window)
        self._added = 0  # samples added since the watch started; the window's last is number _added
        points = max(1, len(about.get("points", ())))
        self._parts = collections.OrderedDict()
        self._parts_kept = max(1, min(window, PARTS_VALUES // (2 * points)))
        self._alarms = collections.OrderedDict()
        self._alarm_version = 0
        self._status = {"last_sample": None, "outage": None, "clock": None, "logged": 0}
        self.closing = False

    # --- writing (the watcher) -------------------------------------------------------------------

    def add_samples(self, entries, parts=None):
        """Adds sample entries (see `sample_entry`), with the points' contributions (q, t2)
        at each where known."""
        with self._changed:
            for index, entry in enumerate(entries):
                self._samples.append(entry)
                if parts is not None and parts[index] is not None:
                    self._parts[entry["time"]] = parts[index]
                    while len(self._parts) > self._parts_kept:
                        self._parts.popitem(last=False)
            self._added += len(entries)
            if entries:
                self._status["last_sample"] = entries[-1]["time"]
                self._status["logged"] += len(entries)
            self._changed.notify_all()

    def add_alarms(self, events):
        """Adds or completes alarm events (the later report of an event replaces the earlier)."""
        if not events:
            return
        with self._changed:
            for event in events:
                key = (event["statistic"], event["raised"])
                self._alarms[key] = dict(event, leading=[list(p) for p in event["leading"]])
                self._alarms.move_to_end(key)
                while len(self._alarms) > ALARMS_KEPT:
                    self._alarms.popitem(last=False)
            self._alarm_version += 1
            self._changed.notify_all()

    def set_status(self, **changes):
        with self._changed:
            self._status.update(changes)
            self._changed.notify_all()

    def close(self):
        with self._changed:
            self.closing = True
            self._changed.notify_all()

    # --- reading (the server) --------------------------------------------------------------------

    def samples(self, since=None):
        """The samples in the window, or those after the time stamp `since`."""
        with self._changed:
            entries = list(self._samples)
        if since is None:
            return entries
        return [entry for entry in entries if entry["time"] > since]

    def alarms(self):
        with self._changed:
            events = list(self._alarms.values())
        return sorted(
            events, key=lambda event: (event["raised"], STATISTICS.index(event["statistic"]))
        )

    def status(self):
        with self._changed:
            return dict(self.about, **self._status)

    def parts(self, stamp):
        """The contributions (q, t2) at a time stamp when still kept, else None."""
        with self._changed:
            return self._parts.get(stamp)

    def cursor(self):
        """Where a reader stands: (samples added, alarm version, status)."""
        with self._changed:
            return self._added, self._alarm_version, dict(self._status)

    def changes(self, cursor, timeout):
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
            change = {
                "samples": list(self._samples)[len(self._samples) - fresh :] if fresh else [],
                "status": dict(self.about, **self._status),
            }
            if self._alarm_version != version:
                change["alarms"] = None  # filled below, outside the lock
            now = (self._added, self._alarm_version, dict(self._status))
        if now == cursor:
            return cursor, None
        if "alarms" in change:
            change["alarms"] = self.alarms()
        return now, change
