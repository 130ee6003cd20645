"""Shared fixtures: the host's sibling modules and the imported module."""

import signal
import sys
from pathlib import Path

import numpy
import pytest
import scipy

from tests.support.siblings import ADDRESSES, make_siblings

DATA_DIR = Path(__file__).resolve().parents[2] / "shared" / "data"


def pytest_configure(config):
    # A suite started in the background of a non-interactive shell inherits SIGINT ignored, and
    # so would every command it starts; the tests of Ctrl-C need it delivered.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_report_header(config):
    # Where the module is found, without importing it: it needs a host's `config` and `smote`
    # siblings, which the tests give it (tests/support/siblings.py), none of them at this point.
    import importlib.util

    found = importlib.util.find_spec("PCA_Train")
    where = "not found" if found is None else "from %s" % (found.origin or "its package")
    return (
        f"numpy {numpy.__version__}, scipy {scipy.__version__}, PCA_Train {where} "
        "(imported with the tests' own config and smote siblings)"
    )


@pytest.fixture
def siblings(monkeypatch):
    """Puts test `config` and `smote` modules in sys.modules for the duration of a test."""
    config, smote_module = make_siblings(ADDRESSES)
    monkeypatch.setitem(sys.modules, "config", config)
    monkeypatch.setitem(sys.modules, "smote", smote_module)
    return config, smote_module


@pytest.fixture
def module(siblings, monkeypatch):
    """The PCA_Train module with this test's siblings bound in its namespace.

    The module is imported once per process; its `config` and `smote` bindings
    are replaced for each test, which the functions see at the moment of use.
    """
    import PCA_Train

    config, smote_module = siblings
    monkeypatch.setattr(PCA_Train, "config", config)
    monkeypatch.setattr(PCA_Train, "smote", smote_module.smote)
    return PCA_Train


@pytest.fixture
def tep_dir():
    path = DATA_DIR / "tep"
    if not (path / "d00.dat").is_file():
        pytest.skip("the Tennessee Eastman data set is not present")
    return path


@pytest.fixture(scope="session")
def _historian_server():
    from testbed.services import start_on_fixed_port

    server = start_on_fixed_port(9000)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def _cleaning_server():
    from testbed.services import ServiceServer

    server = ServiceServer("127.0.0.3").start()
    yield server
    server.stop()


@pytest.fixture
def historian(_historian_server, module):
    """The test historian on port 9000 of a loopback address, set as `config._ZORV_IP`."""
    _historian_server.reset()
    module.config._ZORV_IP = _historian_server.host
    yield _historian_server
    _historian_server.reset()


@pytest.fixture
def cleaning(_cleaning_server, module):
    """The test cleaning service, set as `config._CLEAN_IP` ("host:port")."""
    _cleaning_server.reset()
    module.config._CLEAN_IP = _cleaning_server.address
    yield _cleaning_server
    _cleaning_server.reset()


@pytest.fixture
def stand_in_pca(module, monkeypatch):
    """A Python `pca` in the module namespace that returns a fixed record text."""
    from tests.support.stand_ins import StandInPca

    pca = StandInPca()
    monkeypatch.setattr(module, "pca", pca)
    return pca


@pytest.fixture(scope="session")
def oracle():
    """The NumPy reference model (`pca`, `records_agree`)."""
    from testbed import model as reference_model

    return reference_model


@pytest.fixture(scope="session")
def dask_client():
    """A client of a local cluster of worker processes, shared by the Dask tests of a session;
    the default scheduler while it lives."""
    from distributed import Client

    from tests.support.dask_cluster import WORKERS, local_cluster

    with local_cluster(WORKERS) as cluster, Client(cluster) as client:
        yield client
