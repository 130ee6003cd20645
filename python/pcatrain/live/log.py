"""The durable log of a watch, in a folder of its own.

- `samples.csv`: one row per sample, "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi", times as
  "YYYY-MM-DD HH:MM:SS", the statistics empty where the sample is missing, alarms 0/1;
- `alarms.jsonl`: one alarm event per line, written when the alarm is raised (its "cleared"
  null) and again when it clears; the later line completes the earlier one;
- `watch.json`: the model the log belongs to and the state to resume from (the sampling grid,
  the next instant to fetch, the monitor's state), replaced atomically after every poll.

Each poll appends the alarm events, then the samples, each flushed and fsynced, then replaces
`watch.json`: the state is the commit point. On opening, whatever lies beyond the committed
state is cut off (a line torn by a crash, rows of a poll whose state was never written), so the
next poll fetches those samples again and writes them once.
"""

import hashlib
import io
import json
import math
import os

from ..atomic import replace_file

HEADER = "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi"
SAMPLES = "samples.csv"
ALARMS = "alarms.jsonl"
STATE = "watch.json"
STATE_FORMAT = 1
_BLOCK = 1 << 16


class LogError(ValueError):
    """A state folder that cannot be used: another model's log, or one that is damaged."""


def identity(model_name, model_text, points, interval_ms, persistence=1, lags=0, smoothing=None):
    """What makes a log the log of one watch: the model (its name and the digest of its
    file's text), the points, the sampling interval, and the lags, smoothing and alarm rule
    the model is applied with."""
    return {
        "model": model_name,
        "sha256": hashlib.sha256(model_text.encode("utf-8")).hexdigest(),
        "points": list(points),
        "interval_ms": interval_ms,
        "persistence": persistence,
        "lags": lags,
        "smoothing": smoothing,
    }


def _mismatch(folder, kept, wanted):
    """The refusal of a folder whose log was kept for another watch, or None."""
    if kept.get("sha256") != wanted["sha256"]:
        return "%s holds the log of another model: %s (sha256 %s…), not %s (sha256 %s…)" % (
            folder,
            kept.get("model"),
            str(kept.get("sha256"))[:12],
            wanted["model"],
            wanted["sha256"][:12],
        )
    for key, option, shown in (
        ("points", "--points", lambda v: ",".join(v or ())),
        ("interval_ms", "--interval", lambda v: "%s ms" % (v,)),
        ("persistence", "--persistence", str),
        ("lags", "--lags", str),
        ("smoothing", "--smoothing", str),
    ):
        if kept.get(key) != wanted[key]:
            return "%s holds the log of %s with %s %s, not %s" % (
                folder,
                kept.get("model"),
                option,
                shown(kept.get(key)),
                shown(wanted[key]),
            )
    return None


def _lines_from_end(handle):
    """(offset, line) of every complete line of a binary file, last first: the offset where the
    line starts and its bytes without the newline. What follows the last newline (a line torn
    by a crash) is not a line."""
    position = handle.seek(0, os.SEEK_END)
    buffer = b""  # the file's bytes from `position` to the end of the lines not yet given
    found_end = False
    while True:
        if not found_end:
            cut = buffer.rfind(b"\n")
            if cut >= 0:
                buffer = buffer[: cut + 1]
                found_end = True
        if found_end:
            cut = buffer.rfind(b"\n", 0, len(buffer) - 1)
            if cut >= 0:
                yield position + cut + 1, buffer[cut + 1 : -1]
                buffer = buffer[: cut + 1]
                continue
            if position == 0:
                if buffer:
                    yield 0, buffer[:-1]
                return
        elif position == 0:
            return
        start = max(0, position - _BLOCK)
        handle.seek(start)
        buffer = handle.read(position - start) + buffer
        position = start


def _last_kept(path, keep):
    """Cuts `path` after its last complete line that `keep(line)` accepts (scanning from the
    end) and returns that line, or None when no line is kept (the file is then emptied)."""
    with open(path, "rb+") as handle:
        for offset, line in _lines_from_end(handle):
            if keep(line):
                handle.truncate(offset + len(line) + 1)
                return line
        handle.truncate(0)
    return None


def parse_sample(line):
    """(time, t2, q, phi, alarms) of a samples.csv row (bytes or text); ValueError if torn."""
    text = line.decode("utf-8") if isinstance(line, bytes) else line
    fields = text.split(",")
    if len(fields) != 7 or len(fields[0]) != 19:
        raise ValueError("not a sample row: %r" % (text,))
    values = [float(field) if field else float("nan") for field in fields[1:4]]
    alarms = [field == "1" for field in fields[4:]]
    if not all(field in ("0", "1") for field in fields[4:]):
        raise ValueError("not a sample row: %r" % (text,))
    return fields[0], values[0], values[1], values[2], alarms


def event_time(event):
    return event["cleared"] if event.get("cleared") else event["raised"]


class DurableLog:
    """The log of one watch in `folder` (see the module's docstring)."""

    def __init__(self, folder, wanted):
        self.folder = folder
        self.samples_path = os.path.join(folder, SAMPLES)
        self.alarms_path = os.path.join(folder, ALARMS)
        self.state_path = os.path.join(folder, STATE)
        self.identity = wanted
        self.state = self._open()
        self._samples = open(self.samples_path, "a", encoding="utf-8", newline="")
        self._alarms = open(self.alarms_path, "a", encoding="utf-8", newline="")

    def _open(self):
        """The committed state (None for a new log), after checking the folder is this
        watch's and cutting off what lies beyond the state."""
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise LogError("cannot make %s: %s" % (self.folder, error.strerror or error)) from None
        state = None
        if os.path.exists(self.state_path):
            try:
                with open(self.state_path, encoding="utf-8") as handle:
                    state = json.load(handle)
                kept = state["identity"]
            except (OSError, ValueError, KeyError, TypeError) as error:
                raise LogError(
                    "%s is not the state of a watch: %s" % (self.state_path, error)
                ) from None
            refusal = _mismatch(self.folder, kept, self.identity)
            if refusal:
                raise LogError(refusal)
        elif _has_rows(self.samples_path):
            raise LogError(
                "%s holds a log of samples without its %s: not the folder of a watch"
                % (self.folder, STATE)
            )
        last = state.get("last") if state else None
        self._repair_samples(last)
        self._repair_alarms(last)
        if state is None:
            state = {"format": STATE_FORMAT, "identity": self.identity, "last": None}
            replace_file(self.state_path, json.dumps(state))
        return state

    def _repair_samples(self, last):
        if not os.path.exists(self.samples_path):
            replace_file(self.samples_path, HEADER + "\n")
            return
        with open(self.samples_path, "rb") as handle:
            head = handle.readline()
        if head.rstrip(b"\r\n") != HEADER.encode() and head.strip():
            raise LogError(
                "%s is not a samples log (its header is not %s)" % (self.samples_path, HEADER)
            )

        def keep(line):
            if line == HEADER.encode():
                return True
            try:
                stamp = parse_sample(line)[0]
            except ValueError:
                return False
            return last is not None and stamp <= last

        kept = _last_kept(self.samples_path, keep)
        if kept is None:
            replace_file(self.samples_path, HEADER + "\n")
            kept = HEADER.encode()
        logged = None if kept == HEADER.encode() else parse_sample(kept)[0]
        if logged != last:
            raise LogError(
                "%s ends at %s but the watch's state at %s: samples are lost from the log"
                % (self.samples_path, logged or "its header", last)
            )

    def _repair_alarms(self, last):
        if not os.path.exists(self.alarms_path):
            replace_file(self.alarms_path, "")
            return

        def keep(line):
            try:
                return last is not None and event_time(json.loads(line)) <= last
            except (ValueError, KeyError, TypeError):
                return False

        _last_kept(self.alarms_path, keep)

    def append(self, step, events):
        """Appends a poll's alarm events and samples (a `Step`), each fsynced."""
        if events:
            self._alarms.write("".join(json.dumps(event) + "\n" for event in events))
            self._alarms.flush()
            os.fsync(self._alarms.fileno())
        with io.StringIO() as text:
            write = text.write
            for i, stamp in enumerate(step.times):
                if step.missing[i]:
                    write("%s,,,,0,0,0\n" % stamp)
                else:
                    flags = step.alarms[i]
                    write(
                        "%s,%s,%s,%s,%d,%d,%d\n"
                        % (
                            stamp,
                            _value(step.t2[i]),
                            _value(step.q[i]),
                            _value(step.phi[i]),
                            flags[0],
                            flags[1],
                            flags[2],
                        )
                    )
            self._samples.write(text.getvalue())
        self._samples.flush()
        os.fsync(self._samples.fileno())

    def commit(self, state):
        """Replaces the state atomically: what was appended before is now committed."""
        state = dict(state, format=STATE_FORMAT, identity=self.identity)
        replace_file(self.state_path, json.dumps(state))
        self.state = state

    def recent_samples(self, count):
        """The last `count` rows of samples.csv, oldest first, parsed (see `parse_sample`)."""
        rows = []
        with open(self.samples_path, "rb") as handle:
            for _, line in _lines_from_end(handle):
                if len(rows) >= count or line == HEADER.encode():
                    break
                rows.append(parse_sample(line))
        rows.reverse()
        return rows

    def recent_alarms(self, count):
        """The last `count` alarm events, the later line of an event replacing its earlier."""
        events = {}
        with open(self.alarms_path, "rb") as handle:
            for _, line in _lines_from_end(handle):
                event = json.loads(line)
                key = (event["statistic"], event["raised"])
                if key not in events:
                    if len(events) >= count:
                        break
                    events[key] = event
        return sorted(events.values(), key=lambda event: (event["raised"], event["statistic"]))

    def close(self):
        for handle in (self._samples, self._alarms):
            try:
                handle.close()
            except OSError:
                pass


def _value(number):
    """A statistic as the log writes it: the shortest text that reads back the same double,
    empty when the sample has none (it is missing, or precedes a model's lags)."""
    number = float(number)
    return repr(number) if math.isfinite(number) else ""


def _has_rows(path):
    try:
        with open(path, "rb") as handle:
            handle.readline()
            return bool(handle.readline().strip())
    except OSError:
        return False
