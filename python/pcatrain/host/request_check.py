"""Checks of a training request before training: its shape and types, naming the wrong field.

The module itself checks nothing beyond its key lookups, so a wrong field shows only deep
inside a training, or not at all (a limit pair "1.5,2" silently applies no limits). The
command line runs these checks first; `main` reads only `points`, `time`, `interval` and
`percent`, so only those are checked for it.
"""

import math
import re

from ..timeutil import parse_stamp

_WHOLE = re.compile(r"-?[0-9]+\Z")


class RequestProblem(ValueError):
    """A training request field that is missing or wrong; the message names the field."""


def _is_number(value):
    """A JSON number that is finite (integers are, however large)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    return isinstance(value, int) or math.isfinite(value)


def _ordinal(index):
    number = index + 1
    suffix = "th" if 10 <= number % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(number % 10)
    return "%d%s" % (number, suffix or "th")


def _field(mapping, key, path, kind):
    if not isinstance(mapping, dict) or key not in mapping:
        raise RequestProblem("%s is missing" % path)
    value = mapping[key]
    if kind is dict and not isinstance(value, dict):
        raise RequestProblem("%s must be an object, not %s" % (path, _json_type(value)))
    if kind is str and not isinstance(value, str):
        raise RequestProblem("%s must be text, not %s" % (path, _json_type(value)))
    return value


def _json_type(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "the number %r" % (value,)
    if isinstance(value, str):
        return "the text %r" % (value,)
    return "an array" if isinstance(value, list) else "an object"


def check_points(train_data):
    text = _field(train_data, "points", "Train_Data.points", str)
    points = text.split(",")
    seen = set()
    for index, tag in enumerate(points):
        if not tag.strip():
            raise RequestProblem("Train_Data.points: the %s point is empty" % _ordinal(index))
        if tag in seen:
            raise RequestProblem("Train_Data.points: %r is listed twice" % (tag,))
        seen.add(tag)
    return points


def check_time(train_data):
    text = _field(train_data, "time", "Train_Data.time", str)
    periods = text.split(";")
    spans = []
    for index, period in enumerate(periods):
        where = "Train_Data.time: the %s period %r" % (_ordinal(index), period)
        bounds = period.split(",")
        if len(bounds) != 2:
            raise RequestProblem("%s is not START,END" % where)
        try:
            start, end = (parse_stamp(bound) for bound in bounds)
        except ValueError as error:
            raise RequestProblem("%s: %s" % (where, error)) from None
        if not start < end:
            raise RequestProblem("%s does not start before it ends" % where)
        spans.append((start, end, index))
    # The module fetches every period as given, so the samples of an overlap would be trained
    # on twice, weighing them double in the model.
    spans.sort()
    for (_, end, first), (start, _, second) in zip(spans, spans[1:]):
        if start < end:
            first, second = sorted((first, second))
            raise RequestProblem(
                "Train_Data.time: the %s period %r and the %s period %r overlap, so their common "
                "samples would be trained on twice; give periods that do not overlap"
                % (_ordinal(first), periods[first], _ordinal(second), periods[second])
            )
    return periods


def check_interval(train_data):
    value = _field(train_data, "interval", "Train_Data.interval", None)
    whole = _is_number(value) and value == int(value)
    if not (whole and value > 0):
        raise RequestProblem(
            "Train_Data.interval must be a positive whole number of milliseconds, not %s"
            % _json_type(value)
        )


def check_percent(request):
    hyper_para = _field(request, "Hyper_para", "Hyper_para", dict)
    value = _field(hyper_para, "percent", "Hyper_para.percent", None)
    if not (_is_number(value) and 0 < value < 1):
        raise RequestProblem(
            "Hyper_para.percent must be a fraction of the variance between 0 and 1, such as "
            "0.85, not %s (1 or more keeps every component and leaves no residual for the Q "
            "limits)" % _json_type(value)
        )


def check_flags(train_data, key, count):
    path = "Train_Data.%s" % key
    flags = _field(train_data, key, path, str).split(",")
    if len(flags) < count:
        raise RequestProblem("%s holds %d flags for %d points" % (path, len(flags), count))
    for index, flag in enumerate(flags[:count]):
        if flag not in ("0", "1"):
            raise RequestProblem(
                "%s: the %s flag is %r; a flag is 0 or 1" % (path, _ordinal(index), flag)
            )
    return flags


def check_limits(train_data, points, limit_flags):
    pairs = _field(train_data, "uplow", "Train_Data.uplow", str).split(";")
    for index, tag in enumerate(points):
        if limit_flags[index] != "1":
            continue
        if index >= len(pairs):
            raise RequestProblem(
                "Train_Data.uplow holds no limit pair for %r, whose limit flag is set" % (tag,)
            )
        pair = pairs[index]
        if pair == "null,null":
            continue
        bounds = pair.split(",")
        wrong = "Train_Data.uplow: the limits %r of %r" % (pair, tag)
        if len(bounds) != 2 or not all(_WHOLE.match(bound) for bound in bounds):
            raise RequestProblem(
                "%s are not two whole numbers LOW,HIGH (or null,null for none)" % wrong
            )
        if not int(bounds[0]) < int(bounds[1]):
            raise RequestProblem("%s: the lower limit is not below the upper one" % wrong)
        # These limits are written into the cleaning constraint as [TAG]>LOW and [TAG]<HIGH,
        # which a tag holding a bracket would change; the module refuses such a tag.
        if "[" in tag or "]" in tag:
            raise RequestProblem(
                "Train_Data.points: %r has limits, which the cleaning constraint writes as "
                "[TAG]; a tag holding '[' or ']' would change that constraint" % (tag,)
            )


def check_condition(request):
    """The operating condition: text whose parentheses balance within itself. The module joins
    it to the points' limits as `... and (condition)`, so one that closes a parenthesis it did
    not open (`1=1) or (1=1`) would undo the limits, and one left open would swallow the
    closing one; the module refuses both, as this check does before any request."""
    text = _field(request, "conditon", "conditon", str)
    depth = 0
    for position, character in enumerate(text):
        if character == "(":
            depth += 1
        elif character == ")":
            depth -= 1
            if depth < 0:
                raise RequestProblem(
                    "conditon %r closes a parenthesis it did not open, at position %d"
                    % (text, position)
                )
    if depth:
        raise RequestProblem(
            "conditon %r leaves %d parenthes%s open" % (text, depth, "is" if depth == 1 else "es")
        )


def check_oversampling(request, points):
    if not request.get("smote") or "smote_config" not in request:
        return
    entries = request["smote_config"]
    if not isinstance(entries, list) or not all(isinstance(entry, dict) for entry in entries):
        raise RequestProblem("smote_config must be an array of objects")
    for index, entry in enumerate(entries):
        if not entry.get("LAY_CHECKED"):
            continue
        where = "smote_config: the %s entry" % _ordinal(index)
        if "pointId" in entry and entry["pointId"] not in points:
            raise RequestProblem(
                "%s names %r, which is not among the points" % (where, entry["pointId"])
            )
        if "number" in entry and _count(entry["number"]) is None:
            raise RequestProblem(
                "%s: number must be a count of samples, not %s"
                % (where, _json_type(entry["number"]))
            )
        bounds = {key: _finite(entry[key]) for key in ("min", "max") if key in entry}
        for key, bound in bounds.items():
            if bound is None:
                raise RequestProblem(
                    "%s: %s must be a finite number, not %s" % (where, key, _json_type(entry[key]))
                )
        if len(bounds) == 2 and bounds["min"] > bounds["max"]:
            raise RequestProblem("%s: min is above max" % where)


def _count(value):
    """A count of 0 or more as the module converts it (a number cut toward zero, or a decimal
    integer text), or None."""
    if isinstance(value, str):
        text = value.strip()
        return int(text) if re.fullmatch(r"\+?[0-9]+", text) else None
    if _is_number(value) and value >= 0:
        return int(value)
    return None


def _finite(value):
    """A finite float from a number or a numeric text, or None."""
    try:
        number = float(value) if isinstance(value, str) or _is_number(value) else None
    except (ValueError, OverflowError):
        return None
    return number if number is not None and math.isfinite(number) else None


def check_request(request, raw=False):
    """RequestProblem naming the first field that `clearmain` (or `main` when raw) cannot use."""
    if not isinstance(request, dict):
        raise RequestProblem("the request must be a JSON object, not %s" % _json_type(request))
    train_data = _field(request, "Train_Data", "Train_Data", dict)
    points = check_points(train_data)
    check_time(train_data)
    check_interval(train_data)
    check_percent(request)
    if raw:
        return
    check_flags(train_data, "dead", len(points))
    limit_flags = check_flags(train_data, "limit", len(points))
    check_limits(train_data, points, limit_flags)
    check_condition(request)
    check_oversampling(request, points)
