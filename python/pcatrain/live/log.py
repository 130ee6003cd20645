"""The durable log of a watch, in a folder of its own.

- `samples.csv`: one row per sample, "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi", times as
  "YYYY-MM-DD HH:MM:SS", the statistics empty where the sample is missing, alarms 0/1;
- `alarms.jsonl`: one alarm event per line, written when the alarm is raised (its "cleared"
  null) and again when it clears; the later line completes the earlier one;
- `versions.jsonl` (a unit that follows a model registry only): one line per version taken
  up, with the time stamp of the first sample it monitored, so that each sample's version is
  that of the last line at or before it;
- `watch.json`: the model the log belongs to and the state to resume from (the sampling grid,
  the next instant to fetch, the monitor's state), replaced atomically after every poll.

Each poll appends the version it took up (if any), the alarm events, then the samples, each
flushed and fsynced, then replaces `watch.json`: the state is the commit point. On opening,
whatever lies beyond the committed state is cut off (a line torn by a crash, rows of a poll
whose state was never written), so the next poll fetches those samples again and writes them
once. As the watch's first sink, the log
records each poll whole (`polled`), within a guard that holds off what would cut it short.
"""

import contextlib
import hashlib
import io
import json
import math
import os
from typing import (
    Any,
    BinaryIO,
    Callable,
    ContextManager,
    Dict,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
)

from ..atomic import replace_file
from .sinks import Poll, Sink
from .values import AlarmEvent, ModelSwitch, WatchState

HEADER = "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi"
SAMPLES = "samples.csv"
ALARMS = "alarms.jsonl"
STATE = "watch.json"
VERSIONS = "versions.jsonl"
STATE_FORMAT = 1
_BLOCK = 1 << 16


class LogError(ValueError):
    """A state folder that cannot be used: another model's log, or one that is damaged."""


def identity(
    model_name: str,
    model_text: str,
    points: Sequence[str],
    interval_ms: int,
    persistence: int = 1,
    lags: int = 0,
    smoothing: Optional[float] = None,
) -> Dict[str, Any]:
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


def following(
    name: str, registry: str, unit: str, points: Sequence[str], interval_ms: int, options: Any
) -> Dict[str, Any]:
    """What makes a log that of a unit following a registry: the `registry` folder and the
    `unit` there (whatever version is in force), the points, the sampling interval and the
    smoothing and persistence that every version is applied with (`options`, a mapping)."""
    return {
        "model": name,
        "sha256": None,
        "points": list(points),
        "interval_ms": interval_ms,
        "follows": dict(options, registry=registry, unit=unit),
    }


def _mismatch(folder: str, kept: Dict[str, Any], wanted: Dict[str, Any]) -> Optional[str]:
    """The refusal of a folder whose log was kept for another watch, or None."""
    if kept.get("follows") != wanted.get("follows"):
        return "%s holds the log of %s, not %s" % (folder, kept.get("model"), wanted["model"])
    if "follows" in wanted:
        for key, option, shown in (
            ("points", "points", lambda v: ",".join(v or ())),
            ("interval_ms", "interval", lambda v: "%s ms" % (v,)),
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


def _lines_from_end(handle: BinaryIO) -> Iterator[Tuple[int, bytes]]:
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


def _last_kept(path: str, keep: Callable[[bytes], bool]) -> Optional[bytes]:
    """Cuts `path` after its last complete line that `keep(line)` accepts (scanning from the
    end) and returns that line, or None when no line is kept (the file is then emptied)."""
    with open(path, "rb+") as handle:
        for offset, line in _lines_from_end(handle):
            if keep(line):
                handle.truncate(offset + len(line) + 1)
                return line
        handle.truncate(0)
    return None


Row = Tuple[str, float, float, float, List[bool]]


def parse_sample(line: Any) -> Row:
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


def parse_event(line: bytes) -> AlarmEvent:
    """The alarm event of an alarms.jsonl line; ValueError if it is none."""
    return AlarmEvent.from_dict(json.loads(line))


def parse_switch(line: bytes) -> ModelSwitch:
    """The version taken up of a versions.jsonl line; ValueError if it is none."""
    return ModelSwitch.from_dict(json.loads(line))


class DurableLog(Sink):
    """The log of one watch in `folder` (see the module's docstring): `wanted` is its
    `identity`, `guard` makes what holds off interruptions while a poll is recorded (no guard
    by default). LogError when the folder cannot be this watch's log."""

    def __init__(
        self,
        folder: str,
        wanted: Dict[str, Any],
        guard: Callable[[], ContextManager[Any]] = contextlib.nullcontext,
    ) -> None:
        self.folder = folder
        self.samples_path = os.path.join(folder, SAMPLES)
        self.alarms_path = os.path.join(folder, ALARMS)
        self.state_path = os.path.join(folder, STATE)
        self.versions_path = os.path.join(folder, VERSIONS) if "follows" in wanted else None
        self.identity = wanted
        self._guard = guard
        try:
            self.state = self._open()
            self._samples = open(self.samples_path, "a", encoding="utf-8", newline="")
        except OSError as error:
            raise LogError("%s: %s" % (folder, error.strerror or error)) from None
        self._versions = None
        try:
            self._alarms = open(self.alarms_path, "a", encoding="utf-8", newline="")
            if self.versions_path is not None:
                self._versions = open(self.versions_path, "a", encoding="utf-8", newline="")
        except OSError as error:
            self.close()
            raise LogError("%s: %s" % (folder, error.strerror or error)) from None

    def _open(self) -> WatchState:
        """The committed state, after checking the folder is this watch's and cutting off
        what lies beyond the state."""
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise LogError("cannot make %s: %s" % (self.folder, error.strerror or error)) from None
        state = None
        if os.path.exists(self.state_path):
            broken = "%s is not the state of a watch: %%s" % self.state_path
            try:
                with open(self.state_path, encoding="utf-8") as handle:
                    kept = json.load(handle)
                refusal = _mismatch(self.folder, kept["identity"], self.identity)
            except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
                raise LogError(broken % error) from None
            if refusal:
                raise LogError(refusal)
            try:
                state = WatchState.from_dict(kept)
            except ValueError as error:
                raise LogError(broken % error) from None
        elif _has_rows(self.samples_path):
            raise LogError(
                "%s holds a log of samples without its %s: not the folder of a watch"
                % (self.folder, STATE)
            )
        last = None if state is None else state.last
        self._repair_samples(last)
        self._repair_alarms(last)
        self._repair_versions(last)
        if state is None:
            state = WatchState()
            begun = dict(format=STATE_FORMAT, identity=self.identity, **state.to_dict())
            replace_file(self.state_path, json.dumps(begun))
        return state

    def _repair_samples(self, last: Optional[str]) -> None:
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

    def _repair_alarms(self, last: Optional[str]) -> None:
        if not os.path.exists(self.alarms_path):
            replace_file(self.alarms_path, "")
            return

        def keep(line: bytes) -> bool:
            try:
                return last is not None and parse_event(line).time <= last
            except ValueError:
                return False

        _last_kept(self.alarms_path, keep)

    def _repair_versions(self, last: Optional[str]) -> None:
        if self.versions_path is None:
            return
        if not os.path.exists(self.versions_path):
            replace_file(self.versions_path, "")
            return

        def keep(line: bytes) -> bool:
            try:
                return last is not None and parse_switch(line).first <= last
            except ValueError:
                return False

        _last_kept(self.versions_path, keep)

    def polled(self, poll: Poll) -> None:
        """Records a poll whole: the version it took up, its events and samples appended,
        then its state committed."""
        with self._guard():
            if poll.switch is not None:
                self.append_switch(poll.switch)
            self.append(poll.step, poll.step.events)
            self.commit(poll.state)

    def append_switch(self, switch: ModelSwitch) -> None:
        """Appends the version a unit takes up from the poll's first sample on, fsynced."""
        if self._versions is None:
            raise LogError("%s is the log of a model, not of a registry's unit" % self.folder)
        self._versions.write(json.dumps(switch.to_dict()) + "\n")
        self._versions.flush()
        os.fsync(self._versions.fileno())

    def switches(self) -> List[ModelSwitch]:
        """The versions taken up, oldest first: a sample was monitored by the last one whose
        `first` is at or before it (none for the log of a model)."""
        if self.versions_path is None:
            return []
        with open(self.versions_path, "rb") as handle:
            return [parse_switch(line) for line in handle.read().splitlines() if line.strip()]

    def append(self, step: Any, events: Sequence[AlarmEvent]) -> None:
        """Appends a poll's alarm events and samples (a `Step`), each fsynced."""
        if events:
            self._alarms.write("".join(json.dumps(event.to_dict()) + "\n" for event in events))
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

    def commit(self, state: WatchState) -> None:
        """Replaces the state atomically: what was appended before is now committed."""
        kept = dict(state.to_dict(), format=STATE_FORMAT, identity=self.identity)
        replace_file(self.state_path, json.dumps(kept))
        self.state = state

    def recent_samples(self, count: int) -> List[Row]:
        """The last `count` rows of samples.csv, oldest first, parsed (see `parse_sample`)."""
        rows: List[Row] = []
        with open(self.samples_path, "rb") as handle:
            for _, line in _lines_from_end(handle):
                if len(rows) >= count or line == HEADER.encode():
                    break
                rows.append(parse_sample(line))
        rows.reverse()
        return rows

    def recent_alarms(self, count: int) -> List[AlarmEvent]:
        """The last `count` alarm events, the later line of an event replacing its earlier."""
        events: Dict[Tuple[str, str], AlarmEvent] = {}
        with open(self.alarms_path, "rb") as handle:
            for _, line in _lines_from_end(handle):
                event = parse_event(line)
                if event.key not in events:
                    if len(events) >= count:
                        break
                    events[event.key] = event
        return sorted(events.values(), key=lambda event: event.key[::-1])

    def close(self) -> None:
        for name in ("_samples", "_alarms", "_versions"):
            handle = getattr(self, name, None)
            if handle is None:
                continue
            try:
                handle.close()
            except OSError:
                pass


def _value(number: float) -> str:
    """A statistic as the log writes it: the shortest text that reads back the same double,
    empty when the sample has none (it is missing, or precedes a model's lags)."""
    number = float(number)
    return repr(number) if math.isfinite(number) else ""


def _has_rows(path: str) -> bool:
    try:
        with open(path, "rb") as handle:
            handle.readline()
            return bool(handle.readline().strip())
    except OSError:
        return False
