"""The model registry: every version of each unit's model, kept with where it came from, the
version of each unit that is promoted, and a journal of what was done.

    REG/
      registry.json      the committed state: each unit's number of versions and its promotion
      journal.jsonl      one event per line: a version added, a version promoted
      .lock              the writers' lock (`pcatrain.stores.lock`)
      units/NAME/N/      version N of the unit NAME (1, 2, ...):
        model.json       the model file as it was given: a bare record or a monitor file
        version.json     its SHA-256, when, by whom and with which pcatrain it was added, the
                         note, the digests of the training request and the data where known,
                         and what the model is (points, components, lags, limits, ...)
        request.json     the training request, where one was given

A writer holds the lock, puts its files in place, appends its journal line and then replaces
registry.json, the commit point. What a writer that dies on the way leaves beyond the
committed state is never read, and the next writer removes it: a version folder numbered
beyond its unit's count, a half-made `.adding-*` folder, journal bytes beyond the committed
length. Readers take no lock: they read registry.json and what it commits.

Unit names and versions name folders, so they are checked before any use: a unit is 1 to 64
letters, digits, '.', '_' or '-', beginning with a letter or digit; a version is a number of
the unit's. Nothing inside the registry is reached through a symbolic link: files are opened
one folder at a time, each refusing a link.

The watch's view: `promoted(unit)` (the promotion in force, or None), `load_model(unit,
version)` and `model_text(unit, version)` (its file, checked against its SHA-256), and
`promotion_changed(unit, since)`, which costs one `stat` while nothing was committed.
"""

import contextlib
import dataclasses
import datetime
import errno
import hashlib
import json
import os
import pwd
import re
import shutil
import stat
import tempfile
import threading
from typing import Any, Dict, List, Optional, Tuple

from ..atomic import replace_file, sync_folder
from .lock import DEFAULT_WAIT, LockBusy, LockFileError, exclusive

FORMAT = "pcatrain model registry"
FORMAT_VERSION = 1
STATE = "registry.json"
JOURNAL = "journal.jsonl"
LOCK = ".lock"
UNITS = "units"
MODEL = "model.json"
VERSION = "version.json"
REQUEST = "request.json"
ADDING = ".adding-"
UNIT_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z")
# The largest version number: nine digits keep every folder name short.
MOST_VERSIONS = 999_999_999
PROMOTED = "promoted"

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)


class RegistryError(ValueError):
    """A registry, unit, version or model that cannot be used; the message, one line, names
    the registry and what is wrong."""


class RegistryBusy(RegistryError):
    """Another writer held the registry's lock for longer than the wait."""


def check_unit(name: str) -> str:
    """The unit name, or RegistryError unless it may name a folder of the registry."""
    if not isinstance(name, str) or not UNIT_PATTERN.match(name):
        raise RegistryError(
            "%r is no unit name: give 1 to 64 letters, digits, '.', '_' or '-', beginning with "
            "a letter or digit" % (name,)
        )
    return name


def parse_version(text: Any) -> int:
    """A version number from the command line (such as "3"), or RegistryError."""
    if isinstance(text, int) and not isinstance(text, bool):
        number = text
    elif isinstance(text, str) and text.isascii() and text.isdigit() and len(text) <= 9:
        number = int(text)
    else:
        number = 0
    if not 1 <= number <= MOST_VERSIONS:
        raise RegistryError("%r is no version: versions are numbered 1, 2, 3, ..." % (text,))
    return number


def os_user() -> str:
    """The name of the user this process runs as (its effective user id), as the system
    knows it; the environment's USER is not asked, since any process may set it."""
    uid = os.geteuid()
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "uid %d" % uid


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@dataclasses.dataclass(frozen=True)
class Promotion:
    """A unit's promotion in force: the `version` promoted, the unit's `sequence` number of
    promotions (1 for its first, growing with each), when (`at`, UTC) and by whom, and the
    version promoted before (`previous`, None for the first)."""

    unit: str
    version: int
    sequence: int
    at: str
    by: str
    previous: Optional[int]


@dataclasses.dataclass(frozen=True)
class Version:
    """A version of a unit's model as the registry keeps it (see the module's docstring);
    `model` describes the model: "kind" ("monitor file" or "record"), "points" (or None),
    "n", "columns", "k", "explained", "lags", "smoothing", "persistence", "off_delay",
    "deadband" (the last two absent from versions kept before they existed: 1 and 0), "limits"
    ({statistic: {"95": limit or None, "99": ...}}, those in force) and "limits_in_force"."""

    unit: str
    number: int
    sha256: str
    size: int
    file: str
    added: str
    by: str
    package: str
    note: Optional[str]
    request: Optional[Dict[str, Any]]
    data: Optional[Dict[str, Any]]
    model: Dict[str, Any]

    _KEYS = (
        ("unit", "unit"),
        ("number", "version"),
        ("sha256", "sha256"),
        ("size", "bytes"),
        ("file", "file"),
        ("added", "added"),
        ("by", "by"),
        ("package", "pcatrain"),
        ("note", "note"),
        ("request", "request"),
        ("data", "data"),
        ("model", "model"),
    )

    def to_dict(self) -> Dict[str, Any]:
        return {key: getattr(self, field) for field, key in self._KEYS}

    @classmethod
    def from_dict(cls, value: Dict[str, Any]) -> "Version":
        """The version of a version.json's content; KeyError or TypeError when it lacks a
        member or holds one of the wrong kind."""
        fields = {field: value[key] for field, key in cls._KEYS}
        for field, kind in (("unit", str), ("sha256", str), ("file", str), ("model", dict)):
            if not isinstance(fields[field], kind):
                raise TypeError("%s is not %s" % (field, kind.__name__))
        for field in ("number", "size"):
            if isinstance(fields[field], bool) or not isinstance(fields[field], int):
                raise TypeError("%s is not a whole number" % field)
        return cls(**fields)


def describe_model(model, text: str) -> Dict[str, Any]:
    """What the registry records of a model (a `pcatrain.Model`) read from `text`."""
    from ..monitoring.files import MonitorFile
    from ..record import LEVELS, STATISTICS

    parameters, rule = model.parameters, model.rule
    explained = parameters.info.get("R")
    return {
        "kind": "record" if MonitorFile.from_text(text) is None else "monitor file",
        "points": None if model.points is None else list(model.points),
        "n": model.n,
        "columns": parameters.columns,
        "k": parameters.k,
        "explained": explained if isinstance(explained, (int, float)) else None,
        "lags": rule.lags,
        "smoothing": rule.smoothing,
        "persistence": rule.persistence,
        "off_delay": rule.off_delay,
        "deadband": rule.deadband,
        "limits": {
            statistic: {str(level): model.limits[(statistic, level)] for level in LEVELS}
            for statistic in STATISTICS
        },
        "limits_in_force": rule.limits_text(),
    }


def limits_of(model: Dict[str, Any]) -> List[Tuple[str, List[Tuple[int, Optional[float]]]]]:
    """The limits in force of a version's model (`Version.model`), as (statistic's name,
    [(level, limit or None), ...]) for T2, Q and phi."""
    from ..record import LEVELS, NAMES, STATISTICS

    return [
        (NAMES[statistic], [(level, model["limits"][statistic][str(level)]) for level in LEVELS])
        for statistic in STATISTICS
    ]


def data_digest(pattern: str) -> Dict[str, Any]:
    """The digest of the history files of `pattern` (a directory, a glob pattern or one file,
    as `pcatrain train --data` takes them): each file's name, size and SHA-256, in name order,
    and the SHA-256 of all their bytes one after another. ValueError when it names none."""
    from ..chunked.files import history_paths

    paths, _ = history_paths(pattern)
    whole = hashlib.sha256()
    files = []
    for path in paths:
        one = hashlib.sha256()
        size = 0
        with open(path, "rb") as handle:
            for block in iter(lambda: handle.read(1 << 20), b""):
                one.update(block)
                whole.update(block)
                size += len(block)
        files.append({"name": os.path.basename(path), "bytes": size, "sha256": one.hexdigest()})
    return {"pattern": os.fspath(pattern), "files": files, "sha256": whole.hexdigest()}


def _unit_state(value):
    """A unit's committed state, checked; TypeError or ValueError when it is damaged."""
    versions, promotion = value["versions"], value["promotion"]
    for number in (versions, promotion):
        if isinstance(number, bool) or not isinstance(number, int) or number < 0:
            raise ValueError("a count of %r" % (number,))
    promoted = value.get("promoted")
    if promoted is not None:
        if not (isinstance(promoted["version"], int) and 1 <= promoted["version"] <= versions):
            raise ValueError("the promoted version %r of %d" % (promoted["version"], versions))
        if not isinstance(promoted["at"], str) or not isinstance(promoted["by"], str):
            raise TypeError("a promotion without its time and user")
    return {"versions": versions, "promotion": promotion, "promoted": promoted}


class Registry:
    """A model registry in the folder `path` (see the module's docstring). `Registry(path)`
    opens an existing one; `Registry.create(path)` also makes a new one. RegistryError for a
    folder that is no registry."""

    def __init__(self, path: str):
        self.path = os.fspath(path)
        self._root = os.path.realpath(self.path)
        self._cache_lock = threading.Lock()
        self._held = None  # the open registry.json whose content is cached
        self._held_id = None
        self._cached = None
        self._state()

    @classmethod
    def create(cls, path: str, wait: float = DEFAULT_WAIT, waiting=None) -> "Registry":
        """The registry in `path`, made there when `path` is missing or an empty folder (its
        parent must exist). RegistryError for a folder holding anything else."""
        path = os.fspath(path)
        if os.path.islink(path) and not os.path.isdir(path):
            raise RegistryError("%s is a symbolic link to no folder" % path)
        try:
            os.mkdir(path)
        except FileExistsError:
            if not os.path.isdir(path):
                raise RegistryError("%s is a file, not a model registry" % path) from None
        except OSError as error:
            raise RegistryError(
                "cannot make the registry %s: %s" % (path, error.strerror or error)
            ) from None
        root = os.path.realpath(path)
        if not os.path.lexists(os.path.join(root, STATE)):
            # A journal without a state is that of another writer making the registry now,
            # or of one that died making it.
            _refuse_others(path, root)
            with _locked(path, root, wait, waiting):
                if not os.path.lexists(os.path.join(root, STATE)):
                    _refuse_others(path, root)
                    journal = _open_journal(root)
                    journal.truncate(0)
                    journal.close()
                    state = {
                        "format": FORMAT,
                        "version": FORMAT_VERSION,
                        "journal_bytes": 0,
                        "units": {},
                    }
                    replace_file(os.path.join(root, STATE), _json(state) + "\n")
        return cls(path)

    # --- reading -------------------------------------------------------------------------

    def _shown(self, *parts):
        """A path inside the registry as its user names the registry, for messages."""
        return os.path.join(self.path, *parts)

    def _open(self, parts, flags=os.O_RDONLY, mode=0o666):
        """The descriptor of the file at `parts` inside the registry, opened one folder at a
        time, none of them (nor the file) through a symbolic link."""
        folder = os.open(self._root, os.O_RDONLY | _DIRECTORY)
        try:
            for index, part in enumerate(parts[:-1]):
                try:
                    inner = os.open(part, os.O_RDONLY | _DIRECTORY | _NOFOLLOW, dir_fd=folder)
                except OSError as error:
                    self._refuse_link(error, folder, part, parts[: index + 1])
                    raise
                os.close(folder)
                folder = inner
            try:
                return os.open(parts[-1], flags | _NOFOLLOW, mode, dir_fd=folder)
            except OSError as error:
                self._refuse_link(error, folder, parts[-1], parts)
                raise
        finally:
            os.close(folder)

    def _refuse_link(self, error, folder, name, parts):
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
            try:
                link = stat.S_ISLNK(os.lstat(name, dir_fd=folder).st_mode)
            except OSError:
                link = False
            if link:
                raise RegistryError(
                    "%s is a symbolic link; the registry follows none" % self._shown(*parts)
                ) from None

    def _read(self, parts, what):
        """The bytes of a file inside the registry; RegistryError naming it when it cannot be
        read."""
        try:
            handle = self._open(parts)
        except OSError as error:
            raise RegistryError(
                "cannot read %s of %s: %s" % (what, self._shown(*parts), error.strerror or error)
            ) from None
        with os.fdopen(handle, "rb") as stream:
            return stream.read()

    def _read_json(self, parts, what):
        data = self._read(parts, what)
        try:
            return json.loads(data.decode("utf-8"))
        except (ValueError, RecursionError):
            raise RegistryError(
                "%s is damaged: it is not JSON text" % self._shown(*parts)
            ) from None

    def _state(self):
        """The committed state; re-read only when registry.json was replaced since it was
        last read (the open file held keeps its inode from being reused meanwhile)."""
        with self._cache_lock:
            path = os.path.join(self._root, STATE)
            try:
                seen = os.lstat(path)
            except OSError:
                if not os.path.exists(self.path):
                    raise RegistryError(
                        "no model registry %s: no such folder" % self.path
                    ) from None
                if not os.path.isdir(self.path):
                    raise RegistryError("%s is a file, not a model registry" % self.path) from None
                raise RegistryError(
                    "%s is not a model registry (it has no %s)" % (self.path, STATE)
                ) from None
            if self._cached is not None and (seen.st_dev, seen.st_ino) == self._held_id:
                return self._cached
            try:
                handle = self._open([STATE])
            except OSError as error:
                raise RegistryError(
                    "cannot read %s: %s" % (self._shown(STATE), error.strerror or error)
                ) from None
            try:
                opened = os.fstat(handle)
                data = b""
                while True:
                    block = os.read(handle, 1 << 16)
                    if not block:
                        break
                    data += block
                state = self._checked_state(data)
            except BaseException:
                os.close(handle)
                raise
            if self._held is not None:
                os.close(self._held)
            self._held, self._held_id = handle, (opened.st_dev, opened.st_ino)
            self._cached = state
            return state

    def _checked_state(self, data):
        where = self._shown(STATE)
        try:
            state = json.loads(data.decode("utf-8"))
        except (ValueError, RecursionError):
            raise RegistryError("%s is damaged: it is not JSON text" % where) from None
        if not isinstance(state, dict) or state.get("format") != FORMAT:
            raise RegistryError("%s is not a model registry's state" % where)
        if state.get("version") != FORMAT_VERSION:
            raise RegistryError(
                "%s is of format version %r; this pcatrain reads version %d"
                % (where, state.get("version"), FORMAT_VERSION)
            )
        try:
            journal = state["journal_bytes"]
            if isinstance(journal, bool) or not isinstance(journal, int) or journal < 0:
                raise ValueError("journal length %r" % (journal,))
            units = {}
            for name, value in state["units"].items():
                check_unit(name)
                units[name] = _unit_state(value)
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            raise RegistryError("%s is damaged: %s" % (where, error)) from None
        return {"journal_bytes": journal, "units": units}

    def close(self) -> None:
        """Closes the state file this registry holds open."""
        with self._cache_lock:
            if self._held is not None:
                os.close(self._held)
            self._held = self._held_id = self._cached = None

    def __enter__(self) -> "Registry":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def units(self) -> List[str]:
        """The registry's units, by name."""
        return sorted(self._state()["units"])

    def _unit(self, unit):
        check_unit(unit)
        units = self._state()["units"]
        if unit not in units:
            known = ", ".join(sorted(units)) or "none"
            raise RegistryError("%s has no unit %s (its units: %s)" % (self.path, unit, known))
        return units[unit]

    def resolve(self, unit: str, version: Any) -> int:
        """The number of a version given as a number or "promoted"; RegistryError for one the
        unit does not have."""
        if version == PROMOTED:
            promotion = self.promoted(unit)
            if promotion is None:
                raise RegistryError("unit %s of %s has no promoted version" % (unit, self.path))
            return promotion.version
        number = parse_version(version)
        count = self._unit(unit)["versions"]
        if number > count:
            raise RegistryError(
                "unit %s of %s has no version %d (its versions: %s)"
                % (unit, self.path, number, "1 to %d" % count if count > 1 else "1")
            )
        return number

    def version(self, unit: str, version: Any) -> Version:
        """Version `version` (a number, or "promoted") of `unit`, as recorded."""
        number = self.resolve(unit, version)
        parts = [UNITS, unit, str(number), VERSION]
        value = self._read_json(parts, "the version")
        try:
            found = Version.from_dict(value)
        except (KeyError, TypeError) as error:
            raise RegistryError("%s is damaged: %s" % (self._shown(*parts), error)) from None
        if (found.unit, found.number) != (unit, number):
            raise RegistryError(
                "%s is damaged: it describes version %s of unit %s"
                % (self._shown(*parts), found.number, found.unit)
            )
        return found

    def versions(self, unit: Optional[str] = None) -> List[Version]:
        """Every version of `unit`, or of every unit, by unit and number."""
        units = [unit] if unit is not None else self.units()
        return [
            self.version(name, number)
            for name in units
            for number in range(1, self._unit(name)["versions"] + 1)
        ]

    def model_path(self, unit: str, version: Any) -> str:
        """Where a version's model file lies (for people: programs read `model_text`, which
        refuses links and checks the file's digest)."""
        return self._shown(UNITS, unit, str(self.resolve(unit, version)), MODEL)

    def model_text(self, unit: str, version: Any) -> str:
        """The text of a version's model file, checked against the SHA-256 recorded when it
        was added; RegistryError when it differs."""
        recorded = self.version(unit, version)
        parts = [UNITS, unit, str(recorded.number), MODEL]
        data = self._read(parts, "the model")
        if _sha256(data) != recorded.sha256:
            raise RegistryError(
                "%s has changed since it was added: its SHA-256 is %s…, not %s…"
                % (self._shown(*parts), _sha256(data)[:12], recorded.sha256[:12])
            )
        return data.decode("utf-8")

    def load_model(self, unit: str, version: Any):
        """The `pcatrain.Model` of a version, with the points and lags it was added with."""
        from ..monitoring.model import Model

        recorded = self.version(unit, version)
        text = self.model_text(unit, recorded.number)
        return Model.from_text(text, recorded.model["points"], recorded.model["lags"])

    def promoted(self, unit: str) -> Optional[Promotion]:
        """The unit's promotion in force, or None before its first."""
        value = self._unit(unit)
        promoted = value["promoted"]
        if promoted is None:
            return None
        return Promotion(
            unit,
            promoted["version"],
            value["promotion"],
            promoted["at"],
            promoted["by"],
            promoted.get("previous"),
        )

    def promotion_changed(self, unit: str, since: Optional[Promotion]) -> bool:
        """Whether the unit's promotion in force is another than `since` (one `promoted` gave
        earlier, or None for none). One `stat` of registry.json while it is unchanged."""
        current = self._unit(unit)["promotion"]
        return current != (since.sequence if since is not None else 0)

    def journal(self, unit: Optional[str] = None) -> List[Dict[str, Any]]:
        """The committed journal events, oldest first, of `unit` or of every unit."""
        if unit is not None:
            self._unit(unit)
        committed = self._state()["journal_bytes"]
        if not committed:
            return []
        data = self._read([JOURNAL], "the journal")
        if len(data) < committed:
            raise RegistryError(
                "%s is damaged: it holds %d bytes of the %d committed"
                % (self._shown(JOURNAL), len(data), committed)
            )
        events = []
        for number, line in enumerate(data[:committed].splitlines(), start=1):
            try:
                event = json.loads(line.decode("utf-8"))
            except (ValueError, RecursionError):
                raise RegistryError(
                    "%s line %d is damaged: not JSON text" % (self._shown(JOURNAL), number)
                ) from None
            if unit is None or event.get("unit") == unit:
                events.append(event)
        return events

    # --- writing -------------------------------------------------------------------------

    def _path(self, *parts):
        """The path of `parts` inside the registry, after making sure that none of its
        components that exist is a symbolic link (writers call it holding the lock)."""
        path = self._root
        for index, part in enumerate(parts):
            path = os.path.join(path, part)
            try:
                if stat.S_ISLNK(os.lstat(path).st_mode):
                    raise RegistryError(
                        "%s is a symbolic link; the registry follows none"
                        % self._shown(*parts[: index + 1])
                    )
            except FileNotFoundError:
                pass
        return path

    def _folder(self, *parts):
        """The folder at `parts`, made when missing."""
        path = self._path(*parts)
        try:
            os.mkdir(path)
            sync_folder(os.path.dirname(path))
        except FileExistsError:
            if not os.path.isdir(path):
                raise RegistryError("%s is not a folder" % self._shown(*parts)) from None
        return path

    def _write_lock(self, wait, waiting):
        return _locked(self.path, self._root, wait, waiting)

    def _recover(self, state):
        """Removes what a writer that died left beyond the committed state."""
        journal = _open_journal(self._root)
        try:
            size = os.fstat(journal.fileno()).st_size
            if size < state["journal_bytes"]:
                raise RegistryError(
                    "%s is damaged: it holds %d bytes of the %d committed"
                    % (self._shown(JOURNAL), size, state["journal_bytes"])
                )
            if size > state["journal_bytes"]:
                journal.truncate(state["journal_bytes"])
                os.fsync(journal.fileno())
        finally:
            journal.close()
        units = self._path(UNITS)
        if not os.path.isdir(units):
            return
        for name in os.listdir(units):
            folder = self._path(UNITS, name)
            if not UNIT_PATTERN.match(name) or not os.path.isdir(folder):
                continue
            committed = state["units"].get(name, {"versions": 0})["versions"]
            for entry in os.listdir(folder):
                left = entry.startswith(ADDING) or (entry.isdigit() and int(entry) > committed)
                if left:
                    shutil.rmtree(self._path(UNITS, name, entry))
            if name not in state["units"] and not os.listdir(folder):
                os.rmdir(folder)

    def _commit(self, state, event):
        """Appends the event to the journal and replaces registry.json: the commit."""
        line = (_json(event) + "\n").encode("ascii")
        journal = _open_journal(self._root)
        try:
            journal.seek(state["journal_bytes"])
            journal.write(line)
            journal.flush()
            os.fsync(journal.fileno())
        finally:
            journal.close()
        committed = {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "journal_bytes": state["journal_bytes"] + len(line),
            "units": state["units"],
        }
        replace_file(self._path(STATE), _json(committed) + "\n")

    def _fresh_state(self):
        """The committed state, as a copy a writer may change."""
        return json.loads(json.dumps(self._state()))

    def _refuse_known(self, unit, sha, model_path):
        """RegistryError when a version of the unit has the model file of digest `sha`."""
        count = self._state()["units"].get(unit, {"versions": 0})["versions"]
        for number in range(1, count + 1):
            if self.version(unit, number).sha256 == sha:
                raise RegistryError(
                    "%s is version %d of unit %s of %s already (the same SHA-256)"
                    % (model_path, number, unit, self.path)
                )

    def add(
        self,
        unit: str,
        model_path: str,
        note: Optional[str] = None,
        request_path: Optional[str] = None,
        data: Optional[str] = None,
        points: Optional[List[str]] = None,
        lags: Optional[int] = None,
        wait: float = DEFAULT_WAIT,
        waiting=None,
    ) -> Version:
        """Adds the model file `model_path` (a bare record or a monitor file, read and checked
        as `pcatrain.Model.load` reads it, with `points` and `lags` as it takes them) as the
        unit's next version, with the `note`, the training request file `request_path` kept
        beside it and the digest of the history files `data` (see `data_digest`).
        RegistryError for a model that cannot be read, one the unit has already, a request
        that is not a JSON object."""
        check_unit(unit)
        model_text, model_bytes = _model_file(model_path)
        described = describe_model(_checked_model(model_path, model_text, points, lags), model_text)
        request = None
        if request_path is not None:
            request_text = _request_file(request_path)
            request = {
                "file": os.path.basename(request_path),
                "sha256": _sha256(request_text.encode("utf-8")),
            }
        digest = None
        if data is not None:
            try:
                digest = data_digest(data)
            except (OSError, ValueError) as error:
                raise RegistryError("the data %s: %s" % (data, error)) from None
        sha = _sha256(model_bytes)
        self._refuse_known(unit, sha, model_path)  # before the lock, for a refusal at once
        with self._write_lock(wait, waiting):
            state = self._fresh_state()
            self._recover(state)
            value = state["units"].setdefault(
                unit, {"versions": 0, "promotion": 0, "promoted": None}
            )
            self._refuse_known(unit, sha, model_path)
            number = value["versions"] + 1
            if number > MOST_VERSIONS:
                raise RegistryError("unit %s has %d versions, the most it may" % (unit, number))
            recorded = Version(
                unit=unit,
                number=number,
                sha256=sha,
                size=len(model_bytes),
                file=os.path.basename(os.fspath(model_path)),
                added=_now(),
                by=os_user(),
                package=_package_version(),
                note=note,
                request=request,
                data=digest,
                model=described,
            )
            folder = self._folder(UNITS)
            folder = self._folder(UNITS, unit)
            making = tempfile.mkdtemp(prefix=ADDING, dir=folder)
            os.chmod(making, 0o777 & ~_umask())
            replace_file(os.path.join(making, MODEL), model_text)
            if request is not None:
                replace_file(os.path.join(making, REQUEST), request_text)
            replace_file(os.path.join(making, VERSION), _json(recorded.to_dict(), indent=1) + "\n")
            os.rename(making, os.path.join(folder, str(number)))
            sync_folder(folder)
            value["versions"] = number
            self._commit(
                state,
                {
                    "event": "add",
                    "unit": unit,
                    "version": number,
                    "sha256": sha,
                    "at": recorded.added,
                    "by": recorded.by,
                    "note": note,
                },
            )
        return recorded

    def promote(
        self, unit: str, version: Any, wait: float = DEFAULT_WAIT, waiting=None
    ) -> Optional[Promotion]:
        """Promotes a version of the unit (a number, or "promoted"), journaled with the user,
        the time and the version promoted before; None when it is the promoted one already
        (nothing is changed then)."""
        self.resolve(unit, version)  # before the lock, for a refusal at once
        with self._write_lock(wait, waiting):
            state = self._fresh_state()
            self._recover(state)
            number = self.resolve(unit, version)
            value = state["units"][unit]
            before = value["promoted"]
            if before is not None and before["version"] == number:
                return None
            previous = before["version"] if before is not None else None
            at, by = _now(), os_user()
            value["promotion"] += 1
            value["promoted"] = {"version": number, "at": at, "by": by, "previous": previous}
            self._commit(
                state,
                {
                    "event": "promote",
                    "unit": unit,
                    "version": number,
                    "previous": previous,
                    "promotion": value["promotion"],
                    "at": at,
                    "by": by,
                },
            )
        return Promotion(unit, number, value["promotion"], at, by, previous)


def _refuse_others(path, root):
    """RegistryError when the folder of a registry not yet made holds anything else."""
    others = sorted(
        name
        for name in os.listdir(root)
        if name not in (LOCK, STATE, JOURNAL)
        # registry.json on its way in, written by another writer making the registry now
        and not (name.startswith("." + STATE + ".") and name.endswith(".tmp"))
    )
    if others:
        raise RegistryError(
            "%s is not a model registry (it has no %s but holds %s); give a new or empty "
            "folder" % (path, STATE, ", ".join(others[:3]))
        )


@contextlib.contextmanager
def _locked(shown, root, wait, waiting):
    """The writers' lock of the registry at `root` (named `shown` in messages), held for the
    `with` block; RegistryError when another writer keeps it beyond `wait` seconds."""
    try:
        # Everyone who may write the registry may take its lock: a registry may be kept by
        # the several users its journal names.
        with exclusive(os.path.join(root, LOCK), wait, waiting, shown=shown, mode=0o666):
            yield
    except LockBusy as error:
        raise RegistryBusy(str(error)) from None
    except LockFileError as error:
        if os.path.islink(os.path.join(root, LOCK)):
            raise RegistryError(
                "%s is a symbolic link; the registry follows none" % os.path.join(shown, LOCK)
            ) from None
        raise RegistryError(str(error)) from None


def _open_journal(root):
    """The journal, opened for reading and writing (made when missing), not through a link."""
    path = os.path.join(root, JOURNAL)
    try:
        handle = os.open(path, os.O_RDWR | os.O_CREAT | _NOFOLLOW, 0o666)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise RegistryError("%s is a symbolic link; the registry follows none" % path) from None
        raise
    return os.fdopen(handle, "r+b")


def _json(value, indent=None):
    return json.dumps(value, indent=indent, allow_nan=False)


def _umask():
    umask = os.umask(0)
    os.umask(umask)
    return umask


def _package_version():
    from .. import __version__

    return __version__


def _model_file(path) -> Tuple[str, bytes]:
    """The text and bytes of a model file; RegistryError naming it when unreadable."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise RegistryError(
            "cannot read the model %s: %s" % (path, error.strerror or error)
        ) from None
    try:
        return data.decode("utf-8"), data
    except UnicodeDecodeError:
        raise RegistryError("%s is no model: it is not UTF-8 text" % path) from None


def _checked_model(path, text, points, lags):
    """The model of a file's text, read as `Model.load` reads the file; RegistryError naming
    the file and what makes it no model."""
    from ..monitoring.model import Model

    try:
        return Model.from_text(text, points, lags)
    except ValueError as error:
        raise RegistryError("%s: %s" % (path, error)) from None


def _request_file(path):
    """The text of a training request file: a JSON object; RegistryError otherwise."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except OSError as error:
        raise RegistryError(
            "cannot read the request %s: %s" % (path, error.strerror or error)
        ) from None
    except UnicodeDecodeError:
        raise RegistryError("the request %s is not UTF-8 text" % path) from None
    try:
        value = json.loads(text)
    except (ValueError, RecursionError) as error:
        raise RegistryError("the request %s is not JSON: %s" % (path, error)) from None
    if not isinstance(value, dict):
        raise RegistryError("the request %s is not a JSON object" % path)
    return text


def _limit_text(value):
    return "none" if value is None else "%.6g" % value


def _points_change(before, after):
    if before == after:
        return None
    if before is None or after is None:
        shown = lambda points: "not named" if points is None else ", ".join(points)  # noqa: E731
        return "%s → %s" % (shown(before), shown(after))
    removed = [point for point in before if point not in after]
    added = [point for point in after if point not in before]
    if not removed and not added:
        return "the same %d points in another order: %s" % (len(after), ", ".join(after))
    parts = []
    if removed:
        parts.append("%d removed: %s" % (len(removed), ", ".join(removed)))
    if added:
        parts.append("%d added: %s" % (len(added), ", ".join(added)))
    return "; ".join(parts) + " (%d → %d points)" % (len(before), len(after))


def differences(first: Version, second: Version) -> List[Tuple[str, str]]:
    """What changed from one version's model to another's, as (what, how) pairs: the points,
    the components, the lags, the smoothing, the alarm rule and every limit in force."""
    from ..record import LEVELS, NAMES, STATISTICS

    a, b = first.model, second.model
    found = []
    points = _points_change(a["points"], b["points"])
    if points:
        found.append(("points", points))
    elif a["n"] != b["n"]:
        found.append(("points", "%d → %d (not named)" % (a["n"], b["n"])))
    if (a["k"], a["columns"]) != (b["k"], b["columns"]):
        found.append(
            (
                "components",
                "K = %d of %d → K = %d of %d" % (a["k"], a["columns"], b["k"], b["columns"]),
            )
        )
    elif a["k"] != b["k"]:
        found.append(("components", "K = %d → %d" % (a["k"], b["k"])))
    if a.get("explained") != b.get("explained"):
        shown = lambda value: "unknown" if value is None else "%g" % value  # noqa: E731
        found.append(("explained", "R = %s → %s" % (shown(a["explained"]), shown(b["explained"]))))
    if a["lags"] != b["lags"]:
        found.append(("lags", "%d → %d" % (a["lags"], b["lags"])))
    if a["smoothing"] != b["smoothing"]:
        shown = lambda value: "none" if value is None else "λ = %g" % value  # noqa: E731
        found.append(("smoothing", "%s → %s" % (shown(a["smoothing"]), shown(b["smoothing"]))))
    if a["persistence"] != b["persistence"]:
        found.append(("persistence", "%d → %d samples" % (a["persistence"], b["persistence"])))
    delays = (a.get("off_delay", 1), b.get("off_delay", 1))
    if delays[0] != delays[1]:
        found.append(("off-delay", "%d → %d samples" % delays))
    bands = (a.get("deadband", 0.0), b.get("deadband", 0.0))
    if bands[0] != bands[1]:
        found.append(("deadband", "%g → %g of the limit" % bands))
    if a["limits_in_force"] != b["limits_in_force"]:
        found.append(("limits", "%s → %s" % (a["limits_in_force"], b["limits_in_force"])))
    for statistic in STATISTICS:
        for level in LEVELS:
            before = a["limits"][statistic][str(level)]
            after = b["limits"][statistic][str(level)]
            if before != after:
                found.append(
                    (
                        "limit %s %d%%" % (NAMES[statistic], level),
                        "%s → %s" % (_limit_text(before), _limit_text(after)),
                    )
                )
    return found
