"""A threaded loopback HTTP server that plays the historian or the cleaning service.

Each server records every request it receives (request line, path, query pairs and
headers) and answers from a table that a test fills: `answers` maps a key computed
from the request by `key` to an `Answer`; requests without an entry get `default`.
Answers can also misbehave (delay, connection closed mid-answer, empty body, HTML
error page, huge body) for robustness tests.
"""

import errno
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

# The longest a delayed answer waits; shutting the server down wakes it at once.
MAX_DELAY = 30.0


class Answer:
    """What the server sends for one request."""

    def __init__(self, body="", status=200, content_type="application/json", delay=0.0, fault=None):
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.status = status
        self.content_type = content_type
        self.delay = min(float(delay), MAX_DELAY)
        self.fault = fault  # None or "close": the connection ends after half the body

    @classmethod
    def json(cls, value, **options):
        return cls(json.dumps(value), **options)

    @classmethod
    def html_500(cls):
        page = (
            "<html><head><title>500 Internal Server Error</title></head><body>error</body></html>"
        )
        return cls(page, status=500, content_type="text/html")

    @classmethod
    def empty(cls, status=200):
        return cls(b"", status=status)

    @classmethod
    def closing(cls, value):
        """A JSON answer whose connection closes after half of its announced body."""
        return cls(json.dumps(value), fault="close")

    @classmethod
    def huge(cls, rows):
        """A historian answer of `rows` rows, several megabytes for large counts."""
        return cls(json.dumps([[i, float(i)] for i in range(rows)]))


class Request:
    """One recorded request."""

    def __init__(self, handler):
        self.method = handler.command
        self.request_line = handler.requestline
        self.path = handler.path
        split = urlsplit(handler.path)
        self.route = split.path
        self.raw_query = split.query
        self.query = parse_qsl(split.query, keep_blank_values=True)
        self.headers = dict(handler.headers.items())

    def param(self, name):
        return dict(self.query).get(name)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        request = Request(self)
        service = self.server.service
        answer = service.record(request)
        if answer.delay and service.stopping.wait(answer.delay):
            return
        self.send_response(answer.status)
        if answer.content_type is not None:  # None: a service that names no type
            self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(answer.body)))
        if answer.fault == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(answer.body[: len(answer.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.end_headers()
        self.wfile.write(answer.body)

    def log_message(self, format, *args):  # noqa: A002 (the signature http.server uses)
        pass


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, closed connection) is part of the tests.
        pass


class ServiceServer:
    """A service on `host`:`port` (port 0 picks a free one), served by daemon threads."""

    def __init__(self, host, port=0):
        self._httpd = _QuietServer((host, port), _Handler)
        self._httpd.service = self
        self.host, self.port = self._httpd.server_address[:2]
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self.reset()

    @property
    def address(self):
        """`host:port`, the form `_CLEAN_IP` takes."""
        return f"{self.host}:{self.port}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def reset(self):
        """Forgets the recorded requests and the answer table."""
        with self._lock:
            self.requests = []
            self.answers = {}
            self.key = lambda request: request.route
            self.default = Answer("[]")

    def record(self, request):
        with self._lock:
            self.requests.append(request)
            return self.answers.get(self.key(request), self.default)


def start_on_fixed_port(port, first=2, last=254):
    """A server on `port` of the first free loopback address 127.0.0.`first`..`last`."""
    for last_octet in range(first, last + 1):
        try:
            return ServiceServer(f"127.0.0.{last_octet}", port).start()
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
    raise RuntimeError(f"no loopback address has port {port} free")
