"""The alarms an operator manages: their states, acknowledgement and shelving, and their figures.

Each alarm episode the engine reports (raised at one sample, cleared at a later one) is one
alarm with a stable `id` made of what names it durably, its unit, statistic and raising stamp
(`alarm_id`), so that replaying a log gives the same ids. Its state follows ISA-18.2:

    report or action   active-unacknowledged  active-acknowledged  cleared-unacknowledged
    cleared            cleared-unacknowledged normal               (repeated: no change)
    acknowledge        active-acknowledged    refused (409)        normal

and a normal alarm refuses acknowledgement too (409): an acknowledgement answers an alarm that
asks for one, so a second one, from a colleague or a repeated click, is told who came first
and is not journaled.

Shelving silences an alarm's source, the unit's statistic, for a while: the alarm addressed
and any alarm of the same source raised while the shelving lasts are shown apart and notify
nobody, which is what an operator who shelves a chattering alarm means. A shelving has a
reason and a duration of at most the book's `most_shelve_minutes`; it ends by itself at its
`until` or by an unshelve. Shelving again replaces the shelving in force (journaled as well).

Every action that is taken is a `JournalEntry`, handed to the caller's `commit` (the durable
log) before the book changes: an action the log did not take did not happen. The book is
rebuilt by `AlarmBook.replay` from the alarm reports and the journal in the order they were
committed, so a watch killed and restarted loses nothing committed. Refusals are values
(`Refusal`): 404 for an alarm the book does not hold, 400 for a malformed request, a shelving
without a reason or beyond the maximum, 409 for an action the alarm's state does not admit.

The figures of EEMUA 191 (`alarm_figures`): alarms raised per 10 minutes, chattering sources
(`FigureRules.chatter_raises` raises or more within `chatter_seconds`, by default 3 within a
minute as ISA-18.2's TR5 counts them) and standing alarms (active for longer than
`standing_minutes`, by default a day).
"""

import bisect
import datetime
import json
import math
import re
import threading
from dataclasses import dataclass, field
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from ..monitoring.statistics import NAME_PATTERN, is_statistic_name
from ..timeutil import ORIGIN, format_stamp, parse_stamp
from .journal import ACKNOWLEDGE, ALARM_ACTIONS, SHELVE, UNSHELVE, JournalEntry
from .refusal import BAD_REQUEST, CONFLICT, NOT_FOUND, Refusal

RAISED, CLEARED = "raised", "cleared"
ACTIVE_UNACKNOWLEDGED = "active-unacknowledged"
ACTIVE_ACKNOWLEDGED = "active-acknowledged"
CLEARED_UNACKNOWLEDGED = "cleared-unacknowledged"
NORMAL = "normal"
STATES = (ACTIVE_UNACKNOWLEDGED, ACTIVE_ACKNOWLEDGED, CLEARED_UNACKNOWLEDGED, NORMAL)
UNACKNOWLEDGED = (ACTIVE_UNACKNOWLEDGED, CLEARED_UNACKNOWLEDGED)

MOST_SHELVE_MINUTES = 8 * 60  # a shift
UNIT_PATTERN = re.compile(r"[A-Za-z0-9_-]{1,64}\Z")
ID_PATTERN = re.compile(r"(?:([A-Za-z0-9_-]{1,64})\.)?(%s)-(\d{8}T\d{6})\Z" % NAME_PATTERN)
_SHOWN = 80  # characters of a refused id or value quoted back

Commit = Callable[[JournalEntry], None]


def _is_stamp(value: Any) -> bool:
    if not isinstance(value, str) or len(value) != 19:
        return False
    try:
        parse_stamp(value)
    except ValueError:
        return False
    return True


def stamp_seconds(stamp: str) -> float:
    """Seconds since timeutil's ORIGIN of a stamp already checked as YYYY-MM-DD HH:MM:SS
    (as parse_stamp gives them, many times faster)."""
    return (datetime.datetime.fromisoformat(stamp) - ORIGIN).total_seconds()


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= _SHOWN else text[: _SHOWN - 1] + "…"


def alarm_id(unit: str, statistic: str, raised: str) -> str:
    """The id of the alarm of `statistic` raised at the stamp `raised` ("YYYY-MM-DD HH:MM:SS"):
    "q-20200811T120000", prefixed by "UNIT." in a watch of several units. It needs no
    escaping in a URL's path."""
    if unit and not UNIT_PATTERN.match(unit):
        raise ValueError("%s is no unit name: give 1 to 64 letters, digits, '_' or '-'" % unit)
    if not is_statistic_name(statistic) or not _is_stamp(raised):
        raise ValueError("no alarm of %r raised at %r" % (statistic, raised))
    compact = raised.replace("-", "").replace(":", "").replace(" ", "T")
    return "%s%s-%s" % (unit + "." if unit else "", statistic, compact)


@dataclass(frozen=True)
class AlarmChange:
    """An alarm report of the engine: `kind` RAISED (`cleared` None) or CLEARED, the
    statistic, the raising and clearing stamps, the peak, the limit and the leading points
    [(point, share)], and the `unit` it belongs to ("" in a watch of one model)."""

    kind: str
    statistic: str
    raised: str
    cleared: Optional[str] = None
    peak: Optional[float] = None
    limit: Optional[float] = None
    leading: Tuple[Tuple[str, float], ...] = ()
    unit: str = ""
    id: str = field(init=False, repr=False, compare=False)  # see `alarm_id`

    def __post_init__(self) -> None:
        # alarm_id checks the unit, the statistic and the raising stamp
        object.__setattr__(self, "id", alarm_id(self.unit, self.statistic, self.raised))
        if self.kind not in (RAISED, CLEARED) or (self.kind == RAISED) != (self.cleared is None):
            raise ValueError(
                "not an alarm report: a %r alarm cleared at %r" % (self.kind, self.cleared)
            )
        if self.cleared is not None and (not _is_stamp(self.cleared) or self.cleared < self.raised):
            raise ValueError("not an alarm report: cleared at %r" % (self.cleared,))
        for number in (self.peak, self.limit):
            if number is not None and not _is_number(number):
                raise ValueError("not an alarm report: a peak or limit of %s" % _shown(number))
        try:
            leading = tuple((str(point), float(share)) for point, share in self.leading)
        except (TypeError, ValueError):
            raise ValueError(
                "not an alarm report: its leading points are %s" % _shown(self.leading)
            ) from None
        object.__setattr__(self, "leading", leading)

    @property
    def time(self) -> str:
        """When the report happened: the raise, or the clearing."""
        return self.raised if self.cleared is None else self.cleared

    @classmethod
    def from_event(cls, event: Any, unit: str = "") -> "AlarmChange":
        """The report of an engine's alarm event: a mapping as alarms.jsonl holds it (its kind
        is whether it is cleared) or a value with those attributes and a `kind`."""
        if isinstance(event, Mapping):
            fields = dict(event)
            if "kind" not in fields:
                fields["kind"] = RAISED if fields.get("cleared") is None else CLEARED
        else:
            fields = {
                key: getattr(event, key, None)
                for key in ("kind", "statistic", "raised", "cleared", "peak", "limit", "leading")
            }
        for key in ("statistic", "raised"):
            if key not in fields:
                raise ValueError("not an alarm report: it lacks %r" % key)
        leading = fields.get("leading") or ()
        if not isinstance(leading, (list, tuple)) or not all(
            isinstance(pair, (list, tuple)) and len(pair) == 2 for pair in leading
        ):
            raise ValueError("not an alarm report: its leading points are %s" % _shown(leading))
        return cls(
            fields["kind"],
            fields["statistic"],
            fields["raised"],
            fields.get("cleared"),
            fields.get("peak"),
            fields.get("limit"),
            tuple((pair[0], pair[1]) for pair in leading),
            unit,
        )


@dataclass(frozen=True)
class Shelving:
    """A source silenced: by whom, why, from when and until when (stamps)."""

    by: str
    reason: str
    at: str
    until: str

    def to_dict(self) -> Dict[str, str]:
        return {"by": self.by, "reason": self.reason, "at": self.at, "until": self.until}


@dataclass(frozen=True)
class Alarm:
    """An alarm as it stands: its id, unit, statistic, raising and clearing stamps (`cleared`
    None while active), state, who acknowledged it and when, its peak, limit and leading
    points, and the shelving of its source in force (None when there is none)."""

    id: str
    unit: str
    statistic: str
    raised: str
    cleared: Optional[str]
    state: str
    acknowledged_by: Optional[str]
    acknowledged_at: Optional[str]
    peak: Optional[float]
    limit: Optional[float]
    leading: Tuple[Tuple[str, float], ...]
    shelving: Optional[Shelving]

    @property
    def shelved(self) -> bool:
        return self.shelving is not None

    def to_dict(self) -> Dict[str, Any]:
        """The alarm as the API answers it."""
        return {
            "id": self.id,
            "unit": self.unit,
            "statistic": self.statistic,
            "raised": self.raised,
            "cleared": self.cleared,
            "state": self.state,
            "acknowledged": None
            if self.acknowledged_by is None
            else {"by": self.acknowledged_by, "at": self.acknowledged_at},
            "peak": self.peak,
            "limit": self.limit,
            "leading": [[point, share] for point, share in self.leading],
            "shelved": None if self.shelving is None else self.shelving.to_dict(),
        }


@dataclass(frozen=True)
class ShelveRequest:
    """What a shelving asks for: a reason and a duration in minutes."""

    reason: str
    minutes: float


def parse_shelve(body: Union[bytes, str]) -> Union[ShelveRequest, Refusal]:
    """The request of a shelving's JSON body {"reason": TEXT, "minutes": N}, or a 400
    Refusal saying what is wrong (the book checks the duration against its maximum)."""
    try:
        data = json.loads(body)
    except (ValueError, UnicodeDecodeError) as error:
        return Refusal(BAD_REQUEST, "malformed", "the body is not JSON: %s" % error)
    if not isinstance(data, dict):
        return Refusal(BAD_REQUEST, "malformed", 'give {"reason": TEXT, "minutes": N}')
    unknown = sorted(set(data) - {"reason", "minutes"})
    if unknown:
        shown = ", ".join(_shown(key) for key in unknown[:3])
        return Refusal(BAD_REQUEST, "malformed", "a shelving has no field %s" % shown)
    reason = data.get("reason")
    if not isinstance(reason, str) or not reason.strip():
        return Refusal(BAD_REQUEST, "no-reason", "a shelving needs a reason")
    if len(reason) > 500:
        return Refusal(BAD_REQUEST, "malformed", "a reason has at most 500 characters")
    minutes = data.get("minutes")
    if (
        isinstance(minutes, bool)
        or not isinstance(minutes, (int, float))
        or not math.isfinite(minutes)
        or minutes < 1 / 60
    ):
        return Refusal(
            BAD_REQUEST, "malformed", "minutes is %s, not a positive number" % _shown(minutes)
        )
    return ShelveRequest(reason.strip(), float(minutes))


class _Episode:
    """One alarm's mutable record inside the book."""

    __slots__ = (
        "id",
        "unit",
        "statistic",
        "raised",
        "cleared",
        "state",
        "by",
        "at",
        "peak",
        "limit",
        "leading",
        "moment",
    )

    def __init__(self, change: AlarmChange):
        self.id = change.id
        self.moment = stamp_seconds(change.raised)
        self.unit, self.statistic, self.raised = change.unit, change.statistic, change.raised
        self.cleared = change.cleared
        self.state = ACTIVE_UNACKNOWLEDGED if change.cleared is None else CLEARED_UNACKNOWLEDGED
        self.by: Optional[str] = None
        self.at: Optional[str] = None
        self.peak, self.limit, self.leading = change.peak, change.limit, change.leading

    def copy(self) -> "_Episode":
        twin = _Episode.__new__(_Episode)
        for name in self.__slots__:
            setattr(twin, name, getattr(self, name))
        return twin

    def clear(self, change: AlarmChange) -> bool:
        """Takes a clearing report; whether it changed the alarm."""
        if change.kind == RAISED or self.cleared is not None:
            return False
        self.cleared = change.cleared
        if change.peak is not None:
            self.peak = change.peak
        self.state = NORMAL if self.state == ACTIVE_ACKNOWLEDGED else CLEARED_UNACKNOWLEDGED
        return True


class AlarmBook:
    """The alarms of one watch and the shelvings of their sources (see the module's
    docstring). Safe to use from the poll's thread and the server's at once."""

    def __init__(self, most_shelve_minutes: float = MOST_SHELVE_MINUTES):
        if not math.isfinite(most_shelve_minutes) or most_shelve_minutes <= 0:
            raise ValueError("a maximum shelving of %r minutes" % (most_shelve_minutes,))
        self.most_shelve_minutes = most_shelve_minutes
        self._episodes: Dict[str, _Episode] = {}
        self._order: List[str] = []  # ids in the order they were raised
        self._place: Dict[str, int] = {}  # each id's place in that order
        self._open: Dict[str, None] = {}  # the ids of alarms that are not normal
        self._in_time_order = True  # whether the alarms were raised in the order applied
        self._shelvings: Dict[Tuple[str, str], Shelving] = {}
        self._applied = 0
        self._lock = threading.RLock()

    @property
    def applied(self) -> int:
        """The alarm reports applied so far (a journal entry's `after`)."""
        return self._applied

    def apply(self, change: AlarmChange) -> bool:
        """Applies an alarm report, once it is committed; whether it changed the book (a
        report applied again changes nothing). A clearing of an alarm the book never saw
        raised gives a cleared, unacknowledged alarm."""
        with self._lock:
            self._applied += 1
            episode = self._episodes.get(change.id)
            if episode is None:
                episode = _Episode(change)
                if self._order and episode.moment < self._episodes[self._order[-1]].moment:
                    self._in_time_order = False
                self._episodes[change.id] = episode
                self._place[change.id] = len(self._order)
                self._order.append(change.id)
                self._open[change.id] = None
                return True
            if not episode.clear(change):
                return False
            self._closed(episode)
            return True

    def preview(self, changes: Sequence[AlarmChange], now: str) -> List[Optional[Alarm]]:
        """For each of a poll's alarm reports not yet applied, the alarm as it will stand at
        `now` once the reports up to it are applied, or None where applying it will change
        nothing: what the notifications of a poll are made of before the log commits the poll
        (and the book applies its reports). The book is left as it is."""
        with self._lock:
            pending: Dict[str, _Episode] = {}
            views: List[Optional[Alarm]] = []
            for change in changes:
                episode = pending.get(change.id)
                if episode is None and change.id in self._episodes:
                    episode = pending[change.id] = self._episodes[change.id].copy()
                if episode is None:
                    episode = pending[change.id] = _Episode(change)
                    changed = True
                else:
                    changed = episode.clear(change)
                views.append(self._view(episode, now) if changed else None)
            return views

    def _closed(self, episode):
        if episode.state == NORMAL:
            self._open.pop(episode.id, None)

    # The actions: each decides, hands the entry to `commit`, then changes the book.

    def acknowledge(self, id: str, user: str, at: str, commit: Commit) -> Union[Alarm, Refusal]:
        """Acknowledges the alarm `id` for `user` at the stamp `at`; the alarm as it then
        stands, or the Refusal (404, 409)."""
        return self._act(id, commit, lambda: self._acknowledgement(id, user, at), at)

    def shelve(
        self, id: str, user: str, at: str, request: ShelveRequest, commit: Commit
    ) -> Union[Alarm, Refusal]:
        """Shelves the source of alarm `id` from `at` for `request.minutes`; the alarm as it
        then stands, or the Refusal (404, 400 beyond the maximum or without a reason)."""
        return self._act(id, commit, lambda: self._shelving(id, user, at, request), at)

    def unshelve(self, id: str, user: str, at: str, commit: Commit) -> Union[Alarm, Refusal]:
        """Ends the shelving of the source of alarm `id`; the alarm, or the Refusal (404,
        409 when its source is not shelved at `at`)."""
        return self._act(id, commit, lambda: self._unshelving(id, user, at), at)

    def _act(self, id, commit, decide, at):
        with self._lock:
            decision = decide()
            if isinstance(decision, Refusal):
                return decision
            commit(decision)
            self.record(decision)
            return self._view(self._episodes[id], at)

    def _unknown(self, id):
        if id in self._episodes:
            return None
        return Refusal(NOT_FOUND, "unknown-alarm", "no alarm %s" % _shown(id))

    def _acknowledgement(self, id, user, at):
        refusal = self._unknown(id)
        if refusal:
            return refusal
        episode = self._episodes[id]
        if episode.state not in UNACKNOWLEDGED:
            if episode.by is None:
                why = "it cleared after an acknowledgement"
            else:
                why = "%s acknowledged it at %s" % (episode.by, episode.at)
            return Refusal(
                CONFLICT, "acknowledged", "alarm %s needs no acknowledgement: %s" % (id, why)
            )
        return JournalEntry(ACKNOWLEDGE, user, at, alarm=id, after=self._applied)

    def _shelving(self, id, user, at, request):
        refusal = self._unknown(id)
        if refusal:
            return refusal
        if not isinstance(request, ShelveRequest) or not request.reason.strip():
            return Refusal(BAD_REQUEST, "no-reason", "a shelving needs a reason")
        if request.minutes > self.most_shelve_minutes:
            return Refusal(
                BAD_REQUEST,
                "too-long",
                "a shelving lasts at most %s minutes, not %s"
                % (_minutes(self.most_shelve_minutes), _minutes(request.minutes)),
            )
        until = format_stamp(parse_stamp(at) + request.minutes * 60.0)
        if until <= at:
            return Refusal(BAD_REQUEST, "malformed", "a shelving lasts at least a second")
        return JournalEntry(
            SHELVE, user, at, alarm=id, reason=request.reason, until=until, after=self._applied
        )

    def _unshelving(self, id, user, at):
        refusal = self._unknown(id)
        if refusal:
            return refusal
        episode = self._episodes[id]
        if self._shelving_of((episode.unit, episode.statistic), at) is None:
            return Refusal(CONFLICT, "not-shelved", "alarm %s is not shelved" % id)
        return JournalEntry(UNSHELVE, user, at, alarm=id, after=self._applied)

    def record(self, entry: JournalEntry) -> None:
        """Applies a committed journal entry of an alarm action; ValueError when it does not
        apply to the book (a journal that is not this log's, or one out of order). Entries of
        other actions (failed logins) are passed over."""
        if entry.action not in ALARM_ACTIONS:
            return
        with self._lock:
            episode = None if entry.alarm is None else self._episodes.get(entry.alarm)
            if episode is None:
                raise ValueError("the journal's %s names no alarm of the log" % _told(entry))
            source = (episode.unit, episode.statistic)
            if entry.action == ACKNOWLEDGE:
                if episode.state not in UNACKNOWLEDGED:
                    raise ValueError("the journal's %s finds it %s" % (_told(entry), episode.state))
                episode.by, episode.at = entry.user, entry.at
                episode.state = NORMAL if episode.cleared is not None else ACTIVE_ACKNOWLEDGED
                self._closed(episode)
            elif entry.action == SHELVE:
                # A shelving's entry is checked to have both when made.
                assert entry.reason is not None and entry.until is not None
                self._shelvings[source] = Shelving(entry.user, entry.reason, entry.at, entry.until)
            else:
                if self._shelving_of(source, entry.at) is None:
                    raise ValueError("the journal's %s finds it not shelved" % _told(entry))
                del self._shelvings[source]

    @classmethod
    def replay(
        cls,
        changes: Iterable[AlarmChange],
        entries: Iterable[JournalEntry],
        most_shelve_minutes: float = MOST_SHELVE_MINUTES,
    ) -> "AlarmBook":
        """The book of a log: its alarm reports and journal entries applied in the order they
        were committed (each entry after the `after` reports it follows); ValueError when the
        journal does not fit the reports."""
        book = cls(most_shelve_minutes)
        waiting = [entry for entry in entries if entry.action in ALARM_ACTIONS]
        for before, later in zip(waiting, waiting[1:]):
            if later.after < before.after:
                raise ValueError("the journal's %s is out of order" % _told(later))
        place = 0
        for change in changes:
            while place < len(waiting) and waiting[place].after <= book.applied:
                book.record(waiting[place])
                place += 1
            book.apply(change)
        for entry in waiting[place:]:
            if entry.after > book.applied:
                raise ValueError(
                    "the journal's %s follows %d alarm reports; the log holds %d"
                    % (_told(entry), entry.after, book.applied)
                )
            book.record(entry)
        return book

    # What the book shows.

    def _shelving_of(self, source, now):
        shelving = self._shelvings.get(source)
        return shelving if shelving is not None and shelving.until > now else None

    def _view(self, episode, now):
        return Alarm(
            episode.id,
            episode.unit,
            episode.statistic,
            episode.raised,
            episode.cleared,
            episode.state,
            episode.by,
            episode.at,
            episode.peak,
            episode.limit,
            episode.leading,
            self._shelving_of((episode.unit, episode.statistic), now),
        )

    def get(self, id: str, now: str) -> Optional[Alarm]:
        """The alarm `id` as it stands at the stamp `now`, or None."""
        with self._lock:
            episode = self._episodes.get(id)
            return None if episode is None else self._view(episode, now)

    def alarms(self, now: str, count: Optional[int] = None) -> List[Alarm]:
        """The alarms as they stand at `now`, in the order they were raised: all of them, or
        the last `count` together with every one that is not normal."""
        with self._lock:
            ids = self._order
            if count is not None:
                recent = ids[-count:] if count > 0 else []
                ids = sorted(set(recent).union(self._open), key=self._place.__getitem__)
            return [self._view(self._episodes[i], now) for i in ids]

    def unacknowledged(self, now: str) -> List[Alarm]:
        """The alarms that await an acknowledgement, as they stand at `now`, in the order they
        were raised (the book keeps them apart: this costs no walk over all alarms)."""
        with self._lock:
            return [
                self._view(self._episodes[i], now)
                for i in self._open
                if self._episodes[i].state in UNACKNOWLEDGED
            ]

    def figures(
        self, now: str, rules: Optional["FigureRules"] = None, since: Optional[str] = None
    ) -> "AlarmFigures":
        """The alarm figures at `now` (see `alarm_figures`), of the alarms the book holds as
        they stand: those raised in the period and those not cleared (at `now` the book's
        latest reports are taken as its state, so give a `now` at or after them)."""
        rules = rules or FigureRules()
        start, end = _period(now, rules, since)
        with self._lock:
            if self._in_time_order:
                recent = []
                for id in reversed(self._order):
                    episode = self._episodes[id]
                    if episode.moment < start:
                        break
                    recent.append(episode)
            else:
                recent = [e for e in self._episodes.values() if e.moment >= start]
            raises = [((e.unit, e.statistic), e.moment) for e in recent if e.moment <= end]
            active = [
                (id, self._episodes[id].moment)
                for id in self._open
                if self._episodes[id].cleared is None and self._episodes[id].moment <= end
            ]
        return _figures(now, start, end, rules, raises, active)

    def shelving(self, unit: str, statistic: str, now: str) -> Optional[Shelving]:
        """The shelving of a source in force at `now`, or None."""
        with self._lock:
            return self._shelving_of((unit, statistic), now)


def _told(entry):
    return "%s of alarm %s by %s at %s" % (entry.action, entry.alarm, entry.user, entry.at)


def _minutes(value):
    return ("%d" % value) if float(value).is_integer() else ("%g" % value)


@dataclass(frozen=True)
class FigureRules:
    """What the figures count: the trailing `period_minutes` they are taken over, raises of
    one source that make it chattering (`chatter_raises` within `chatter_seconds`) and the
    minutes after which an active alarm is standing."""

    period_minutes: float = 24 * 60
    chatter_raises: int = 3
    chatter_seconds: float = 60.0
    standing_minutes: float = 24 * 60


@dataclass(frozen=True)
class AlarmFigures:
    """The alarm figures at `now` over the period from `since`: alarms raised in the period,
    in the last 10 minutes, on average and at most within any 10 minutes of it; the sources
    (unit, statistic) that chattered in it with their raises; the standing alarms' ids."""

    now: str
    since: str
    raised: int
    last_10_minutes: int
    average_per_10_minutes: float
    peak_per_10_minutes: int
    chattering: Tuple[Tuple[Tuple[str, str], int], ...]
    standing: Tuple[str, ...]

    def to_dict(self) -> Dict[str, Any]:
        return {
            "now": self.now,
            "since": self.since,
            "raised": self.raised,
            "last_10_minutes": self.last_10_minutes,
            "average_per_10_minutes": self.average_per_10_minutes,
            "peak_per_10_minutes": self.peak_per_10_minutes,
            "chattering": [
                {"unit": unit, "statistic": statistic, "raises": raises}
                for (unit, statistic), raises in self.chattering
            ],
            "standing": list(self.standing),
        }


def _most_within(times: Sequence[float], seconds: float) -> int:
    """The most of the sorted `times` that lie within less than `seconds` of each other."""
    most, first = 0, 0
    for last, time in enumerate(times):
        while time - times[first] >= seconds:
            first += 1
        most = max(most, last - first + 1)
    return most


def _period(now, rules, since):
    end = parse_stamp(now)
    start = end - rules.period_minutes * 60.0
    if since is not None:
        start = max(start, parse_stamp(since))
    return start, end


def _figures(now, start, end, rules, raises, active):
    """The figures of `raises` [(source, moment)] in the period and of the `active` alarms
    [(id, moment)] at its end."""
    in_period = sorted(moment for _, moment in raises)
    by_source: Dict[Tuple[str, str], List[float]] = {}
    for source, moment in raises:
        by_source.setdefault(source, []).append(moment)
    chattering = []
    for source in sorted(by_source):
        times = sorted(by_source[source])
        if _most_within(times, rules.chatter_seconds) >= rules.chatter_raises:
            chattering.append((source, len(times)))
    standing = tuple(
        sorted(id for id, moment in active if end - moment > rules.standing_minutes * 60.0)
    )
    return AlarmFigures(
        now,
        format_stamp(start),
        len(in_period),
        len(in_period) - bisect.bisect_right(in_period, end - 600.0),
        len(in_period) / (max(end - start, 600.0) / 600.0),
        _most_within(in_period, 600.0),
        tuple(chattering),
        standing,
    )


def alarm_figures(
    changes: Iterable[AlarmChange],
    now: str,
    rules: FigureRules = FigureRules(),
    since: Optional[str] = None,
) -> AlarmFigures:
    """The alarm figures (see `AlarmFigures`) at the stamp `now` from the alarm reports of a
    log: over the trailing period up to `now`, begun no earlier than `since` (when the log
    began, say). Each alarm counts once, at its raise; an alarm is active at `now` unless a
    report of its clearing at or before `now` is among `changes`. `AlarmBook.figures` gives
    the same from the book, walking only the period and the alarms in force."""
    start, end = _period(now, rules, since)
    raised: Dict[str, Tuple[Tuple[str, str], float]] = {}
    cleared = set()
    for change in changes:
        moment = stamp_seconds(change.raised)
        if moment <= end:
            raised.setdefault(change.id, ((change.unit, change.statistic), moment))
        if change.cleared is not None and stamp_seconds(change.cleared) <= end:
            cleared.add(change.id)
    raises = [(source, moment) for source, moment in raised.values() if start <= moment]
    active = [(id, moment) for id, (_, moment) in raised.items() if id not in cleared]
    return _figures(now, start, end, rules, raises, active)
