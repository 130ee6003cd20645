"""The monitor file: a model record with what monitoring with it needs beside the record.

    {"format": "pcatrain monitor", "version": 1,
     "record": "<the record text, unchanged>",
     "points": ["A", "B", ...] or null, "lags": 2, "smoothing": 0.1 or null, "persistence": 3,
     "calibration": null or {"method": "quantile", "samples": 958,
                             "limits": {"t2": {"95": ..., "99": ...}, "q": {...}, "phi": {...}}}}

The record is kept as the text the training wrote, so the file's record is that record to the
last character; the numbers beside it are written as the shortest text that reads back as the
same double.
"""

import json

from ..record import LEVELS, STATISTICS
from .calibration import Calibration

FORMAT = "pcatrain monitor"
VERSION = 1
KEYS = ("format", "version", "record", "points", "lags", "smoothing", "persistence", "calibration")


def monitor_text(model):
    """The monitor file of a model, as JSON text."""
    calibration = None
    if model.calibration is not None:
        c = model.calibration
        calibration = {
            "method": c.method,
            "samples": c.samples,
            "limits": {
                statistic: {str(level): c.limits[(statistic, level)] for level in LEVELS}
                for statistic in STATISTICS
            },
        }
    content = {
        "format": FORMAT,
        "version": VERSION,
        "record": model.record,
        "points": model.points,
        "lags": model.lags,
        "smoothing": model.smoothing,
        "persistence": model.persistence,
        "calibration": calibration,
    }
    return json.dumps(content, indent=1, allow_nan=False)


def _refuse(why):
    raise ValueError("not a monitor file: %s" % why)


def _calibration(value):
    if value is None:
        return None
    if not isinstance(value, dict) or not isinstance(value.get("limits"), dict):
        _refuse("its calibration is not an object with limits")
    limits = {}
    for statistic in STATISTICS:
        levels = value["limits"].get(statistic)
        if not isinstance(levels, dict):
            _refuse("its calibration lacks the limits of %s" % statistic)
        for level in LEVELS:
            if str(level) not in levels:
                _refuse("its calibration lacks the %d%% limit of %s" % (level, statistic))
            limits[(statistic, level)] = levels[str(level)]
    samples = value.get("samples")
    if isinstance(samples, bool) or not isinstance(samples, int) or samples < 1:
        _refuse("its calibration's sample count is %r" % (samples,))
    return Calibration(value.get("method"), samples, limits)


def read_monitor_text(text):
    """The settings of a monitor file's text ("record", "points", "lags", "smoothing",
    "persistence", "calibration"), or None when the text is no monitor file (such as a bare
    record). ValueError for a file that says it is a monitor file but is not a sound one."""
    try:
        content = json.loads(text)
    except (ValueError, RecursionError):
        return None
    if not isinstance(content, dict) or content.get("format") != FORMAT:
        return None
    if content.get("version") != VERSION:
        _refuse("version %r, where this pcatrain reads version %d" % (content.get("version"), 1))
    unknown = sorted(set(content) - set(KEYS))
    if unknown:
        _refuse("unknown members %s" % ", ".join(unknown))
    record = content.get("record")
    if not isinstance(record, str):
        _refuse("its record is not the text of a model record")
    points = content.get("points")
    if points is not None and not (
        isinstance(points, list) and all(isinstance(point, str) for point in points)
    ):
        _refuse("its points are not a list of names")
    lags = content.get("lags", 0)
    if isinstance(lags, bool) or not isinstance(lags, int):
        _refuse("its lags are %r, not a whole number" % (lags,))
    return {
        "record": record,
        "points": points,
        "lags": lags,
        "smoothing": content.get("smoothing"),
        "persistence": content.get("persistence", 1),
        "calibration": _calibration(content.get("calibration")),
    }
