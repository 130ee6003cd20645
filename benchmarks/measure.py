"""What every benchmark shares: the module imported with stand-in siblings, this process's
resident size and its peak, and the texts of sizes and times."""

import sys
import types


class BenchmarkError(Exception):
    """The module cannot be benchmarked; carries the exit status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def load_module():
    """Imports PCA_Train with small host siblings in place of the plant's modules."""
    config = types.ModuleType("config")
    config._ZORV_IP = "127.0.0.1"
    config._CLEAN_IP = "127.0.0.1:9001"
    smote = types.ModuleType("smote")
    smote.smote = lambda data, *lists: (data,)
    sys.modules.setdefault("config", config)
    sys.modules.setdefault("smote", smote)
    try:
        import PCA_Train
    except ImportError as error:
        raise BenchmarkError(
            "PCA_Train cannot be imported (%s); install the package first" % error, 2
        ) from None
    return PCA_Train


def proc_status():
    """This process's resident size (VmRSS) and its peak (VmHWM), in bytes."""
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0]) * 1024
    return values


def reset_peak():
    """Resets this process's peak resident size to its current one; returns `proc_status()`."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    return proc_status()


def size_text(size):
    return "{:,}x{}".format(*size)


def seconds_text(t):
    if t < 1e-3:
        return "%.1f us" % (t * 1e6)
    if t < 1.0:
        return "%.2f ms" % (t * 1e3)
    return "%.3f s" % t
