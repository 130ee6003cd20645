"""The watch over HTTP: the dashboard, the JSON API, live updates and the metrics.

    GET /                          the dashboard
    GET /assets/NAME               the dashboard's script, style and the charting library
    GET /api/status                the model, its limits, the last sample, an outage
    GET /api/samples?since=STAMP   the samples in memory, or those after STAMP
    GET /api/alarms                the recent alarms
    GET /api/contributions?time=STAMP   the points' contributions at a sample
    GET /events                    server-sent events: new samples, alarms and status
    GET /metrics                   the Prometheus text format

Every answer is read-only. The address is the caller's to choose (`pcatrain.live.hosts`
tells whether it stays on this machine; the command line serves elsewhere only when asked);
a request naming a host the watch does not serve is refused (421), so that a page of another
site whose name was rebound to this address cannot read the watch.

    listener = Listener(("127.0.0.1", 0))      # bound at once: AddressError when it cannot be
    dashboard = Dashboard(listener, board, drill_down, metrics).start()
"""

import datetime
import io
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, Optional, Sequence, Tuple
from urllib.parse import parse_qs, urlsplit

from ..timeutil import ORIGIN, parse_stamp
from .board import Board
from .drilldown import NoStatistics
from .hosts import AddressError, HostNames
from .metrics import Metrics
from .refusal import Refusal

ASSETS = os.path.join(os.path.dirname(__file__), "assets")
EVENT_CLIENTS = 16  # dashboards following the events at once
# Connections the kernel holds while the serving threads are being started: a few hundred
# browsers and scrapers that connect at once wait instead of being refused or retried after
# seconds (the kernel may lower it to its own maximum).
LISTEN_BACKLOG = 1024
KEEPALIVE = 15.0  # seconds between comments on an idle event stream
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}


def charting_library() -> str:
    """The path of Plotly's JavaScript inside its Python package (never fetched from outside)."""
    import importlib.util

    plotly = importlib.util.find_spec("plotly")
    if plotly is None or not plotly.submodule_search_locations:
        raise ImportError("the dashboard needs the plotly package (pip install 'PCA_Train[live]')")
    for folder in plotly.submodule_search_locations:
        path = os.path.join(folder, "package_data", "plotly.min.js")
        if os.path.exists(path):
            return path
    raise ImportError("the plotly package has no package_data/plotly.min.js")


class Listener(ThreadingHTTPServer):
    """The dashboard's socket at (host, port), bound and listening at once so that a taken
    address fails early (AddressError); it answers once a `Dashboard` is started on it, and
    only to requests naming its own host or one of `allowed_hosts` (see `HostNames`)."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address: Tuple[str, int], allowed_hosts: Sequence[str] = ()) -> None:
        host, port = address
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            super().__init__((host, port), _Handler)
        except OSError as error:
            raise AddressError(
                "cannot serve the dashboard at %s: %s"
                % (_shown(host, port), error.strerror or error)
            ) from None
        self.dashboard: Optional["Dashboard"] = None
        self.hosts = HostNames(
            (host, self.server_address[1]), allowed_hosts, bound=str(self.server_address[0])
        )

    def handle_error(self, request: Any, client_address: Any) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, (BrokenPipeError, ConnectionResetError, TimeoutError)):
            return  # a browser that went away
        if self.dashboard is not None and error is not None:
            self.dashboard.failed(error)


class _Request(io.RawIOBase):
    """The reading side of a connection, given `seconds` in all for the request line and the
    headers: a client that trickles them a byte at a time is cut off at the deadline instead
    of holding its thread and descriptor for as long as it likes. `done()` ends the deadline
    once the headers are read."""

    def __init__(self, connection: socket.socket, seconds: float, timeout: float) -> None:
        super().__init__()
        self.connection, self.timeout = connection, timeout
        self.ends: Optional[float] = time.monotonic() + seconds

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self.ends is not None:
            left = self.ends - time.monotonic()
            if left <= 0:
                raise socket.timeout("the request line and headers took too long")
            self.connection.settimeout(min(left, self.timeout))
        return self.connection.recv_into(buffer)

    def done(self) -> None:
        self.ends = None
        self.connection.settimeout(self.timeout)


class _Handler(BaseHTTPRequestHandler):
    server_version = "pcatrain-watch/1"
    timeout = 60
    request_seconds = 10.0  # for the request line and headers, however they trickle
    server: Listener

    def setup(self) -> None:
        super().setup()
        self.rfile.close()  # the socket's own reader, replaced by one with a deadline
        self.request_reader = _Request(self.connection, self.request_seconds, self.timeout)
        self.rfile = io.BufferedReader(self.request_reader)

    @property
    def dashboard(self) -> "Dashboard":
        dashboard = self.server.dashboard
        assert dashboard is not None  # the listener serves once a dashboard has started it
        return dashboard

    def _send(self, status, body, content_type, cache=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "max-age=86400" if cache else "no-store")
        self.end_headers()
        self.wfile.write(body)

    def _json(self, value, status=200):
        body = json.dumps(value, allow_nan=False).encode("utf-8")
        self._send(status, body, "application/json; charset=utf-8")

    def _error(self, status, message):
        self._json({"error": message}, status)

    def _refuse(self, refusal: Refusal) -> None:
        self._send(refusal.status, refusal.body(), "application/json; charset=utf-8")

    def parse_request(self) -> bool:
        """Reads the request line and headers; a request for a host not served is refused
        before anything else is done."""
        parsed = super().parse_request()
        self.request_reader.done()
        if not parsed:
            return False
        refusal = self.server.hosts.check(self.headers.get_all("Host") or [])
        if refusal is not None:
            self.close_connection = True
            self._refuse(refusal)
            return False
        return True

    def do_GET(self) -> None:
        url = urlsplit(self.path)
        try:
            query = parse_qs(url.query, max_num_fields=10)
        except ValueError:
            return self._error(400, "malformed query")
        dashboard = self.dashboard
        board = dashboard.board
        path = url.path
        if path == "/":
            page = dashboard.asset("dashboard.html")
            if page is None:
                return self._error(404, "no dashboard page")
            return self._send(200, page[1], page[0])
        if path.startswith("/assets/"):
            found = dashboard.asset(path[len("/assets/") :])
            if found is None:
                return self._error(404, "no asset %s" % path)
            return self._send(200, found[1], found[0], cache=True)
        if path == "/api/status":
            return self._json(board.status_answer())
        if path == "/api/samples":
            since = query.get("since", [None])[-1]
            if since is not None:
                try:
                    since = _canonical(since)
                except ValueError as error:
                    return self._error(400, "since: %s" % error)
            return self._json(board.samples(since))
        if path == "/api/alarms":
            return self._json([event.to_dict() for event in board.alarms()])
        if path == "/api/contributions":
            given = query.get("time", [None])[-1]
            if given is None:
                return self._error(400, "time: no time stamp given")
            try:
                stamp = _canonical(given)
            except ValueError as error:
                return self._error(400, "time: %s" % error)
            try:
                shares = dashboard.contributions(stamp)
            except NoStatistics as error:
                return self._error(409, str(error))
            except LookupError as error:
                return self._error(404, str(error))
            return self._json(shares)
        if path == "/metrics":
            kind, body = dashboard.metrics.text()
            return self._send(200, body, kind)
        if path == "/events":
            return self._events()
        return self._error(404, "nothing at %s" % path)

    def _not_allowed(self):
        self._error(405, "only GET is served")

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _not_allowed

    def _events(self):
        """Server-sent events: one "update" event whenever the board changes."""
        clients = self.dashboard.event_clients
        if not clients.acquire(blocking=False):
            return self._error(503, "too many dashboards follow the events")
        try:
            # Where the events begin, taken before the client learns they have begun.
            board = self.dashboard.board
            cursor = board.cursor()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            while not board.closing:
                cursor, change = board.changes(cursor, KEEPALIVE)
                if change is None:
                    if board.closing:
                        break
                    self.wfile.write(b": idle\n\n")
                else:
                    data = json.dumps(change, allow_nan=False)
                    self.wfile.write(b"event: update\ndata: " + data.encode("utf-8") + b"\n\n")
                self.wfile.flush()
        finally:
            clients.release()
        self.close_connection = True

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (the base class's name)
        pass


class Dashboard:
    """The HTTP server of a watch on its `listener`: the `board` and `metrics` shown,
    `contributions(stamp)` the drill-down (LookupError when there is none), `failed(error)`
    told of a request that failed."""

    def __init__(
        self,
        listener: Listener,
        board: Board,
        contributions: Callable[[str], Dict[str, Any]],
        metrics: Metrics,
        failed: Optional[Callable[[BaseException], None]] = None,
    ) -> None:
        self.httpd = listener
        self.board = board
        self.contributions = contributions
        self.metrics = metrics
        self.failed = failed or (lambda error: None)
        self.library: Optional[bytes] = None
        self.event_clients = threading.BoundedSemaphore(EVENT_CLIENTS)
        self._thread: Optional[threading.Thread] = None
        listener.dashboard = self

    @property
    def url(self) -> str:
        host, port = self.httpd.server_address[:2]
        return "http://%s/" % _shown(str(host), port)  # an IP socket's host is a text

    def asset(self, name: str) -> Optional[Tuple[str, bytes]]:
        """(content type, bytes) of a dashboard asset, or None."""
        if name == "plotly.min.js":
            if self.library is None:
                with open(charting_library(), "rb") as handle:
                    self.library = handle.read()
            return TYPES[".js"], self.library
        if name not in ("dashboard.html", "dashboard.js", "dashboard.css"):
            return None
        with open(os.path.join(ASSETS, name), "rb") as handle:
            return TYPES[os.path.splitext(name)[1]], handle.read()

    def start(self) -> "Dashboard":
        self._thread = threading.Thread(
            target=self.httpd.serve_forever, name="pcatrain-watch-http", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self.board.close()
        if self._thread is not None:
            self.httpd.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self.httpd.server_close()


def _canonical(stamp: Any) -> str:
    """The time stamp as the log writes it ("2020-8-11 0:5:0" is "2020-08-11 00:05:00"), so
    that stamps compare as texts (years padded to four digits); ValueError when it is not
    one."""
    moment = ORIGIN + datetime.timedelta(seconds=parse_stamp(stamp))
    return "%04d-%02d-%02d %02d:%02d:%02d" % (
        moment.year,
        moment.month,
        moment.day,
        moment.hour,
        moment.minute,
        moment.second,
    )


def _shown(host: str, port: int) -> str:
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
