"""The watch's console lines of alarms: a raise with its limit and leading points, a raise
read back from a log that holds no limit, and a clearing."""

import pytest

from pcatrain.cli.watching import alarm_line
from pcatrain.live.values import CLEARED, RAISED, AlarmEvent

RAISED_AT = "2020-08-11 00:05:00"
LEADING = (("XMEAS(9)", 0.625), ("XMV(10)", 0.25))


@pytest.mark.parametrize(
    "event, line",
    [
        (
            AlarmEvent(RAISED, "q", RAISED_AT, None, 41.5, 12.25, LEADING),
            "alarm   Q   raised  2020-08-11 00:05:00  41.5 above its limit 12.25; "
            "leading: XMEAS(9) 62%, XMV(10) 25%",
        ),
        (
            AlarmEvent(RAISED, "t2", RAISED_AT, None, 30.0, None, ()),
            "alarm   T2  raised  2020-08-11 00:05:00  30 above its limit none; leading: ",
        ),
        (
            AlarmEvent(CLEARED, "phi", RAISED_AT, "2020-08-11 01:00:00", 88.0, None, LEADING),
            "alarm   phi cleared 2020-08-11 01:00:00  raised 2020-08-11 00:05:00, peak 88",
        ),
    ],
)
def test_each_alarm_is_one_console_line(event, line):
    assert alarm_line(event) == line
