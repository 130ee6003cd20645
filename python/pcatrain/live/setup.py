"""What the live monitor needs beyond the package's own dependencies: the `live` extra, with
`prometheus_client` for the metrics every watch keeps and `plotly` for the dashboard's charting
library. Both are imported only when a watch runs, so the rest of the package works without
them; `require_live` names the extra and the way to install it before anything starts.
"""

import importlib

INSTALL_HINT = "pip install '.[live]' in the PCA_Train source folder"


class LiveUnavailable(ImportError):
    """A package of the `live` extra cannot be imported in this environment."""


def require_live(what: str = "the live watch", dashboard: bool = True) -> None:
    """LiveUnavailable, naming `what`, the missing package and the way to install the extra,
    unless prometheus_client (and plotly, for a `dashboard`) can be imported."""
    for name in ("prometheus_client",) + (("plotly",) if dashboard else ()):
        try:
            importlib.import_module(name)
        except ImportError:
            raise LiveUnavailable(
                "%s needs the live extra (%s): the package %s is missing"
                % (what, INSTALL_HINT, name)
            ) from None
