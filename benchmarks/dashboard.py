"""Benchmark of the watch's HTTP server under load: a real `pcatrain watch` replaying the
simulated plant (12 samples a second) with its dashboard on loopback, in a process of its own.

1. Bursts of N concurrent GETs of /api/status (N = 20, 100, 300), each on a connection of its
   own, all released at once: the wall time of each answer (a client's time-out of 60 s) and
   the requests that failed.
2. Slowly trickling connections: the watch runs under a descriptor limit of 1,024 (`ulimit -n`)
   and 1,046 connections, one opened every 10 ms, each send one byte of a request every second
   for 40 s, reconnecting when closed. Meanwhile one ordinary GET of /api/status a second (a
   time-out of 10 s), and the samples the watch logs, beside those it logged in the 10 s
   before; its standard error's lines that say "Too many open files".

    python -m benchmarks.dashboard            both
    python -m benchmarks.dashboard --quick    bursts of 20 and 100; 300 connections for 15 s

No timing is asserted.
"""

import argparse
import http.client
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

_TRAIN = """
import sys, pcatrain
from pcatrain.sim import scenario
X = scenario.training_samples(scenario.faulty_plant())
open(sys.argv[1], "w").write(pcatrain.fit(X, scenario.PERCENT).record)
"""


def _limit_descriptors(soft):
    def limit():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    return limit


class Watch:
    """`pcatrain serve` and a `pcatrain watch` of its plant with a dashboard on a free port."""

    def __init__(self, folder, descriptors=None):
        from pcatrain.sim import scenario

        self.folder = folder
        model = os.path.join(folder, "plant_model.json")
        subprocess.run([sys.executable, "-c", _TRAIN, model], check=True, cwd=ROOT)
        self.server = subprocess.Popen(
            [sys.executable, "-m", "pcatrain", "serve"], stdout=subprocess.PIPE, text=True
        )
        zorv = next(line.split("'")[1] for line in self.server.stdout if "_ZORV_IP" in line)
        self.state = os.path.join(folder, "state")
        self.err = open(os.path.join(folder, "watch.err"), "w+")
        self.child = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "pcatrain",
                "watch",
                model,
                "--zorv",
                zorv,
                "--points",
                ",".join(scenario.plant_points()),
                "--from",
                "2020-08-11 00:00:00",
                "--speed",
                "3600",
                "--state",
                self.state,
                "--dashboard",
                "127.0.0.1:0",
            ],
            stdout=subprocess.PIPE,
            stderr=self.err,
            text=True,
            preexec_fn=None if descriptors is None else _limit_descriptors(descriptors),
        )
        for line in self.child.stdout:
            found = re.search(r"dashboard\s+http://([\d.]+):(\d+)/", line)
            if found:
                self.address = found.group(1), int(found.group(2))
                break
        else:
            raise SystemExit("the watch did not start: %s" % self._errors())
        threading.Thread(target=self.child.stdout.read, daemon=True).start()

    def _errors(self):
        self.err.seek(0)
        return self.err.read()

    def logged(self):
        """The samples in the log so far."""
        try:
            with open(os.path.join(self.state, "samples.csv"), "rb") as handle:
                return max(0, handle.read().count(b"\n") - 1)
        except OSError:
            return 0

    def error_lines(self, pattern):
        return sum(1 for line in self._errors().splitlines() if pattern in line)

    def close(self):
        self.child.terminate()
        self.child.wait(timeout=60)
        self.server.terminate()
        self.server.wait(timeout=30)
        self.err.close()


def _get_status(address, timeout):
    """(seconds, None) of one GET /api/status on a connection of its own, or (seconds, why)."""
    begin = time.perf_counter()
    try:
        connection = http.client.HTTPConnection(*address, timeout=timeout)
        connection.request("GET", "/api/status")
        answer = connection.getresponse()
        answer.read()
        connection.close()
        failed = None if answer.status == 200 else "HTTP %d" % answer.status
    except (OSError, http.client.HTTPException) as error:
        failed = type(error).__name__
    return time.perf_counter() - begin, failed


def burst(address, count):
    """The wall seconds of `count` concurrent GETs of /api/status, and their failures."""
    start = threading.Barrier(count)
    results = [None] * count

    def one(i):
        start.wait()
        results[i] = _get_status(address, 60.0)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = sorted(s for s, _ in results)
    failures = [why for _, why in results if why is not None]
    return seconds, failures


def bursts(sizes):
    print("1. bursts of concurrent GETs of /api/status, each on a connection of its own")
    with tempfile.TemporaryDirectory() as folder:
        watch = Watch(folder)
        try:
            for count in sizes:
                seconds, failures = burst(watch.address, count)
                kinds = sorted(set(failures))
                print(
                    "   %3d at once: median %.3f s, 95th percentile %.3f s, slowest %.3f s; "
                    "%d failed (%.0f%%)%s"
                    % (
                        count,
                        statistics.median(seconds),
                        seconds[int(0.95 * (len(seconds) - 1))],
                        seconds[-1],
                        len(failures),
                        100.0 * len(failures) / count,
                        (": " + ", ".join(kinds)) if kinds else "",
                    )
                )
        finally:
            watch.close()


class Trickle:
    """`count` connections to `address`, one opened every 10 ms, that each send one byte of a
    request every second, reconnecting when the server closes one."""

    REQUEST = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"x" * 4000

    def __init__(self, address, count):
        self.address = address
        self.count = count
        self.selector = selectors.DefaultSelector()
        self.sent = {}
        self.closed = 0
        self.refused = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _connect(self):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect_ex(self.address)
            self.selector.register(sock, selectors.EVENT_READ)
            self.sent[sock] = 0
        except OSError:
            self.refused += 1
            sock.close()

    def _drop(self, sock):
        self.selector.unregister(sock)
        del self.sent[sock]
        sock.close()
        self.closed += 1

    def _run(self):
        # Ticks of 10 ms: one connection opened a tick, one byte sent on each once a second.
        tick = 0
        while not self.stop.is_set():
            if tick % 100 == 0:
                for sock in list(self.sent):
                    offset = self.sent[sock] % len(self.REQUEST)
                    try:
                        sock.send(self.REQUEST[offset : offset + 1])
                        self.sent[sock] += 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._drop(sock)
            for key, _ in self.selector.select(timeout=0):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._drop(key.fileobj)
            if len(self.sent) < self.count:
                self._connect()
            tick += 1
            self.stop.wait(0.01)
        for sock in list(self.sent):
            self._drop(sock)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def trickling(count, seconds):
    own = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (own[1], own[1]))
    print(
        "2. %s slowly trickling connections for %d s, the watch under a limit of 1,024 "
        "descriptors" % ("{:,}".format(count), seconds)
    )
    with tempfile.TemporaryDirectory() as folder:
        watch = Watch(folder, descriptors=1024)
        try:
            time.sleep(2.0)
            before = watch.logged()
            time.sleep(10.0)
            quiet_rate = (watch.logged() - before) / 10.0
            answered, failed = [], 0
            with Trickle(watch.address, count) as trickle:
                begin = watch.logged()
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    took, why = _get_status(watch.address, 10.0)
                    if why is None:
                        answered.append(took)
                    else:
                        failed += 1
                    time.sleep(max(0.0, 1.0 - took))
                during = watch.logged() - begin
                held = len(trickle.sent)
                closed = trickle.closed
            rate = during / float(seconds)
            emfile = watch.error_lines("Too many open files")
            other = watch.error_lines("pcatrain watch:") - emfile
        finally:
            watch.close()
    print(
        "   samples logged: %.1f a second before, %.1f a second during (%.0f%%)"
        % (quiet_rate, rate, 100.0 * rate / quiet_rate if quiet_rate else float("nan"))
    )
    print(
        "   ordinary GETs: %d answered (median %.3f s, slowest %.3f s), %d failed"
        % (
            len(answered),
            statistics.median(answered) if answered else float("nan"),
            max(answered) if answered else float("nan"),
            failed,
        )
    )
    print(
        "   trickling connections: %d open at the end, %d closed by the server on the way"
        % (held, closed)
    )
    print(
        "   the watch's standard error: %d lines with 'Too many open files', %d other lines"
        % (emfile, other)
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    bursts((20, 100) if args.quick else (20, 100, 300))
    if args.quick:
        trickling(300, 15)
    else:
        trickling(1046, 40)


if __name__ == "__main__":
    sys.path.insert(0, ROOT)
    main()
