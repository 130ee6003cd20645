"""A site file: the units of a plant watched by one `pcatrain watch --site SITE.toml`.

    zorv = "127.0.0.2"          # the historian's host (as --zorv)
    interval = 10000            # the sampling interval in ms, whole seconds (as --interval)

    [[unit]]
    name = "reactor"            # 1 to 64 letters, digits, '.', '_', '-': its log is DIR/NAME/
    points = ["FI101.PV", "TI201.PV", "TI202.PV"]
    model = "reactor_monitor.json"   # a record or monitor file, beside the site file
    lags = 2                    # and the single watch's options: lags, smoothing, persistence

    [[unit]]
    name = "column"
    points = "FI103.PV,TI203.PV"
    registry = "models"         # a model registry: the unit follows its promoted version,
    version = 3                 # or this one, pinned

Paths are read beside the site file. Every failure is a UsageError of one line naming the
file, the unit and the field.
"""

import os
import sys
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .common import UsageError

TOP_FIELDS = ("zorv", "interval", "unit")
UNIT_FIELDS = (
    "name",
    "points",
    "model",
    "registry",
    "version",
    "lags",
    "smoothing",
    "persistence",
)


def _toml() -> Any:
    if sys.version_info >= (3, 11):
        import tomllib

        return tomllib
    import tomli

    return tomli


class SiteFile:
    """A site file read: its `path`, the historian's host (`zorv`, None when the file names
    none), the `interval` in ms (None when it names none) and the `units` (`UnitConfig`s, each
    with its log in `state`/NAME/)."""

    def __init__(
        self, path: str, zorv: Optional[str], interval: Optional[int], units: List[Any]
    ) -> None:
        self.path = path
        self.zorv = zorv
        self.interval = interval
        self.units = units


def _refuse(path: str, where: str, field: str, why: str) -> UsageError:
    return UsageError("%s: %s%s: %s" % (path, where, field, why))


def read_site(path: str, state: str) -> SiteFile:
    """The site file at `path`, its units' logs under the folder `state`."""
    try:
        with open(path, "rb") as handle:
            data = _toml().load(handle)
    except OSError as error:
        raise UsageError("cannot read the site %s: %s" % (path, error.strerror or error)) from None
    except ValueError as error:  # tomllib.TOMLDecodeError, and text that is not UTF-8
        raise UsageError("%s: not a TOML file: %s" % (path, error)) from None
    unknown = [key for key in data if key not in TOP_FIELDS]
    if unknown:
        raise _refuse(path, "", unknown[0], "not a field of a site (%s)" % ", ".join(TOP_FIELDS))
    zorv = data.get("zorv")
    if zorv is not None:
        from .options import host_name

        try:
            host_name(zorv) if isinstance(zorv, str) else host_name("")
        except Exception:
            raise _refuse(path, "", "zorv", "%r is not a host alone" % (zorv,)) from None
    interval = data.get("interval")
    if interval is not None and (
        isinstance(interval, bool)
        or not isinstance(interval, int)
        or interval < 1000
        or interval % 1000
    ):
        raise _refuse(
            path, "", "interval", "%r is not a whole number of seconds in ms" % (interval,)
        )
    tables = data.get("unit")
    if not isinstance(tables, list) or not tables or not all(isinstance(t, dict) for t in tables):
        raise _refuse(path, "", "unit", "the site names no [[unit]] table")
    folder = os.path.dirname(os.path.abspath(path))
    seen: Dict[str, int] = {}
    units = []
    for number, table in enumerate(tables, 1):
        name = table.get("name")
        where = "unit %d: " % number if not isinstance(name, str) else "unit %s: " % name
        if name is None:
            raise _refuse(path, where, "name", "missing")
        from ..stores.registry import RegistryError, check_unit

        try:
            check_unit(name)
        except RegistryError as error:
            raise _refuse(path, where, "name", str(error)) from None
        if name in seen:
            raise _refuse(
                path, where, "name", "units %d and %d have this name" % (seen[name], number)
            )
        seen[name] = number
        units.append(_unit(path, where, folder, table, os.path.join(state, name)))
    return SiteFile(path, zorv, interval, units)


def _field(path: str, where: str, table: Mapping[str, Any], key: str, kinds: Any) -> Any:
    value = table.get(key)
    if value is not None and (isinstance(value, bool) or not isinstance(value, kinds)):
        raise _refuse(path, where, key, "%r is not %s" % (value, _kind_words(kinds)))
    return value


def _kind_words(kinds: Any) -> str:
    if kinds is str:
        return "text"
    if kinds is int:
        return "a whole number"
    return "a number"


def _points(path: str, where: str, table: Mapping[str, Any]) -> Tuple[str, ...]:
    import argparse

    from .options import point_list

    value = table.get("points")
    if value is None:
        raise _refuse(path, where, "points", "missing")
    if isinstance(value, list) and all(isinstance(point, str) for point in value):
        value = ",".join(value)
    if not isinstance(value, str):
        raise _refuse(path, where, "points", "%r is not a list of point names" % (value,))
    try:
        return tuple(point_list(value))
    except argparse.ArgumentTypeError as error:
        raise _refuse(path, where, "points", str(error)) from None


def _option(path: str, where: str, table: Mapping[str, Any], key: str, check: Any) -> Any:
    """A per-model option checked as its command-line option is."""
    import argparse

    value = _field(path, where, table, key, (int, float) if key == "smoothing" else int)
    if value is None:
        return None
    try:
        return check(str(value))
    except argparse.ArgumentTypeError as error:
        raise _refuse(path, where, key, str(error)) from None


def _unit(path: str, where: str, folder: str, table: Mapping[str, Any], state: str) -> Any:
    from ..live.values import Follow, UnitConfig
    from .options import lag_count, persistence_count, smoothing_weight

    unknown = [key for key in table if key not in UNIT_FIELDS]
    if unknown:
        raise _refuse(
            path, where, unknown[0], "not a field of a unit (%s)" % ", ".join(UNIT_FIELDS)
        )
    name = table["name"]
    points = _points(path, where, table)
    model_path = _field(path, where, table, "model", str)
    registry = _field(path, where, table, "registry", str)
    if (model_path is None) == (registry is None):
        raise _refuse(path, where, "model", "give either a model file or a registry, one of them")
    lags = _option(path, where, table, "lags", lag_count)
    smoothing = _option(path, where, table, "smoothing", smoothing_weight)
    persistence = _option(path, where, table, "persistence", persistence_count)
    version = _field(path, where, table, "version", int)
    if model_path is not None:
        if version is not None:
            raise _refuse(path, where, "version", "a model file has no versions; give a registry")
        return _model_unit(path, where, os.path.join(folder, model_path), table, state, points)
    if lags is not None:
        raise _refuse(path, where, "lags", "a registry's versions carry their own lags")
    from ..live.site import VersionError, version_model, version_name
    from ..stores.registry import Registry, RegistryError

    follow = Follow(os.path.join(folder, registry), name, version, smoothing, persistence)
    try:
        opened = Registry(follow.registry)
    except RegistryError as error:
        raise _refuse(path, where, "registry", str(error)) from None
    try:
        model, text, number = version_model(opened, follow, points)
    except VersionError as error:
        raise _refuse(path, where, error.field, str(error)) from None
    return UnitConfig(
        model, version_name(follow, number), text, points, state, name, follow, number
    )


def _model_unit(
    path: str,
    where: str,
    model_path: str,
    table: Mapping[str, Any],
    state: str,
    points: Tuple[str, ...],
) -> Any:
    from ..live.values import UnitConfig
    from .inputs import read_model
    from .options import lag_count, persistence_count, smoothing_weight

    options = {
        "lags": _option(path, where, table, "lags", lag_count),
        "smoothing": _option(path, where, table, "smoothing", smoothing_weight),
        "persistence": _option(path, where, table, "persistence", persistence_count),
    }
    try:
        with open(model_path, encoding="utf-8") as handle:
            text = handle.read().strip()
        model = read_model(model_path, kept=False, **options)
    except OSError as error:
        raise _refuse(path, where, "model", "%s: %s" % (model_path, error.strerror)) from None
    except UsageError as error:
        raise _refuse(path, where, "model", str(error)) from None
    try:
        model = model.replace(points=points)
        return UnitConfig(model, os.path.basename(model_path), text, points, state, table["name"])
    except ValueError as error:
        raise _refuse(path, where, "points", str(error)) from None
