"""Who may reach a watch's page and API, checked per request from plain values.

The server hands each request over as a `Request` (method, path, headers, the client's address,
whether it came over TLS) and calls:

- `Access.authorize(request, act)`: the `Who` making it, or the `Refusal` to answer: 401
  without a user (a browser's page load is sent to the login form instead, 303), 403 when a
  viewer asks to act or a state-changing POST lacks its CSRF token, 429 while failed logins
  are being slowed;
- `Access.login(request, body)` for the login form's POST: a `LoggedIn` (a session cookie and
  where to go) or the Refusal; `Access.logout(request)` ends the session;
- `login_page(...)`: the form's own HTML.

Scripts and Prometheus authenticate with HTTP Basic on every request; a verified name and
password is remembered for a few minutes (by an HMAC under a key of the process, never the
password), so scrypt's cost is paid once rather than per scrape. The page logs in once and
then carries a session cookie: a random token (HttpOnly, SameSite=Strict, Secure under TLS,
ending after `session_hours`), kept server-side only as its SHA-256. Each session has a CSRF
token that the page sends back in the `X-CSRF-Token` header (or a form's `csrf` field) of every
POST; it is compared in constant time. A POST authenticated by Basic from a browser on another
site (its `Origin` or `Sec-Fetch-Site` says so) is refused too, since a browser replays Basic
credentials on its own. Viewers read; operators also act.

Failed logins (form or Basic) are slowed per name and per client address (an IPv6 client by
its /64): after 3 failures each further try of that name or from that address waits 1 s,
2 s, 4 s, … up to 60 s after the last failure (a 429 with Retry-After), and 15 quiet minutes
forget them. No one is locked out for good: the wait is bounded, and the name's wait does not
apply from addresses that have logged in as that name before, so an attacker hammering a name
from elsewhere slows only themselves and other strangers. Each failure that is checked is a
journal entry naming the user (an unknown name is not written: it may be a password typed in
the wrong field) and the address; a password or token is never written, logged or shown.
"""

import base64
import binascii
import hashlib
import hmac
import html
import ipaddress
import math
import secrets
import socket
import ssl
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union
from urllib.parse import parse_qs, quote

from ..stores.users import Users
from .journal import LOGIN_FAILED, JournalEntry
from .refusal import (
    BAD_REQUEST,
    FORBIDDEN,
    SEE_OTHER,
    TOO_MANY_REQUESTS,
    UNAUTHORIZED,
    Refusal,
)

VIEWER, OPERATOR = "viewer", "operator"
COOKIE = "pcatrain_session"
CSRF_HEADER = "x-csrf-token"
LOGIN_PATH, LOGOUT_PATH = "/login", "/logout"
REALM = 'Basic realm="pcatrain", charset="UTF-8"'
SESSION_HOURS = 12.0  # a shift and its handover
BASIC_MEMORY = 300.0  # seconds a verified Basic name and password is remembered
SESSIONS_PER_USER = 20
MOST_FORM = 4096  # bytes of a login form's body
_HIDDEN = ("authorization", "cookie", "x-csrf-token")


@dataclass(frozen=True)
class Request:
    """What the access checks read of an HTTP request: its method, path (with its query),
    headers (names in any case), the client's address and whether it came over TLS."""

    method: str
    path: str
    headers: Tuple[Tuple[str, str], ...]
    client: str
    tls: bool = False

    @classmethod
    def of(
        cls,
        method: str,
        path: str,
        headers: Union[Mapping[str, str], Sequence[Tuple[str, str]]],
        client: str,
        tls: bool = False,
    ) -> "Request":
        items = headers.items() if isinstance(headers, Mapping) else headers
        return cls(method.upper(), path, tuple((k.lower(), v) for k, v in items), client, tls)

    def header(self, name: str) -> Optional[str]:
        """The last value of the header `name`, or None."""
        name = name.lower()
        found = None
        for key, value in self.headers:
            if key == name:
                found = value
        return found

    def __repr__(self) -> str:
        shown = [(k, "…" if k in _HIDDEN else v) for k, v in self.headers]
        return "Request(%r, %r, %r, %r, tls=%r)" % (
            self.method,
            self.path,
            shown,
            self.client,
            self.tls,
        )


@dataclass(frozen=True)
class Who:
    """The user making a request: name, role, how they authenticated ("basic" or "session")
    and, for a session, its CSRF token, which the page must send back with each POST."""

    name: str
    role: str
    via: str
    csrf: Optional[str] = field(default=None, repr=False)

    @property
    def may_act(self) -> bool:
        return self.role == OPERATOR


@dataclass(frozen=True)
class LoggedIn:
    """A login that succeeded: who, the Set-Cookie header of the session and where to send
    the browser (303)."""

    who: Who
    cookie: str = field(repr=False)
    location: str

    @property
    def headers(self) -> Tuple[Tuple[str, str], ...]:
        return (("Set-Cookie", self.cookie), ("Location", self.location))


@dataclass(frozen=True)
class ThrottleRules:
    """How failed logins are slowed (see the module's docstring)."""

    free: int = 3  # failures before any wait
    first: float = 1.0  # seconds of the first wait
    most: float = 60.0  # seconds of the longest wait
    forget: float = 15 * 60.0  # quiet seconds after which failures are forgotten
    keys: int = 10_000  # names and addresses remembered at most
    known_clients: int = 8  # addresses remembered per name


class Throttle:
    """The failed logins per name and per address, the tries being checked, and the addresses
    each name logged in from; `clock` is monotonic seconds. A try is `admit`ted, then `done`:
    while one is being checked, another of the same name or address waits, so tries sent at
    once are slowed as tries one after the other are."""

    def __init__(
        self, rules: ThrottleRules = ThrottleRules(), clock: Callable[[], float] = time.monotonic
    ):
        self.rules, self.clock = rules, clock
        self._failures: "OrderedDict[Tuple[str, str], Tuple[int, float]]" = OrderedDict()
        self._known: Dict[str, List[str]] = {}
        self._checking: Dict[Tuple[str, str], int] = {}
        self._lock = threading.Lock()

    def _wait(self, key, now):
        found = self._failures.get(key)
        if found is None:
            return 0.0
        count, last = found
        if now - last >= self.rules.forget:
            del self._failures[key]
            return 0.0
        if count < self.rules.free:
            return 0.0
        wait = min(self.rules.most, self.rules.first * 2.0 ** min(count - self.rules.free, 64))
        return max(0.0, last + wait - now)

    def _keys(self, name, client):
        keys = [("client", client)]
        if client not in self._known.get(name, ()):
            keys.append(("name", name))
        return keys

    def wait(self, name: str, client: str) -> float:
        """Seconds before `client` may try `name` again after its failures (0: now)."""
        now = self.clock()
        with self._lock:
            return max(self._wait(key, now) for key in self._keys(name, client))

    def admit(self, name: str, client: str) -> float:
        """0 when `client` may try `name` now (the try is then being checked until `done`),
        else the seconds to wait."""
        now = self.clock()
        with self._lock:
            keys = self._keys(name, client)
            wait = max(self._wait(key, now) for key in keys)
            if wait == 0.0 and any(key in self._checking for key in keys):
                wait = self.rules.first
            if wait == 0.0:
                for key in keys:
                    self._checking[key] = self._checking.get(key, 0) + 1
            return wait

    def done(self, name: str, client: str, succeeded: bool) -> None:
        """The admitted try of `name` from `client` is checked: it `succeeded` or failed."""
        now = self.clock()
        with self._lock:
            for key in (("client", client), ("name", name)):
                if key in self._checking:
                    self._checking[key] -= 1
                    if not self._checking[key]:
                        del self._checking[key]
            if succeeded:
                known = [c for c in self._known.get(name, []) if c != client] + [client]
                self._known[name] = known[-self.rules.known_clients :]
                return
            for key in (("name", name), ("client", client)):
                count, last = self._failures.pop(key, (0, now))
                if now - last >= self.rules.forget:
                    count = 0
                self._failures[key] = (count + 1, now)
            while len(self._failures) > self.rules.keys:
                self._failures.popitem(last=False)


def client_key(address: str) -> str:
    """The address a client is slowed by: IPv6 clients by their /64, since one host holds
    a whole /64."""
    try:
        parsed = ipaddress.ip_address(address.split("%")[0])
    except ValueError:
        return address
    if isinstance(parsed, ipaddress.IPv6Address):
        if parsed.ipv4_mapped is not None:
            return str(parsed.ipv4_mapped)
        return str(ipaddress.ip_network("%s/64" % parsed, strict=False))
    return str(parsed)


class _Session:
    __slots__ = ("name", "role", "csrf", "ends")

    def __init__(self, name, role, csrf, ends):
        self.name, self.role, self.csrf, self.ends = name, role, csrf, ends


def _digest(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def _cookies(request: Request) -> Dict[str, str]:
    found: Dict[str, str] = {}
    for _, value in (h for h in request.headers if h[0] == "cookie"):
        for part in value.split(";"):
            name, equals, text = part.strip().partition("=")
            if equals and name not in found:
                found[name] = text.strip().strip('"')
    return found


def _from_browser(request: Request) -> bool:
    """Whether a browser sent the request (they send Sec-Fetch-* headers; scripts do not)."""
    return request.header("sec-fetch-mode") is not None


def _navigation(request: Request) -> bool:
    accept = request.header("accept") or ""
    return request.method == "GET" and (
        request.header("sec-fetch-mode") == "navigate" or "text/html" in accept
    )


def _cross_site(request: Request) -> bool:
    """Whether a browser sent the request from another site than the watch's page."""
    site = request.header("sec-fetch-site")
    if site is not None and site not in ("same-origin", "none"):
        return True
    origin = request.header("origin")
    if origin is None:
        return False
    host = request.header("host") or ""
    scheme = "https" if request.tls else "http"
    return origin != "%s://%s" % (scheme, host)


def _slowed(wait: float) -> Refusal:
    seconds = str(int(math.ceil(wait)))
    return Refusal(
        TOO_MANY_REQUESTS,
        "slowed",
        "too many failed logins: try again in %s s" % seconds,
        (("Retry-After", seconds),),
    )


def safe_next(target: Optional[str]) -> str:
    """Where a login may send the browser: a path of this server, never another site."""
    if (
        not isinstance(target, str)
        or not target.startswith("/")
        or target.startswith("//")
        or "\\" in target
        or any(ord(c) < 32 for c in target)
        or target.startswith(LOGIN_PATH)
    ):
        return "/"
    return target


class Access:
    """The access checks of a watch over its users file (see the module's docstring).
    `report` takes the journal entry of each failed login; `stamp` gives the watch's clock as
    "YYYY-MM-DD HH:MM:SS" for them; `clock` is monotonic seconds."""

    def __init__(
        self,
        users: Users,
        report: Callable[[JournalEntry], None],
        stamp: Callable[[], str],
        clock: Callable[[], float] = time.monotonic,
        session_hours: float = SESSION_HOURS,
        throttle: Optional[Throttle] = None,
    ):
        if not math.isfinite(session_hours) or session_hours <= 0:
            raise ValueError("sessions of %r hours" % (session_hours,))
        self.users, self.report, self.stamp, self.clock = users, report, stamp, clock
        self.session_seconds = session_hours * 3600.0
        self.throttle = throttle or Throttle(clock=clock)
        self._sessions: Dict[str, _Session] = {}
        self._basic: Dict[bytes, Tuple[str, str, float]] = {}
        self._key = secrets.token_bytes(32)  # the Basic memory's, this process's alone
        self._lock = threading.Lock()

    def reload(self, users: Users) -> None:
        """Takes a users file read again: sessions and remembered logins of users removed or
        given another role end."""
        with self._lock:
            self.users = users
            for token, session in list(self._sessions.items()):
                if users.role_of(session.name) != session.role:
                    del self._sessions[token]
            self._basic.clear()

    # Authentication.

    def authenticate(self, request: Request) -> Union[Who, Refusal]:
        """The user of a request, by its Basic credentials or its session cookie."""
        authorization = request.header("authorization")
        if authorization is not None:
            return self._basic_user(request, authorization)
        token = _cookies(request).get(COOKIE)
        if token:
            now = self.clock()
            with self._lock:
                session = self._sessions.get(_digest(token))
                if session is not None and session.ends <= now:
                    del self._sessions[_digest(token)]
                    session = None
            if session is not None:
                return Who(session.name, session.role, "session", session.csrf)
            return self._unauthorized(request, "the session has ended: log in again", "no-user")
        return self._unauthorized(request, "log in to reach this watch", "no-user")

    def _unauthorized(self, request, message, code):
        if _navigation(request):
            location = "%s?next=%s" % (LOGIN_PATH, quote(safe_next(request.path), safe="/?=&"))
            return Refusal(SEE_OTHER, code, message, (("Location", location),))
        # A browser's own requests get no Basic challenge: it would open a login dialog.
        challenge = () if _from_browser(request) else (("WWW-Authenticate", REALM),)
        return Refusal(UNAUTHORIZED, code, message, challenge)

    def _basic_user(self, request, authorization):
        scheme, _, encoded = authorization.partition(" ")
        try:
            if scheme.lower() != "basic":
                raise ValueError
            name, colon, password = (
                base64.b64decode(encoded.strip(), validate=True).decode("utf-8").partition(":")
            )
            if not colon:
                raise ValueError
        except (ValueError, binascii.Error, UnicodeDecodeError):
            return self._unauthorized(
                request, "the Authorization header is not Basic NAME:PASSWORD", "malformed"
            )
        wait = self.throttle.wait(name, client_key(request.client))
        if wait > 0:  # before the memory, which would tell a right guess from a wrong one
            return _slowed(wait)
        remembered = hmac.new(
            self._key, (name + "\0" + password).encode("utf-8"), "sha256"
        ).digest()
        now = self.clock()
        with self._lock:
            found = self._basic.get(remembered)
            if found is not None and found[2] > now and self.users.role_of(name) == found[1]:
                return Who(found[0], found[1], "basic")
        role = self._verify(request, name, password)
        if isinstance(role, Refusal):
            return role
        with self._lock:
            if len(self._basic) > 1000:
                self._basic = {k: v for k, v in self._basic.items() if v[2] > now}
            self._basic[remembered] = (name, role, now + BASIC_MEMORY)
        return Who(name, role, "basic")

    def _verify(self, request, name, password):
        """The role of a name and password, or the Refusal; a failure is slowed and
        journaled."""
        client = client_key(request.client)
        wait = self.throttle.admit(name, client)
        if wait > 0:
            return _slowed(wait)
        role = None
        try:
            role = self.users.verify(name, password)
        finally:
            self.throttle.done(name, client, role is not None)
        if role is not None:
            return role
        known = name in self.users
        self.report(
            JournalEntry(
                LOGIN_FAILED,
                name if known else "",
                self.stamp(),
                reason="wrong password" if known else "unknown name",
                client=request.client,
            )
        )
        return Refusal(UNAUTHORIZED, "login-failed", "wrong name or password")

    # Authorization.

    def check_csrf(
        self, request: Request, who: Who, form_token: Optional[str] = None
    ) -> Optional[Refusal]:
        """None when a state-changing request may go on: from a session, it carries the
        session's CSRF token (header or form field); by Basic, no browser sent it from
        another site. Otherwise the 403 Refusal."""
        if who.via == "session":
            token = request.header(CSRF_HEADER) or form_token or ""
            if who.csrf and hmac.compare_digest(token.encode("utf-8"), who.csrf.encode("utf-8")):
                return None
            return Refusal(FORBIDDEN, "csrf", "the request lacks this session's CSRF token")
        if _cross_site(request):
            return Refusal(FORBIDDEN, "csrf", "a request from another site is refused")
        return None

    def authorize(self, request: Request, act: bool = False) -> Union[Who, Refusal]:
        """The user of a request who may do what it asks (`act`: change something, which
        takes an operator and, for a POST, a CSRF check), or the Refusal."""
        who = self.authenticate(request)
        if isinstance(who, Refusal):
            return who
        if act and not who.may_act:
            return Refusal(
                FORBIDDEN, "role", "%s is a %s: only operators act" % (who.name, who.role)
            )
        if request.method not in ("GET", "HEAD"):
            refusal = self.check_csrf(request, who)
            if refusal:
                return refusal
        return who

    # The login form.

    def login(self, request: Request, body: bytes) -> Union[LoggedIn, Refusal]:
        """The login form's POST (name, password, next; form-encoded): a session, or the
        Refusal (401 wrong name or password, 429 slowed, 400 malformed, 403 from another
        site)."""
        if _cross_site(request):
            return Refusal(FORBIDDEN, "csrf", "a login from another site is refused")
        if len(body) > MOST_FORM:
            return Refusal(BAD_REQUEST, "malformed", "the login form is too long")
        try:
            fields = parse_qs(body.decode("utf-8"), max_num_fields=8, strict_parsing=False)
        except (UnicodeDecodeError, ValueError):
            return Refusal(BAD_REQUEST, "malformed", "the login form is not form-encoded text")
        name = fields.get("name", [""])[-1]
        password = fields.get("password", [""])[-1]
        if not name or not password:
            return Refusal(BAD_REQUEST, "malformed", "give a name and a password")
        role = self._verify(request, name, password)
        if isinstance(role, Refusal):
            return role
        token, csrf = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        now = self.clock()
        with self._lock:
            self._sessions = {k: s for k, s in self._sessions.items() if s.ends > now}
            mine = [k for k, s in self._sessions.items() if s.name == name]
            for old in mine[: max(0, len(mine) - SESSIONS_PER_USER + 1)]:
                del self._sessions[old]
            self._sessions[_digest(token)] = _Session(name, role, csrf, now + self.session_seconds)
        cookie = "%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict%s" % (
            COOKIE,
            token,
            int(self.session_seconds),
            "; Secure" if request.tls else "",
        )
        return LoggedIn(
            Who(name, role, "session", csrf), cookie, safe_next(fields.get("next", ["/"])[-1])
        )

    def logout(self, request: Request) -> Tuple[Tuple[str, str], ...]:
        """Ends the request's session (the server checks its CSRF token first, as for any
        POST); the headers that clear its cookie and send the browser to the login form."""
        token = _cookies(request).get(COOKIE)
        if token:
            with self._lock:
                self._sessions.pop(_digest(token), None)
        cookie = "%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict%s" % (
            COOKIE,
            "; Secure" if request.tls else "",
        )
        return (("Set-Cookie", cookie), ("Location", LOGIN_PATH))


def login_page(next_path: str = "/", message: str = "", title: str = "pcatrain watch") -> str:
    """The login form's page: a name, a password and the path to go to after it; `message`
    (a failed login, say) above the form. Everything shown is escaped."""
    shown = '<p class="message" role="alert">%s</p>' % html.escape(message) if message else ""
    return LOGIN_HTML % {
        "title": html.escape(title),
        "message": shown,
        "next": html.escape(safe_next(next_path), quote=True),
        "action": LOGIN_PATH,
    }


LOGIN_HTML = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in · %(title)s</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center;
         justify-content: center; background: #f3f4f6; color: #1f2937;
         font: 15px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
  form { background: #fff; padding: 28px 32px; border-radius: 8px; width: 300px;
         box-shadow: 0 1px 3px rgba(0, 0, 0, .15); }
  h1 { font-size: 18px; margin: 0 0 18px; }
  label { display: block; margin: 12px 0 4px; font-weight: 600; font-size: 13px; }
  input[type=text], input[type=password] { width: 100%%; box-sizing: border-box;
         padding: 8px 10px; border: 1px solid #cbd5e1; border-radius: 4px; font: inherit; }
  button { margin-top: 20px; width: 100%%; padding: 9px; border: 0; border-radius: 4px;
           background: #1d4ed8; color: #fff; font: inherit; font-weight: 600; cursor: pointer; }
  .message { margin: 0 0 8px; padding: 8px 10px; border-radius: 4px; background: #fee2e2;
             color: #991b1b; font-size: 13px; }
</style>
</head>
<body>
<form method="post" action="%(action)s">
  <h1>%(title)s</h1>
  %(message)s
  <label for="name">Name</label>
  <input id="name" name="name" type="text" autocomplete="username" required autofocus>
  <label for="password">Password</label>
  <input id="password" name="password" type="password" autocomplete="current-password" required>
  <input type="hidden" name="next" value="%(next)s">
  <button type="submit">Log in</button>
</form>
</body>
</html>
"""


class TlsError(ValueError):
    """A certificate and key that cannot serve TLS; the message names the files."""


def tls_context(cert: str, key: str) -> ssl.SSLContext:
    """A server's TLS context (TLS 1.2 or later) from a PEM certificate chain and its key
    (`--tls-cert`, `--tls-key`); TlsError in one line naming the files. An encrypted key is
    refused rather than asked for on the terminal."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2

    def no_passphrase():
        raise TlsError("the key %s is encrypted: give a key without a passphrase" % key)

    for path, option in ((cert, "--tls-cert"), (key, "--tls-key")):
        try:
            with open(path, "rb"):
                pass
        except OSError as error:
            why = (error.strerror or str(error)).lower()
            raise TlsError("cannot read %s %s: %s" % (option, path, why)) from None
    try:
        context.load_cert_chain(cert, key, password=no_passphrase)
    except TlsError:
        raise
    except (ssl.SSLError, OSError) as error:
        raise TlsError(
            "--tls-cert %s and --tls-key %s are not a certificate and its key (%s)"
            % (cert, key, getattr(error, "reason", None) or error)
        ) from None
    return context


def wrap_listening_socket(listening: socket.socket, cert: str, key: str) -> ssl.SSLSocket:
    """The listening socket wrapped for TLS with `tls_context(cert, key)`. The handshake of
    each connection happens at its first read, in the thread that serves it, so a client that
    connects and stays silent holds up no other."""
    return tls_context(cert, key).wrap_socket(
        listening, server_side=True, do_handshake_on_connect=False
    )
