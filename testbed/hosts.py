"""A Dask cluster of several hosts in network namespaces, made by tools/cluster.sh.

    cluster = HostCluster(venv=sys.prefix)  # a name of its own, or name="..."
    cluster.up(4, workers=2)
    cluster.delay("w1", 50)
    cluster.run("client", [python, "-c", "..."])
    cluster.down()

The hosts are a scheduler, a client and worker hosts w1 ... wN on one bridge; the worker hosts'
links carry a one-way delay, and any host can be cut off at the bridge or have its processes
killed. `unavailable()` says why such a cluster cannot be made here (not root, no network
namespaces, a missing package), for tests to skip with.
"""

import os
import shutil
import subprocess
import sys
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "tools", "cluster.sh")
COMMANDS = {"ip": "iproute2", "nft": "nftables", "vde_switch": "vde2", "wirefilter": "vde2"}


def unavailable():
    """Why a cluster of network namespaces cannot be made here, or None when it can."""
    if not sys.platform.startswith("linux"):
        return "network namespaces are Linux's"
    if os.geteuid() != 0:
        return "a cluster of network namespaces needs root"
    missing = sorted(
        {package for command, package in COMMANDS.items() if not shutil.which(command)}
    )
    if missing:
        return "a cluster of network namespaces needs the packages %s" % ", ".join(missing)
    probe = "pcaprobe%s" % uuid.uuid4().hex[:6]
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return "ip netns does not work here: %s" % made.stderr.strip()
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    if not os.path.exists(os.path.join(sys.prefix, "bin", "dask")):
        return "this environment has no dask command"
    return None


def unique_name():
    """A cluster name no other cluster on this machine has: what a cluster makes (namespaces,
    links, its state directory) is named after it, so clusters of runs at once stay apart.
    "pt" and six hex digits: tools/cluster.sh takes up to 8 of a-z 0-9."""
    return "pt" + uuid.uuid4().hex[:6]


class HostCluster:
    """The commands of tools/cluster.sh for one named cluster (by default a name of its own)."""

    def __init__(self, name=None, venv=None, subnet=None):
        self.name = name or unique_name()
        self.env = dict(os.environ, PCATRAIN_CLUSTER_NAME=self.name)
        self.env["PCATRAIN_CLUSTER_VENV"] = venv or sys.prefix
        if subnet:
            self.env["PCATRAIN_CLUSTER_SUBNET"] = subnet
        self.hosts = []

    def _script(self, *args, timeout=300):
        done = subprocess.run(
            [SCRIPT, *map(str, args)], env=self.env, capture_output=True, text=True, timeout=timeout
        )
        if done.returncode != 0:
            raise RuntimeError(
                "cluster.sh %s failed: %s" % (" ".join(map(str, args)), done.stderr.strip())
            )
        return done.stdout

    def up(self, hosts, workers=1, threads=1, delay=0, cpus=0):
        """N worker hosts of `workers` workers of `threads` threads, `delay` ms on each link,
        each host on `cpus` cores of its own (0: on all)."""
        options = ["--workers", workers, "--threads", threads, "--delay", delay, "--cpus", cpus]
        self._script("up", hosts, *options)
        self.hosts = ["w%d" % number for number in range(1, hosts + 1)]
        self.address = self._script("address").strip()
        return self

    def down(self):
        self._script("down")

    def delay(self, host, ms):
        self._script("delay", host, ms)

    def partition(self, host):
        self._script("partition", host)

    def heal(self, host):
        self._script("heal", host)

    def kill(self, host):
        self._script("kill", host)

    def start(self, host):
        self._script("start", host)

    def status(self):
        return self._script("status")

    def command(self, host, argv):
        """The command line that runs argv on the host."""
        return [SCRIPT, "exec", host, *map(str, argv)]

    def run(self, host, argv, timeout=600, **options):
        """argv run on the host to its end: a CompletedProcess of its text output."""
        options.setdefault("capture_output", True)
        return subprocess.run(
            self.command(host, argv), env=self.env, text=True, timeout=timeout, **options
        )

    def popen(self, host, argv, **options):
        """argv started on the host: a Popen of its text output, standard output discarded
        unless asked for."""
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.command(host, argv), env=self.env, text=True, **options)
