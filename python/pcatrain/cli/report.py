"""What the commands print and write of what they made: the summary of a trained model
record, and of a model applied to samples the statistics of every sample, the control chart
and the summary, with the first faulty sample when one is given."""

import csv
import datetime
import io
import math
from typing import Any, List, Mapping, Optional, Sequence

from ..record import LEVELS, is_number, limit_key
from ..timeutil import STAMP_FORMAT
from .common import UsageError, check_writable, write_atomically

LIMIT_LABELS = (("q", "Q (SPE)"), ("t2", "Hotelling T2"), ("phi", "combined"))


def shortened(points: Sequence[str], most: int = 8) -> str:
    """The points as a list for a summary: the first and the last few of a long one."""
    if len(points) <= most:
        return ", ".join(points)
    return "%s, ..., %s (%d points)" % (", ".join(points[: most - 2]), points[-1], len(points))


def _number(value, digits=6):
    if is_number(value):
        if isinstance(value, float) and not math.isfinite(value):
            return str(value)
        return "%.*g" % (digits, value)
    return "n/a" if value is None else str(value)


def summary(
    record: Mapping,
    points: List[str],
    title: str,
    written: Optional[str] = None,
    lags: int = 0,
) -> str:
    """A readable summary of a model record (of a model of `lags` lags of the points)."""
    info = record["Model_info"]
    lines = [title, "  points          %s" % shortened(points)]
    columns = len(points) * (lags + 1)
    if lags:
        lines[-1] += ", each at lags 0 to %d (%d columns)" % (lags, columns)
    if "BeforeCleanSamNum" in record:
        lines.append(
            "  samples         %s before cleaning, %s after"
            % (record.get("BeforeCleanSamNum"), record.get("AfterCleanSamNum"))
        )
    lines.append(
        "  components      K = %s of %d, explaining R = %s of the variance"
        % (info.get("K"), columns, _number(info.get("R"), 4))
    )
    lines.append("  %-16s %14s %14s" % ("limit", "95%", "99%"))
    for statistic, label in LIMIT_LABELS:
        values = [_number(info.get(limit_key(statistic, level))) for level in LEVELS]
        if statistic == "phi":
            values[0] += "*"
        lines.append("  %-16s %14s %14s" % (label, values[0], values[1]))
    lines.append(
        "  * the combined index at 95% weighs Q and T2 by their 95% limits, at 99% by their "
        "99% limits: its 95% limit may lie above the 99% one"
    )
    if written:
        lines.append("  record written  %s" % written)
    else:
        lines.append("  record          not written")
    return "\n".join(lines)


# --- a model applied to samples ------------------------------------------------------------------


def fault_row(text: str, times: Optional[Sequence[datetime.datetime]]) -> int:
    """The first faulty row of a --fault-from value: a row number counted from 0, or a time
    stamp (the first sample at or after it)."""
    try:
        return int(text)
    except ValueError:
        pass
    if times is None:
        raise UsageError(
            "--fault-from %r is not a row number, and the samples have no time stamps (a table "
            "gives them in a column of YYYY-MM-DD HH:MM:SS stamps)" % text
        )
    try:
        moment = datetime.datetime.strptime(text.strip(), STAMP_FORMAT)
    except ValueError:
        raise UsageError(
            "--fault-from %r is neither a row number nor a time stamp YYYY-MM-DD HH:MM:SS" % text
        ) from None
    for row, value in enumerate(times):
        if value >= moment:
            return row
    raise UsageError("--fault-from %s is after the last sample" % text)


def check_chart(path: str) -> None:
    """UsageError unless a chart can be written at `path` in the format of its extension."""
    from ..monitoring.charts import chart_format

    try:
        chart_format(path)
    except ValueError as error:
        raise UsageError("--chart %s: %s" % (path, error)) from None
    check_writable(path, "the chart")


def write_statistics(path: str, result: Any) -> None:
    """One CSV row per sample: its row, time stamp when known, the model's statistics (T², Q
    and φ of a PCA model) and their 99% alarms, with the model's alarm where its rule names
    the statistics it is raised on, written to a new file renamed over `path`, so an earlier
    file survives any failure."""
    from ..monitoring.statistics import name_of

    names = result.statistics
    alarms = result.alarms(99)
    alarm = result.alarm_at(99) if result.model.rule.alarm_on else None
    values = [result.values(statistic, 99) for statistic in names]
    with io.StringIO(newline="") as handle:
        writer = csv.writer(handle)
        header = ["row"] + (["time"] if result.times is not None else [])
        header += [name_of(s) for s in names] + ["alarm_%s_99" % name_of(s) for s in names]
        header += ["alarm_99"] if alarm is not None else []
        writer.writerow(header)
        for row in range(len(result)):
            fields: List[object] = [row]
            if result.times is not None:
                fields.append(result.times[row].strftime(STAMP_FORMAT))
            fields += ["%.10g" % column[row] for column in values]
            fields += [int(flag) for flag in alarms[row]]
            if alarm is not None:
                fields.append(int(alarm[row]))
            writer.writerow(fields)
        write_atomically(path, handle.getvalue(), "the statistics")


def report(
    result: Any,
    fault_from: Optional[int] = None,
    out: Optional[str] = None,
    chart: Optional[str] = None,
    title: Optional[str] = None,
    method: Optional[str] = None,
) -> None:
    """Writes the statistics and the chart where asked, then prints the summary: the files
    are written whatever becomes of standard output. `method` is that of the contributions
    shown (None: the model's usual ones)."""
    summary = result.summary(fault_from, method)
    if out:
        write_statistics(out, result)
    if chart:
        try:
            result.chart(chart, fault_from=fault_from, title=title, method=method)
        except OSError as error:
            raise UsageError("cannot write %s: %s" % (chart, error.strerror or error)) from None
    print(summary)
    if out:
        print("statistics written  %s" % out)
    if chart:
        print("chart written       %s" % chart)
