"""A joint monitor: several models of the same points, each alarming on one of its
statistics, under one false-alarm budget.

    joint = pcatrain.combine(
        [pcatrain.fit(d00, components=70, lags=2).configured(smoothing=0.03),
         pcatrain.fit_cva(d00, past=3, future=3)],
        alarm_on=["q", "tr2"],
    ).calibrate(normal, false_alarms=0.01)
    result = joint.monitor(samples)
    result.alarm                  # m booleans: any member's statistic alarming under its rule
    result.members[1].tr2         # each member's own statistics

Calibration sets the 99% limit of every member's statistic at one common quantile level,
chosen so that the joint alarm is at most α of the calibration samples
(`pcatrain.monitoring.budget`). The joint's statistics are those the members alarm on, named
by the statistic, or by the member's kind and the statistic (`"pca_q"`) where two members
alarm on statistics of one name. Its monitor file ("pcatrain joint monitor") holds every
member's own monitor file.
"""

import dataclasses
import json
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple

import numpy as np

from ..atomic import replace_file
from ..record import LEVELS
from .budget import (
    Member,
    budget_level,
    check_count,
    check_false_alarms,
    runs_of,
    sampling_interval,
    split_runs,
    validation_of,
    warn_over_budget,
)
from .calibration import Calibration, Validation
from .results import Contributions, Results, sample_index
from .settings import Rule, RuleState
from .statistics import check_alarm_on, name_of
from .summary import Summary, alarm_counts

FORMAT = "pcatrain joint monitor"
VERSION = 1


def _refuse(why: str) -> NoReturn:
    raise ValueError("not a joint monitor file: %s" % why)


def _names(members: Sequence[Any], alarm_on: Sequence[str]) -> Tuple[str, ...]:
    """The joint's statistic names: the statistics, qualified by kind (and number) where two
    members alarm on statistics of one name."""
    if len(set(alarm_on)) == len(alarm_on):
        return tuple(alarm_on)
    names = ["%s_%s" % (member.kind.lower(), name) for member, name in zip(members, alarm_on)]
    if len(set(names)) != len(names):
        names = [
            "%s%d_%s" % (m.kind.lower(), i + 1, s)
            for i, (m, s) in enumerate(zip(members, alarm_on))
        ]
    return tuple(names)


@dataclass(frozen=True, eq=False)
class JointModel:
    """Models of the same points (`members`), each alarming on one statistic (`alarm_on`, one
    name per member), and the joint calibration (`calibration`: a `Calibration` of the
    joint's statistics, its false-alarm budget and validation, or None). Made by `combine`;
    the members are checked when the joint is made (ValueError)."""

    members: Tuple[Any, ...]
    alarm_on: Tuple[str, ...]
    calibration: Optional[Calibration] = None
    statistics: Tuple[str, ...] = field(init=False)
    kind = "joint"

    def __post_init__(self) -> None:
        from .base import MonitorModel

        members = tuple(self.members)
        if not members:
            raise ValueError("combine takes one model or more, not none")
        for member in members:
            if not isinstance(member, MonitorModel):
                raise TypeError("the members are monitoring models, not %r" % (member,))
        alarm_on = (self.alarm_on,) if isinstance(self.alarm_on, str) else tuple(self.alarm_on)
        if len(alarm_on) != len(members):
            raise ValueError(
                "alarm_on names %d statistics for %d models: one statistic per model"
                % (len(alarm_on), len(members))
            )
        for member, statistic in zip(members, alarm_on):
            check_alarm_on((statistic,), member.statistics)
        first = members[0]
        for number, member in enumerate(members[1:], 2):
            if member.n != first.n:
                raise ValueError(
                    "the members are models of different points: model 1 has %d points, "
                    "model %d has %d" % (first.n, number, member.n)
                )
            if (
                member.points is not None
                and first.points is not None
                and member.points != first.points
            ):
                apart = next(
                    i for i, (a, b) in enumerate(zip(first.points, member.points)) if a != b
                )
                raise ValueError(
                    "the members are models of different points: point %d is %s in model 1 "
                    "and %s in model %d"
                    % (apart + 1, first.points[apart], member.points[apart], number)
                )
        object.__setattr__(self, "members", members)
        object.__setattr__(self, "alarm_on", alarm_on)
        object.__setattr__(self, "statistics", _names(members, alarm_on))

    # --- what a summary and a chart read of a model -------------------------------------------

    @property
    def n(self) -> int:
        return self.members[0].n

    @property
    def points(self) -> Optional[Tuple[str, ...]]:
        for member in self.members:
            if member.points is not None:
                return member.points
        return None

    def point_names(self) -> List[str]:
        return self.members[0].replace(points=self.points).point_names()

    @property
    def memory(self) -> int:
        return max(member.memory for member in self.members)

    @property
    def dimension(self) -> int:
        return len(self.members)

    def dimension_text(self) -> str:
        return "joint of %s" % " and ".join(
            "%s (%s) on %s" % (member.kind, _short(member), name_of(statistic))
            for member, statistic in zip(self.members, self.alarm_on)
        )

    @property
    def limits(self) -> Mapping[Tuple[str, int], Optional[float]]:
        """(joint statistic, level) -> the member's limit in force."""
        return {
            (name, level): member.limits[(statistic, level)]
            for name, member, statistic in zip(self.statistics, self.members, self.alarm_on)
            for level in LEVELS
        }

    @property
    def rule(self) -> Rule:
        """The joint's rule as a summary shows it: the calibration, and the members'
        persistence, off-delay and deadband where they share one."""

        def shared(name: str, otherwise: Any) -> Any:
            values = {getattr(member.rule, name) for member in self.members}
            return values.pop() if len(values) == 1 else otherwise

        return Rule(
            persistence=shared("persistence", 1),
            calibration=self.calibration,
            alarm_on=self.statistics,
            off_delay=shared("off_delay", 1),
            deadband=shared("deadband", 0.0),
        )

    def replace(self, points: Optional[Sequence[str]] = None) -> "JointModel":
        """The joint with every member's points named `points` (None: as they are)."""
        if points is None:
            return self
        members = tuple(member.replace(points=tuple(points)) for member in self.members)
        return JointModel(members, self.alarm_on, self.calibration)

    def member_of(self, statistic: str) -> Tuple[int, str]:
        """(member, its statistic) of a joint statistic's name."""
        index = self.statistics.index(statistic)
        return index, self.alarm_on[index]

    # --- calibration ------------------------------------------------------------------------

    def calibrate(
        self,
        normal: Any,
        false_alarms: float = 0.01,
        *,
        validate: Any = None,
        interval: Optional[float] = None,
    ) -> "JointModel":
        """The joint with every member's 99% limit of its statistic at one common quantile
        level, at which the joint alarm (any member's statistic alarming under its alarm
        rule) is at most `false_alarms` α of the calibration samples; the members' other
        limits are their 0.95 and 0.99 quantiles. Each member keeps its smoothing and
        persistence. `normal` and `validate` are as `Model.calibrate` takes them (one run or
        a list of runs; a share held out at the end of each run, or runs of their own).
        ValueError for an α outside (0, 0.5) and for too few normal samples."""
        alpha = check_false_alarms(false_alarms)
        if alpha is None:
            raise ValueError("a joint monitor is calibrated for a false-alarm budget: give one")
        members = [
            model.replace(alarm_on=(statistic,), calibration=None)
            for model, statistic in zip(self.members, self.alarm_on)
        ]
        first = members[0]
        runs, held_out = split_runs(
            runs_of(normal, first.n, self.points), validate, first.n, self.points
        )
        parts = [
            Member(model, (statistic,), runs) for model, statistic in zip(members, self.alarm_on)
        ]
        counts = []
        for part in parts:
            count = sum(int(part.measured(run).sum()) for run in range(len(runs)))
            check_count(count, sum(len(run.samples) for run in runs), part.model.memory)
            counts.append(count)
        probability, achieved, limits = budget_level(parts, alpha, "quantile")
        calibrated = []
        for model, statistic, count, member_limits in zip(members, self.alarm_on, counts, limits):
            calibration = Calibration(
                "quantile",
                count,
                member_limits,
                runs=len(runs),
                false_alarms=alpha,
                alarm_on=(statistic,),
                probability=probability,
                achieved=achieved,
            )
            calibrated.append(model.replace(calibration=calibration))
        joint_limits = {
            (name, level): limit[(statistic, level)]
            for name, statistic, limit in zip(self.statistics, self.alarm_on, limits)
            for level in LEVELS
        }
        joint = Calibration(
            "quantile",
            min(counts),
            joint_limits,
            runs=len(runs),
            false_alarms=alpha,
            alarm_on=self.statistics,
            probability=probability,
            achieved=achieved,
        )
        if held_out:
            names = [
                (name, i, s) for i, (name, s) in enumerate(zip(self.statistics, self.alarm_on))
            ]
            validation = validation_of(
                calibrated, names, held_out, sampling_interval(held_out, interval), alpha
            )
            joint = dataclasses.replace(joint, validation=validation)
            warn_over_budget(validation)
        return JointModel(tuple(calibrated), self.alarm_on, joint)

    # --- monitoring -------------------------------------------------------------------------

    def monitor(self, X: Any, times: Optional[Sequence[Any]] = None) -> "JointMonitoring":
        """Every member's statistics of the samples X (see `Model.monitor`), with the joint
        alarm."""
        return JointMonitoring(self, [member.monitor(X, times) for member in self.members])

    def stream(self, state: Any = None) -> "JointStream":
        """A stream of samples under every member (see `Stream`), from its start or from the
        `state` an earlier stream of this joint gave (a `JointStreamState`, or its `to_dict`
        object)."""
        return JointStream(self, state)

    # --- the monitor file -------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        from .files import calibration_dict

        return {
            "format": FORMAT,
            "version": VERSION,
            "alarm_on": list(self.alarm_on),
            "calibration": calibration_dict(self.calibration),
            "members": [member.monitor_file().to_dict() for member in self.members],
        }

    def to_text(self) -> str:
        return json.dumps(self.to_dict(), indent=1, allow_nan=False)

    def save(self, path: Any) -> None:
        """Writes the joint monitor file to `path`, through a new file renamed over it."""
        replace_file(path, self.to_text() + "\n")

    @classmethod
    def from_dict(cls, content: Mapping[str, Any]) -> "JointModel":
        from .files import calibration_of
        from .loading import model_of_dict

        if content.get("format") != FORMAT:
            _refuse("its format is %r, not %r" % (content.get("format"), FORMAT))
        if content.get("version") != VERSION:
            _refuse(
                "version %r, where this pcatrain reads version %d"
                % (content.get("version"), VERSION)
            )
        members = content.get("members")
        alarm_on = content.get("alarm_on")
        if not isinstance(members, list) or not all(isinstance(m, dict) for m in members):
            _refuse("its members are not a list of monitor files")
        if not isinstance(alarm_on, list) or not all(isinstance(s, str) for s in alarm_on):
            _refuse("its alarm_on is not a list of statistics")
        models = tuple(model_of_dict(member) for member in members)
        joint = cls(models, tuple(alarm_on))
        calibration = calibration_of(content.get("calibration"), joint.statistics)
        return cls(models, tuple(alarm_on), calibration)

    @classmethod
    def load(cls, path: Any) -> "JointModel":
        with open(path, encoding="utf-8") as handle:
            content = json.loads(handle.read())
        if not isinstance(content, dict):
            _refuse("not a JSON object")
        return cls.from_dict(content)

    def __repr__(self) -> str:
        return "JointModel(%s%s)" % (
            ", ".join(
                "%r on %s" % (member, statistic)
                for member, statistic in zip(self.members, self.alarm_on)
            ),
            ", calibrated" if self.calibration is not None else "",
        )


def _short(model: Any) -> str:
    text = model.dimension_text()
    text = text[len("CVA, ") :] if text.startswith("CVA, ") else text
    rule = model.rule.describe()
    return text + (", " + rule if rule else "")


def combine(models: Sequence[Any], alarm_on: Sequence[str]) -> JointModel:
    """A joint monitor of `models` of the same points, each alarming on its statistic of
    `alarm_on` (one name per model: "q", "tr2", ...); see `JointModel`. ValueError for models
    of different points and for a statistic a model does not have."""
    return JointModel(tuple(models), tuple([alarm_on] if isinstance(alarm_on, str) else alarm_on))


class JointMonitoring(Results):
    """Every member's statistics of the same samples (`members`, each a member's result) and
    the joint's: `statistics` (the statistic each member alarms on, named as the joint
    names them), `alarms(level)` (one column each: the member's alarms of it under its rule)
    and `alarm` (m booleans: any of them). `contributions(i)` are those of the member that
    alarmed at sample i."""

    default_method = None

    def __init__(self, joint: JointModel, members: Sequence[Any]) -> None:
        values = {
            name: getattr(result, statistic)
            for name, statistic, result in zip(joint.statistics, joint.alarm_on, members)
        }
        super().__init__(joint, values, members[0].times)
        self.members = list(members)

    def __len__(self) -> int:
        return len(self.members[0])

    def values(self, statistic: str, level: int = 99) -> Any:
        member, own = self.model.member_of(statistic)
        return self.members[member].values(own, level)

    def available(self, statistic: str, level: int = 99) -> bool:
        member, own = self.model.member_of(statistic)
        return self.members[member].available(own, level)

    def exceedances(self, level: int = 99) -> Any:
        return self._columns("exceedances", level)

    def alarms(self, level: int = 99, persistence: Optional[int] = None) -> Any:
        """m × members: each member's alarms of its statistic at the level under its rule
        (or with `persistence` k for all)."""
        return self._columns("alarms", level, persistence)

    def _columns(self, kind: str, level: int, *extra: Any) -> np.ndarray:
        columns = []
        for result, statistic in zip(self.members, self.model.alarm_on):
            table = np.asarray(getattr(result, kind)(level, *extra))
            columns.append(table[:, result.statistics.index(statistic)])
        return np.column_stack(columns)

    def trailing_rule(self) -> Dict[int, RuleState]:
        raise TypeError("a joint monitor's stream carries each member's own alarm rule")

    def contributions(self, i: int, method: Optional[str] = None) -> Contributions:
        """The contributions at sample i of the member that alarmed there (the first in
        order), or, where none did, of the member whose statistic is the largest share of its
        99% limit; `method` is that member's (None: its usual one)."""
        i = sample_index(i, len(self))
        alarms = self.alarms(99)[i]
        if alarms.any():
            member = int(np.flatnonzero(alarms)[0])
        else:
            ratios = []
            for name in self.statistics:
                limit = self.limit(name)
                value = float(self.values(name)[i])
                ratios.append(value / limit if limit and np.isfinite(value) else -1.0)
            member = int(np.argmax(ratios))
        return self.members[member].contributions(i, method)

    def summary(self, fault_from: Optional[int] = None, method: Optional[str] = None) -> Summary:
        """The summary of the joint statistics and alarm (see `Summary`); each member's own
        is `members[j].summary()`."""
        if fault_from is not None:
            fault_from = int(fault_from)
            if not 0 <= fault_from <= len(self):
                raise ValueError(
                    "the fault start %d is outside the %d samples" % (fault_from, len(self))
                )
        return Summary(
            self,
            alarm_counts(self, 0, fault_from),
            lambda row: self.contributions(row, method),
            fault_from,
        )

    def chart(
        self,
        path: Any,
        fault_from: Optional[int] = None,
        title: Optional[str] = None,
        method: Optional[str] = None,
    ) -> None:
        """Writes the control chart of the joint statistics (see
        `pcatrain.monitoring.charts.write_chart`)."""
        from .charts import write_chart

        write_chart(self, path, fault_from=fault_from, title=title, method=method)


@dataclass(frozen=True)
class JointStreamState:
    """What a joint monitor's stream carries from push to push: each member's `StreamState`."""

    members: Tuple[Any, ...]

    def to_dict(self) -> Dict[str, Any]:
        return {"members": [state.to_dict() for state in self.members]}

    @classmethod
    def from_dict(cls, content: Any) -> "JointStreamState":
        from .stream import StateRefused, StreamState

        members = content.get("members") if isinstance(content, Mapping) else None
        if not isinstance(members, list) or not members:
            raise StateRefused("it holds no state of each member")
        return cls(tuple(StreamState.from_dict(state) for state in members))


class JointStream:
    """Pushes of consecutive samples under every member of a joint monitor: `push` gives the
    `JointMonitoring` of those rows, exactly as `monitor` gives them for all the rows at
    once; `state` is the plain JSON object from which `joint.stream(state=...)` resumes."""

    def __init__(self, joint: JointModel, state: Any = None) -> None:
        self.joint = joint
        states: List[Any] = [None] * len(joint.members)
        if isinstance(state, JointStreamState):
            state = {"members": list(state.members)}
        if state is not None:
            given = state.get("members") if isinstance(state, Mapping) else None
            if not isinstance(given, list) or len(given) != len(joint.members):
                raise ValueError(
                    "not a stream state of this joint monitor: it holds no state for each of "
                    "its %d members" % len(joint.members)
                )
            states = given
        self.streams = [member.stream(s) for member, s in zip(joint.members, states)]

    @property
    def seen(self) -> int:
        return self.streams[0].seen

    def push(self, samples: Any, times: Optional[Sequence[Any]] = None) -> JointMonitoring:
        """The `JointMonitoring` of the next samples. A push that fails for one member leaves
        every member's stream as it was."""
        saved = [stream.state for stream in self.streams]
        try:
            results = [stream.push(samples, times) for stream in self.streams]
        except Exception:
            self.streams = [
                member.stream(state) for member, state in zip(self.joint.members, saved)
            ]
            raise
        return JointMonitoring(self.joint, results)

    def restart_lags(self) -> None:
        """Ends every member's run of lags (or of its past), as `Stream.restart_lags`."""
        for stream in self.streams:
            stream.restart_lags()

    @property
    def state(self) -> JointStreamState:
        """Each member's stream state (`to_dict` gives the plain JSON object)."""
        return JointStreamState(tuple(stream.state for stream in self.streams))


__all__ = ["JointModel", "JointMonitoring", "JointStream", "Validation", "combine"]
