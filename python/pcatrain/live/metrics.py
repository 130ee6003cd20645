"""The watch's numbers for the plant's monitoring systems, in the Prometheus text format."""

import datetime
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

from ..monitoring.statistics import PCA_STATISTICS, name_of
from ..record import LEVELS
from ..timeutil import STAMP_FORMAT
from .engine import Step
from .sinks import Poll, Sink
from .values import RAISED, Outage


class Families:
    """The metric families of a watch, in one registry: those of a watch of one model, or of
    a site, every series then labelled with its unit (`unit=True`)."""

    def __init__(self, unit: bool = False) -> None:
        from prometheus_client import CollectorRegistry, Counter, Gauge

        self.registry = CollectorRegistry(auto_describe=True)
        self.by_unit = unit
        first = ["unit"] if unit else []

        def made(kind: Any, name: str, text: str, labels: Sequence[str] = ()) -> Any:
            return kind(name, text, first + list(labels), registry=self.registry)

        self._made = made
        self._gauge = Gauge
        self.limit = made(
            Gauge,
            "pcatrain_limit",
            "the model's limit of a statistic at a level",
            ["statistic", "level"],
        )
        # statistic -> the gauge of its last value, made for the first model that has it (the
        # units of a site may be models of other statistics)
        self.value: Dict[str, Any] = {}
        self.raised = made(
            Counter,
            "pcatrain_alarms_raised",
            "alarms raised since the watch started, per statistic",
            ["statistic"],
        )
        self.samples = made(Counter, "pcatrain_samples", "samples logged since the watch started")
        self.missing = made(
            Counter,
            "pcatrain_missing_samples",
            "samples logged as missing (a point not a finite number)",
        )
        self.last = made(
            Gauge,
            "pcatrain_last_sample_timestamp_seconds",
            "the time of the last sample, its stamp read in local time (Unix seconds)",
        )
        self.up = made(
            Gauge, "pcatrain_historian_up", "1 while the historian answers, 0 in an outage"
        )
        if unit:
            self.running = made(
                Gauge, "pcatrain_unit_running", "1 while the unit runs, 0 while it is stopped"
            )
            self.version = made(
                Gauge,
                "pcatrain_model_version",
                "the registry's version of the unit's model in force (NaN: a model file)",
            )

    def value_of(self, statistic: str) -> Any:
        """The gauge of a statistic's last value."""
        if statistic not in self.value:
            self.value[statistic] = self._made(
                self._gauge,
                "pcatrain_%s" % statistic,
                "%s of the last sample (NaN when it is missing)" % name_of(statistic),
            )
        return self.value[statistic]

    def text(self) -> Tuple[str, bytes]:
        """(content type, body) of the metrics."""
        from prometheus_client import CONTENT_TYPE_LATEST, generate_latest

        return CONTENT_TYPE_LATEST, generate_latest(self.registry)


class Metrics(Sink):
    """Gauges of the last sample's statistics (T², Q and φ of a PCA model, `statistics` in
    the model's order) and of their limits, a counter of the alarms raised per statistic, the
    time of the last sample and whether the historian answers; of one unit of a site (`unit`,
    in the site's `families`), or of a watch of one model."""

    def __init__(
        self,
        limits: Mapping[Tuple[str, int], Optional[float]],
        families: Optional[Families] = None,
        unit: Optional[str] = None,
        statistics: Sequence[str] = PCA_STATISTICS,
    ) -> None:
        self.families = families or Families(unit is not None)
        self.registry = self.families.registry
        self._unit = () if unit is None else (unit,)
        self.statistics = tuple(statistics)
        families = self.families
        self.value = {s: self._child(families.value_of(s)) for s in self.statistics}
        for gauge in self.value.values():
            gauge.set(float("nan"))
        self.set_limits(limits)
        for statistic in self.statistics:
            self._child(families.raised, statistic)
        self.samples = self._child(families.samples)
        self.missing = self._child(families.missing)
        self.last = self._child(families.last)
        self.up = self._child(families.up)
        self.up.set(1)
        if unit is not None:
            self.set_running(True)
            self.set_version(None)

    def _child(self, family: Any, *labels: str) -> Any:
        labels = self._unit + labels
        return family.labels(*labels) if labels else family

    def set_limits(self, limits: Mapping[Tuple[str, int], Optional[float]]) -> None:
        """The limits in force (of the version a unit has taken up)."""
        for statistic in self.statistics:
            for level in LEVELS:
                known = limits.get((statistic, level))
                self._child(self.families.limit, statistic, str(level)).set(
                    float("nan") if known is None else known
                )

    def set_version(self, version: Optional[int]) -> None:
        if self._unit:
            self._child(self.families.version).set(float("nan") if version is None else version)

    def set_running(self, running: bool) -> None:
        if self._unit:
            self._child(self.families.running).set(1 if running else 0)

    def polled(self, poll: Poll) -> None:
        self.record(poll.step)

    def outage_began(self, outage: Outage) -> None:
        self.up.set(0)

    def outage_ended(self, outage: Outage) -> None:
        self.up.set(1)

    def record(self, step: Step) -> None:
        """Counts a poll's `Step` and its events."""
        if not len(step):
            return
        for statistic in self.statistics:
            self.value[statistic].set(float(step.values[statistic][-1]))
        self.samples.inc(len(step))
        self.missing.inc(int(step.missing.sum()))
        for event in step.events:
            if event.kind == RAISED:
                self._child(self.families.raised, event.statistic).inc()
        moment = datetime.datetime.strptime(step.times[-1], STAMP_FORMAT)
        self.last.set(moment.timestamp())

    def text(self) -> Tuple[str, bytes]:
        """(content type, body) of the metrics (of the whole site, for a site's unit)."""
        return self.families.text()
