"""A watch on PCA_Train's HTTP requests: how far a fetch has come, and the cause of a failure.

PCA_Train reads `requests` from its namespace at each request, so `recording(module)` binds a
`RecordingRequests` there for a block: a thin wrapper that passes every call to the real
`requests` unchanged, returns its answer untouched, and notes the request, the answer's status
and a few facts about its body (or the exception). The module behaves exactly as it does
without it; the notes tell a progress display of each request answered (`request_done()`) and
turn a failed training or fetch into one line naming its cause, such as "cannot connect to the
cleaning service at 127.0.0.99:9000: connection refused" or "no samples left after cleaning
(0 of 126)".
"""

import ast
import contextlib
import errno
import json
import os
import re
import socket
from typing import Any, Iterator, List, Mapping, Optional
from urllib.parse import parse_qs, urlsplit

from ..text import one_line
from ..wire import CLEANING_PATH, HISTORIAN_PATH

# Only so much of an answer is quoted in a message, or kept of an error answer.
QUOTE_LIMIT = 200
ERROR_TEXT_LIMIT = 4096


class Exchange:
    """One request and what came back: `status`, or `error` when no answer came."""

    def __init__(self, url: str, options: Mapping[str, Any]) -> None:
        self.url = url
        self.timeout = options.get("timeout")
        try:
            self.params = dict(options.get("params") or {})
        except (TypeError, ValueError):  # not a mapping: nothing to note, the call goes on
            self.params = {}
        split = urlsplit(url)
        self.address = split.netloc
        if split.path == HISTORIAN_PATH:
            self.service = "historian"
        elif split.path == CLEANING_PATH:
            self.service = "cleaning service"
        else:
            self.service = "service"
        self.status = None
        self.reason = ""
        self.error: Optional[BaseException] = None
        self.error_text = None  # the body of an answer with an error status
        self.empty = False  # the body is an empty array of rows
        self.non_finite = False  # the body holds NaN or Infinity tokens

    @property
    def where(self) -> str:
        return "the %s at %s" % (self.service, self.address)


class RecordingRequests:
    """Stands in for the `requests` package: `get` is recorded, everything else is the real one.

    The last answer is kept whole, for the diagnosis of a failure; earlier ones only as
    `Exchange` notes, so a long fetch costs no extra memory.
    """

    def __init__(self, real: Any, progress: Any = None) -> None:
        self._real = real
        self._progress = progress
        self.exchanges: List[Exchange] = []
        self.last_response = None

    def get(self, url: Any, *args: Any, **options: Any) -> Any:
        exchange = Exchange(str(url), options)
        self.exchanges.append(exchange)
        self.last_response = None
        try:
            response = self._real.get(url, *args, **options)
        except Exception as error:
            exchange.error = error
            raise
        finally:
            if self._progress is not None:
                self._progress.request_done()
        exchange.status = getattr(response, "status_code", None)
        exchange.reason = getattr(response, "reason", "") or ""
        body = getattr(response, "content", b"") or b""
        if isinstance(body, bytes):
            exchange.empty = len(body) < 16 and body.strip() in (b"[]", b'"[]"')
            exchange.non_finite = b"NaN" in body or b"Infinity" in body
        if isinstance(exchange.status, int) and exchange.status >= 400:
            exchange.error_text = _head_of(response)
        self.last_response = response
        return response

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)

    @property
    def inputs_finite(self) -> bool:
        """False when an answer held NaN or Infinity tokens."""
        return not any(exchange.non_finite for exchange in self.exchanges)

    def diagnosis(self) -> Optional[str]:
        """One line on why the training that made these requests failed, or None."""
        if not self.exchanges:
            return None
        last = self.exchanges[-1]
        if last.error is not None:
            return connection_failure(last)
        # The module takes the body of an error answer as data, and fails on it later.
        for exchange in self.exchanges:
            if exchange.error_text is not None:
                reason = " %s" % exchange.reason if exchange.reason else ""
                return "%s answered %d%s: %s" % (
                    exchange.where,
                    exchange.status,
                    reason,
                    service_error(exchange.error_text),
                )
        text = _text_of(self.last_response)
        try:
            content = json.loads(text)
        except ValueError:
            return "%s answered with a body that is not JSON: %s" % (last.where, _quoted(text))
        if last.service == "cleaning service":
            return cleaning_diagnosis(last, content)
        if last.service == "historian":
            return self._historian_diagnosis()
        return None

    def _historian_diagnosis(self):
        answered = {}
        for exchange in self.exchanges:
            tag = exchange.params.get("ItemName")
            answered[tag] = answered.get(tag, True) and exchange.empty
        empty = [str(tag) for tag, nothing in answered.items() if nothing]
        if empty:
            return "the historian at %s has no samples of %s in the requested periods" % (
                self.exchanges[-1].address,
                ", ".join(empty),
            )
        return None


@contextlib.contextmanager
def recording(module: Any, progress: Any = None) -> Iterator[RecordingRequests]:
    """Binds a RecordingRequests as `module.requests` for the block; yields it. `progress`,
    when given, is told of each request answered by its `request_done()`."""
    real = module.requests
    recorder = RecordingRequests(real, progress)
    module.requests = recorder
    try:
        yield recorder
    finally:
        module.requests = real


# --- the causes of failures ----------------------------------------------------------------------


def _causes(error):
    """The exception and everything it wraps (causes, contexts, urllib3's `reason`)."""
    seen = []
    stack = [error]
    while stack:
        current = stack.pop(0)
        if current is None or any(current is known for known in seen):
            continue
        seen.append(current)
        stack.extend([current.__cause__, current.__context__, getattr(current, "reason", None)])
        stack.extend(arg for arg in getattr(current, "args", ()) if isinstance(arg, BaseException))
    return seen


def connection_failure(exchange: Exchange) -> str:
    """The line for a request that got no answer: refused, unreachable, timed out, cut off."""
    error = exchange.error
    names = [type(cause).__name__ for cause in _causes(error)]
    waited = exchange.timeout
    within = (" within %g s" % waited) if isinstance(waited, (int, float)) else ""
    if "ConnectTimeout" in names:
        return "cannot connect to %s: no connection%s" % (exchange.where, within)
    if "ReadTimeout" in names:
        return "%s did not answer%s" % (exchange.where, within)
    for cause in _causes(error):
        if isinstance(cause, socket.gaierror):
            return "cannot connect to %s: unknown host" % exchange.where
        code = getattr(cause, "errno", None)
        if isinstance(cause, OSError) and isinstance(code, int) and code in errno.errorcode:
            reason = os.strerror(code)
            return "cannot connect to %s: %s" % (exchange.where, reason[:1].lower() + reason[1:])
    if any(name in names for name in ("ChunkedEncodingError", "IncompleteRead", "ProtocolError")):
        return "the connection to %s broke off before the answer was complete" % exchange.where
    if "InvalidURL" in names or "LocationParseError" in names:
        return "cannot reach %s: the address is not valid" % exchange.where
    return "cannot reach %s: %s" % (exchange.where, one_line(error, first=True, limit=QUOTE_LIMIT))


def cleaning_diagnosis(exchange: Exchange, content: Any) -> Optional[str]:
    """The line for a training that failed on an answer of the cleaning service, or None."""
    if not isinstance(content, dict) or "ClearData" not in content:
        return "%s answered without ClearData: %s" % (exchange.where, _quoted(json.dumps(content)))
    series = content.get("ClearData")
    before = content.get("BeforeCleanSamNum")
    if not isinstance(series, list) or not all(isinstance(values, list) for values in series):
        return "%s answered a ClearData that is not a list of series" % exchange.where
    lengths = sorted({len(values) for values in series})
    if len(lengths) > 1:
        return "%s answered series of unequal lengths (%s)" % (
            exchange.where,
            ", ".join(map(str, lengths)),
        )
    kept = lengths[0] if lengths else 0
    if kept == 0:
        return "no samples left after cleaning (0 of %s)" % (before,)
    if kept == 1:
        return "only 1 sample left after cleaning (1 of %s); the model needs at least 2" % (before,)
    items = _items_of(exchange)
    for index, values in enumerate(series):
        numbers = [value for value in values if isinstance(value, (int, float))]
        if len(numbers) == len(values) and min(numbers) == max(numbers):
            tag = items[index] if index < len(items) else "point %d" % (index + 1)
            return (
                "%s reads %r in all %d samples left after cleaning: a point that never changes "
                "cannot be modelled" % (tag, numbers[0], kept)
            )
    return None


def _items_of(exchange):
    """The point tags of a cleaning request, from the ItemsInfo in its URL."""
    text = parse_qs(urlsplit(exchange.url).query).get("ItemsInfo", [""])[0]
    try:
        items = ast.literal_eval(text)  # builds literals only, never runs code
        return [str(item["ItemName"]) for item in items]
    except (ValueError, SyntaxError, TypeError, KeyError, MemoryError, RecursionError):
        return []


def service_error(text: str) -> str:
    """The service's own words from an error answer: its JSON "error", a page title, a line."""
    try:
        content = json.loads(text)
    except ValueError:
        content = None
    if isinstance(content, dict):
        for key in ("error", "message", "msg"):
            if isinstance(content.get(key), str):
                return one_line(content[key], first=True, limit=QUOTE_LIMIT)
    title = re.search(r"<title>(.*?)</title>", text, re.IGNORECASE | re.DOTALL)
    if title:
        return one_line(title.group(1), first=True, limit=QUOTE_LIMIT)
    return _quoted(text) if text.strip() else "(an empty answer)"


def _head_of(response):
    """The start of an answer's body as text, without decoding all of a large body."""
    body = getattr(response, "content", b"")
    if not isinstance(body, bytes):
        return _text_of(response)[:ERROR_TEXT_LIMIT]
    encoding = getattr(response, "encoding", None) or "utf-8"
    try:
        return body[:ERROR_TEXT_LIMIT].decode(encoding, errors="replace")
    except LookupError:
        return body[:ERROR_TEXT_LIMIT].decode("utf-8", errors="replace")


def _text_of(response):
    if response is None:
        return ""
    try:
        return response.text
    except Exception:  # an undecodable body: its bytes
        return repr(getattr(response, "content", b""))


def _quoted(text):
    text = " ".join(str(text).split())
    return repr(text if len(text) <= QUOTE_LIMIT else text[:QUOTE_LIMIT] + "...")
