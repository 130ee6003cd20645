"""A process forked while `pca` and `Model.monitor` run in its other threads.

The child has only the thread that forked. Whatever the others were doing in
the BLAS library or on the model's worker threads at that moment, the child
trains, with the host's BLAS thread count, and the parent's threads go on.
Each scenario runs in a subprocess, so that a hang fails the test instead of
holding it.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from tests.module.pca.test_blas_state import scipy_blas_controls

ROOT = Path(__file__).resolve().parents[3]

PRELUDE = r"""
import ctypes, json, os, random, signal, sys, threading, types, warnings

config = types.ModuleType("config")
smote = types.ModuleType("smote")
smote.smote = lambda data, *lists: (data,)
sys.modules["config"] = config
sys.modules["smote"] = smote
import numpy
import PCA_Train
import pcatrain
from tests.module.pca.test_blas_state import noise, scipy_blas_controls
from testbed.samples import correlated

# This process forks while it runs threads, on purpose.
warnings.simplefilter("ignore", DeprecationWarning)


def exit_with(code):
    sys.stdout.flush()
    os._exit(code)
"""

CHILDREN = r"""
get_count, set_count = scipy_blas_controls()
set_count(5)  # the host's own count
square = correlated(500, 400, seed=1)  # the eigensolver, on three BLAS threads
child_samples = correlated(320, 300, seed=2)  # three BLAS threads in the child too
expected = PCA_Train.pca(child_samples, 0.9)
model = pcatrain.Model.from_record(PCA_Train.pca(noise(3000, 100, seed=3), 0.9))
to_monitor = noise(50000, 100, seed=4)  # on the model's worker threads
rounds = [0, 0, 0]
stop = threading.Event()


def keep_working(index, work):
    while not stop.is_set():
        work()
        rounds[index] += 1


works = [lambda: PCA_Train.pca(square, 0.9)] * 2 + [lambda: model.monitor(to_monitor)]
threads = [threading.Thread(target=keep_working, args=pair) for pair in enumerate(works)]
for thread in threads:
    thread.start()
while min(rounds) == 0:
    stop.wait(0.01)

pause = random.Random(7)
outcomes = []
while len(outcomes) < 12 and outcomes.count("ok") == len(outcomes):
    stop.wait(pause.uniform(0, 0.02))
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(30)  # a child that hangs ends here
        try:
            same = PCA_Train.pca(child_samples, 0.9) == expected
            exit_with(0 if same and get_count() == 5 else 3)
        except BaseException:
            exit_with(4)
    _, status = os.waitpid(pid, 0)
    code = os.WEXITSTATUS(status)
    outcomes.append("hung" if os.WIFSIGNALED(status) else {0: "ok", 3: "wrong"}.get(code, "failed"))
# The parent's threads go on, each to the end of a round of its work.
before = list(rounds)
while any(now == then for now, then in zip(rounds, before)):
    stop.wait(0.01)
stop.set()
for thread in threads:
    thread.join()
print(json.dumps({"children": outcomes, "count": get_count()}))
exit_with(0)
"""

INTERRUPTED_CHILD = r"""
from tests.support.interrupts import InterruptInside

x = correlated(20000, 1000, seed=5)
PCA_Train.pca(x[:300], 0.9)  # the native libraries are looked up on the first call


def fork_and_fit():
    pid = os.fork()
    if pid != 0:
        _, status = os.waitpid(pid, 0)
        print(json.dumps({"status": os.WEXITSTATUS(status)}))
        return
    # The forking thread is the child's main thread: it runs the handlers, so the fit's own
    # poll of the handlers raises there.
    inside = InterruptInside(PCA_Train.pca)
    try:
        with inside:
            PCA_Train.pca(x, 0.9)
    except KeyboardInterrupt:
        pass
    if inside.landed and inside.ended == ["c_exception"]:
        exit_with(0)
    exit_with(3 if inside.ended == ["c_return"] else 4)


thread = threading.Thread(target=fork_and_fit)
thread.start()
thread.join()
exit_with(0)
"""


def run(script, timeout):
    try:
        done = subprocess.run(
            [sys.executable, "-c", PRELUDE + script],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=ROOT,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the forking process hung: no answer in %d s" % timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_children_forked_at_any_moment_train_with_the_host_count():
    scipy_blas_controls()  # skips where the library does not tell its count
    result = run(CHILDREN, timeout=120)
    assert result == {"children": ["ok"] * 12, "count": 5}


def test_a_child_forked_by_another_thread_is_interrupted_as_a_main_thread():
    # 3: the fit ran to its end without answering the signal; 4: it was stopped elsewhere.
    assert run(INTERRUPTED_CHILD, timeout=120) == {"status": 0}
