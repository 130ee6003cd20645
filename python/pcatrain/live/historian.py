"""The watch's own client of the plant historian: pooled, bounded and checked.

It asks exactly what `PCA_Train.get_history_value` asks (`pcatrain.wire`): one GET of
"http://HOST:9000/zorvwebapi/zorvtime/GetSamplingValueArrayFloat" per point and time range,
with the header "Content-Type: application/json;charset=utf-8" and the query parameters
ItemName, StartingTime, TerminalTime and SamplingPeriod in this order, form-encoded as requests
encodes them; it repairs an answer delivered as a JSON string the same way and keeps the second
element of every row, so its samples are the module's. Where the module takes whatever comes,
this client takes only a usable answer:

- the status is 2xx (anything else is reported with its status and the service's own text);
- an answer is read within `timeout` seconds as a whole, however slowly it trickles in;
- an answer holds at most the bytes its rows can need plus a margin (`row_bytes` per instant
  asked for and `margin_bytes`), announced or not; more is dropped unread;
- it holds one row per instant asked for, each row stamped with its instant: the historian's
  "YYYY-MM-DD HH:MM:SS" text, or milliseconds since 1970-01-01 as the quoted form gives them
  (`timeutil.epoch_ms`, the stamps read on the same naive scale).

Anything else is a `HistorianFault` naming the point and what was wrong, which the watch treats
as an outage of the historian.

The requests go over keep-alive connections, at most `workers` at a time, from the calling
thread and helper threads the client keeps. They are made with `http.client`, the lightest of
the Python HTTP clients (about a fifth of the CPU time a requests.Session takes per request,
`benchmarks/historian.py`), which matters with one request per point under one interpreter
lock, and whose answers can be read through a reader that keeps every read to the answer's
deadline. The environment's proxy (http_proxy, no_proxy) and
the .netrc credentials for the historian are read once, when the client is made, the way
requests reads them for `get_history_value` on each of its requests.

A historian's newest value lags the wall clock, usually by a few seconds: an instant asked for
too soon comes back missing or stale. `settle` is the wait after each instant before it is
polled; `pollable_until` gives the last instant a poll may ask for at a moment of the watch's
clock.
"""

from __future__ import annotations

import base64
import codecs
import functools
import http.client
import io
import json
import math
import queue
import re
import socket
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union
from urllib.parse import urlencode, urlsplit

import numpy as np

from ..timeutil import ORIGIN, epoch_ms, format_stamp, parse_stamp, sample_count, sampling_grid
from ..wire import HISTORIAN_PARAMS, HISTORIAN_PATH, PORT

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer

DEFAULT_TIMEOUT = 10.0  # seconds for one whole answer
DEFAULT_WORKERS = 8  # requests in flight at most
DEFAULT_SETTLE = 5.0  # seconds after an instant before it is polled
ROW_BYTES = 256  # bytes one row may take: about five times a row of a stamp and a double
MARGIN_BYTES = 64 * 1024  # bytes an answer may take beyond its rows (an error page, blanks)
CONTENT_TYPE = "application/json;charset=utf-8"

_READ_PIECE = 64 * 1024
_SHOWN = 200  # characters of a service's text shown in a fault


class HistorianFault(Exception):
    """The historian failed to answer a fetch usably: no answer, an error status, an answer
    too large or too slow, not JSON, or rows that are not the instants asked for.

    `point` is the point whose answer failed (None when the fault is not one point's), and
    `status` the HTTP status when the historian answered with one that is no success."""

    def __init__(self, message: str, point: Optional[str] = None, status: Optional[int] = None):
        super().__init__(message)
        self.point = point
        self.status = status


class HistorianClient:
    """Fetches the samples of points from the historian at `host` (as `config._ZORV_IP` names
    it: a host alone, an IPv6 address in brackets) on `port`.

    `timeout` bounds each answer as a whole (connecting, the head, the body); `workers` bounds
    the requests in flight, and the connections kept open, over all fetches of the client;
    the attributes `row_bytes` and `margin_bytes` bound the size of an answer (see the module's
    docstring; set them on a client before its first fetch to change them); `settle` is the
    wait in seconds after each sampling instant before a poll asks for it (default 5: a
    historian's newest value usually lags the wall clock by a few seconds; a replay of past
    data needs none).

    The client is safe to share between threads. `close()` (or leaving a `with` block) ends its
    helper threads and its connections."""

    row_bytes: int = ROW_BYTES
    margin_bytes: int = MARGIN_BYTES

    def __init__(
        self,
        host: str,
        *,
        port: int = PORT,
        timeout: float = DEFAULT_TIMEOUT,
        workers: int = DEFAULT_WORKERS,
        settle: float = DEFAULT_SETTLE,
    ):
        self.host = _check_host(host)
        self.port = _check_int("port", port, 1, 65535)
        self.timeout = _check_seconds("timeout", timeout, positive=True)
        self.workers = _check_int("workers", workers, 1, 1024)
        self.settle = _check_seconds("settle", settle, positive=False)
        self.url = "http://%s:%d%s" % (self.host, self.port, HISTORIAN_PATH)
        self._route = _Route.from_environment(self.url, self.host, self.port)
        self._slots = threading.BoundedSemaphore(self.workers)
        self._idle: List[_Connection] = []  # open connections not in use, the newest last
        self._lock = threading.Lock()
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
        self._helpers: List[threading.Thread] = []
        self._closed = False

    @property
    def address(self) -> str:
        """The historian's host, as the watch names it in its lines."""
        return self.host

    @property
    def proxy(self) -> Optional[str]:
        """The proxy the requests go through ("host:port", no credentials), or None."""
        return self._route.proxy_name

    def pollable_until(self, now: float) -> float:
        """The last instant (seconds since `timeutil.ORIGIN`) a poll may ask for at `now`, a
        moment of the watch's clock: `settle` seconds before it."""
        return now - self.settle

    def fetch(self, points: Sequence[str], first: str, last: str, interval_ms: float) -> np.ndarray:
        """The m×n float samples of the n `points` at the m sampling instants from `first` to
        `last` ("YYYY-MM-DD HH:MM:SS" stamps, both included) every `interval_ms` milliseconds,
        one column per point in their order; a value that is not a number is NaN.

        One request per point, at most `workers` at a time; the first failure ends the fetch
        (the requests not yet sent are not sent) as a HistorianFault. ValueError when the
        stamps or the interval cannot make a sampling grid."""
        if self._closed:
            raise ValueError("the historian client is closed")
        points = list(points)
        grid = _Grid(first, last, interval_ms)
        grid.max_bytes = self.margin_bytes + self.row_bytes * grid.count
        samples = np.empty((grid.count, len(points)))
        if not grid.count or not points:
            return samples
        query = _Query(first, last, interval_ms)

        def column(index: int) -> None:
            point = points[index]
            samples[:, index] = self._column(point, query.of(point), grid)

        self._run(len(points), column)
        return samples

    def close(self) -> None:
        """Ends the helper threads (after their current request) and closes the connections."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            helpers, self._helpers = self._helpers, []
        for _ in helpers:
            self._jobs.put(None)
        for helper in helpers:
            helper.join()
        with self._lock:
            idle, self._idle = self._idle, []
        for connection in idle:
            connection.close()

    def __enter__(self) -> "HistorianClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # --- the requests in flight ---------------------------------------------------------------

    def _run(self, count: int, task: Callable[[int], None]) -> None:
        """Runs task(0) ... task(count - 1) on this thread and up to `workers` - 1 helpers."""
        job = _Job(count, task)
        helpers = min(self.workers, count) - 1
        if helpers:
            self._start_helpers(helpers)
            for _ in range(helpers):
                self._jobs.put(job)
        try:
            job.work()
            job.wait()
        except BaseException:
            job.abort()  # a signal on this thread: the helpers send nothing more
            raise
        if job.error is not None:
            raise job.error

    def _start_helpers(self, wanted: int) -> None:
        with self._lock:
            while len(self._helpers) < wanted and not self._closed:
                helper = threading.Thread(
                    target=self._serve_jobs,
                    name="pcatrain-historian-%d" % (len(self._helpers) + 1),
                    daemon=True,
                )
                helper.start()
                self._helpers.append(helper)

    def _serve_jobs(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            job.work()

    def _column(self, point: str, query: str, grid: "_Grid") -> np.ndarray:
        with self._slots:
            status, reason, body, charset = self._ask(point, query, grid)
        if not 200 <= status < 300:
            raise HistorianFault(
                _about(point, grid, "answered %s" % _status_text(status, reason, body, charset)),
                point,
                status,
            )
        try:
            return _samples(_decoded(body, charset), grid)
        except _BadAnswer as error:
            raise HistorianFault(_about(point, grid, str(error)), point) from None

    def _ask(self, point: str, query: str, grid: "_Grid") -> Tuple[int, str, bytes, str]:
        """(status, reason, body, charset) of the point's answer, read whole and bounded; an
        open connection the historian closed while it was idle is replaced once."""
        connection, reused = self._checkout()
        try:
            try:
                return connection.get(self._route, query, self.timeout, grid.max_bytes)
            except _STALE:
                if not reused:
                    raise
                connection.close()
                connection = _Connection(self._route)
                return connection.get(self._route, query, self.timeout, grid.max_bytes)
        except _Refused as error:
            connection.close()
            raise HistorianFault(_about(point, grid, str(error)), point) from None
        except socket.timeout:
            connection.close()
            raise HistorianFault(
                _about(point, grid, "gave no whole answer within %gs" % self.timeout), point
            ) from None
        except (OSError, http.client.HTTPException) as error:
            connection.close()
            raise HistorianFault(_about(point, grid, _connection_error(error)), point) from None
        except BaseException:
            connection.close()
            raise
        finally:
            if connection.open:
                self._checkin(connection)

    def _checkout(self) -> Tuple["_Connection", bool]:
        with self._lock:
            if self._idle:
                return self._idle.pop(), True
        return _Connection(self._route), False

    def _checkin(self, connection: "_Connection") -> None:
        with self._lock:
            if not self._closed:
                self._idle.append(connection)
                return
        connection.close()


class _Job:
    """The tasks of one fetch, taken in order by whichever thread is free; the first error
    stops the taking."""

    def __init__(self, count: int, task: Callable[[int], None]):
        self.count = count
        self.task = task
        self.error: Optional[BaseException] = None
        self._next = 0
        self._running = 0
        self._stopped = False
        self._lock = threading.Lock()
        self._finished = threading.Event()

    def _take(self) -> Optional[int]:
        with self._lock:
            if self._stopped or self._next >= self.count:
                return None
            self._running += 1
            self._next += 1
            return self._next - 1

    def _done(self, error: Optional[BaseException]) -> None:
        with self._lock:
            self._running -= 1
            if error is not None and not self._stopped:
                self.error = error
                self._stopped = True
            if not self._running and (self._stopped or self._next >= self.count):
                self._finished.set()

    def work(self) -> None:
        while True:
            index = self._take()
            if index is None:
                return
            try:
                self.task(index)
            except Exception as error:
                self._done(error)
            except BaseException as error:  # a signal on the calling thread
                self._done(error)
                raise
            else:
                self._done(None)

    def wait(self) -> None:
        self._finished.wait()

    def abort(self) -> None:
        with self._lock:
            self._stopped = True


# --- one connection ---------------------------------------------------------------------------

# What a kept connection that the historian closed while idle meets at its next request.
_STALE = (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)


class _Refused(Exception):
    """An answer dropped unread: larger than it can need, or in an encoding not asked for."""


class _Route:
    """Where the requests go, read from the environment once: straight to the historian, or
    through an http:// proxy; with the headers of the proxy's and the .netrc's credentials."""

    def __init__(
        self,
        host: str,
        port: int,
        target_prefix: str,
        headers: Dict[str, str],
        proxy_name: Optional[str] = None,
    ):
        self.host = host
        self.port = port
        self.target_prefix = target_prefix  # written before "?query" in the request line
        self.headers = headers
        self.proxy_name = proxy_name

    @classmethod
    def from_environment(cls, url: str, host: str, port: int) -> "_Route":
        from requests.utils import (
            get_auth_from_url,
            get_environ_proxies,
            get_netrc_auth,
            prepend_scheme_if_needed,
            select_proxy,
        )

        from .. import __version__

        headers = {"Content-Type": CONTENT_TYPE, "User-Agent": "pcatrain/%s" % __version__}
        credentials = get_netrc_auth(url)
        if credentials:
            headers["Authorization"] = _basic_credentials(*credentials)
        proxy = select_proxy(url, get_environ_proxies(url))
        if not proxy:
            return cls(host, port, HISTORIAN_PATH, headers)
        proxy = prepend_scheme_if_needed(proxy, "http")
        parts = urlsplit(proxy)
        name = "%s:%d" % (parts.hostname, parts.port or 80) if parts.hostname else proxy
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(
                "the proxy for the historian (%s://%s) is not an http:// proxy; name the "
                "historian in no_proxy to reach it directly" % (parts.scheme, name)
            )
        user, password = get_auth_from_url(proxy)
        if user:
            headers["Proxy-Authorization"] = _basic_credentials(user, password)
        return cls(parts.hostname, parts.port or 80, url, headers, name)


class _Connection:
    """One keep-alive connection to the historian (or its proxy) and its answers' deadline."""

    def __init__(self, route: _Route):
        self.http = http.client.HTTPConnection(route.host, route.port)
        # http.client only calls its response class; the stubs ask for the class itself.
        self.http.response_class = functools.partial(  # type: ignore[assignment]
            _Response, deadline=self
        )
        self.deadline = 0.0
        self.open = True

    def get(
        self, route: _Route, query: str, timeout: float, max_bytes: int
    ) -> Tuple[int, str, bytes, str]:
        """(status, reason, body, charset) of one GET, all of it within `timeout` seconds and
        its body within `max_bytes` (_Refused)."""
        self.deadline = time.monotonic() + timeout
        self.http.timeout = timeout  # the wait to connect
        if self.http.sock is not None:
            self.http.sock.settimeout(timeout)  # the wait to send
        self.http.request("GET", route.target_prefix + "?" + query, headers=route.headers)
        response = self.http.getresponse()
        try:
            encoding = (response.getheader("Content-Encoding") or "identity").strip().lower()
            if encoding != "identity":
                raise _Refused("answered a %s-encoded body, though identity was asked" % encoding)
            charset = _charset(response.getheader("Content-Type"))
            body = _read_bounded(response, max_bytes)
        finally:
            response.close()  # read whole, or dropped with its connection
        if response.will_close:
            self.close()
        return response.status, response.reason, body, charset

    def close(self) -> None:
        self.open = False
        self.http.close()


class _Response(http.client.HTTPResponse):
    """An answer read through `_DeadlineReader`, so that no read waits past the deadline."""

    def __init__(
        self,
        sock: socket.socket,
        debuglevel: int = 0,
        method: Optional[str] = None,
        url: Optional[str] = None,
        *,
        deadline: _Connection,
    ) -> None:
        # HTTPResponse only calls the socket's makefile, which _DeadlineSocket provides.
        super().__init__(
            _DeadlineSocket(sock, deadline),  # type: ignore[arg-type]
            debuglevel,
            method,
            url,
        )


class _DeadlineSocket:
    """What HTTPResponse asks of its socket: a file of its bytes, here read by the deadline."""

    def __init__(self, sock: socket.socket, deadline: _Connection):
        self._sock = sock
        self._deadline = deadline

    def makefile(self, mode: str) -> io.BufferedReader:
        return io.BufferedReader(_DeadlineReader(self._sock, self._deadline), _READ_PIECE)


class _DeadlineReader(io.RawIOBase):
    """The socket's bytes, each read waiting at most until the connection's deadline."""

    def __init__(self, sock: socket.socket, deadline: _Connection):
        self._sock = sock
        self._raw = sock.makefile("rb", buffering=0)
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "WriteableBuffer") -> Optional[int]:
        remaining = self._deadline.deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out")
        self._sock.settimeout(remaining)
        return self._raw.readinto(buffer)

    def close(self) -> None:
        if not self.closed:
            self._raw.close()
        super().close()


def _read_bounded(response: http.client.HTTPResponse, max_bytes: int) -> bytes:
    announced = response.length
    if announced is not None:
        if announced > max_bytes:
            raise _Refused(
                "announced an answer of %s bytes where at most %s can be needed"
                % (_count(announced), _count(max_bytes))
            )
        return response.read()
    pieces: List[bytes] = []
    size = 0
    while True:
        piece = response.read1(min(_READ_PIECE, max_bytes + 1 - size))
        if not piece:
            return b"".join(pieces)
        size += len(piece)
        if size > max_bytes:
            raise _Refused("answered more than the %s bytes that can be needed" % _count(max_bytes))
        pieces.append(piece)


class _Query:
    """The query strings of one fetch, as requests encodes get_history_value's `params`: the
    parameters in their order, each name and text value as UTF-8, form-encoded. All but the
    point's name are the same for every point, and encoded once."""

    def __init__(self, start: str, end: str, interval: Any):
        self._rest = "&" + _encoded(zip(HISTORIAN_PARAMS[1:], (start, end, interval)))

    def of(self, point: str) -> str:
        return _encoded([(HISTORIAN_PARAMS[0], point)]) + self._rest


def _encoded(pairs: Any) -> str:
    return urlencode(
        [
            (name.encode("utf-8"), value.encode("utf-8") if isinstance(value, str) else value)
            for name, value in pairs
        ],
        doseq=True,
    )


def _basic_credentials(user: str, password: str) -> str:
    # As requests writes them: the text's Latin-1 bytes, base64.
    pair = ("%s:%s" % (user, password)).encode("latin1")
    return "Basic " + base64.b64encode(pair).decode("ascii")


def _charset(content_type: Optional[str]) -> str:
    match = re.search(r"charset\s*=\s*\"?([\w.:-]+)", content_type or "", re.IGNORECASE)
    if match:
        try:
            return codecs.lookup(match.group(1)).name
        except LookupError:
            pass
    return "utf-8"


# --- the answers ------------------------------------------------------------------------------


class _BadAnswer(Exception):
    pass


class _Grid:
    """The sampling instants of a fetch and their stamps in both of the historian's forms."""

    def __init__(self, first: str, last: str, interval_ms: Any):
        if isinstance(interval_ms, bool) or not isinstance(interval_ms, (int, float)):
            raise ValueError(
                "the interval must be a number of milliseconds, not %r" % (interval_ms,)
            )
        if not (math.isfinite(interval_ms) and interval_ms > 0):
            raise ValueError("the interval must be a positive number of milliseconds")
        self.first, self.last = first, last
        self.instants = sampling_grid(parse_stamp(first), parse_stamp(last), float(interval_ms))
        self.count = len(self.instants)
        self.texts = _stamp_texts(self.instants)
        self.max_bytes = 0  # what one answer may hold, set by the client
        self._millis: Optional[List[int]] = None

    @property
    def millis(self) -> List[int]:
        if self._millis is None:
            self._millis = [epoch_ms(moment) for moment in self.instants.tolist()]
        return self._millis

    def holds(self, index: int, stamp: Any) -> bool:
        """True when `stamp` names the index-th instant in one of the historian's forms."""
        if isinstance(stamp, str):
            try:
                return parse_stamp(stamp) == math.floor(self.instants[index])
            except ValueError:
                return False
        if isinstance(stamp, (int, float)) and not isinstance(stamp, bool):
            return abs(stamp - self.millis[index]) < 1.0
        return False


_ORIGIN64 = np.datetime64(ORIGIN.strftime("%Y-%m-%dT%H:%M:%S"), "s")


def _stamp_texts(instants: np.ndarray) -> List[str]:
    """format_stamp of each instant, made by NumPy's datetimes at once where they agree with
    it (four-digit years), one by one elsewhere."""
    if not len(instants):
        return []
    whole = np.floor(instants).astype(np.int64).astype("timedelta64[s]")
    texts = [text.replace("T", " ") for text in np.datetime_as_string(_ORIGIN64 + whole).tolist()]
    if texts[0] == format_stamp(instants[0]) and texts[-1] == format_stamp(instants[-1]):
        return texts
    return [format_stamp(moment) for moment in instants.tolist()]


def _about(point: str, grid: _Grid, what: str) -> str:
    return "point %r, %s to %s: %s" % (point, grid.first, grid.last, what)


def _decoded(body: bytes, charset: str) -> Any:
    """The answer's JSON, the array that a quoted answer carries as a string unquoted as
    get_history_value unquotes it (from the text of the body that requests makes)."""
    if charset == "utf-8" and _PLAIN_UTF8.match(body) and b'"[' not in body and b']"' not in body:
        try:  # the same JSON, without making the text first
            return json.loads(body)
        except (ValueError, RecursionError):  # not JSON, or not UTF-8: said from the text
            pass
    text = body.decode(charset, errors="replace")
    content = text.replace('"[', "[").replace(']"', "]")
    try:
        return json.loads(content)
    except ValueError as error:
        raise _BadAnswer(
            "answered text that is not JSON (%s): %s" % (error, _shown(text))
        ) from None
    except RecursionError:
        raise _BadAnswer("answered JSON nested too deeply: %s" % _shown(text)) from None


def _samples(rows: Any, grid: _Grid) -> np.ndarray:
    """The values of one answer's rows (the second element of each), after checking that
    there is one row per instant and each is stamped with its instant."""
    if not isinstance(rows, list):
        raise _BadAnswer(_not_rows(rows))
    if len(rows) != grid.count:
        raise _BadAnswer(
            "answered %s for the %s instants" % (_plural(len(rows), "row"), _count(grid.count))
        )
    stamps: Optional[List[Any]] = None
    try:
        stamps = [row[0] for row in rows]
        values = [row[1] for row in rows]
    except (TypeError, IndexError, KeyError):
        stamps = None
    if stamps is None or (stamps != grid.texts and stamps != grid.millis):
        _check_rows(rows, grid)  # says what is wrong; passes on stamps in other spellings
        values = [row[1] for row in rows]
    if set(map(type, values)) <= _PLAIN_NUMBERS:
        try:
            return np.array(values, dtype=float)
        except OverflowError:  # an integer beyond the doubles
            pass
    return np.array([_number_or_nan(value) for value in values], dtype=float)


_PLAIN_NUMBERS = {float, int, bool, type(None)}
# Bytes json.loads reads as UTF-8 text without a byte-order mark, as the body's text is read.
_PLAIN_UTF8 = re.compile(rb"[^\x00\xef\xfe\xff][^\x00]")


def _check_rows(rows: list, grid: _Grid) -> None:
    for index, row in enumerate(rows):
        if isinstance(row, str):
            raise _BadAnswer(
                "answered text where [time, value] rows should be: %s" % _shown(repr(row))
            )
        if not isinstance(row, list) or len(row) < 2:
            raise _BadAnswer(
                "row %d holds no [time, value] pair: %s"
                % (index + 1, _shown(json.dumps(row, allow_nan=True)))
            )
        if not grid.holds(index, row[0]):
            raise _BadAnswer(
                "row %d of %d is stamped %s where the instant %s was asked for"
                % (index + 1, len(rows), _shown(json.dumps(row[0])), grid.texts[index])
            )


def _not_rows(value: Any) -> str:
    if isinstance(value, dict):
        message = value.get("error") or value.get("Message") or value.get("message")
        if isinstance(message, str):
            return "answered an object where [time, value] rows should be: %s" % _shown(message)
        return "answered an object where [time, value] rows should be: %s" % _shown(
            json.dumps(value)
        )
    return "answered %s where an array of [time, value] rows should be" % _shown(json.dumps(value))


def _number_or_nan(value: Any) -> float:
    # As the watch reads the module's samples: float() of the value, NaN when it has none.
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return math.nan


def _status_text(status: int, reason: str, body: bytes, charset: str) -> str:
    """ "500 Internal Server Error: the service's own text" of an answer that is no success."""
    if not reason:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = ""
    head = ("%d %s" % (status, reason)).strip()
    said = _service_text(body.decode(charset, errors="replace"))
    return "%s: %s" % (head, said) if said else head


def _service_text(text: str) -> str:
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        value = None
    if isinstance(value, dict):
        for key in ("error", "Error", "message", "Message", "ExceptionMessage"):
            if isinstance(value.get(key), str):
                return _shown(value[key])
    elif isinstance(value, str):
        return _shown(value)
    if "<" in text:  # a page: its body's words
        text = re.sub(r"(?is)<(head|script|style)\b.*?</\1\s*>", " ", text)
        text = re.sub(r"<[^>]*>", " ", text)
    return _shown(" ".join(text.split()))


def _connection_error(error: Union[OSError, http.client.HTTPException]) -> str:
    if isinstance(error, ConnectionRefusedError):
        return "cannot connect: connection refused"
    if isinstance(error, socket.gaierror):
        return "cannot resolve the host: %s" % (error.strerror or error)
    if isinstance(error, http.client.IncompleteRead):
        return "the answer broke off after %s bytes" % _count(len(error.partial))
    if isinstance(error, http.client.RemoteDisconnected):
        return "closed the connection without an answer"
    if isinstance(error, http.client.HTTPException):
        return "answered no valid HTTP (%s: %s)" % (type(error).__name__, _shown(str(error)))
    return "%s: %s" % (type(error).__name__, error.strerror or error)


def _shown(text: str) -> str:
    text = " ".join(str(text).split())
    return text if len(text) <= _SHOWN else text[: _SHOWN - 1] + "…"


def _count(number: int) -> str:
    return "{:,}".format(number)


def _plural(number: int, noun: str) -> str:
    return "%s %s%s" % (_count(number), noun, "" if number == 1 else "s")


# --- arguments --------------------------------------------------------------------------------


def _check_host(host: Any) -> str:
    bracketed = isinstance(host, str) and host.startswith("[") and host.endswith("]")
    if (
        not isinstance(host, str)
        or not host
        or any(char.isspace() or char in "/?#@" for char in host)
        or (":" in host and not bracketed)
    ):
        raise ValueError(
            "%r is not a host alone; give the name or address without scheme, port or path"
            % (host,)
        )
    return host


def _check_int(name: str, value: Any, lowest: int, highest: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not lowest <= value <= highest:
        raise ValueError(
            "%s must be a whole number from %d to %d, not %r" % (name, lowest, highest, value)
        )
    return value


def _check_seconds(name: str, value: Any, positive: bool) -> float:
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        seconds = math.nan
    if not math.isfinite(seconds) or seconds < 0 or (positive and seconds == 0):
        raise ValueError(
            "%s must be a %s number of seconds, not %r"
            % (name, "positive" if positive else "finite non-negative", value)
        )
    return seconds


class UnitHistorian:
    """One unit's view of a shared client: its points at its interval, fetched as the watch's
    loop asks for them (`fetch(first, last, count)`, `address`)."""

    def __init__(self, client: HistorianClient, points: Sequence[str], interval_ms: float):
        self.client = client
        self.points = list(points)
        self.interval_ms = interval_ms

    @property
    def address(self) -> str:
        return self.client.address

    def fetch(self, first: str, last: str, count: int) -> np.ndarray:
        """The m×n float samples at the `count` instants from `first` to `last`; a value that
        is not a number is NaN; HistorianFault when the historian fails."""
        instants = sample_count(parse_stamp(first), parse_stamp(last), float(self.interval_ms))
        if instants != count:
            raise ValueError(
                "there are %d instants from %s to %s at %r ms, not %d"
                % (instants, first, last, self.interval_ms, count)
            )
        return self.client.fetch(self.points, first, last, self.interval_ms)
