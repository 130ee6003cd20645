"""The record does not depend on how many threads computed it.

The passes over the samples split their work into pieces fixed by the sizes
alone and merge them in a fixed order, so a process that may use one core
writes the same record text as this one, which uses several.
"""

import json
import os

import numpy
import pytest

from testbed.samples import correlated
from tests.support import child

# Large enough that this process splits every pass over threads and uses
# threads in the eigensolver (300 points and more).
CASES = [
    ("rows", lambda: correlated(200_000, 30, seed=41)),
    ("points", lambda: correlated(30_000, 300, seed=42)),
    ("fortran", lambda: numpy.asfortranarray(correlated(120_000, 40, seed=43))),
]

ONE_CORE = """
import json
import PCA_Train
from tests.module.pca.test_thread_count import CASES

print(json.dumps([PCA_Train.pca(build(), 0.9) for _, build in CASES]))
"""


def cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


@pytest.mark.skipif(
    cores() < 2,
    reason="this process may use one core: both runs would be single-threaded and compare nothing",
)
def test_one_core_writes_the_records_of_several(module):
    threaded = [module.pca(build(), 0.9) for _, build in CASES]
    single = json.loads(child.last_line(child.run(ONE_CORE, one_core=True, timeout=600)))
    for (name, _), mine, theirs in zip(CASES, threaded, single):
        assert mine == theirs, name
