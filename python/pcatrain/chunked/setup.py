"""What training and monitoring on Dask need: Python 3.10 or newer and the `dask` extra.

`dask` and `distributed` are imported only here, and only when a Dask feature is used, so the
rest of the package works without them.
"""

import sys
from typing import Any

MINIMUM_PYTHON = (3, 10)
INSTALL_HINT = "pip install '.[dask]' in the PCA_Train source folder"


class DaskUnavailable(ImportError):
    """Dask, its distributed scheduler or pyarrow cannot be used on this interpreter."""


def require_dask(what: str = "training on Dask") -> Any:
    """Imports `dask.array` and `distributed` and returns `dask`; DaskUnavailable, naming
    `what` and the way to install the extra, when this Python or this environment cannot."""
    if sys.version_info < MINIMUM_PYTHON:
        raise DaskUnavailable(
            "%s needs Python %d.%d or newer with the dask extra (%s); this is Python %d.%d"
            % (what, *MINIMUM_PYTHON, INSTALL_HINT, *sys.version_info[:2])
        )
    try:
        import dask
        import dask.array  # noqa: F401
        import distributed  # noqa: F401
    except ImportError as error:
        raise DaskUnavailable(
            "%s needs the dask extra (%s): %s" % (what, INSTALL_HINT, error)
        ) from None
    return dask


def is_dask_collection(value: object) -> bool:
    """Whether `value` is a Dask collection, judged without importing Dask."""
    module = type(value).__module__ or ""
    return (module == "dask" or module.startswith("dask.")) and hasattr(value, "__dask_graph__")
