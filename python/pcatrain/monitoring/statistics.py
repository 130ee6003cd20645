"""The names of the monitoring statistics: those of a PCA model (the record's T², Q and φ) and
those of a canonical variate model (T² of the states, T² of the residual canonical variates,
and Q of the past vector's residual), as results, summaries and charts show them."""

import re
from typing import Dict, Sequence

from ..record import NAMES as RECORD_NAMES

PCA_STATISTICS = ("t2", "q", "phi")
CVA_STATISTICS = ("ts2", "tr2", "q")
NAMES: Dict[str, str] = dict(RECORD_NAMES, ts2="T2s", tr2="T2r")
# A statistic's name as results, logs and alarm ids carry it: a model's own ("t2", "tr2"), or
# a joint monitor's where two members alarm on statistics of one name ("pca_q", "cva2_q").
NAME_PATTERN = r"(?:[a-z][a-z0-9]*_)?(?:%s)" % "|".join(sorted(NAMES, key=len, reverse=True))
_NAME = re.compile(NAME_PATTERN + r"\Z")


def is_statistic_name(name: object) -> bool:
    """Whether `name` is a statistic's name as results and logs carry it."""
    return isinstance(name, str) and _NAME.match(name) is not None


def own_statistic(name: str) -> str:
    """The model's own statistic of a name: "q" of "pca_q", "t2" of "t2"."""
    return name.rsplit("_", 1)[-1]


def name_of(statistic: str) -> str:
    """The statistic's name as a person reads it: "T2", "Q", "phi", "T2s", "T2r"."""
    if statistic in NAMES:
        return NAMES[statistic]
    kind, _, own = statistic.rpartition("_")
    return "%s %s" % (kind.upper(), NAMES.get(own, own)) if kind else statistic


def check_alarm_on(alarm_on: object, statistics: Sequence[str]) -> tuple:
    """The statistics an alarm is raised on, as a tuple in the order of `statistics`;
    ValueError for an empty choice or a name that is not among them."""
    if isinstance(alarm_on, str):
        alarm_on = (alarm_on,)
    try:
        chosen = tuple(str(name) for name in alarm_on)  # type: ignore[attr-defined]
    except TypeError:
        raise ValueError("alarm_on must name statistics, not %r" % (alarm_on,)) from None
    if not chosen:
        raise ValueError(
            "alarm_on names no statistic; name one or more of %s" % ", ".join(statistics)
        )
    unknown = [name for name in chosen if name not in statistics]
    if unknown:
        raise ValueError(
            "alarm_on names %r, which is not a statistic of this model (%s)"
            % (unknown[0], ", ".join(statistics))
        )
    return tuple(name for name in statistics if name in chosen)
