"""Control charts of a monitoring run, drawn with matplotlib's object API on the Agg canvas, so
no display is needed.

`write_chart(result, path)` writes one picture in the format of the path's extension (PNG,
PDF, SVG or another that matplotlib writes; PNG without an extension): on the left three
stacked panels, T², Q and φ over
the samples (time stamps when known) on a log scale, with the 95% and 99% limits, the samples
above the 99% limit marked, and the fault start when given; on the right the contributions of
the points at the first alarm. Lines stop at gaps in time; a run of more than ENVELOPE_FROM
samples is drawn as the band of each of about ENVELOPE_COLUMNS columns of samples, from their
smallest to their largest value, with a line through their median.
"""

import datetime
import math
import textwrap
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ..timeutil import STAMP_FORMAT
from .statistics import name_of

if TYPE_CHECKING:
    from .results import Contributions, Monitoring

COLOURS = {"t2": "#1f5fa8", "q": "#2a8c4a", "phi": "#6a3d9a", "ts2": "#1f5fa8", "tr2": "#b3541e"}
LIMIT_STYLE = {95: {"color": "#e08a00", "linestyle": "--"}, 99: {"color": "#c0182b"}}
LABELS = {
    "t2": r"$T^2$",
    "q": "Q (SPE)",
    "phi": r"combined $\varphi$",
    "ts2": r"$T^2_s$ (states)",
    "tr2": r"$T^2_r$ (residual)",
}
SHARE_LABELS = {
    "q": "share of Q",
    "t2": r"share of $T^2$",
    "ts2": r"share of $T^2_s$",
    "tr2": r"share of $T^2_r$",
}
TOP_POINTS = 12
# The φ panel's own legend: the index at 95 has weights of its own, and its limit is read
# against the light line alone.
PHI_95_LABELS = (r"$\varphi$ weighed by the 95% limits", "its 95% limit")


def _plain_log_formatter():
    """Log-axis labels in plain numbers (30, 0.5) where matplotlib would write 3×10¹; the
    ticks it labels are those it would label."""
    from matplotlib import ticker

    class PlainLogFormatter(ticker.LogFormatterSciNotation):
        def __call__(self, x, pos=None):
            return "%g" % x if super().__call__(x, pos) else ""

    return PlainLogFormatter()


# The formats matplotlib writes without a display, by file extension.
FORMATS = tuple("png pdf svg svgz eps ps jpg jpeg tif tiff webp gif pgf".split())


def chart_format(path: Any) -> str:
    """The format of a chart written to `path`: its extension's, PNG for none; ValueError for
    an extension that is no picture format matplotlib writes."""
    import os

    extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    if not extension:
        return "png"
    if extension not in FORMATS:
        raise ValueError(
            "a chart is written as %s, not .%s" % (", ".join("." + f for f in FORMATS), extension)
        )
    return extension


def _figure(width, height):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(figure)
    return figure


def _as_times(times):
    """The time stamps as datetimes, or None when there are none or they do not parse."""
    if times is None:
        return None
    converted = []
    for value in times:
        if isinstance(value, datetime.datetime):
            converted.append(value)
            continue
        try:
            converted.append(datetime.datetime.strptime(str(value).strip(), STAMP_FORMAT))
        except ValueError:
            return None
    return converted


def _positive_floor(values, limits):
    """A floor for the log scale: a little below the smallest positive value or limit."""
    candidates = [value for value in limits if value is not None and value > 0]
    positive = values[values > 0]
    if positive.size:
        candidates.append(float(positive.min()))
    return 0.5 * min(candidates) if candidates else 1e-12


# Beyond this many samples a panel shows each column of samples as the band from their
# smallest to their largest value and a line through their median, in about ENVELOPE_COLUMNS
# columns: a line through millions of samples would fill the panel in one colour.
ENVELOPE_FROM = 4000
ENVELOPE_COLUMNS = 1000
# A step between samples this many times the usual one is a gap, across which nothing is drawn.
GAP_FACTOR = 3.0


def gaps_of(x: np.ndarray) -> np.ndarray:
    """The rows after which the samples leave a gap in time: a step more than GAP_FACTOR times
    the median step. None where `x` holds sample numbers rather than times."""
    if len(x) < 3 or not isinstance(x[0], datetime.datetime):
        return np.zeros(0, dtype=int)
    first = x[0]
    steps = np.diff([(value - first).total_seconds() for value in x])
    usual = float(np.median(steps))
    if not usual > 0:
        return np.zeros(0, dtype=int)
    return np.flatnonzero(steps > GAP_FACTOR * usual)


def _broken(x, values, gaps):
    """x and values with a NaN after each gap, so that a line stops there."""
    if not len(gaps):
        return x, values
    x = list(x)
    values = np.insert(np.asarray(values, dtype=float), gaps + 1, np.nan)
    for offset, row in enumerate(gaps):
        x.insert(row + 1 + offset, x[row + offset])
    return x, values


def _median(values):
    values = values[~np.isnan(values)]
    return float(np.median(values)) if values.size else np.nan


def envelope(
    x: np.ndarray, values: np.ndarray, gaps: np.ndarray, columns: int = ENVELOPE_COLUMNS
) -> Tuple[Sequence[Any], np.ndarray, np.ndarray, np.ndarray]:
    """(x, low, median, high) of the columns of samples: runs of about len/columns rows, none
    across a gap, each at the x of its middle row; NaN rows mark the gaps."""
    size = max(1, -(-len(values) // columns))
    cuts = np.union1d(np.arange(0, len(values), size), gaps + 1)
    ends = np.append(cuts[1:], len(values))
    rows = (cuts + ends - 1) // 2
    # NaN (the first rows of a lagged model, which have no statistics) is left out of a column.
    low = np.fmin.reduceat(values, cuts)
    high = np.fmax.reduceat(values, cuts)
    median = np.array([_median(values[a:b]) for a, b in zip(cuts, ends)])
    at = [x[row] for row in rows]
    # A column that ends at a gap is followed by a break.
    breaks = np.flatnonzero(np.isin(ends, gaps + 1))
    at, low = _broken(at, low, breaks)
    _, high = _broken(rows, high, breaks)
    _, median = _broken(rows, median, breaks)
    return at, low, median, high


def draw_statistic(
    ax: Any, result: "Monitoring", statistic: str, x: np.ndarray, fault_x: Any = None
) -> None:
    """One panel: the statistic over the samples, its limits, its 99% alarms under the
    model's alarm rule, the fault start.

    φ is drawn as `result.index(99)` with its 99% limit, and its 95% counterpart (weighed by
    the 95% limits) lightly behind it with its own 95% limit in the same light colour, since
    each level of the combined index has its own weights: that limit may lie above the 99%
    one, and belongs to the light line only."""
    values = np.asarray(result.values(statistic, 99), dtype=float)
    column = result.statistics.index(statistic)
    own = _own(result, statistic)
    calibrated = " (calibrated)" if result.model.rule.calibration is not None else ""
    limits = {level: result.limit(statistic, level) for level in (95, 99)}
    series = {99: values}
    if statistic == "phi" and result.available("phi", 95):
        series[95] = result.index(95)
    floor = _positive_floor(
        np.concatenate([s[np.isfinite(s)] for s in series.values()]), limits.values()
    )
    gaps = gaps_of(x)
    banded = len(values) > ENVELOPE_FROM
    if 95 in series and statistic == "phi":
        shown = np.maximum(series[95], floor)
        if banded:
            at, _, shown, _ = envelope(x, shown, gaps)
        else:
            at, shown = _broken(x, shown, gaps)
        ax.plot(
            at,
            shown,
            color=COLOURS[own],
            alpha=0.4,
            linewidth=0.7,
            label=PHI_95_LABELS[0],
        )
    if banded:
        at, low, median, high = envelope(x, np.maximum(values, floor), gaps)
        ax.fill_between(
            at, low, high, color=COLOURS[own], alpha=0.3, linewidth=0, label="min to max"
        )
        ax.plot(at, median, color=COLOURS[own], linewidth=0.8, label="median")
    else:
        # A short run is drawn with its points marked, so a single sample shows too.
        marker = {"marker": "o", "markersize": 3} if len(values) <= 60 else {}
        at, shown = _broken(x, np.maximum(values, floor), gaps)
        ax.plot(at, shown, color=COLOURS[own], linewidth=0.8, label=None, **marker)
    for level in (95, 99):
        if not result.available(statistic, level):
            continue
        if statistic == "phi" and level == 95:
            ax.axhline(
                limits[95],
                linewidth=1.0,
                linestyle="--",
                color=COLOURS["phi"],
                alpha=0.5,
                label=PHI_95_LABELS[1] + calibrated,
            )
            continue
        ax.axhline(
            limits[level],
            linewidth=1.1,
            label="%d%% limit%s" % (level, calibrated),
            **LIMIT_STYLE[level],
        )
    if result.available(statistic, 99):
        alarms = np.asarray(result.alarms(99))[:, column]
        if banded:
            pass  # the band shows how far the samples of each column rise
        elif alarms.any():
            ax.plot(
                np.asarray(x)[alarms],
                values[alarms],
                linestyle="none",
                marker="o",
                markersize=2.5,
                color=LIMIT_STYLE[99]["color"],
                label=_alarm_label(_rule_of(result, statistic)),
            )
    else:
        ax.text(
            0.99,
            0.92,
            "no limit in the record: no alarms",
            transform=ax.transAxes,
            ha="right",
            va="top",
            fontsize=9,
            color="#555555",
        )
    if fault_x is not None:
        ax.axvline(fault_x, color="#333333", linestyle=":", linewidth=1.2, label="fault start")
    phi_handles = [
        (handle, label)
        for handle, label in zip(*ax.get_legend_handles_labels())
        if label.startswith(PHI_95_LABELS)
    ]
    if phi_handles:
        ax.legend(*zip(*phi_handles), loc="upper left", fontsize=8, frameon=False)
    ax.set_yscale("log")
    ax.yaxis.set_major_formatter(_plain_log_formatter())
    ax.yaxis.set_minor_formatter(_plain_log_formatter())
    ax.set_ylabel(_label(result, statistic))
    ax.grid(True, which="major", color="#dddddd", linewidth=0.6)


def _own(result: Any, statistic: str) -> str:
    """The statistic of a model behind a statistic of the result (a joint's is a member's)."""
    if result.model.kind == "joint":
        return result.model.member_of(statistic)[1]
    return statistic


def _label(result: Any, statistic: str) -> str:
    own = _own(result, statistic)
    if result.model.kind == "joint":
        member = result.model.members[result.model.member_of(statistic)[0]]
        return "%s, %s" % (LABELS[own], member.kind)
    return LABELS[own]


def _rule_of(result: Any, statistic: str) -> Any:
    """The alarm rule a statistic's alarms are raised under: a joint monitor's member's."""
    if result.model.kind == "joint":
        return result.model.members[result.model.member_of(statistic)[0]].rule
    return result.model.rule


def draw_contributions(ax: Any, contributions: "Contributions", top: int = TOP_POINTS) -> None:
    """Horizontal bars: the shares of each statistic (Q and T² of a PCA model) of the points
    that contribute most to the leading statistic of the sample, largest at the top."""
    leading = contributions.leading()
    ranked = contributions.ranked(leading)[:top]
    names = list(contributions.parts)
    shares = {s: dict((p, share) for p, _, share in contributions.ranked(s)) for s in names}
    points = [point for point, _, _ in ranked][::-1]
    rows = np.arange(len(points))
    height = 0.76 / len(names)
    for number, statistic in enumerate(names):
        ax.barh(
            rows + ((len(names) - 1) / 2 - number) * height,
            [100 * shares[statistic][p] for p in points],
            height,
            color=COLOURS[statistic],
            label=SHARE_LABELS[statistic],
        )
    ax.set_yticks(rows)
    ax.set_yticklabels(points, fontsize=8)
    ax.set_xlabel("contribution (%)")
    largest = max([100 * shares[s][p] for s in names for p in points] or [1.0])
    ax.set_xlim(0, min(100.0, 1.15 * largest))
    ax.grid(True, axis="x", color="#dddddd", linewidth=0.6)
    ax.legend(loc="lower right", fontsize=8)


WARMING_LABEL = "smoothing warming up"


def _warming_rows(result):
    """The rows of the run's start over which the smoothed statistics rest on fewer than 1/λ
    samples (with the rows a lagged model has no statistics for); 0 without smoothing."""
    rule = result.model.rule
    if rule.smoothing is None or rule.smoothing == 1.0 or len(result) < 2:
        return 0
    start = getattr(result, "start", 0)
    rows = result.model.memory + int(math.ceil(1.0 / rule.smoothing)) - start
    return max(0, min(len(result), rows))


def _alarm_label(rule):
    """The legend's words for the alarms under the rule."""
    raised = "above 99%" if rule.persistence == 1 else "%d in a row above 99%%" % rule.persistence
    if not rule.latches:
        return "alarm: " + raised
    under = "%d under" % rule.off_delay if rule.off_delay > 1 else "one under"
    return "alarm: %s, cleared after %s" % (raised, under)


def _settings_line(result):
    """What a reader must know of the model to read the panels: lags, smoothing, limits."""
    rule = result.model.rule
    parts = []
    if result.model.kind == "joint":
        calibration = rule.calibration
        budget = "uncalibrated"
        if calibration is not None:
            budget = "one false-alarm budget of %.2f%% (%.2f%% of %d normal samples alarm)" % (
                100 * calibration.false_alarms,
                100 * (calibration.achieved or 0.0),
                calibration.samples,
            )
        return "%s; %s" % (result.model.dimension_text(), budget)
    if result.model.kind != "PCA":
        parts.append(result.model.dimension_text())
    elif rule.lags:
        columns = result.model.parameters.columns
        parts.append("%d lag%s (%d columns)" % (rule.lags, "" if rule.lags == 1 else "s", columns))
    if rule.smoothing is not None:
        parts.append("statistics smoothed, EWMA λ = %g" % rule.smoothing)
    parts.append(rule.limits_text())
    if rule.persistence > 1:
        parts.append("an alarm after %d samples in a row above a limit" % rule.persistence)
    if rule.latches:
        parts.append(rule.clearing_words())
    return ", ".join(parts)


def write_chart(
    result: Any,
    path: Any,
    fault_from: Optional[int] = None,
    title: Optional[str] = None,
    method: Optional[str] = "complete",
) -> None:
    """Writes the control chart of a monitoring run at `path`, in the format of its extension
    (see `chart_format`; ValueError before anything is drawn for one matplotlib does not
    write)."""
    from matplotlib import dates

    kind = chart_format(path)
    figure = _figure(13, 8.5)
    panels = len(result.statistics)
    grid = figure.add_gridspec(panels, 2, width_ratios=(3.2, 1), hspace=0.1, wspace=0.16)
    times = _as_times(result.times)
    x = times if times is not None else np.arange(len(result))
    fault_x = None
    if fault_from is not None and 0 <= fault_from < len(result):
        fault_x = x[fault_from]
    warm = _warming_rows(result)
    axes: List[Any] = []
    for row, statistic in enumerate(result.statistics):
        ax = figure.add_subplot(grid[row, 0], sharex=axes[0] if axes else None)
        if warm:
            # Over its first 1/λ samples an average rests on few of them: it is noisier than
            # later, and climbs or falls to its level from the first statistic.
            ax.axvspan(
                x[0], x[warm - 1], color="#bbbbbb", alpha=0.25, linewidth=0, label=WARMING_LABEL
            )
        draw_statistic(ax, result, statistic, x, fault_x)
        axes.append(ax)
    for ax in axes[:-1]:
        ax.tick_params(labelbottom=False)
    if times is not None:
        locator = dates.AutoDateLocator()
        axes[-1].xaxis.set_major_locator(locator)
        axes[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
        axes[-1].set_xlabel("time")
    else:
        axes[-1].set_xlabel("sample")
    if len(result) > 1:
        axes[0].set_xlim(x[0], x[-1])
    elif times is None:
        axes[0].set_xlim(-1, 1)

    settings = _settings_line(result)
    if result.model.kind != "PCA":
        settings = textwrap.fill(settings, 110)
    shift = 0.03 * settings.count("\n")
    # One legend for the three panels, above them: the entries of every panel, once each.
    handles: Dict[str, Any] = {}
    for ax in axes:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            if not label.startswith(PHI_95_LABELS):
                handles.setdefault(label, handle)
    # Over the left panels alone, in two rows where one would reach the right panel.
    rows = 1 if len(handles) <= 4 else 2
    figure.legend(
        list(handles.values()),
        list(handles),
        loc="upper left",
        bbox_to_anchor=(0.07, 0.925 - shift),
        ncol=int(math.ceil(len(handles) / rows)),
        fontsize=9,
        frameon=False,
    )

    model = result.model
    side = figure.add_subplot(grid[:, 1])
    summary = result.summary(fault_from, method)
    if fault_from is not None:
        contributions, shown, by = (
            summary.detection_contributions,
            summary.first_detection,
            summary.first_detection_by,
        )
        heading = "at the first alarm\nfrom the fault start"
    else:
        contributions, shown, by = (
            summary.contributions,
            summary.first_alarm,
            summary.first_alarm_by,
        )
        heading = "at the first alarm"
    if contributions is not None and contributions.method == "rbc":
        heading = "Reconstruction-based contributions\n" + heading.replace("\n", " ")
    else:
        heading = "Contributions " + heading
    if contributions is not None and shown is not None:
        draw_contributions(side, contributions)
        where = "sample %d" % shown
        if times is not None:
            where += ", %s" % times[shown].strftime("%Y-%m-%d %H:%M")
        side.set_title(
            "%s\n%s (%s)" % (heading, where, ", ".join(name_of(name) for name in by)),
            fontsize=10,
        )
    else:
        side.set_axis_off()
        side.text(0.5, 0.5, "no sample above\na 99% limit", ha="center", va="center", fontsize=11)
    figure.suptitle(
        (
            title
            or "%s monitoring: %d sample%s, %d points, %s"
            % (
                model.kind if model.kind != "joint" else "Joint",
                len(result),
                "" if len(result) == 1 else "s",
                model.n,
                model.dimension_text()
                if model.kind == "PCA"
                else "%d monitors" % model.dimension
                if model.kind == "joint"
                else "%d states" % model.dimension,
            )
        )
        + "\n"
        + settings,
        fontsize=11,
        x=0.07,
        ha="left",
        linespacing=1.5,
    )
    top = 0.88 if rows == 1 else 0.855
    figure.subplots_adjust(left=0.07, right=0.98, top=top - shift, bottom=0.08)
    figure.savefig(path, format=kind)
