"""Notifications of alarms that are never lost: made at the log's commit, kept in a durable
outbox, delivered at least once with retries, removed only once accepted.

What is told (`Notifier`): each alarm's raise and clearing, and while it awaits an
acknowledgement a reminder every `renotify_minutes` after its raise; nothing of a source that
is shelved when the notification would be made. Every notification has a stable id, "ALARM:raised",
"ALARM:cleared" or "ALARM:renotify:K" for the K-th reminder, so a receiver recognizes one
delivered twice. Reminders follow the watch's clock: the K-th is made at the first commit at or
after the raise plus K times the interval, and only the latest one due is made (a watch back
from a long stop sends one reminder, not a reminder per interval it missed).

The outbox (`Outbox`) takes part in the durable log's commit protocol, beside the samples and
alarm lines: the log calls `stage(notifications, tag, clock)` while it appends (before it
replaces its state), then `committed(tag)` once its state is replaced; `tag` is what the new
state commits, the time stamp of its last sample, which never decreases from one commit to the
next. Only committed notifications are delivered. On opening, `Outbox(path, deliverers,
committed=TAG)` keeps what was staged at or before the log's committed tag and cuts the rest,
so a poll that is fetched again after a crash stages its notifications once.

Its file, one JSON object per line, is appended to and fsynced:

    {"tag": TAG, "clock": STAMP, "notifications": [{...}, ...]}   one staging
    {"accepted": ID, "by": KEY}                                     one delivery accepted

A line torn by a crash is cut; once most lines tell of deliveries the file is rewritten whole
with what is still pending (`pcatrain.atomic.replace_file`). `KEY` names a deliverer by a
digest of its address, so the file holds no address and no credential.

Delivery runs in a thread per deliverer, never in the poll's: each delivers its notifications
in the order they were staged and retries a failure after 1 s, 2 s, 4 s, … up to 5 minutes
(`Backoff`), so a receiver that is down only delays what it gets. Deliverers: `Webhook` (a
JSON POST of the notification; any 2xx status accepts it; redirects are not followed) and
`Mail` (a message through an SMTP server with the standard library's smtplib, its Message-ID
made from the notification's id).
"""

import base64
import hashlib
import http.client
import json
import math
import os
import smtplib
import ssl
import threading
from collections import deque
from dataclasses import dataclass
from email.message import EmailMessage
from email.utils import formatdate
from typing import Any, Callable, Deque, Dict, List, Mapping, Optional, Sequence, Tuple
from urllib.parse import unquote, urlsplit

from ..atomic import replace_file
from ..timeutil import parse_stamp
from .alarm_states import Alarm, AlarmBook, AlarmChange, stamp_seconds

RAISED, CLEARED, RENOTIFIED = "raised", "cleared", "renotify"
KINDS = (RAISED, CLEARED, RENOTIFIED)
NAMES = {"t2": "T²", "q": "Q", "phi": "φ", "ts2": "T²s", "tr2": "T²r"}
MOST_ANSWER = 1 << 16  # bytes of a webhook's answer read before it is closed


class OutboxError(ValueError):
    """An outbox file that cannot be used; the message names the file and its line."""


class DeliveryFailed(Exception):
    """A notification a receiver did not accept; the message says why in one line (the
    outbox's report names the receiver)."""


@dataclass(frozen=True)
class Notification:
    """What a receiver is told of one alarm (see the module's docstring): `kind`, the alarm's
    id, unit, statistic, raising and clearing stamps, its state, peak, limit and leading
    points, and `at`, the watch's clock when it was made."""

    id: str
    kind: str
    alarm: str
    unit: str
    statistic: str
    raised: str
    cleared: Optional[str]
    state: str
    at: str
    peak: Optional[float] = None
    limit: Optional[float] = None
    leading: Tuple[Tuple[str, float], ...] = ()

    @classmethod
    def of(cls, alarm: Alarm, kind: str, at: str, number: int = 0) -> "Notification":
        suffix = "%s:%d" % (kind, number) if kind == RENOTIFIED else kind
        return cls(
            "%s:%s" % (alarm.id, suffix),
            kind,
            alarm.id,
            alarm.unit,
            alarm.statistic,
            alarm.raised,
            alarm.cleared,
            alarm.state,
            at,
            alarm.peak,
            alarm.limit,
            alarm.leading,
        )

    def to_dict(self) -> Dict[str, Any]:
        return {
            "id": self.id,
            "kind": self.kind,
            "alarm": self.alarm,
            "unit": self.unit,
            "statistic": self.statistic,
            "raised": self.raised,
            "cleared": self.cleared,
            "state": self.state,
            "at": self.at,
            "peak": self.peak,
            "limit": self.limit,
            "leading": [[point, share] for point, share in self.leading],
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "Notification":
        """The notification of an outbox line's entry; ValueError when it is none."""
        keys = ("id", "kind", "alarm", "unit", "statistic", "raised", "cleared", "state", "at")
        if not isinstance(data, dict) or not all(key in data for key in keys):
            raise ValueError("not a notification: %.80r" % (data,))
        texts = [data[key] for key in keys if key != "cleared"]
        if not all(isinstance(text, str) for text in texts) or data["kind"] not in KINDS:
            raise ValueError("not a notification: %.80r" % (data,))
        for key in ("peak", "limit"):
            value = data.get(key)
            if value is not None and (
                isinstance(value, bool) or not isinstance(value, (int, float))
            ):
                raise ValueError("not a notification: its %s is %.80r" % (key, value))
        try:
            leading = tuple((str(p), float(s)) for p, s in data.get("leading") or ())
        except (TypeError, ValueError):
            raise ValueError("not a notification: its leading points are %.80r" % (data,)) from None
        return cls(
            **{key: data[key] for key in keys},
            peak=data.get("peak"),
            limit=data.get("limit"),
            leading=leading,
        )

    def subject(self) -> str:
        """One line for a mail's subject or a chat message."""
        where = "unit %s: " % self.unit if self.unit else ""
        name = NAMES.get(self.statistic, self.statistic)
        if self.kind == RAISED:
            return "%s%s alarm raised at %s" % (where, name, self.raised)
        if self.kind == CLEARED:
            return "%s%s alarm cleared at %s (raised %s)" % (where, name, self.cleared, self.raised)
        return "%s%s alarm still unacknowledged (raised %s)" % (where, name, self.raised)

    def text(self) -> str:
        """The notification as a person reads it."""
        lines = [self.subject(), ""]
        lines.append("alarm     %s" % self.alarm)
        lines.append("state     %s" % self.state)
        lines.append("raised    %s" % self.raised)
        if self.cleared is not None:
            lines.append("cleared   %s" % self.cleared)
        if self.peak is not None:
            limit = "" if self.limit is None else " (limit %.6g)" % self.limit
            lines.append("peak      %.6g%s" % (self.peak, limit))
        if self.leading:
            shares = ", ".join("%s %.0f%%" % (point, 100 * share) for point, share in self.leading)
            lines.append("leading   %s" % shares)
        lines.append("notified  %s (id %s)" % (self.at, self.id))
        return "\n".join(lines) + "\n"


class Notifier:
    """Makes the notifications of a commit (see the module's docstring). `previous` is the
    watch's clock at the last commit that was told (after a restart: `Outbox.clock`), from
    which the reminders due since are counted."""

    def __init__(self, renotify_minutes: Optional[float] = None, previous: Optional[str] = None):
        if renotify_minutes is not None and (
            not math.isfinite(renotify_minutes) or renotify_minutes <= 0
        ):
            raise ValueError("--renotify takes a positive number of minutes")
        self.renotify_minutes = renotify_minutes
        self.previous = previous

    def notifications(
        self, book: AlarmBook, changes: Sequence[AlarmChange], now: str
    ) -> List[Notification]:
        """The notifications of a commit at the clock's stamp `now`, made before the log
        commits: of the poll's alarm reports `changes`, which the book applies once they are
        committed (a report it holds already tells nothing), then the reminders due of the
        alarms the book holds."""
        made = []
        for change, alarm in zip(changes, book.preview(changes, now)):
            if alarm is not None and not alarm.shelved:
                made.append(Notification.of(alarm, change.kind, now))
        if self.renotify_minutes is not None:
            interval = self.renotify_minutes * 60.0
            clock = parse_stamp(now)
            before = None if self.previous is None else parse_stamp(self.previous)
            for alarm in book.unacknowledged(now):
                if alarm.shelved:
                    continue
                raised = stamp_seconds(alarm.raised)
                due = math.floor((clock - raised) / interval)
                told = 0 if before is None else math.floor((before - raised) / interval)
                if due >= 1 and due > told:
                    made.append(Notification.of(alarm, RENOTIFIED, now, due))
        if self.previous is None or now > self.previous:
            self.previous = now
        return made


@dataclass(frozen=True)
class Backoff:
    """The waits between a deliverer's tries: `first` seconds, then doubled up to `most`."""

    first: float = 1.0
    most: float = 300.0

    def wait(self, failures: int) -> float:
        """The wait after `failures` failures in a row (1 or more)."""
        return min(self.most, self.first * 2.0 ** min(failures - 1, 64))


def _key(kind: str, target: str) -> str:
    return "%s-%s" % (kind, hashlib.sha256(target.encode("utf-8")).hexdigest()[:16])


class Webhook:
    """Delivers a notification as a JSON POST to a URL (http or https; user:password@ in it
    is sent as HTTP Basic); a 2xx answer accepts it. Its `name` shows only the scheme, host
    and port, since a hook's path or query often is its secret."""

    def __init__(self, url: str, timeout: float = 10.0, user_agent: str = "pcatrain"):
        parts = urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("--notify takes an http:// or https:// URL with a host")
        try:
            port = parts.port
        except ValueError:
            raise ValueError("--notify's URL has a port that is no number") from None
        self.url, self.timeout, self.user_agent = url, timeout, user_agent
        self._parts = parts
        self._host = parts.hostname
        self.key = _key("webhook", url)
        shown = "" if port is None else ":%d" % port
        self.name = "webhook %s://%s%s" % (parts.scheme, parts.hostname, shown)

    def deliver(self, notification: Notification) -> None:
        parts = self._parts
        path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        body = json.dumps(notification.to_dict()).encode("utf-8")
        headers = {
            "Content-Type": "application/json",
            "Idempotency-Key": notification.id,
            "User-Agent": self.user_agent,
        }
        if parts.username is not None:
            credentials = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
            token = base64.b64encode(credentials.encode("utf-8")).decode("ascii")
            headers["Authorization"] = "Basic " + token
        if parts.scheme == "https":
            connection: http.client.HTTPConnection = http.client.HTTPSConnection(
                self._host,
                parts.port,
                timeout=self.timeout,
                context=ssl.create_default_context(),
            )
        else:
            connection = http.client.HTTPConnection(self._host, parts.port, timeout=self.timeout)
        try:
            connection.request("POST", path, body=body, headers=headers)
            answer = connection.getresponse()
            answer.read(MOST_ANSWER)
        except (OSError, http.client.HTTPException) as error:
            raise DeliveryFailed(_why(error)) from None
        finally:
            connection.close()
        if not 200 <= answer.status < 300:
            raise DeliveryFailed("answered %d %s" % (answer.status, answer.reason or ""))


class Mail:
    """Delivers a notification as a mail through the SMTP server at `host`:`port` from
    `sender` to `recipients`; accepted once the server takes it for at least one recipient."""

    def __init__(
        self, host: str, port: int, sender: str, recipients: Sequence[str], timeout: float = 30.0
    ):
        recipients = list(recipients)
        for address in [sender] + recipients:
            if (
                not isinstance(address, str)
                or "@" not in address
                or any(c in address for c in "\r\n,<> ")
            ):
                raise ValueError("%.80r is not a mail address" % (address,))
        if not recipients:
            raise ValueError("mail needs at least one --mail-to")
        self.host, self.port, self.sender, self.recipients = host, port, sender, recipients
        self.timeout = timeout
        self.key = _key("mail", "%s:%d:%s" % (host, port, ",".join(sorted(recipients))))
        self.name = "mail via %s:%d" % (host, port)

    def message(self, notification: Notification) -> EmailMessage:
        message = EmailMessage()
        message["From"] = self.sender
        message["To"] = ", ".join(self.recipients)
        message["Subject"] = "pcatrain: " + notification.subject()
        message["Date"] = formatdate(localtime=True)
        digest = hashlib.sha256(notification.id.encode("utf-8")).hexdigest()[:24]
        message["Message-ID"] = "<%s@pcatrain>" % digest
        message.set_content(notification.text())
        return message

    def deliver(self, notification: Notification) -> None:
        try:
            with smtplib.SMTP(self.host, self.port, timeout=self.timeout) as server:
                server.send_message(self.message(notification))
        except (OSError, smtplib.SMTPException) as error:
            raise DeliveryFailed(_why(error)) from None


def _why(error: BaseException) -> str:
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        refused = [
            "%s: %d %s" % (address, code, _text(text))
            for address, (code, text) in error.recipients.items()
        ]
        return "refused every recipient (%s)" % "; ".join(refused)
    if isinstance(error, smtplib.SMTPResponseException):
        return "answered %d %s" % (error.smtp_code, _text(error.smtp_error))
    if isinstance(error, ConnectionRefusedError):
        return "connection refused"
    if isinstance(error, TimeoutError) or "timed out" in str(error):
        return "no answer in time"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror.lower()
    return str(error).splitlines()[0] if str(error) else type(error).__name__


def _text(answer: Any) -> str:
    """The first line of an SMTP server's answer."""
    text = answer.decode("utf-8", "replace") if isinstance(answer, bytes) else str(answer)
    return text.splitlines()[0] if text else ""


class _Entry:
    __slots__ = ("notification", "waiting")

    def __init__(self, notification, waiting):
        self.notification, self.waiting = notification, waiting


class Outbox:
    """The durable outbox of a watch's notifications (see the module's docstring) in the file
    `path`, delivered to `deliverers` (values with `key`, `name` and `deliver(notification)`,
    which raises DeliveryFailed). `committed` is the log's committed tag (None for a new log);
    `report` is given one line when a deliverer starts failing and when it delivers again."""

    COMPACT_AFTER = 1000  # delivery lines in the file before it is rewritten

    def __init__(
        self,
        path: str,
        deliverers: Sequence[Any],
        committed: Optional[str],
        backoff: Backoff = Backoff(),
        report: Callable[[str], None] = lambda line: None,
    ):
        self.path = os.fspath(path)
        self.deliverers = list(deliverers)
        if len({d.key for d in self.deliverers}) != len(self.deliverers):
            raise ValueError("a deliverer is given twice")
        self.backoff, self.report = backoff, report
        self._entries: Dict[str, _Entry] = {}
        self._queues: Dict[str, Deque[str]] = {d.key: deque() for d in self.deliverers}
        self._staged: List[Tuple[str, str, List[str]]] = []  # (tag, clock, ids) not committed
        self._committed: Optional[Tuple[str, str]] = None  # the last committed (tag, clock)
        self._done_lines = 0
        self._condition = threading.Condition()
        self._stopping = False
        self._threads: List[threading.Thread] = []
        self._busy: Dict[str, bool] = {d.key: False for d in self.deliverers}
        # The ids delivered lately, so that one staged again is not delivered twice.
        self._delivered: Deque[str] = deque()
        self._delivered_ids: set = set()
        self._open(committed)

    # The file.

    def _open(self, committed):
        lines, cut = self._read()
        accepted: Dict[str, set] = {}
        for data in lines:
            if "accepted" in data:
                accepted.setdefault(data["accepted"], set()).add(data["by"])
                continue
            if committed is None or data["tag"] > committed:
                cut = True
                continue
            for item in data["notifications"]:
                note = Notification.from_dict(item)
                if note.id not in self._entries:
                    self._entries[note.id] = _Entry(note, None)
            self._committed = (data["tag"], data["clock"])
        keys = set(self._queues)
        for id, entry in list(self._entries.items()):
            entry.waiting = keys - accepted.get(id, set())
            if not entry.waiting:
                del self._entries[id]
                self._remember(id)
            for key in sorted(entry.waiting):
                self._queues[key].append(id)
        self._done_lines = sum(1 for data in lines if "accepted" in data)
        if cut or self._done_lines > len(self._entries):
            self._rewrite()
        self._file = open(self.path, "ab")

    def _read(self):
        """[parsed line] of the file, and whether a torn last line was cut."""
        try:
            with open(self.path, "rb") as handle:
                data = handle.read()
        except FileNotFoundError:
            return [], False
        except OSError as error:
            raise OutboxError(
                "cannot read the outbox %s: %s" % (self.path, error.strerror or error)
            ) from None
        texts = data.split(b"\n")
        torn = texts.pop() != b""  # the bytes after the last newline
        lines = []
        for number, text in enumerate(texts, start=1):
            try:
                line = json.loads(text)
                if not isinstance(line, dict):
                    raise ValueError("a %s" % type(line).__name__)
                if "accepted" in line:
                    if not isinstance(line["accepted"], str) or not isinstance(line.get("by"), str):
                        raise ValueError("a delivery without its id or deliverer")
                elif not (
                    isinstance(line.get("tag"), str)
                    and isinstance(line.get("clock"), str)
                    and isinstance(line.get("notifications"), list)
                ):
                    raise ValueError("neither a staging nor a delivery")
                else:
                    for item in line["notifications"]:
                        Notification.from_dict(item)
            except (ValueError, UnicodeDecodeError) as error:
                if number == len(texts) and not torn:
                    torn = True  # a last line cut short by a crash right at its end
                    break
                raise OutboxError(
                    "%s line %d is not an outbox line: %s" % (self.path, number, error)
                ) from None
            lines.append(line)
        return lines, torn

    def _rewrite(self):
        """Replaces the file with what is pending: the committed notifications under the last
        committed tag, the staged ones under theirs, and the deliveries already accepted."""
        staged = {id for _, _, ids in self._staged for id in ids}
        lines = []
        if self._committed is not None:
            tag, clock = self._committed
            notes = [e.notification.to_dict() for i, e in self._entries.items() if i not in staged]
            lines.append({"tag": tag, "clock": clock, "notifications": notes})
        for tag, clock, ids in self._staged:
            notes = [self._entries[i].notification.to_dict() for i in ids if i in self._entries]
            lines.append({"tag": tag, "clock": clock, "notifications": notes})
        for id, entry in self._entries.items():
            for key in sorted(set(self._queues) - entry.waiting):
                lines.append({"accepted": id, "by": key})
        replace_file(self.path, "".join(json.dumps(line) + "\n" for line in lines))
        self._done_lines = sum(1 for line in lines if "accepted" in line)

    REMEMBERED = 10_000  # ids of delivered notifications kept in memory

    def _remember(self, id):
        self._delivered.append(id)
        self._delivered_ids.add(id)
        if len(self._delivered) > self.REMEMBERED:
            self._delivered_ids.discard(self._delivered.popleft())

    def _append(self, line):
        self._file.write((json.dumps(line) + "\n").encode("utf-8"))
        self._file.flush()
        os.fsync(self._file.fileno())

    # The log's calls.

    @property
    def clock(self) -> Optional[str]:
        """The watch's clock at the last committed staging (a Notifier's `previous`)."""
        with self._condition:
            return None if self._committed is None else self._committed[1]

    def stage(self, notifications: Sequence[Notification], tag: str, clock: str) -> None:
        """Writes the notifications of a commit to come, durably, before the log commits
        `tag`; a notification staged before (by id) is passed over. Nothing new, nothing is
        written, so the log may call it at every commit."""
        with self._condition:
            if self._committed is not None and tag < self._committed[0]:
                raise ValueError("staged at %s after a commit at %s" % (tag, self._committed[0]))
            known = self._entries.keys() | self._delivered_ids
            fresh = list({n.id: n for n in notifications if n.id not in known}.values())
            if fresh:
                self._append(
                    {"tag": tag, "clock": clock, "notifications": [n.to_dict() for n in fresh]}
                )
            for note in fresh:
                self._entries[note.id] = _Entry(note, set(self._queues))
            self._staged.append((tag, clock, [n.id for n in fresh]))

    def committed(self, tag: str) -> None:
        """The log has committed `tag`: what was staged up to it is handed to the deliverers."""
        with self._condition:
            kept = []
            for staged_tag, clock, ids in self._staged:
                if staged_tag > tag:
                    kept.append((staged_tag, clock, ids))
                    continue
                self._committed = (staged_tag, clock)
                for id in ids:
                    for key in self._queues:
                        self._queues[key].append(id)
            self._staged = kept
            self._condition.notify_all()

    # Delivery.

    def start(self) -> "Outbox":
        """Starts a delivery thread per deliverer."""
        for deliverer in self.deliverers:
            thread = threading.Thread(
                target=self._deliver_all,
                args=(deliverer,),
                name="pcatrain-notify-%s" % deliverer.key,
                daemon=True,
            )
            thread.start()
            self._threads.append(thread)
        return self

    def _deliver_all(self, deliverer):
        failures = 0
        queue = self._queues[deliverer.key]
        while True:
            with self._condition:
                while not self._stopping and not queue:
                    self._busy[deliverer.key] = False
                    self._condition.notify_all()
                    self._condition.wait()
                if self._stopping:
                    return
                self._busy[deliverer.key] = True
                id = queue[0]
                entry = self._entries.get(id)
            if entry is None or deliverer.key not in entry.waiting:
                with self._condition:
                    queue.popleft()
                continue
            try:
                deliverer.deliver(entry.notification)
            except Exception as error:  # noqa: BLE001 (a deliverer's fault must not end it)
                failures += 1
                if failures == 1:
                    why = (
                        str(error)
                        if isinstance(error, DeliveryFailed)
                        else ("unexpected %s: %s" % (type(error).__name__, error))
                    )
                    self.report("notifications to %s failing: %s; retrying" % (deliverer.name, why))
                with self._condition:
                    self._condition.wait_for(lambda: self._stopping, self.backoff.wait(failures))
                continue
            if failures:
                self.report("notifications to %s delivered again" % deliverer.name)
            failures = 0
            self._accepted(deliverer.key, id, queue)

    def _accepted(self, key, id, queue):
        with self._condition:
            if self._stopping:  # the file is closing: a restart delivers it again
                return
            queue.popleft()
            entry = self._entries.get(id)
            if entry is None:
                return
            entry.waiting.discard(key)
            try:
                self._append({"accepted": id, "by": key})
            except OSError as error:  # delivered all the same; a restart may deliver it again
                self.report("cannot write the outbox %s: %s" % (self.path, error))
            self._done_lines += 1
            if not entry.waiting:
                del self._entries[id]
                self._remember(id)
            if self._done_lines > max(self.COMPACT_AFTER, 2 * len(self._entries)):
                try:
                    self._file.close()
                    self._rewrite()
                finally:
                    self._file = open(self.path, "ab")

    def pending(self) -> List[Tuple[Notification, Tuple[str, ...]]]:
        """The notifications not yet accepted by every deliverer, with the names of those
        still to accept them, in the order they were staged."""
        names = {d.key: d.name for d in self.deliverers}
        with self._condition:
            return [
                (e.notification, tuple(sorted(names[k] for k in e.waiting)))
                for e in self._entries.values()
            ]

    def wait_delivered(self, timeout: Optional[float] = None) -> bool:
        """Waits until every committed notification is accepted (or `timeout` seconds);
        whether they are."""

        def delivered():
            staged = {id for _, _, ids in self._staged for id in ids}
            return not any(self._busy.values()) and all(id in staged for id in self._entries)

        with self._condition:
            return self._condition.wait_for(delivered, timeout)

    def close(self, timeout: float = 10.0) -> None:
        """Stops the delivery threads (a delivery under way ends within its deliverer's
        timeout) and closes the file; what is pending stays in it."""
        with self._condition:
            self._stopping = True
            self._condition.notify_all()
        for thread in self._threads:
            thread.join(timeout)
        with self._condition:
            self._file.close()
