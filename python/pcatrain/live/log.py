"""The durable log of a watch, in a folder of its own.

- `samples.csv`: one row per sample, "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi" of a PCA model
  (the model's statistics, then their alarms: "time,ts2,tr2,q,alarm_ts2,..." of a canonical
  variate model), times as "YYYY-MM-DD HH:MM:SS", the statistics empty where the sample is
  missing, alarms 0/1;
- `alarms.jsonl`: one alarm event per line, written when the alarm is raised (its "cleared"
  null) and again when it clears; the later line completes the earlier one;
- `versions.jsonl` (a unit that follows a model registry only): one line per version taken
  up, with the time stamp of the first sample it monitored, so that each sample's version is
  that of the last line at or before it;
- `watch.json`: the model the log belongs to and the state to resume from (the sampling grid,
  the next instant to fetch, the monitor's state), replaced atomically after every poll;
- `watch.lock`: held (`flock`) by the one watch that writes the folder, naming its process and
  when it started; the system releases it with the process, however the process ends.

Each poll appends the version it took up (if any), the alarm events, then the samples, each
flushed and fsynced, then replaces `watch.json`: the state is the commit point. On opening,
whatever lies beyond the committed state is cut off (a line torn by a crash, rows of a poll
whose state was never written), so the next poll fetches those samples again and writes them
once. As the watch's first sink, the log records each poll whole (`polled`), within a guard
that holds off what would cut it short. A second log of a folder is refused while the first is
open, before it reads or repairs anything.
"""

import contextlib
import datetime
import fcntl
import hashlib
import io
import json
import math
import os
import re
import stat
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

HEADER = "time,t2,q,phi,alarm_t2,alarm_q,alarm_phi"  # of a PCA model


def header_of(statistics: Sequence[str]) -> str:
    """The samples.csv header of a model's statistics."""
    return ",".join(["time", *statistics, *("alarm_" + s for s in statistics)])


SAMPLES = "samples.csv"
ALARMS = "alarms.jsonl"
STATE = "watch.json"
VERSIONS = "versions.jsonl"
LOCK = "watch.lock"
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
    off_delay: int = 1,
    deadband: float = 0.0,
) -> Dict[str, Any]:
    """What makes a log the log of one watch: the model (its name and the digest of its
    file's text), the points, the sampling interval, and the lags, smoothing and alarm rule
    the model is applied with (an off-delay and a deadband only where the rule has them, so
    that a log kept before either existed is that of a rule without them)."""
    found = {
        "model": model_name,
        "sha256": hashlib.sha256(model_text.encode("utf-8")).hexdigest(),
        "points": list(points),
        "interval_ms": interval_ms,
        "persistence": persistence,
        "lags": lags,
        "smoothing": smoothing,
    }
    if off_delay != 1:
        found["off_delay"] = off_delay
    if deadband:
        found["deadband"] = deadband
    return found


# What an identity without the member means.
_IDENTITY_DEFAULTS = {"off_delay": 1, "deadband": 0.0}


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
        ("off_delay", "--off-delay", str),
        ("deadband", "--deadband", str),
    ):
        default = _IDENTITY_DEFAULTS.get(key)
        if kept.get(key, default) != wanted.get(key, default):
            return "%s holds the log of %s with %s %s, not %s" % (
                folder,
                kept.get("model"),
                option,
                shown(kept.get(key, default)),
                shown(wanted.get(key, default)),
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


# What reading a state file that is not one can raise.
_UNREADABLE = (OSError, ValueError, KeyError, TypeError, AttributeError, RecursionError)
KEPT, BEYOND = "kept", "beyond"  # a line within the committed state, or past it


def _cut_point(
    handle: BinaryIO, place: Callable[[bytes], str], path: str, what: str
) -> Tuple[int, Optional[bytes]]:
    """(offset, line) of the last complete line that `place(line)` says is KEPT, scanning from
    the end, and the offset just after it (0 and None when every line lies BEYOND). A line of
    zero bytes (what a crash can leave of a block) lies beyond; a line that `place` refuses
    (ValueError) is foreign to the log: LogError naming the file and the line, the file
    untouched."""
    for offset, line in _lines_from_end(handle):
        if line and not line.strip(b"\x00"):
            continue
        try:
            if place(line) == KEPT:
                return offset + len(line) + 1, line
        except (ValueError, RecursionError) as error:
            raise LogError(_foreign(handle, path, offset, what, line, error)) from None
    return 0, None


def _foreign(
    handle: BinaryIO, path: str, offset: int, what: str, line: bytes, error: BaseException
) -> str:
    """The refusal of a line that is not one of the log's: its file, its number, what it is."""
    shown = line.decode("utf-8", errors="replace")
    shown = repr(shown if len(shown) <= 80 else shown[:79] + "…")
    why = str(error)
    if why.startswith("not %s: " % what):
        why = why[len("not %s: " % what) :]
    why = "" if why.endswith(shown) else " (%s)" % why
    return "%s: line %d is not %s: %s%s" % (path, _line_number(handle, offset), what, shown, why)


def _line_number(handle: BinaryIO, offset: int) -> int:
    """The number (from 1) of the line starting at `offset`."""
    handle.seek(0)
    count, left = 1, offset
    while left > 0:
        block = handle.read(min(_BLOCK, left))
        if not block:
            break
        count += block.count(b"\n")
        left -= len(block)
    return count


def _open_binary(path: str, writable: bool = False) -> BinaryIO:
    """The log's file at `path` opened for bytes, never through a symbolic link (ELOOP)."""
    flags = (os.O_RDWR if writable else os.O_RDONLY) | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.fdopen(os.open(path, flags), "rb+" if writable else "rb")


def _open_appending(path: str) -> Any:
    """The log's text file at `path` opened to append to, never through a symbolic link."""
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.fdopen(os.open(path, flags, 0o666), "a", encoding="utf-8", newline="")


# (time, each statistic's value, alarms): (time, t2, q, phi, alarms) of a PCA model
Row = Tuple[Any, ...]


_STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\Z")


def parse_sample(line: Any, count: int = 3) -> Row:
    """(time, the `count` statistics' values, alarms) of a samples.csv row (bytes or text);
    ValueError if it is none (torn, or written by something else)."""
    text = line.decode("utf-8", errors="replace") if isinstance(line, bytes) else line
    fields = text.split(",")
    try:
        if len(fields) != 1 + 2 * count or not _STAMP.match(fields[0]):
            raise ValueError
        values = [float(field) if field else float("nan") for field in fields[1 : 1 + count]]
        flags = fields[1 + count :]
        if not all(field in ("0", "1") for field in flags):
            raise ValueError
    except ValueError:
        raise ValueError("not a sample row: %r" % (text,)) from None
    return (fields[0], *values, [field == "1" for field in flags])


def parse_event(line: bytes) -> AlarmEvent:
    """The alarm event of an alarms.jsonl line; ValueError if it is none."""
    try:
        return AlarmEvent.from_dict(json.loads(line))
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


SWITCH = "a model's switch"  # what a versions.jsonl line is


def parse_switch(line: bytes) -> ModelSwitch:
    """The version taken up of a versions.jsonl line; ValueError if it is none."""
    try:
        return ModelSwitch.from_dict(json.loads(line))
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


class DurableLog(Sink):
    """The log of one watch in `folder` (see the module's docstring): `wanted` is its
    `identity`, `guard` makes what holds off interruptions while a poll is recorded (no guard
    by default), `statistics` the model's (a PCA model's by default). LogError when the folder
    cannot be this watch's log."""

    def __init__(
        self,
        folder: str,
        wanted: Dict[str, Any],
        guard: Callable[[], ContextManager[Any]] = contextlib.nullcontext,
        statistics: Sequence[str] = ("t2", "q", "phi"),
    ) -> None:
        self.folder = folder
        self.statistics = tuple(statistics)
        self.header = header_of(self.statistics)
        self.samples_path = os.path.join(folder, SAMPLES)
        self.alarms_path = os.path.join(folder, ALARMS)
        self.state_path = os.path.join(folder, STATE)
        self.versions_path = os.path.join(folder, VERSIONS) if "follows" in wanted else None
        self.identity = wanted
        self._guard = guard
        self._samples: Any = None
        self._alarms: Any = None
        self._versions: Any = None
        self._lock = -1
        try:
            self._make_folder()
            self._check_entries()
            self._lock = _hold_lock(os.path.join(folder, LOCK))
            self.state = self._open()
            self._samples = _open_appending(self.samples_path)
            self._alarms = _open_appending(self.alarms_path)
            if self.versions_path is not None:
                self._versions = _open_appending(self.versions_path)
        except BaseException as error:
            self.close()
            if isinstance(error, OSError):
                raise LogError("%s: %s" % (folder, error.strerror or error)) from None
            raise

    def _make_folder(self) -> None:
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise LogError("cannot make %s: %s" % (self.folder, error.strerror or error)) from None

    def _check_entries(self) -> None:
        """LogError unless each of the log's files in the folder is a regular file or absent:
        the log writes nothing through a symbolic link (to a file outside the folder, say)."""
        for name in (SAMPLES, ALARMS, VERSIONS, STATE, LOCK):
            path = os.path.join(self.folder, name)
            try:
                mode = os.lstat(path).st_mode
            except FileNotFoundError:
                continue
            if stat.S_ISLNK(mode):
                raise LogError(
                    "%s is a symbolic link; the watch writes the files of its log only in the "
                    "folder itself, never through a link" % path
                )
            if not stat.S_ISREG(mode):
                raise LogError("%s is not a regular file" % path)

    def _open(self) -> WatchState:
        """The committed state, after checking the folder is this watch's and cutting off
        what lies beyond the state."""
        state = None
        if os.path.exists(self.state_path):
            broken = "%s is not the state of a watch: %%s" % self.state_path
            try:
                with _open_binary(self.state_path) as handle:
                    kept = json.loads(handle.read())
                refusal = _mismatch(self.folder, kept["identity"], self.identity)
            except (
                OSError,
                ValueError,
                KeyError,
                TypeError,
                AttributeError,
                RecursionError,
            ) as error:
                raise LogError(broken % error) from None
            if refusal:
                raise LogError(refusal)
            try:
                state = WatchState.from_dict(kept)
            except ValueError as error:
                why = str(error)
                own = "not the state of a watch: "
                raise LogError(broken % (why[len(own) :] if why.startswith(own) else why)) from None
        elif _has_rows(self.samples_path):
            raise LogError(
                "%s holds a log of samples without its %s: not the folder of a watch"
                % (self.folder, STATE)
            )
        elif _size(self.alarms_path):
            raise LogError(
                "%s holds lines but the folder has no %s: not the alarms of a watch"
                % (self.alarms_path, STATE)
            )
        elif self.versions_path is not None and _size(self.versions_path):
            raise LogError(
                "%s holds lines but the folder has no %s: not the versions of a watch"
                % (self.versions_path, STATE)
            )
        last = None if state is None else state.last
        self._repair_samples(last)
        self._repair_alarms(last)
        self._repair_versions(last)
        if state is None:
            state = WatchState()
            begun = dict(format=STATE_FORMAT, identity=self.identity, **state.to_dict())
            replace_file(self.state_path, json.dumps(begun), follow_links=False)
        return state

    def _repair_samples(self, last: Optional[str]) -> None:
        """Cuts samples.csv after the row of the committed `last` sample (its header before
        the first); LogError, the file untouched, unless everything after that row is rows of
        samples after it, or what a crash leaves."""
        path = self.samples_path
        if not os.path.exists(path):
            replace_file(path, self.header + "\n", follow_links=False)
            return
        header = self.header.encode()
        with _open_binary(path, writable=True) as handle:
            head = handle.readline()
            if head == header + b"\r\n":
                raise LogError(
                    "%s has CRLF line endings (\\r\\n, as editors on Windows write them); the "
                    "watch reads and writes \\n alone: convert it back, as with dos2unix" % path
                )
            if head.rstrip(b"\n") != header and head:
                raise LogError(
                    "%s is not a samples log (its header is not %s)" % (path, self.header)
                )

            def place(line: bytes) -> str:
                if line == header:
                    return KEPT
                stamp = parse_sample(line, len(self.statistics))[0]
                return BEYOND if last is None or stamp > last else KEPT

            end, kept = _cut_point(handle, place, path, "a row of samples")
            logged = None if kept in (None, header) else parse_sample(kept, len(self.statistics))[0]
            if logged != last:
                raise LogError(
                    "%s ends at %s but the watch's state at %s: samples are lost from the log"
                    % (path, logged or "its header", last)
                )
            if kept is not None:
                handle.truncate(end)
                return
        replace_file(path, self.header + "\n", follow_links=False)  # its header was torn

    def _repair_alarms(self, last: Optional[str]) -> None:
        """Cuts alarms.jsonl after the last event of a committed poll; LogError, the file
        untouched, unless everything after it is events after `last`, or what a crash
        leaves."""
        path = self.alarms_path
        if not os.path.exists(path):
            replace_file(path, "", follow_links=False)
            return

        def place(line: bytes) -> str:
            return BEYOND if last is None or parse_event(line).time > last else KEPT

        with _open_binary(path, writable=True) as handle:
            end, _ = _cut_point(handle, place, path, "an alarm event")
            handle.truncate(end)

    def _repair_versions(self, last: Optional[str]) -> None:
        """Cuts versions.jsonl after the last version taken up by a committed poll; LogError,
        the file untouched, unless everything after it is versions first used after `last`,
        or what a crash leaves."""
        path = self.versions_path
        if path is None:
            return
        if not os.path.exists(path):
            replace_file(path, "", follow_links=False)
            return

        def place(line: bytes) -> str:
            return BEYOND if last is None or parse_switch(line).first > last else KEPT

        with _open_binary(path, writable=True) as handle:
            end, _ = _cut_point(handle, place, path, SWITCH)
            handle.truncate(end)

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
        found: List[ModelSwitch] = []
        with _open_binary(self.versions_path) as handle:
            for offset, line in _lines_from_end(handle):
                if not line.strip():
                    continue
                try:
                    found.append(parse_switch(line))
                except ValueError as error:
                    raise LogError(
                        _foreign(handle, self.versions_path, offset, SWITCH, line, error)
                    ) from None
        found.reverse()
        return found

    def append(self, step: Any, events: Sequence[AlarmEvent]) -> None:
        """Appends a poll's alarm events and samples (a `Step`), each fsynced."""
        if events:
            self._alarms.write("".join(json.dumps(event.to_dict()) + "\n" for event in events))
            self._alarms.flush()
            os.fsync(self._alarms.fileno())
        with io.StringIO() as text:
            write = text.write
            count = len(self.statistics)
            empty = "," * count + ",0" * count
            series = [step.values[statistic] for statistic in self.statistics]
            for i, stamp in enumerate(step.times):
                if step.missing[i]:
                    write("%s%s\n" % (stamp, empty))
                else:
                    values = ",".join(_value(column[i]) for column in series)
                    flags = ",".join("%d" % flag for flag in step.alarms[i])
                    write("%s,%s,%s\n" % (stamp, values, flags))
            self._samples.write(text.getvalue())
        self._samples.flush()
        os.fsync(self._samples.fileno())

    def commit(self, state: WatchState) -> None:
        """Replaces the state atomically: what was appended before is now committed."""
        kept = dict(state.to_dict(), format=STATE_FORMAT, identity=self.identity)
        replace_file(self.state_path, json.dumps(kept), follow_links=False)
        self.state = state

    def recent_samples(self, count: int) -> List[Row]:
        """The last `count` rows of samples.csv, oldest first, parsed (see `parse_sample`)."""
        rows: List[Row] = []
        with _open_binary(self.samples_path) as handle:
            for offset, line in _lines_from_end(handle):
                if len(rows) >= count or line == self.header.encode():
                    break
                try:
                    rows.append(parse_sample(line, len(self.statistics)))
                except ValueError as error:
                    raise LogError(
                        _foreign(handle, self.samples_path, offset, "a row of samples", line, error)
                    ) from None
        rows.reverse()
        return rows

    def recent_alarms(self, count: int) -> List[AlarmEvent]:
        """The last `count` alarm events, the later line of an event replacing its earlier."""
        events: Dict[Tuple[str, str], AlarmEvent] = {}
        with _open_binary(self.alarms_path) as handle:
            for offset, line in _lines_from_end(handle):
                try:
                    event = parse_event(line)
                except ValueError as error:
                    raise LogError(
                        _foreign(handle, self.alarms_path, offset, "an alarm event", line, error)
                    ) from None
                if event.key not in events:
                    if len(events) >= count:
                        break
                    events[event.key] = event
        return sorted(events.values(), key=lambda event: event.key[::-1])

    def close(self) -> None:
        for handle in (self._samples, self._alarms, self._versions):
            try:
                if handle is not None:
                    handle.close()
            except OSError:
                pass
        self._samples = self._alarms = self._versions = None
        if self._lock >= 0:
            os.close(self._lock)  # releases the lock
            self._lock = -1


def _hold_lock(path: str) -> int:
    """The descriptor of the folder's lock file, locked for this process and naming it; LogError
    naming the process that holds it already. The lock is the open file's: closing it, or the
    end of the process however it ends, releases it."""
    handle = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise LogError(
                "%s is in use by %s" % (os.path.dirname(path), _holder(handle))
            ) from None
        started = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        os.ftruncate(handle, 0)
        os.pwrite(handle, json.dumps({"pid": os.getpid(), "started": started}).encode(), 0)
    except BaseException:
        os.close(handle)
        raise
    return handle


def _holder(handle: int) -> str:
    """Who holds a lock file, as its holder wrote it."""
    try:
        held = json.loads(os.pread(handle, 4096, 0))
        return "the watch of pid %d, started %s" % (held["pid"], held["started"])
    except (OSError, ValueError, KeyError, TypeError):  # written just now, or not yet
        return "another watch"


def _value(number: float) -> str:
    """A statistic as the log writes it: the shortest text that reads back the same double,
    empty when the sample has none (it is missing, or precedes a model's lags)."""
    number = float(number)
    return repr(number) if math.isfinite(number) else ""


def _size(path: str) -> int:
    try:
        return os.lstat(path).st_size
    except OSError:
        return 0


def _has_rows(path: str) -> bool:
    try:
        with _open_binary(path) as handle:
            handle.readline()
            return bool(handle.readline().strip())
    except OSError:
        return False
