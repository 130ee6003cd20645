"""Companion tools of the PCA_Train module: a simulated plant, loopback historian and
cleaning services, a default oversampler, monitoring with a trained model (`Model`, `fit`,
and `choose_lags` for dynamic models; `fit_cva` for canonical variate models; `combine` for
several models under one false-alarm budget; `load` for a monitor file of any kind),
histories read from files on Dask (`from_files`) and the `pcatrain` command line.
`install_siblings()` gives a host without them the `config` and `smote` modules that
`import PCA_Train` needs.

The subpackages, each importing only those named before it: `sim` (the simulated plant and its
services), `host` (PCA_Train's siblings, training through it and the watch on its requests),
`chunked` (history files, the Dask cluster and training on it), `monitoring` (the model and its
statistics), `stores` (the model registry and the users file, which the live monitor reads and
the commands write), `live` (the live monitor) and `cli` (the commands). All of them may import
the small shared modules `record` (the model record), `matrix` (the samples matrix: its shape,
lags and the words for samples that give no model), `table` (the table text format),
`timeutil` (time stamps), `wire` (the services' names), `atomic` (files replaced whole) and
`text` (a message as one line).
"""

from .host.sample import SAMPLE_POINTS, SAMPLE_REQUEST, sample_request
from .host.siblings import install_siblings

__all__ = [
    "SAMPLE_POINTS",
    "SAMPLE_REQUEST",
    "Model",
    "choose_lags",
    "combine",
    "fit",
    "fit_cva",
    "from_files",
    "install_siblings",
    "load",
    "sample_request",
]


def _installed_version():
    # The version of the installed distribution, which pyproject.toml states.
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("PCA_Train")
    except PackageNotFoundError:  # a source tree that was never installed
        return "0+unknown"


__version__ = _installed_version()


def from_files(pattern, points=None, **options):
    """The samples of a directory of history files as a row-chunked Dask array; see
    `pcatrain.chunked.files.from_files`."""
    from .chunked.files import from_files as read

    return read(pattern, points, **options)


def __dir__():
    # The lazy names (the monitoring half's) beside those already loaded.
    return sorted(set(globals()) | set(__all__))


def __getattr__(name):
    # The monitoring half loads numpy and the native statistics: only when asked for.
    if name in ("Model", "fit"):
        from .monitoring import model

        return getattr(model, name)
    if name == "fit_cva":
        from .monitoring.canonical import fit_cva

        return fit_cva
    if name == "combine":
        from .monitoring.joint import combine

        return combine
    if name == "load":
        from .monitoring.loading import load

        return load
    if name == "choose_lags":
        from .monitoring.lags import choose_lags

        return choose_lags
    raise AttributeError("module 'pcatrain' has no attribute %r" % (name,))
