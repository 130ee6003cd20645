"""What the worker processes of a local cluster load when they start (a Dask worker preload).

Ctrl-C in a terminal interrupts the whole foreground process group, the local cluster's
worker processes with the command. The command stops its workers itself; a worker that took
the interrupt would die with a traceback of its own and lose its results first. The workers
are started with the interrupt ignored; a worker started again later by its nanny (after it
ran out of memory, say) ignores it from here on.
"""

import signal


def dask_setup(worker):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
