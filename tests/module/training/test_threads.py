"""`clearmain` from several host threads at once."""

import re

from testbed.samples import correlated
from testbed.services import Answer
from tests.support.fuzz import clearmain_result
from tests.support.stand_ins import training_request
from tests.support.threads import THREADS, run_in_threads


def test_clearmain_from_several_threads_loses_no_result(cleaning, module):
    # Each thread trains its own points; the service answers by point tag.
    def request(index):
        return training_request(points="T%d-A,T%d-B,T%d-C" % (index, index, index))

    answers = {
        str(index): Answer.json(
            {
                "ClearData": correlated(80, 3, seed=10 + index).T.tolist(),
                "BeforeCleanSamNum": index,
                "AfterCleanSamNum": 80,
            }
        )
        for index in range(THREADS)
    }
    cleaning.key = lambda sent: re.search(r"T(\d+)-A", sent.param("ItemsInfo")).group(1)
    cleaning.answers = answers
    expected = [module.clearmain(request(index)) for index in range(THREADS)]
    for index, text in enumerate(expected):
        kind, result = clearmain_result(text)
        assert kind == "ok" and result["BeforeCleanSamNum"] == index
    calls = 4

    results = run_in_threads(lambda index: [module.clearmain(request(index)) for _ in range(calls)])

    assert results == [[expected[index]] * calls for index in range(THREADS)]
    assert len(cleaning.requests) == THREADS * (calls + 1)
