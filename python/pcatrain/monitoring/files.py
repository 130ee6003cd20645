"""The monitor file: a model record with what monitoring with it needs beside the record.

    {"format": "pcatrain monitor", "version": 1,
     "record": "<the record text, unchanged>",
     "points": ["A", "B", ...] or null, "lags": 2, "smoothing": 0.1 or null, "persistence": 3,
     "off_delay": 6, "deadband": 0.1,
     "calibration": null or {"method": "quantile", "samples": 958,
                             "limits": {"t2": {"95": ..., "99": ...}, "q": {...}, "phi": {...}},
                             "kept": {"rows": 958, "points": 52, "run": 0, "samples": "<base64>"}},
     "most_missing": 0.25, "quality": {"frozen": [...], "low": [...], "high": [...]},
     "parameters": {"mean": [...], "std": [...], "eigenvalues": [...], "loadings": [[...], ...]}}

The record is kept as the text the training wrote, so the file's record is that record to the
last character; the numbers beside it are written as the shortest text that reads back as the
same double. "off_delay" and "deadband" are written only when the rule has them (a file
without them clears an alarm at the first sample under its limit). "kept" holds the normal
samples a calibration keeps for the limits of samples that miss points (their doubles as
base64, row by row; "run" 0 for one run of consecutive samples, else the length of each run);
"most_missing" (the share of a sample's points that may be missing, written when it is not
the default) and "quality" (the check of frozen and out-of-range values, per point its frozen
count and its range, null for no bound) are written where the model has them. "parameters",
in the file of a model fitted in this process alone, holds the fit's own means, standard
deviations, retained eigenvalues and loadings (one row of them per line), which the record
holds rounded to 3 decimals; a model loaded from the file uses them.
`MonitorFile` is the file's content as a value: `to_text` / `from_text` at the file's edge,
`to_dict` / `from_dict` for its JSON object.
"""

import json
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Tuple

from ..record import LEVELS, without_byte_order_mark
from .calibration import Calibration, Validation
from .missing import DEFAULT_MOST_MISSING
from .patterns import CalibrationSamples
from .quality import Quality
from .settings import Rule
from .statistics import PCA_STATISTICS

FORMAT = "pcatrain monitor"
VERSION = 1
KEYS = (
    "format",
    "version",
    "record",
    "points",
    "lags",
    "smoothing",
    "persistence",
    "off_delay",
    "deadband",
    "calibration",
    "alarm_on",
    "most_missing",
    "quality",
    "parameters",
)
# The full-precision parameters, in the order the file lists them.
PARAMETERS = ("mean", "std", "eigenvalues", "loadings")


# The monitor files of the other kinds of model, which `pcatrain.load` reads.
OTHER_FORMATS = ("pcatrain cva monitor", "pcatrain joint monitor")


def other_kind(text: str) -> Optional[str]:
    """The format of a text that is a monitor file of another kind of model, or None."""
    if not any(kind in text[:2000] for kind in OTHER_FORMATS):
        return None
    try:
        content = json.loads(text)
    except (ValueError, RecursionError):
        return None
    kind = content.get("format") if isinstance(content, dict) else None
    return kind if kind in OTHER_FORMATS else None


def _refuse(why: str) -> NoReturn:
    raise ValueError("not a monitor file: %s" % why)


def calibration_dict(calibration: Optional[Calibration]) -> Optional[Dict[str, Any]]:
    """The JSON object of a calibration; what a plain calibration on one run lacks (the runs,
    a false-alarm budget, a validation) only where it has it."""
    if calibration is None:
        return None
    content: Dict[str, Any] = {
        "method": calibration.method,
        "samples": calibration.samples,
        "limits": {
            statistic: {str(level): calibration.limits[(statistic, level)] for level in LEVELS}
            for statistic in calibration.statistics
        },
    }
    if calibration.runs != 1:
        content["runs"] = calibration.runs
    if calibration.false_alarms is not None:
        content["false_alarms"] = calibration.false_alarms
        content["alarm_on"] = list(calibration.alarm_on or ())
        content["probability"] = calibration.probability
        content["achieved"] = calibration.achieved
    if calibration.validation is not None:
        content["validation"] = calibration.validation.to_dict()
    if calibration.kept is not None:
        content["kept"] = calibration.kept.to_dict()
    return content


def _count_of(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        _refuse("its calibration's %s is %r" % (what, value))
    return value


def calibration_of(
    value: Any, statistics: Tuple[str, ...] = PCA_STATISTICS
) -> Optional[Calibration]:
    """The calibration of its JSON object (of the limits of `statistics`), or None for null;
    ValueError naming what makes it no calibration."""
    if value is None:
        return None
    if not isinstance(value, dict) or not isinstance(value.get("limits"), dict):
        _refuse("its calibration is not an object with limits")
    limits = {}
    for statistic in statistics:
        levels = value["limits"].get(statistic)
        if not isinstance(levels, dict):
            _refuse("its calibration lacks the limits of %s" % statistic)
        for level in LEVELS:
            if str(level) not in levels:
                _refuse("its calibration lacks the %d%% limit of %s" % (level, statistic))
            limits[(statistic, level)] = levels[str(level)]
    method = value.get("method")
    if not isinstance(method, str):
        _refuse("its calibration's method is %r" % (method,))
    samples = _count_of(value.get("samples"), "sample count")
    runs = _count_of(value.get("runs", 1), "count of runs")
    validation = None
    if value.get("validation") is not None:
        try:
            validation = Validation.from_dict(value["validation"])
        except ValueError as error:
            _refuse(str(error))
    kept = None
    if value.get("kept") is not None:
        try:
            kept = CalibrationSamples.from_dict(value["kept"])
        except ValueError as error:
            _refuse("its calibration's kept samples: %s" % error)
    false_alarms = value.get("false_alarms")
    budget: Dict[str, Any] = {}
    if false_alarms is not None:
        alarm_on = value.get("alarm_on")
        numbers: List[Any] = [
            value.get(name) for name in ("false_alarms", "probability", "achieved")
        ]
        if not (
            isinstance(alarm_on, list)
            and all(isinstance(name, str) for name in alarm_on)
            and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in numbers)
        ):
            _refuse("its calibration's false-alarm budget is not a share with its statistics")
        budget = dict(
            false_alarms=float(numbers[0]),
            alarm_on=tuple(alarm_on),
            probability=float(numbers[1]),
            achieved=float(numbers[2]),
        )
    return Calibration(
        method, samples, limits, runs=runs, validation=validation, kept=kept, **budget
    )


@dataclass(frozen=True)
class MonitorFile:
    """The content of a monitor file: the `record` text, the `points` (names in record order,
    or None), the monitoring `rule` (lags, smoothing, persistence, calibrated limits) and the
    full-precision `parameters` ({"mean", "std", "eigenvalues", "loadings"} as lists of
    numbers), or None."""

    record: str
    points: Optional[Tuple[str, ...]]
    rule: Rule
    parameters: Optional[Mapping[str, Any]] = None

    def to_dict(self) -> Dict[str, Any]:
        """The file's JSON object, its members in the file's order."""
        content: Dict[str, Any] = {
            "format": FORMAT,
            "version": VERSION,
            "record": self.record,
            "points": None if self.points is None else list(self.points),
            "lags": self.rule.lags,
            "smoothing": self.rule.smoothing,
            "persistence": self.rule.persistence,
        }
        if self.rule.off_delay > 1:
            content["off_delay"] = self.rule.off_delay
        if self.rule.deadband:
            content["deadband"] = self.rule.deadband
        content["calibration"] = calibration_dict(self.rule.calibration)
        if self.rule.alarm_on is not None:
            content["alarm_on"] = list(self.rule.alarm_on)
        if self.rule.most_missing != DEFAULT_MOST_MISSING:
            content["most_missing"] = self.rule.most_missing
        if self.rule.quality is not None:
            content["quality"] = self.rule.quality.to_dict()
        if self.parameters is not None:
            content["parameters"] = {name: self.parameters[name] for name in PARAMETERS}
        return content

    def to_text(self) -> str:
        """The file's JSON text (without a final newline): indented one space a level, the
        full-precision parameters one list of numbers a line."""
        content = self.to_dict()
        parameters = content.pop("parameters", None)
        text = json.dumps(content, indent=1, allow_nan=False)
        if parameters is None:
            return text
        lines = [
            '  "%s": %s' % (name, json.dumps(parameters[name], allow_nan=False))
            for name in PARAMETERS[:-1]
        ]
        rows = ",\n".join(
            "   " + json.dumps(row, allow_nan=False) for row in parameters["loadings"]
        )
        lines.append('  "loadings": [\n%s\n  ]' % rows)
        return text[: -len("\n}")] + ',\n "parameters": {\n%s\n }\n}' % ",\n".join(lines)

    @classmethod
    def from_dict(cls, content: Mapping[str, Any]) -> "MonitorFile":
        """The monitor file of a JSON object that says it is one ("format"). ValueError for
        one that is not a sound monitor file, naming what is wrong."""
        if content.get("format") != FORMAT:
            _refuse("its format is %r, not %r" % (content.get("format"), FORMAT))
        if content.get("version") != VERSION:
            _refuse(
                "version %r, where this pcatrain reads version %d"
                % (content.get("version"), VERSION)
            )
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
        calibration = calibration_of(content.get("calibration"))
        alarm_on = content.get("alarm_on")
        if alarm_on is not None and not (
            isinstance(alarm_on, list) and all(isinstance(name, str) for name in alarm_on)
        ):
            _refuse("its alarm_on is not a list of statistics")
        parameters = content.get("parameters")
        if parameters is not None and not (
            isinstance(parameters, dict)
            and set(parameters) == set(PARAMETERS)
            and all(isinstance(parameters[name], list) for name in PARAMETERS)
        ):
            _refuse("its parameters are not the lists of %s" % ", ".join(PARAMETERS))
        quality = None
        if content.get("quality") is not None:
            try:
                quality = Quality.from_dict(content["quality"])
            except ValueError as error:
                _refuse(str(error))
        most_missing = content.get("most_missing", DEFAULT_MOST_MISSING)
        if isinstance(most_missing, bool) or not isinstance(most_missing, (int, float)):
            _refuse("its share of missing points is %r, not a number" % (most_missing,))
        rule = Rule(
            lags=lags,
            smoothing=content.get("smoothing"),
            persistence=content.get("persistence", 1),
            calibration=calibration,
            alarm_on=None if alarm_on is None else tuple(alarm_on),
            off_delay=content.get("off_delay", 1),
            deadband=content.get("deadband", 0.0),
            most_missing=most_missing,
            quality=quality,
        )
        return cls(record, None if points is None else tuple(points), rule, parameters)

    @classmethod
    def from_text(cls, text: str) -> Optional["MonitorFile"]:
        """The monitor file of a text, or None when the text is no monitor file (such as a
        bare record). ValueError for a text that says it is a monitor file but is not a sound
        one. A leading byte-order mark is skipped."""
        if json.dumps(FORMAT) not in text:
            return None  # no need to decode a record, which may be hundreds of MB, to know
        try:
            content = json.loads(without_byte_order_mark(text))
        except (ValueError, RecursionError):
            return None
        if not isinstance(content, dict) or content.get("format") != FORMAT:
            return None
        return cls.from_dict(content)
