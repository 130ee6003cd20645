"""The fitted parameters of a PCA monitoring model: what its statistics are computed from.

They come from the model's record, as a downstream monitor reads it: the 3-decimal means,
standard deviations, loadings (`selectVec`) and eigenvalues (`featValue`), and the record's
limits. A model fitted in this process keeps the fit's own means, standard deviations,
loadings and eigenvalues instead, before the record rounds them (`full_precision`): beyond a
hundred or so components, the smallest retained eigenvalues are a few thousandths, and their
rounding to 3 decimals distorts T² (or leaves a zero that T² cannot divide by). The limits and
residual bands are the record's either way. The arrays are read-only: a model's parameters
never change once made.
"""

import json
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np

from ..record import Parameters, point_name, without_byte_order_mark

Limits = Mapping[Tuple[str, int], Optional[float]]
# The full-precision values, the record's members they stand for, and their names in messages.
PRECISE = {
    "mean": ("Train_X_mean", "means"),
    "std": ("Train_X_std", "standard deviations"),
    "loadings": ("selectVec", "loadings"),
    "eigenvalues": ("featValue", "eigenvalues"),
}
# The record's n×n member that monitoring never reads (all eigenvectors, the retained ones being
# `selectVec`): a monitor that keeps only what it uses skips it unread (at 5,000 points, 185 MB
# of text and 25 million decoded numbers).
UNUSED = ("featVec",)
_MATRIX_END = re.compile(r"\]\s*\]")
# How far the record's 3-decimal value may lie from the value it was written from: half a unit
# of the third decimal, and the error of rounding a double to it.
ROUNDING = 0.0005


def _frozen(values: Any) -> np.ndarray:
    values = np.array(values, dtype=float)
    values.flags.writeable = False
    return values


@dataclass(frozen=True, eq=False)
class PCAParameters:
    """A PCA model's fitted parameters: `record` (the record text), `info` (its decoded
    "Model_info"), `columns` (the record's columns: the points, at
    every lag of a lagged model), `k` retained components, `mean` and `std` (per column),
    `loadings` (columns × k), `eigenvalues` (the k retained ones), `limits` ((statistic, level)
    to the record's limit, or None where the record has none: -1 or NaN there), `lines` (the
    per-column residual bands `QCUL_95_line` / `QCUL_99_line` by level, NaN where the record has
    none) and `full_precision` (whether `mean`, `std`, `loadings` and `eigenvalues` are the
    fit's own values rather than the record's 3-decimal ones). Parameters read for monitoring
    only (`kept=False`) keep no `record` text (None), and of `info` its numbers, texts and
    covariance ("COV", an array) alone."""

    record: Optional[str]
    info: Mapping[str, Any]
    columns: int
    k: int
    mean: np.ndarray
    std: np.ndarray
    loadings: np.ndarray
    eigenvalues: np.ndarray
    limits: Limits
    lines: Mapping[int, np.ndarray]
    full_precision: bool = False

    @classmethod
    def from_record(
        cls,
        record: Union[str, bytes, Mapping[str, Any]],
        names: Optional[Sequence[str]] = None,
        precise: Optional[Mapping[str, Any]] = None,
        kept: bool = True,
    ) -> "PCAParameters":
        """The parameters of a record text (that of `pca`, `main` or `clearmain`) or of its
        decoded mapping; `names` name the record's columns in its messages. `precise`, when
        given, holds the fit's own values of the record's means, standard deviations,
        loadings and retained eigenvalues ({"mean", "std", "loadings", "eigenvalues"}, as
        `precise_dict` gives them), which the parameters then hold instead of the record's:
        they must be of the record's shapes, usable, and round to the record's values.
        ValueError names what makes the record, or those values, no usable model (an error
        report of `clearmain` gives its messages). A leading byte-order mark is skipped. With
        `kept` False the parameters are for monitoring only: the record's text is not kept, and
        its members that monitoring never reads are skipped unread."""
        if not kept and isinstance(record, (bytes, bytearray)):
            record = record.decode("utf-8")
        if isinstance(record, str):
            record = without_byte_order_mark(record)
        if not kept and isinstance(record, str):
            record = _without_unused(record)
        parsed = Parameters(record, names, check_values=precise is None)
        if not kept:
            text = None
        else:
            text = record if isinstance(record, str) else json.dumps(parsed.record)
        return cls.of(parsed, text, names, precise)

    @classmethod
    def of(
        cls,
        parsed: Parameters,
        text: Optional[str],
        names: Optional[Sequence[str]] = None,
        precise: Optional[Mapping[str, Any]] = None,
    ) -> "PCAParameters":
        """The parameters of a record already read (`parsed`, whose text is `text`), as
        `from_record` makes them."""
        values = {
            "mean": parsed.mean,
            "std": parsed.std,
            "loadings": parsed.loadings,
            "eigenvalues": parsed.eigenvalues,
        }
        if precise is not None:
            values = _checked_precise(precise, values, names)
        return cls(
            record=text,
            info=parsed.info if text is not None else _lean_info(parsed.info),
            columns=parsed.n,
            k=parsed.k,
            mean=_frozen(values["mean"]),
            std=_frozen(values["std"]),
            loadings=_frozen(values["loadings"]),
            eigenvalues=_frozen(values["eigenvalues"]),
            limits=dict(parsed.limits),
            lines={level: _frozen(line) for level, line in parsed.lines.items()},
            full_precision=precise is not None,
        )

    def precise_dict(self) -> Optional[Dict[str, List[Any]]]:
        """The full-precision values as plain lists ({"mean", "std", "loadings",
        "eigenvalues"}), or None for parameters that are the record's."""
        if not self.full_precision:
            return None
        return {name: getattr(self, name).tolist() for name in PRECISE}


def _lean_info(info: Mapping[str, Any]) -> Dict[str, Any]:
    """What a monitor keeps of a record's "Model_info": its numbers and texts, and the
    covariance (that completes samples with missing points) as one array rather than lists
    of floats; the lists it holds in arrays of its own are not kept twice."""
    lean = {key: value for key, value in info.items() if not isinstance(value, list)}
    if isinstance(info.get("COV"), list):
        try:
            lean["COV"] = _frozen(info["COV"])
        except (TypeError, ValueError):
            lean["COV"] = info["COV"]  # no matrix of numbers: the monitor finds none in it
    return lean


def _without_unused(text: str) -> Union[str, Dict[str, Any]]:
    """The record of a text decoded without its `UNUSED` members, or the text itself when
    they cannot be cut out for sure (then decoded whole, as ever)."""
    pieces, start = [], 0
    for key in UNUSED:
        found = re.compile(r'"%s"\s*:\s*\[' % key).search(text, start)
        if found is None:
            continue
        end = _MATRIX_END.search(text, found.end())
        if end is None:
            return text
        # A matrix of numbers alone: no text inside, its brackets balanced (looked at in
        # place, the matrix being most of the text).
        first, last = found.end() - 1, end.end()
        if (
            text.find('"', first, last) >= 0
            or text.find("{", first, last) >= 0
            or text.count("[", first, last) != text.count("]", first, last)
        ):
            return text
        pieces.append(text[start : found.start()] + '"%s": null' % key)
        start = end.end()
    if not pieces:
        return text
    try:
        record = json.loads("".join(pieces) + text[start:])
    except (ValueError, RecursionError):
        return text
    info = record.get("Model_info") if isinstance(record, dict) else None
    if not isinstance(info, dict):
        return text
    for key in UNUSED:
        if info.get(key, 0) is None:
            del info[key]
    return record


def _refuse(why: str) -> NoReturn:
    raise ValueError("the full-precision parameters are not those of the record: %s" % why)


def _checked_precise(
    precise: Mapping[str, Any], rounded: Mapping[str, np.ndarray], names: Optional[Sequence[str]]
) -> Dict[str, np.ndarray]:
    """The full-precision values as arrays, checked against the record's rounded ones."""
    values = {}
    for name, (key, words) in PRECISE.items():
        if name not in precise:
            _refuse("they lack the %s" % words)
        try:
            value = np.array(precise[name], dtype=float)
        except (TypeError, ValueError):
            _refuse("the %s are not numbers" % words)
        if value.shape != rounded[name].shape:
            _refuse(
                "the %s are of shape %s, the record's %s of %s"
                % (words, value.shape, key, rounded[name].shape)
            )
        if not np.isfinite(value).all():
            _refuse("the %s are not all finite numbers" % words)
        apart = np.abs(value - rounded[name]) > ROUNDING * (1 + 1e-9) + 1e-12 * np.abs(value)
        if apart.any():
            where = tuple(int(i) for i in np.unravel_index(int(np.argmax(apart)), apart.shape))
            _refuse(
                "%s%s is %r, which does not round to the record's %s there, %r"
                % (name, list(where), float(value[where]), key, float(rounded[name][where]))
            )
        values[name] = value
    bad = np.flatnonzero(~(values["std"] > 0))
    if bad.size:
        raise ValueError(
            "the fit cannot standardize point %s: its standard deviation is %r"
            % (point_name(bad[0], names), float(values["std"][bad[0]]))
        )
    # An eigenvalue within the rounding of the largest is no variance: its component's
    # direction is noise, and T² would divide by that noise.
    eigenvalues = values["eigenvalues"]
    floor = float(eigenvalues.max(initial=0.0)) * len(values["loadings"]) * np.finfo(float).eps
    bad = np.flatnonzero(~(eigenvalues > floor))
    if bad.size:
        raise ValueError(
            "the fit's eigenvalue of retained component %d is %r: T2 cannot be computed"
            % (bad[0] + 1, float(values["eigenvalues"][bad[0]]))
        )
    return values
