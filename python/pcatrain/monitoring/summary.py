"""The summary of a monitoring run: alarm rates, first alarms, longest runs of alarms and the
diagnosis at the first alarm, with detection and false-alarm rates given a fault start.

A summary is built from the alarm counts of the run (`alarm_counts`). The counts of
consecutive runs of rows merge (`merge_counts`), so the same summary comes from samples in
memory, counted at once, and from a Dask array, counted chunk by chunk on the workers.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from ..record import LEVELS
from ..timeutil import stamp_text
from .statistics import name_of

if TYPE_CHECKING:
    from .results import Contributions, Results


def longest_run(flags: Any) -> Tuple[Optional[int], int]:
    """(first row, length) of the longest run of True in a boolean vector; (None, 0) if none."""
    flags = np.asarray(flags, dtype=bool)
    if not flags.any():
        return None, 0
    edges = np.diff(np.concatenate(([0], flags.view(np.int8), [0])))
    starts = np.flatnonzero(edges == 1)
    ends = np.flatnonzero(edges == -1)
    longest = int(np.argmax(ends - starts))
    return int(starts[longest]), int(ends[longest] - starts[longest])


# --- the counts ------------------------------------------------------------------------------

# The key of the counts of the model's alarm beside those of its statistics.
ALARM = "alarm"


@dataclass(frozen=True)
class StatisticCounts:
    """What the summary needs of one statistic over a run of rows: `above` (level -> the rows
    that alarm at that level under the model's rule), `first` (the first row alarming at 99%,
    or None), `best` ((first row, length) of the longest run of alarms at 99%, (None, 0) if
    none), `prefix` and `suffix` (the rows alarming at 99% from the run's start and up to its
    end), `episodes` (the runs of alarms at 99%: the alarms raised), and with a fault start
    `before` and `after` ((alarms, rows with statistics) before the fault start and from it
    on) and `first_after` (the first alarm from it on, or None)."""

    above: Mapping[int, int]
    first: Optional[int]
    best: Tuple[Optional[int], int]
    prefix: int
    suffix: int
    episodes: int
    before: Optional[Tuple[int, int]] = None
    after: Optional[Tuple[int, int]] = None
    first_after: Optional[int] = None

    def to_dict(self) -> Dict[str, Any]:
        """The counts as a plain mapping (without the fault's members when there is none)."""
        content = {
            "above": dict(self.above),
            "first": self.first,
            "best": self.best,
            "prefix": self.prefix,
            "suffix": self.suffix,
            "episodes": self.episodes,
        }
        if self.before is not None:
            content.update(before=self.before, after=self.after, first_after=self.first_after)
        return content

    @classmethod
    def from_dict(cls, content: Mapping[str, Any]) -> "StatisticCounts":
        """The counts of their plain mapping (`to_dict`)."""
        fault = "before" in content
        return cls(
            above={int(level): int(count) for level, count in content["above"].items()},
            first=content["first"],
            best=tuple(content["best"]),
            prefix=content["prefix"],
            suffix=content["suffix"],
            episodes=content["episodes"],
            before=tuple(content["before"]) if fault else None,
            after=tuple(content["after"]) if fault else None,
            first_after=content["first_after"] if fault else None,
        )


@dataclass(frozen=True)
class AlarmCounts:
    """What the summary needs of a run of rows: `rows`, `measured` (the rows that have
    statistics) and per statistic its `StatisticCounts`, with those of the model's alarm (any
    of the statistics it alarms on) under ALARM. The counts of consecutive runs merge
    (`merge_counts`)."""

    rows: int
    measured: int
    statistics: Mapping[str, StatisticCounts]

    def to_dict(self) -> Dict[str, Any]:
        """The counts as a plain mapping."""
        return {
            "rows": self.rows,
            "measured": self.measured,
            "statistics": {name: counts.to_dict() for name, counts in self.statistics.items()},
        }

    @classmethod
    def from_dict(cls, content: Mapping[str, Any]) -> "AlarmCounts":
        """The counts of their plain mapping (`to_dict`)."""
        return cls(
            rows=content["rows"],
            measured=content["measured"],
            statistics={
                name: StatisticCounts.from_dict(counts)
                for name, counts in content["statistics"].items()
            },
        )


def alarm_counts(
    result: Any, start: Optional[int] = 0, fault_from: Optional[int] = None
) -> AlarmCounts:
    """What the summary needs of a run of rows (`result`, a `Monitoring`, whose first row is
    row `start` of all the samples): its row count, the rows that have statistics (all but
    the first L of a model of L lags) and, per statistic, the alarms at each level under the
    model's alarm rule, the first alarm and the runs of alarms at 99%, and with a fault start
    the alarms and the rows with statistics before and after it."""
    rows = len(result)
    alarms = {level: np.asarray(result.alarms(level)) for level in LEVELS}
    names = result.statistics
    measured = np.isfinite(np.asarray(getattr(result, names[0])))
    chosen = [names.index(statistic) for statistic in result.alarm_on]
    for level in LEVELS:
        alarms[level] = np.column_stack([alarms[level], alarms[level][:, chosen].any(axis=1)])
    statistics = {}
    for column, statistic in enumerate(names + (ALARM,)):
        flags = alarms[99][:, column]
        hits = np.flatnonzero(flags)
        prefix = rows if flags.all() else int(np.argmin(flags)) if rows else 0
        suffix = rows if flags.all() else int(np.argmin(flags[::-1])) if rows else 0
        before = after = first_after = None
        if fault_from is not None:
            split = min(rows, max(0, fault_from - (start or 0)))
            later = np.flatnonzero(flags[split:])
            before = (int(flags[:split].sum()), int(measured[:split].sum()))
            after = (int(flags[split:].sum()), int(measured[split:].sum()))
            first_after = split + int(later[0]) if later.size else None
        statistics[statistic] = StatisticCounts(
            above={level: int(alarms[level][:, column].sum()) for level in LEVELS},
            first=int(hits[0]) if hits.size else None,
            best=longest_run(flags),
            prefix=prefix,
            suffix=suffix,
            episodes=_episodes(flags),
            before=before,
            after=after,
            first_after=first_after,
        )
    return AlarmCounts(rows, int(measured.sum()), statistics)


def _episodes(flags: np.ndarray) -> int:
    """The runs of True in a boolean vector."""
    if not len(flags):
        return 0
    return int(flags[0]) + int(np.count_nonzero(flags[1:] & ~flags[:-1]))


def _shift(row: Optional[int], offset: int) -> Optional[int]:
    return None if row is None else row + offset


def _merged(a: StatisticCounts, b: StatisticCounts, offset: int, rows: int) -> StatisticCounts:
    """One statistic's counts of two consecutive runs, the first of `offset` rows and the
    second of `rows`."""
    best = a.best
    crossing = (offset - a.suffix, a.suffix + b.prefix)
    later = (_shift(b.best[0], offset), b.best[1])
    for candidate in (crossing, later):
        if candidate[1] > best[1]:
            best = candidate
    before = after = first_after = None
    if a.before is not None and b.before is not None and a.after and b.after:
        before = (a.before[0] + b.before[0], a.before[1] + b.before[1])
        after = (a.after[0] + b.after[0], a.after[1] + b.after[1])
        first_after = a.first_after if a.first_after is not None else _shift(b.first_after, offset)
    return StatisticCounts(
        above={level: a.above[level] + b.above[level] for level in LEVELS},
        first=a.first if a.first is not None else _shift(b.first, offset),
        best=best if best[1] else (None, 0),
        prefix=a.prefix if a.prefix < offset else offset + b.prefix,
        suffix=b.suffix if b.suffix < rows else rows + a.suffix,
        # a run of alarms across the seam is one alarm, counted in both
        episodes=a.episodes + b.episodes - int(a.suffix > 0 and b.prefix > 0),
        before=before,
        after=after,
        first_after=first_after,
    )


def merge_counts(first: AlarmCounts, next_: AlarmCounts) -> AlarmCounts:
    """The counts of two consecutive runs of rows; longest runs keep the earliest start."""
    offset = first.rows
    return AlarmCounts(
        rows=offset + next_.rows,
        measured=first.measured + next_.measured,
        statistics={
            statistic: _merged(
                first.statistics[statistic], next_.statistics[statistic], offset, next_.rows
            )
            for statistic in first.statistics
        },
    )


# --- the summary -----------------------------------------------------------------------------


def _share(count, rows):
    return count / rows if rows else None


class StatisticSummary:
    """One statistic's limits, alarm rates, first alarm and longest run of alarms; with a
    fault start, its detection rate after it and its false-alarm rate before it."""

    def __init__(
        self,
        result: "Results",
        statistic: str,
        counts: StatisticCounts,
        rows: int,
        fault_from: Optional[int] = None,
    ) -> None:
        # `rows`: the rows that have statistics, which the rates are shares of.
        self.name = statistic
        # level -> limit or None, and whether the record lets the statistic raise alarms (the
        # model's alarm has no limit of its own, and alarms where its statistics do)
        alarm = statistic == ALARM
        self.limits = {level: None if alarm else result.limit(statistic, level) for level in LEVELS}
        self.available = {level: alarm or result.available(statistic, level) for level in LEVELS}
        # level -> share of the samples above the limit, or None
        self.rates = {
            level: _share(counts.above[level], rows) if self.available[level] else None
            for level in LEVELS
        }
        self.first_alarm = None  # first row above the 99% limit
        # (first row, length) above the 99% limit
        self.longest_run: Tuple[Optional[int], int] = (None, 0)
        self.episodes: Optional[int] = None  # alarms raised at 99% under the rule
        self.detection = None  # share of the rows from the fault start on above the 99% limit
        self.false_alarms = None  # share of the rows before the fault start above it
        self.first_detection = None  # first row from the fault start on above it
        if self.available[99]:
            self.first_alarm = counts.first
            self.longest_run = counts.best
            self.episodes = counts.episodes
            if fault_from is not None and counts.after and counts.before:
                self.detection = _share(*counts.after)
                self.false_alarms = _share(*counts.before)
                self.first_detection = counts.first_after


def _first_of(statistics, attribute):
    """The earliest row of an attribute over the statistics, and the statistics that have it."""
    rows = [getattr(s, attribute) for s in statistics if getattr(s, attribute) is not None]
    if not rows:
        return None, []
    first = min(rows)
    return first, [s.name for s in statistics if getattr(s, attribute) == first]


class Summary:
    """What a monitoring run shows: `statistics` (each statistic of the model, "t2", "q",
    "phi" of a PCA model: `StatisticSummary`), `alarm` (the `StatisticSummary` of the model's
    alarm, any of the statistics it alarms on), `first_alarm` (the first row any statistic
    puts above its 99% limit, or None), its `contributions`, and, given a fault start, the
    detection and false-alarm rates. `str()` gives the printed report; it shows the alarm
    when the model's rule names the statistics it alarms on, and the held-out false alarms
    when its calibration validated them.

    `counts` are the run's `alarm_counts`; `contributions(row)` gives the contributions of the
    points at a row of the run."""

    def __init__(
        self,
        result: "Results",
        counts: AlarmCounts,
        contributions: Callable[[int], "Contributions"],
        fault_from: Optional[int] = None,
        missing: Any = None,
    ) -> None:
        model = result.model
        self.samples = counts.rows
        self.measured = counts.measured
        # What the samples miss (a `pcatrain.monitoring.missing.MissingSummary`), or None.
        self.missing = missing
        self.points = model.n
        self.k = model.dimension
        self.dimension_text = model.dimension_text()
        self.alarm_on = model.rule.alarm_on
        calibration = model.rule.calibration
        self.validation = None if calibration is None else calibration.validation
        self.limits_in_force = model.rule.limits_text()
        self.rule = model.rule.describe()
        self.persistence = model.rule.persistence
        self.ruled = model.rule.persistence > 1 or model.rule.latches
        self.times = result.times
        self.fault_from = fault_from
        self.statistics = {
            statistic: StatisticSummary(
                result, statistic, counts.statistics[statistic], self.measured, fault_from
            )
            for statistic in result.statistics
        }
        self.alarm = StatisticSummary(
            result, ALARM, counts.statistics[ALARM], self.measured, fault_from
        )
        # The first alarms that matter are those of the statistics the alarm is raised on.
        statistics = [s for s in self.statistics.values() if s.name in result.alarm_on]
        self.first_alarm, self.first_alarm_by = _first_of(statistics, "first_alarm")
        self.contributions = (
            contributions(self.first_alarm) if self.first_alarm is not None else None
        )
        # With a fault start, the diagnosis that matters is at the first alarm from it on.
        self.first_detection: Optional[int] = None
        self.first_detection_by: List[str] = []
        self.detection_contributions: Any = None
        if fault_from is not None:
            self.first_detection, self.first_detection_by = _first_of(statistics, "first_detection")
            if self.first_detection is not None:
                self.detection_contributions = contributions(self.first_detection)

    def _where(self, row: Optional[int]) -> str:
        if row is None:
            return "none"
        text = "sample %d" % row
        if self.times is not None:
            text += " (%s)" % stamp_text(self.times[row])
        return text

    def __str__(self) -> str:
        span = ""
        if self.times is not None and self.samples:
            span = ", %s to %s" % (stamp_text(self.times[0]), stamp_text(self.times[-1]))
        row = "  %-10s %12s %12s %10s %10s %7s %12s  %s"
        alarm = "alarms" if self.persistence == 1 else "alarms (%d in a row)" % self.persistence
        rate = "alarms %d%%" if self.ruled else "above %d%%"
        lines = [
            "Monitoring %d sample%s of %d points (%s)%s"
            % (
                self.samples,
                "" if self.samples == 1 else "s",
                self.points,
                self.dimension_text,
                span,
            ),
            "  %s%s" % (self.limits_in_force, "; " + self.rule if self.rule else ""),
        ]
        if self.validation is not None:
            lines += ["  " + line for line in self.validation.lines()]
        without = self.missing.without if self.missing is not None else 0
        if self.missing is not None:
            lines += self.missing.lines()
        if self.measured + without != self.samples:
            lines.append(
                "  the first %d samples have no statistics (too few samples before them); "
                "rates are of the %d that have"
                % (self.samples - self.measured - without, self.measured)
            )
        elif without:
            lines.append("  rates are of the %d samples that have statistics" % self.measured)
        lines += [
            row
            % (
                "statistic",
                "limit 95%",
                "limit 99%",
                rate % 95,
                rate % 99,
                "alarms",
                "first alarm",
                "longest run of " + alarm,
            ),
        ]
        shown = list(self.statistics.items())
        if self.alarm_on:
            shown.append((ALARM, self.alarm))
        for statistic, s in shown:
            limits = [_number(s.limits[level]) for level in LEVELS]
            if statistic == ALARM:
                limits = ["any of", ", ".join(name_of(name) for name in self.alarm_on or ())]
            rates = [_rate(s.rates[level]) for level in LEVELS]
            episodes = "n/a" if s.episodes is None else "%d" % s.episodes
            if not s.available[99]:
                first, run = "n/a", "no 99% limit in the record: no alarms"
            else:
                first = "none" if s.first_alarm is None else "sample %d" % s.first_alarm
                start, length = s.longest_run
                run = "none"
                if start is not None and length:
                    run = "%d sample%s from sample %d" % (length, "s" * (length > 1), start)
            if statistic == "phi" and s.limits[95] is not None:
                limits[0] += "*"
            lines.append(
                row
                % (
                    name_of(statistic),
                    limits[0],
                    limits[1],
                    rates[0],
                    rates[1],
                    episodes,
                    first,
                    run,
                )
            )
        if "phi" in self.statistics and self.statistics["phi"].limits[95] is not None:
            lines.append(
                "  * phi at 95% is Q/Q95 + T2/T2_95, weighed by the 95% limits (at 99%, by the "
                "99% limits), so its limit may lie above the 99% one"
            )
        if self.first_alarm is None:
            lines.append("  first alarm: none above a 99% limit")
        else:
            lines.append(
                "  first alarm: %s, by %s"
                % (
                    self._where(self.first_alarm),
                    ", ".join(name_of(n) for n in self.first_alarm_by),
                )
            )
            lines.append(_leaders(self.contributions))
        if self.fault_from is not None:
            lines.append("Fault from %s" % self._where(self.fault_from))
            row = "  %-10s %16s %20s  %s"
            lines.append(
                row % ("statistic", "detection after", "false alarms before", "first detection")
            )
            for statistic, s in shown:
                if not s.available[99]:
                    lines.append(row % (name_of(statistic), "n/a", "n/a", "no 99% limit"))
                    continue
                delay = (
                    "sample %d, %d after the fault start"
                    % (s.first_detection, s.first_detection - self.fault_from)
                    if s.first_detection is not None
                    else "none"
                )
                lines.append(
                    row % (name_of(statistic), _rate(s.detection), _rate(s.false_alarms), delay)
                )
            if self.detection_contributions is not None:
                lines.append(
                    "  first alarm from the fault start: %s, by %s"
                    % (
                        self._where(self.first_detection),
                        ", ".join(name_of(n) for n in self.first_detection_by),
                    )
                )
                lines.append(_leaders(self.detection_contributions))
        return "\n".join(lines)


def _leaders(contributions, count=3):
    leading = contributions.leading()
    top = contributions.ranked(leading)[:count]
    return "  points contributing most to %s there: %s" % (
        name_of(leading),
        ", ".join("%s %.0f%%" % (point, 100 * share) for point, _, share in top),
    )


def _number(value):
    return "n/a" if value is None else "%.6g" % value


def _rate(value):
    return "n/a" if value is None else "%.1f%%" % (100 * value)
