"""The journal of a watch: what people did and tried, one immutable entry per deed.

An entry says who (`user`), when (`at`, a "YYYY-MM-DD HH:MM:SS" stamp of the watch's clock),
what (`action`), why (`reason`) and, for an alarm's action, which alarm (`alarm`). The alarm
book writes acknowledgements and shelvings (`alarm_states`), the access checks failed logins
(`access`); the durable log keeps the entries, one JSON object per line, in the order they
were committed. No entry ever holds a password or a session's secret.

`after` places an alarm's action among the alarm reports: the number of reports the book had
applied when it took the action, so that replaying the reports and the entries gives the
same book whatever the files' times say.
"""

from dataclasses import dataclass
from typing import Any, Dict, Mapping, Optional

ACKNOWLEDGE, SHELVE, UNSHELVE = "acknowledge", "shelve", "unshelve"
LOGIN_FAILED = "login-failed"
ALARM_ACTIONS = (ACKNOWLEDGE, SHELVE, UNSHELVE)
ACTIONS = ALARM_ACTIONS + (LOGIN_FAILED,)

STAMP_LENGTH = len("2020-08-11 12:00:00")
MOST_REASON = 500  # characters of a reason
MOST_USER = 64  # characters of a user's name (the users file's bound)


def _stamp(value: Any) -> bool:
    from ..timeutil import parse_stamp

    if not isinstance(value, str) or len(value) != STAMP_LENGTH:
        return False
    try:
        parse_stamp(value)
    except ValueError:
        return False
    return True


def _refuse(why: str) -> None:
    raise ValueError("not a journal entry: %s" % why)


@dataclass(frozen=True)
class JournalEntry:
    """One deed (see the module's docstring). `until` is the end of a shelving, `client` the
    address a login was tried from; each is None where the action has none."""

    action: str
    user: str
    at: str
    alarm: Optional[str] = None
    reason: Optional[str] = None
    until: Optional[str] = None
    client: Optional[str] = None
    after: int = 0

    def __post_init__(self) -> None:
        if self.action not in ACTIONS:
            _refuse("its action is %r, not one of %s" % (self.action, ", ".join(ACTIONS)))
        if not isinstance(self.user, str) or len(self.user) > MOST_USER:
            _refuse("its user is %r" % (self.user,))
        if self.action in ALARM_ACTIONS and not self.user:
            _refuse("a %s names no user" % self.action)
        if not _stamp(self.at):
            _refuse("its time %r is not YYYY-MM-DD HH:MM:SS" % (self.at,))
        if (self.alarm is None) != (self.action == LOGIN_FAILED) or not (
            self.alarm is None or isinstance(self.alarm, str)
        ):
            _refuse("a %s with the alarm %r" % (self.action, self.alarm))
        if self.reason is not None and (
            not isinstance(self.reason, str) or len(self.reason) > MOST_REASON
        ):
            _refuse("its reason is not a text of at most %d characters" % MOST_REASON)
        if self.action == SHELVE:
            if not self.reason or not self.reason.strip():
                _refuse("a shelving without a reason")
            if self.until is None or not _stamp(self.until) or self.until <= self.at:
                _refuse("a shelving until %r from %s" % (self.until, self.at))
        elif self.until is not None:
            _refuse("a %s with an end %r" % (self.action, self.until))
        if self.client is not None and not isinstance(self.client, str):
            _refuse("its client is %r" % (self.client,))
        if isinstance(self.after, bool) or not isinstance(self.after, int) or self.after < 0:
            _refuse("its place among the alarm reports is %r" % (self.after,))

    def to_dict(self) -> Dict[str, Any]:
        """The entry's line in the journal (fields without a value left out)."""
        data: Dict[str, Any] = {"action": self.action, "user": self.user, "at": self.at}
        for key in ("alarm", "reason", "until", "client"):
            value = getattr(self, key)
            if value is not None:
                data[key] = value
        if self.action in ALARM_ACTIONS:
            data["after"] = self.after
        return data

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "JournalEntry":
        """The entry of a journal line (parsed JSON); ValueError naming what is wrong."""
        if not isinstance(data, dict):
            _refuse("a %s" % type(data).__name__)
        known = {"action", "user", "at", "alarm", "reason", "until", "client", "after"}
        unknown = sorted(set(data) - known)
        if unknown:
            _refuse("it holds %s" % ", ".join(map(repr, unknown)))
        for key in ("action", "user", "at"):
            if key not in data:
                _refuse("it lacks %r" % key)
        return cls(
            data["action"],
            data["user"],
            data["at"],
            alarm=data.get("alarm"),
            reason=data.get("reason"),
            until=data.get("until"),
            client=data.get("client"),
            after=data.get("after", 0),
        )
