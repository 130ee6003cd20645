"""Control charts of long and broken runs: lines stop at gaps in time, and a run of many
samples is drawn as the band of each column of samples, keeping every peak."""

import datetime
import types

import numpy as np
import pytest

from pcatrain.monitoring import charts

START = datetime.datetime(2020, 8, 11)


def minutes(*spans):
    """Times every minute over each (first, count) span of minutes from START."""
    return [
        START + datetime.timedelta(minutes=first + step)
        for first, count in spans
        for step in range(count)
    ]


@pytest.mark.parametrize(
    "x, gaps",
    [
        (minutes((0, 50), (600, 50)), [49]),
        (minutes((0, 20), (30, 20), (45, 20)), [19]),  # a step of 11 minutes; 4 is none
        (minutes((0, 100)), []),
        (list(range(100)), []),  # sample numbers leave no gaps
    ],
)
def test_gaps_in_time_are_found(x, gaps):
    assert charts.gaps_of(x).tolist() == gaps


def test_a_line_stops_at_a_gap():
    from matplotlib.figure import Figure

    class Run:  # what a panel reads of a monitoring run
        t2 = np.arange(1.0, 101.0)
        times = minutes((0, 50), (600, 50))
        statistics = ("t2", "q", "phi")
        model = types.SimpleNamespace(
            kind="PCA", rule=types.SimpleNamespace(calibration=None, persistence=1, latches=False)
        )

        def values(self, statistic, level):
            return self.t2

        def limit(self, statistic, level):
            return 80.0

        def available(self, statistic, level):
            return True

        def alarms(self, level):
            return np.stack([self.t2 > 80.0] * 3, axis=1)

    ax = Figure().add_subplot()
    charts.draw_statistic(ax, Run(), "t2", Run.times)
    line = ax.get_lines()[0]
    y = np.asarray(line.get_ydata(), dtype=float)
    assert len(y) == 101 and np.isnan(y[50]) and not np.isnan(np.delete(y, 50)).any()


def test_the_envelope_keeps_every_column_s_extremes_and_no_column_spans_a_gap():
    rng = np.random.default_rng(2)
    x = minutes((0, 60_000), (100_000, 40_000))
    values = rng.lognormal(size=len(x))
    values[12_345] = 1e6  # a single spike among a hundred thousand samples
    at, low, median, high = charts.envelope(x, values, charts.gaps_of(x))
    assert len(at) <= charts.ENVELOPE_COLUMNS + 3
    breaks = np.flatnonzero(np.isnan(high))
    assert len(breaks) == 1 and at[breaks[0] - 1] < x[60_000] <= at[breaks[0] + 1]
    kept = ~np.isnan(high)
    assert np.nanmax(high) == 1e6 and np.nanmin(low) == values.min()
    assert (low[kept] <= median[kept]).all() and (median[kept] <= high[kept]).all()
    # The band of each column holds the samples of its rows, and only theirs.
    size = -(-len(values) // charts.ENVELOPE_COLUMNS)
    assert high[0] == values[:size].max() and low[0] == values[:size].min()


@pytest.mark.parametrize("timed", [False, True], ids=["sample numbers", "times with a gap"])
def test_a_chart_of_many_samples_is_written(tmp_path, model, new_samples, timed):
    samples = np.tile(new_samples, (40, 1))  # 12,000 samples: drawn as bands
    times = minutes((0, 6_000), (9_000, 6_000)) if timed else None
    model.monitor(samples, times=times).chart(tmp_path / "c.png", fault_from=8_000)
    assert (tmp_path / "c.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_envelope_leaves_out_rows_without_statistics():
    values = np.arange(1.0, 21.0)
    values[:2] = np.nan  # the first rows of a model of 2 lags
    x = list(range(20))
    at, low, median, high = charts.envelope(x, values, charts.gaps_of(x), columns=4)
    assert (low[0], median[0], high[0]) == (3.0, 4.0, 5.0)
    values[:5] = np.nan
    assert np.isnan(charts.envelope(x, values, charts.gaps_of(x), columns=4)[2][0])
