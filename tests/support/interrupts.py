"""A signal that lands inside one call of a native function, however soon or late the call
starts and however long it runs.

Once the call has begun, a helper thread sends the signal to the calling thread, and sends it
again each time the handler has run without acting: outside the call (in the interpreter's own
code just before it), or inside it before `ready()`, when given, says so. Inside the call only
the function's own poll of the signal handlers runs the handler, with the caller's frame
current; there the handler raises `error`. A call that ends before it ever polls leaves
`landed` false and `ended` ["c_return"], so a test tells a call that was interrupted from one
that ran to its end, instead of racing a timer against the call.

    inside = InterruptInside(PCA_Train.pca)
    with inside:
        with pytest.raises(KeyboardInterrupt):
            PCA_Train.pca(x, 0.9)
    assert inside.landed and inside.ended == ["c_exception"]

Python runs signal handlers on the main thread only: the call must be made there.
"""

import signal
import sys
import threading


class InterruptInside:
    """Raises `error` from the handler of `signum` once it runs inside a call of `function`
    (and `ready()` is true there, when given); with `error` None, runs there the handler that
    was in force (Python's own for SIGINT)."""

    def __init__(
        self, function, signum=signal.SIGUSR1, error=KeyboardInterrupt, ready=None, passed=None
    ):
        self.function = function
        self.signum = signum
        self.error = error
        self.ready = ready
        # Called each time the handler runs without acting, where the signal comes from another
        # process, which sends it again then: no helper thread is made.
        self.passed = passed
        self.landed = False  # the handler raised inside the call
        self.ended = []  # how the call ended: "c_return" or "c_exception"
        self.deliveries = 0  # times the handler ran
        self._calling = None  # the frame that called `function`, while the call runs
        self._began = threading.Event()
        self._handled = threading.Event()

    def _profile(self, frame, event, argument):
        if argument is not self.function:
            return
        if event == "c_call" and not self._began.is_set():
            self._calling = frame
            self._began.set()
        elif event in ("c_return", "c_exception") and frame is self._calling:
            self._calling = None
            self.ended.append(event)

    def _handle(self, signum, frame):
        self.deliveries += 1
        try:
            inside = self._calling is not None and frame is self._calling
            if inside and not self.landed and (self.ready is None or self.ready()):
                self.landed = True
                if self.error is None:
                    self._previous(signum, frame)
                else:
                    raise self.error
            if self.passed is not None and not self.ended:
                self.passed()
        finally:
            self._handled.set()

    def _send(self):
        self._began.wait()
        while not (self.landed or self.ended):
            self._handled.clear()
            signal.pthread_kill(self._thread, self.signum)
            self._handled.wait()

    def __enter__(self):
        self._thread = threading.get_ident()
        self._previous = signal.signal(self.signum, self._handle)
        self._sender = None
        if self.passed is None:
            self._sender = threading.Thread(target=self._send, daemon=True)
            self._sender.start()
        sys.setprofile(self._profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)
        if not self._began.is_set():  # the function was never called
            self.ended.append("never called")
            self._began.set()
        # The last signal sent is handled here, between two waits: a signal that came just as
        # a wait began would not cut that wait short.
        while self._sender is not None and self._sender.is_alive():
            self._sender.join(0.05)
        signal.signal(self.signum, self._previous)
        return False
