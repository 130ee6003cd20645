"""The common loader of monitor files: a PCA model's (or a bare record), a canonical variate
model's and a joint monitor's, told apart by the file's "format"."""

import json
from typing import Any, Mapping, Optional, Sequence

FORMATS = ("pcatrain monitor", "pcatrain cva monitor", "pcatrain joint monitor")


def model_of_dict(content: Mapping[str, Any]) -> Any:
    """The model of a monitor file's JSON object, of whichever kind it says it is."""
    from .canonical import CVAModel, CVAMonitorFile
    from .joint import JointModel
    from .model import Model

    kind = content.get("format")
    if kind == FORMATS[0]:
        return Model.from_text(json.dumps(content))
    if kind == FORMATS[1]:
        file = CVAMonitorFile.from_dict(content)
        return CVAModel(file.parameters, file.rule, file.points)
    if kind == FORMATS[2]:
        return JointModel.from_dict(content)
    raise ValueError(
        "not a monitor file: its format is %r, not one of %s"
        % (kind, ", ".join(repr(known) for known in FORMATS))
    )


def from_text(
    text: str,
    points: Optional[Sequence[str]] = None,
    lags: Optional[int] = None,
    kept: bool = True,
) -> Any:
    """The model of a monitor file's text (a PCA model's, a canonical variate model's or a
    joint monitor's), or of a bare record's (a PCA model of `lags` lags). `points` names the
    points instead of the file's own; `lags` applies to a PCA model alone, and `kept` False
    reads a PCA model for monitoring only (see `Model.from_record`)."""
    from .model import Model

    if not any(kind in text for kind in FORMATS[1:]):
        # A PCA monitor file or a bare record, read without decoding the record here.
        return Model.from_text(text, points, lags, kept=kept)
    try:
        content = json.loads(text)
    except (ValueError, RecursionError):
        content = None
    kind = content.get("format") if isinstance(content, dict) else None
    if kind in FORMATS[1:]:
        if lags:
            raise ValueError("--lags is for a PCA model's record; this is a %s" % kind)
        model = model_of_dict(content)
        return model if points is None else model.replace(points=tuple(points))
    return Model.from_text(text, points, lags, kept=kept)


def load(
    path: Any,
    points: Optional[Sequence[str]] = None,
    lags: Optional[int] = None,
    kept: bool = True,
) -> Any:
    """The model of a monitor file of any kind, or of a bare record file (see `from_text`)."""
    with open(path, encoding="utf-8") as handle:
        return from_text(handle.read(), points, lags, kept)
