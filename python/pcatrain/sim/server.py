"""The loopback historian and cleaning services, in one small HTTP server.

Both services answer GET requests on port 9000 (`pcatrain.wire`) of one loopback address:

- historian: "/zorvwebapi/zorvtime/GetSamplingValueArrayFloat?ItemName=&StartingTime=
  &TerminalTime=&SamplingPeriod=" (SamplingPeriod in milliseconds) answers a JSON array of
  rows ["YYYY-MM-DD HH:MM:SS", value], one per sampling instant from StartingTime to
  TerminalTime. In the quoted form (`quoted=True`) it answers the array text as a JSON string
  instead, with the time stamps as milliseconds since 1970-01-01 so that the string needs no
  escapes: [[1596328800000, 12.5], ...] between double quotes.
- cleaning: "/zorvwebapi/zorvtime/GetCleaningData?ItemsInfo=&SamplingTimePeriods=
  &Constraint=&SamplingPeriod=&DCount=" answers {"ClearData": [...], "BeforeCleanSamNum": N,
  "AfterCleanSamNum": M} (see `pcatrain.sim.cleaning_service`).

A malformed request gets 400 with {"error": message}, one whose answer would hold more than
MAX_SAMPLES samples (all its periods together) 413, an unknown path 404, another method 405,
all with a JSON body. A request's failure never stops the server; a client that goes away
before its answer is logged in one line (with the traceback when verbose).
"""

import errno
import ipaddress
import json
import socket
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from ..timeutil import (
    TooManySamples,
    check_sample_count,
    epoch_ms,
    format_stamp,
    parse_interval,
    parse_stamp,
    sample_count,
)
from ..wire import CLEANING_PARAMS, CLEANING_PATH, HISTORIAN_PARAMS, HISTORIAN_PATH, PORT
from .cleaning_service import AnswerTooLarge, RequestError, clean_request

MAX_FIELDS = 50
# Connections the kernel holds while every serving thread is busy being started: enough for
# a few hundred clients that connect at once (the kernel may lower it to its own maximum).
LISTEN_BACKLOG = 1024


def single_values(query, names):
    """The decoded value of each named query parameter; each must be given exactly once."""
    try:
        fields = parse_qs(query, keep_blank_values=True, max_num_fields=MAX_FIELDS)
    except ValueError as error:
        raise RequestError("malformed query: %s" % error) from None
    values = {}
    for name in names:
        given = fields.get(name, [])
        if len(given) != 1:
            raise RequestError(
                "the query must give %s exactly once (%s)"
                % (name, "missing" if not given else "repeated")
            )
        values[name] = given[0]
    return values


class Services:
    """The answers of both services for a data source (the plant or a table)."""

    def __init__(self, source, quoted=False):
        self.source = source
        self.quoted = quoted

    def historian(self, query):
        """The historian's answer text for the query string."""
        values = single_values(query, HISTORIAN_PARAMS)
        tag = values["ItemName"]
        if not self.source.has(tag):
            raise RequestError("unknown point %r" % (tag,))
        try:
            start = parse_stamp(values["StartingTime"])
            end = parse_stamp(values["TerminalTime"])
            interval = parse_interval(values["SamplingPeriod"])
            check_sample_count(sample_count(start, end, interval))
            times = self.source.sample_times(start, end, interval)
        except TooManySamples as error:
            raise AnswerTooLarge(str(error)) from None
        except ValueError as error:
            raise RequestError(str(error)) from None
        readings = self.source.values(tag, times).tolist()
        if self.quoted:
            text = json.dumps([[epoch_ms(t), v] for t, v in zip(times.tolist(), readings)])
            return json.dumps(text)
        return json.dumps([[format_stamp(t), v] for t, v in zip(times.tolist(), readings)])

    def cleaning(self, query):
        """The cleaning service's answer text for the query string."""
        return json.dumps(clean_request(self.source, single_values(query, CLEANING_PARAMS)))


class _Handler(BaseHTTPRequestHandler):
    server_version = "pcatrain-plant/1"
    # Connections stay open between requests, as a plant's historian keeps them: every answer
    # carries its length, and an error answer closes its connection. The head and the body of
    # an answer are two writes, so Nagle's algorithm would hold the body back until the
    # client's delayed acknowledgement of the head (tens of milliseconds per answer).
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    timeout = 60  # a silent client does not hold its thread for ever

    def _reply(self, status, text):
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error(self, code, message=None, explain=None):
        # Also used by the base class for malformed request lines and oversized requests.
        # A request line that did not parse leaves the HTTP/0.9 default, which would send
        # the body without a status line; answer such requests as HTTP/1.0 instead.
        if self.command is None:
            self.request_version = "HTTP/1.0"
        self.close_connection = True
        short = self.responses.get(code, ("error",))[0]
        self._reply(code, json.dumps({"error": message or short}))

    def do_GET(self):
        try:
            url = urlsplit(self.path)
            services = self.server.services
            if url.path == HISTORIAN_PATH:
                answer = services.historian(url.query)
            elif url.path == CLEANING_PATH:
                answer = services.cleaning(url.query)
            else:
                self.send_error(404, "no service at %s" % url.path)
                return
        except RequestError as error:
            self.send_error(error.status, str(error))
            return
        except OverflowError as error:  # a number of the query beyond what can be computed
            self.send_error(400, "a number in the query is out of range: %s" % error)
            return
        except Exception as error:  # a fault of ours: answer it, keep serving
            if self.server.verbose:
                traceback.print_exc()
            self.send_error(500, "%s: %s" % (type(error).__name__, error))
            return
        self._reply(200, answer)

    def _not_allowed(self):
        self.send_error(405, "only GET is served")

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _not_allowed

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), format % args))


# A client that went away before or while it was answered: not a fault of the server.
_DISCONNECTS = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, TimeoutError)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG
    verbose = False

    # The connections open now: a server that stops closes them, as a historian that goes
    # down does, instead of leaving kept connections answered by their threads.
    def server_activate(self):
        self._open = set()
        self._open_lock = threading.Lock()
        super().server_activate()

    def process_request(self, request, client_address):
        with self._open_lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._open_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def close_connections(self):
        with self._open_lock:
            connections = list(self._open)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # One line per failed connection; the base class would print a whole traceback.
        error = sys.exc_info()[1]
        client = "%s:%s" % client_address[:2]
        if isinstance(error, _DISCONNECTS) or getattr(error, "errno", None) == errno.EPIPE:
            line = "client %s disconnected before its answer was sent (%s)" % (
                client,
                type(error).__name__,
            )
        else:
            line = "the request from %s failed: %s: %s" % (client, type(error).__name__, error)
        if self.verbose:
            traceback.print_exc()
        sys.stderr.write("pcatrain-plant: %s\n" % line)


def check_loopback(host):
    """ValueError unless `host` is an IPv4 loopback address (127.0.0.0/8)."""
    try:
        if ipaddress.IPv4Address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise ValueError("the services listen on loopback addresses 127.x.x.x only, not %r" % (host,))


def loopback_candidates():
    """127.0.0.2 ... 127.0.0.254, then 127.0.0.1 (the only one on some systems)."""
    return ["127.0.0.%d" % last for last in range(2, 255)] + ["127.0.0.1"]


class PlantServer:
    """Both services for `source` on port `port` of a free (or the given) loopback address."""

    def __init__(self, source, host=None, port=PORT, quoted=False, verbose=False):
        self.services = Services(source, quoted)
        self._thread = None
        hosts = [check_loopback(host)] if host else loopback_candidates()
        last = None
        for candidate in hosts:
            try:
                self.httpd = _Server((candidate, port), _Handler)
            except OSError as error:  # in use, or not a local address here
                last = error
                continue
            break
        else:
            raise OSError("no loopback address with port %d free (%s)" % (port, last))
        self.httpd.services = self.services
        self.httpd.verbose = verbose

    @property
    def host(self):
        return self.httpd.server_address[0]

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def zorv_ip(self):
        """The historian's host, as `config._ZORV_IP` takes it (port 9000 is implied)."""
        return self.host

    @property
    def clean_ip(self):
        """The cleaning service's "host:port", as `config._CLEAN_IP` takes it."""
        return "%s:%d" % (self.host, self.port)

    @property
    def base_url(self):
        return "http://%s:%d" % (self.host, self.port)

    def start(self):
        """Serves on a background (daemon) thread; returns self."""
        self._thread = threading.Thread(
            target=self.httpd.serve_forever, name="pcatrain-plant", daemon=True
        )
        self._thread.start()
        return self

    def serve_forever(self):
        self.httpd.serve_forever()

    def stop(self):
        if self._thread is not None:
            self.httpd.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self.httpd.close_connections()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
