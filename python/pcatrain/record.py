"""The model record, known here alone: its keys, the decoding of a record text or of
`clearmain`'s error report, the checks of its values, and whether a record is a usable model.

A record is the JSON object that `pca`, `main` and `clearmain` write: "Model_info" holds the
means, standard deviations, loadings, eigenvalues and limits. The training entry points `main`
and `clearmain` write a value that is not a number (NaN) as -1; `pca` and chunked training
write NaN. Both marks mean the same here.
"""

import itertools
import json
import math
import numbers
from typing import Sequence

import numpy as np

LEVELS = (95, 99)
STATISTICS = ("t2", "q", "phi")
NAMES = {"t2": "T2", "q": "Q", "phi": "phi"}
# The record's name of each statistic's limit; the key is the name followed by the level.
LIMIT_NAMES = {"t2": "T2CUL", "q": "QCUL", "phi": "Kesi"}


def limit_key(statistic, level):
    """The record's key of a statistic's limit at a level, such as "QCUL_99"."""
    return "%s_%d" % (LIMIT_NAMES[statistic], level)


# Every limit of the record, Q first, then T² and the combined index.
LIMIT_KEYS = tuple(
    limit_key(statistic, level) for statistic in ("q", "t2", "phi") for level in LEVELS
)
# The per-point residual bands of Q, by level.
LINE_KEYS = {level: limit_key("q", level) + "_line" for level in LEVELS}
# The members a monitor reads.
REQUIRED = (
    ("Train_X_mean", "Train_X_std")
    + LIMIT_KEYS
    + tuple(LINE_KEYS.values())
    + ("K", "featValue", "selectVec")
)
# Values that are never negative: -1 in them is the entry points' mark of a NaN, not a number
# the fit gave.
NEVER_NEGATIVE = (
    LIMIT_KEYS
    + tuple(key + "_line" for key in LIMIT_KEYS)
    + ("Train_X_std", "Train_X_bais_max", "Train_X_bais_min", "Train_X_bais_mean", "R")
)
# The members without which Q has no limit: all of them are undefined when every component
# is retained.
RESIDUAL_KEYS = frozenset(
    limit_key(statistic, level) + suffix
    for statistic in ("q", "phi")
    for level in LEVELS
    for suffix in ("", "_line")
)
# A deviation beyond this squared over a few thousand samples leaves the double range.
OVERFLOWING = 1e150


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_undefined(value):
    """Whether a never-negative value of the record is the mark of a NaN: -1 or NaN itself."""
    return value == -1 or (isinstance(value, float) and math.isnan(value))


def limit_of(value):
    """A limit from the record, or None where it is not available: -1 or NaN (the marks of a
    value that is not a number), or any other value that is not a positive number."""
    if not is_number(value) or math.isnan(value) or value <= 0:
        return None
    return float(value)


# --- decoding --------------------------------------------------------------------------------


def report_messages(value):
    """The messages of `clearmain`'s error report, a JSON array such as
    [{"CleanOrNot": false, "msg": "Traceback ..."}]; None when `value` is no array."""
    if not isinstance(value, list):
        return None
    return [
        str(entry["msg"])
        for entry in value
        if isinstance(entry, dict) and entry.get("msg") is not None
    ]


def is_record(value):
    """Whether a decoded JSON value has the shape of a record: an object with "Model_info"."""
    return isinstance(value, dict) and isinstance(value.get("Model_info"), dict)


BYTE_ORDER_MARK = "\ufeff"


def without_byte_order_mark(text):
    """A file's text without the byte-order mark some editors write before UTF-8 text (JSON
    readers refuse it; it tells nothing about the content)."""
    return text[1:] if text.startswith(BYTE_ORDER_MARK) else text


def decode(record):
    """The record mapping of a record text or mapping; ValueError for anything else, with the
    report's messages for an error report. A leading byte-order mark is skipped."""
    if isinstance(record, (bytes, bytearray)):
        record = record.decode("utf-8")
    if isinstance(record, str):
        record = without_byte_order_mark(record)
        try:
            record = json.loads(record)
        except ValueError as error:
            raise ValueError("not a model record: not JSON text (%s)" % error) from None
        except RecursionError:
            raise ValueError("not a model record: its JSON nests too deeply") from None
    messages = report_messages(record)
    if messages:
        raise ValueError("the record is an error report: %s" % "\n".join(messages))
    if messages is not None:
        raise ValueError("not a model record: a JSON array")
    if not is_record(record):
        raise ValueError("not a model record: no Model_info object")
    missing = [key for key in REQUIRED if key not in record["Model_info"]]
    if missing:
        raise ValueError("not a model record: Model_info lacks %s" % ", ".join(missing))
    return record


def variance_target(shares: Sequence[float], components: int) -> float:
    """An explained-variance target that makes `pca` retain exactly `components` components of
    samples whose components explain `shares` of their variance (largest first): midway
    between the running sums of the shares of components − 1 and of components, summed as
    `pca` sums them (it retains the fewest components whose running sum exceeds the target,
    and all of them when none does). ValueError for a count outside 1 to n, and for one that
    no target selects: a component that adds no share to the running sum."""
    n = len(shares)
    if (
        isinstance(components, bool)
        or not isinstance(components, numbers.Integral)
        or not 1 <= components <= n
    ):
        raise ValueError("components must be a whole number of 1 to %d, not %r" % (n, components))
    components = int(components)
    sums = list(itertools.accumulate(0.0 + float(share) for share in shares))
    below = max(sums[: components - 1], default=0.0)
    above = sums[components - 1]
    # All n are retained when no running sum exceeds the target.
    target = math.inf if components == n else below + (above - below) / 2
    chosen = next((k for k, total in enumerate(sums, 1) if total > target), n)
    if not below <= target or not below < above or chosen != components:
        raise ValueError(
            "no explained-variance target retains exactly %d components: component %d explains "
            "%.3g of the variance, which adds nothing to the %.17g of those before it"
            % (components, components, float(shares[components - 1]), below)
        )
    return target


# --- the parameters a monitor reads ----------------------------------------------------------


def vector(info, key, n):
    value = info[key]
    if (
        not isinstance(value, list)
        or len(value) != n
        or not all(is_number(entry) for entry in value)
    ):
        raise ValueError("not a model record: %s is not a list of %d numbers" % (key, n))
    return np.array(value, dtype=float)


def vector_or_none(info, key, n):
    """A per-point line, with the entries that are not available (-1, NaN) as NaN."""
    values = vector(info, key, n)
    values[~(values >= 0)] = np.nan
    return values


def point_name(index, points=None):
    """The name of point `index` (counted from 0) for a message: its name, or its number."""
    if points is not None and index < len(points):
        return str(points[index])
    return "%d" % (index + 1)


class Parameters:
    """What a monitor reads of a record, checked: `record` (the mapping), `info` (its
    "Model_info"), `n` points, `k` retained components, `mean` and `std` (per point),
    `loadings` (n×k), `eigenvalues` (the k retained ones), `limits` ((statistic, level) to the
    limit, or None where the record has none) and `lines` (the residual bands by level)."""

    def __init__(self, record, points=None, check_values=True):
        """`record` is a record text or mapping; `points` name the points in messages.
        ValueError names what makes it no usable model; with `check_values` False, the
        record's means, standard deviations, loadings and eigenvalues are not checked (a
        monitor that uses other values for them checks those)."""
        self.record = decode(record)
        info = self.info = self.record["Model_info"]
        n = _point_count(info)
        k = info["K"]
        if not isinstance(k, int) or isinstance(k, bool) or not 1 <= k <= n:
            raise ValueError("not a model record: K = %r is not a count of 1 to %d" % (k, n))
        self.n, self.k = n, k
        self.mean = vector(info, "Train_X_mean", n)
        self.std = vector(info, "Train_X_std", n)
        self.loadings = _loadings(info["selectVec"], n, k)
        self.eigenvalues = vector(info, "featValue", n)[:k].copy()
        self.limits = {
            (statistic, level): limit_of(info[limit_key(statistic, level)])
            for statistic in STATISTICS
            for level in LEVELS
        }
        self.lines = {level: vector_or_none(info, key, n) for level, key in LINE_KEYS.items()}
        if check_values:
            self._check_usable(points)

    def _check_usable(self, points):
        if not (np.isfinite(self.mean).all() and np.isfinite(self.loadings).all()):
            raise ValueError("not a usable model record: its means or loadings are not finite")
        bad = np.flatnonzero(~(self.std > 0) | ~np.isfinite(self.std))
        if bad.size:
            raise ValueError(
                "the record cannot standardize point %s: its standard deviation is %r"
                % (point_name(bad[0], points), float(self.std[bad[0]]))
            )
        bad = np.flatnonzero(~(self.eigenvalues > 0) | ~np.isfinite(self.eigenvalues))
        if bad.size:
            raise ValueError(
                "the record's eigenvalue of retained component %d is %r: T2 cannot be computed"
                % (bad[0] + 1, float(self.eigenvalues[bad[0]]))
            )


# The members that hold one entry per point (selectVec one row per point).
PER_POINT = ("Train_X_mean", "Train_X_std", "featValue", "selectVec") + tuple(LINE_KEYS.values())


def _point_count(info):
    """The number of points of a record: the length its per-point members agree on. ValueError
    naming the member whose length differs from the others'."""
    lengths = {key: len(info[key]) for key in PER_POINT if isinstance(info[key], list)}
    if not lengths.get("Train_X_mean"):
        raise ValueError("not a model record: Train_X_mean is not a list of numbers")
    # The length most members have, Train_X_mean's where as many have another.
    votes = [length for length in lengths.values()]
    n = max(votes, key=lambda length: (votes.count(length), length == lengths["Train_X_mean"]))
    for key, length in lengths.items():
        if length != n:
            held = "%d rows" % length if key == "selectVec" else "%d values" % length
            raise ValueError(
                "not a model record: %s holds %s where the record's other members hold one per "
                "point, %d" % (key, held, n)
            )
    return n


def _loadings(value, n, k):
    if (
        not isinstance(value, list)
        or len(value) != n
        or not all(isinstance(row, list) and len(row) == k for row in value)
        or not all(is_number(entry) for row in value for entry in row)
    ):
        raise ValueError("not a model record: selectVec is not %d rows of %d numbers" % (n, k))
    return np.array(value, dtype=float).reshape(n, k)


# --- whether a trained record is a usable model -----------------------------------------------


def _numbers(value):
    if isinstance(value, list):
        for item in value:
            yield from _numbers(item)
    elif is_number(value):
        yield value


def _named(keys, most=6):
    shown = ", ".join(keys[:most])
    return shown + (" and %d more" % (len(keys) - most) if len(keys) > most else "")


def record_problem(record, inputs_finite=True):
    """Why a model record is no usable model, as one line; None when it is usable.

    A record is unusable when it holds infinite values or a limit that is not a number (-1 or
    NaN). `inputs_finite` tells whether the samples the services delivered were all finite.
    """
    info = record.get("Model_info") or {}
    infinite = [
        key
        for key, value in info.items()
        if any(isinstance(v, float) and math.isinf(v) for v in _numbers(value))
    ]
    undefined = [
        key
        for key in NEVER_NEGATIVE
        if key in info and any(is_undefined(v) for v in _numbers(info[key]))
    ]
    if not infinite and not set(undefined) & set(LIMIT_KEYS):
        return None
    found = []
    if undefined:
        marked = any(v == -1 for key in undefined for v in _numbers(info[key]))
        found.append(
            "%s %s not a number%s"
            % (
                _named(undefined),
                "is" if len(undefined) == 1 else "are",
                " (written as -1)" if marked else "",
            )
        )
    if infinite:
        found.append(
            "%s %s infinite values" % (_named(infinite), "holds" if len(infinite) == 1 else "hold")
        )
    samples = [
        abs(v)
        for key in ("Train_X_min", "Train_X_max")
        for v in _numbers(info.get(key))
        if math.isfinite(v)
    ]
    magnitude = max(samples, default=0.0)
    points = len(info.get("Train_X_mean") or ())
    if not inputs_finite:
        why = "the services delivered samples that are NaN or infinite"
    elif magnitude > OVERFLOWING or any(key.startswith("Train_X") for key in infinite):
        # Samples near the double range have infinite minima and maxima in the record, whose
        # rounding multiplies them by 1000; a smaller magnitude is told.
        seen = " (up to %.3g)" % magnitude if magnitude > OVERFLOWING else ""
        why = "the samples' magnitude%s overflows double-precision arithmetic" % seen
    elif info.get("K") == points and set(undefined) <= RESIDUAL_KEYS and not infinite:
        why = (
            "all %d components are retained, which leaves no residual for the Q limits; "
            "give a smaller percent" % points
        )
    else:
        why = "the fit gave values that are not finite numbers"
    return "the model is not usable: %s: %s" % ("; ".join(found), why)
