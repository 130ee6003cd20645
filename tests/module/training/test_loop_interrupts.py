"""Ctrl-C stops the module's loops over host iterables, as it stops the host's own loops.

Each case runs `clearmain` or `get_history_value` in a child process on an endless iterable
(the request's `smote_config`, the oversampling result, the decoded answers' series and
rows). SIGINT comes from outside, because the loops hold the GIL: a thread of the child could
not run to send it. It is sent until the child's handler runs inside the call once the endless
loop has begun (each earlier delivery asks for another), and there the handler's
KeyboardInterrupt must end the call. A loop that never answered would run until the test's
bound, its memory capped so that it ends in MemoryError first where it grows.
"""

import select
import signal
import subprocess
import sys
import textwrap

import pytest

from tests.support import child

# Bounds of a loop that does not answer: the wait for the child's next line, and the memory
# of a child whose loop collects what it reads (about 3 GB in 7 s).
LINE_TIMEOUT = 60
MEMORY = 4 << 30

CHILD = textwrap.dedent(
    """
    import itertools, json, os, resource, signal, sys, types

    if "ASAN_OPTIONS" not in os.environ:  # the sanitizers reserve far more address space
        resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]),) * 2)
    import PCA_Train
    from pcatrain import sample_request
    from tests.support.interrupts import InterruptInside

    looping = []


    class Endless:
        # Python code runs when the module starts the loop; then only the module's own.
        def __init__(self, item):
            self.item = item

        def __iter__(self):
            looping.append(True)
            return itertools.repeat(self.item)


    ANSWER = {"ClearData": [[1.0, 2.0, 4.0], [2.0, 1.0, 3.0], [5.0, 5.0, 1.0]],
              "BeforeCleanSamNum": 3, "AfterCleanSamNum": 3}
    answer = types.SimpleNamespace(text=json.dumps(ANSWER))
    PCA_Train.requests = types.SimpleNamespace(get=lambda url, **options: answer)
    request = sample_request()
    entry = {"LAY_CHECKED": True, "pointId": "TI201.PV", "number": 3, "max": 9, "min": 0}
    request["smote_config"] = [entry]
    function = PCA_Train.clearmain
    call = lambda: PCA_Train.clearmain(request)
    case = sys.argv[1]
    if case == "smote_config":
        request["smote_config"] = Endless(entry)
    elif case == "smote_result":
        PCA_Train.smote = lambda data, *lists: Endless(data)
    elif case == "clear_data":
        endless = dict(ANSWER, ClearData=Endless([1.0, 2.0, 3.0]))
        PCA_Train.json = types.SimpleNamespace(loads=lambda text: endless, dumps=json.dumps)
    elif case == "history_rows":
        PCA_Train.json = types.SimpleNamespace(loads=lambda text: Endless([0, 1.5]))
        function = PCA_Train.get_history_value
        call = lambda: PCA_Train.get_history_value("A,B", "2020-08-02 00:00:00,x", 1000)
    again = lambda: os.write(1, b"again\\n")  # the test sends SIGINT once more
    inside = InterruptInside(function, signal.SIGINT, ready=lambda: bool(looping), passed=again)
    with inside:
        print("ready", flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("KeyboardInterrupt" + ("" if inside.landed else " elsewhere"), flush=True)
        except MemoryError:
            print("MemoryError", flush=True)
        else:
            print("returned", flush=True)
    """
)


def _line(process):
    readable, _, _ = select.select([process.stdout], [], [], LINE_TIMEOUT)
    assert readable, "the child wrote nothing for %d s after SIGINT" % LINE_TIMEOUT
    return process.stdout.readline()


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("case", ["smote_config", "smote_result", "clear_data", "history_rows"])
def test_sigint_ends_an_endless_loop_in_keyboard_interrupt(case):
    process = subprocess.Popen(
        child.command(CHILD, case, MEMORY),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **child.options(),
    )
    try:
        assert _line(process) == "ready\n", process.stderr.read()
        while True:
            process.send_signal(signal.SIGINT)
            line = _line(process)
            if line != "again\n":
                break
        assert line == "KeyboardInterrupt\n", line or process.stderr.read()
    finally:
        process.kill()
        process.communicate()
