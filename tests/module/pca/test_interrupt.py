"""Ctrl-C during a long `pca`: KeyboardInterrupt long before the call would have ended.

The calls run in a child process pinned to one core. The work of one whole call is measured
first, in CPU time (the child's own work, whatever else the machine runs). SIGINT then reaches
the next call of the same fit at its first poll of the signal handlers once a tenth of that
work is done, in the midst of its passes over the samples: Python's own handler raises
KeyboardInterrupt there, and the call must end in it within a small part of the whole call's
work, which shows it was cut short at its next block rather than at the end of a pass or of
the call; a last call shows that the module works on afterwards.
"""

import json

from tests.support import child

SCRIPT = r"""
import json, signal, time

# Python's own Ctrl-C handler, also where this process was started with SIGINT
# ignored (as a background job of a shell is).
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy
import PCA_Train
from tests.support.interrupts import InterruptInside

rng = numpy.random.default_rng(5)
x = rng.normal(size=(20000, 8)) @ rng.normal(size=(8, 1000)) + rng.normal(size=(20000, 1000))
PCA_Train.pca(x[:300], 0.9)  # the native libraries are looked up on the first call

start = time.process_time()
PCA_Train.pca(x, 0.9)
whole = time.process_time() - start

start = time.process_time()
tenth = lambda: time.process_time() - start >= whole / 10
inside = InterruptInside(PCA_Train.pca, signal.SIGINT, error=None, ready=tenth)
try:
    with inside:
        PCA_Train.pca(x, 0.9)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
ran = time.process_time() - start
record = json.loads(PCA_Train.pca(x[:2000], 0.9))
print(json.dumps({"outcome": outcome, "landed": inside.landed, "ended": inside.ended,
                  "whole": whole, "ran": ran, "K": record["Model_info"]["K"]}))
"""


def test_sigint_stops_a_long_pca_and_the_next_call_works():
    result = json.loads(child.last_line(child.run(SCRIPT, one_core=True)))
    assert result["whole"] >= 0.2, "the whole call is too short to be cut: %r" % result
    assert (result["outcome"], result["landed"], result["ended"]) == (
        "interrupted",
        True,
        ["c_exception"],
    ), result
    # Stopped at its next block after a tenth of the work, not at the end of a pass.
    assert result["ran"] < result["whole"] / 3, result
    assert result["K"] >= 1
